#include "kestrom/contracts/bundle.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"

namespace kestrom::contracts {

namespace {
// The one test bundle_from_files cannot settle while it derives the manifest.
bool root_skill_md_ok(const ValidatedManifest& manifest, const std::vector<std::string>& bytes) {
  const auto& files = manifest.files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].path == kSkillMdPath) return is_valid_utf8(bytes[i]);
  }
  return true;
}
}  // namespace

Result<Bundle, BundleError> bundle_assemble(ValidatedManifest manifest,
                                            std::vector<std::string> file_bytes) {
  const auto& files = manifest.files();
  if (file_bytes.size() != files.size()) return unexpected(BundleError::file_count());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const WireEntry& entry = files[i];
    if (file_bytes[i].size() != entry.size || sha256_hex(file_bytes[i]) != entry.sha256) {
      return unexpected(BundleError::bytes_mismatch(entry.path));
    }
    if (entry.path == kSkillMdPath && !is_valid_utf8(file_bytes[i])) {
      return unexpected(BundleError::skill_md_not_utf8());
    }
  }
  return Bundle(std::move(manifest), std::move(file_bytes));
}

Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files) {
  // Sort an index rather than the files, then move each byte string once into place.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&files](std::size_t a, std::size_t b) {
    return files[a].path < files[b].path;  // unsigned byte order, a proper prefix first
  });

  WireManifest manifest;
  manifest.files.reserve(files.size());
  for (std::size_t index : order) {
    BundleFile& file = files[index];
    manifest.files.push_back(WireEntry{std::move(file.path), file.bytes.size(),
                                       sha256_hex(file.bytes), file.executable});
  }
  KESTROM_TRY_ASSIGN(ValidatedManifest validated, manifest_validate(std::move(manifest)));

  std::vector<std::string> bytes;
  bytes.reserve(files.size());
  for (std::size_t index : order) bytes.push_back(std::move(files[index].bytes));

  // Sizes and digests were just taken from these very bytes, so only the SKILL.md test is left
  // of bundle_assemble; hashing everything a second time would double the cost.
  if (!root_skill_md_ok(validated, bytes)) return unexpected(BundleError::skill_md_not_utf8());
  return Bundle(std::move(validated), std::move(bytes));
}

}  // namespace kestrom::contracts
