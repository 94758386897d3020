// Identity witnesses of entries named by plain paths, read through the entry's parent folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

// The text form of the identity of the entry at `path` (not following it); none when absent.
Result<std::optional<std::string>, LibraryError> entry_identity_text(
    const std::filesystem::path& path);

// entry_identity_text of many entries, each parent folder opened at its first entry and kept:
// the links of one connection mostly share a few agents' folders.
class EntryIdentityTexts {
 public:
  Result<std::optional<std::string>, LibraryError> identity_text(const std::filesystem::path& path);

 private:
  std::map<std::filesystem::path, platform::RootHandle> folders_;
};

// True when the entry at `path` is there and its identity equals the stored text.
Result<bool, LibraryError> entry_identity_matches(const std::filesystem::path& path,
                                                  const std::string& stored);

}  // namespace kestrom::core::detail
