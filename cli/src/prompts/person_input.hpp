// The person's side of the terminal: the process-wide stop flag that Ctrl-C sets once a dialogue
// has installed its handler, and the one reader of standard input that every prompt, every
// confirmation and the passphrase prompt share, so that no two readers ever take bytes of one
// answer between them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/terminal.hpp"

namespace kestrom::cli {

// Ctrl-C, a termination request or a hang-up sets the stop flag instead of ending the process,
// and interrupts a read that waits for the person. Stays installed for the rest of the run.
void console_ctrl_handler_install();
bool stop_requested();
// Sets the flag as the handler does: for a stop decided inside the program.
void stop_request();

// One line of an answer: the bytes up to and including its line feed (at most `limit`), or the
// stop flag seen while waiting for them.
Result<platform::LineBytes, platform::Cause> person_answer_read(std::size_t limit);
// One line without its line feed, for confirmations that take the line as it comes.
Result<platform::LineRead, platform::Cause> person_line_read(std::size_t limit);
// A line read from the controlling terminal with echo off, after the prompt.
Result<std::string, platform::Cause> person_secret_read(std::string_view prompt, std::size_t limit);

}  // namespace kestrom::cli
