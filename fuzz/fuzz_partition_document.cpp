// Stored sync partitions as loaded from the database. A document that passes is written and
// passes again as the same text; a refusal asks for recovery with the reader's text.
#include <string>

#include "fuzz_support.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/state.hpp"

namespace core = kestrom::core;
namespace json = kestrom::contracts::json;
using kestrom::fuzz::fuzz_input_text;
using kestrom::fuzz::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::JsonPartitionDocuments documents;
  const core::PartitionAccount account{"account", "device"};
  auto partition = documents.bounds_check(fuzz_input_text(data, size), "issuer", &account);
  if (!partition) {
    fuzz_require(partition.error().kind() == core::SyncError::Kind::RecoveryRequired,
                 "an unreadable partition does not ask for recovery", partition.error().message());
    return 0;
  }
  const std::string written = json::to_json(*partition);
  auto again = documents.bounds_check(written, "issuer", &account);
  fuzz_require(again.has_value(), "a partition written back does not pass", written);
  fuzz_require(json::to_json(*again) == written, "writing a partition is not stable", written);
  return 0;
}
