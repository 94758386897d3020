// The value reader's two readings of a whole text: the indexed one (and its check that builds
// nothing) accepts exactly the texts the byte-by-byte one accepts, and reads each to the same tree
// (kinds, spans, names, numbers' texts and strings); a refused text gets the byte-by-byte reading's
// message and place.
#include <string>

#include "fuzz_support.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/json/reader.hpp"

namespace json = kestrom::contracts::json;
using kestrom::fuzz::fuzz_input_text;
using kestrom::fuzz::fuzz_require;

namespace {

bool same_tree(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind() || a.span().begin != b.span().begin || a.span().end != b.span().end) {
    return false;
  }
  if (a.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (std::size_t i = 0; i < a.as_array().size(); ++i) {
      if (!same_tree(a.as_array()[i], b.as_array()[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.as_object().size() != b.as_object().size()) return false;
    for (std::size_t i = 0; i < a.as_object().size(); ++i) {
      if (a.as_object()[i].name != b.as_object()[i].name ||
          !same_tree(a.as_object()[i].value, b.as_object()[i].value)) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_input_text(data, size);
  json::Value exact;
  json::Reader reader(text);
  const bool exact_read = reader.read_value(exact) && reader.end_document();
  json::Value indexed;
  const bool indexed_read = json::Reader(text).read_document_indexed(indexed);
  fuzz_require(exact_read == indexed_read,
               indexed_read ? "the indexed reading accepts what the byte-by-byte one refuses"
                            : "the indexed reading refuses what the byte-by-byte one accepts",
               text);
  fuzz_require(json::Reader(text).document_checked_indexed(0) == exact_read,
               "the check without a value answers otherwise", text);
  const auto read = json::value_from_json(text);
  fuzz_require(read.has_value() == exact_read, "the value reader answers otherwise", text);
  if (!exact_read) {
    fuzz_require(read.error().display() == reader.error().display(),
                 "a refusal lost its message or place", read.error().display());
    return 0;
  }
  fuzz_require(same_tree(indexed, exact) && same_tree(*read, exact),
               "the indexed reading reads another tree", text);
  return 0;
}
