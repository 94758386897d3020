// The bundle manifest "kestrom.bundle.v1": the list of a skill's files, its byte-exact canonical
// form and the bundle hash taken over that form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts {

// One file of a bundle. Entries are equal only when all four fields are: a change of the
// executable flag alone is a change.
struct WireEntry {
  std::string path;  // relative to the skill folder, components separated by "/"
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool executable = false;

  friend bool operator==(const WireEntry&, const WireEntry&) = default;
};

// A manifest as built or received; nothing about it is known yet.
struct WireManifest {
  std::vector<WireEntry> files;

  friend bool operator==(const WireManifest&, const WireManifest&) = default;
};

class ValidatedManifest;
Result<ValidatedManifest, BundleError> manifest_validate(WireManifest manifest);

// A manifest that has passed manifest_validate: 1 to 256 entries, paths unique, sorted by bytes
// and within every path rule and limit. Only manifest_validate (and the readers and constructors
// that end in it) make one, so the canonical writer, which does not escape, never sees a path
// that could break out of its quotes. It carries its bundle hash, taken once as it was
// validated: the entries cannot change afterwards, so every later user reads the hash instead of
// writing and hashing the canonical bytes again.
class ValidatedManifest;
inline const std::string& manifest_digest(const ValidatedManifest& manifest) noexcept;

class ValidatedManifest {
 public:
  const WireManifest& manifest() const noexcept { return manifest_; }
  const std::vector<WireEntry>& files() const noexcept { return manifest_.files; }
  operator const WireManifest&() const noexcept { return manifest_; }  // NOLINT: read-only view

  // Gives the plain manifest back, e.g. to edit it and validate it again (which hashes it anew).
  WireManifest release() && noexcept { return std::move(manifest_); }

  // The hash follows from the entries, so equal entries are equal manifests.
  friend bool operator==(const ValidatedManifest& a, const ValidatedManifest& b) noexcept {
    return a.manifest_ == b.manifest_;
  }

 private:
  ValidatedManifest(WireManifest manifest, std::string digest) noexcept
      : manifest_(std::move(manifest)), digest_(std::move(digest)) {}
  friend Result<ValidatedManifest, BundleError> manifest_validate(WireManifest manifest);
  friend const std::string& manifest_digest(const ValidatedManifest& manifest) noexcept;

  WireManifest manifest_;
  std::string digest_;  // sha256_hex of the canonical bytes of manifest_
};

// The canonical bytes: {"format":"kestrom.bundle.v1","files":[{"path":"...","size":N,
// "sha256":"...","executable":false},...]} with no whitespace and no escaping.
std::string manifest_write_canonical(const ValidatedManifest& manifest);

// The bundle hash: sha256_hex of the canonical bytes, as taken when the manifest was validated.
inline const std::string& manifest_digest(const ValidatedManifest& manifest) noexcept {
  return manifest.digest_;
}

// The sum of the entries' sizes (0 for an empty list); UINT64_MAX when the sum would not fit.
std::uint64_t manifest_total_bytes(const WireManifest& manifest);

// Reads manifest bytes from outside (object or array form, any layout) into a validated
// manifest; the size of every entry must be written as a canonical integer.
Result<ValidatedManifest, BundleError> manifest_parse(std::string_view bytes);

}  // namespace kestrom::contracts
