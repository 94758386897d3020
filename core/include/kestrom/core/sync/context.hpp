// The sync engine of one host process: the SyncContext every sync step works on, the seams the
// host implements for it (HostedTransport, CredentialSource, SyncClock), and the client through
// which every hosted-service request of the core passes (ServiceClient with request_execute).
//
// One step has one shape: sync_begin loads the signed-in account's partition into the context,
// the step reads and changes it through loaded_partition, sends through service_send or
// service_get, and writes it back with sync_commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/sync_preferences.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {

namespace detail {
class InstallSession;
}  // namespace detail

class EngineState;
struct SyncContext;
class SkillDownloads;
class RemovedRevisions;
class SyncCycleSteps;
class CyclePasses;
class FollowsStep;
class GroupCleanup;
class SyncFolderWatch;
struct GroupLinksRun;
struct GroupRunReads;
struct GroupRunRowsKept;
struct FollowsListingRead;

// ---- the hosted request and its answer ----

struct HostedRequest {
  std::string method;  // "GET", "PUT", "POST" or "PATCH"
  std::string path;    // under the service's API base, e.g. "/devices/self/status"
  // Ordered by the bytes of the names; inserting a name again replaces its value.
  std::map<std::string, std::string> query;
  std::optional<std::string> body;  // a JSON document
  std::optional<std::string> idempotency_key;
};

struct HostedResponse {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The account and device a request is made for.
struct AccountIdentity {
  std::string account;
  std::string device;
};

struct ServiceCredentials {
  std::string account;
  std::string device;
  std::string access_token;
};

// The host's sender. Sends with the credentials' token and returns the answer whatever its
// status; follows no redirect; refuses an answer without a JSON content type with Protocol
// "non-JSON response (HTTP {status})" unless the status is 429 or 500 to 599; a network failure
// is Transport.
class HostedTransport {
 public:
  virtual ~HostedTransport() = default;
  virtual Result<HostedResponse, SyncError> transport_send(
      const HostedRequest& request, const ServiceCredentials& credentials) = 0;
};

// The host's credentials of an identity: the current ones without network traffic while the
// token is fresh, and a refresh that rotates the token.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual Result<ServiceCredentials, SyncError> credentials_current(
      const AccountIdentity& identity) = 0;
  virtual Result<ServiceCredentials, SyncError> credentials_refresh(
      const AccountIdentity& identity) = 0;
};

class SyncClock {
 public:
  virtual ~SyncClock() = default;
  // Whole milliseconds since the Unix epoch; 0 before it.
  virtual std::int64_t now_millis() const = 0;
  // Uniform in [0, 1): 53 random bits scaled by 2^-53.
  virtual double random_fraction() const = 0;
};

// The system's clock and random source.
const SyncClock& system_sync_clock();

// The sync generation: raised atomically (without the context's lock) by the account change,
// the sign-out and the pause request; a step notes it before its requests and reports Paused
// when it moved.
using SyncGeneration = std::atomic<std::uint64_t>;

// Holds while the counter still equals the value noted when the step began.
struct GenerationGuard {
  const SyncGeneration& counter;
  std::uint64_t expected = 0;

  bool holds() const { return counter.load() == expected; }
};

// The host's transport and credentials, and the identities whose authorization the service has
// refused for good.
class ServiceClient {
 public:
  ServiceClient(std::shared_ptr<HostedTransport> transport,
                std::shared_ptr<CredentialSource> credentials);

  HostedTransport& transport() { return *transport_; }
  CredentialSource& credentials() { return *credentials_; }

  bool identity_signed_out(const AccountIdentity& identity) const;
  void identity_mark_signed_out(const AccountIdentity& identity);
  // Forgets every refused identity; called after every successful sign-in.
  void signed_out_reset();
  // Held from the credential read after a 401 to the end of its refresh, so that requests
  // meeting one expired token on several threads refresh it once.
  std::unique_lock<std::mutex> refresh_turn();

 private:
  std::shared_ptr<HostedTransport> transport_;
  std::shared_ptr<CredentialSource> credentials_;
  // Held only to test, insert or clear a key, never across a credential read or a send.
  mutable std::mutex signed_out_mutex_;
  // Each key is the account id followed by the device id, no separator.
  std::set<std::string> signed_out_;
  std::mutex refresh_mutex_;
};

// Refuses a request that must not leave the computer: Protocol "refusing to send {method}
// {path}". The host's request builder applies it to its own requests too.
Result<void, SyncError> request_check(const HostedRequest& request);

// Checks the request, reads the identity's credentials, sends, and answers one 401 with exactly
// one second attempt (a refresh unless another caller already rotated the token). Sends at most
// twice, refreshes at most once; reads no body and gives no meaning to any status but 401.
// An identity whose second attempt fails for good is marked signed out; from then on its
// requests end at once with SignInRequired.
Result<HostedResponse, SyncError> request_execute(ServiceClient& client,
                                                  const HostedRequest& request,
                                                  const AccountIdentity& identity,
                                                  const GenerationGuard& guard);

// ---- steps the later sync areas supply ----

// Settles the merge a finished apply carried (the revision merge of the sync cycle).
class MergeSettlement {
 public:
  virtual ~MergeSettlement() = default;
  virtual Result<void, SyncError> merged_apply_settle(
      SyncContext& context, std::string_view skill_id, const contracts::PendingMerge& merge,
      const std::optional<contracts::Bundle>& bundle, const contracts::CloudSkill& skill) = 0;
};

// Refreshes the placements of followed groups' skills (the group follows).
class GroupPlacements {
 public:
  virtual ~GroupPlacements() = default;
  virtual Result<void, SyncError> group_placements_refresh(SyncContext& context) = 0;
};

// Reads the account's transfer list page by page into the follow state (the group follows); true
// when the list was read to its end in this run.
class TransferList {
 public:
  virtual ~TransferList() = default;
  virtual Result<bool, SyncError> transfers_fetch(SyncContext& context) = 0;
};

// ---- the context ----

// What was last reported to the service about this device; emptied on account change and
// sign-out.
struct DeviceStatusReportState {
  std::optional<contracts::Reported> last_reported;
  // The key a report keeps until the same report is accepted.
  std::optional<std::string> pending_key;
  // The body of the report that key belongs to.
  std::optional<std::string> pending_body;
};

// A merge found impossible or not allowed: the bundle hashes of its base and local content and the
// account revision it aimed at. The same attempt is not repeated while all three stay.
struct DeclinedMerge {
  std::string base_hash;
  std::string local_hash;
  std::string target_revision_id;

  bool operator==(const DeclinedMerge&) const = default;
};

// A group merge tried for one group skill: its inputs (the installed hash, the folder's digest or
// "" when none was read, the group revision) and whether the same inputs stop the next try.
struct GroupMergeAttempt {
  std::string installed_hash;
  std::string folder_digest;
  std::string group_revision_id;
  bool final = false;

  bool operator==(const GroupMergeAttempt&) const = default;
};

// The change cursor whose acknowledgement the service confirmed, and for whom.
struct ConfirmedAcknowledgement {
  std::string account_id;
  std::string device_id;
  std::string cursor;

  bool operator==(const ConfirmedAcknowledgement&) const = default;
};

// A revision downloaded and checked ahead of the placement run that installs it.
struct DownloadedAhead {
  std::string skill_id;
  std::string revision_id;
  contracts::Bundle bundle;
};

// The one cached revision bundle: an account skill's (key: its skill id) or a group skill's
// (key: "{groupId}/{skillId}"), with the account and the sync generation (raised by every
// account change and sign-out) it was downloaded under.
struct RevisionBundleCacheEntry {
  std::string key;
  std::string revision_id;
  std::string account_id;
  std::uint64_t session_generation = 0;
  contracts::Bundle bundle;
};

struct SyncContext;

// The cached bundle when it was read for this key and revision by the signed-in account in the
// current generation; else null.
const contracts::Bundle* revision_bundle_cached(const SyncContext& context, std::string_view key,
                                                std::string_view revision_id);
// Replaces the entry with this download, for the signed-in account and the current generation;
// signed out, the entry is only cleared.
void revision_bundle_cache_put(SyncContext& context, std::string_view key,
                               std::string_view revision_id, const contracts::Bundle& bundle);

// The loaded partition, held as std::optional holds it, with a count of the ways it was reached
// for change: every door that gives the document to be changed (a non-const `*`, `->` or
// `value()`, an assignment, a reset) raises the count, and only const access leaves it. A count
// equal to the one a commit noted therefore proves the document untouched since that commit
// without comparing it, as long as no reference into it taken before the commit is used to change
// it after (a reference is a door of its own, opened before the count was noted).
class LoadedPartition {
 public:
  LoadedPartition() = default;
  LoadedPartition(const LoadedPartition&) = delete;
  LoadedPartition& operator=(const LoadedPartition&) = delete;

  bool has_value() const { return held_.has_value(); }
  explicit operator bool() const { return held_.has_value(); }
  const contracts::Partition& operator*() const { return *held_; }
  const contracts::Partition* operator->() const { return &*held_; }
  const contracts::Partition& value() const { return held_.value(); }
  contracts::Partition& operator*() { return changed(); }
  contracts::Partition* operator->() { return &changed(); }
  contracts::Partition& value() {
    ++changes_;
    return held_.value();
  }
  LoadedPartition& operator=(contracts::Partition partition) {
    ++changes_;
    ++replacements_;
    held_ = std::move(partition);
    return *this;
  }
  void reset() {
    ++changes_;
    ++replacements_;
    held_.reset();
  }
  // How many times the document was reached for change.
  std::uint64_t changes() const { return changes_; }
  // How many times the document was replaced whole (a load, a reload) or dropped.
  std::uint64_t replacements() const { return replacements_; }

 private:
  contracts::Partition& changed() {
    ++changes_;
    return *held_;
  }
  std::optional<contracts::Partition> held_;
  std::uint64_t changes_ = 0;
  std::uint64_t replacements_ = 0;
};

// What the host gives at construction.
struct SyncContextParts {
  EngineState& engine;
  std::string issuer;
  std::shared_ptr<HostedTransport> transport;
  std::shared_ptr<CredentialSource> credentials;
  const SyncClock& clock;
  contracts::RandomSource& random = contracts::system_random();
};

// A number no other context of the process had.
std::uint64_t sync_context_instance_next();

// Where the loaded document stands among the writes of its text while it is the one stored: the
// context, the document's count of replacements and the text's rewrite.
struct PartitionWritePoint {
  std::uint64_t context = 0;
  std::uint64_t replacements = 0;
  std::uint64_t rewrite = 0;

  bool operator==(const PartitionWritePoint&) const = default;
};

// One per host process, behind the host's lock: one step at a time uses the loaded partition.
// The generation counter is the one value shared with other threads.
struct SyncContext {
  explicit SyncContext(SyncContextParts parts);
  SyncContext(const SyncContext&) = delete;
  SyncContext& operator=(const SyncContext&) = delete;

  EngineState& engine;
  const std::string issuer;
  ServiceClient service;
  const SyncClock& clock;
  contracts::RandomSource& random;
  // The host keeps a second reference and raises it without the context's lock.
  const std::shared_ptr<SyncGeneration> generation;

  // The signed-in account and this device; absent while signed out.
  std::optional<contracts::Account> identity;
  // The library home in canonical form, set by the start-up step.
  std::optional<std::filesystem::path> home;
  // The personal store under that home, set with it: a received skill is not placed under a name
  // that one of the store's skills holds, even while that skill is inactive and has no folder in
  // the shared library.
  std::optional<std::filesystem::path> personal_store;
  // Loaded by sync_begin; reach it through loaded_partition, or loaded_partition_read to leave
  // its count of changes as it is.
  LoadedPartition partition;
  // The document sync_commit last wrote out, with the text of each member: the text is a
  // function of the document alone, so a commit that changed a few members (an idle pass
  // changes only its completion time) writes and copies only those, not 1 MB of mappings.
  // The row is written whole whenever it is written.
  contracts::PartitionTextCache partition_text_written;
  // Which of `partition_text_written`'s rewrites the `cloud` and `mappings` entries and the
  // `queue` operations that sync_commit last stored apart from the rest of the document were
  // (their texts are that rewrite's entry texts), and the tag that write put in the row's
  // `parts`: while the row still holds that tag, no other write touched the entries, so a commit
  // of the next rewrite writes only the entries that rewrite changed. A tag of 0 proves nothing.
  struct PartitionPartsWritten {
    std::int64_t tag = 0;
    std::uint64_t rewrite = 0;
    // Each `queue` operation's id and the key of its row, in queue order (the keys ascend as the
    // queue does), and how many keys that context has given since it wrote the rows afresh: a new
    // operation's row takes the next, so a step writes the rows of the operations it changed.
    std::vector<std::pair<std::string, std::string>> queue_rows;
    std::uint64_t queue_keys_given = 0;
  };
  PartitionPartsWritten partition_parts_written;
  // The keys of the `cloud` and `mappings` entries that the code changing them noted since the
  // record was opened, right after a commit left the loaded document stored (so equal to
  // `partition_text_written.written`), and the document's count of replacements then: the next
  // commit of noted entries compares only those. Every commit closes it (sync/partition_notes.hpp).
  struct PartitionEntriesNoted {
    contracts::PartitionEntryKeys keys;
    std::uint64_t replacements = 0;
  };
  std::optional<PartitionEntriesNoted> partition_entries_noted;
  // A test seam: a commit of noted entries also compares every entry, and fails Internal when an
  // entry that was not noted changed. Set from the start when the process runs with
  // KESTROM_CHECK_PARTITION_NOTES=1, as every test does, the hosts and command lines it starts too.
  bool partition_entries_noted_checked = false;
  // The document sync_begin last read, with the text of each member, so that the next load
  // reads again only what changed; its load checks still run on the whole document.
  contracts::PartitionReadCache partition_text_read;
  // Where the store stood as sync_commit's own transaction committed `partition_text_written.text`
  // (taken under its write lock, kept once the commit was made): while the store's mark still
  // equals it, no row changed since, so the row still holds those bytes. Nothing when the last
  // write was inside a caller's transaction or failed.
  std::optional<StateWriteMark> partition_stored_mark;
  // While the follows step applies a listing: the store's mark it read after the listing came,
  // which a commit there takes instead of reading the mark again while this connection has changed
  // no row since (groups area); none outside it.
  std::optional<StateWriteMark> write_mark_lent;
  // Raised by every sync_commit, written or not, so that a step can tell whether the cache
  // above still holds the document it saw.
  std::uint64_t partition_commits = 0;
  // The document's count of changes as the last commit left it stored (written, or found stored
  // already); nothing after a failed commit and before the first.
  std::optional<std::uint64_t> partition_changes_committed;
  DeviceStatusReportState device_report;
  std::optional<std::string> last_failure_code;
  // Unix milliseconds.
  std::optional<std::int64_t> next_automatic_run;
  std::uint32_t retry_count = 0;
  // Sorted scope texts without repeats, joined with single spaces; absent until the host sets
  // them.
  std::optional<std::string> granted_scopes;
  bool paused = true;
  bool last_failure_retryable = false;
  bool group_connections_unreadable = false;
  // Set by sync_account_attach while this computer still holds the account's sync state of an
  // earlier device, which the person must review (device recovery) before this device syncs;
  // `device_recovery_pending` is the sign-in that found it, so the same one is not tried again.
  bool device_recovery_required = false;
  std::optional<contracts::Account> device_recovery_pending;
  // Detaching a group's skills needs an install recovery first; the recovery run clears it.
  bool group_detach_requires_recovery = false;
  bool started = false;
  bool placement_left = false;
  // A queue drain of the last run stopped at its step budget: the rest goes out in the next run.
  bool queue_left = false;
  // Each mapped folder's stats as the reconcile took them just before a read, with the digest of
  // that read, by local id: while a later look finds the same stats the folder's files are not
  // read and hashed again. Only stats whose every change time was well before the look are kept
  // (a file written within the grain of its time stamps could change again without changing
  // them). In memory only: a host that starts again reads each folder once.
  // With a folder watch, the place the look found the folder at and the watch's pass it was
  // made in (0 once a later look did not record it): the watch may then stand for the stats.
  struct FolderHashed {
    platform::SkillTreeStats stats;
    std::string digest;
    std::string place;
    std::uint64_t look_pass = 0;
  };
  std::map<std::string, FolderHashed> folders_hashed;
  // What the host's watcher heard of the mapped folders; none in a context without a host.
  std::shared_ptr<SyncFolderWatch> folder_watch;
  // The skills whose last reconcile visit found their folder as the watch last stood for it and
  // nothing to do, each with the binding, digest and watch pass of the look it stands on; a
  // reconcile passes them over while nothing of theirs changed (the rules lead
  // sync/cycle/cycle_reconcile.cpp). Every commit drops the skills whose entries it changed.
  struct ReconcileSettled {
    contracts::LocalBinding binding;
    std::string digest;
    std::uint64_t look_pass = 0;
  };
  struct ReconcileSettledSkills {
    std::map<std::string, ReconcileSettled, std::less<>> skills;
    // The text cache's rewrite whose changes the skills have taken, the document's count of
    // replacements, and the connection and data version whose notes of the library's places
    // the skills have taken.
    std::uint64_t rewrites = 0;
    std::uint64_t replacements = 0;
    std::optional<std::pair<std::uint64_t, std::int64_t>> places_taken;
  };
  ReconcileSettledSkills reconcile_settled;
  // The skills whose mapping, cloud record or queued operations each write of the document's
  // text changed, by the number of that rewrite, for the rewrites after `known_from` (each of
  // which listed its changes); `taken` is the last rewrite looked at. Kept short: a long log
  // starts again from the rewrite it reached.
  struct SkillsRewritten {
    std::uint64_t taken = 0;
    std::uint64_t known_from = 0;
    std::vector<std::pair<std::uint64_t, std::string>> log;
  };
  SkillsRewritten skills_rewritten;
  // Where the document stood, stored, when the recovery of interrupted applies last found no
  // mapping with one pending: the next looks only at the skills the writes since changed.
  std::optional<PartitionWritePoint> no_pending_applies_at;
  // Distinct for every context a process makes, so that what was kept of one is never taken for
  // another's.
  const std::uint64_t instance = sync_context_instance_next();
  // How many mapped skills the last reconcile visited and passed over, for tests and tools.
  std::size_t reconcile_visited = 0;
  std::size_t reconcile_passed_over = 0;
  // The run's own state: reset at the start of every run.
  std::uint64_t transfer_page_budget = 0;
  bool transfers_complete = false;
  std::uint64_t deletion_cleanup_count = 0;
  // From the service configuration's "groupSyncV2"; the host sets it.
  bool group_sync_enabled = false;
  // From the service configuration's "groups": the directory and group reads; the host sets it.
  bool groups_available = false;
  // Per group, the removedRevisions count of its last accepted head list: a count of 0 spares
  // the history its removed-revisions request.
  std::map<std::string, std::int64_t> group_removed_revisions;
  // The credentials carry both "groups:publish" and "skills:write"; the host sets it.
  bool group_editing_permitted = false;
  // The device status report's back-off, Unix milliseconds.
  std::optional<std::int64_t> next_report_at;

  // This engine's settlement from construction on (engine_merge_settlement), so that the recovery
  // at any sync_begin settles a merged apply; a test may put its own in place.
  MergeSettlement* merge_settlement = nullptr;
  // Supplied by the areas that own them; absent until they are built in.
  GroupPlacements* group_placements = nullptr;
  // None keeps deletion cleanup of a service's account closed: a removal a transfer still
  // claims could not be undone.
  TransferList* transfer_list = nullptr;
  // The follows step of the sync run; none follows no group.
  FollowsStep* follows_step = nullptr;
  // The group half of the deletion cleanup (sync/cycle.hpp); none leaves the folders of group
  // skills their group retired where they are.
  GroupCleanup* group_cleanup = nullptr;
  // The seams of sync/sending.hpp: downloads, removed revisions and the sync cycle's bookkeeping;
  // null downloads and removed revisions mean this engine's receiving half.
  SkillDownloads* downloads = nullptr;
  RemovedRevisions* removed_revisions = nullptr;
  SyncCycleSteps* cycle_steps = nullptr;
  // The merging passes of the sync run (sync/cycle.hpp); none means they find nothing to do.
  CyclePasses* cycle_passes = nullptr;

  // In memory only, for the life of the context: merges declined per skill id, and the account
  // version (none for a skill without account record) at which a retained superseded upload was
  // last found not yet superseded, per operation id.
  std::unordered_map<std::string, DeclinedMerge> declined_merges;
  std::unordered_map<std::string, std::optional<std::int64_t>> superseded_checks;
  // In memory only: the group merges tried, per group skill id (the group follows' merge memo).
  std::unordered_map<std::string, GroupMergeAttempt> group_merge_attempts;
  // While the follows run passes over its groups: what their placements' connects do once for
  // all of them (setup/group_links.hpp); none outside it.
  GroupLinksRun* group_links_run = nullptr;
  // While the follows run passes over its groups: the rows read once for all of them, that
  // prove a group's pass idle (groups area); none outside it.
  GroupRunReads* group_run_reads = nullptr;
  // In memory only: the rows the last follows run proved its groups idle with, and the mark the
  // database stood at when they were read (groups area).
  std::shared_ptr<const GroupRunRowsKept> group_run_rows_last;
  // In memory only: the store's mark read before the follows run last found no folder move into a
  // group left to settle (groups area).
  std::optional<StateWriteMark> group_moves_settled_mark;
  // In memory only: the last listing of the account's follows read and checked, with its bytes
  // (groups area).
  std::shared_ptr<const FollowsListingRead> follows_listing_last;
  // In memory only: the last acknowledgement the service confirmed. A computer that took its
  // cursor from a snapshot and has read no event since has no sequence to compare, so this is
  // what tells that acknowledging the same cursor again would change nothing.
  std::optional<ConfirmedAcknowledgement> confirmed_acknowledgement;

  // How many of the uploads a queue drain marks under one commit have their intents and files
  // sent ahead, each on a thread of its own, while the drain books the answers of the one
  // before; below 1, the drain sends every request itself.
  std::size_t upload_send_threads = 4;
  // How many threads download the revisions of one placement batch together; below 2, each is
  // downloaded on the sync thread when its skill is reached.
  std::size_t download_threads = 4;
  // How many threads download the manifests and files of one batch of a group's new skills
  // together: a group's skills are many small files, a request each, so more of them are kept in
  // flight.
  std::size_t group_download_threads = 8;
  // The most bytes of files that one batch of a group's new skills holds in memory until it is
  // installed; the heads past it are placed by the next batch.
  std::uint64_t group_batch_bytes_held = 67'108'864;  // 64 MiB
  // The next two placement batches' downloads, finished while the last batch installed, and the
  // generation they were made under; the next placement pass takes them and drops the rest.
  std::vector<DownloadedAhead> downloads_ahead;
  std::uint64_t downloads_ahead_generation = 0;
  // The snapshots of those downloads, written while the last batch installed and made durable by
  // its flush of the staged files (under the same generation); the next placement pass stores the
  // rows of those it takes and removes the rest.
  SnapshotsAhead snapshots_ahead;
  // The snapshots of the downloads of the run after the next one, written while the last batch's
  // flush of its staged files waited, which does not cover them: the next batch's flush does,
  // and then they are the next run's `snapshots_ahead`.
  SnapshotsAhead snapshots_ahead_later;
  // The snapshots of the bundles enroll reviews read, written ahead for their applies
  // (sync/account/account_switch.cpp, point 4).
  struct EnrollmentSnapshots {
    explicit EnrollmentSnapshots(EngineState& engine) : unflushed(engine), durable(engine) {}
    // Written since the last flush, and the state folder opened before the first of them was
    // written: its flush reports every write-back error since, whatever other flush met one.
    SnapshotsAheadHeld unflushed;
    std::optional<platform::RootHandle> flush_root;
    // Covered by a flush that succeeded, waiting for their applies. What no apply takes of
    // either is removed when the context ends.
    SnapshotsAheadHeld durable;
  };
  EnrollmentSnapshots enrollment_snapshots{engine};
  // The install session of the placement batches, with its threads, kept from one placement run
  // to the next while runs follow one another (made anew for each batch, its threads were
  // started and joined 40 times in one receive of 1,000 skills); dropped once no run follows.
  std::shared_ptr<detail::InstallSession> placement_session;
  // The revision a person last looked at (an account skill's or a group skill's: history,
  // compare, a revision's files), so that the next look at the same one downloads nothing; one
  // entry, replaced by each new download. It is only good for the account and session it was read
  // in: another account's or session's read downloads again, and an auth change clears it.
  std::optional<RevisionBundleCacheEntry> revision_bundle_cache;
  // Public group transfers whose content the secret scan questioned ("{group}/{skill}/{hash}"):
  // the same transfer asked again is the person's answer.
  std::set<std::string> transfer_key_questions;

  // A test seam: called at each durable point of the install that a received apply runs.
  std::function<void(std::string_view point)> install_hook;
};

// The loaded partition; Local Internal "partition loaded by begin" when no step loaded one.
Result<contracts::Partition*, SyncError> loaded_partition(SyncContext& context);
// The same, to read only: the document's count of changes stays as it is.
Result<const contracts::Partition*, SyncError> loaded_partition_read(const SyncContext& context);
// True when the loaded document was not reached for change since the last commit left it stored:
// it is then the document that commit stored, without a compare.
bool partition_unchanged_since_commit(const SyncContext& context);
// For a step that reaches the document for change and may change nothing: taken as the step
// begins, the document's count of replacements while it is the one the last commit stored, else
// none. Given back by a step that changed nothing, as it proves, the document counts as that
// stored one again, when it was so as the step began and nothing replaced it since. Where the
// notes are checked (`partition_entries_noted_checked`) the claim is compared with the document
// the last commit wrote, and one that differs fails Internal.
std::optional<std::uint64_t> partition_stored_as_step_begins(const SyncContext& context);
Result<void, SyncError> partition_unchanged_by_step(
    SyncContext& context, std::optional<std::uint64_t> stored_as_step_began);

// Copies of the signed-in ids; AccountRequired when signed out.
Result<contracts::Account, SyncError> signed_in_identity(const SyncContext& context);

// The store's mark: the one a step lent (write_mark_lent), while this connection has changed no
// row since it was read, else read now.
Result<StateWriteMark, LibraryError> write_mark_lent_or_read(SyncContext& context);

// Writes the loaded partition back; the document stays loaded. AccountMismatch when none is
// loaded, nobody is signed in, or the document is another account's or device's; the store's
// RecoveryRequired "sync state exceeds its bounds" past its bounds. A failed write leaves the
// in-memory document as it is: sync_reload puts the stored one back.
Result<void, SyncError> sync_commit(SyncContext& context);
// sync_commit of a document its caller has proven to differ from the one last written only in
// its follows' summary time, which is then the only text written again.
Result<void, SyncError> sync_commit_summary_time_alone(SyncContext& context);

// Loads the stored document of the signed-in account into the context, dropping whatever the
// step changed in memory; for the bookkeeping after a failed step.
Result<void, SyncError> sync_reload(SyncContext& context);

// Loads the signed-in account's partition, replacing any loaded one (uncommitted changes are
// lost), and settles every install whose intent was recorded but not finished.
Result<void, SyncError> sync_begin(SyncContext& context);

// RecoveryRequired with the core failure's message while an install operation is unsettled (or
// the check itself fails).
Result<void, SyncError> require_no_pending_operations(SyncContext& context);

// Ends the signed-in state: refreshes group placements (a failure only sets the flag), raises
// the generation, pauses, and clears the identity, partition, failure code, next run and report
// state.
void sync_context_sign_out(SyncContext& context);

// Stores the scopes' normal form (sorted, no repeats, single spaces), or none for no scopes,
// and whether they permit group editing ("groups:publish" and "skills:write" both granted).
void sync_context_scopes_and_group_editing_set(SyncContext& context,
                                               std::span<const std::string> scopes);

// ---- service calls of a sync step ----

// Whether a 4xx error envelope that is not retryable goes back to the caller as the response.
enum class ErrorEnvelopes : std::uint8_t { Refuse, Accept };

// One request of a sync step: Paused while sync is stopped (no account or partition, paused,
// authorization stopped); a SignInRequired stops the partition's authorization and commits it;
// every answer outside 2xx becomes a SyncError by the service's retry-hint rules.
Result<HostedResponse, SyncError> service_send(SyncContext& context, const HostedRequest& request,
                                               ErrorEnvelopes envelopes);

// GET through service_send; only status 200 is a body.
Result<std::string, SyncError> service_get(
    SyncContext& context, std::string_view path,
    std::span<const std::pair<std::string, std::string>> query = {});

// The stored snapshot of a mapped skill's local content when it still hashes to the mapping's
// `localHash`; none otherwise.
std::optional<contracts::Bundle> mapped_local_bundle(SyncContext& context,
                                                     std::string_view skill_id);

// ---- sync preferences ----

// The account's preference, read from the service; the local copy is rewritten with it.
Result<bool, SyncError> sync_preferences_get(SyncContext& context);
// Changes the preference on the service; the local copy takes the value the service returned.
Result<contracts::SyncPreferencesResponse, SyncError> sync_preferences_put(
    SyncContext& context, const contracts::SyncPreferences& preferences);
// Writes the local copy ("sync.preferences.removeDeletedFromComputers").
Result<void, LibraryError> remove_deleted_setting_write(
    SyncContext& context, const contracts::SyncPreferences& preferences);
// The same write with no sync context: the preference of a computer with no account to keep it.
Result<void, LibraryError> remove_deleted_setting_write(EngineState& engine, bool remove_deleted);

}  // namespace kestrom::core
