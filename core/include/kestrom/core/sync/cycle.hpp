// The sync run: one cycle of the signed-in account. It loads the partition, walks a fixed
// sequence of steps (queue upkeep, local reconcile, change feed or paged snapshot, library
// paging, the receive and conflict passes with a queue drain after each, received changes,
// placements, deletion cleanup, removed revisions, acknowledgement) and books its outcome:
// success with the next automatic run, a retry with back-off, or a pause.
//
// The passes that merge revisions (receive pass, conflict pass, superseded-by-merge, follows)
// come through the CyclePasses seam on the context; without one they find nothing to do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/platform/file_watch.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

// Who started a run. Only Scheduled waits for the next automatic run; Manual is the person's.
enum class SyncTrigger : std::uint8_t { Startup = 0, Manual = 1, Scheduled = 2, Hint = 3 };

// "startup", "manual", "scheduled", "hint".
std::string_view sync_trigger_text(SyncTrigger trigger);

// The cycle's follows step, which the groups area supplies (group_follows_attach); a context
// without one follows no group.
class FollowsStep {
 public:
  virtual ~FollowsStep() = default;
  virtual Result<void, SyncError> follows_run(SyncContext& context) = 0;
};

// A group skill its group deleted or removed the person from, which the deletion cleanup may
// take off this computer.
struct GroupCleanupCandidate {
  std::string group_id;
  std::string skill_id;
  contracts::CleanupReason reason = contracts::CleanupReason::DeletedFromGroup;

  bool operator==(const GroupCleanupCandidate&) const = default;
};

// The deletion cleanup's group half, which the groups area supplies (group_follows_attach).
class GroupCleanup {
 public:
  virtual ~GroupCleanup() = default;
  // Takes the candidates' links away, then archives each candidate whose folder still holds what
  // was last placed, raising the context's cleanup count with each; the number archived. Paused
  // when the generation moved; archives before a failure stay, and so does the partition's record
  // of them.
  virtual Result<std::uint64_t, SyncError> group_removals_run(
      SyncContext& context, const GenerationGuard& guard,
      std::span<const GroupCleanupCandidate> candidates) = 0;
};

// The passes of the cycle that merge received revisions with local work.
class CyclePasses {
 public:
  virtual ~CyclePasses() = default;
  // The skills whose queued changes the following drain must leave alone.
  virtual Result<SkillIdSet, SyncError> receive_pass(SyncContext& context) = 0;
  // The skills it merged; the run drains only their operations right after it.
  virtual Result<SkillIdSet, SyncError> conflict_pass(SyncContext& context) = 0;
  virtual Result<void, SyncError> superseded_by_merge(SyncContext& context) = 0;
  virtual Result<void, SyncError> follows_run(SyncContext& context) = 0;
  virtual Result<void, SyncError> revision_merge(
      SyncContext& context, std::string_view skill_id,
      std::span<const contracts::SupersededConflict> superseded, const contracts::Bundle& bundle,
      const contracts::Base& base) = 0;
};

// One cycle of the signed-in account. A Manual run inside a retry wait answers Unavailable
// "waiting until {time}"; every other run inside it succeeds without work.
// A run that did its work but leaves a switched-on skill waiting for the person's recovery review
// answers RecoveryRequired, naming each such skill and the command that settles it; it neither
// pauses sync nor moves the next run.
Result<void, SyncError> sync_run(SyncContext& context, SyncTrigger trigger);

// The retry decision of the run's bookkeeping, the queue drains and the removed-revisions step.
bool sync_run_error_is_retryable(bool partition_loaded, bool needs_snapshot,
                                 const SyncError& error);

// The bookkeeping the queue drain hands an accepted change to, as the run does it.
class CycleBookkeeping final : public SyncCycleSteps {
 public:
  Result<void, SyncError> revision_merge(SyncContext& context, std::string_view skill_id,
                                         std::span<const contracts::SupersededConflict> superseded,
                                         const contracts::Bundle& bundle,
                                         const contracts::Base& base) override;
  void cloud_record_apply(SyncContext& context, const contracts::CloudSkill& skill) override;
  bool sync_error_is_retryable(bool needs_snapshot, const SyncError& error) override;
  void skill_failure_record(SyncContext& context, std::string_view skill_id, std::string_view code,
                            std::string_view detail) override;
};

// Applies one account library record as the service sent it: the mapping's desired revision,
// its deletion state and the cleanup cutoff. Failures are dropped.
void cloud_record_apply(SyncContext& context, const contracts::CloudSkill& skill);

// Records the failure on the skill's mapping in memory (the caller commits).
void mapping_failure_set(SyncContext& context, std::string_view skill_id, std::string_view code,
                         std::string_view detail);
// Clears the failure when the mapping carries exactly this code.
void mapping_failure_clear(SyncContext& context, std::string_view skill_id, std::string_view code);

// ---- deletion cleanup ----

// Creates the signed-in account's cutoff record when the stored map has none.
Result<void, SyncError> cleanup_cutoff_establish(SyncContext& context);
// The cleanup step of the run: the number of skills archived. A preference that cannot be read
// is an error, and nothing is deleted.
Result<std::uint64_t, SyncError> deletion_cleanup_run(SyncContext& context,
                                                      const GenerationGuard& guard);

// ---- the device status report ----

struct DeviceStatus {
  std::optional<std::int64_t> last_completed_sync_at;  // whole seconds
  std::string sync_state;
  std::optional<std::string> failure_code;

  bool operator==(const DeviceStatus&) const = default;
};

// What this device would report now; none when there is nothing to report.
std::optional<DeviceStatus> device_status_compute(SyncContext& context, bool user_paused);
// {"failureCode":...,"lastCompletedSyncAt":...,"syncState":...}
std::string device_status_body(const DeviceStatus& status);
// Sends the status when it changed and the back-off allows; true when the service accepted it.
Result<bool, SyncError> device_status_report(SyncContext& context, bool user_paused);

// ---- what the reconcile hears of the mapped folders between runs ----

// A file watcher over the library roots of the mapped skills, so that a reconcile looks only at
// the folders something changed in since the look that recorded them (the host keeps one on the
// context; without one every run looks at every folder). A root is heard whole only from the
// pass after the one that began to watch it as that very folder; a pass after lost events or a
// watcher failure, and one pass every ten minutes, trusts nothing heard and looks at every folder.
class SyncFolderWatch {
 public:
  using WatcherFactory =
      std::function<Result<std::unique_ptr<platform::FileWatcher>, platform::FileWatchError>(
          platform::FileWatchCallback)>;
  explicit SyncFolderWatch(WatcherFactory factory = platform::file_watcher_create);
  ~SyncFolderWatch();
  SyncFolderWatch(const SyncFolderWatch&) = delete;
  SyncFolderWatch& operator=(const SyncFolderWatch&) = delete;

  // Begins a reconcile pass at `now_millis`: waits until the watcher has handed over every change
  // made before the call, and takes what it heard since the pass before.
  void pass_begin(std::int64_t now_millis);
  // The number of the current pass, which a look made in it is recorded with; never 0.
  std::uint64_t pass() const { return pass_; }
  // Whether the folder `name` of `root` still holds what a look in pass `looked_in` found: the
  // root has been watched as this very folder since before that look, nothing was lost since,
  // and no change was heard in the folder, below it or at the root since the pass before. A
  // root not watched yet (or no longer the same folder) is watched from now on; false then.
  bool folder_unchanged_since(const platform::RootHandle& root, std::string_view name,
                              std::uint64_t looked_in);
  // folder_unchanged_since for a root this watch already watches as `root`, starting no watch:
  // false for any other root.
  bool folder_unchanged_in_watched_root(const platform::RootHandle& root, std::string_view name,
                                        std::uint64_t looked_in) const;

 private:
  struct Root {
    platform::FileIdentity identity;
    // The first pass whose looks it has heard every change since.
    std::uint64_t heard_from_pass = 0;
  };
  void message_take(const platform::FileWatchMessage& message);
  bool heard_in_or_above(const std::string& root, std::string_view name) const;

  WatcherFactory factory_;
  bool watcher_failed_ = false;
  std::uint64_t pass_ = 0;
  std::optional<std::int64_t> full_look_at_;
  std::map<std::string, Root, std::less<>> roots_;
  // What the pass took: the paths heard between the pass before and this one.
  std::set<std::string, std::less<>> taken_;
  std::mutex heard_lock_;
  std::set<std::string, std::less<>> heard_;  // under heard_lock_
  bool lost_ = false;                         // under heard_lock_
  // Last: it is destroyed first, ending the thread that calls message_take.
  std::unique_ptr<platform::FileWatcher> watcher_;
};

// ---- the steps, for the host's tests and tools ----

Result<void, SyncError> changes_page_run(SyncContext& context);
Result<void, SyncError> library_page_run(SyncContext& context, const GenerationGuard& guard);
Result<void, SyncError> snapshot_page_run(SyncContext& context);
Result<void, SyncError> local_reconcile(SyncContext& context, SyncTrigger trigger);
Result<void, SyncError> received_changes_apply(SyncContext& context);
// Queues the acknowledgement of the change cursor unless one is queued already.
Result<void, SyncError> acknowledgement_enqueue(SyncContext& context);

}  // namespace kestrom::core
