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

// What a command that did not succeed means to the person: a failure, or a stop they chose
// themselves, which text mode shows as a notice instead of a failure.
enum class CommandStop { Failed, SignInCancelled, SetupPaused };

// A command that did not succeed: the core's error (its kind gives the JSON code and the exit
// status) and what the stop means.
struct CommandFailure {
  core::LibraryError error;
  CommandStop stop = CommandStop::Failed;
};

// SignIn "sign-in cancelled": the person closed or refused the sign-in.
CommandFailure command_failure_sign_in_cancelled();
// Input with the sentence that says how to continue: the person paused the setup.
CommandFailure command_failure_setup_paused();

// "kestrom 0.2.36 (engine preview)\n".
std::string version_banner();

}  // namespace kestrom::cli
