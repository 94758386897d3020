// What the popover's page may ask of the shell. One grant: the application's own content in the
// window `main` gets the shell commands listed in acl.cpp (listening to events, reading facts,
// hiding its window) and nothing of the updater; the program's own commands need no grant, but
// content that is not ours is refused everything.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop::shell {

// Who made a call: whether the calling page is served from our own origin, and its window.
struct CallerContent {
  bool is_own_content = false;
  std::string_view window_label;
};

// A shell command is named "plugin:<component>|<command>"; every other name is the program's.
bool is_shell_command(std::string_view command);
bool shell_command_granted(std::string_view command);
// The refusal is "Command <name> not allowed by ACL".
Result<void, std::string> access_check(const CallerContent& caller, std::string_view command);

}  // namespace kestrom::desktop::shell
