// The questions path_resolve and the "following" checks put to the thread's resolution memo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::platform::detail {

// None when no memo is open on this thread, or for a path it does not take (a relative one,
// which depends on the working folder); otherwise the resolved path or the system's cause.
std::optional<Result<std::string, Cause>> memo_resolve(std::string_view path);

// What the path leads to once every link is resolved (none when it leads nowhere) in `kind`;
// false, with `kind` untouched, under the conditions in which memo_resolve gives none.
bool memo_kind_following(std::string_view path, std::optional<EntryKind>& kind);

}  // namespace kestrom::platform::detail
