/*
 * Runs outside programs and turns their failures into errors a person can read. A run that never
 * gave a result goes through command_run_error, while one that finished badly goes through
 * command_failed_error, which wraps the detail chosen by command_output_error. The runner does not
 * judge the exit status, so its callers must look at the code themselves. Output is made valid
 * UTF-8 as it is captured, and the later trimming and cutting work on that text.
 */
#include "kestrom/lifecycle/runner.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = lifecycle_texts;

// Counted in Unicode scalars, not bytes, so 200 accented letters fit although they take more than
// 200 bytes.
constexpr std::size_t kDetailScalarLimit = 200;

// The first line of `text` that is not blank, trimmed; empty when there is none. A "\r" before
// a "\n" belongs to the line break, and trimming removes it with the other white space.
std::string first_nonblank_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string line = text_trim_white_space(text.substr(0, end));
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Cutting by bytes could split a character and leave invalid UTF-8. With a limit of 2, "éab"
// becomes "éa", which is three bytes. Text within the limit is returned unchanged.
std::string cut_to_scalars(std::string_view text, std::size_t limit) {
  const std::u32string scalars = text_scalars(text);
  if (scalars.size() <= limit) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < limit; ++i) contracts::utf8_append(out, scalars[i]);
  return out;
}

}  // namespace

// An error means the program could not be run to its end, for example because the time limit
// passed. A non-zero exit status is a successful result here, carried in the output's code.
Result<ProgramOutput, platform::ProcessRunError> SystemCommandRunner::run(
    std::string_view program, const std::vector<std::string>& arguments) {
  KESTROM_TRY_ASSIGN(auto finished,
                     platform::process_run_captured(program, arguments, time_limit_));
  return ProgramOutput{contracts::utf8_lossy(finished.out), contracts::utf8_lossy(finished.err),
                       finished.exit_status};
}

// Neither the time limit nor output capture applies: the program is started detached and just a
// number or a start error comes back.
Result<std::uint32_t, platform::ProcessRunError> SystemCommandRunner::spawn(
    std::string_view program, const std::vector<std::string>& arguments) {
  return platform::process_spawn_detached(program, arguments);
}

core::LibraryError command_run_error(std::string_view program,
                                     const platform::ProcessRunError& error) {
  using Kind = platform::ProcessRunError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return core::LibraryError::unsupported(
          fmt::format(fmt::runtime(texts::kProgramNotAvailable), fmt::arg("program", program)));
    case Kind::TimedOut:
      return core::LibraryError::internal(
          fmt::format(fmt::runtime(texts::kProgramTimedOut), fmt::arg("program", program)));
    // Both kinds share the general message below, which includes the cause. With no default label,
    // a compiler that warns about unhandled enumerators can point here when a kind is added.
    case Kind::StartFailed:
    case Kind::NotTied:
      break;
  }
  return core::LibraryError::internal(fmt::format(fmt::runtime(texts::kProgramStartFailed),
                                                  fmt::arg("program", program),
                                                  fmt::arg("error", error.cause.text())));
}

std::string command_output_error(const ProgramOutput& output) {
  // Standard error is preferred unless it is blank. If it holds just a newline and standard output
  // is "  not loaded\nmore", the detail becomes "not loaded".
  const std::string_view chosen =
      text_trim_white_space(output.stderr_text).empty() ? output.stdout_text : output.stderr_text;
  std::string detail = cut_to_scalars(first_nonblank_line(chosen), kDetailScalarLimit);
  // Also reached when both streams are blank, so the message does not end in an empty detail.
  if (detail.empty()) detail = std::string(texts::kProgramNoOutput);
  return fmt::format(fmt::runtime(texts::kProgramOutputError), fmt::arg("code", output.code),
                     fmt::arg("detail", detail));
}

core::LibraryError command_failed_error(std::string_view command, const ProgramOutput& output) {
  return core::LibraryError::internal(
      fmt::format(fmt::runtime(texts::kCommandFailed), fmt::arg("command", command),
                  fmt::arg("failure", command_output_error(output))));
}

}  // namespace kestrom::lifecycle
