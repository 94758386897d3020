// The failure of a command is the core's LibraryError itself, passed unchanged to the exit; this
// is the whole contract of its kinds: the JSON code, the exit status and the text-mode message.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// "invalid_input", "review_stale", ...
std::string_view cli_error_code(core::LibraryErrorKind kind);
// 2, 3, 4, 5, 6, 7, 8, or 1 for Internal. The service definitions rely on 5 and 7.
int cli_exit_status(core::LibraryErrorKind kind);
// The message; for Internal prefixed with "something went wrong: ".
std::string cli_error_message(const core::LibraryError& error);

// "kestrom 0.2.36 (engine preview)\n".
std::string version_banner();

}  // namespace kestrom::cli
