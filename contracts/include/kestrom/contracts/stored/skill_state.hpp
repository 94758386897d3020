// The per-skill sync state of an account ("mappings" of the partition document) and the records
// nested in it: the bound folder, a prepared install, the merge it carries and a kept conflict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/metadata.hpp"

namespace kestrom::contracts {

enum class SkillStatus : std::uint8_t {
  Pending,
  Installed,
  Available,
  Stopped,
  RemovedLocally,
  CloudDeleted,
  Conflict,
  Failed,
  RecoveryRequired,
};

// The library folder a mapping is bound to.
struct LocalBinding {
  std::string local_id;
  std::string root;
  std::string name;

  bool operator==(const LocalBinding&) const = default;
};

// One hosted conflict: its id, candidate revision and the two bundle hashes. Its keys are the
// service's ("...Id").
struct SupersededConflict {
  std::string conflict_id;
  std::string candidate_revision_id;
  std::string candidate_hash;
  std::string base_hash;

  bool operator==(const SupersededConflict&) const = default;
};

// A hosted conflict that a merge took in, with the ids of the queued changes that wait on it.
struct KeptConflict {
  SupersededConflict conflict;
  std::vector<std::string> held;

  bool operator==(const KeptConflict&) const = default;
};

struct PendingMerge {
  std::string head_hash;
  // The id of the queued change whose local edits the merge took in.
  std::string replaces;
  std::optional<KeptConflict> kept;

  bool operator==(const PendingMerge&) const = default;
};

// An install of a received revision, stored before it is applied, so that a stored one marks an
// install that was started and not yet settled.
struct PendingApply {
  std::string review_id;
  std::optional<CloudSkill> skill;
  std::string bundle_hash;
  std::string root;
  std::string name;
  // Set when the install places a copy under a new hosted skill id.
  std::optional<Metadata> copy_metadata;
  std::optional<PendingMerge> merge;

  bool operator==(const PendingApply&) const = default;
};

struct SkillState {
  std::string cloud_id;
  std::optional<LocalBinding> local;
  bool enabled = false;
  Base base;
  std::optional<std::string> local_hash;
  std::optional<std::string> installed_revision_id;
  std::optional<std::string> desired_revision_id;
  SkillStatus status = SkillStatus::Pending;
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_detail;
  std::optional<PendingApply> pending_apply;
  // Counts merges past queued changes; stops at the largest value and never wraps.
  std::uint32_t merged_conflicts = 0;

  bool operator==(const SkillState&) const = default;
};

Result<SkillState, json::ReadError> skill_state_from_json(std::string_view text);
Result<SkillState, json::ReadError> skill_state_from_value(const json::Value& value);
Result<LocalBinding, json::ReadError> local_binding_from_json(std::string_view text);
Result<LocalBinding, json::ReadError> local_binding_from_value(const json::Value& value);
Result<PendingApply, json::ReadError> pending_apply_from_json(std::string_view text);
Result<PendingApply, json::ReadError> pending_apply_from_value(const json::Value& value);
Result<PendingMerge, json::ReadError> pending_merge_from_json(std::string_view text);
Result<PendingMerge, json::ReadError> pending_merge_from_value(const json::Value& value);
Result<KeptConflict, json::ReadError> kept_conflict_from_json(std::string_view text);
Result<KeptConflict, json::ReadError> kept_conflict_from_value(const json::Value& value);
Result<SupersededConflict, json::ReadError> conflict_candidate_from_json(std::string_view text);
Result<SupersededConflict, json::ReadError> conflict_candidate_from_value(const json::Value& value);

// Adds one merge to the count, stopping at the largest value.
void merged_conflicts_count_one(SkillState& state);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Enum<SkillStatus> {
  static constexpr std::array variants{
      variant_text(SkillStatus::Pending, "pending"),
      variant_text(SkillStatus::Installed, "installed"),
      variant_text(SkillStatus::Available, "available"),
      variant_text(SkillStatus::Stopped, "stopped"),
      variant_text(SkillStatus::RemovedLocally, "removedLocally"),
      variant_text(SkillStatus::CloudDeleted, "cloudDeleted"),
      variant_text(SkillStatus::Conflict, "conflict"),
      variant_text(SkillStatus::Failed, "failed"),
      variant_text(SkillStatus::RecoveryRequired, "recoveryRequired"),
  };
};

template <>
struct Record<LocalBinding> {
  static constexpr std::string_view name = "LocalBinding";
  static constexpr auto fields = FieldTable{
      required("localId", &LocalBinding::local_id),
      required("root", &LocalBinding::root),
      required("name", &LocalBinding::name),
  };
};
KESTROM_JSON_EXTERN_RECORD(LocalBinding);

template <>
struct Record<SupersededConflict> {
  static constexpr std::string_view name = "SupersededConflict";
  static constexpr auto fields = FieldTable{
      required("conflictId", &SupersededConflict::conflict_id),
      required("candidateRevisionId", &SupersededConflict::candidate_revision_id),
      required("candidateHash", &SupersededConflict::candidate_hash),
      required("baseHash", &SupersededConflict::base_hash),
  };
};
KESTROM_JSON_EXTERN_RECORD(SupersededConflict);

template <>
struct Record<KeptConflict> {
  static constexpr std::string_view name = "KeptConflict";
  static constexpr auto fields = FieldTable{
      required("conflict", &KeptConflict::conflict),
      defaulted("held", &KeptConflict::held).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(KeptConflict);

template <>
struct Record<PendingMerge> {
  static constexpr std::string_view name = "PendingMerge";
  static constexpr auto fields = FieldTable{
      required("headHash", &PendingMerge::head_hash),
      required("replaces", &PendingMerge::replaces),
      defaulted("kept", &PendingMerge::kept).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(PendingMerge);

template <>
struct Record<PendingApply> {
  static constexpr std::string_view name = "PendingApply";
  static constexpr auto fields = FieldTable{
      required("reviewId", &PendingApply::review_id),
      optional("skill", &PendingApply::skill),
      required("bundleHash", &PendingApply::bundle_hash),
      required("root", &PendingApply::root),
      required("name", &PendingApply::name),
      defaulted("copyMetadata", &PendingApply::copy_metadata),
      defaulted("merge", &PendingApply::merge).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(PendingApply);

template <>
struct Record<SkillState> {
  static constexpr std::string_view name = "SkillState";
  static constexpr auto fields = FieldTable{
      required("cloudID", &SkillState::cloud_id),
      optional("local", &SkillState::local),
      required("enabled", &SkillState::enabled),
      required("base", &SkillState::base),
      optional("localHash", &SkillState::local_hash),
      optional("installedRevisionID", &SkillState::installed_revision_id),
      optional("desiredRevisionID", &SkillState::desired_revision_id),
      required("status", &SkillState::status),
      optional("failureCode", &SkillState::failure_code),
      defaulted("failureDetail", &SkillState::failure_detail).omit_when_empty(),
      optional("pendingApply", &SkillState::pending_apply),
      defaulted("mergedConflicts", &SkillState::merged_conflicts).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(SkillState);

}  // namespace kestrom::contracts::json
