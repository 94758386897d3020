// The gate of hosted answers. Its indexed reading accepts only what its exact reading accepts,
// and the gate answers as the exact reading does. What it accepts, the value reader reads
// (unless an integer is too long for a double), and the value written back passes the gate
// again and reads back to the same text.
#include <string>

#include "fuzz_support.hpp"
#include "json/strict_index.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/json/texts.hpp"

namespace json = kestrom::contracts::json;
namespace json_texts = kestrom::contracts::json_texts;
using kestrom::fuzz::fuzz_input_text;
using kestrom::fuzz::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz_input_text(data, size);
  const auto gate = json::response_json_check(body);
  const auto exactly = json::response_json_check_exactly(body);
  fuzz_require(gate.has_value() == exactly.has_value() && (gate || gate.error() == exactly.error()),
               "the gate answers otherwise than its exact reading", body);
  fuzz_require(!json::strict_index::accepts(body) || exactly.has_value(),
               "the indexed reading accepts what the exact reading refuses", body);
  if (!gate) {
    fuzz_require(gate.error().rfind("malformed JSON: ", 0) == 0 ||
                     gate.error() == "response is not bounded UTF-8" ||
                     gate.error() == "trailing data after JSON",
                 "the gate refused with an unknown message", gate.error());
    return 0;
  }
  auto value = json::value_from_json(body);
  if (!value) {
    // The gate takes integers of any length; the reader refuses one beyond a double's range.
    fuzz_require(value.error().message == json_texts::kNumberOutOfRange,
                 "the value reader refuses what the gate accepted", value.error().message);
    return 0;
  }
  const std::string written = json::to_json(*value);
  const auto gate_again = json::response_json_check(written);
  fuzz_require(gate_again.has_value(), "the gate refuses a value written back", written);
  auto again = json::value_from_json(written);
  fuzz_require(again.has_value(), "a value written back does not read", written);
  fuzz_require(*again == *value, "a value written back reads as another value", written);
  fuzz_require(json::to_json(*again) == written, "writing is not stable", written);
  return 0;
}
