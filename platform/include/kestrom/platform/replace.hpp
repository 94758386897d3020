// The atomic replacement of a file below an opened root: a reader (or a crash) sees either the
// old bytes or the new ones, never a mix and never a half-written file.
//
// The durability order of replace_file_atomically:
//  1. The bytes go to a temporary sibling ".kestrom-<tag>-<unique>", created create-only with
//     the file's final mode, so no other process can hold that name or have planted a link there.
//  2. The temporary file is fsynced: its bytes are on disk before any name points at them.
//  3. It is renamed over the destination in one rename (absent or a regular file there).
//  4. The parent folder is fsynced, so the rename itself survives a crash.
// A failure before step 3 removes the temporary file again and leaves the destination as it was.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::platform {

struct ReplaceOptions {
  std::string_view tag;  // names what the temporary sibling is for, e.g. "profile"
  unsigned mode = 0600;  // the replaced file's permission bits, from its creation on
  contracts::RandomSource* random = nullptr;  // the unique suffix; the system source when null
};

Result<void, PlatformError> replace_file_atomically(const RootHandle& root, std::string_view path,
                                                    std::string_view bytes,
                                                    const ReplaceOptions& options);

// The temporary sibling's name: ".kestrom-" + tag + "-" + unique.
std::string replace_temporary_name(std::string_view tag, std::string_view unique);

}  // namespace kestrom::platform
