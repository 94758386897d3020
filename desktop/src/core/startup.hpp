// Start-up: the settings read once (or the fallback), the one application state, and the event
// pump. The shell's event loop is the next piece's; until then the program runs headless: it
// prints every event and the tooltip on standard output and ends on SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/os.hpp"

namespace kestrom::desktop {

// Fills a fresh state: the settings, the process's launcher, the environment and the opener.
void app_state_init(AppState& state, const os::Environment& environment);
// The headless program: 0 once asked to stop.
int desktop_run_headless();

// What the command line asks before anything starts: --help and --version answer on standard
// output with status 0; anything else the program does not take gets the usage line on standard
// error and status 2. No arguments: run.
struct CommandLineAnswer {
  std::string text;
  enum class Stream { Output, Error } stream = Stream::Output;
  int status = 0;
};
std::optional<CommandLineAnswer> desktop_command_line_answer(const std::vector<std::string>& args);

}  // namespace kestrom::desktop
