// Tree routines of the install engine for destinations that cannot simply be swapped by one
// rename: reading a bundle stored as a folder, reading, copying and rewriting folder trees, and
// judging what an interrupted destination holds. Each works below one opened root; the first
// failure ends it, and nothing done before is undone here (the callers record and settle).
//
// A copy or a restore carries every entry, the names a tree digest leaves out (".git",
// ".DS_Store", "._*") included, with its full permission bits and modification time: what an
// install removes from a destination must be kept, exactly, in the prior version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/operation.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/file_mode.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

struct TreeFile {
  std::string path;  // '/'-separated, relative to the folder read or written
  std::string bytes;
  bool executable = false;
  // The mode read from a folder's file; none for a bundle's file, written 0755 or 0644.
  std::optional<platform::EntryMode> mode;
};

// A folder of a tree read whole, with its mode, so a restore brings back empty folders and
// folder permissions as well.
struct TreeFolder {
  std::string path;
  platform::EntryMode mode;
};

struct TreeContent {
  std::vector<TreeFile> files;
  std::vector<TreeFolder> folders;  // every folder below the top, parents first
};

namespace install_caps {
inline constexpr std::uint64_t kBundleManifestBytes = 69632;  // manifest.json of a bundle folder
inline constexpr std::uint64_t kTreeFileBytes = 268435456;    // each file read or copied
}  // namespace install_caps

// A bundle stored as a folder: "manifest.json" and files/0, files/1, ... in manifest order.
// Every failure is Input "<path>: <cause>".
Result<contracts::Bundle, LibraryError> read_bundle_directory(const std::string& path);

// Every regular file below `folder` that a tree digest counts, in listing order.
Result<std::vector<TreeFile>, LibraryError> read_folder_files(const platform::RootHandle& root,
                                                              std::string_view folder);

// Every folder and regular file below `folder`, ignored names included, each with its mode.
// Any other entry fails with Unsupported "<folder>/<path> is not a regular file".
Result<TreeContent, LibraryError> read_folder_tree(const platform::RootHandle& root,
                                                   std::string_view folder);

std::vector<TreeFile> bundle_file_list(const contracts::Bundle& bundle);

// True when a regular file at `path` holds exactly `expected`; a larger file is simply false.
Result<bool, LibraryError> file_matches_bytes(const platform::RootHandle& root,
                                              std::string_view path, std::string_view expected);

// Makes `destination` hold exactly `files` (and the folders on their paths, and `folders`),
// leaving files whose bytes are already right untouched; every other file goes through
// work_folder/put-<n>. Files and folders that carry a mode get it.
Result<void, LibraryError> write_tree_in_place(
    const platform::RootHandle& root, std::string_view destination, std::string_view work_folder,
    const std::vector<TreeFile>& files, const std::vector<TreeFolder>& folders = {},
    const std::function<void()>& after_each_replace = {});

// Copies `source` to `target` (which must not exist): every entry, ignored names included,
// files created new with their permission bits and modification times, folders flushed.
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

}  // namespace kestrom::core::detail
