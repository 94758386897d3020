// The full permission bits and modification time of an entry, read and written below an opened
// root without following a link, so a copied or restored tree keeps a private file private and
// a script runnable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::platform {

struct EntryMode {
  EntryKind kind = EntryKind::File;
  std::uint32_t permissions = 0644;  // the mode's low twelve bits (07777)
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  friend bool operator==(const EntryMode&, const EntryMode&) = default;
};

// The entry's kind, permission bits and modification time; none when it is absent. "" is the
// root.
Result<std::optional<EntryMode>, PlatformError> entry_mode(const RootHandle& root,
                                                           std::string_view path);

// Sets the permission bits and modification time of a regular file or a directory (never a
// link's target; any other entry is Unsafe "<path> is not a regular file or folder").
Result<void, PlatformError> set_entry_mode(const RootHandle& root, std::string_view path,
                                           std::uint32_t permissions, std::int64_t modified_seconds,
                                           std::uint32_t modified_nanoseconds);

// Creates the file (create-only) readable by its owner alone, writes every byte, gives it the
// permission bits and modification time (the umask does not narrow them) and flushes it. It is
// never readable by others before it holds its final mode.
Result<void, PlatformError> write_new_file_keeping_mode(
    const RootHandle& root, std::string_view path, std::string_view bytes,
    std::uint32_t permissions, std::int64_t modified_seconds, std::uint32_t modified_nanoseconds);

}  // namespace kestrom::platform
