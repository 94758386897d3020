// A skill's content in memory: a validated manifest with the bytes of every file it lists.
#pragma once

#include <cstddef>
#include <functional>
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
Result<Bundle, BundleError> bundle_assemble(ValidatedManifest manifest,
                                            std::vector<std::string> file_bytes,
                                            const EachIndex& each);
Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files, const EachIndex& each);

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

  ValidatedManifest manifest_;
  std::vector<std::string> file_bytes_;
};

// Derives the manifest from the files (sorted by path bytes, stably) and builds the bundle.
// Two files with one path are refused with PathOrder at that path.
Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files);
// bundle_from_files with the files hashed through `each`.
Result<Bundle, BundleError> bundle_from_files(std::vector<BundleFile> files, const EachIndex& each);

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
