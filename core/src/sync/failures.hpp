// The small questions the sync steps ask of the partition and of the service's answers, and the
// failures they build, each fixed once: what a predicate tests, what a converter turns into
// what, and which SyncError a constructor builds with which exact message. None writes anything.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/json/error.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::core {

using SkillIdSet = std::set<std::string, std::less<>>;

// ---- checks of the service's answers

// Every conflict names `skill_id` and carries UUIDs in `conflictId` and `candidateRevisionId`.
bool conflict_page_items_valid(std::span<const contracts::Conflict> conflicts,
                               std::string_view skill_id);
// The group object holds every key of a group record (values not examined).
bool group_record_has_keys(const contracts::json::Value& group);
// Equal "skillId", "revisionId", "title", "summary", "license", "sourceCredit" (missing is null).
bool publication_fields_unchanged(const contracts::json::Value& a, const contracts::json::Value& b);
// The body as text when it is UTF-8.
std::optional<std::string> response_text(std::string body);
// Some element is an object whose "uncertain" is JSON true.
bool any_uncertain_entry(const contracts::json::Value& array);
std::string_view outcome_text_fallback();

// ---- predicates on the partition

// Whether a mapping, outside `left_out`, counts as pending for the device status report.
bool mapping_counts_as_pending(const std::map<std::string, contracts::SkillState>& mappings,
                               const SkillIdSet* left_out);
bool mapping_in_conflict(const std::map<std::string, contracts::SkillState>& mappings,
                         const SkillIdSet* left_out);
bool queue_has_op_for(std::span<const contracts::PendingOperation> queue,
                      std::string_view skill_id);
bool queue_has_uncertain_op_for(std::span<const contracts::PendingOperation> queue,
                                std::string_view skill_id);
bool retained_has_uploaded_op_for(std::span<const contracts::PendingOperation> retained,
                                  std::string_view skill_id);
// An operation of the skill other than an untouched automatic sensitive hold.
bool queue_has_other_op_for(std::span<const contracts::PendingOperation> queue,
                            std::string_view skill_id);
// The untouched automatic sensitive hold of the skill carrying `bundle_hash`; none when the
// reviewed and current metadata differ.
const contracts::PendingOperation* sensitive_hold_find(
    std::span<const contracts::PendingOperation> queue, std::string_view skill_id,
    std::string_view bundle_hash, const contracts::Metadata& reviewed,
    const contracts::Metadata& current);
bool mapping_bound_to_folder(const std::map<std::string, contracts::SkillState>& mappings,
                             std::string_view root, std::string_view name);
bool mapping_bound_to_local_id(const std::map<std::string, contracts::SkillState>& mappings,
                               std::string_view local_id);
// The installed revision equals the operation's base revision (both absent counts as equal)
// and the local hash is the operation's bundle hash.
bool mapping_matches_op_base(const contracts::PendingOperation& operation,
                             const contracts::SkillState& mapping);
bool manifest_hash_differs(const contracts::ValidatedManifest& manifest, std::string_view hash);
bool receive_issue_name_in_use_for(const contracts::ReceiveIssue& issue,
                                   std::string_view revision_id);
bool receive_issue_other_for(const contracts::ReceiveIssue& issue, std::string_view revision_id);
const contracts::HostedOperation* hosted_operation_find(const contracts::HostedState& hosted,
                                                        std::string_view id);
const contracts::HostedOperation* hosted_operation_find_open(const contracts::HostedState& hosted,
                                                             std::string_view id);

// ---- group follows

bool follow_queue_has_unsettled_write_for(const contracts::FollowState& follows,
                                          std::string_view skill_id);
// A write of the skill that is not an automatic discard (a discard superseding conflicts).
bool follow_queue_has_manual_write_for(const contracts::FollowState& follows,
                                       std::string_view skill_id);
bool settled_write_completed(const contracts::FollowState& follows, std::string_view write_id);
std::vector<contracts::GroupWrite> write_skill_not_in_set(
    std::span<const contracts::GroupWrite> writes, const SkillIdSet& skills);
std::vector<contracts::GroupWrite> write_skill_in_set(std::span<const contracts::GroupWrite> writes,
                                                      const SkillIdSet& skills);
bool group_skill_in_revision_conflict(const contracts::GroupSkill& skill,
                                      std::string_view conflict_id);
bool failure_code_is_local_side(std::string_view code);

// ---- converters

// RecoveryRequired with the core error's message alone.
SyncError recovery_error_from_library(const LibraryError& error);
// UnsupportedEntry for the unsupported-entry refusal (message alone), else InvalidBundle with
// the kind label and message.
SyncError bundle_error_from_library(const LibraryError& error);
SyncError invalid_bundle_error(const contracts::BundleError& error);
SyncError protocol_error_from_json(const contracts::json::ReadError& error);
SyncError local_conflict_error(std::string text);
// LocalConflict "{path}: {platform error text}".
SyncError entry_read_error(std::string_view path, const platform::PlatformError& error);
// {"revisionId": id or null, "version": n}
contracts::json::Value expected_base_json(const contracts::Base& base);
std::string failure_code_of(const SyncError& error);

// ---- failures built from a template

// "unexpected skill for {kind} step {step}"
SyncError receipt_unexpected_skill_error(const contracts::PendingOperation& operation);
// "unexpected {what} for group {kind} step {step}"
SyncError group_write_unexpected_error(std::string_view what, const contracts::GroupWrite& write);

// ---- failures with a fixed message

SyncError device_page_error();  // Protocol "invalid device page"
SyncError response_not_text_error();
SyncError hosted_response_error();
SyncError entry_without_skill_md_error();
SyncError group_sign_in_error();
SyncError group_skill_inactive_error();
SyncError group_library_home_missing_error();
SyncError group_skill_stopped_error();
SyncError group_add_sign_in_error();
SyncError not_active_synced_skill_error();
SyncError skill_not_synced_here_error();
SyncError sync_skill_first_error();
SyncError skill_not_on_computer_error();
SyncError folder_missing_error();
SyncError no_placement_reviewed_error();

}  // namespace kestrom::core
