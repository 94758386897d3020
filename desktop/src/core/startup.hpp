// Start-up: the settings read once (or the fallback), the one application state, and the event
// pump. The shell's event loop is the next piece's; until then the program runs headless: it
// prints every event and the tooltip on standard output and ends on SIGINT, SIGTERM or SIGHUP.
#pragma once

#include "core/app.hpp"
#include "core/os.hpp"

namespace kestrom::desktop {

// Fills a fresh state: the settings, the process's launcher, the environment and the opener.
void app_state_init(AppState& state, const os::Environment& environment);
// The headless program: 0 once asked to stop.
int desktop_run_headless();

}  // namespace kestrom::desktop
