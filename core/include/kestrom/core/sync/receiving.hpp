// Receiving account skills on this computer: the reads of records and revisions from the hosted
// service (every byte verified), the apply of a received revision through a reviewed install,
// the placement of new account skills into the shared library, and the local actions on one
// synced skill.
//
// A received revision reaches the disk in one order: downloaded (files already held are reused),
// planned against its destination (received_revision_plan), its intent committed in the
// partition, installed by the reviewed install engine, and finished; sync_begin settles an intent
// that a stop interrupted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/operation_receipt.hpp"
#include "kestrom/contracts/wire/revision.hpp"
#include "kestrom/contracts/wire/upload.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// ---- records and revisions of the service ----

Result<contracts::CloudSkill, SyncError> cloud_skill_get(SyncContext& context,
                                                         std::string_view path);
Result<contracts::Revision, SyncError> revision_get(SyncContext& context, std::string_view path);
Result<contracts::Upload, SyncError> upload_get(SyncContext& context, std::string_view path);
Result<contracts::OperationReceipt, SyncError> operation_receipt_fetch(SyncContext& context,
                                                                       std::string_view path);
Result<contracts::json::Value, SyncError> service_json_get(SyncContext& context,
                                                           std::string_view path);

// The service's error code of a stored hosted operation answered outside 2xx, or none.
std::optional<std::string> hosted_error_code(const contracts::HostedOperation& operation);
// The refused fields of a stored "invalid_request" answer, in order, strings only.
std::vector<std::string> hosted_error_fields(const contracts::HostedOperation& operation);

// The revision's manifest, checked against the revision record (this skill, this revision, this
// account's, "accepted" or "conflict") and its bundle hash. Paused whenever the guard stops
// holding between two requests.
Result<contracts::ValidatedManifest, SyncError> revision_manifest_fetch(
    SyncContext& context, const GenerationGuard& guard, std::string_view skill_id,
    std::string_view revision_id);

// The revision's files in manifest order, each verified against its entry. An entry whose size
// and SHA-256 one of `reuse` holds is copied from there, without a request.
Result<contracts::Bundle, SyncError> revision_file_fetch(
    SyncContext& context, const GenerationGuard& guard, std::string_view skill_id,
    std::string_view revision_id, const contracts::ValidatedManifest& manifest,
    std::span<const contracts::Bundle> reuse);

// Which entry of a held bundle may stand in for a manifest entry: one of the same size and SHA-256,
// or one that also has the same path.
enum class HeldFileMatch : std::uint8_t { SizeAndDigest, PathSizeAndDigest };

// The files of the revision at `revision_path` (a request each for its path, "/files/" and the
// entry's index) in manifest order, each verified against its entry: "invalid transfer bytes"
// for a missing, oversized or non-canonical text or wrong bytes, "invalid base64" for text that
// does not decode. An entry the first fitting held bundle has is copied without a request.
Result<contracts::Bundle, SyncError> revision_files_fetch_at(
    SyncContext& context, const GenerationGuard& guard, std::string_view revision_path,
    const contracts::ValidatedManifest& manifest, std::span<const contracts::Bundle> held,
    HeldFileMatch match);

// One revision's files for revision_files_fetch_together: its path and its checked manifest.
struct RevisionFilesWanted {
  std::string revision_path;
  const contracts::ValidatedManifest* manifest = nullptr;
};

// revision_files_fetch_at (nothing held) for several revisions at once, on as many threads as
// the context's `download_threads`: one result per revision, in order. An entry whose bytes
// (under `match`) the batch's downloads already fetched is copied from them, without a request;
// revisions downloaded at the same moment may each still ask for the same bytes. With fewer than
// two revisions or threads, or a context that could not send now, each is downloaded in turn. A
// SignInRequired is recorded once, on the calling thread.
std::vector<Result<contracts::Bundle, SyncError>> revision_files_fetch_together(
    SyncContext& context, const GenerationGuard& guard, std::span<const RevisionFilesWanted> wanted,
    HeldFileMatch match);

// Whether the revision after the one handed over has already been downloaded: a caller that
// works on what has arrived can wait for more while it has.
enum class NextRevision : std::uint8_t { StillDownloading, Arrived };

// The bundles downloaded after the one handed over and not taken yet, in order, up to a total of
// `byte_limit` bytes of files: a take may work on them ahead (write their snapshots). They stay
// where they are, and the pointers hold, until the take returns.
using RevisionsArrivedPeek =
    std::function<std::vector<const contracts::Bundle*>(std::size_t byte_limit)>;
// The look of a take that has nothing after it: none arrived.
std::vector<const contracts::Bundle*> revisions_arrived_none(std::size_t byte_limit);
// The service's path of a revision's manifest, below the revision's own path.
std::string revision_manifest_path(std::string_view revision_path);

// What revision_files_fetch_taking hands over: the position of a revision among those wanted, its
// result, whether the next one is here too, and a look at those that arrived after it; an error
// it returns stops the downloads.
using RevisionFilesTake = std::function<Result<void, SyncError>(
    std::size_t, Result<contracts::Bundle, SyncError>, NextRevision, const RevisionsArrivedPeek&)>;

// The checked manifest of the revision at a position, from the body of its manifest answer. It
// runs on the download threads and touches nothing they share.
using RevisionManifestRead =
    std::function<Result<contracts::ValidatedManifest, SyncError>(std::size_t, const std::string&)>;
// Whether the files of the revision at a position, whose manifest arrived, are fetched: asked once
// for each manifest read, in the revisions' order whatever order their answers came in, so that
// a caller admitting files up to some bytes refuses the same revision every time. A refused
// revision is not handed over, and neither is any after it.
using RevisionAdmit = std::function<bool(std::size_t, const contracts::ValidatedManifest&)>;

// The revisions under `revision_paths`, each its manifest ("<path>/manifest") and then its files
// ("<path>/files/<n>", an entry the batch's downloads already fetched under `match` copied from
// them), on `threads` download threads: a revision's files are asked for as soon as its manifest
// is read and admitted, while the other threads read the later manifests. The results are taken
// in order as they arrive: `take` runs on the calling thread for each revision (a manifest that
// failed hands over its failure) while the download threads go on with the later ones, so the
// caller can work on what has arrived. The first error `take` returns stops the downloads and is
// returned; every later revision is then left untaken. With fewer than two revisions or threads,
// or a context that could not send now, each is downloaded in turn.
Result<void, SyncError> revision_files_fetch_taking(
    SyncContext& context, const GenerationGuard& guard, std::span<const std::string> revision_paths,
    HeldFileMatch match, std::size_t threads, const RevisionManifestRead& manifest_read,
    const RevisionAdmit& admit, const RevisionFilesTake& take);

// The manifest and then the files, under one guard taken now.
Result<contracts::Bundle, SyncError> revision_bundle_fetch(
    SyncContext& context, std::string_view skill_id, std::string_view revision_id,
    std::span<const contracts::Bundle> reuse);

// ---- manifests compared for a conflict review ----

// The manifests a conflict review of one skill holds: the conflict's candidate, the account's
// current revision and, when the skill is bound to a folder, that folder's content.
struct ConflictManifests {
  contracts::ValidatedManifest candidate;
  contracts::ValidatedManifest account;
  std::optional<contracts::ValidatedManifest> local;
};

// The local manifest is the candidate's (by bundle hash); false without one.
bool manifests_equal(const ConflictManifests& review);
// The local manifest is the candidate's or the account's; false without one.
bool manifests_equal_or_account(const ConflictManifests& review);

// ---- applying a received revision ----

// The prepared apply of one received revision into one folder, between plan and apply.
struct ApplyPlan {
  contracts::CloudSkill skill;
  std::string account;
  std::string device;
  contracts::Bundle bundle;
  std::filesystem::path root;
  // As the file system stores it when the folder exists, else as requested.
  std::string folder_name;
  // Present when the destination is the skill's own synced folder; then the two below are too.
  std::optional<contracts::LocalBinding> binding;
  std::optional<std::string> local_hash;
  std::optional<contracts::ValidatedManifest> local_manifest;
};

// Checks the destination (a vacant name no record or mapping reserves, or the skill's own synced
// folder) and prepares the apply; writes nothing.
Result<ApplyPlan, SyncError> received_revision_plan(SyncContext& context,
                                                    const contracts::CloudSkill& skill,
                                                    contracts::Bundle bundle,
                                                    const std::filesystem::path& root,
                                                    std::string_view folder_name);

// Applies the plan: checks it once more, commits the intent, runs the reviewed install and
// finishes it; on an install failure the stored partition is reloaded and the intent settled.
Result<void, SyncError> received_revision_apply(
    SyncContext& context, const ApplyPlan& plan,
    const std::optional<contracts::PendingMerge>& merge);

// Where the plan writes: its root joined with its folder name.
std::filesystem::path review_destination_path(const ApplyPlan& plan);

// ---- placing account skills in the shared library ----

// Whether the run was started by the person or by the scheduler.
enum class RunStart : std::uint8_t { Scheduled, ByUser };

// At most this many placements are started in one sync run.
inline constexpr std::uint32_t kPlacementsPerRun = 25;

// Places active account skills that have no folder here into the shared library, at most 25 per
// run (the placement-left flag tells the cycle to run again soon), recording per-skill issues and
// an unusable shared folder in the partition.
Result<void, SyncError> placement_pass(SyncContext& context, RunStart start);

// The canonical `.agents/skills` under the library home, created when missing, checked to lie
// inside the home and registered as a library root; or the text that tells why it cannot be.
Result<std::filesystem::path, std::string> shared_library_prepare(
    SyncContext& context, const std::filesystem::path& home);

// Lets the agents see skills placed by sync; records a failure on the skill's mapping.
void placed_skills_availability_refresh(SyncContext& context);

// The signed-in account's personal exclusions; AccountRequired when signed out.
Result<PersonalExclusions, SyncError> signed_in_personal_exclusions(SyncContext& context);

// An active account skill that nothing on this computer claims yet (not mapped, not in `given`,
// no pending sync, no queued or retained operation with a bundle).
bool account_skill_unclaimed(SyncContext& context, const contracts::CloudSkill& skill,
                             std::span<const std::string> given);

// Places one new account skill into the root under its received name, or records why it was left
// unplaced (`name_in_use`). Adds one to `counter` before each download.
Result<bool, SyncError> received_skill_place(SyncContext& context,
                                             const contracts::CloudSkill& skill,
                                             const std::filesystem::path& root,
                                             const std::optional<contracts::ReceiveIssue>& issue,
                                             std::uint32_t& counter);

// ---- local actions on one skill ----

// Syncs a skill here again after it was stopped or removed here.
Result<void, SyncError> skill_sync_include(SyncContext& context, std::string_view skill_id);

// Stops syncing a skill here, leaving its folder as it is: a mapped skill is disabled as stopped
// and its queued operations blocked "stopped_by_user"; its receive issue goes, and the exclusion
// is recorded with the partition in one transaction. RecoveryRequired while the skill has an
// unfinished apply; LocalConflict "not synced here" for a skill neither mapped here nor in the
// account.
Result<void, SyncError> skill_sync_stop(SyncContext& context, std::string_view skill_id);

// Links an existing folder of the skill's name to the account skill when its content is the
// skill's current revision; false when it is not a match. Adds one to `counter` per download.
Result<bool, SyncError> account_skill_link_local(SyncContext& context,
                                                 const contracts::CloudSkill& skill,
                                                 const std::filesystem::path& root,
                                                 std::string_view folder_name,
                                                 std::uint32_t& counter);

// The local version of a synced skill.
Result<contracts::Bundle, SyncError> synced_skill_local_read(SyncContext& context,
                                                             std::string_view skill_id);

struct RevisionPage {
  std::vector<contracts::Revision> revisions;
  std::optional<std::string> next_cursor;
};

// One checked page of a skill's revision history.
Result<RevisionPage, SyncError> revision_page_fetch(SyncContext& context, std::string_view skill_id,
                                                    const std::optional<std::string>& cursor);

struct UploadPreview {
  contracts::ValidatedManifest manifest;
  std::vector<std::string> left_out;
};

// The sentence of the review of uploading a local skill to the account.
std::string upload_review_description(const UploadPreview& preview);

// "owner" and "publisher" edit a group's skills (exact comparison).
bool group_role_is_editor(const std::optional<std::string>& role);

}  // namespace kestrom::core
