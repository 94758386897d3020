// The account's group collection state ("groups" of the partition document): the collections
// placed here, collection requests kept for recovery (never carried out) and pending shares.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"

namespace kestrom::contracts {

// One collection request kept for recovery. The same type fills GroupState::queue and
// GroupState::retained, so the list a request sits in tells the two apart, not a member of its
// own.
struct GroupOperation {
  std::string id;
  PlacementKey key;
  std::string kind;
  // Any JSON value; null is a value here.
  json::Value body;
  bool uncertain = false;
  std::optional<std::string> blocked;

  bool operator==(const GroupOperation&) const = default;
};

// A pending share, held as ids and a consent flag. It owns its texts, so it may outlive the JSON
// it was read from.
struct RetainedShareRequest {
  std::string group_id;
  std::string skill_id;
  std::string revision_id;
  // Required in the table despite the initializer: a stored request without "publicConsent" fails
  // to read and is not taken as one without consent.
  bool public_consent = false;
  std::string share_id;
  std::string operation_id;

  bool operator==(const RetainedShareRequest&) const = default;
};

// Group "g1" and collection "c2" give the collection key "g1/c2". std::map sorts its keys, so the
// entries of one group lie together, starting at lower_bound("g1/").
struct GroupState {
  bool continuity_lost = false;
  // Keyed by the group id, '/' and the collection id.
  std::map<std::string, LocalCollection> collections;
  std::vector<GroupOperation> queue;
  // Holds bare GroupOperation objects, unlike FollowState::retained, whose elements wrap their
  // write; the two lists share a key name but not a JSON shape.
  std::vector<GroupOperation> retained;
  std::vector<RetainedShareRequest> pending_shares;

  bool operator==(const GroupState&) const = default;
};

Result<GroupState, json::ReadError> group_state_from_json(std::string_view text);
Result<GroupState, json::ReadError> group_state_from_value(const json::Value& value);
Result<GroupOperation, json::ReadError> group_operation_from_json(std::string_view text);
Result<GroupOperation, json::ReadError> group_operation_from_value(const json::Value& value);
Result<RetainedShareRequest, json::ReadError> retained_share_request_from_json(
    std::string_view text);
Result<RetainedShareRequest, json::ReadError> retained_share_request_from_value(
    const json::Value& value);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<GroupOperation> {
  static constexpr std::string_view name = "GroupOperation";
  // "body" must be present even when it holds nothing: "body":null satisfies the table, a missing
  // key does not. The array form needs the first four elements; "uncertain" and "blocked" may be
  // left off.
  static constexpr auto fields = FieldTable{
      required("id", &GroupOperation::id),
      required("key", &GroupOperation::key),
      required("kind", &GroupOperation::kind),
      required("body", &GroupOperation::body),
      defaulted("uncertain", &GroupOperation::uncertain),
      defaulted("blocked", &GroupOperation::blocked),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupOperation);

template <>
struct Record<RetainedShareRequest> {
  static constexpr std::string_view name = "RetainedShareRequest";
  static constexpr auto fields = FieldTable{
      required("groupId", &RetainedShareRequest::group_id),
      required("skillId", &RetainedShareRequest::skill_id),
      required("revisionId", &RetainedShareRequest::revision_id),
      required("publicConsent", &RetainedShareRequest::public_consent),
      required("shareId", &RetainedShareRequest::share_id),
      required("operationId", &RetainedShareRequest::operation_id),
  };
};
KESTROM_JSON_EXTERN_RECORD(RetainedShareRequest);

template <>
struct Record<GroupState> {
  static constexpr std::string_view name = "GroupState";
  static constexpr auto fields = FieldTable{
      defaulted("continuityLost", &GroupState::continuity_lost),
      defaulted("collections", &GroupState::collections),
      defaulted("queue", &GroupState::queue),
      defaulted("retained", &GroupState::retained),
      defaulted("pendingShares", &GroupState::pending_shares),
  };
  // With each field defaulted, {} reads as a state with empty lists and `continuity_lost` false.
  static constexpr RecordOptions options{.defaulted_whole = true};
};
KESTROM_JSON_EXTERN_RECORD(GroupState);

}  // namespace kestrom::contracts::json
