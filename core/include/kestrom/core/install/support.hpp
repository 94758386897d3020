// Tree routines of the install engine for destinations that cannot simply be swapped by one
// rename: reading a bundle stored as a folder, reading, copying and rewriting folder trees, and
// judging what an interrupted destination holds. Each works below one opened root; the first
// failure ends it, and nothing done before is undone here (the callers record and settle).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install/operation.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

struct TreeFile {
  std::string path;  // '/'-separated, relative to the folder read or written
  std::string bytes;
  bool executable = false;
};

namespace install_caps {
inline constexpr std::uint64_t kBundleManifestBytes = 69632;  // manifest.json of a bundle folder
inline constexpr std::uint64_t kTreeFileBytes = 268435456;    // each file read or copied
}  // namespace install_caps

// A bundle stored as a folder: "manifest.json" and files/0, files/1, ... in manifest order.
// Every failure is Input "<path>: <cause>".
Result<contracts::Bundle, LibraryError> read_bundle_directory(const std::string& path);

// Every regular file below `folder`, in listing order.
Result<std::vector<TreeFile>, LibraryError> read_folder_files(const platform::RootHandle& root,
                                                              std::string_view folder);

std::vector<TreeFile> bundle_file_list(const contracts::Bundle& bundle);

// True when a regular file at `path` holds exactly `expected`; a larger file is simply false.
Result<bool, LibraryError> file_matches_bytes(const platform::RootHandle& root,
                                              std::string_view path, std::string_view expected);

// Makes `destination` hold exactly `files` (and the folders on their paths), leaving files whose
// bytes are already right untouched; every other file goes through work_folder/put-<n>.
Result<void, LibraryError> write_tree_in_place(
    const platform::RootHandle& root, std::string_view destination, std::string_view work_folder,
    const std::vector<TreeFile>& files, const std::function<void()>& after_each_replace = {});

// Copies `source` to `target` (which must not exist), files created new, folders flushed.
Result<void, LibraryError> copy_folder_tree(const platform::RootHandle& root,
                                            std::string_view source, std::string_view target);

// Writes txn/old back into the destination and proves it by tree digest.
Result<void, LibraryError> restore_prior_version(const platform::RootHandle& root,
                                                 const InstallOperation& operation);

// True when every regular file in the destination has the bytes of the same-path file of the
// bundle or of txn/old.
Result<bool, LibraryError> destination_holds_known_versions(const platform::RootHandle& root,
                                                            const InstallOperation& operation,
                                                            const contracts::Bundle& bundle);

}  // namespace kestrom::core
