/*
 * Fills the application state, runs the program without a display and answers the command line.
 * The headless run blocks the stop signals, fills the state, starts the event pump with a
 * HeadlessApp that prints instead of showing, and then waits for a stop signal.
 */
#include "core/startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "core/event_pump.hpp"
#include "core/settings.hpp"
#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

// The shell's stand-in: one line per event and tooltip, nothing shown.
class HeadlessApp final : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    line("event " + std::string(event) + " " + payload_json);
  }
  void tray_tooltip_set(const std::string& text) override { line("tooltip " + text); }
  // Runs the job at once on the calling thread, as there is no event loop to pass it to.
  void run_on_main_thread(std::function<void()> job) override { job(); }
  PopoverWindow* window_find(std::string_view) override { return nullptr; }
  void exit_request(int) override {}

 private:
  // The lock keeps lines from different threads whole; the flush lets a reader on a pipe see each
  // one immediately.
  void line(const std::string& text) {
    const std::lock_guard guard(lock_);
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
  }
  std::mutex lock_;
};

}  // namespace

void app_state_init(AppState& state, const os::Environment& environment) {
  state.host_settings = host_connection_settings_at_start(environment);
  state.launcher = engine_launcher_of_process();
  // Set after the line above, which replaces the whole launcher.
  state.launcher.environment = environment;
  state.environment = environment;
  state.opener_program = std::string(texts::kOpenerProgram);
}

int desktop_run_headless() {
  // Before any thread of ours starts, so the signals come only to the wait below.
  os::stop_signals_block_and_route_here();
  AppState state;
  app_state_init(state, os::process_environment());
  HeadlessApp app;
  // Declared after state and app, so it is destroyed before them.
  EngineEventPump pump(app, state.host_settings, state.launcher);
  pump.start();
  (void)os::stop_signal_wait();
  return 0;
}

std::optional<CommandLineAnswer> desktop_command_line_answer(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args.front();
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    return CommandLineAnswer{std::string(texts::kCommandLineHelp)};
  }
  if (args.size() == 1 && (first == "--version" || first == "-V")) {
    return CommandLineAnswer{
        fmt::format(fmt::runtime(texts::kCommandLineVersion), texts::kClientVersion)};
  }
  // The first argument it does not take, or the one too many after a question.
  const bool question = first == "--help" || first == "-h" || first == "--version" || first == "-V";
  // args[1] exists here, since a question on its own has already returned. "--help x" refuses x,
  // and "x --help" refuses x too.
  const std::string& refused = question ? args[1] : first;
  const std::string_view form = refused.starts_with("-") ? texts::kCommandLineUnknownOption
                                                         : texts::kCommandLineUnexpectedArgument;
  return CommandLineAnswer{
      fmt::format(fmt::runtime(form), refused) + std::string(texts::kCommandLineUsage),
      CommandLineAnswer::Stream::Error, 2};
}

}  // namespace kestrom::desktop
