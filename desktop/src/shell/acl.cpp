#include "shell/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/app.hpp"
#include "shell/texts.hpp"

namespace kestrom::desktop::shell {
namespace {

// The shell's default read-only sets and the one window command beyond them. Showing, moving,
// resizing, focusing, closing or creating a window, and every command of the updater, are
// absent: the page reaches those only through the program's own commands.
constexpr std::array kGrantedShellCommands = {
    "plugin:app|version",         "plugin:app|name",          "plugin:app|tauri_version",
    "plugin:app|identifier",      "plugin:app|bundle_type",   "plugin:event|listen",
    "plugin:event|unlisten",      "plugin:event|emit",        "plugin:event|emit_to",
    "plugin:window|scale_factor", "plugin:window|inner_size", "plugin:window|outer_size",
    "plugin:window|is_visible",   "plugin:window|title",      "plugin:window|theme",
    "plugin:window|hide",
};

}  // namespace

bool is_shell_command(std::string_view command) { return command.starts_with("plugin:"); }

bool shell_command_granted(std::string_view command) {
  return std::find(kGrantedShellCommands.begin(), kGrantedShellCommands.end(), command) !=
         kGrantedShellCommands.end();
}

Result<void, std::string> access_check(const CallerContent& caller, std::string_view command) {
  auto refuse = [&] {
    return unexpected(fmt::format(fmt::runtime(texts::kNotAllowedByAcl), command));
  };
  if (!caller.is_own_content) return refuse();
  if (!is_shell_command(command)) return {};
  if (caller.window_label != kMainWindow || !shell_command_granted(command)) return refuse();
  return {};
}

}  // namespace kestrom::desktop::shell
