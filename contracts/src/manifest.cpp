#include "kestrom/contracts/manifest.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/contracts/sha256.hpp"

namespace kestrom::contracts {

namespace {

constexpr std::string_view kOpening = R"({"format":"kestrom.bundle.v1","files":[)";
constexpr std::string_view kPathKey = R"({"path":")";
constexpr std::string_view kSizeKey = R"(","size":)";
constexpr std::string_view kShaKey = R"(,"sha256":")";
constexpr std::string_view kExecutableKey = R"(","executable":)";
constexpr std::string_view kClosing = "]}";
static_assert(kOpening.size() == 39);

std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// The exact length of the canonical bytes, so validation need not write them and the writer
// allocates once.
std::size_t canonical_length(const WireManifest& manifest) {
  std::size_t length = kOpening.size() + kClosing.size();
  constexpr std::size_t kFixed =
      kPathKey.size() + kSizeKey.size() + kShaKey.size() + kExecutableKey.size() + 1;
  for (const WireEntry& entry : manifest.files) {
    length += kFixed + entry.path.size() + decimal_digits(entry.size) + entry.sha256.size() +
              (entry.executable ? 4 : 5);
  }
  if (!manifest.files.empty()) length += manifest.files.size() - 1;  // commas
  return length;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != kSha256HexLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// One prefix of a path seen so far, keyed by its lowered form.
struct PrefixRecord {
  std::string exact;
  bool folder = false;
};

// Records every prefix of `path`; false when one names, in another letter case or in another
// role (file or folder), what an earlier path already named.
bool record_prefixes(std::unordered_map<std::string, PrefixRecord>& table,
                     const std::string& path) {
  std::size_t end = 0;
  while (true) {
    const std::size_t slash = path.find('/', end);
    const bool whole = slash == std::string::npos;
    const std::size_t length = whole ? path.size() : slash;
    const std::string_view prefix(path.data(), length);
    auto [it, inserted] = table.try_emplace(ascii_lowered(prefix));
    if (inserted) {
      it->second.exact.assign(prefix);
      it->second.folder = !whole;
    } else if (it->second.exact != prefix || whole || !it->second.folder) {
      return false;
    }
    if (whole) return true;
    end = slash + 1;
  }
}

// The canonical bytes of entries already known to be valid, `length` long.
std::string canonical_write(const WireManifest& manifest, std::size_t length) {
  std::string out;
  out.reserve(length);
  out.append(kOpening);
  bool first = true;
  char digits[24];
  for (const WireEntry& entry : manifest.files) {
    if (!first) out.push_back(',');
    first = false;
    out.append(kPathKey);
    out.append(entry.path);
    out.append(kSizeKey);
    const auto written = std::to_chars(digits, digits + sizeof digits, entry.size);
    out.append(digits, written.ptr);
    out.append(kShaKey);
    out.append(entry.sha256);
    out.append(kExecutableKey);
    out.append(entry.executable ? "true" : "false");
    out.push_back('}');
  }
  out.append(kClosing);
  return out;
}

}  // namespace

std::string manifest_write_canonical(const ValidatedManifest& validated) {
  const WireManifest& manifest = validated.manifest();
  return canonical_write(manifest, canonical_length(manifest));
}

std::uint64_t manifest_total_bytes(const WireManifest& manifest) {
  // A validated manifest sums to at most 16 MiB; an unchecked one from outside may not, and a
  // wrapped sum would pass a limit it breaks, so the sum stops at the largest value.
  std::uint64_t total = 0;
  for (const WireEntry& entry : manifest.files) {
    if (entry.size > UINT64_MAX - total) return UINT64_MAX;
    total += entry.size;
  }
  return total;
}

Result<ValidatedManifest, BundleError> manifest_validate(WireManifest manifest) {
  const std::vector<WireEntry>& files = manifest.files;
  if (files.empty() || files.size() > kMaxBundleFiles) return unexpected(BundleError::file_count());

  std::unordered_map<std::string, PrefixRecord> prefixes;
  prefixes.reserve(files.size() * 2);
  bool root_skill_md = false;
  std::uint64_t total = 0;

  for (std::size_t i = 0; i < files.size(); ++i) {
    const WireEntry& entry = files[i];
    // std::string compares through char_traits<char>, i.e. as unsigned bytes, a prefix first.
    if (i > 0 && !(files[i - 1].path < entry.path)) {
      return unexpected(BundleError::path_order(entry.path));
    }
    if (auto reason = path_rule_check(entry.path)) {
      return unexpected(BundleError::unsupported_path(entry.path, *reason));
    }
    if (!record_prefixes(prefixes, entry.path))
      return unexpected(BundleError::collision(entry.path));
    if (!is_lower_hex_digest(entry.sha256))
      return unexpected(BundleError::invalid_sha256(entry.path));
    if (entry.size > kMaxFileBytes) return unexpected(BundleError::file_too_large(entry.path));
    if (entry.path == kSkillMdPath) {
      root_skill_md = true;
      if (entry.size < 1 || entry.size > kMaxSkillMdBytes) {
        return unexpected(BundleError::skill_md_size());
      }
    }
    // Each size is at most 4 MiB and there are at most 256, so the sum cannot wrap.
    total += entry.size;
    if (total > kMaxBundleBytes) return unexpected(BundleError::total_too_large());
  }
  if (!root_skill_md) return unexpected(BundleError::missing_skill_md());
  const std::size_t length = canonical_length(manifest);
  if (length > kMaxCanonicalManifestBytes) return unexpected(BundleError::manifest_too_large());
  // Hashed here, once: the entries are fixed from now on.
  std::string digest = sha256_hex(canonical_write(manifest, length));
  return ValidatedManifest(std::move(manifest), std::move(digest));
}

}  // namespace kestrom::contracts
