// The program entry: it alone prints the final result or failure of a run and sets the exit
// status. The lifecycle front, the parser and the dispatcher only return values.
#include <fmt/format.h>

#include "dispatch/dispatcher.hpp"
#include "front/cli_error.hpp"
#include "front/envelope_slots.hpp"
#include "front/texts.hpp"
#include "kestrom/cli/entry.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/lifecycle/front.hpp"
#include "kestrom/platform/terminal.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace texts = front_texts;
using contracts::json::Value;

enum class OutputMode : std::uint8_t { Text, Json };

// JSON when any argument is exactly "--json", wherever it stands (also as an option's value).
OutputMode output_mode_of(const std::vector<std::string>& arguments) {
  for (const auto& a : arguments) {
    if (a == texts::kJsonFlag) return OutputMode::Json;
  }
  return OutputMode::Text;
}

using RunOutcome = Result<CommandOutput, core::LibraryError>;

RunOutcome run_command_line(const std::vector<std::string>& arguments) {
  lifecycle::LifecycleOutcome lifecycle = lifecycle::lifecycle_command_run(arguments);
  if (auto* output = std::get_if<lifecycle::LifecycleOutput>(&lifecycle)) {
    return CommandOutput{std::move(output->text), std::move(output->json)};
  }
  if (auto* error = std::get_if<core::LibraryError>(&lifecycle)) {
    return unexpected(std::move(*error));
  }
  KESTROM_TRY_ASSIGN(CommandLine line, parse_command_line(arguments));
  verbose_requested_set(line.verbose);
  return dispatch_command(std::move(line));
}

void write_envelope(Value envelope) {
  std::string bytes = contracts::json::to_json(envelope);
  bytes.push_back('\n');
  write_json_output(bytes);
}

void report_success(OutputMode mode, const CommandOutput& output) {
  if (mode == OutputMode::Json) {
    Value envelope = Value::object();
    envelope.set(std::string(texts::kOkKey), Value::boolean(true));
    envelope.set(std::string(texts::kResultKey), output.value);
    envelope.set(std::string(texts::kSchemaKey), Value::string(std::string(product::kCliSchema)));
    write_envelope(std::move(envelope));
    return;
  }
  if (output.value.is_object() && output.value.find(texts::kUsageKey) != nullptr) {
    print_help_text(output.text);
  } else {
    print_text_block(output.text);
  }
}

void report_failure(OutputMode mode, const core::LibraryError& error) {
  if (mode == OutputMode::Json) {
    Value body = Value::object();
    body.set(std::string(texts::kCodeKey), Value::string(std::string(cli_error_code(error.kind()))));
    // One slot after the other, never both locks at once.
    body.set(std::string(texts::kHostKey), last_host_error_copy());
    body.set(std::string(texts::kMessageKey), Value::string(error.message()));
    body.set(std::string(texts::kRecordedKey), recorded_change_copy());
    Value envelope = Value::object();
    envelope.set(std::string(texts::kErrorKey), std::move(body));
    envelope.set(std::string(texts::kOkKey), Value::boolean(false));
    envelope.set(std::string(texts::kSchemaKey), Value::string(std::string(product::kCliSchema)));
    write_envelope(std::move(envelope));
    return;
  }
  if (error.kind() == core::LibraryErrorKind::SignIn && error.message() == texts::kSignInCancelled) {
    eprint_line(texts::kSignInCancelledNotice, TextStyle::Warning);
    return;
  }
  const bool paused =
      error.kind() == core::LibraryErrorKind::Input && error.message() == texts::kSetupPaused;
  eprint_line(fmt::format(fmt::runtime(texts::kFailureLine),
                          fmt::arg("message", cli_error_message(error))),
              paused ? TextStyle::Warning : TextStyle::Error);
}

}  // namespace

int cli_main(const std::vector<std::string>& arguments) {
  // A reader that goes away must show as EPIPE on a write, not end the process.
  platform::broken_pipe_signal_ignore();
  const OutputMode mode = output_mode_of(arguments);
  const RunOutcome outcome = run_command_line(arguments);
  if (outcome) {
    report_success(mode, *outcome);
    return 0;
  }
  report_failure(mode, outcome.error());
  return cli_exit_status(outcome.error().kind());
}

}  // namespace kestrom::cli
