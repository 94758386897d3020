// The follows step of a sync run. Order that bounds what an interruption loses:
// 1. folder moves into groups and group applies an earlier run left are settled first, from the
//    setup journal's and the install reviews' own state (the journals are not read again while
//    no row changed since they were last found settled, or none but the partition's rows by an
//    idle run's listing commit: a journal is a row);
// 2. the listing is applied and committed before any group pass runs;
// 3. each group pass commits, and its outcome is recorded and committed before the next group,
//    so a kill loses at most the group being processed;
// 4. the writes of groups no longer followed, and the remaining kinds, are sent last, then the
//    step commits once more.
// 5. the listing's commit is left to the log's next flush only when it stores nothing but the
//    new summary time over a row that still holds the document last written: a power cut that
//    loses it costs the next run a write of its own time, and loses nothing else.
// An idle run reads the document without reaching it for change (loaded_partition_read), so that
// its count of changes still proves it the document last committed at the next run's listing,
// which then stores its time without comparing the document to learn that.
#include "groups/follows_run.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "groups/idle_pass.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "groups/transfer_adoption.hpp"
#include "groups/transfers.hpp"
#include "kestrom/contracts/stored/follow_bounds.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/install/rows.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
using contracts::FollowOperationKind;
using contracts::GroupSkillStatus;

namespace {

Result<void, SyncError> generation_held(const GenerationGuard& guard) {
  if (!guard.holds()) return unexpected(SyncError::paused());
  return {};
}

// A send's own failure stays on its writes; only a run-ending error goes on.
Result<void, SyncError> send_keeping_run(Result<void, SyncError> sent) {
  if (!sent && follows_error_ends_run(sent.error())) return sent;
  return {};
}

// A listing byte for byte the last one read and checked is not read again: the reading and the
// checks depend on the bytes alone.
Result<std::shared_ptr<const FollowsListingRead>, SyncError> follows_listing_read(
    SyncContext& context) {
  KESTROM_TRY_ASSIGN(std::string body, service_get(context, texts::kAccountFollowsPath));
  if (context.follows_listing_last != nullptr && context.follows_listing_last->body == body) {
    return context.follows_listing_last;
  }
  auto list = contracts::follow_summary_list_from_json(body);
  if (!list) return unexpected(SyncError::protocol(list.error().display()));
  if (auto checked = contracts::follow_summary_list_check(*list); !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  auto read = std::make_shared<const FollowsListingRead>(
      FollowsListingRead{std::move(body), std::move(*list)});
  context.follows_listing_last = read;
  return read;
}

// Drops the deferred skill and conflict events of granted groups whose heads a hint will read;
// true when it dropped any. The document is reached for change only when a group is hinted.
bool hinted_group_events_drop(SyncContext& context) {
  std::set<std::string> hinted;
  for (const auto& [group_id, group] : std::as_const(context.partition)->follows.groups) {
    if (group.grant && group.hinted) hinted.insert(group_id);
  }
  if (hinted.empty()) return false;
  contracts::Partition& partition = *context.partition;
  const auto dropped = std::erase_if(partition.deferred, [&](const contracts::json::Value& event) {
    const contracts::json::Value* kind = event.find("kind");
    const contracts::json::Value* group = event.find("groupId");
    if (kind == nullptr || !kind->is_string() || group == nullptr || !group->is_string()) {
      return false;
    }
    const std::string_view k = kind->as_string();
    return (k == "skill.changed" || k == "skill.deleted" || k == "conflict.changed") &&
           hinted.contains(std::string(group->as_string()));
  });
  return dropped > 0;
}

// Lends the group passes one shared state of their placements' connects while it lives: the
// quarantined links are swept and the agent roots resolved once per run, not once per group.
// The rows that prove a group idle are lent the same way, read at most once while no pass runs.
class GroupLinksRunLent {
 public:
  explicit GroupLinksRunLent(SyncContext& context)
      : context_(context),
        before_(std::exchange(context.group_links_run, &run_)),
        reads_before_(std::exchange(context.group_run_reads, &reads_)) {}
  ~GroupLinksRunLent() {
    context_.group_links_run = before_;
    context_.group_run_reads = reads_before_;
  }
  std::size_t passes_skipped() const { return reads_.passes_skipped; }
  // Lends the next proof the group's entry of the document's map, or takes a lent one back.
  void group_entry_lend(const std::pair<const std::string, contracts::FollowedGroup>* entry) {
    reads_.group_lent = entry;
  }
  GroupLinksRunLent(const GroupLinksRunLent&) = delete;
  GroupLinksRunLent& operator=(const GroupLinksRunLent&) = delete;

 private:
  SyncContext& context_;
  GroupLinksRun run_;
  GroupLinksRun* before_;
  GroupRunReads reads_;
  GroupRunReads* reads_before_;
};

// Lends the listing's commit the mark the rows' check read after the listing came, while it lives.
class WriteMarkLent {
 public:
  WriteMarkLent(SyncContext& context, const std::optional<GroupRunRowsStanding>& standing)
      : context_(context) {
    if (standing) context_.write_mark_lent = standing->checked;
  }
  ~WriteMarkLent() { context_.write_mark_lent.reset(); }
  WriteMarkLent(const WriteMarkLent&) = delete;
  WriteMarkLent& operator=(const WriteMarkLent&) = delete;

 private:
  SyncContext& context_;
};

// Why a followed group missing from the listing (or unfollowed here) ended on the service.
Result<std::string, SyncError> ended_reason_read(SyncContext& context, std::string_view group_id) {
  auto record = follow_record_fetch(context, group_id);
  if (!record) {
    if (follows_error_ends_run(record.error())) return unexpected(std::move(record).error());
    return std::string(texts::kReasonNotFollowing);
  }
  if (!*record) return std::string(texts::kReasonUnfollowed);
  KESTROM_TRY_ASSIGN(contracts::FollowedGroup * group, followed_group_get(context, group_id));
  group->record_version = (*record)->version;
  return (*record)->reason.value_or(std::string(texts::kReasonUnfollowed));
}

// What the listing's application knows of the document it commits.
enum class ApplyKnown : std::uint8_t {
  // The listing changed nothing but, maybe, the summary time, on a document not reached for
  // change since the last commit: it differs from the one last written in the time alone.
  SummaryTimeAlone,
  // Anything else: what changed is found by comparing.
  Unknown,
};

// Whether committing the document now would store nothing but its new summary time over a row
// that still holds the document last written (rule 5): the store's mark proves that no row of any
// table changed since the last write, so the row holds the document that write took, and the
// document differs from that one in the time alone, as known or found by comparing it whole. The
// cheap tests first: a time unchanged needs no proof, since such a commit writes nothing or more.
bool summary_time_alone_to_commit(SyncContext& context, ApplyKnown known) {
  if (!context.partition || !context.partition_stored_mark) return false;
  const contracts::Partition& partition = *std::as_const(context.partition);
  const contracts::Partition& written = context.partition_text_written.written;
  if (context.partition_text_written.member_texts.empty() ||
      partition.follows.summarized_at == written.follows.summarized_at) {
    return false;
  }
  const auto mark = write_mark_lent_or_read(context);
  if (!mark || *mark != *context.partition_stored_mark) return false;
  if (known == ApplyKnown::SummaryTimeAlone) return true;
  contracts::Partition& changed = *context.partition;
  const std::optional<std::int64_t> time =
      std::exchange(changed.follows.summarized_at, written.follows.summarized_at);
  const bool alone = changed == written;
  changed.follows.summarized_at = time;
  return alone;
}

// True when taking in the listing (sorted by id, one entry an id) would change nothing but the
// summary time: no unfollow waits, no failure is recorded, and the listing holds the document's
// groups one for one, each granted as listed with the listed record as it stands, so that no
// follow ends, none is taken in, and nothing is left behind to clear.
bool listing_changes_time_alone(const contracts::FollowState& follows,
                                std::span<const contracts::FollowSummary* const> listed,
                                const std::set<std::string>& pending_unfollows) {
  if (follows.failure_code || !pending_unfollows.empty() ||
      follows.groups.size() != listed.size()) {
    return false;
  }
  // Both in order of id, side by side.
  auto at = follows.groups.begin();
  for (const contracts::FollowSummary* entry : listed) {
    const auto& [group_id, group] = *at++;
    if (group_id != entry->group_id || group.grant != entry->follow || group.name != entry->name ||
        group.visibility != entry->visibility || group.role != entry->role ||
        group.membership_version != entry->membership_version ||
        group.record_version != entry->follow.version ||
        group.head_sequence != entry->head_sequence || group.ended_reason) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void, SyncError> follow_summaries_apply(SyncContext& context,
                                               std::span<const contracts::FollowSummary> entries) {
  const std::int64_t now = context.clock.now_millis();
  // Taken before anything below reaches the document for change.
  const bool unchanged_since_commit = partition_unchanged_since_commit(context);
  KESTROM_TRY_ASSIGN(const contracts::Partition* stored, loaded_partition_read(context));
  const std::set<std::string> pending_unfollows = pending_unfollow_groups(stored->follows.queue);
  // The listed groups by id, the first entry of an id kept.
  std::vector<const contracts::FollowSummary*> listed;
  listed.reserve(entries.size());
  for (const contracts::FollowSummary& entry : entries) listed.push_back(&entry);
  const auto by_id = [](const auto* a, const auto* b) { return a->group_id < b->group_id; };
  // The service lists them in order of id: a sorted listing is left as it is.
  if (!std::is_sorted(listed.begin(), listed.end(), by_id)) {
    std::stable_sort(listed.begin(), listed.end(), by_id);
  }
  listed.erase(std::unique(listed.begin(), listed.end(),
                           [](const auto* a, const auto* b) { return a->group_id == b->group_id; }),
               listed.end());
  const auto listed_find = [&](std::string_view group_id) -> const contracts::FollowSummary* {
    const auto at = std::lower_bound(
        listed.begin(), listed.end(), group_id,
        [](const auto* entry, std::string_view id) { return entry->group_id < id; });
    return at != listed.end() && (*at)->group_id == group_id ? *at : nullptr;
  };

  // What the first pass does to a group, from the listing and the document alone.
  enum class Ending : std::uint8_t { None, FollowChanged, AsRecorded, NotFollowing };
  const auto ending_of = [&](const std::string& group_id, const contracts::FollowedGroup& group) {
    const bool followed = group.grant.has_value();
    const contracts::FollowSummary* entry = listed_find(group_id);
    if (entry != nullptr && !pending_unfollows.contains(group_id)) {
      return followed && entry->follow.generation != group.grant->generation ? Ending::FollowChanged
                                                                             : Ending::None;
    }
    if (followed) return Ending::AsRecorded;
    const bool skills_left = std::any_of(
        group.skills.begin(), group.skills.end(),
        [](const auto& skill) { return skill.second.status != GroupSkillStatus::Retired; });
    return skills_left ? Ending::NotFollowing : Ending::None;
  };

  // A listing that brings nothing new stores its time alone, and reaches the document for change
  // only to set it.
  if (listing_changes_time_alone(stored->follows, listed, pending_unfollows)) {
    if (stored->follows.summarized_at != now) context.partition->follows.summarized_at = now;
    const ApplyKnown known =
        unchanged_since_commit ? ApplyKnown::SummaryTimeAlone : ApplyKnown::Unknown;
    if (summary_time_alone_to_commit(context, known)) {
      const CommitLosableInPowerCut unflushed(context.engine.store());
      return sync_commit_summary_time_alone(context);
    }
    // Known to differ in the time alone, if at all, but over a row that may not hold the last
    // write: the commit compares nothing, and writes (flushed) unless the mark still stands.
    if (known == ApplyKnown::SummaryTimeAlone) return sync_commit_summary_time_alone(context);
    return sync_commit(context);
  }

  // First pass: end what the listing no longer grants. Ending commits, so the ids of the groups
  // to end are taken first and each group is found again.
  std::vector<std::string> ids;
  for (const auto& [group_id, group] : stored->follows.groups) {
    if (ending_of(group_id, group) != Ending::None) ids.push_back(group_id);
  }
  for (const std::string& group_id : ids) {
    KESTROM_TRY_ASSIGN(contracts::FollowedGroup * group, followed_group_get(context, group_id));
    std::optional<std::string> reason;
    switch (ending_of(group_id, *group)) {
      case Ending::None:
        break;
      case Ending::FollowChanged:
        reason = std::string(texts::kReasonFollowChanged);
        break;
      case Ending::AsRecorded: {
        KESTROM_TRY_ASSIGN(reason, ended_reason_read(context, group_id));
        break;
      }
      case Ending::NotFollowing:
        reason = std::string(texts::kReasonNotFollowing);
        break;
    }
    if (reason) KESTROM_TRY(follow_end_locally(context, group_id, *reason));
  }

  // Second pass: take in what the listing grants.
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::FollowState& follows = partition->follows;
  bool refused = false;
  // Both in order of id, walked side by side: `at` is the first group not before the entry.
  auto at = follows.groups.begin();
  for (const contracts::FollowSummary* entry : listed) {
    const std::string& group_id = entry->group_id;
    while (at != follows.groups.end() && at->first < group_id) ++at;
    if (pending_unfollows.contains(group_id)) continue;
    auto found = at;
    if (found == follows.groups.end() || found->first != group_id) {
      if (follows.groups.size() >= kFollowedGroupsLimit) {
        refused = true;
        continue;
      }
      found = follows.groups.emplace_hint(at, group_id, contracts::followed_group_new(group_id));
    }
    contracts::FollowedGroup& group = found->second;
    group.name = entry->name;
    group.visibility = entry->visibility;
    group.role = entry->role;
    group.membership_version = entry->membership_version;
    group.grant = entry->follow;
    group.record_version = entry->follow.version;
    group.head_sequence = entry->head_sequence;
    group.ended_reason.reset();
  }
  if (refused) {
    follows.failure_code =
        sync_error_code(SyncError::local_conflict(std::string(texts::kTooManyGroups)));
  } else {
    follows.failure_code.reset();
  }
  follows.summarized_at = now;

  // Groups no longer followed: their retired skills whose folders are gone first, then the
  // groups with nothing queued and no folder left.
  for (auto& [group_id, group] : follows.groups) {
    if (group.grant) continue;
    std::erase_if(group.skills, [](const auto& entry) {
      return entry.second.status == GroupSkillStatus::Retired &&
             !platform::path_exists(entry.second.folder);
    });
  }
  followed_groups_drop_stale(follows, queued_write_groups(follows.queue));
  if (summary_time_alone_to_commit(context, ApplyKnown::Unknown)) {
    const CommitLosableInPowerCut unflushed(context.engine.store());
    return sync_commit_summary_time_alone(context);
  }
  return sync_commit(context);
}

Result<void, SyncError> group_applies_recover(SyncContext& context, FollowsRunSteps& steps) {
  KESTROM_TRY_ASSIGN(const contracts::Partition* stored, loaded_partition_read(context));
  const std::vector<PendingGroupApplyAt> recorded = pending_group_applies(stored->follows);
  if (recorded.empty()) return {};
  if (auto recovered = install_recover(context.engine); !recovered) {
    return as_sync_failure(std::move(recovered));
  }
  for (const PendingGroupApplyAt& entry : recorded) {
    auto progress = review_status_read(context.engine, entry.apply.review_id);
    if (!progress) return as_sync_failure(std::move(progress));
    if (*progress == ReviewProgress::Applied && entry.apply.merge) {
      // The merge records its own outcome.
      (void)steps.group_merge_complete(context, entry.group_id, entry.skill_id, entry.apply);
      continue;
    }
    KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
    const auto group = partition->follows.groups.find(entry.group_id);
    if (group == partition->follows.groups.end()) continue;
    const auto skill = group->second.skills.find(entry.skill_id);
    if (skill == group->second.skills.end()) continue;
    contracts::GroupSkill& placed = skill->second;
    placed.pending_apply.reset();
    switch (*progress) {
      case ReviewProgress::Applied:
        placed.base = entry.apply.head;
        placed.local_hash = entry.apply.bundle_hash;
        placed.install_name = entry.apply.head.install_name;
        placed.status = GroupSkillStatus::Installed;
        placed.failure_code.reset();
        break;
      case ReviewProgress::RecoveryRequired:
      case ReviewProgress::Unsettled:
        placed.status = GroupSkillStatus::NeedsAttention;
        placed.failure_code = std::string(texts::kRecoveryRequiredCode);
        break;
      case ReviewProgress::NotApplied:
        // The install never took effect.
        break;
    }
  }
  return sync_commit(context);
}

Result<void, SyncError> follows_run(SyncContext& context, FollowsRunSteps& steps) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // Read once, for the journals' check and the kept rows' check after the listing came; nothing
  // when it cannot be read, and then each reads its own.
  std::optional<StateWriteMark> start;
  if (auto read = context.engine.store().committed_write_mark(); read) start = *read;
  KESTROM_TRY(group_moves_recover(context, start));
  KESTROM_TRY(group_applies_recover(context, steps));
  // Read only wherever an idle run passes: see the top of the file.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));
  if (partition->follows.transfer_failure) {
    KESTROM_TRY(transfers_fetch(context));
    KESTROM_TRY(generation_held(guard));
  }
  constexpr std::array kFollowChanges{FollowOperationKind::Follow, FollowOperationKind::Unfollow};
  constexpr std::array kMoves{FollowOperationKind::Move, FollowOperationKind::Copy};
  KESTROM_TRY(send_keeping_run(steps.group_write_send(context, "", kFollowChanges)));
  KESTROM_TRY(send_keeping_run(steps.group_write_send(context, "", kMoves)));
  KESTROM_TRY(generation_held(guard));

  auto listing = follows_listing_read(context);
  if (!listing) {
    if (follows_error_ends_run(listing.error())) return unexpected(std::move(listing).error());
    // Recorded, and nothing further of the follows runs this time.
    KESTROM_TRY(generation_held(guard));
    KESTROM_TRY_ASSIGN(contracts::Partition * changed, loaded_partition(context));
    changed->follows.failure_code = sync_error_code(listing.error());
    return sync_commit(context);
  }
  KESTROM_TRY(generation_held(guard));
  std::optional<GroupRunRowsStanding> rows_standing = group_run_rows_standing_take(context, start);
  const std::uint64_t commits_before_apply = context.partition_commits;
  {
    // The mark the rows' check read a moment ago serves the listing's commit too.
    const WriteMarkLent lent(context, rows_standing);
    KESTROM_TRY(follow_summaries_apply(context, (*listing)->list.follows));
  }

  KESTROM_TRY_ASSIGN(partition, loaded_partition_read(context));
  const std::uint64_t commits_applied = context.partition_commits;
  GroupLinksRunLent links_run(context);
  // One commit is the application's own: ending a follow commits twice and changes other rows.
  if (rows_standing && commits_applied == commits_before_apply + 1) {
    // The journals found settled where the rows were checked stay settled across a commit that
    // wrote the partition's rows alone, on the rows' own chain of proof: a journal is a row too.
    const bool moves_settled = context.group_moves_settled_mark == rows_standing->checked;
    if (group_run_rows_carry(context, std::move(*rows_standing)) && moves_settled) {
      context.group_moves_settled_mark = context.partition_stored_mark;
    }
  }
  const std::vector<std::string> granted = granted_group_ids(partition->follows);
  // While every pass so far was proven idle, nothing changed the document, so each granted
  // group's entry stands where this walk of its map finds it, and is lent to its proof; once a
  // pass ran (it may commit, reload or end a follow), none is.
  const auto& groups = partition->follows.groups;
  auto entry = groups.begin();
  bool entries_stand = true;
  for (const std::string& group_id : granted) {
    const std::size_t skipped = links_run.passes_skipped();
    if (entries_stand) {
      while (entry != groups.end() && entry->first < group_id) ++entry;
      if (entry != groups.end() && entry->first == group_id) links_run.group_entry_lend(&*entry);
    }
    auto pass = steps.group_skill_placement(context, group_id);
    links_run.group_entry_lend(nullptr);
    KESTROM_TRY(generation_held(guard));
    if (!pass && follows_error_ends_run(pass.error())) return pass;
    // A pass proven idle changed nothing, and only a group with no failure recorded is proven.
    if (pass && links_run.passes_skipped() != skipped) continue;
    entries_stand = false;
    KESTROM_TRY_ASSIGN(partition, loaded_partition_read(context));
    const auto group = partition->follows.groups.find(group_id);
    if (group == partition->follows.groups.end()) continue;
    std::optional<std::string> code;
    if (!pass) code = sync_error_code(pass.error());
    // The pass commits its own changes; an outcome that changes nothing needs no write.
    if (group->second.failure_code == code) continue;
    KESTROM_TRY_ASSIGN(contracts::Partition * changed, loaded_partition(context));
    changed->follows.groups.at(group_id).failure_code = std::move(code);
    KESTROM_TRY(sync_commit(context));
  }

  // Saves that wait on groups no longer followed, one group at a time; a group whose saves are
  // apart in the queue is sent twice.
  KESTROM_TRY_ASSIGN(partition, loaded_partition_read(context));
  std::vector<std::string> save_groups = ungranted_save_groups(partition->follows);
  save_groups.erase(std::unique(save_groups.begin(), save_groups.end()), save_groups.end());
  constexpr std::array kSaves{FollowOperationKind::Save};
  for (const std::string& group_id : save_groups) {
    KESTROM_TRY(send_keeping_run(steps.group_write_send(context, group_id, kSaves)));
  }
  constexpr std::array kRest{FollowOperationKind::Restore, FollowOperationKind::Resolve,
                             FollowOperationKind::Discard, FollowOperationKind::Delete};
  KESTROM_TRY(send_keeping_run(steps.group_write_send(context, "", kRest)));
  KESTROM_TRY_ASSIGN(partition, loaded_partition_read(context));
  const bool hinted_dropped = hinted_group_events_drop(context);
  const bool dropped = deferred_group_events_prune(context) || hinted_dropped;
  // Nothing changed the document since the listing's commit: no pass ran, no write was queued to
  // send, and no commit came between. The commit would compare it whole to find that.
  if (!dropped && links_run.passes_skipped() == granted.size() &&
      partition->follows.queue.empty() && context.partition_commits == commits_applied) {
    group_run_rows_keep(context);
    return {};
  }
  return sync_commit(context);
}

}  // namespace kestrom::core
