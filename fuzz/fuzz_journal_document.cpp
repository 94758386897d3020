// Stored journal documents. A document that reads is written and read again to the same text.
#include <string>

#include "fuzz_support.hpp"
#include "kestrom/core/journal.hpp"

namespace core = kestrom::core;
using kestrom::fuzz::fuzz_input_text;
using kestrom::fuzz::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = core::journal_record_from_json(fuzz_input_text(data, size));
  if (!record) {
    fuzz_require(!record.error().message.empty(), "a refusal without a message");
    return 0;
  }
  auto written = core::journal_record_to_json(*record);
  // The reader checks every text to be UTF-8, so every path it gave can be written.
  fuzz_require(written.has_value(), "a document that reads cannot be written");
  auto again = core::journal_record_from_json(*written);
  fuzz_require(again.has_value(), "a document written back does not read", *written);
  auto rewritten = core::journal_record_to_json(*again);
  fuzz_require(rewritten && *rewritten == *written, "writing a document is not stable", *written);
  return 0;
}
