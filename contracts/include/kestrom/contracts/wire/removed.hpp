// Revisions removed on the service, and the pages of a skill's removed-revisions listing.
//
// The page here is its own `Wire` record (with "nextAfter"); it lives in a namespace of its own
// so that it is never confused with the item page of paged lists (with "nextCursor").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"

namespace kestrom::contracts {

struct RemovedRevision {
  std::string revision_id;
  std::string skill_id;
  std::string bundle_hash;
  std::string created_at;
  std::string removed_at;
  std::optional<std::string> removed_by_account_id;
  // Held unchanged; null gives none.
  std::optional<json::Value> removed_by;

  bool operator==(const RemovedRevision&) const = default;
};

Result<RemovedRevision, json::ReadError> removed_revision_from_value(const json::Value& value);
// All elements or the error of the first that fails.
Result<std::vector<RemovedRevision>, json::ReadError> removed_revision_list_from_value(
    const json::Value& array);
// The ids must be canonical UUIDs and the hash 64 lower-case hexadecimal digits; fails with
// "removed revision".
Result<void, std::string> removed_revision_check(const RemovedRevision& revision);

namespace removed {

// The most removed revisions one page may hold.
inline constexpr std::size_t kPageMaxItems = 100;

struct Wire {
  std::vector<RemovedRevision> items;
  std::optional<std::string> next_after;

  bool operator==(const Wire&) const = default;
};

// What removed_page_read gives: the items in the order received and the next cursor.
struct Page {
  std::vector<RemovedRevision> items;
  std::optional<std::string> next_after;

  bool operator==(const Page&) const = default;
};

Result<Wire, json::ReadError> wire_from_value(const json::Value& value);

// Reads the body of one removed-revisions answer: the strict gate, the page record, the page
// bounds (at most 100 items, a UUID cursor), then each item's check. The first failure is the
// one message returned.
Result<Page, std::string> removed_page_read(std::string_view body);

}  // namespace removed
}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<RemovedRevision> {
  static constexpr std::string_view name = "RemovedRevision";
  static constexpr auto fields = FieldTable{
      required("revisionId", &RemovedRevision::revision_id),
      required("skillId", &RemovedRevision::skill_id),
      required("bundleHash", &RemovedRevision::bundle_hash),
      required("createdAt", &RemovedRevision::created_at),
      required("removedAt", &RemovedRevision::removed_at),
      defaulted("removedByAccountId", &RemovedRevision::removed_by_account_id),
      defaulted("removedBy", &RemovedRevision::removed_by),
  };
};
KESTROM_JSON_EXTERN_RECORD(RemovedRevision);

template <>
struct Record<removed::Wire> {
  static constexpr std::string_view name = "Wire";
  static constexpr auto fields = FieldTable{
      required("items", &removed::Wire::items),
      optional("nextAfter", &removed::Wire::next_after),
  };
};
KESTROM_JSON_EXTERN_RECORD(removed::Wire);

}  // namespace kestrom::contracts::json
