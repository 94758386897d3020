// CommandRunner: the one way the lifecycle code runs external programs (systemctl, loginctl,
// launchctl, reg, ...), so tests can drive the same code with a recording runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/process.hpp"

namespace kestrom::lifecycle {

// What a finished program gave back. A program that ran, whatever its code, is a finished run;
// deciding that a code means failure is the caller's job.
struct ProgramOutput {
  std::string stdout_text;  // UTF-8, each invalid byte replaced by U+FFFD
  std::string stderr_text;
  std::int32_t code = 0;  // the exit code, or 128 + the signal that ended the program
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program to its end with standard input closed and both outputs captured.
  virtual Result<ProgramOutput, platform::ProcessRunError> run(
      std::string_view program, const std::vector<std::string>& arguments) = 0;
  // Starts the program detached and returns its process id without waiting.
  virtual Result<std::uint32_t, platform::ProcessRunError> spawn(
      std::string_view program, const std::vector<std::string>& arguments) = 0;
};

// The process's own runner. `run` stops a program that outlives the time limit (a hung
// `systemctl --user` must not hang `service` or `doctor`), killing its whole process group.
class SystemCommandRunner final : public CommandRunner {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::seconds(120);

  explicit SystemCommandRunner(std::chrono::milliseconds time_limit = kDefaultTimeLimit)
      : time_limit_(time_limit) {}

  Result<ProgramOutput, platform::ProcessRunError> run(
      std::string_view program, const std::vector<std::string>& arguments) override;
  Result<std::uint32_t, platform::ProcessRunError> spawn(
      std::string_view program, const std::vector<std::string>& arguments) override;

  std::chrono::milliseconds time_limit() const { return time_limit_; }

 private:
  std::chrono::milliseconds time_limit_;
};

// A program that could not be run: Unsupported "{program} is not available on this computer"
// when it does not exist, else Internal "{program}: {error}".
core::LibraryError command_run_error(std::string_view program,
                                     const platform::ProcessRunError& error);
// "exit {code}: {detail}", the detail being the first non-blank line of standard error (else of
// standard output), trimmed and cut to 200 characters, or "no output".
std::string command_output_error(const ProgramOutput& output);
// Internal "{command} failed (exit {code}: {detail})".
core::LibraryError command_failed_error(std::string_view command, const ProgramOutput& output);

}  // namespace kestrom::lifecycle
