// The atomic replacement of a file below an opened root: a reader (or a crash) sees either the
// old bytes or the new ones, never a mix and never a half-written file.
//
// The durability order of replace_file_atomically:
//  1. The bytes go to a temporary sibling ".kestrom-<tag>-<unique>", created create-only with
//     the file's final mode, so no other process can hold that name or have planted a link there.
//  2. The temporary file is fsynced: its bytes are on disk before any name points at them.
//  3. It is renamed over the destination in one rename (absent or a regular file there).
//  4. The parent folder is fsynced, so the rename itself survives a crash.
// A failure before step 3 removes the temporary file again and leaves the destination as it was,
// except where the create itself was refused: whatever holds that name is not ours to remove.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::platform {

// Whether the replaced file gets the given mode, or keeps the permission bits of the file the path
// leads to (links followed) and gets the given mode only where there is none.
enum class ReplacedMode { Given, KeptFromExisting };

// The tag of a file the core replaces in a person's folders (a SKILL.md, an agent's settings):
// the recovery of an interrupted change sweeps the temporaries of this tag from the folders the
// change touched.
inline constexpr std::string_view kFileReplaceTag = "replace";

// Whether the replacement is made durable (steps 2 and 4), or only atomic for readers: for a file
// whose bytes mean nothing once the process that wrote them is gone (a held lock's holder text).
// path_replace_file_atomically always flushes.
enum class ReplaceDurability { Flushed, Unflushed };

struct ReplaceOptions {
  std::string_view tag;  // names what the temporary sibling is for, e.g. "profile"
  unsigned mode = 0600;  // the replaced file's permission bits, from its creation on
  contracts::RandomSource* random = nullptr;  // the unique suffix; the system source when null
  ReplacedMode mode_rule = ReplacedMode::Given;
  ReplaceDurability durability = ReplaceDurability::Flushed;
};

Result<void, PlatformError> replace_file_atomically(const RootHandle& root, std::string_view path,
                                                    std::string_view bytes,
                                                    const ReplaceOptions& options);

// replace_file_atomically for a whole path (path_entry.hpp): the folders on the way are resolved as
// the system resolves them, the parent folder must exist, and errors name the paths as given.
Result<void, PlatformError> path_replace_file_atomically(std::string_view path,
                                                         std::string_view bytes,
                                                         const ReplaceOptions& options);

// The temporary sibling's name: ".kestrom-" + tag + "-" + unique.
std::string replace_temporary_name(std::string_view tag, std::string_view unique);
// Whether a name is a temporary sibling of a replacement with this tag (one a crash left behind).
bool replace_temporary_name_matches(std::string_view name, std::string_view tag);

}  // namespace kestrom::platform
