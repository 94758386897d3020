// The questions path_resolve and the "following" checks put to the thread's resolution memo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::platform::detail {

// None when no memo is open on this thread, or for a path it does not take (a relative one,
// which depends on the working folder); otherwise the resolved path or the system's cause.
std::optional<Result<std::string, Cause>> memo_resolve(std::string_view path);

// Whether the path resolves, without copying what it resolves to or describing why it does not;
// none under the conditions in which memo_resolve gives none.
std::optional<bool> memo_resolves(std::string_view path);

// What the path leads to once every link is resolved (none when it leads nowhere) in `kind`;
// false, with `kind` untouched, under the conditions in which memo_resolve gives none.
bool memo_kind_following(std::string_view path, std::optional<EntryKind>& kind);

// The file's remembered read when a read memo is open and holds one within `limit`.
std::optional<ReadResult> memo_file_read(std::string_view path, std::uint64_t limit);
// Remembers a successful read when a read memo is open.
void memo_file_remember(std::string_view path, const ReadResult& read);
// The same for what path_entry_details found (none when nothing was there).
std::optional<std::optional<PathEntryDetails>> memo_details(std::string_view path);
void memo_details_remember(std::string_view path, const std::optional<PathEntryDetails>& found);

}  // namespace kestrom::platform::detail
