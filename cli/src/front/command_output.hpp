// CommandOutput: the success value of every command.
#pragma once

#include <functional>
#include <string>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::cli {

struct CommandOutput {
  // Printed in text mode; may be empty.
  std::string text;
  // The envelope's "result" in JSON mode. In text mode a member "usage" makes the text print as
  // help (headings styled).
  contracts::json::Value value;
  // When set, writes the envelope's "result" in place of `value`, once: a large result made
  // whole only as it is written (a listing's compact entries) is never held whole.
  std::function<void(contracts::json::Writer&)> result_write = {};
};

}  // namespace kestrom::cli
