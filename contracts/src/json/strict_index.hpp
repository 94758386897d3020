// The quick first reading of the strict gate: an index of the text's structural bytes, built 64
// bytes at a time with AVX2, then one pass over the index. It only ever accepts; whatever it does
// not accept, it leaves to the exact reading, which gives every refusal its kind and position.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts::json::strict_index {

// Whether this computer can run the indexed reading (AVX2 and carry-less multiplication).
bool available();

// Whether it also has the bit-counting instructions (POPCNT and BMI1) that the structural index
// of a whole text uses.
bool bit_counting_available();

// True only for a text the exact reading accepts: at most the bound, UTF-8, one strict value and
// whitespace. False also for some accepted texts (member names with escapes, surrogate pairs),
// and always when the indexed reading is not available.
bool accepts(std::string_view body);

}  // namespace kestrom::contracts::json::strict_index

namespace kestrom::contracts::json {

// The gate by its exact reading alone, as `response_json_check` without the indexed reading.
Result<void, std::string> response_json_check_exactly(std::string_view body);

}  // namespace kestrom::contracts::json
