// The paged reads of the sync run: the change feed, the account library's conflict counts, and
// the paged snapshot with its review of queued work.
//
// Durability, for each of the three:
//   1. A page is read and checked whole before anything of it is kept.
//   2. The page's preference is stored only once the page passed its checks, so a refused page
//      changes nothing on this computer.
//   3. The partition is committed after every page (the library paging once, at its end): an
//      interrupted run resumes after the last committed page. A feed page that leaves the
//      partition exactly as it found it (no event, the same cursor) has nothing to commit: the
//      stored document already resumes from that cursor.
#include <algorithm>
#include <set>

#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/stored/snapshot_progress.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/page.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "sync/cycle/cycle_internal.hpp"
#include "sync/decoders.hpp"
#include "sync/partition_notes.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::json::Value;

namespace {

constexpr int kPageBudget = 100;
constexpr std::size_t kPageItemLimit = 100;

Result<void, SyncError> remove_deleted_store(
    SyncContext& context, const std::optional<contracts::SyncPreferences>& page) {
  if (!page) return {};
  KESTROM_TRY(remove_deleted_setting_write(context, *page));
  return {};
}

Value event_value(const contracts::Event& event) {
  auto parsed = contracts::json::value_from_json(contracts::json::to_json(event));
  return parsed ? std::move(*parsed) : Value::object();
}

bool event_is_group_kind(std::string_view kind) {
  return kind == texts::kEventGroupChanged || kind == texts::kEventMembershipRevoked ||
         kind == texts::kEventPublicationChanged || kind == texts::kEventCollectionPublished ||
         kind == texts::kEventSubscriptionChanged || kind == texts::kEventConflictChanged;
}

}  // namespace

void group_event_defer(SyncContext& context, std::vector<Value>& list, Value event) {
  const Value* kind_value = event.find(texts::kEventKindKey);
  const Value* group_value = event.find(texts::kEventGroupIdKey);
  const std::string kind =
      kind_value && kind_value->is_string() ? std::string(kind_value->as_string()) : std::string();
  if (group_value && group_value->is_string() &&
      (kind == texts::kEventSkillChanged || kind == texts::kEventSkillDeleted ||
       kind == texts::kEventGroupChanged || kind == texts::kEventConflictChanged)) {
    const std::string group_id(group_value->as_string());
    if (context.partition) {
      const auto followed = context.partition->follows.groups.find(group_id);
      if (followed != context.partition->follows.groups.end()) followed->second.hinted = true;
    }
    const auto same = [&](const Value& other) {
      const Value* k = other.find(texts::kEventKindKey);
      const Value* g = other.find(texts::kEventGroupIdKey);
      return k && k->is_string() && k->as_string() == kind && g && g->is_string() &&
             g->as_string() == group_id;
    };
    std::erase_if(list, same);
    if (context.partition) std::erase_if(context.partition->deferred, same);
  }
  list.push_back(std::move(event));
}

// ---- the change feed ----

namespace {

// Reads the account's transfers through the group follows; without them nothing is read, and
// deletion cleanup stays closed for want of a complete list.
Result<void, SyncError> page_transfers_fetch(SyncContext& context, const GenerationGuard& guard) {
  if (context.transfer_list == nullptr) return {};
  KESTROM_TRY(context.transfer_list->transfers_fetch(context));
  if (!guard.holds()) return unexpected(SyncError::paused());
  return {};
}

// A skill this computer maps turned deleted on this page: it may have moved into a group, which
// only the transfer list tells.
bool page_deletes_mapped_skill(const contracts::Partition& partition,
                               const std::map<std::string, contracts::CloudSkill>& updated) {
  return std::any_of(updated.begin(), updated.end(), [&](const auto& entry) {
    if (entry.second.state == texts::kSkillActive) return false;
    if (!partition.mappings.contains(entry.first)) return false;
    const auto stored = partition.cloud.find(entry.first);
    return stored == partition.cloud.end() || stored->second.state == texts::kSkillActive;
  });
}

// Whether the record this computer holds of a skill (the page's own, or else the partition's)
// is already at the event's version or later: every accepted change raises the version by one,
// so such a record is what a read of the skill would tell of this event. An upload's answer
// gives its skill's new record, so its own event asks nothing more of the service; a change of
// another computer is at a version not held yet and is read.
bool cloud_record_reaches(const contracts::Partition& partition,
                          const std::map<std::string, contracts::CloudSkill>& updated,
                          const std::string& skill_id, std::int64_t version) {
  if (const auto page = updated.find(skill_id); page != updated.end()) {
    return page->second.version >= version;
  }
  const auto held = partition.cloud.find(skill_id);
  return held != partition.cloud.end() && held->second.version >= version;
}

}  // namespace

bool snapshot_lacks_mapped_skill(const std::map<std::string, contracts::SkillState>& mappings,
                                 const std::vector<contracts::CloudSkill>& skills) {
  std::set<std::string_view> active;
  for (const contracts::CloudSkill& skill : skills) {
    if (skill.state == texts::kSkillActive) active.insert(skill.skill_id);
  }
  return std::any_of(mappings.begin(), mappings.end(), [&](const auto& entry) {
    return entry.second.base.version > 0 && !active.contains(entry.first);
  });
}

Result<void, SyncError> changes_page_run(SyncContext& context) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  const bool hub = context.issuer.starts_with(texts::kHubIssuerPrefix);
  for (int page = 0;; ++page) {
    if (page >= kPageBudget) {
      // Unavailable, so the run retries with back-off: the pages read so far are committed, and
      // the next run goes on from there instead of one run reading without end.
      return unexpected(SyncError::unavailable(std::string(texts::kChangePageBudget)));
    }
    // A page that changes nothing (no event, the cursor it was sent) leaves the document the one
    // its last commit stored, so the steps after it may still compare only what they change.
    const std::optional<std::uint64_t> stored = partition_stored_as_step_begins(context);
    // A page changes the cloud records it brings and the mappings their application changes,
    // each noted where it is made, so its commit compares those instead of every entry; the queue
    // and the rest are compared whole. None is left open past the page.
    const PartitionEntriesNotingScope noting{context};
    partition_entries_noting_begin(context);
    KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
    if (!partition->cursor || !contracts::is_page_cursor(*partition->cursor)) {
      return unexpected(SyncError::protocol(std::string(texts::kNoChangeCursor)));
    }
    const std::string sent = *partition->cursor;
    const std::pair<std::string, std::string> query[] = {{std::string(texts::kCursorQuery), sent}};
    KESTROM_TRY_ASSIGN(std::string body, service_get(context, texts::kChangesPath, query));
    KESTROM_TRY_ASSIGN(contracts::Changes changes, protocol_on_failure(decode_changes(body)));
    if (!guard.holds()) return unexpected(SyncError::paused());
    if (!contracts::is_page_cursor(changes.next_cursor) || changes.events.size() > kPageItemLimit ||
        (changes.has_more && changes.next_cursor == sent)) {
      return unexpected(SyncError::protocol(std::string(texts::kChangePage)));
    }

    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    // Whether the page changed the partition; a page that did not has nothing to commit.
    bool page_changed = !changes.events.empty() || changes.next_cursor != sent;
    // The records the page's events update, beside the partition's: it keeps its own until the
    // whole page passed its checks. Only those are held, not a copy of every record: a page with
    // one edit copied and dropped a thousand.
    std::map<std::string, contracts::CloudSkill> updated;
    std::vector<Value> fresh;
    std::optional<std::string> last = partition->last_sequence;
    bool conflict_flag = false;
    if (context.group_sync_enabled) {
      // Routing the stored events again may mark followed groups hinted.
      page_changed = page_changed || !partition->deferred.empty();
      std::vector<Value> stored = std::move(partition->deferred);
      partition->deferred.clear();
      std::vector<Value> routed;
      for (Value& event : stored) group_event_defer(context, routed, std::move(event));
      partition->deferred = std::move(routed);
    }
    // Stored deferred events are taken out above only when group sync routes them again; a
    // failure below must not lose them, so the in-memory state is reloaded by the run's
    // bookkeeping before anything is booked.
    const auto defer = [&](const contracts::Event& event) {
      if (context.group_sync_enabled) {
        group_event_defer(context, fresh, event_value(event));
      } else {
        fresh.push_back(event_value(event));
      }
    };
    std::optional<std::string> hub_minimum;
    if (hub) {
      auto minimum = contracts::hub_history_minimum(partition->highest_acknowledged_sequence,
                                                    partition->hub_restore_approval);
      if (!minimum) return unexpected(SyncError::protocol(std::move(minimum).error()));
      hub_minimum = std::move(*minimum);
    }
    for (const contracts::Event& event : changes.events) {
      if (!contracts::is_canonical_positive_integer(event.sequence) ||
          !contracts::is_uuid(event.entity_id) ||
          (last && !contracts::sequence_text_greater(event.sequence, *last))) {
        return unexpected(SyncError::protocol(std::string(texts::kChangeSequence)));
      }
      if (hub_minimum && !contracts::sequence_text_greater(event.sequence, *hub_minimum)) {
        return unexpected(SyncError::hub_history_restored(std::string(texts::kHubChangeTooOld)));
      }
      last = event.sequence;
      const bool skill_kind =
          event.kind == texts::kEventSkillChanged || event.kind == texts::kEventSkillDeleted;
      if (skill_kind && !event.group_id) {
        KESTROM_TRY_ASSIGN(const contracts::Partition* held, loaded_partition_read(context));
        if (event.version &&
            cloud_record_reaches(*held, updated, event.entity_id, *event.version)) {
          continue;
        }
        KESTROM_TRY_ASSIGN(contracts::CloudSkill skill,
                           downloads_seam(context).cloud_skill_get(
                               context, std::string("/skills/") + event.entity_id));
        if (!guard.holds()) return unexpected(SyncError::paused());
        if (auto checked = contracts::cloud_skill_check_personal(skill, account.account_id);
            !checked) {
          return unexpected(SyncError::protocol(std::move(checked).error()));
        }
        if (!event.version)
          return unexpected(SyncError::protocol(std::string(texts::kEventVersion)));
        if (skill.skill_id != event.entity_id || skill.version < *event.version) {
          return unexpected(SyncError::protocol(std::string(texts::kChangedSkill)));
        }
        std::string skill_id = skill.skill_id;
        updated.insert_or_assign(std::move(skill_id), std::move(skill));
      } else if (skill_kind || event_is_group_kind(event.kind)) {
        defer(event);
        if (event.kind == texts::kEventConflictChanged && !event.group_id) conflict_flag = true;
      } else {
        // Strict on purpose: an engine that skipped a kind it does not know would move its
        // cursor past a change it never applied.
        return unexpected(SyncError::protocol(texts::unknown_event_kind(event.kind)));
      }
    }
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    const std::size_t total = partition->deferred.size() + fresh.size();
    if (total > texts::kDeferredEventLimit) {
      page_changed = true;
      std::size_t drop = total - texts::kDeferredEventLimit;
      const std::size_t from_stored = std::min(drop, partition->deferred.size());
      partition->deferred.erase(
          partition->deferred.begin(),
          partition->deferred.begin() + static_cast<std::ptrdiff_t>(from_stored));
      drop -= from_stored;
      fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (context.group_sync_enabled && page_deletes_mapped_skill(*partition, updated)) {
      page_changed = true;
      // The transfers change entries this page does not name.
      partition_entries_noting_end(context);
      KESTROM_TRY(page_transfers_fetch(context, guard));
      KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    }
    // The checks passed: only now may the page's preference reach this computer.
    KESTROM_TRY(remove_deleted_store(context, changes.preferences));
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    for (auto& [skill_id, skill] : updated) {
      partition_entry_noted(context, PartitionEntryMap::Cloud, skill_id);
      partition->cloud.insert_or_assign(skill_id, std::move(skill));
    }
    for (Value& event : fresh) partition->deferred.push_back(std::move(event));
    std::optional<CutoffRead> cutoff;
    // Applying a record changes mappings and queued work, never the records themselves, and adds
    // or drops no mapping: the mappings, in the records' key order, are walked beside them, so
    // each record finds its mapping where the walk stands instead of by a search.
    auto mapping = partition->mappings.begin();
    for (const auto& [id, skill] : partition->cloud) {
      while (mapping != partition->mappings.end() && mapping->first < id) ++mapping;
      contracts::SkillState* own =
          mapping != partition->mappings.end() && mapping->first == id ? &mapping->second : nullptr;
      // A record changes its own skill's mapping alone (and queued work, compared whole).
      if (cloud_record_apply_to_mapping(context, skill, own, cutoff)) {
        partition_entry_noted(context, PartitionEntryMap::Mappings, id);
        page_changed = true;
      }
    }
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    if (conflict_flag) partition->conflict_counts_stale = true;
    partition->cursor = changes.next_cursor;
    partition->last_sequence = last;
    if (page_changed) {
      KESTROM_TRY(sync_commit_of_noted_entries(context));
    } else {
      KESTROM_TRY(partition_unchanged_by_step(context, stored));
    }
    if (!changes.has_more) return {};
  }
}

// ---- the library's conflict counts ----

Result<void, SyncError> library_page_run(SyncContext& context, const GenerationGuard& guard) {
  // Looked at in place: counts that are not stale leave the document as it was stored.
  KESTROM_TRY_ASSIGN(const contracts::Partition* seen, loaded_partition_read(context));
  if (!seen->conflict_counts_stale || seen->cloud.empty()) return {};
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> collected;
  std::optional<std::string> cursor;
  // A refresh on a best-effort basis: any stop leaves the counts and the flag for a later run.
  const auto paging = [&]() -> Result<void, SyncError> {
    for (int page = 0;; ++page) {
      if (page >= kPageBudget) {
        return unexpected(SyncError::unavailable(std::string(texts::kLibraryPageBudget)));
      }
      std::vector<std::pair<std::string, std::string>> query;
      if (cursor) query.emplace_back(texts::kCursorQuery, *cursor);
      KESTROM_TRY_ASSIGN(std::string body, service_get(context, texts::kLibraryPath, query));
      KESTROM_TRY_ASSIGN(auto items,
                         protocol_on_failure(wire_page_read<contracts::CloudSkill>(body)));
      if (items.items.size() > kPageItemLimit) {
        return unexpected(SyncError::protocol(std::string(texts::kLibraryPage)));
      }
      for (const contracts::CloudSkill& item : items.items) {
        if (auto checked = contracts::cloud_skill_check_personal(item, account.account_id);
            !checked) {
          return unexpected(SyncError::protocol(std::move(checked).error()));
        }
        collected.emplace_back(item.skill_id, item.unresolved_conflicts);
      }
      if (!items.next_cursor) return {};
      if (!contracts::is_page_cursor(*items.next_cursor) || items.next_cursor == cursor) {
        return unexpected(SyncError::protocol(std::string(texts::kLibraryPageCursor)));
      }
      cursor = items.next_cursor;
    }
  };
  const auto paged = paging();
  if (!guard.holds()) return unexpected(SyncError::paused());
  if (!paged) return {};
  KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
  for (auto& [skill_id, count] : collected) {
    const auto found = partition->cloud.find(skill_id);
    if (found != partition->cloud.end()) found->second.unresolved_conflicts = count;
  }
  partition->conflict_counts_stale = false;
  return sync_commit(context);
}

// ---- the paged snapshot ----

namespace {

bool base_equal(const contracts::Base& a, const contracts::Base& b) {
  return a.version == b.version && a.revision_id == b.revision_id;
}

void snapshot_reconcile(SyncContext& context) {
  contracts::Partition& partition = *context.partition;
  partition.groups.continuity_lost = true;
  std::erase_if(partition.queue, [](const contracts::PendingOperation& operation) {
    return operation.kind == contracts::OperationKind::Ack;
  });
  for (contracts::PendingOperation& operation : partition.queue) {
    if (!operation.skill_id || operation.blocked || operation.uncertain ||
        (operation.automatic && operation.kind == contracts::OperationKind::Discard)) {
      continue;
    }
    const auto cloud = partition.cloud.find(*operation.skill_id);
    bool held = false;
    if (cloud != partition.cloud.end()) {
      held = !base_equal(contracts::cloud_skill_base(cloud->second), operation.base) ||
             (cloud->second.state != texts::kSkillActive &&
              operation.kind != contracts::OperationKind::Restore);
    } else {
      held = operation.base.version != 0;
    }
    if (held) operation.blocked = std::string(texts::kHoldSnapshotReview);
  }
  std::vector<std::string> keys;
  for (const auto& [skill_id, mapping] : partition.mappings) keys.push_back(skill_id);
  std::optional<CutoffRead> cutoff;
  for (const std::string& skill_id : keys) {
    const auto cloud = context.partition->cloud.find(skill_id);
    if (cloud != context.partition->cloud.end()) {
      const contracts::CloudSkill record = cloud->second;
      cloud_record_apply_with(context, record, cutoff);
      continue;
    }
    const auto& transfers = context.partition->follows.transfers;
    const bool transferred = std::any_of(
        transfers.begin(), transfers.end(),
        [&](const auto& entry) { return entry.second.transfer.source_skill_id == skill_id; });
    if (transferred) continue;
    contracts::SkillState& mapping = context.partition->mappings.at(skill_id);
    if (mapping.base.version > 0) {
      mapping.status = contracts::SkillStatus::RecoveryRequired;
      mapping.failure_code = std::string(texts::kCodeAbsentFromSnapshot);
    }
  }
}

bool snapshot_cursor_expired(const SyncError& error) {
  return error.kind() == SyncError::Kind::Remote &&
         error.remote_error()->code == texts::kRemoteCursorExpired;
}

}  // namespace

Result<void, SyncError> snapshot_page_run(SyncContext& context) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  for (int page = 0;; ++page) {
    if (page >= kPageBudget) {
      return unexpected(SyncError::unavailable(std::string(texts::kSnapshotPageBudget)));
    }
    KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
    std::vector<std::pair<std::string, std::string>> query;
    if (partition->snapshot && partition->snapshot->next) {
      query.emplace_back(texts::kCursorQuery, *partition->snapshot->next);
    }
    auto fetched = [&]() -> Result<contracts::Snapshot, SyncError> {
      KESTROM_TRY_ASSIGN(std::string body, service_get(context, texts::kSnapshotPath, query));
      return protocol_on_failure(decode_snapshot(body));
    }();
    if (!fetched) {
      if (!guard.holds()) return unexpected(SyncError::paused());
      if (snapshot_cursor_expired(fetched.error())) {
        KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
        partition->snapshot.reset();
        KESTROM_TRY(sync_commit(context));
      }
      return unexpected(std::move(fetched).error());
    }
    if (!guard.holds()) return unexpected(SyncError::paused());
    contracts::Snapshot& snap = *fetched;
    const std::size_t items =
        snap.skills.size() + snap.memberships.size() + snap.subscriptions.size();
    if (!contracts::is_uuid(snap.snapshot_id) || items > kPageItemLimit ||
        snap.next_page_cursor.has_value() == snap.change_cursor.has_value() ||
        (snap.next_page_cursor && !contracts::is_page_cursor(*snap.next_page_cursor)) ||
        (snap.change_cursor && !contracts::is_page_cursor(*snap.change_cursor))) {
      return unexpected(SyncError::protocol(std::string(texts::kSnapshotPage)));
    }
    for (const contracts::CloudSkill& skill : snap.skills) {
      if (auto checked = contracts::cloud_skill_check_personal(skill, account.account_id);
          !checked) {
        return unexpected(SyncError::protocol(std::move(checked).error()));
      }
    }
    // Checked: the preference may be kept.
    KESTROM_TRY(remove_deleted_store(context, snap.preferences));
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    if (!partition->snapshot) {
      partition->snapshot = contracts::SnapshotProgress{};
      partition->snapshot->id = snap.snapshot_id;
      partition->snapshot->expires_at = snap.expires_at;
    }
    contracts::SnapshotProgress& progress = *partition->snapshot;
    if (progress.id != snap.snapshot_id || progress.expires_at != snap.expires_at) {
      return unexpected(SyncError::protocol(std::string(texts::kSnapshotChanged)));
    }
    if (snap.next_page_cursor) {
      if (std::find(progress.visited.begin(), progress.visited.end(), *snap.next_page_cursor) !=
          progress.visited.end()) {
        return unexpected(SyncError::protocol(std::string(texts::kSnapshotCursorRepeated)));
      }
      progress.visited.push_back(*snap.next_page_cursor);
    }
    for (auto& skill : snap.skills) progress.skills.push_back(std::move(skill));
    for (auto& entry : snap.memberships) progress.memberships.push_back(std::move(entry));
    for (auto& entry : snap.subscriptions) progress.subscriptions.push_back(std::move(entry));
    progress.next = snap.next_page_cursor;
    std::set<std::string_view> ids;
    for (const auto& skill : progress.skills) ids.insert(skill.skill_id);
    if (progress.skills.size() > texts::kSnapshotSkillLimit ||
        ids.size() != progress.skills.size()) {
      return unexpected(SyncError::protocol(std::string(texts::kSnapshotSkills)));
    }
    if (!snap.change_cursor) {
      KESTROM_TRY(sync_commit(context));
      continue;
    }
    // The transfers are read again from the start against the complete snapshot.
    partition->follows.transfer_after.reset();
    if (context.group_sync_enabled &&
        snapshot_lacks_mapped_skill(partition->mappings, partition->snapshot->skills)) {
      KESTROM_TRY(page_transfers_fetch(context, guard));
      KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    }
    contracts::SnapshotProgress done = std::move(*partition->snapshot);
    partition->snapshot.reset();
    partition->cloud.clear();
    for (auto& skill : done.skills) {
      std::string id = skill.skill_id;
      partition->cloud.emplace(std::move(id), std::move(skill));
    }
    partition->memberships = std::move(done.memberships);
    partition->subscriptions = std::move(done.subscriptions);
    partition->cursor = *snap.change_cursor;
    partition->last_sequence.reset();
    partition->conflict_counts_stale = false;
    snapshot_reconcile(context);
    context.partition->needs_snapshot = false;
    KESTROM_TRY(sync_commit(context));
    auto followed = changes_page_run(context);
    if (!followed) {
      if (!guard.holds()) return unexpected(SyncError::paused());
      if (snapshot_cursor_expired(followed.error())) {
        context.partition->needs_snapshot = true;
        KESTROM_TRY(sync_commit(context));
      }
      return unexpected(std::move(followed).error());
    }
    if (!guard.holds()) return unexpected(SyncError::paused());
    return {};
  }
}

}  // namespace kestrom::core
