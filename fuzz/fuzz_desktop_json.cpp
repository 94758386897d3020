// The desktop's JSON reader, which reads every frame the host sends the tray: a text it accepts
// is well-formed UTF-8 by the engine's own rule, and its compact writing reads back to the same
// writing. Seeded from the engine reader's corpus (corpus/desktop_json names corpus/value_reader).
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "kestrom/contracts/utf8.hpp"

using kestrom::fuzz::fuzz_input_text;
using kestrom::fuzz::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_input_text(data, size);
  const auto read = kestrom::desktop::json_parse(text);
  if (!read) return 0;
  fuzz_require(kestrom::contracts::is_valid_utf8(text), "a text that is not UTF-8 was accepted",
               text);
  const std::string written = kestrom::desktop::json_write(*read);
  const auto again = kestrom::desktop::json_parse(written);
  fuzz_require(again.has_value(), "the reader refuses its own writing", written);
  fuzz_require(kestrom::desktop::json_write(*again) == written,
               "the writing does not read back to itself", written);
  return 0;
}
