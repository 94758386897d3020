// What the sync run's files share: the cutoff map, the deferral of group events, and the pure
// decisions of the local reconcile, each a function of facts the step gathered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/page.hpp"
#include "kestrom/core/sync/cycle.hpp"

namespace kestrom::core {

// The context's cycle passes, or the engine's own: the receive, conflict and superseded-by-merge
// passes and the revision merge. Followed groups have no engine yet, so its follows pass finds
// nothing to do.
CyclePasses& cycle_passes_of(SyncContext& context);

// The stored cutoff map; absent, unreadable or malformed reads as empty.
contracts::CutoffMap cutoff_map_read(SyncContext& context);
// Stores the whole map; Local Internal when it cannot be written as JSON.
Result<void, SyncError> cleanup_cutoff_write(SyncContext& context, const contracts::CutoffMap& map);

// The stored cutoff map, read once for many records, with the signed-in account's key in it.
struct CutoffRead {
  contracts::CutoffMap map;
  std::string own_key;
};

// cloud_record_apply with the cutoff map read once for many records (read on first need);
// whether it changed the partition (a cutoff it rewrites is its own settings row).
bool cloud_record_apply_with(SyncContext& context, const contracts::CloudSkill& skill,
                             std::optional<CutoffRead>& cutoff);
// The same with the record's mapping given, found by its caller (none when it has none).
bool cloud_record_apply_to_mapping(SyncContext& context, const contracts::CloudSkill& skill,
                                   contracts::SkillState* mapping,
                                   std::optional<CutoffRead>& cutoff);

// Adds one group event to `list`; a later event of the same kind and group replaces earlier ones
// there and in the partition's stored list, and marks a followed group hinted.
void group_event_defer(SyncContext& context, std::vector<contracts::json::Value>& list,
                       contracts::json::Value event);

// Whether a mapping that was ever synced (base version above 0) has no active skill among
// `skills`: a snapshot that lacks it may mean the skill moved into a group.
bool snapshot_lacks_mapped_skill(const std::map<std::string, contracts::SkillState>& mappings,
                                 const std::vector<contracts::CloudSkill>& skills);

// ---- the local reconcile's decisions ----

// What is done with a skill's refused content (the service refused its upload for good).
enum class RefusedContentMove : std::uint8_t {
  Keep,     // left as it is; the later steps go on
  Drop,     // the refused operations are removed; the new content is queued later
  Replace,  // the single refused operation carries the folder's content from now on
};

struct RefusedContentFacts {
  // The newest refused operation already carries the folder's hash.
  bool newest_carries_folder = false;
  // A quota refusal that may be tried again (manual run, unknown or old refusal time).
  bool quota_retry_due = false;
  // The mapping holds the refused operations for a reason of its own.
  bool mapping_holds = false;
  // Another operation of the skill (not refused, not an unsent decision) carries a hold.
  bool other_held = false;
  bool other_queued = false;
  std::size_t refused_count = 0;
  // Service record present, base version above 0, and every refused operation is automatic or
  // has the record's metadata, with nothing superseded.
  bool droppable = false;
};

RefusedContentMove refused_content_move(const RefusedContentFacts& facts);

// What the queue step does with the folder's content.
enum class QueueMove : std::uint8_t {
  Nothing,           // nothing to do for this skill
  RefreshDeletion,   // the held deletion operation now carries the folder's content
  RemoveDeletion,    // the held deletion operation is dropped: the content is known already
  FirstUploadStuck,  // the never-sent first upload cannot be replaced
  Queue,             // new content is queued (hold decided by queue_hold)
};

struct QueueFacts {
  bool unblocked_queued = false;  // an operation of the skill may be sent
  bool cloud_present = false;
  bool cloud_active = false;
  bool queue_empty = true;
  // A held deletion operation of the skill exists; whether it carries the folder's hash, and
  // whether the hash is already known (the mapping's or another operation's).
  bool held_deletion = false;
  bool held_deletion_carries_folder = false;
  bool folder_hash_known = false;
  // The folder differs from the mapping's hash and no operation carries it.
  bool content_changed = false;
  bool decision_needed = false;  // mapping conflict or recoveryRequired, or an upload expired
  bool unsent_decision = false;
  std::int64_t base_version = 0;
  bool any_queued = false;
};

QueueMove queue_move(const QueueFacts& facts);

// The hold of newly queued content and the mapping's status after it; later rules win: a
// decision, then sensitive findings, then a deleted service record (which keeps a sensitive hold,
// so content with findings never leaves unscanned).
struct QueueHold {
  std::optional<std::string> blocked;
  contracts::SkillStatus status = contracts::SkillStatus::Pending;

  bool operator==(const QueueHold&) const = default;
};

QueueHold queue_hold(bool decision_needed, contracts::SkillStatus status_before,
                     bool sensitive_findings, bool cloud_present_not_active);

}  // namespace kestrom::core
