// The account's follow state ("follows" of the partition document): followed groups with their
// placed skills, the group write lists, stored answers and transfers; and the service's manifest
// answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/stored/transfers.hpp"
#include "kestrom/contracts/wire/group.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"

namespace kestrom::contracts {

// The interrupted merge recorded on an apply marker: what still has to change once the apply
// completes. Every member may be absent; written as {} then.
struct PendingGroupMerge {
  std::optional<std::string> replaces;
  // A single text, unlike GroupWrite::supersedes, which is a list of GroupConflict; the two share
  // a JSON key but not its shape.
  std::optional<std::string> supersedes;
  std::vector<GroupWrite> queue;

  // The queue is compared element by element, so two merges holding the same writes in another
  // order are unequal.
  bool operator==(const PendingGroupMerge&) const = default;
};

// A reviewed head waiting to be applied to a group skill's folder.
struct PendingGroupApply {
  std::string review_id;
  GroupHead head;
  std::string bundle_hash;
  // No merge and a merge without members are different values: the first leaves the key "merge"
  // out, the second is written as "merge":{}.
  std::optional<PendingGroupMerge> merge;

  bool operator==(const PendingGroupApply&) const = default;
};

// Where a placed group skill stands. Documents hold the texts of the Enum table below, not the
// numbers, so reordering the enumerators leaves stored data readable.
enum class GroupSkillStatus : std::uint8_t {
  GettingReady,
  Installed,
  SavedHere,
  NeedsAttention,
  Retired,
};

// One skill placed from a followed group. A head in `latest` is always held, one in `base` only
// when there is one. PendingGroupApply is embedded by value and so has to be defined first.
struct GroupSkill {
  std::string skill_id;
  std::string install_name;
  std::int64_t generation = 0;
  std::string folder;
  std::optional<GroupHead> base;
  GroupHead latest;
  std::optional<std::string> local_hash;
  // The initializer serves only objects built in code: "status" is required, so a stored skill
  // without it fails to read instead of becoming GettingReady.
  GroupSkillStatus status = GroupSkillStatus::GettingReady;
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_detail;
  std::optional<std::string> conflict_id;
  std::optional<std::string> replaceable_hash;
  std::optional<std::string> kept_hash;
  std::optional<PendingGroupApply> pending_apply;
  // The record table covers the shape only; the limits, such as at most 5 carried conflicts under
  // one authority, are tested by lost_save_valid.
  std::optional<LostSave> lost_save;
  // Counts up to 5 and then stays.
  std::uint32_t merged_conflicts = 0;
  std::optional<std::string> hold;

  bool operator==(const GroupSkill&) const = default;
};

// A group the account follows. It owns its skills, so erasing it from FollowState::groups also
// drops the pending applies and lost saves stored inside them.
struct FollowedGroup {
  std::string group_id;
  std::string name;
  std::string visibility;
  std::optional<FollowGrant> grant;
  std::int64_t record_version = 0;
  std::optional<std::string> ended_reason;
  std::optional<std::string> role;
  std::optional<std::int64_t> membership_version;
  // Text, as in GroupHeadList. The < of std::string goes character by character and puts "10"
  // before "9", so it cannot tell which of two decimal sequences is later.
  std::optional<std::string> head_sequence;
  std::optional<std::string> applied_sequence;
  std::optional<std::int64_t> applied_generation;
  std::optional<std::string> folder;
  std::map<std::string, GroupSkill> skills;
  Connection connection;
  std::optional<std::string> failure_code;
  bool hinted = false;
  // Three states: absent, false and true. Testing the optional itself asks only whether a value is
  // there, so a stored false passes that test; read the value explicitly.
  std::optional<bool> capture_allowed;

  bool operator==(const FollowedGroup&) const = default;
};

// The root of the follow records. Writes stand in lists beside the groups and name their group by
// GroupWrite::group_id, a plain text, so erasing a group does not remove its writes from these
// lists.
struct FollowState {
  std::map<std::string, FollowedGroup> groups;
  std::vector<GroupWrite> queue;
  // Each element wraps the write together with an optional local hash, so a write taken from
  // `queue` must be wrapped, and its JSON sits one level deeper, under "write".
  std::vector<RetainedGroupWrite> retained;
  std::vector<GroupWrite> settled;
  std::map<std::string, StoredResponse> receipts;
  std::optional<std::string> failure_code;
  std::optional<std::int64_t> summarized_at;
  std::optional<std::string> transfer_after;
  std::optional<std::string> transfer_failure;
  std::map<std::string, LocalTransfer> transfers;
  // The member is left out only when the map has no entries. Looking up a missing key with
  // operator[] inserts a count of 0, and that entry alone is enough to have it written.
  std::map<std::string, std::uint32_t> adoption_failures;

  bool operator==(const FollowState&) const = default;
};

// The service's answer that carries a revision's manifest: `manifest` holds the exact text of the
// value as received, so the strict manifest reader sees the bytes the service sent.
struct ManifestView {
  // For a value sent as {"a": 1, "a": 2}, the text reader keeps exactly those characters, while
  // the reader of a parsed value gives {"a":2}.
  json::RawJson manifest;
  std::string bundle_hash;

  bool operator==(const ManifestView&) const = default;
};

// Why a removed skill was removed (the removed-skill record's "reason").
enum class CleanupReason : std::uint8_t {
  Manual,
  DeletedRemotely,
  DeletedFromGroup,
  RemovedFromGroup
};

// The readers come in pairs: one takes JSON text, the other a value that is already parsed.
// Failure is returned as json::ReadError in the Result, so test it before using the record.
Result<PendingGroupApply, json::ReadError> pending_group_apply_from_json(std::string_view text);
Result<PendingGroupApply, json::ReadError> pending_group_apply_from_value(const json::Value& value);
Result<PendingGroupMerge, json::ReadError> pending_group_merge_from_json(std::string_view text);
Result<PendingGroupMerge, json::ReadError> pending_group_merge_from_value(const json::Value& value);
Result<GroupSkill, json::ReadError> group_skill_from_json(std::string_view text);
Result<GroupSkill, json::ReadError> group_skill_from_value(const json::Value& value);
Result<FollowedGroup, json::ReadError> followed_group_from_json(std::string_view text);
Result<FollowedGroup, json::ReadError> followed_group_from_value(const json::Value& value);
Result<FollowState, json::ReadError> follow_state_from_json(std::string_view text);
Result<FollowState, json::ReadError> follow_state_from_value(const json::Value& value);
// From the answer's text: the manifest's exact bytes, spaces and repeated members included.
Result<ManifestView, json::ReadError> manifest_view_from_json(std::string_view text);
// From a parsed answer: the manifest is the parsed value written compact, so a repeated member
// holds its later value.
Result<ManifestView, json::ReadError> manifest_view_from_value(const json::Value& value);

std::string_view group_skill_status_text(GroupSkillStatus status);

// The sentence a group skill shows when the service refused its save with `code`.
std::string_view group_refusal_detail(std::string_view code);
// The sentence a group skill shows when the result of its write cannot be verified.
std::string group_unverified_detail(std::string_view write_id);
// The sentence a group skill shows once its blocked write is retained.
std::string_view group_retained_detail();

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

// `required` keys must be present; `optional` and `defaulted` ones may be missing. The array form
// follows the order of the table, so inserting or moving a field shifts the meaning of the
// elements after it.
template <>
struct Record<PendingGroupMerge> {
  static constexpr std::string_view name = "PendingGroupMerge";
  static constexpr auto fields = FieldTable{
      defaulted("replaces", &PendingGroupMerge::replaces).omit_when_empty(),
      defaulted("supersedes", &PendingGroupMerge::supersedes).omit_when_empty(),
      defaulted("queue", &PendingGroupMerge::queue).omit_when_empty(),
  };
  // Fits because each field is defaulted. A required field added here would make the {} of an
  // empty merge unreadable.
  static constexpr RecordOptions options{.defaulted_whole = true};
};
// Stands after the specialization, which must be declared before anything that would instantiate
// Record for this type.
KESTROM_JSON_EXTERN_RECORD(PendingGroupMerge);

template <>
struct Record<PendingGroupApply> {
  static constexpr std::string_view name = "PendingGroupApply";
  static constexpr auto fields = FieldTable{
      required("reviewId", &PendingGroupApply::review_id),
      required("head", &PendingGroupApply::head),
      required("bundleHash", &PendingGroupApply::bundle_hash),
      defaulted("merge", &PendingGroupApply::merge).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(PendingGroupApply);

template <>
struct Enum<GroupSkillStatus> {
  // These texts are the stored form; changing one leaves documents that hold the old text without
  // a matching status.
  static constexpr std::array variants{
      variant_text(GroupSkillStatus::GettingReady, "gettingReady"),
      variant_text(GroupSkillStatus::Installed, "installed"),
      variant_text(GroupSkillStatus::SavedHere, "savedHere"),
      variant_text(GroupSkillStatus::NeedsAttention, "needsAttention"),
      variant_text(GroupSkillStatus::Retired, "retired"),
  };
};

template <>
struct Record<GroupSkill> {
  static constexpr std::string_view name = "GroupSkill";
  // In the array form the first eight elements are needed, "base" and "localHash" included because
  // "status" follows them; the last nine may be left off.
  static constexpr auto fields = FieldTable{
      required("skillId", &GroupSkill::skill_id),
      required("installName", &GroupSkill::install_name),
      required("generation", &GroupSkill::generation),
      required("folder", &GroupSkill::folder),
      optional("base", &GroupSkill::base),
      required("latest", &GroupSkill::latest),
      optional("localHash", &GroupSkill::local_hash),
      required("status", &GroupSkill::status),
      defaulted("failureCode", &GroupSkill::failure_code),
      defaulted("failureDetail", &GroupSkill::failure_detail),
      defaulted("conflictId", &GroupSkill::conflict_id),
      defaulted("replaceableHash", &GroupSkill::replaceable_hash),
      defaulted("keptHash", &GroupSkill::kept_hash),
      defaulted("pendingApply", &GroupSkill::pending_apply),
      defaulted("lostSave", &GroupSkill::lost_save).omit_when_empty(),
      defaulted("mergedConflicts", &GroupSkill::merged_conflicts).omit_when_empty(),
      defaulted("hold", &GroupSkill::hold).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupSkill);

template <>
struct Record<FollowedGroup> {
  static constexpr std::string_view name = "FollowedGroup";
  // "endedReason" is defaulted but stands before optional fields, so the array form needs its
  // place filled: nine elements up to "headSequence", after which eight may be left off.
  static constexpr auto fields = FieldTable{
      required("groupId", &FollowedGroup::group_id),
      required("name", &FollowedGroup::name),
      required("visibility", &FollowedGroup::visibility),
      optional("grant", &FollowedGroup::grant),
      required("recordVersion", &FollowedGroup::record_version),
      defaulted("endedReason", &FollowedGroup::ended_reason),
      optional("role", &FollowedGroup::role),
      optional("membershipVersion", &FollowedGroup::membership_version),
      optional("headSequence", &FollowedGroup::head_sequence),
      defaulted("appliedSequence", &FollowedGroup::applied_sequence),
      defaulted("appliedGeneration", &FollowedGroup::applied_generation),
      defaulted("folder", &FollowedGroup::folder),
      defaulted("skills", &FollowedGroup::skills),
      defaulted("connection", &FollowedGroup::connection),
      defaulted("failureCode", &FollowedGroup::failure_code),
      defaulted("hinted", &FollowedGroup::hinted),
      defaulted("captureAllowed", &FollowedGroup::capture_allowed).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(FollowedGroup);

template <>
struct Record<FollowState> {
  static constexpr std::string_view name = "FollowState";
  // Ten of the eleven keys are written even for a fresh state; "adoptionFailures" alone is left
  // out when empty.
  static constexpr auto fields = FieldTable{
      defaulted("groups", &FollowState::groups),
      defaulted("queue", &FollowState::queue),
      defaulted("retained", &FollowState::retained),
      defaulted("settled", &FollowState::settled),
      defaulted("receipts", &FollowState::receipts),
      defaulted("failureCode", &FollowState::failure_code),
      defaulted("summarizedAt", &FollowState::summarized_at),
      defaulted("transferAfter", &FollowState::transfer_after),
      defaulted("transferFailure", &FollowState::transfer_failure),
      defaulted("transfers", &FollowState::transfers),
      defaulted("adoptionFailures", &FollowState::adoption_failures).omit_when_empty(),
  };
  static constexpr RecordOptions options{.defaulted_whole = true};
};
KESTROM_JSON_EXTERN_RECORD(FollowState);

template <>
struct Record<ManifestView> {
  static constexpr std::string_view name = "ManifestView";
  static constexpr auto fields = FieldTable{
      required("manifest", &ManifestView::manifest),
      required("bundleHash", &ManifestView::bundle_hash),
  };
};
KESTROM_JSON_EXTERN_RECORD(ManifestView);

template <>
struct Enum<CleanupReason> {
  // Stored with underscores, unlike the camel case of GroupSkillStatus. Deletion from a group and
  // removal from it keep separate texts.
  static constexpr std::array variants{
      variant_text(CleanupReason::Manual, "manual"),
      variant_text(CleanupReason::DeletedRemotely, "deleted_remotely"),
      variant_text(CleanupReason::DeletedFromGroup, "deleted_from_group"),
      variant_text(CleanupReason::RemovedFromGroup, "removed_from_group"),
  };
};

}  // namespace kestrom::contracts::json
