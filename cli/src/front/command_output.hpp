// CommandOutput: the success value of every command.
#pragma once

#include <string>

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::cli {

struct CommandOutput {
  // Printed in text mode; may be empty.
  std::string text;
  // The envelope's "result" in JSON mode. In text mode a member "usage" makes the text print as
  // help (headings styled).
  contracts::json::Value value;
};

}  // namespace kestrom::cli
