/*
 * Decodes the follow records and checks that their values agree with each other. Decoding and
 * checking are separate steps: a caller decodes first, then passes the result to the matching
 * check. The checks return one fixed message per kind of failure and do not say which field was
 * wrong.
 */
#include "kestrom/contracts/stored/follow_records.hpp"

#include <set>

#include "kestrom/contracts/stored/snapshot_progress.hpp"
#include "kestrom/contracts/validators.hpp"
#include "stored/checks.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {

Result<FollowRecord, json::ReadError> follow_record_from_json(std::string_view text) {
  return json::from_json<FollowRecord>(text);
}
Result<FollowRecord, json::ReadError> follow_record_from_value(const json::Value& value) {
  return json::from_value<FollowRecord>(value);
}
Result<FollowGrant, json::ReadError> follow_grant_from_json(std::string_view text) {
  return json::from_json<FollowGrant>(text);
}
Result<FollowGrant, json::ReadError> follow_grant_from_value(const json::Value& value) {
  return json::from_value<FollowGrant>(value);
}
Result<FollowSummaryList, json::ReadError> follow_summary_list_from_json(std::string_view text) {
  return json::from_json<FollowSummaryList>(text);
}
Result<FollowSummaryList, json::ReadError> follow_summary_list_from_value(
    const json::Value& value) {
  return json::from_value<FollowSummaryList>(value);
}

// Role names are compared exactly, case included. The checks of followed groups and of viewers use
// this same list, so a role added here is accepted there too.
bool group_role_known(std::string_view role) {
  return role == "owner" || role == "member" || role == "publisher";
}

namespace {

// The record must be for the group that was asked about, so an answer for another group is refused
// even if it is otherwise valid.
bool follow_record_valid(const FollowRecord& record, std::string_view expected_group_id) {
  using detail::stored_version_in_range;
  if (record.group_id != expected_group_id) return false;
  if (!stored_version_in_range(record.version) || !stored_version_in_range(record.generation)) {
    return false;
  }
  // Status decides the other two fields: a live follow has neither reason nor end time, and an
  // ended one must have both.
  if (record.status == "following") return !record.reason && !record.ended_at;
  if (record.status != "not_following" || !record.reason || !record.ended_at) return false;
  const std::string_view reason = *record.reason;
  return reason == "unfollowed" || reason == "group_deleted" || reason == "access_changed" ||
         reason == "membership_ended";
}

// Checks one entry by itself; repeated groups are found by the list check.
bool follow_summary_valid(const FollowSummary& item) {
  using detail::stored_version_in_range;
  if (!is_uuid(item.group_id) || item.name.empty()) return false;
  if (item.visibility != "private" && item.visibility != "public") return false;
  if (!stored_version_in_range(item.follow.version) ||
      !stored_version_in_range(item.follow.generation)) {
    return false;
  }
  if (item.role && !group_role_known(*item.role)) return false;
  // Role and membership version come together or not at all. A role without a version fails, and
  // so does a version without a role.
  if (item.role.has_value() != item.membership_version.has_value()) return false;
  if (item.membership_version && !stored_version_in_range(*item.membership_version)) return false;
  if (!is_sequence_text(item.head_sequence)) return false;
  // Zero active skills is valid, as is 256; 257 is not.
  return item.active_skills >= 0 && item.active_skills <= 256;
}

// The service never pages the follow list; more than this is not a whole list.
constexpr std::size_t kFollowSummaryMaxItems = 50;

}  // namespace

Result<void, std::string> follow_record_check(const FollowRecord& record,
                                              std::string_view expected_group_id) {
  if (!follow_record_valid(record, expected_group_id)) {
    return unexpected(std::string(stored_texts::kFollowRecord));
  }
  return {};
}

// An empty list passes if it is marked complete. A list of 50 is accepted and one of 51 is refused
// as incomplete, whatever its flag says.
Result<void, std::string> follow_summary_list_check(const FollowSummaryList& list) {
  if (!list.complete || list.follows.size() > kFollowSummaryMaxItems) {
    return unexpected(std::string(stored_texts::kFollowSummaryIncomplete));
  }
  std::set<std::string_view> seen;
  for (const FollowSummary& item : list.follows) {
    // The id is entered before the entry is checked, but both failures give the same message. The
    // views stay valid because the list is const and outlives the set.
    if (!seen.insert(item.group_id).second || !follow_summary_valid(item)) {
      return unexpected(std::string(stored_texts::kFollowSummary));
    }
  }
  return {};
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(FollowRecord);
KESTROM_JSON_INSTANTIATE_RECORD(FollowGrant);
KESTROM_JSON_INSTANTIATE_RECORD(FollowSummary);
KESTROM_JSON_INSTANTIATE_RECORD(FollowSummaryList);

}  // namespace kestrom::contracts::json
