// Changes this computer sends to a group: the conflicts of lost races and the stored group write
// with its check. `EditorAuthority`, the authority a change is captured under, is in
// wire/agents.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/agents.hpp"

namespace kestrom::contracts {

// A conflict the service recorded for a losing save.
struct GroupConflict {
  std::string conflict_id;
  std::string candidate_revision_id;
  std::string candidate_hash;
  std::string base_hash;
  EditorAuthority authority;

  bool operator==(const GroupConflict&) const = default;
};

// The save of this computer that lost a race to another editor's version.
struct LostSave {
  GroupConflict conflict;
  // "private" or "public": the visibility the save was captured for.
  std::string audience;
  std::vector<GroupConflict> carried;

  bool operator==(const LostSave&) const = default;
};

enum class FollowOperationKind : std::uint8_t {
  Follow,
  Unfollow,
  Save,
  Restore,
  Resolve,
  Discard,
  Delete,
  Move,
  Copy,
};

struct GroupWrite {
  std::string id;
  FollowOperationKind kind = FollowOperationKind::Follow;
  std::string group_id;
  std::optional<std::string> skill_id;
  // Any JSON value; objects are written with their members in ascending byte order.
  json::Value body;
  std::optional<std::string> bundle_hash;
  std::vector<std::string> keys;
  std::uint64_t step = 0;
  bool uncertain = false;
  std::optional<std::string> blocked;
  std::optional<std::string> outcome;
  std::optional<std::string> audience;
  std::vector<GroupConflict> supersedes;

  bool operator==(const GroupWrite&) const = default;
};

// A blocked write whose retries the person stopped, with the hash of the local copy kept.
struct RetainedGroupWrite {
  GroupWrite write;
  std::optional<std::string> local_hash;

  bool operator==(const RetainedGroupWrite&) const = default;
};

Result<EditorAuthority, json::ReadError> editor_authority_from_json(std::string_view text);
Result<GroupConflict, json::ReadError> group_conflict_from_json(std::string_view text);
Result<GroupConflict, json::ReadError> group_conflict_from_value(const json::Value& value);
Result<LostSave, json::ReadError> lost_save_from_json(std::string_view text);
Result<LostSave, json::ReadError> lost_save_from_value(const json::Value& value);
Result<GroupWrite, json::ReadError> group_write_from_json(std::string_view text);
Result<GroupWrite, json::ReadError> group_write_from_value(const json::Value& value);
Result<RetainedGroupWrite, json::ReadError> retained_group_write_from_json(std::string_view text);
Result<RetainedGroupWrite, json::ReadError> retained_group_write_from_value(
    const json::Value& value);

std::string_view follow_operation_kind_text(FollowOperationKind kind);

// A new follow write: one fresh key as both its id and its single key, a body with the consent
// and the expected version of the follow record.
GroupWrite follow_write_new(std::string key, std::string group_id, std::int64_t expected_version);

// Both ids canonical UUIDs, both hashes 64 lower-case hexadecimal characters, and an authority
// with both members from 1 to 2,147,483,647.
bool group_conflict_valid(const GroupConflict& conflict);
// A valid conflict, an audience of "private" or "public", and at most 5 carried conflicts, each
// valid and under the same authority as the conflict.
bool lost_save_valid(const LostSave& lost);
// The rules a queued or stored write keeps; fails with "queued group write {id} cannot be read".
Result<void, std::string> group_write_check(const GroupWrite& write);

// The body's "authority" read as an authority; none when it is missing or does not read as one.
std::optional<EditorAuthority> group_write_authority(const GroupWrite& write);
// {"followGeneration":..,"membershipVersion":..}: what write bodies carry as "authority".
json::Value editor_authority_to_json(const EditorAuthority& authority);
// The revision a write names: the body's "newRevisionId" for restores and resolves, its
// "revisionId" for saves, moves and copies; none for other kinds or a member that is no text.
std::optional<std::string> group_write_revision_id(const GroupWrite& write);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<GroupConflict> {
  static constexpr std::string_view name = "GroupConflict";
  static constexpr auto fields = FieldTable{
      required("conflictId", &GroupConflict::conflict_id),
      required("candidateRevisionId", &GroupConflict::candidate_revision_id),
      required("candidateHash", &GroupConflict::candidate_hash),
      required("baseHash", &GroupConflict::base_hash),
      required("authority", &GroupConflict::authority),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupConflict);

template <>
struct Record<LostSave> {
  static constexpr std::string_view name = "LostSave";
  static constexpr auto fields = FieldTable{
      required("conflict", &LostSave::conflict),
      required("audience", &LostSave::audience),
      defaulted("carried", &LostSave::carried).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(LostSave);

template <>
struct Enum<FollowOperationKind> {
  static constexpr std::array variants{
      variant_text(FollowOperationKind::Follow, "follow"),
      variant_text(FollowOperationKind::Unfollow, "unfollow"),
      variant_text(FollowOperationKind::Save, "save"),
      variant_text(FollowOperationKind::Restore, "restore"),
      variant_text(FollowOperationKind::Resolve, "resolve"),
      variant_text(FollowOperationKind::Discard, "discard"),
      variant_text(FollowOperationKind::Delete, "delete"),
      variant_text(FollowOperationKind::Move, "move"),
      variant_text(FollowOperationKind::Copy, "copy"),
  };
};

template <>
struct Record<GroupWrite> {
  static constexpr std::string_view name = "GroupWrite";
  static constexpr auto fields = FieldTable{
      required("id", &GroupWrite::id),
      required("kind", &GroupWrite::kind),
      required("groupId", &GroupWrite::group_id),
      defaulted("skillId", &GroupWrite::skill_id),
      required("body", &GroupWrite::body),
      defaulted("bundleHash", &GroupWrite::bundle_hash),
      required("keys", &GroupWrite::keys),
      defaulted("step", &GroupWrite::step),
      defaulted("uncertain", &GroupWrite::uncertain),
      defaulted("blocked", &GroupWrite::blocked),
      defaulted("outcome", &GroupWrite::outcome),
      defaulted("audience", &GroupWrite::audience).omit_when_empty(),
      defaulted("supersedes", &GroupWrite::supersedes).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupWrite);

template <>
struct Record<RetainedGroupWrite> {
  static constexpr std::string_view name = "RetainedGroupWrite";
  static constexpr auto fields = FieldTable{
      required("write", &RetainedGroupWrite::write),
      optional("localHash", &RetainedGroupWrite::local_hash),
  };
};
KESTROM_JSON_EXTERN_RECORD(RetainedGroupWrite);

}  // namespace kestrom::contracts::json
