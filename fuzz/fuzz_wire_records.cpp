// The record readers of hosted answers and of records kept in the partition. The first byte
// chooses the record; the rest is the document. A record that reads is written, read again and
// written again to the same text, through the text and through the parsed-value forms.
#include <array>
#include <string>

#include "fuzz_support.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/wire/changes.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/removed.hpp"
#include "kestrom/contracts/wire/revision.hpp"

namespace json = kestrom::contracts::json;
namespace wire = kestrom::contracts;
using kestrom::fuzz::fuzz_input_text;
using kestrom::fuzz::fuzz_require;

namespace {

template <typename T>
void record_round_trip(std::string_view text) {
  auto first = json::from_json<T>(text);
  if (!first) {
    fuzz_require(!first.error().message.empty(), "a refusal without a message");
    return;
  }
  const std::string written = json::to_json(*first);
  auto second = json::from_json<T>(written);
  fuzz_require(second.has_value(), "a record written back does not read", written);
  fuzz_require(json::to_json(*second) == written, "writing a record is not stable", written);

  auto indented = json::from_json<T>(json::to_json_indented(*first));
  fuzz_require(indented && json::to_json(*indented) == written,
               "the indented form reads as another record", written);

  auto via_value = json::from_value<T>(json::to_value(*first));
  fuzz_require(via_value && json::to_json(*via_value) == written,
               "the value form reads as another record", written);
}

using RoundTrip = void (*)(std::string_view);
constexpr std::array<RoundTrip, 8> kRecords = {
    &record_round_trip<wire::Revision>,      &record_round_trip<wire::CloudSkill>,
    &record_round_trip<wire::Changes>,       &record_round_trip<wire::ErrorEnvelope>,
    &record_round_trip<wire::removed::Wire>, &record_round_trip<wire::LocalCollection>,
    &record_round_trip<wire::Connection>,    &record_round_trip<wire::Subscription>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kRecords[data[0] % kRecords.size()](fuzz_input_text(data + 1, size - 1));
  return 0;
}
