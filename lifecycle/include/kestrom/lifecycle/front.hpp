// The lifecycle front: the command lines it claims before the command-line parser runs
// (--version, `service ...`, `self` help, the computer form of `doctor`), answered in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::lifecycle {

// The success value of a lifecycle command: the human text, and the JSON value that --json
// prints as the envelope's result.
struct LifecycleOutput {
  std::string text;
  contracts::json::Value json;
};

// The command line is not a lifecycle command; the ordinary parser takes it unchanged.
struct LifecycleNotMine {};

using LifecycleOutcome = std::variant<LifecycleNotMine, LifecycleOutput, core::LibraryError>;

enum class ServiceVerb : std::uint8_t {
  Install,
  Start,
  Stop,
  Restart,
  Uninstall,
  Enable,
  Disable,
  Status
};

std::optional<ServiceVerb> service_verb_parse(std::string_view word);
std::string_view service_verb_word(ServiceVerb verb);

// Whether the front claims the argument list (the program name left out).
bool is_lifecycle_command(const std::vector<std::string>& arguments);

// Answers the argument list: not mine, the command's output, or its failure. Prints nothing.
LifecycleOutcome lifecycle_command_run(const std::vector<std::string>& arguments);

// "kestrom 0.2.36 ({target}, commit {commit}, preview)\n" and its JSON object.
LifecycleOutput lifecycle_version_output();

}  // namespace kestrom::lifecycle
