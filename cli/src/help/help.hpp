// Help rendered from the command tables: the banner, `help all`, one command's help, a group's
// listing, and the usage failures of positional arguments that do not fit a command's syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "front/command_output.hpp"
#include "help/command_tables.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

struct CommandLine;

// The line is neither a help request nor a misuse: the dispatcher goes on with the command.
struct HelpNotHelp {};

using HelpAnswer = std::variant<HelpNotHelp, CommandOutput, core::LibraryError>;

HelpAnswer render_help(const CommandLine& line);

// The topic words of a help request (possibly none), or none when the line is not one.
std::optional<std::vector<std::string>> help_request_topic(const std::vector<std::string>& words,
                                                           bool help_flag);

// "kestrom {first word} --help" when some command begins with that word, else "kestrom help".
std::string help_hint_for(const std::vector<std::string>& words);

bool is_everyday_command(std::string_view name);

// The row whose name words begin `words`, the longest name winning; none when no name fits. After
// the usage check, the row of the command the dispatcher runs.
const CommandRow* command_row_of_words(const std::vector<std::string>& words);

// The text, with the JSON result {"usage": text}.
CommandOutput help_output(std::string text);

// The start banner, as `kestrom help` shows it.
std::string help_banner_text();

}  // namespace kestrom::cli
