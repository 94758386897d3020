// A group head against this computer's copy. Order that keeps a person's files whole:
// 1. Nothing is written into a skill folder unless its content is the one the decision saw: an
//    install reads the folder again after its review is made and refuses a change.
// 2. The pending apply (review id, head, bundle hash) is committed before the review is applied:
//    a kill inside the apply is settled from the review's own state (group_applies_recover), and
//    nothing is recorded installed before its folder is.
// 3. A batch of new heads is reviewed a part at a time while the later files download: a part's
//    snapshots are stored and its reviews made in one open transaction, which the bundles taken
//    after them join, each set with a store of its own, until the batch's downloads end. Then its
//    snapshot rows, reviews, pending applies and installs' "intent" records commit together,
//    before the part is installed and only once every snapshot file of the part is durable: the
//    commit waits for the last store's flush, and each later set's store begins only once the
//    flush before it has succeeded, so a kill at any moment before the commit leaves snapshot
//    folders without rows (removed by the next store of their bundles) and nothing installed,
//    and one after it the part's intents, which recovery and the pending applies settle. Left
//    open, the part installs once instead of once per part: a placement waited for the disk in
//    one chain of flushes after another.
// 4. Those files are made durable by one of three flushes: the part's own store; the staging
//    flush of the previous part's store, for files written ahead while that store flushed; or a
//    flush of their own, begun once that staging flush succeeded, for files written ahead while
//    it waited. That last flush waits for the disk while the previous part's installs finish, and
//    the part waits for it before its store begins.
// 5. A folder written ahead is handed on only when every flush since it was written succeeded: a
//    failed flush may have met its write-back error, which a later one would not report again.
// 6. A head's record joins the document only when its download is taken, so no commit stores the
//    record of a head still downloading.
// 7. The record is settled (installed, base, local hash) only after the apply, and committed
//    with the next commit of the pass; until then the committed pending apply stands for it.
// 8. A folder kestrom never recorded is never overwritten, only taken over when it already holds
//    exactly the group's version.
// 9. While a set's store flushes, its skills' install trees are written ahead into the engine's
//    trash (unflushed, recorded nowhere: a crash leaves what the next start empties), and the
//    part's installs take each in whole once its "intent" is committed, their staging flush making
//    it durable. A tree is handed on only when every flush since it was written succeeded (as (5)
//    for the snapshots): after a failed one each goes to the trash, and the installs write the
//    files themselves.
#include "kestrom/core/groups/reconcile.hpp"

#include "groups/merge.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "groups/follows_run.hpp"
#include "groups/local_scan.hpp"
#include "groups/placement.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "groups/transfer_adoption.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/retain.hpp"
#include "kestrom/core/groups/revisions.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace fs = std::filesystem;
using contracts::GroupSkillStatus;

namespace {

constexpr std::string_view kManagedRootKind = "managed";

// The folder's own kind, links not followed; none when it cannot be looked at.
std::optional<platform::EntryKind> skill_folder_kind(const fs::path& group_folder,
                                                     std::string_view skill_id) {
  auto root = platform::root_open(group_folder.string());
  if (!root) return std::nullopt;
  auto kind = platform::entry_stat(*root, skill_id);
  if (!kind || !*kind) return std::nullopt;
  return **kind;
}

// The bundle hash of a real folder of the group folder that kestrom may take over; none when it
// cannot be read as a skill.
std::optional<std::string> takeover_hash(SyncContext& context, const fs::path& group_folder,
                                         std::string_view skill_id) {
  if (skill_folder_kind(group_folder, skill_id) != platform::EntryKind::Directory) {
    return std::nullopt;
  }
  if (!root_kind_check(context.engine.store(), group_folder.string())) return std::nullopt;
  auto read = skill_folder_bundle_only(context.engine, group_folder.string(), skill_id);
  if (!read) return std::nullopt;
  return contracts::manifest_digest(read->manifest());
}

void base_refresh(contracts::GroupSkill& skill, const contracts::GroupHead& head) {
  skill.base = head;
  skill.install_name = head.install_name;
}

// A skill whose folder holds the group's version (or is about to) asks nothing of the person.
void attention_clear(contracts::GroupSkill& skill) {
  skill.failure_code.reset();
  skill.failure_detail.reset();
  skill.conflict_id.reset();
  skill.lost_save.reset();
  skill.replaceable_hash.reset();
  skill.kept_hash.reset();
}

void record_accept(contracts::GroupSkill& skill, const contracts::GroupHead& head,
                   const std::string& local_hash) {
  skill.base = head;
  skill.local_hash = local_hash;
  skill.install_name = head.install_name;
  skill.status = GroupSkillStatus::Installed;
}

// An ordinary head's install: the revision, reusing the bytes the folder already holds.
Result<void, SyncError> head_install(SyncContext& context, std::string_view group_id,
                                     const fs::path& group_folder, const contracts::GroupHead& head,
                                     const std::optional<contracts::Bundle>& local,
                                     const std::optional<std::string>& local_hash,
                                     FollowsRunSteps& run_steps) {
  KESTROM_TRY_ASSIGN(
      const contracts::Bundle bundle,
      group_revision_bundle_fetch(context, group_id, head.skill_id, head.current_revision_id,
                                  head.bundle_hash, local ? &*local : nullptr));
  return group_version_install(context, group_id, group_folder, head, bundle, local_hash,
                               std::nullopt, run_steps);
}

// The apply with the context's test hook at each durable point, when one is set.
Result<InstallOutcome, LibraryError> review_apply_hooked(SyncContext& context,
                                                         const std::string& review_id) {
  if (!context.install_hook) return review_apply(context.engine, review_id);
  KESTROM_TRY_ASSIGN(auto session, detail::InstallSession::open(context.engine));
  session->hook_set(context.install_hook);
  return session->review_apply(review_id);
}

}  // namespace

Result<void, SyncError> group_head_reconcile(SyncContext& context, std::string_view group_id,
                                             const fs::path& group_folder,
                                             std::int64_t follow_generation,
                                             const contracts::GroupHead& head,
                                             FollowsRunSteps& run_steps) {
  KESTROM_TRY_ASSIGN(contracts::FollowedGroup * found, followed_group_get(context, group_id));
  const contracts::FollowedGroup group = *found;
  const fs::path skill_folder = group_folder / head.skill_id;
  auto folder_text = path_to_text(skill_folder);
  if (!folder_text) return as_sync_failure(std::move(folder_text));

  const auto known = group.skills.find(head.skill_id);
  const bool is_new = known == group.skills.end();
  if (is_new && group.skills.size() >= kGroupSkillRecordsLimit) {
    return unexpected(SyncError::local_conflict(texts::too_many_skills_here()));
  }
  if (is_new) {
    KESTROM_TRY_ASSIGN(
        const TransferSettling settled,
        group_transfer_settle(context, group_id, group_folder, follow_generation, head));
    if (settled == TransferSettling::Adopted) return {};
    if (settled == TransferSettling::AdoptedOtherVersion) {
      // The moved folder is the skill's now; the head is judged against it as a record.
      return group_head_reconcile(context, group_id, group_folder, follow_generation, head,
                                  run_steps);
    }
  }
  const bool current = !is_new && known->second.status != GroupSkillStatus::Retired &&
                       known->second.generation == follow_generation;

  // Record the head.
  KESTROM_TRY_ASSIGN(found, followed_group_get(context, group_id));
  if (is_new) {
    contracts::GroupSkill fresh;
    fresh.skill_id = head.skill_id;
    fresh.install_name = head.install_name;
    fresh.generation = follow_generation;
    fresh.folder = *folder_text;
    fresh.latest = head;
    fresh.status = GroupSkillStatus::GettingReady;
    found->skills.insert_or_assign(head.skill_id, std::move(fresh));
  } else {
    found->skills.at(head.skill_id).latest = head;
  }

  // The local copy.
  std::optional<contracts::Bundle> local;
  std::optional<std::string> local_hash;
  if (is_new) {
    if (skill_folder_kind(group_folder, head.skill_id)) {
      const std::optional<std::string> hash = takeover_hash(context, group_folder, head.skill_id);
      if (!hash || *hash != head.bundle_hash) {
        return unexpected(SyncError::local_conflict(texts::not_a_recorded_placement(*folder_text)));
      }
      KESTROM_TRY_ASSIGN(contracts::GroupSkill * skill,
                         group_skill_get(context, group_id, head.skill_id));
      skill->generation = follow_generation;
      record_accept(*skill, head, head.bundle_hash);
      return {};
    }
  } else {
    KESTROM_TRY_ASSIGN(local, group_skill_folder_check(context, group, known->second));
    if (local) local_hash = contracts::manifest_digest(local->manifest());
  }

  KESTROM_TRY_ASSIGN(contracts::GroupSkill * skill,
                     group_skill_get(context, group_id, head.skill_id));
  if (current) {
    const bool pending = group_skill_has_pending_write(context.partition->follows, head.skill_id);
    const bool same_revision =
        skill->base && skill->base->current_revision_id == head.current_revision_id;
    if (!local) {
      if (same_revision) base_refresh(*skill, head);
      // A copy the person removed here is not placed again.
      if (pending || same_revision || skill->local_hash) return {};
      return head_install(context, group_id, group_folder, head, local, local_hash, run_steps);
    }
    const std::string& hash = *local_hash;
    if (hash == head.bundle_hash) {
      if (pending) return {};
      record_accept(*skill, head, hash);
      attention_clear(*skill);
      return {};
    }
    if (pending || (same_revision && skill->replaceable_hash != hash)) {
      if (same_revision) base_refresh(*skill, head);
      return {};
    }
    if (skill->local_hash == hash || skill->replaceable_hash == hash) {
      // Unchanged since it was placed, or a copy that may be replaced without asking.
      return head_install(context, group_id, group_folder, head, local, local_hash, run_steps);
    }
    if (skill->kept_hash == hash) return {};
    if (skill->lost_save && skill->conflict_id &&
        skill->lost_save->conflict.conflict_id == *skill->conflict_id &&
        skill->failure_code == texts::kRevisionConflict) {
      return {};
    }
    group_skill_mark_attention(
        context, group_id, head.skill_id,
        group_role_is_editor(group.role) ? texts::kConflictCode : texts::kLocalChanges,
        std::string(texts::kNewerVersionOverChanges));
    return {};
  }

  // No current record: a new head without folder, a retired record or an earlier follow's.
  if (!is_new && local && skill->local_hash != local_hash) {
    if (skill->status == GroupSkillStatus::Retired) {
      skill->failure_code = std::string(texts::kBackInGroup);
      skill->failure_detail = std::string(texts::kBackInGroupDetail);
    }
    return unexpected(SyncError::local_conflict(texts::changes_from_earlier_follow(*folder_text)));
  }
  skill->generation = follow_generation;
  skill->status = GroupSkillStatus::GettingReady;
  attention_clear(*skill);
  skill->hold.reset();
  skill->base.reset();
  skill->merged_conflicts = 0;
  skill->local_hash = local_hash;
  // Not committed here: nothing on disk changed yet, and the install commits the record with its
  // pending apply before the folder changes; a kill before that only meets the head again.
  if (local_hash == head.bundle_hash) {
    KESTROM_TRY_ASSIGN(skill, group_skill_get(context, group_id, head.skill_id));
    record_accept(*skill, head, *local_hash);
    return {};
  }
  return head_install(context, group_id, group_folder, head, local, local_hash, run_steps);
}

namespace {

// The most new heads downloaded and installed as one batch; their bundles are held in memory
// until the batch is installed, at most the context's `group_batch_bytes_held` of files. A group's
// heads (at most 256) fit one batch unless their files pass those bytes, and each batch costs its
// own flushes of the snapshot store and of the library and its own commit: a group of 200 skills
// placed 32 at a time waited for fourteen file-system flushes.
constexpr std::size_t kHeadsTogether = 256;
// The fewest downloaded heads that begin a part while the later ones download: their snapshots
// stored and their reviews made, the part left open for the heads taken after them (3). Each set
// that joins it costs a store and a flush of its own beside the downloads: placing 200 skills of
// 10 files on two cores, four runs of each in turn, a part begun at 60 heads took 1.61 and 2.03
// times cp -r and sync (files shared, all unique) beside 2.01 and 2.08 at 25, 1.74 and 1.92
// beside 1.81 and 2.22 at 10, and 2.13 and 2.42 beside 2.09 and 2.55 at 100.
constexpr std::size_t kHeadsPlacedTogether = 60;
// The most bytes of files of the skills arrived meanwhile whose snapshots a part's installs write
// ahead for the next part.
constexpr std::size_t kSnapshotsAheadBytes = 64 * 1024 * 1024;

// The flush of the snapshots written ahead while a part's staging flush waited, begun as soon as
// that flush has succeeded: it waits for the disk on a thread of its own while the part's installs
// finish, where the next part's store would wait for it. Its folders are handed on durable only
// when it succeeded; otherwise, or unless handed on, they are removed.
class SnapshotsAheadFlush {
 public:
  explicit SnapshotsAheadFlush(EngineState& engine) : held_(engine) {}
  SnapshotsAheadFlush(const SnapshotsAheadFlush&) = delete;
  SnapshotsAheadFlush& operator=(const SnapshotsAheadFlush&) = delete;
  ~SnapshotsAheadFlush() { join(); }
  // Flushes `written` (written after every flush that has begun succeeded, the last one included).
  void begin(SnapshotsAhead written) {
    join();
    if (written.empty()) return;
    held_.ahead.absorb(std::move(written));
    thread_ = std::thread([this, set = held_.ahead.flush_set(held_.engine)] {
      platform::WorkerPool own(platform::worker_helpers_waiting(), 0);
      failed_ = !platform::flush_file_sets({set}, own);
    });
  }
  // The folders once the flush is done, marked durable; none when it failed (and then no folder
  // written before it is one a later flush can vouch for).
  std::optional<SnapshotsAhead> take() {
    join();
    if (failed_) {
      discard();
      failed_ = false;
      return std::nullopt;
    }
    if (!held_.ahead.empty()) held_.ahead.durable_mark();
    return std::exchange(held_.ahead, {});
  }
  // After a failed flush of the caller's none of the folders is one a later flush can vouch for.
  void discard() {
    join();
    held_.discard();
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  SnapshotsAheadHeld held_;
  std::thread thread_;
  bool failed_ = false;  // written by thread_, read once it is joined
};

std::uint64_t manifest_bytes(const contracts::ValidatedManifest& manifest) {
  std::uint64_t bytes = 0;
  for (const auto& entry : manifest.files()) bytes += entry.size;
  return bytes;
}

// A download failure after which no further head of the pass is asked for.
bool download_failure_stops(const SyncError& error) {
  return follows_error_ends_run(error) || error.kind() == SyncError::Kind::Unavailable ||
         error.kind() == SyncError::Kind::Transport;
}

SyncError install_failure(LibraryError error) {
  if (error.kind() == LibraryErrorKind::Conflict) return SyncError::local_conflict(error.message());
  return SyncError::local(std::move(error));
}

using HeadsPlaced = std::map<std::string, std::optional<SyncError>>;

// (1) The heads a batch took, each with its index in `heads` (where a batch cut short starts
// again), and their records, which join the loaded document only once their downloads are taken.
struct HeadsTaken {
  std::vector<std::pair<const contracts::GroupHead*, std::size_t>> recorded;
  std::map<std::string, contracts::GroupSkill> unrecorded;
  std::size_t next = 0;  // the first head after the batch
};

// (1) The batch's heads from `next` on; a head that has anything here is judged alone. A record
// joins the loaded document only once its head's download is taken, so a part's commit stores the
// records of its own heads (and of failed downloads) and none of those still downloading: a kill
// leaves every later head new, to be placed together again.
Result<HeadsTaken, SyncError> new_heads_take(SyncContext& context, std::string_view group_id,
                                             const fs::path& group_folder,
                                             std::int64_t follow_generation,
                                             std::span<const contracts::GroupHead> heads,
                                             std::size_t next) {
  HeadsTaken taken;
  for (; next < heads.size() && taken.recorded.size() < kHeadsTogether; ++next) {
    const contracts::GroupHead& head = heads[next];
    KESTROM_TRY_ASSIGN(contracts::FollowedGroup * found, followed_group_get(context, group_id));
    if (found->skills.contains(head.skill_id) || taken.unrecorded.contains(head.skill_id) ||
        found->skills.size() + taken.unrecorded.size() >= kGroupSkillRecordsLimit ||
        context.partition->follows.transfers.contains(head.skill_id) ||
        skill_folder_kind(group_folder, head.skill_id)) {
      continue;
    }
    auto folder_text = path_to_text(group_folder / head.skill_id);
    if (!folder_text) continue;
    contracts::GroupSkill fresh;
    fresh.skill_id = head.skill_id;
    fresh.install_name = head.install_name;
    fresh.generation = follow_generation;
    fresh.folder = std::move(*folder_text);
    fresh.latest = head;
    fresh.status = GroupSkillStatus::GettingReady;
    taken.unrecorded.insert_or_assign(head.skill_id, std::move(fresh));
    taken.recorded.push_back({&head, next});
  }
  taken.next = next;
  return taken;
}

// (2)-(5) One batch's files on the download threads (most of a new skill's time is its
// requests), and while the later ones still download, the skills already here stored and reviewed
// in an open part, which the skills arriving later join (2c); once the downloads end, the part's
// snapshots, reviews and pending applies in one commit, then its installs. A part placed inside a
// caller's transaction is not left open: its installs write the snapshots of the skills arrived
// meanwhile before their staging flush, so the next part only writes their rows. A store that
// fails vouches for nothing: each review of its part then stores its own bundle. Each step of a
// part is one member; what the steps share lives here.
class NewHeadsBatch {
 public:
  NewHeadsBatch(SyncContext& context, std::string_view group_id, const fs::path& group_folder,
                FollowsRunSteps& run_steps, detail::InstallSession& session, HeadsTaken& taken,
                HeadsPlaced& out)
      : context_(context),
        group_id_(group_id),
        group_folder_(group_folder),
        run_steps_(run_steps),
        session_(session),
        taken_(taken),
        out_(out),
        ahead_(context.engine),
        ahead_flushing_(context.engine),
        trees_(session) {}

  // (2) Downloads the taken heads and places them a part at a time, the last part once all came.
  Result<void, SyncError> downloads_place() {
    std::vector<GroupManifestWanted> wanted;
    for (const auto& [head, index_in_heads] : taken_.recorded) {
      wanted.push_back({head->skill_id, head->current_revision_id, head->bundle_hash});
    }
    KESTROM_TRY(group_revisions_fetch_taking(
        context_, group_id_, wanted,
        [this](std::size_t i, const contracts::ValidatedManifest& manifest) {
          return admit(i, manifest);
        },
        [this](std::size_t i, Result<contracts::Bundle, SyncError> downloaded, NextRevision next,
               const RevisionsArrivedPeek& arrived) {
          return download_take(i, std::move(downloaded), next, arrived);
        }));
    // The last part has no skill after it; bundles an open part could not take make one more.
    while (open_ || !bundles_.empty()) {
      KESTROM_TRY(part_place(revisions_arrived_none, PartDownloads::Ended));
    }
    return {};
  }
  // Whether a download failure stopped the batch: no later head is asked for.
  bool stopped() const { return stopped_; }
  // The index in `heads` where the next batch starts: after the batch, or at the first head past
  // its bytes.
  std::size_t next() const { return cut_at_ ? taken_.recorded[*cut_at_].second : taken_.next; }

 private:
  // Whether the batch's downloads go on after a part is reviewed, or have all been taken.
  enum class PartDownloads { StillDownloading, Ended };

  // What one part carries from step to step.
  struct Part {
    std::optional<Transaction> rows;
    // Each request holds its review's bundle, which the installs stage.
    std::vector<detail::ReviewRequest> requests;
    std::vector<Result<InstallReview, LibraryError>> reviews;
    std::vector<std::string> review_ids;
    std::vector<contracts::PendingGroupApply> applies;
    std::vector<const contracts::Bundle*> review_bundles;
    bool stored = false;  // the rows' transaction committed (or there was none)
    // The store's flush of the rows' snapshots, still waiting for the disk once the reviews are
    // made, and the snapshots written ahead while it waits (2b): the rows' commit waits for it.
    SnapshotsFlushing flushing;
    std::optional<SnapshotsAheadHeld> early;
  };

  Result<void, SyncError> record_take(const std::string& skill_id) {
    const auto found = taken_.unrecorded.find(skill_id);
    if (found == taken_.unrecorded.end()) return {};
    KESTROM_TRY_ASSIGN(contracts::FollowedGroup * group, followed_group_get(context_, group_id_));
    group->skills.insert_or_assign(skill_id, std::move(found->second));
    taken_.unrecorded.erase(found);
    return {};
  }

  // A head past the batch's bytes is met again by the next batch, from its record on, as if this
  // one never asked for it; the first whose manifest arrived always fits.
  bool admit(std::size_t i, const contracts::ValidatedManifest& manifest) {
    const std::uint64_t bytes = manifest_bytes(manifest);
    if (any_admitted_ && bytes_admitted_ + bytes > context_.group_batch_bytes_held) {
      cut_at_ = i;
      return false;
    }
    bytes_admitted_ += bytes;
    any_admitted_ = true;
    return true;
  }

  Result<void, SyncError> download_take(std::size_t i,
                                        Result<contracts::Bundle, SyncError> downloaded,
                                        NextRevision next, const RevisionsArrivedPeek& arrived) {
    // After a failure that stops the downloads, the batch's later heads are left untaken, never
    // recorded, as if never asked for.
    if (stopped_) return {};
    const contracts::GroupHead* head = taken_.recorded[i].first;
    KESTROM_TRY(record_take(head->skill_id));
    if (!downloaded) {
      stopped_ = download_failure_stops(downloaded.error());
      out_.emplace(head->skill_id, std::move(downloaded).error());
      return {};
    }
    part_heads_.push_back(head);
    bundles_.push_back(std::move(*downloaded));
    // A part is begun, or joined by what arrived while its last reviews were made (2c), once the
    // sync thread has taken every bundle already here: downloads that run ahead of the reviews
    // fill fewer, larger sets, each costing its own store and flush.
    if (next == NextRevision::Arrived) return {};
    if (!open_ && bundles_.size() < kHeadsPlacedTogether) return {};
    return part_place(arrived, PartDownloads::StillDownloading);
  }

  // The snapshots of the skills arrived and not taken yet, written ahead of their part; none when
  // they cannot be written, and then that part stores them itself. A bundle written ahead before
  // has its folder, and is passed over.
  SnapshotsAhead snapshots_ahead_write(const RevisionsArrivedPeek& arrived) {
    const std::vector<const contracts::Bundle*> next_bundles = arrived(kSnapshotsAheadBytes);
    if (next_bundles.empty()) return {};
    auto written = snapshots_write_ahead(context_.engine, next_bundles, session_.workers());
    return written ? std::move(*written) : SnapshotsAhead{};
  }

  Result<void, SyncError> part_place(const RevisionsArrivedPeek& arrived,
                                     PartDownloads downloading) {
    if (!open_) {
      if (bundles_.empty()) return {};
      // Installs a kill left unsettled are settled before the rows' transaction, inside which
      // their own commits could not run, and before the reviews look at their destinations.
      if (auto settled = session_.operations_settle(); !settled) {
        return as_sync_failure(std::move(settled));
      }
      auto opened = std::make_unique<Part>();
      KESTROM_TRY(part_reviews_make(arrived, *opened));
      open_ = std::move(opened);
    } else if (!bundles_.empty()) {
      // (2c) The bundles taken since join the open part once its last store's flush is done;
      // after a failed one they wait for the next part, and this part meets that failure at its
      // commit.
      if (part_store_flush_wait(*open_)) KESTROM_TRY(part_reviews_make(arrived, *open_));
    }
    // (2c) Left open while the batch still downloads: the bundles taken meanwhile join it.
    if (open_->rows && downloading == PartDownloads::StillDownloading) return {};
    const std::unique_ptr<Part> placing = std::move(open_);
    Part& part = *placing;
    KESTROM_TRY(part_applies_record(part));
    if (part.review_ids.empty()) {
      if (!part.rows) return {};
      // After a failed flush no row of the part is kept, as when its store vouches for nothing.
      if (!part_store_flush_wait(part)) {
        part.rows.reset();
        return {};
      }
      return part.rows->commit().transform_error(
          [](LibraryError error) { return SyncError::local(std::move(error)); });
    }
    KESTROM_TRY(part_applies_commit(part));
    auto applied = part_installs_apply(arrived, part);
    return part_outcomes_settle(std::move(applied), part);
  }

  // (2a) One commit stores the part's snapshot rows, the reviews naming them, its pending applies
  // and its installs' "intent" records, before any folder of the part is made: a kill inside its
  // installs is settled from the reviews' own states. It waits for the snapshots' files to be
  // durable (written ahead and flushed by the last part's staging flush, or flushed while the
  // reviews, the pending applies and the installs' checks and "intent" records are written: only
  // the commit waits for that flush), so no committed row names a snapshot a crash could lose.
  // (2b) While that flush waits, the snapshots of the skills arrived meanwhile are written ahead:
  // the flush does not cover them, the staging flush of (4a) does, or the store of the set they
  // join (2c), whose own flush begins after them.
  // (2c) A part's rows stay uncommitted while the batch still downloads; each set of bundles
  // taken meanwhile is stored and reviewed in the same transaction once the flush of the set
  // before it has succeeded, so the commit's wait for the last flush covers every set's files.
  Result<void, SyncError> part_reviews_make(const RevisionsArrivedPeek& arrived, Part& part) {
    StateStore& store = context_.engine.store();
    platform::WorkerPool& workers = session_.workers();
    std::vector<const contracts::Bundle*> held;
    for (const contracts::Bundle& bundle : bundles_) held.push_back(&bundle);
    if (!store.in_transaction()) {
      if (auto begun = store.begin(TransactionMode::Immediate))
        part.rows.emplace(std::move(*begun));
    }
    // The snapshots written during the last part's staging flush, made durable since by a flush
    // of their own, need only their rows.
    if (std::optional<SnapshotsAhead> flushed = ahead_flushing_.take()) {
      ahead_.ahead.absorb(std::move(*flushed));
    } else {
      trees_.discard();  // (9)
    }
    auto stored = part.rows ? snapshots_store_flushing(context_.engine, held, workers,
                                                       part.flushing, &ahead_.ahead)
                            : snapshots_store_together(context_.engine, held, workers);
    // The heads already reviewed in this part come first in part_heads_.
    const std::size_t first = part.requests.size();
    for (std::size_t i = 0; i < bundles_.size(); ++i) {
      part.requests.push_back({ReviewSource::in_memory(std::move(bundles_[i])),
                               group_folder_.string(), part_heads_[first + i]->skill_id,
                               std::string(kManagedRootKind)});
    }
    held.clear();
    bundles_.clear();
    const std::span<const detail::ReviewRequest> requests(part.requests.data() + first,
                                                          part.requests.size() - first);
    auto made = session_.review_create_batch(requests, stored ? &*stored : nullptr);
    // (9) The set's install trees first: its installs wait for them, the next set's store does not
    // wait for its snapshots. (2b)
    part.early.emplace(context_.engine);
    if (part.flushing.running() && made) trees_ahead_write(requests, *made);
    if (part.flushing.running()) part.early->ahead = snapshots_ahead_write(arrived);
    // Reviews made in the open transaction wait for the flush only at its commit (3), so the
    // pending applies, the installs' checks and their "intent" records are written while the disk
    // works. Reviews that failed (or a statement that ended the transaction) keep no row of the
    // part: once the flush is done the reviews are made again without it, each storing its own
    // bundle, as after a failed flush.
    // The rollback takes the reviews made earlier in the part with it: all are made again.
    if (part.rows && !(made && store.in_transaction())) {
      (void)part_store_flush_wait(part);
      part.rows.reset();
      part.reviews.clear();
      made = session_.review_create_batch(part.requests, nullptr);
    }
    if (!made) return as_sync_failure(std::move(made));
    std::move(made->begin(), made->end(), std::back_inserter(part.reviews));
    return {};
  }

  // (9) The install trees of the skills just reviewed, written while their store's flush waits,
  // for the part's installs to take in whole; a skill whose review failed gets none. None at all
  // when the group folder lies on another file system than the engine's state: a tree cannot be
  // renamed there, and its installs would write every file again.
  void trees_ahead_write(std::span<const detail::ReviewRequest> requests,
                         const std::vector<Result<InstallReview, LibraryError>>& reviews) {
    if (!trees_renamable_) {
      auto folder = platform::root_open(group_folder_.string());
      trees_renamable_ =
          folder && folder->identity().volume == context_.engine.root().identity().volume;
    }
    if (!*trees_renamable_) return;
    std::vector<const contracts::Bundle*> bundles;
    for (std::size_t i = 0; i < requests.size() && i < reviews.size(); ++i) {
      if (reviews[i] && requests[i].source.bundle) bundles.push_back(&*requests[i].source.bundle);
    }
    if (!bundles.empty()) trees_.write(bundles);
  }

  // The store's flush of the part's snapshots, waited for before the rows naming them commit. A
  // flush that failed may have met the write-back error of a folder written ahead before or while
  // it ran, which no later flush would report again: those are handed to no store, and no row of
  // the part commits (its heads meet the failure, and a later pass places them). (9) Nor is any
  // install tree written ahead handed to the installs.
  Result<void, LibraryError> part_store_flush_wait(Part& part) {
    Result<void, LibraryError> flushed = part.flushing.wait();
    if (flushed) {
      if (part.early) ahead_.ahead.absorb(std::exchange(part.early->ahead, {}));
    } else {
      ahead_.discard();
      trees_.discard();
    }
    part.early.reset();
    return flushed;
  }

  // (3) Each pending apply, in the same commit; a head whose review failed, or whose folder
  // appeared meanwhile, meets that failure as its own.
  Result<void, SyncError> part_applies_record(Part& part) {
    for (std::size_t i = 0; i < part.reviews.size(); ++i) {
      const contracts::GroupHead& head = *part_heads_[i];
      Result<InstallReview, LibraryError>& review = part.reviews[i];
      if (!review) {
        out_.emplace(head.skill_id, install_failure(std::move(review).error()));
        continue;
      }
      // The folder must still be absent, as when the head was taken.
      if (skill_folder_kind(group_folder_, head.skill_id)) {
        out_.emplace(head.skill_id,
                     SyncError::local_conflict(texts::changed_while_updating(head.install_name)));
        continue;
      }
      contracts::PendingGroupApply apply{review->review_id, head, review->bundle_hash,
                                         std::nullopt};
      KESTROM_TRY_ASSIGN(contracts::GroupSkill * skill,
                         group_skill_get(context_, group_id_, head.skill_id));
      skill->pending_apply = apply;
      part.review_ids.push_back(review->review_id);
      part.review_bundles.push_back(
          part.requests[i].source.bundle ? &*part.requests[i].source.bundle : nullptr);
      part.applies.push_back(std::move(apply));
    }
    // Heads taken after a failed flush wait for the next part with their bundles.
    part_heads_.erase(part_heads_.begin(),
                      part_heads_.begin() + static_cast<std::ptrdiff_t>(part.reviews.size()));
    return {};
  }

  // A transaction rolled back took the part's pending applies with it: none is left in the loaded
  // document to name a review that was never stored.
  void part_applies_forget(const Part& part) {
    for (const contracts::PendingGroupApply& apply : part.applies) {
      if (contracts::GroupSkill* skill =
              group_skill_find(context_, group_id_, apply.head.skill_id)) {
        skill->pending_apply.reset();
      }
    }
  }

  // (3) Inside the open transaction the document's rows join it, stored only with its commit.
  Result<void, SyncError> part_applies_commit(Part& part) {
    if (auto committed = sync_commit(context_); !committed) {
      if (part.rows) part_applies_forget(part);
      return unexpected(std::move(committed).error());
    }
    return {};
  }

  // (4) The part's installs together. (4a) The snapshots written ahead so far (2b) join the
  // staging flush, which makes them durable with the staged files; only after it has succeeded
  // are they marked durable, and only the next part's commit writes rows naming them. (4b) While
  // it waits, the snapshots of the skills arrived since are written: it does not cover them, so
  // once it has succeeded a flush of their own begins, which waits for the disk while the installs
  // finish; the next part takes them durable when that flush succeeded, and none of them
  // otherwise.
  Result<std::vector<Result<InstallOutcome, LibraryError>>, LibraryError> part_installs_apply(
      const RevisionsArrivedPeek& arrived, Part& part) {
    detail::BatchCommits commits;
    part.stored = !part.rows;
    if (part.rows) {
      // The installs were settled before the transaction began.
      commits.intents_commit = [this, &part]() -> Result<void, LibraryError> {
        // (2a) No committed row names a snapshot a crash could lose.
        KESTROM_TRY(part_store_flush_wait(part));
        auto committed = part.rows->commit();
        part.rows.reset();
        part.stored = committed.has_value();
        return committed;
      };
    }
    SnapshotsAheadHeld later(context_.engine);
    commits.staged_flush_joined = [this]() -> std::vector<platform::FlushSet> {
      if (ahead_.ahead.empty()) return {};
      return {ahead_.ahead.flush_set(context_.engine)};
    };
    commits.staged_flush_meanwhile = [&] { later.ahead = snapshots_ahead_write(arrived); };
    commits.staged_flush_done = [&] {
      ahead_.ahead.durable_mark();
      ahead_flushing_.begin(std::exchange(later.ahead, {}));
    };
    commits.bundle_in_memory = [&part](std::size_t i) { return part.review_bundles[i]; };
    // The installs' last commit does not wait for the disk: the next part's rows, or the links'
    // journal and the pass's end after the last part, are flushed commits the log writes after it
    // and flushes with it, before any link names the placed folders. Until then a power cut
    // leaves the installs in their "intent" with the bundles in place, finished forward by
    // recovery, and the pending applies committed with the part's rows settle them (2).
    commits.complete_losable_in_power_cut = true;
    // (9)
    commits.trees_ahead = &trees_;
    auto applied = session_.review_apply_batch(part.review_ids, commits);
    // A batch that stopped may have stopped on a failed flush, after which none of the folders
    // written ahead is one a later flush can vouch for.
    if (!applied) {
      ahead_.discard();
      ahead_flushing_.discard();
      trees_.discard();
    }
    return applied;
  }

  // (4) Each outcome settles its record in the loaded document, committed with the next part's
  // pending applies or the pass's own commit. (5) A failed install is rolled back, and its pending
  // apply settled from its review.
  Result<void, SyncError> part_outcomes_settle(
      Result<std::vector<Result<InstallOutcome, LibraryError>>, LibraryError> applied, Part& part) {
    if (!applied && !part.stored) {
      // The batch stopped before its commit: nothing of the part is stored or installed.
      part.rows.reset();
      part_applies_forget(part);
      for (const contracts::PendingGroupApply& apply : part.applies) {
        out_.emplace(apply.head.skill_id, install_failure(applied.error()));
      }
      return {};
    }
    bool any_failed = !applied;
    if (applied) {
      for (std::size_t i = 0; i < part.applies.size(); ++i) {
        const std::string& skill_id = part.applies[i].head.skill_id;
        if ((*applied)[i]) {
          group_apply_settle(context_, group_id_, skill_id, part.applies[i]);
          out_.emplace(skill_id, std::nullopt);
        } else {
          any_failed = true;
          out_.emplace(skill_id, install_failure(std::move((*applied)[i]).error()));
        }
      }
    }
    // (5)
    if (any_failed) KESTROM_TRY(group_applies_recover(context_, run_steps_));
    if (!applied) {
      // The batch stopped before any outcome: each head meets that failure as its own.
      for (const contracts::PendingGroupApply& apply : part.applies) {
        out_.emplace(apply.head.skill_id, install_failure(applied.error()));
      }
    }
    return {};
  }

  SyncContext& context_;
  std::string_view group_id_;
  const fs::path& group_folder_;
  FollowsRunSteps& run_steps_;
  detail::InstallSession& session_;
  HeadsTaken& taken_;
  HeadsPlaced& out_;
  // The downloaded heads not placed yet and their bundles, in the same order.
  std::vector<const contracts::GroupHead*> part_heads_;
  std::vector<contracts::Bundle> bundles_;
  bool stopped_ = false;
  std::uint64_t bytes_admitted_ = 0;
  bool any_admitted_ = false;
  std::optional<std::size_t> cut_at_;
  SnapshotsAheadHeld ahead_;
  SnapshotsAheadFlush ahead_flushing_;
  // (9) The install trees written ahead for the part's skills; what no install took goes to the
  // trash when the batch ends.
  detail::InstallTreesAhead trees_;
  std::optional<bool> trees_renamable_;  // asked once, at the first set's trees
  // A part whose reviews are made and whose rows are not committed, taking in the bundles that
  // arrived meanwhile (2c); dropped unplaced, its rows roll back.
  std::unique_ptr<Part> open_;
};

}  // namespace

Result<std::map<std::string, std::optional<SyncError>>, SyncError> group_new_heads_place(
    SyncContext& context, std::string_view group_id, const fs::path& group_folder,
    std::int64_t follow_generation, std::span<const contracts::GroupHead> heads,
    FollowsRunSteps& run_steps) {
  HeadsPlaced out;
  KESTROM_TRY(require_no_pending_operations(context));
  std::size_t next = 0;
  while (next < heads.size()) {
    KESTROM_TRY_ASSIGN(HeadsTaken taken, new_heads_take(context, group_id, group_folder,
                                                        follow_generation, heads, next));
    auto session = detail::InstallSession::open(context.engine);
    if (!session) return as_sync_failure(std::move(session));
    if (context.install_hook) (*session)->hook_set(context.install_hook);
    NewHeadsBatch batch(context, group_id, group_folder, run_steps, **session, taken, out);
    KESTROM_TRY(batch.downloads_place());
    next = batch.next();
    if (batch.stopped()) break;
  }
  return out;
}

void group_stopped_head_note(SyncContext& context, std::string_view group_id,
                             const fs::path& group_folder, std::int64_t follow_generation,
                             const contracts::GroupHead& head) {
  if (!context.partition) return;
  auto& groups = context.partition->follows.groups;
  const auto group = groups.find(std::string(group_id));
  if (group == groups.end()) return;
  auto& skills = group->second.skills;
  if (const auto known = skills.find(head.skill_id); known != skills.end()) {
    known->second.latest = head;
  }
  if (skills.size() >= kGroupSkillRecordsLimit) return;
  auto folder_text = path_to_text(group_folder / head.skill_id);
  if (!folder_text) return;
  if (takeover_hash(context, group_folder, head.skill_id) != head.bundle_hash) return;
  contracts::GroupSkill fresh;
  fresh.skill_id = head.skill_id;
  fresh.install_name = head.install_name;
  fresh.generation = follow_generation;
  fresh.folder = *folder_text;
  fresh.latest = head;
  fresh.base = head;
  fresh.local_hash = head.bundle_hash;
  fresh.status = GroupSkillStatus::Installed;
  skills.insert_or_assign(head.skill_id, std::move(fresh));
}

Result<void, SyncError> group_version_install(
    SyncContext& context, std::string_view group_id, const fs::path& group_folder,
    const contracts::GroupHead& head, const contracts::Bundle& bundle,
    const std::optional<std::string>& seen_hash,
    const std::optional<contracts::PendingGroupMerge>& merge, FollowsRunSteps& run_steps) {
  KESTROM_TRY(require_no_pending_operations(context));
  auto review = review_create_for_root_kind(context.engine, ReviewSource::in_memory(bundle),
                                            group_folder.string(), head.skill_id,
                                            std::string(kManagedRootKind));
  if (!review) return as_sync_failure(std::move(review));

  // The folder as it is now must be the one the decision saw.
  std::optional<std::string> now_hash;
  auto current = skill_folder_bundle_only(context.engine, group_folder.string(), head.skill_id);
  if (current) {
    now_hash = contracts::manifest_digest(current->manifest());
  } else if (skill_folder_kind(group_folder, head.skill_id)) {
    return as_sync_failure(std::move(current));
  }
  if (now_hash != seen_hash) {
    return unexpected(SyncError::local_conflict(texts::changed_while_updating(head.install_name)));
  }

  contracts::PendingGroupApply apply{review->review_id, head,
                                     contracts::manifest_digest(bundle.manifest()), merge};
  KESTROM_TRY_ASSIGN(contracts::GroupSkill * skill,
                     group_skill_get(context, group_id, head.skill_id));
  skill->pending_apply = apply;
  if (!merge) skill->status = GroupSkillStatus::GettingReady;
  // The pending apply is durable before the folder changes: a kill inside the apply is settled
  // from the review's state, not guessed.
  KESTROM_TRY(sync_commit(context));

  auto applied = review_apply_hooked(context, review->review_id);
  if (applied) {
    group_apply_settle(context, group_id, head.skill_id, apply);
    // A merge's caller records what it carried and commits it.
    if (merge) return sync_commit(context);
    // The settled record rides on the next commit (the next head's pending apply, or the pass's
    // own): a kill before it leaves the committed pending apply, which group_applies_recover
    // settles from the review's state, so a group of many new skills is not one commit of the
    // whole partition per skill more.
    return {};
  }
  KESTROM_TRY(group_applies_recover(context, run_steps));
  if (applied.error().kind() == LibraryErrorKind::Conflict) {
    return unexpected(SyncError::local_conflict(applied.error().message()));
  }
  return as_sync_failure(std::move(applied));
}

void group_apply_settle(SyncContext& context, std::string_view group_id, std::string_view skill_id,
                        const contracts::PendingGroupApply& apply) {
  // A merged result is recorded by the merge, which knows what it carried.
  if (apply.merge) {
    group_merge_record(context, group_id, skill_id, apply.head, apply.bundle_hash, *apply.merge);
    return;
  }
  contracts::GroupSkill* skill = group_skill_find(context, group_id, std::string(skill_id));
  if (skill == nullptr) return;
  skill->pending_apply.reset();
  record_accept(*skill, apply.head, apply.bundle_hash);
  attention_clear(*skill);
  skill->hold.reset();
}

Result<std::string, SyncError> group_skill_share(SyncContext& context, std::string_view group_id,
                                                 std::string_view skill_id) {
  const auto refuse = [](std::string_view text) {
    return unexpected(SyncError::local_conflict(std::string(text)));
  };
  if (!contracts::is_uuid(group_id) || !contracts::is_uuid(skill_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidGroupOrSkill)));
  }
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.paused) return unexpected(SyncError::paused());
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = partition->follows.groups.find(std::string(group_id));
  if (found == partition->follows.groups.end() || !found->second.grant) {
    return refuse(texts::kGroupNotFollowed);
  }
  const contracts::FollowedGroup group = found->second;
  const auto known = group.skills.find(std::string(skill_id));
  if (known == group.skills.end()) return refuse(texts::kSkillNotHere);
  const contracts::GroupSkill& skill = known->second;
  auto exclusions = account_sync_exclusions(context);
  if (!exclusions) return as_sync_failure(std::move(exclusions));
  if (exclusions->groups.contains(std::string(group_id)) ||
      exclusions->skills.contains({std::string(group_id), std::string(skill_id)})) {
    return refuse(texts::kSkillStoppedHere);
  }
  if (!skill.hold) return refuse(texts::kNoChangeWaiting);
  const bool settled_status = skill.status == GroupSkillStatus::Installed ||
                              skill.status == GroupSkillStatus::SavedHere ||
                              skill.status == GroupSkillStatus::NeedsAttention;
  if (skill.generation != group.grant->generation || skill.pending_apply || !settled_status) {
    return refuse(texts::kNotSyncedHereNow);
  }
  if (!group_role_is_editor(group.role) || !group.membership_version ||
      !context.group_editing_permitted) {
    return refuse(texts::kOnlyEditorsShare);
  }
  if (group_skill_has_pending_write(partition->follows, skill_id)) {
    return refuse(texts::kChangeBeingSent);
  }
  KESTROM_TRY_ASSIGN(const std::optional<contracts::Bundle> bundle,
                     group_skill_folder_check(context, group, skill));
  if (!bundle) return refuse(texts::kFolderMissing);
  const std::string hash = contracts::manifest_digest(bundle->manifest());
  if (skill.kept_hash != hash) return refuse(texts::kChangedSinceChecked);
  if (skill.local_hash == hash || skill.latest.bundle_hash == hash) {
    return refuse(texts::kNoChangeLeft);
  }
  if (std::ranges::none_of(bundle->manifest().files(),
                           [](const auto& entry) { return entry.path == "SKILL.md"; })) {
    return refuse(texts::kInvalidSkillDetail);
  }
  // Scanned again: the folder may hold more than when the question was asked, and only the
  // person's answer to the key question lets a finding through.
  if (skill.hold != texts::kSensitiveContent &&
      skill_has_sensitive_content(context, *bundle, skill.local_hash)) {
    group_skill_hold(context, group_id, skill_id, texts::kSensitiveContent, hash);
    KESTROM_TRY(sync_commit(context));
    return refuse(texts::kSensitiveQuestion);
  }
  const contracts::EditorAuthority authority{*group.membership_version, group.grant->generation};
  KESTROM_TRY_ASSIGN(std::string id, group_save_enqueue(context, group, skill, *bundle, authority));
  KESTROM_TRY(sync_commit(context));
  return id;
}

}  // namespace kestrom::core
