// The queue's shared pieces. A renewal gives an operation a new identity on the service (upload,
// revision, keys) and forgets every answer of its former attempts at once.
#include "sync/queue_helpers.hpp"

#include <algorithm>
#include <set>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/removals.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;

// The receiving half of this engine, behind the seams sending calls; a context may carry its own
// (tests count and fault the requests that way).
class ReceivingHalfDownloads final : public SkillDownloads {
 public:
  Result<contracts::CloudSkill, SyncError> cloud_skill_get(SyncContext& context,
                                                           std::string_view path) override {
    // The qualified name reaches the free function; unqualified, it would find this member first
    // and call itself without end. The other overrides of both classes are qualified for the same
    // reason.
    return core::cloud_skill_get(context, path);
  }
  Result<contracts::Upload, SyncError> upload_get(SyncContext& context,
                                                  std::string_view path) override {
    return core::upload_get(context, path);
  }
  Result<contracts::OperationReceipt, SyncError> operation_receipt_fetch(
      SyncContext& context, std::string_view path) override {
    return core::operation_receipt_fetch(context, path);
  }
  Result<contracts::Bundle, SyncError> revision_bundle_fetch(
      SyncContext& context, std::string_view skill_id, std::string_view revision_id,
      std::span<const contracts::Bundle> reuse) override {
    return core::revision_bundle_fetch(context, skill_id, revision_id, reuse);
  }
};

// Same pattern for removed revisions. Like the class above it holds no data, so one instance can
// serve every context.
class ReceivingHalfRemovedRevisions final : public RemovedRevisions {
 public:
  Result<std::vector<contracts::RemovedRevision>, SyncError> removed_list_fetch(
      SyncContext& context, std::string_view path) override {
    return core::removed_list_fetch(context, path);
  }
  Result<void, SyncError> revision_removed_apply(SyncContext& context, std::size_t queue_index,
                                                 std::string_view key,
                                                 const contracts::RemoteError& error) override {
    return core::revision_removed_apply(context, queue_index, key, error);
  }
};

// Gives the context's own implementation if it carries one, otherwise a function-local static
// built on first use. That fallback is shared by every context without its own and lives until the
// program ends.
SkillDownloads& downloads_seam(SyncContext& context) {
  static ReceivingHalfDownloads receiving_half;
  return context.downloads ? *context.downloads : receiving_half;
}

RemovedRevisions& removed_revisions_seam(SyncContext& context) {
  static ReceivingHalfRemovedRevisions receiving_half;
  return context.removed_revisions ? *context.removed_revisions : receiving_half;
}

// Unlike the two seams above there is no fallback: a context without cycle steps gets a recovery
// error. On success the pointer is not null, so a caller needs no test of its own.
Result<SyncCycleSteps*, SyncError> cycle_steps_seam(SyncContext& context) {
  if (!context.cycle_steps) {
    return unexpected(SyncError::recovery_required(std::string(texts::kCycleStepsMissing)));
  }
  return context.cycle_steps;
}

Result<contracts::Bundle, SyncError> snapshot_manifest_load(SyncContext& context,
                                                            std::string_view bundle_hash) {
  // This pool lives for one call. A caller that already has workers passes them to the overload
  // below and is spared the setup.
  platform::WorkerPool workers(platform::worker_helpers_default());
  return snapshot_manifest_load(context, bundle_hash, workers);
}

namespace {

// The queued bundle as the drain hands it on: proven to be the one its hash names.
Result<contracts::Bundle, SyncError> queued_bundle_proven(
    Result<contracts::Bundle, LibraryError> bundle, std::string_view bundle_hash) {
  // The load error becomes a recovery error that keeps the library's message. It must be handled
  // before the digest test, which reads the bundle.
  if (!bundle) {
    return unexpected(SyncError::recovery_required(
        texts::queued_snapshot_unreadable(bundle_hash, bundle.error().message())));
  }
  // Being stored under a hash does not prove the content: the digest is computed again from the
  // manifest that was read, and a difference stops the bundle here before any step sends it.
  if (contracts::manifest_digest(bundle->manifest()) != bundle_hash) {
    return unexpected(SyncError::recovery_required(texts::queued_snapshot_damaged(bundle_hash)));
  }
  return std::move(*bundle);
}

// The most bytes of files one bundle loaded ahead holds: it stands in memory beside the one
// being sent.
constexpr std::uint64_t kBundleAheadBytes = 64ull << 20;

}  // namespace

Result<contracts::Bundle, SyncError> snapshot_manifest_load(SyncContext& context,
                                                            std::string_view bundle_hash,
                                                            platform::WorkerPool& workers) {
  return queued_bundle_proven(snapshot_load(context.engine, bundle_hash, workers), bundle_hash);
}

// The running task uses alone_ by reference, so it has to end before the members are destroyed.
QueuedBundleAhead::~QueuedBundleAhead() {
  if (loading_) loading_->wait();
}

// Begins loading one bundle in the background, as a best effort without an error to report: when
// the manifest cannot be read or the files are too large, nothing is started and take answers
// nullopt for that hash.
void QueuedBundleAhead::start(SyncContext& context, std::string_view bundle_hash) {
  // A second call for the same hash keeps the load that is running or finished instead of starting
  // over.
  if (loading_ && hash_ == bundle_hash) return;
  // Another bundle is wanted now. The former task must end first, as both would work with alone_;
  // its result is dropped unread.
  if (loading_) loading_->wait();
  // Cleared before the early returns below. hash_ may still name the former bundle then, but take
  // tests loading_ first and hands out nothing.
  loading_.reset();
  // Read on the caller's thread, so the task needs only the engine's root and never the context
  // itself.
  auto manifest = snapshot_manifest_read(context.engine, bundle_hash);
  if (!manifest) return;
  std::uint64_t bytes = 0;
  for (const auto& entry : manifest->files()) bytes += entry.size;
  // The limit is 67,108,864 bytes of files as the manifest gives their sizes. A bundle of exactly
  // that size is still loaded ahead, one byte more is not.
  if (bytes > kBundleAheadBytes) return;
  hash_ = std::string(bundle_hash);
  // The hash and the manifest belong to the task, the root and the pool are only referenced: the
  // engine's root must outlive the load. The lambda is mutable because it moves the manifest out
  // of its own capture.
  loading_ =
      std::async(std::launch::async, [&root = context.engine.root(), &workers = alone_,
                                      hash = hash_, manifest = std::move(*manifest)]() mutable {
        platform::current_thread_yield_to_wakers();
        return queued_bundle_files_load(root, hash, std::move(manifest), workers);
      });
}

// The work of the background task, with the same proof of the hash as a direct load. The reason of
// a failure is dropped: an unreadable and a damaged snapshot both give nullopt.
std::optional<contracts::Bundle> queued_bundle_files_load(const platform::RootHandle& root,
                                                          const std::string& bundle_hash,
                                                          contracts::ValidatedManifest manifest,
                                                          platform::WorkerPool& workers) {
  auto bundle = queued_bundle_proven(
      snapshot_files_load(root, bundle_hash, std::move(manifest), workers), bundle_hash);
  return bundle ? std::optional<contracts::Bundle>(std::move(*bundle)) : std::nullopt;
}

// Hands the bundle over once, waiting for the load if it still runs. A request for another hash
// returns at once and leaves the running load in place.
std::optional<contracts::Bundle> QueuedBundleAhead::take(std::string_view bundle_hash) {
  if (!loading_ || hash_ != bundle_hash) return std::nullopt;
  // get leaves the future without a state, so the reset has to follow: a later wait in start or in
  // the destructor needs a valid future.
  auto bundle = loading_->get();
  loading_.reset();
  return bundle;
}

// The first path is the request's own behind the API base. Creating an upload and acknowledging a
// cursor add a second one that names the device; other requests, such as sending a file or
// finalizing, give one path only.
std::vector<std::string> upload_intent_path(const HostedRequest& request,
                                            std::string_view device_id) {
  std::vector<std::string> paths{std::string(texts::kApiBase) + request.path};
  if (request.path == texts::kUploadsPath) {
    paths.push_back(std::string(texts::kApiBase) + std::string(texts::kUploadsPath) +
                    std::string(texts::kUploadCreatorQuery) + std::string(device_id));
  } else if (request.path == texts::kAckPath) {
    paths.push_back(std::string(texts::kApiBase) + std::string(texts::kDevicesAckPrefix) +
                    std::string(device_id) + std::string(texts::kAckSuffix));
  }
  return paths;
}

// Accepts an upload's status only if it names the upload, skill and revision of this operation,
// carries one of the three known states and lists plausible missing files. Every deviation gives
// the same protocol error, and nothing is changed.
Result<void, SyncError> upload_status_check(const contracts::Upload& upload,
                                            const PendingOperation& operation,
                                            std::size_t file_count) {
  const auto mismatch = [] {
    return unexpected(SyncError::protocol(std::string(texts::kUploadStatusMismatch)));
  };
  if (upload.upload_id != operation.upload_id || upload.skill_id != operation.skill_id ||
      upload.revision_id != operation.revision_id) {
    return mismatch();
  }
  if (upload.status != texts::kUploadPending && upload.status != texts::kUploadComplete &&
      upload.status != texts::kUploadFinalized) {
    return mismatch();
  }
  std::set<std::int64_t> seen;
  // Indices run from 0 to file_count - 1, each at most once. With 3 files, 0 and 2 pass, while 3,
  // -1 or a second 2 are refused; with a count of 0 any listed index is. The sign is tested before
  // the cast, which would turn -1 into a huge number.
  for (const std::int64_t index : upload.missing_file_indices) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= file_count ||
        !seen.insert(index).second) {
      return mismatch();
    }
  }
  return {};
}

// Finds the step to go on with from the files still missing. Step 0 creates the upload, step i + 1
// sends file i, and finalize_step closes it. With 3 files finalize_step is 4: missing {2, 1} gives
// step 2, and an empty list gives 4.
Result<std::uint64_t, SyncError> upload_files_check(const contracts::Upload& upload,
                                                    std::uint64_t lowest_step,
                                                    std::uint64_t finalize_step) {
  std::uint64_t next = finalize_step;
  if (!upload.missing_file_indices.empty()) {
    const std::int64_t lowest =
        *std::min_element(upload.missing_file_indices.begin(), upload.missing_file_indices.end());
    // A negative index names no file of the manifest, as one past its end does.
    if (lowest < 0) {
      return unexpected(SyncError::protocol(std::string(texts::kUploadFileOutsideManifest)));
    }
    // The shift by one comes from step 0, which sends no file.
    next = static_cast<std::uint64_t>(lowest) + 1;
    // A file step must lie before the finalizing one: with finalize_step 4, index 3 would give
    // step 4 and so names a file the manifest does not have.
    if (next >= finalize_step) {
      return unexpected(SyncError::protocol(std::string(texts::kUploadFileOutsideManifest)));
    }
  }
  // Progress must go forward. After the answer to step 2 the lowest step is 3; if file 0 is
  // reported missing again, next would be 1. Without this test such answers could keep an upload
  // repeating the same files.
  if (next < lowest_step) {
    return unexpected(SyncError::protocol(std::string(texts::kUploadFileAlreadyAccepted)));
  }
  return next;
}

std::optional<std::string> remote_error_to_json(const contracts::RemoteError& error) {
  // The writer fails only on text that is not UTF-8, which a decoded envelope never holds.
  return contracts::json::to_json(error);
}

// Compares decimal numbers as text, so their size is not bound to an integer type: the longer text
// is greater, and equal lengths are decided by their bytes. "10" is greater than "9", and equal
// texts give false. It holds only for plain digits without leading zeros, as "010" would count as
// greater than "99".
bool sequence_text_greater(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

// Turns the queued operation into a fresh attempt with key_count new keys. The index must lie in
// the queue, otherwise at throws. Only the partition in memory changes; nothing is committed here.
void operation_keys_renew(contracts::Partition& partition, std::size_t index, std::size_t key_count,
                          contracts::RandomSource& random) {
  PendingOperation& operation = partition.queue.at(index);
  // The receipts are found through the old keys, so they go before the keys are cleared.
  for (const std::string& key : operation.keys) partition.receipts.erase(key);
  operation.keys.clear();
  for (std::size_t i = 0; i < key_count; ++i) {
    operation.keys.push_back(contracts::new_random_id(random));
  }
  operation.upload_id = contracts::new_random_id(random);
  operation.revision_id = contracts::new_random_id(random);
  // The new upload has received nothing yet, so the steps start over. The uncertainty and the
  // block belonged to requests under the old keys.
  operation.step = 0;
  operation.uncertain = false;
  operation.blocked.reset();
}

void queue_entry_renew(contracts::Partition& partition, std::size_t index,
                       contracts::RandomSource& random) {
  // The key count is passed by value, so it survives the clearing of the keys it was taken from.
  operation_keys_renew(partition, index, partition.queue.at(index).keys.size(), random);
}

// Counts an operation's renewals while the last of them is at most a day old, and gives 0 for an
// operation without a record. With the last one at 1,000, the count still holds at 86,401,000 and
// becomes 0 one millisecond later.
std::uint32_t upload_renewals_recent(const contracts::Partition& partition,
                                     std::string_view operation_id, std::int64_t now_millis) {
  constexpr std::int64_t kDayMillis = 86'400'000;
  const auto found = partition.upload_renewals.find(std::string(operation_id));
  if (found == partition.upload_renewals.end()) return 0;
  const std::int64_t last = found->second.renewal.last_at;
  // Computed without overflow: a last time ahead of now counts as recent.
  if (now_millis >= last &&
      static_cast<std::uint64_t>(now_millis) - static_cast<std::uint64_t>(last) >
          static_cast<std::uint64_t>(kDayMillis)) {
    return 0;
  }
  return found->second.renewal.count;
}

// Takes a metadata, restore or resolve operation off the queue together with its receipts. True
// means that it was removed and the commit succeeded; false means that the kind is not settled
// here or the entry is no longer at that index.
Result<bool, SyncError> queue_entry_settle(SyncContext& context, std::size_t index,
                                           const PendingOperation& operation) {
  if (operation.kind != OperationKind::Metadata && operation.kind != OperationKind::Restore &&
      operation.kind != OperationKind::Resolve) {
    return false;
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // The index was found earlier and the queue may have moved since, so the id is compared too.
  // Without it another operation could be erased.
  if (index >= partition->queue.size() || partition->queue[index].id != operation.id) return false;
  // The keys are read from the entry itself and go with it, so the receipts are erased first. The
  // operation parameter is not read after the erase, which allows it to be a reference to this
  // very entry.
  for (const std::string& key : partition->queue[index].keys) partition->receipts.erase(key);
  partition->queue.erase(partition->queue.begin() + static_cast<std::ptrdiff_t>(index));
  KESTROM_TRY(sync_commit(context));
  return true;
}

// A blocked entry is passed over and the search goes on, so nullopt means either that no entry has
// this id or that the ones that do are blocked.
std::optional<std::size_t> queue_index_unblocked(const contracts::Partition& partition,
                                                 std::string_view id) {
  for (std::size_t i = 0; i < partition.queue.size(); ++i) {
    if (partition.queue[i].id == id && !partition.queue[i].blocked) return i;
  }
  return std::nullopt;
}

bool bundle_digest_matches(const std::optional<contracts::ValidatedManifest>& manifest,
                           std::string_view hash) {
  return manifest && contracts::manifest_digest(*manifest) == hash;
}

// Gives the text only when second is present and equal to third. The text may be absent itself, so
// nullopt does not tell which of the two was the case.
std::optional<std::string> matching_text(const std::optional<std::string>& text,
                                         const std::optional<std::string>& second,
                                         std::string_view third) {
  if (second && *second == third) return text;
  return std::nullopt;
}

// A given name wins, even an empty one. The cloud record is asked only when there is none, and a
// skill without a record has no name.
std::optional<std::string> cloud_display_name(const contracts::Partition& partition,
                                              const std::optional<std::string>& name,
                                              std::string_view skill_id) {
  if (name) return name;
  const auto found = partition.cloud.find(std::string(skill_id));
  if (found == partition.cloud.end()) return std::nullopt;
  return found->second.metadata.display_name;
}

// Lets through the one code "following"; any other error counts as none.
std::optional<contracts::RemoteError> remote_error_if_following(
    const std::optional<contracts::RemoteError>& error) {
  if (error && error->code == "following") return error;
  return std::nullopt;
}

std::optional<contracts::CloudSkill> cloud_skill_if_active(
    const std::optional<contracts::CloudSkill>& skill) {
  if (skill && skill->state == texts::kSkillActive) return skill;
  return std::nullopt;
}

namespace {

// Over the skills of the granted groups that are neither excluded here nor retired: a group
// without a grant is no longer followed and owes nothing.
template <typename Test>
bool followed_group_skills_any(const std::map<std::string, contracts::FollowedGroup>& groups,
                               const contracts::ExclusionSets& excluded, Test test) {
  for (const auto& [group_id, group] : groups) {
    if (!group.grant) continue;
    for (const auto& [skill_id, skill] : group.skills) {
      if (contracts::exclusions_contain(excluded, group_id, skill_id) ||
          skill.status == contracts::GroupSkillStatus::Retired) {
        continue;
      }
      // The first hit ends the search. Without groups, or when none has a grant, the result is
      // false.
      if (test(skill)) return true;
    }
  }
  return false;
}

}  // namespace

// A conflict shows either as a recorded id or as the failure code of the last attempt. The code is
// compared as an optional, so a skill without a failure does not match.
bool follow_conflicts_pending(const std::map<std::string, contracts::FollowedGroup>& groups,
                              const contracts::ExclusionSets& excluded) {
  return followed_group_skills_any(groups, excluded, [](const contracts::GroupSkill& skill) {
    return skill.conflict_id.has_value() ||
           skill.failure_code == std::optional<std::string>(texts::kCodeRevisionConflict);
  });
}

// True as soon as one followed skill is not settled. A skill installed from revision r1 while the
// group offers r2 counts as work, and so does one on r2 with a failure code.
bool follow_work_pending(const std::map<std::string, contracts::FollowedGroup>& groups,
                         const contracts::ExclusionSets& excluded) {
  return followed_group_skills_any(groups, excluded, [](const contracts::GroupSkill& skill) {
    // Settled: installed without a failure, from the revision the group now offers.
    const bool settled = skill.status == contracts::GroupSkillStatus::Installed &&
                         !skill.failure_code && skill.base &&
                         skill.base->current_revision_id == skill.latest.current_revision_id;
    return !settled;
  });
}

// Finds the binding of an installed skill that uses one of the given local ids. If several do, the
// first in the map's order of skill ids wins. The binding is returned as a copy and does not
// depend on the map afterwards.
std::optional<contracts::LocalBinding> mapped_skill_for_local(
    const std::map<std::string, contracts::SkillState>& mappings,
    std::span<const std::string> local_ids) {
  for (const auto& [skill_id, state] : mappings) {
    // A mapping that is disabled, still has an apply pending or is not installed is skipped. The
    // test for local comes with them, because its id is read below.
    if (!state.enabled || state.pending_apply ||
        state.status != contracts::SkillStatus::Installed || !state.local) {
      continue;
    }
    if (std::find(local_ids.begin(), local_ids.end(), state.local->local_id) != local_ids.end()) {
      return state.local;
    }
  }
  return std::nullopt;
}

}  // namespace kestrom::core
