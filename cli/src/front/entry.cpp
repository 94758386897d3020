// The program entry: it alone prints the final result or failure of a run and sets the exit
// status. The lifecycle front, the parser and the dispatcher only return values.
#include <fmt/format.h>

#include <utility>

#include "dispatch/dispatcher.hpp"
#include "front/cli_error.hpp"
#include "front/envelope.hpp"
#include "front/envelope_slots.hpp"
#include "front/texts.hpp"
#include "kestrom/cli/entry.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/lifecycle/front.hpp"
#include "kestrom/platform/terminal.hpp"
#include "output/command_hints.hpp"
#include "output/terminal_output.hpp"
#include "prompts/terminal_prompts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = front_texts;

enum class OutputMode : std::uint8_t { Text, Json };

OutputMode output_mode_of(const std::vector<std::string>& arguments) {
  return json_output_of(arguments) ? OutputMode::Json : OutputMode::Text;
}

using RunOutcome = Result<CommandOutput, CommandFailure>;

Result<CommandOutput, core::LibraryError> command_line_run(
    const std::vector<std::string>& arguments) {
  lifecycle::LifecycleOutcome lifecycle = lifecycle::lifecycle_command_run(arguments);
  if (!std::holds_alternative<lifecycle::LifecycleNotMine>(lifecycle)) {
    hint_profile_arguments_set(profile_arguments_of_lifecycle_run(arguments));
  }
  if (auto* output = std::get_if<lifecycle::LifecycleOutput>(&lifecycle)) {
    return CommandOutput{std::move(output->text), std::move(output->json)};
  }
  if (auto* error = std::get_if<core::LibraryError>(&lifecycle)) {
    return unexpected(std::move(*error));
  }
  KESTROM_TRY_ASSIGN(CommandLine line, parse_command_line(arguments));
  verbose_requested_set(line.verbose);
  hint_profile_arguments_set(profile_arguments_of(line));
  return dispatch_command(std::move(line));
}

RunOutcome run_command_line(const std::vector<std::string>& arguments) {
  return command_line_run(arguments).transform_error([](core::LibraryError error) {
    // The person stopped the sign-in: a notice that says how to try again, not a failure line.
    if (error.kind() == core::LibraryErrorKind::SignIn &&
        error.message() == texts::kSignInCancelled) {
      return command_failure_sign_in_cancelled();
    }
    // The person paused a dialogue: the failure line stays, in the warning style.
    if (setup_paused_is(error)) return command_failure_setup_paused();
    return CommandFailure{std::move(error)};
  });
}

void report_success(OutputMode mode, const CommandOutput& output) {
  if (mode == OutputMode::Json) {
    success_envelope_write(output, write_json_output);
    return;
  }
  if (output.value.is_object() && output.value.find(texts::kUsageKey) != nullptr) {
    print_help_text(output.text);
  } else {
    print_text_block(output.text);
  }
}

void report_failure(OutputMode mode, const CommandFailure& failure) {
  if (mode == OutputMode::Json) {
    write_json_output(failure_envelope_text(failure.error));
    return;
  }
  // A stop the person chose is a notice, not a failure: a cancelled sign-in says how to try
  // again, a paused setup keeps its failure line but in the warning style.
  if (failure.stop == CommandStop::SignInCancelled) {
    eprint_line(texts::kSignInCancelledNotice, TextStyle::Warning);
    return;
  }
  // A message carries values from outside (paths, arguments): unless its maker kept line feeds
  // out of them, it is made safe whole, so a line feed in one of them shows as \n instead of
  // starting a line that looks like the program's own. Each line is made safe as it is printed.
  const std::string message = cli_error_message(failure.error);
  eprint_line(fmt::format(fmt::runtime(texts::kFailureLine),
                          fmt::arg("message", failure.error.line_breaks_are_its_own()
                                                  ? message
                                                  : terminal_safe_text(message))),
              failure.stop == CommandStop::SetupPaused ? TextStyle::Warning : TextStyle::Error);
}

// The last run's outcome, held until the process ends: the reply of a large library is a tree of
// tens of thousands of values, whose free one by one costs more than the exit's return of all the
// process's memory at once. A held outcome is still reachable, so no leak check counts it.
const RunOutcome& outcome_held_to_exit(RunOutcome outcome) {
  static RunOutcome* held = nullptr;
  delete std::exchange(held, new RunOutcome(std::move(outcome)));
  return *held;
}

}  // namespace

int cli_main(const std::vector<std::string>& arguments) {
  // A reader that goes away must show as EPIPE on a write, not end the process.
  platform::broken_pipe_signal_ignore();
  process_arguments_store(arguments);
  const OutputMode mode = output_mode_of(arguments);
  const RunOutcome& outcome = outcome_held_to_exit(run_command_line(arguments));
  if (outcome) {
    report_success(mode, *outcome);
    return 0;
  }
  report_failure(mode, outcome.error());
  return cli_exit_status(outcome.error().error.kind());
}

}  // namespace kestrom::cli
