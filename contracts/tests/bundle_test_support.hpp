// Helpers shared by the bundle, manifest and merge tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/sha256.hpp"

namespace kestrom::contracts {
// Readable failure output for errors compared with EXPECT_EQ.
inline void PrintTo(const BundleError& error, std::ostream* out) {
  *out << bundle_error_kind_name(error.kind) << ": " << bundle_error_message(error);
}
}  // namespace kestrom::contracts

namespace kestrom::contracts::testing {

// An entry whose digest is that of `size` copies of `fill`.
inline WireEntry entry(std::string path, std::uint64_t size, bool executable = false,
                       char fill = 'x') {
  return WireEntry{std::move(path), size, sha256_hex(std::string(size, fill)), executable};
}

// An entry with an arbitrary well-formed digest, for sizes too big to hash in a test.
inline WireEntry entry_fake(std::string path, std::uint64_t size, bool executable = false) {
  return WireEntry{std::move(path), size, std::string(64, 'a'), executable};
}

inline WireManifest manifest_of(std::vector<WireEntry> files) {
  return WireManifest{std::move(files)};
}

inline ValidatedManifest valid(std::vector<WireEntry> files) {
  auto result = manifest_validate(manifest_of(std::move(files)));
  if (!result) ADD_FAILURE() << bundle_error_message(result.error());
  return std::move(result).value();
}

}  // namespace kestrom::contracts::testing
