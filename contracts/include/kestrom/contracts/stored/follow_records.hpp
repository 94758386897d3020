// The service's follow records: one group's follow record, the account's follow list and the
// follow grant it carries, with the checks that run before any of them is used.
//
// The checks answer the one fixed message of their record kind, which the sync engine reports as
// a protocol error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

// Models the follow records as plain structs, with Record tables below that tie each JSON member
// name to a struct field. Reading and checking are separate steps with different errors: a reader
// answers a json::ReadError, a check a std::string. A list holds summaries, and each summary holds
// the grant for its group.
struct FollowRecord {
  std::string group_id;
  std::int64_t version = 0;
  std::int64_t generation = 0;
  std::string status;
  std::optional<std::string> reason;
  std::string followed_at;
  std::optional<std::string> ended_at;

  // Compares member by member; an absent reason and a present but empty one are unequal.
  bool operator==(const FollowRecord&) const = default;
};

// Carries no group id of its own; inside a FollowSummary the group is named by the summary around
// it.
struct FollowGrant {
  std::int64_t version = 0;
  std::int64_t generation = 0;
  std::string followed_at;

  bool operator==(const FollowGrant&) const = default;
};

struct FollowSummary {
  std::string group_id;
  std::string name;
  std::string visibility;
  FollowGrant follow;
  // This and membership_version are separate optionals, so the type itself allows one without the
  // other.
  std::optional<std::string> role;
  std::optional<std::int64_t> membership_version;
  // Kept as text, unlike the integer versions: comparing two with < goes character by character
  // and puts "10" before "9".
  std::string head_sequence;
  std::int64_t active_skills = 0;

  bool operator==(const FollowSummary&) const = default;
};

struct FollowSummaryList {
  std::vector<FollowSummary> follows;
  // Starts as false, so a list built by hand fails follow_summary_list_check until this is set,
  // even with no follows in it.
  bool complete = false;

  bool operator==(const FollowSummaryList&) const = default;
};

// Each record has two readers: one takes JSON text, the other a json::Value that is already
// parsed.
Result<FollowRecord, json::ReadError> follow_record_from_json(std::string_view text);
Result<FollowRecord, json::ReadError> follow_record_from_value(const json::Value& value);
Result<FollowGrant, json::ReadError> follow_grant_from_json(std::string_view text);
Result<FollowGrant, json::ReadError> follow_grant_from_value(const json::Value& value);
Result<FollowSummaryList, json::ReadError> follow_summary_list_from_json(std::string_view text);
Result<FollowSummaryList, json::ReadError> follow_summary_list_from_value(const json::Value& value);

// "owner", "member" or "publisher".
bool group_role_known(std::string_view role);

// Fails with "follow record".
Result<void, std::string> follow_record_check(const FollowRecord& record,
                                              std::string_view expected_group_id);
// Fails with "follow summary is not complete" (before any item is looked at) or "follow summary".
Result<void, std::string> follow_summary_list_check(const FollowSummaryList& list);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<FollowRecord> {
  static constexpr std::string_view name = "FollowRecord";
  // The fields given as optional are the std::optional members of the struct; keep the two in step
  // when a field changes.
  static constexpr auto fields = FieldTable{
      required("groupId", &FollowRecord::group_id),
      required("version", &FollowRecord::version),
      required("generation", &FollowRecord::generation),
      required("status", &FollowRecord::status),
      optional("reason", &FollowRecord::reason),
      required("followedAt", &FollowRecord::followed_at),
      optional("endedAt", &FollowRecord::ended_at),
  };
};
KESTROM_JSON_EXTERN_RECORD(FollowRecord);

// Declared ahead of the summary's table because FollowSummary contains a grant, and C++ wants an
// explicit specialization declared before any use that would instantiate it.
template <>
struct Record<FollowGrant> {
  static constexpr std::string_view name = "FollowGrant";
  static constexpr auto fields = FieldTable{
      required("version", &FollowGrant::version),
      required("generation", &FollowGrant::generation),
      required("followedAt", &FollowGrant::followed_at),
  };
};
KESTROM_JSON_EXTERN_RECORD(FollowGrant);

template <>
struct Record<FollowSummary> {
  static constexpr std::string_view name = "FollowSummary";
  // The key "follow" maps to a whole FollowGrant, so its version is the grant's, apart from
  // "membershipVersion" beside it.
  static constexpr auto fields = FieldTable{
      required("groupId", &FollowSummary::group_id),
      required("name", &FollowSummary::name),
      required("visibility", &FollowSummary::visibility),
      required("follow", &FollowSummary::follow),
      optional("role", &FollowSummary::role),
      optional("membershipVersion", &FollowSummary::membership_version),
      required("headSequence", &FollowSummary::head_sequence),
      required("activeSkills", &FollowSummary::active_skills),
  };
};
KESTROM_JSON_EXTERN_RECORD(FollowSummary);

template <>
struct Record<FollowSummaryList> {
  static constexpr std::string_view name = "FollowSummaryList";
  // Both members are required, "complete" included, so the struct's default of false does not
  // stand in for a missing one.
  static constexpr auto fields = FieldTable{
      required("follows", &FollowSummaryList::follows),
      required("complete", &FollowSummaryList::complete),
  };
};
KESTROM_JSON_EXTERN_RECORD(FollowSummaryList);

}  // namespace kestrom::contracts::json
