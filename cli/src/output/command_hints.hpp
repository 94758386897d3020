// The commands the program prints for the person to type back. A run on another profile than the
// default one must print commands that act on that profile: each printed `kestrom <command>`
// keeps the profile arguments of the run, quoted as one shell word each, folders made absolute.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrom::cli {

struct CommandLine;

// One inert shell word: the text between single quotes, each single quote inside as '"'"'.
std::string shell_word_quoted(std::string_view value);

// The profile arguments of a parsed command line, as " --profile 'work' --profile-dir '/abs'":
// --profile when it is not the default one, --profile-dir when it was given. Every command takes
// both, the lifecycle's included.
std::string profile_arguments_of(const CommandLine& line);
// The same for a run the lifecycle front answered, whose own options they are.
std::string profile_arguments_of_lifecycle_run(const std::vector<std::string>& arguments);

// "kestrom <command>" followed by the line's profile arguments, and its --library-home and
// --issuer when given (the guided setup's hints, which a new profile needs all of).
std::string command_with_profile_args(const CommandLine& line, std::string_view command);

// The profile arguments of this run, set once the command line is read; none until then.
void hint_profile_arguments_set(std::string arguments);

// The text with the run's profile arguments put after the name of each command it shows
// ("kestrom" and the words of a command), unless that command already names its profile (or the
// options that go with one). A text of a run on the default profile is returned as it is.
std::string commands_keep_profile_arguments(std::string_view text);

}  // namespace kestrom::cli
