// Commands that messages tell a person to run must be safe to paste into a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core {

// The text as one shell word in single quotes; a single quote inside becomes '\'' (close the
// quote, an escaped quote, open again). Nothing inside single quotes is expanded by the shell,
// so a folder name such as $(rm -rf ~) or `id` stays an inert argument.
std::string shell_quote(std::string_view text);

}  // namespace kestrom::core
