// The small pieces the queue drain, its step and its answer handlers share: the queued bundle's
// load, the checks of an upload's state, the receipt paths of a request, the renewal of an
// operation's keys and its counter, the settling of an entry the service already holds, and
// the seams' lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/upload.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/core/sync/upload_checks.hpp"

namespace kestrom::core {

// The context's downloads and revision removals, or the receiving half's own when none is set.
SkillDownloads& downloads_seam(SyncContext& context);
RemovedRevisions& removed_revisions_seam(SyncContext& context);
// The cycle's steps, or RecoveryRequired naming the missing seam.
Result<SyncCycleSteps*, SyncError> cycle_steps_seam(SyncContext& context);

// The bundle of the next upload a drain sends, read and proven on a thread of its own while the
// current operation's requests go out: the upload waits on the service for most of its time,
// and loading each bundle in line with its requests was a tenth of the drain's work. Only its
// manifest row is read on the drain's thread (start), so the state database is used there alone;
// the files are read below the state root on the loader's thread. A bundle loaded ahead is
// handed out only for the very hash it was loaded for, and a load that failed is never handed
// out: the drain loads that bundle in line again and meets the same error as before, so what
// reaches the service and every error stay as an in-line load makes them. The loader proves the
// files on its own thread alone, and gives way to the threads it shares the cores with: it works
// beside the drain's thread, which the upload waits on.
class QueuedBundleAhead {
 public:
  QueuedBundleAhead() = default;
  QueuedBundleAhead(const QueuedBundleAhead&) = delete;
  QueuedBundleAhead& operator=(const QueuedBundleAhead&) = delete;
  // Waits for a load still running: the loader reads the engine's state root.
  ~QueuedBundleAhead();
  // Starts loading the bundle of `bundle_hash` unless it is the one loaded already; a bundle
  // larger than the room kept for one ahead, or whose manifest row cannot be read, is left to
  // the in-line load.
  void start(SyncContext& context, std::string_view bundle_hash);
  // The bundle of `bundle_hash` when it is the one loaded ahead and its load succeeded.
  std::optional<contracts::Bundle> take(std::string_view bundle_hash);

 private:
  platform::WorkerPool alone_{0};
  std::string hash_;
  std::optional<std::future<std::optional<contracts::Bundle>>> loading_;
};

// The files of the queued bundle of `bundle_hash`, whose manifest row the drain's thread read,
// loaded below the state root and proven to be the ones the hash names; for a thread other than
// the drain's, which alone uses the state database. None when a file cannot be read or the bundle
// is not the one named: the drain's in-line load meets the same error.
std::optional<contracts::Bundle> queued_bundle_files_load(const platform::RootHandle& root,
                                                          const std::string& bundle_hash,
                                                          contracts::ValidatedManifest manifest,
                                                          platform::WorkerPool& workers);

// The receipt paths that answer to the request.
std::vector<std::string> upload_intent_path(const HostedRequest& request,
                                            std::string_view device_id);
// Protocol "upload status does not match the intent" unless the upload is the operation's, in
// a known status, with missing indices distinct and below the file count.
Result<void, SyncError> upload_status_check(const contracts::Upload& upload,
                                            const contracts::PendingOperation& operation,
                                            std::size_t file_count);

// Whether `a` is the larger canonical sequence: the longer text, or at equal length the larger
// bytes.
bool sequence_text_greater(std::string_view a, std::string_view b);

// Fresh keys, upload and revision ids in place of the entry's; its old keys' answers dropped;
// back to step 0, neither uncertain nor blocked.
void operation_keys_renew(contracts::Partition& partition, std::size_t index, std::size_t key_count,
                          contracts::RandomSource& random);
void queue_entry_renew(contracts::Partition& partition, std::size_t index,
                       contracts::RandomSource& random);
// Renewals of the operation within the last 24 hours.
std::uint32_t upload_renewals_recent(const contracts::Partition& partition,
                                     std::string_view operation_id, std::int64_t now_millis);

// A metadata, restore or resolve entry at `index` the service already holds: removed with the
// answers of all its keys, and committed. Whether it settled.
Result<bool, SyncError> queue_entry_settle(SyncContext& context, std::size_t index,
                                           const contracts::PendingOperation& operation);

// The index of the first unblocked entry with the id.
std::optional<std::size_t> queue_index_unblocked(const contracts::Partition& partition,
                                                 std::string_view id);

// ---- small functions other steps call
bool bundle_digest_matches(const std::optional<contracts::ValidatedManifest>& manifest,
                           std::string_view hash);
std::optional<std::string> matching_text(const std::optional<std::string>& text,
                                         const std::optional<std::string>& second,
                                         std::string_view third);
std::optional<std::string> cloud_display_name(const contracts::Partition& partition,
                                              const std::optional<std::string>& name,
                                              std::string_view skill_id);
std::optional<contracts::RemoteError> remote_error_if_following(
    const std::optional<contracts::RemoteError>& error);
std::optional<contracts::CloudSkill> cloud_skill_if_active(
    const std::optional<contracts::CloudSkill>& skill);

// Over the skills of the followed groups that hold a grant, neither excluded here nor retired:
// whether one holds a conflict (a conflict id, or the failure "revision_conflict").
bool follow_conflicts_pending(const std::map<std::string, contracts::FollowedGroup>& groups,
                              const contracts::ExclusionSets& excluded);
// Whether one is not settled: installed, without a failure, its base of the same revision as the
// group's latest head.
bool follow_work_pending(const std::map<std::string, contracts::FollowedGroup>& groups,
                         const contracts::ExclusionSets& excluded);

// The local binding of the first mapping, in key order, that is enabled, waits for no apply, is
// installed and is bound to one of the local ids (compared byte for byte).
std::optional<contracts::LocalBinding> mapped_skill_for_local(
    const std::map<std::string, contracts::SkillState>& mappings,
    std::span<const std::string> local_ids);

}  // namespace kestrom::core
