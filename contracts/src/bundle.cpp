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
// Every index on the calling thread, one after another.
void each_in_turn(std::size_t count, const std::function<void(std::size_t)>& task) {
  for (std::size_t i = 0; i < count; ++i) task(i);
}

}  // namespace

Result<Bundle, BundleError> bundle_assemble(ValidatedManifest manifest,
                                            std::vector<std::string> file_bytes) {
  return bundle_assemble(std::move(manifest), std::move(file_bytes), each_in_turn);
}

Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files) {
  return bundle_from_files(std::move(files), each_in_turn);
}

Result<Bundle, BundleError> bundle_assemble(ValidatedManifest manifest,
                                            std::vector<std::string> file_bytes,
                                            const EachIndex& each) {
  const auto& files = manifest.files();
  if (file_bytes.size() != files.size()) return unexpected(BundleError::file_count());
  // 1 where a file's length and digest are its entry's; the verdicts are read in manifest order.
  std::vector<char> proven(files.size(), 0);
  each(files.size(), [&](std::size_t i) {
    proven[i] =
        file_bytes[i].size() == files[i].size && sha256_hex(file_bytes[i]) == files[i].sha256;
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const WireEntry& entry = files[i];
    if (!proven[i]) return unexpected(BundleError::bytes_mismatch(entry.path));
    if (entry.path == kSkillMdPath && !is_valid_utf8(file_bytes[i])) {
      return unexpected(BundleError::skill_md_not_utf8());
    }
  }
  return Bundle(std::move(manifest), std::move(file_bytes));
}

std::optional<EntryBytes> entry_bytes_prove(const WireEntry& entry, std::string bytes) {
  if (bytes.size() != entry.size) return std::nullopt;
  std::string digest = sha256_hex(bytes);
  if (digest != entry.sha256) return std::nullopt;
  return EntryBytes(std::move(bytes), std::move(digest));
}

EntryBytes entry_bytes_copy(const Bundle& bundle, std::size_t index) {
  const WireEntry& entry = bundle.manifest().files()[index];
  return EntryBytes(bundle.file_bytes()[index], entry.sha256);
}

Result<Bundle, BundleError> bundle_assemble_proven(ValidatedManifest manifest,
                                                   std::vector<EntryBytes> files) {
  const auto& entries = manifest.files();
  if (files.size() != entries.size()) return unexpected(BundleError::file_count());
  std::vector<std::string> bytes;
  bytes.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Proven against an entry of this length and digest: bytes proven for another are refused.
    if (files[i].bytes_.size() != entries[i].size || files[i].sha256_ != entries[i].sha256) {
      return unexpected(BundleError::bytes_mismatch(entries[i].path));
    }
    bytes.push_back(std::move(files[i].bytes_));
  }
  if (!root_skill_md_ok(manifest, bytes)) return unexpected(BundleError::skill_md_not_utf8());
  return Bundle(std::move(manifest), std::move(bytes));
}

Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files,
                                              const EachIndex& each) {
  // Sort an index rather than the files, then move each byte string once into place.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&files](std::size_t a, std::size_t b) {
    return files[a].path < files[b].path;  // unsigned byte order, a proper prefix first
  });

  std::vector<std::string> digests(files.size());
  each(files.size(), [&](std::size_t i) { digests[i] = sha256_hex(files[i].bytes); });
  WireManifest manifest;
  manifest.files.reserve(files.size());
  for (std::size_t index : order) {
    BundleFile& file = files[index];
    manifest.files.push_back(WireEntry{std::move(file.path), file.bytes.size(),
                                       std::move(digests[index]), file.executable});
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
