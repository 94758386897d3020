// A skill's content in memory: a validated manifest with the bytes of every file it lists.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts {

// One input file of bundle_from_files.
struct BundleFile {
  std::string path;
  std::string bytes;
  bool executable = false;
};

// Runs task(i) for every i in [0, count), in any order, perhaps on several threads at once,
// and returns when all are done. The bundle constructors hash their files through it.
using EachIndex =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

class Bundle;
class EntryBytes;
Result<Bundle, BundleError> bundle_assemble(ValidatedManifest manifest,
                                            std::vector<std::string> file_bytes,
                                            const EachIndex& each);
Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files, const EachIndex& each);
Result<Bundle, BundleError> bundle_assemble_proven(ValidatedManifest manifest,
                                                   std::vector<EntryBytes> files);

// Invariants, held by both constructors: one byte string per manifest entry, in manifest order;
// each exactly `size` bytes long with the entry's sha256; the root SKILL.md valid UTF-8.
// A bundle is not changed after construction.
class Bundle {
 public:
  const ValidatedManifest& manifest() const noexcept { return manifest_; }
  const std::vector<std::string>& file_bytes() const noexcept { return file_bytes_; }

  // Hands the parts over without copying the bytes.
  std::pair<ValidatedManifest, std::vector<std::string>> release() && noexcept {
    return {std::move(manifest_), std::move(file_bytes_)};
  }

  friend bool operator==(const Bundle&, const Bundle&) = default;

 private:
  Bundle(ValidatedManifest manifest, std::vector<std::string> file_bytes) noexcept
      : manifest_(std::move(manifest)), file_bytes_(std::move(file_bytes)) {}
  friend Result<Bundle, BundleError> bundle_assemble(ValidatedManifest manifest,
                                                     std::vector<std::string> file_bytes,
                                                     const EachIndex& each);
  friend Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files,
                                                       const EachIndex& each);
  friend Result<Bundle, BundleError> bundle_assemble_proven(ValidatedManifest manifest,
                                                            std::vector<EntryBytes> files);

  ValidatedManifest manifest_;
  std::vector<std::string> file_bytes_;
};

// Derives the manifest from the files (sorted by path bytes, stably) and builds the bundle.
// Two files with one path are refused with PathOrder at that path.
Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files);
// bundle_from_files with the files hashed through `each`.
Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files, const EachIndex& each);

// The bytes of a file with the length and SHA-256 they were proven to have: hashed as they were
// taken (entry_bytes_prove), or copied from a bundle, whose invariants prove them. A download
// proves each file as it arrives and pairs them with their manifest without hashing them again.
class EntryBytes {
 public:
  const std::string& bytes() const noexcept { return bytes_; }

 private:
  EntryBytes(std::string bytes, std::string sha256)
      : bytes_(std::move(bytes)), sha256_(std::move(sha256)) {}
  friend std::optional<EntryBytes> entry_bytes_prove(const WireEntry& entry, std::string bytes);
  friend EntryBytes entry_bytes_copy(const Bundle& bundle, std::size_t index);
  friend Result<Bundle, BundleError> bundle_assemble_proven(ValidatedManifest manifest,
                                                            std::vector<EntryBytes> files);

  std::string bytes_;  // its length is the one proven
  std::string sha256_;
};

// The bytes as the entry's, when they have its length and SHA-256; none otherwise.
std::optional<EntryBytes> entry_bytes_prove(const WireEntry& entry, std::string bytes);
// A copy of the bundle's bytes of its entry `index`, with that entry's length and digest.
EntryBytes entry_bytes_copy(const Bundle& bundle, std::size_t index);
// Pairs a validated manifest with one proven file per entry, in manifest order: each must carry
// its entry's length and digest (the bytes are not hashed again), the root SKILL.md valid UTF-8.
Result<Bundle, BundleError> bundle_assemble_proven(ValidatedManifest manifest,
                                                   std::vector<EntryBytes> files);

// Pairs a manifest that came out of manifest_validate, manifest_parse or the merge with bytes
// obtained elsewhere, proving each file's length and digest.
Result<Bundle, BundleError> bundle_assemble(ValidatedManifest manifest,
                                            std::vector<std::string> file_bytes);
// bundle_assemble with the files proven through `each`; the refusal is the one of the first
// failing file in manifest order, as the one-by-one check gives.
Result<Bundle, BundleError> bundle_assemble(ValidatedManifest manifest,
                                            std::vector<std::string> file_bytes,
                                            const EachIndex& each);

}  // namespace kestrom::contracts
