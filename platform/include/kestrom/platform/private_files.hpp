// The engine's own private files and folders: created for the current user alone (folders 0700,
// files 0600) from their first moment, below an opened root without following a link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::platform {

// Creates the folder `path` (absolute or relative) with every missing ancestor, each new one 0700
// from the start. The path must end at a directory; a link to one is accepted, since its target
// is what the caller opens as a root next. Io "create directory" with the folder on failure; the
// whole path is checked against the system's limits first, and what a failed call made is removed.
Result<void, PlatformError> private_directories_create(std::string_view path);

// Creates one folder 0700 below the root; the parent must exist; a taken name fails with
// "entity already exists".
Result<void, PlatformError> private_dir_create(const RootHandle& root, std::string_view path);

// Creates an empty file 0600 below the root (create-only) and gives its identity.
Result<FileIdentity, PlatformError> private_file_create(const RootHandle& root,
                                                        std::string_view path);

// Opens a regular file below the root without following a link (a fifo is never waited on),
// flushes it to stable storage and gives its identity; anything but a regular file is refused
// with Unsafe "<path> is not a regular file".
Result<FileIdentity, PlatformError> regular_file_flush(const RootHandle& root,
                                                       std::string_view path);

// A second, independent handle of the same folder (a close-on-exec duplicate of its descriptor).
Result<RootHandle, PlatformError> root_duplicate(const RootHandle& root);

// A path text that reaches the entry through the root's open descriptor instead of through the
// folder's path, so that whoever opens it opens the entry of the very folder the root holds, even
// after the folder was renamed or another was moved into its place: "/proc/self/fd/<n>/<path>".
// None where /proc is not mounted.
std::optional<std::string> held_entry_path(const RootHandle& root, std::string_view path);

}  // namespace kestrom::platform
