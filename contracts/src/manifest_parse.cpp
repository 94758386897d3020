// manifest_parse: manifest bytes from outside (the snapshot store, the hosted service, export
// folders) into a validated manifest.
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bundle/texts.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"

namespace kestrom::contracts {

namespace {

// The manifest as written, before any rule is applied. The size is kept as its exact source
// text, since only a canonical integer is accepted and the JSON number rules are wider.
struct RawEntry {
  std::string path;
  json::RawJson size;
  std::string sha256;
  bool executable = false;
};

struct RawManifest {
  std::string format;
  std::vector<RawEntry> files;
};

// Digits only, no leading zero unless the whole text is "0", and within 64 bits.
std::optional<std::uint64_t> canonical_size(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

}  // namespace kestrom::contracts

template <>
struct kestrom::contracts::json::Record<kestrom::contracts::RawEntry> {
  static constexpr std::string_view name = "WireEntry";
  static constexpr auto fields = FieldTable{
      required("path", &RawEntry::path),
      required("size", &RawEntry::size),
      required("sha256", &RawEntry::sha256),
      required("executable", &RawEntry::executable),
  };
  static constexpr RecordOptions options{.refuse_unknown = true};
};

template <>
struct kestrom::contracts::json::Record<kestrom::contracts::RawManifest> {
  static constexpr std::string_view name = "WireManifest";
  static constexpr auto fields = FieldTable{
      required("format", &RawManifest::format),
      required("files", &RawManifest::files),
  };
  static constexpr RecordOptions options{.refuse_unknown = true};
};

namespace kestrom::contracts {

Result<ValidatedManifest, BundleError> manifest_parse(std::string_view bytes) {
  KESTROM_TRY_ASSIGN(RawManifest raw,
                     json::from_json<RawManifest>(bytes).transform_error([](json::ReadError e) {
                       return BundleError::not_strict_json(e.display());
                     }));
  if (raw.format != kManifestFormat) return unexpected(BundleError::wrong_format());

  // Every size is judged before any manifest rule, so a bad size is reported even in a manifest
  // that also has too many entries.
  WireManifest manifest;
  manifest.files.reserve(raw.files.size());
  for (RawEntry& entry : raw.files) {
    const auto size = canonical_size(entry.size.text);
    if (!size) {
      return unexpected(BundleError::not_strict_json(bundle_texts::size_not_canonical(entry.path)));
    }
    manifest.files.push_back(
        WireEntry{std::move(entry.path), *size, std::move(entry.sha256), entry.executable});
  }
  return manifest_validate(std::move(manifest));
}

}  // namespace kestrom::contracts
