// The reviews of personal sync: a synced skill's folder as its next version (review.edit), a
// local skill's first upload (review.enroll), a kept conflict's versions (review.conflict), a
// synced skill placed into a folder (review.install), a queued change kept as a local skill
// (review.recoveryCopy) and this computer taking over from the account's earlier device
// (review.deviceRecovery); review.read reads one file of any stored review. Each review method
// makes every check and core call first, then stores the review and answers its token; none
// changes the library or the sync state. operation.apply carries them out here too.
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/scan.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/import_reviews.hpp"
#include "service/records.hpp"
#include "service/reviews.hpp"
#include "service/sync_methods.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// Turns a request into a plan the person can look over, then carries out that same plan later. A
// prepare method builds the JSON to show together with the core's plan as a SyncReviewIssue, and
// review_issued stores the plan and adds its token to the JSON. Reading a file finds the stored
// review by token and visits it by type; operation.apply reaches a sync_review_apply overload by
// type and hands the stored plan to the core. The prepare methods read what they show from the
// plan before moving it into the review, so that order must be kept.
constexpr std::string_view kMetadataParams[] = {"displayName", "sourceUrl",        "license",
                                                "description", "upstreamRevision", "author"};

// Bridges core results to host results so that the macros below can unwrap them. Takes the result
// by value to move the value or the error out of it.
template <typename T>
Result<T, HostError> from_sync(Result<T, core::SyncError> result) {
  if (!result) return unexpected(host_error_from_sync(std::move(result.error())));
  // A void result has no value to move out, so that branch must be discarded at compile time; an
  // empty Result stands for success.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

bool metadata_params_present(const Value& params) {
  // Presence alone counts, whatever the value: a "license" of null is enough for
  // review_edit_prepare to build the metadata from the params.
  return std::ranges::any_of(kMetadataParams,
                             [&](std::string_view name) { return params.find(name) != nullptr; });
}

// {"bundleHash","files"} of what a destination holds.
Value manifest_summary_json(const contracts::ValidatedManifest& manifest) {
  // Shows what an install would replace; the hash lets it be compared with the "bundleHash" of the
  // new version in the same answer.
  Value out = Value::object();
  out.set("bundleHash", Value::string(contracts::manifest_digest(manifest)));
  out.set("files", manifest_files_json(manifest));
  return out;
}

// The scan's record, present only when it found something.
void sensitive_set(Value& result, const core::SensitiveScan& scan) {
  // Files that could not be scanned count as something to report: no findings but one unscanned
  // file still sets the key.
  if (scan.findings.empty() && scan.not_scanned.empty()) return;
  if (auto record = contracts::json::value_from_json(core::sensitive_scan_to_json(scan))) {
    result.set("sensitive", std::move(*record));
  }
}

// The keys an upload review shares between edit and enroll.
Value upload_review_json(const core::SyncUploadReview& plan, std::string description) {
  const auto& manifest = plan.bundle.manifest();
  // The caller adds "kind", and for an edit "skillId", afterwards; the keys set here are all taken
  // from the plan, not from the request.
  Value out = Value::object();
  out.set("bundleHash", Value::string(contracts::manifest_digest(manifest)));
  out.set("description", Value::string(std::move(description)));
  out.set("files", manifest_files_json(manifest));
  // The folder read takes every file it can bundle; what it refuses fails the review instead.
  out.set("ignored", Value::array());
  // Taken from the plan's binding, since an enrollment by folder names no local id in its request.
  out.set("localId", Value::string(plan.binding.local_id));
  out.set("metadata", metadata_to_json(plan.metadata));
  sensitive_set(out, plan.scan);
  out.set("totalBytes", Value::unsigned_integer(contracts::manifest_total_bytes(manifest)));
  return out;
}

// The skill's local id when the overview shows it bound to a folder here.
std::optional<std::string> synced_folder_local_id(core::SyncContext& sync,
                                                  std::string_view skill_id) {
  // As for the synced revision in the history methods, a partition is begun only when there is
  // none, and a failure to begin is not answered here.
  if (!sync.partition) (void)core::sync_begin(sync);
  const core::SyncStateOverview overview = core::sync_state_overview(sync);
  for (const contracts::SkillState& state : overview.skills) {
    // Both conditions are needed: a skill the account has but no folder here holds has no
    // state.local, and it ends in the empty answer that review_edit_prepare refuses.
    if (state.cloud_id == skill_id && state.local) return state.local->local_id;
  }
  return std::nullopt;
}

// One refusal for a path that names no file, shared by the conflict reader and by the kinds
// without files.
HostError review_file_missing_error(std::string_view path) {
  return refused_owned(fmt::format(fmt::runtime(texts::kNoFileInReview), fmt::arg("path", path)));
}

// The window of `path` in `bundle`, answered under the requested path (its version prefix kept).
Result<Value, HostError> bundle_window_as(const contracts::Bundle& bundle, std::string_view path,
                                          std::string_view requested, const Value& params) {
  // The bundle knows the file only by its inner path. For a conflict `path` is "docs/a.md" while
  // `requested` is "account/docs/a.md"; for the other kinds both are the same text.
  KESTROM_TRY_ASSIGN(auto window, bundle_file_window(bundle, path, params));
  window.set("path", Value::string(std::string(requested)));
  return window;
}

// Visitor that picks the file source by the stored review's type. An exact overload wins over the
// template at the end, so a new kind that holds files needs its own overload: without one it still
// compiles and answers that the file is missing.
struct ReviewFile {
  // A reference, and the path is a view into the request, so the visitor must not outlive the
  // params; review_file_read uses it as a temporary within one call.
  const Value& params;
  std::string_view path;

  Result<Value, HostError> operator()(const SyncEditReview& review) const {
    return bundle_window_as(review.plan.bundle, path, path, params);
  }
  Result<Value, HostError> operator()(const SyncEnrollReview& review) const {
    return bundle_window_as(review.plan.bundle, path, path, params);
  }
  Result<Value, HostError> operator()(const SyncInstallReview& review) const {
    return bundle_window_as(review.plan.bundle, path, path, params);
  }
  Result<Value, HostError> operator()(const SyncRecoveryCopyReview& review) const {
    return bundle_window_as(review.review.bundle, path, path, params);
  }
  // "account/…", "candidate/…" or, when the folder here is bound, "local/…".
  Result<Value, HostError> operator()(const SyncConflictReview& conflict) const {
    // Only the first slash splits. "candidate/docs/a.md" gives the side "candidate" and the inner
    // path "docs/a.md"; a path without a slash names no side and is refused.
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return unexpected(review_file_missing_error(path));
    const std::string_view side = path.substr(0, slash);
    const std::string_view inner = path.substr(slash + 1);
    if (side == "account") return bundle_window_as(conflict.review.account, inner, path, params);
    if (side == "candidate") {
      return bundle_window_as(conflict.review.candidate, inner, path, params);
    }
    // A side name other than the ones matched above is answered like a missing file.
    return unexpected(review_file_missing_error(path));
  }
  // The imports: the bundle as read or fetched.
  Result<Value, HostError> operator()(const ImportFolderReview& review) const {
    return bundle_window_as(review.bundle, path, path, params);
  }
  Result<Value, HostError> operator()(const GitHubImportReview& review) const {
    return bundle_window_as(review.bundle, path, path, params);
  }
  Result<Value, HostError> operator()(const UpdateReview& review) const {
    return update_review_file_read(review, path, params);
  }
  // Kinds without files.
  template <typename Other>
  Result<Value, HostError> operator()(const Other&) const {
    return unexpected(review_file_missing_error(path));
  }
};

// Shared by the enroll, install and recovery copy reviews, so that they apply the same rule to the
// root they are given.
Result<fs::path, HostError> root_param_in_home(const fs::path& home, const Value& params) {
  KESTROM_TRY_ASSIGN(auto root, param_required_absolute_path(params, "root"));
  // Runs before the root is returned, so no caller builds a destination from a root that this
  // check refused.
  KESTROM_TRY(library_home_path_check(home, root));
  return root;
}

// The answer shared by the two applies that place a folder: a synced skill installed and a
// recovery copy kept.
Result<Value, HostError> installed_json(const fs::path& destination, std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(auto installed, path_to_json_string(destination));
  Value out = Value::object();
  out.set("installed", std::move(installed));
  out.set("skillId", Value::string(std::string(skill_id)));
  return out;
}

// The account's limits on the name and description, checked before a review is offered: the
// service would refuse the upload only after the person approved it.
Result<void, HostError> metadata_account_limits_check(const contracts::Metadata& metadata) {
  const std::size_t name = contracts::metadata_text_characters(metadata.display_name);
  // The limit itself is allowed: a count equal to it passes, one more is refused. A count of 0 is
  // refused too, and the same text covers both cases.
  if (name < 1 || name > contracts::kMetadataDisplayNameLimit) {
    // fmt::runtime is needed because the text is not checked at compile time. Its placeholders
    // must be among the names passed here, or formatting throws when the refusal is made.
    return unexpected(refused_owned(fmt::format(
        fmt::runtime(texts::kDisplayNameBeyondLimit), fmt::arg("name", metadata.display_name),
        fmt::arg("count", name), fmt::arg("limit", contracts::kMetadataDisplayNameLimit))));
  }
  const std::size_t description = contracts::metadata_text_characters(metadata.description);
  // Unlike the name, the description may be empty, so only the upper limit is tested. The refusal
  // names the skill by its display name, which has passed its own check by now.
  if (description > contracts::kMetadataDescriptionLimit) {
    return unexpected(refused_owned(fmt::format(
        fmt::runtime(texts::kDescriptionBeyondLimit), fmt::arg("name", metadata.display_name),
        fmt::arg("count", description), fmt::arg("limit", contracts::kMetadataDescriptionLimit))));
  }
  return {};
}

}  // namespace

// Needs the skill on both sides: a folder bound here, whose local id the core takes, and the
// account's metadata, which is the starting point when the request changes none.
Result<SyncReviewIssue, HostError> review_edit_prepare(core::SyncContext& sync,
                                                       const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  const auto local_id = synced_folder_local_id(sync, skill_id);
  if (!local_id) return unexpected(refused(texts::kNoSyncedFolderHere));
  KESTROM_TRY_ASSIGN(auto account_metadata, cloud_skill_find(sync, skill_id));
  // One metadata key in the request is enough to build the metadata from the params, with the
  // account's display name as the default name. Without such a key the account's metadata is kept
  // as it is. Only the branch taken is evaluated, so the name is never read after the move.
  const contracts::Metadata metadata =
      metadata_params_present(params)
          ? skill_metadata_from_params(params, account_metadata.display_name)
          : std::move(account_metadata);
  // Applies to the account's own metadata as well as to changed metadata, and comes before the
  // core is asked for a plan.
  KESTROM_TRY(metadata_account_limits_check(metadata));
  KESTROM_TRY_ASSIGN(auto plan,
                     from_sync(core::sync_upload_review_create(sync, *local_id, metadata)));
  Value result = upload_review_json(plan, std::string(texts::kEditReviewDescription));
  result.set("kind", Value::string("edit"));
  result.set("skillId", Value::string(std::string(skill_id)));
  // The JSON is finished before the plan is moved into the review; any key added later that reads
  // the plan must go above this line.
  return SyncReviewIssue{std::move(result), SyncEditReview{std::string(skill_id), std::move(plan)}};
}

// Finds the skill in one of two ways, by "localId" or by "root" and "name", and from there follows
// one path. Both ways must leave a local id and a default display name behind.
Result<SyncReviewIssue, HostError> review_enroll_prepare(core::SyncContext& sync,
                                                         const fs::path& home,
                                                         const Value& params) {
  std::string local_id;
  std::string default_name;
  if (const Value* given = params.find("localId"); given != nullptr && given->is_string()) {
    local_id = std::string(given->as_string());
    const Value* name = params.find("name");
    // A name that is empty or merely repeats the local id does not count as a name. With localId
    // "s1" and name "s1" the name is looked up instead; with name "Notes" it is "Notes".
    if (name != nullptr && name->is_string() && !name->as_string().empty() &&
        name->as_string() != local_id) {
      default_name = std::string(name->as_string());
    } else {
      // The skill's own record is asked for a name, with "Skill" as the last resort, so this way
      // does not end with a missing name.
      default_name = core::managed_skill_md_read(sync.engine, local_id).value_or("Skill");
    }
  } else {
    // Reached when "localId" is absent or not a string. arm_review_enroll makes the same test to
    // choose which params to name, so the two conditions must stay alike.
    KESTROM_TRY_ASSIGN(const auto root, root_param_in_home(home, params));
    KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
    // A folder of the root with no record yet is adopted first; the adoption's refusal (no
    // SKILL.md, a root that is not the library's) is the answer.
    KESTROM_TRY_ASSIGN(local_id, from_library(core::skill_record_for_folder(
                                     sync.engine, root / std::string(name))));
    // The lookup can succeed and still give an empty id; that is refused here, before the id is
    // used for a plan.
    if (local_id.empty()) return unexpected(refused(texts::kNotASkillFolder));
    default_name = std::string(name);
  }
  // The default name matters only to the metadata; the folder and the local id are settled by now.
  const contracts::Metadata metadata = skill_metadata_from_params(params, default_name);
  KESTROM_TRY(metadata_account_limits_check(metadata));
  KESTROM_TRY_ASSIGN(auto plan,
                     from_sync(core::sync_enrollment_review_create(sync, local_id, metadata)));
  // Built only to get the description text from the core; the plan, not this preview, is what gets
  // stored.
  core::UploadPreview preview{plan.bundle.manifest(), {}};
  Value result = upload_review_json(plan, core::upload_review_description(preview));
  result.set("kind", Value::string("enroll"));
  return SyncReviewIssue{std::move(result), SyncEnrollReview{std::move(plan)}};
}

// Shows the versions side by side and stores them. The choice between them is not made here but
// given as "choice" when the review is applied.
Result<SyncReviewIssue, HostError> review_conflict_prepare(core::SyncContext& sync,
                                                           const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto conflict_id, param_required_str(params, "conflictId"));
  KESTROM_TRY_ASSIGN(auto review,
                     from_sync(core::conflict_review_open(sync, skill_id, conflict_id)));
  Value versions = Value::object();
  versions.set("account", manifest_files_json(review.account.manifest()));
  versions.set("candidate", manifest_files_json(review.candidate.manifest()));
  // The key is set even when there is no local manifest, then with a default Value, so that "no
  // folder here" differs from a folder with no files, which gives an empty array.
  versions.set("local",
               review.local_manifest ? manifest_files_json(*review.local_manifest) : Value());
  Value result = Value::object();
  result.set("candidateIsLocal", Value::boolean(core::review_local_is_candidate(review)));
  result.set("canUseAccount", Value::boolean(core::review_can_use_account(review)));
  // The direction is from account to candidate: a file of 10 bytes in the account and 12 in the
  // candidate is listed with a fromSize of 10 and a toSize of 12.
  result.set("changes",
             manifest_changes_json(review.account.manifest(), review.candidate.manifest()));
  result.set("conflictId", Value::string(std::string(conflict_id)));
  result.set("displayName", Value::string(review.account_skill.metadata.display_name));
  result.set("kind", Value::string("conflict"));
  // A skill synced from a repository names where its account version comes from.
  if (review.account_skill.link) {
    // Only the "source" part of the repository value goes into the answer. The next line reads it
    // without a test, so repository_source_value has to set that key.
    const Value source = core::repository_source_value(*review.account_skill.link);
    result.set("link", *source.find("source"));
  }
  result.set("skillId", Value::string(std::string(skill_id)));
  result.set("versions", std::move(versions));
  return SyncReviewIssue{std::move(result), SyncConflictReview{std::move(review)}};
}

// The core makes the plan, including where the skill would go and what is there now; this method
// only describes it.
Result<SyncReviewIssue, HostError> review_install_prepare(core::SyncContext& sync,
                                                          const fs::path& home,
                                                          const Value& params) {
  KESTROM_TRY_ASSIGN(const auto root, root_param_in_home(home, params));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
  KESTROM_TRY_ASSIGN(auto plan, from_sync(core::sync_install_prepare(sync, skill_id, root, name)));
  // The path is turned into text during the review, so a destination that cannot be written as
  // JSON is refused before the person can approve it. installed_json makes the same conversion
  // after the apply.
  KESTROM_TRY_ASSIGN(auto destination, path_to_json_string(core::review_destination_path(plan)));
  Value result = Value::object();
  result.set("bundleHash", Value::string(contracts::manifest_digest(plan.bundle.manifest())));
  result.set("destination", std::move(destination));
  result.set("displayName", Value::string(plan.skill.metadata.display_name));
  result.set("files", manifest_files_json(plan.bundle.manifest()));
  result.set("kind", Value::string("install"));
  // Set to a default Value when the plan has no local manifest, that is, when there is nothing to
  // show as replaced.
  result.set("replaces",
             plan.local_manifest ? manifest_summary_json(*plan.local_manifest) : Value());
  // The revision is the one the plan holds, so the answer names the version under review even if
  // the account moves on before the apply.
  result.set("revisionId", Value::string(plan.skill.current_revision_id));
  result.set("skillId", Value::string(std::string(skill_id)));
  return SyncReviewIssue{std::move(result), SyncInstallReview{std::move(plan)}};
}

// Describes a queued change, named by its operation id, as a new skill folder. "name" serves
// twice: as the folder's name and as the default display name.
Result<SyncReviewIssue, HostError> review_recovery_copy_prepare(core::SyncContext& sync,
                                                                const fs::path& home,
                                                                const Value& params) {
  KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
  KESTROM_TRY_ASSIGN(const auto root, root_param_in_home(home, params));
  KESTROM_TRY_ASSIGN(const auto operation_id, param_required_str(params, "operationId"));
  KESTROM_TRY_ASSIGN(
      auto review, from_sync(core::recovery_copy_review(sync, operation_id, root, name,
                                                        skill_metadata_from_params(params, name))));
  std::optional<std::string> copied_from;
  // Looked up only to say which skill the copy comes from. An operation that is not found leaves
  // the key with a default Value and does not fail the review.
  if (auto operation = core::pending_operation_find(sync, operation_id)) {
    copied_from = operation->skill_id;
  }
  // Built from the review's root and name, as the apply does for its "installed" answer, so that
  // both name the same folder.
  KESTROM_TRY_ASSIGN(auto destination, path_to_json_string(review.root / review.name));
  Value result = Value::object();
  result.set("bundleHash", Value::string(contracts::manifest_digest(review.bundle.manifest())));
  result.set("copiedFromSkillId", copied_from ? Value::string(*copied_from) : Value());
  result.set("destination", std::move(destination));
  result.set("files", manifest_files_json(review.bundle.manifest()));
  result.set("kind", Value::string("recoveryCopy"));
  result.set("metadata", metadata_to_json(review.metadata));
  return SyncReviewIssue{std::move(result), SyncRecoveryCopyReview{std::move(review)}};
}

// Takes the signed-in identity instead of params: the request has nothing to choose, and the
// account and device come from the host.
Result<SyncReviewIssue, HostError> review_device_recovery_prepare(
    core::SyncContext& sync, const std::optional<AccountIdentity>& signed_in) {
  // Without an identity there is no device to hand over to, so this is answered before the core is
  // called.
  if (!signed_in) return unexpected(host_error(texts::kSignInRequiredCode, texts::kSignInFirst));
  KESTROM_TRY_ASSIGN(auto review,
                     from_sync(core::device_recovery_review(
                         sync, contracts::Account{signed_in->account_id, signed_in->device_id})));
  Value result = Value::object();
  result.set("kind", Value::string("deviceRecovery"));
  // Skills and operations are answered as counts, not lists; the stored review keeps the full
  // record for the apply.
  result.set("localSkills", Value::unsigned_integer(review.local_skills.size()));
  result.set("newDevice", Value::string(review.next.device_id));
  result.set("preservedOperations", Value::unsigned_integer(review.preserved.size()));
  result.set("previousDevice", Value::string(review.previous.device_id));
  return SyncReviewIssue{std::move(result), SyncDeviceRecoveryReview{std::move(review)}};
}

// The path is required for every kind, also for those without files, so a missing "path" is
// refused before the kind is looked at.
Result<Value, HostError> review_file_read(const ReviewKind& review, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto path, param_required_str(params, "path"));
  // The stored review is a variant, and the visitor is built for this one call.
  return std::visit(ReviewFile{params, path}, review);
}

// ---- operation.apply ----------------------------------------------------------------------

ArmResult sync_review_apply(ArmContext& context, const Value&, SyncEditReview& review) {
  // The context is fetched anew, because the review was made in an earlier request and stores the
  // plan but no context.
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(auto operation_id, from_sync(core::sync_upload_review_apply(
                                            *sync, review.skill_id, review.plan)));
  // The operation id is new with the apply; the skill id was already known when the review was
  // made.
  Value out = Value::object();
  out.set("operationId", Value::string(std::move(operation_id)));
  out.set("skillId", Value::string(review.skill_id));
  return out;
}

// Unlike an edit, the skill id is the result of the apply here: the review has none to show, so
// this answer is where the caller learns it.
ArmResult sync_review_apply(ArmContext& context, const Value&, SyncEnrollReview& review) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(auto skill_id, from_sync(core::sync_enrollment_apply(*sync, review.plan)));
  Value out = Value::object();
  // Constant, because a refused enrollment has already left through the line above.
  out.set("queued", Value::boolean(true));
  out.set("skillId", Value::string(std::move(skill_id)));
  return out;
}

// The only apply here that reads the request's params: the review holds the versions, and "choice"
// says which one wins.
ArmResult sync_review_apply(ArmContext& context, const Value& params, SyncConflictReview& review) {
  const Value* choice = params.find("choice");
  // An absent or non-string choice becomes an empty view, which the test below refuses like any
  // unknown word.
  const std::string_view chosen =
      choice != nullptr && choice->is_string() ? choice->as_string() : std::string_view();
  // Checked before the context is fetched and the core is called, so a bad choice changes nothing.
  // It also makes the two-way pick below exact: what is not "account" can only be "candidate".
  if (chosen != "account" && chosen != "candidate") {
    return unexpected(refused(texts::kChooseCandidateOrAccount));
  }
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(
      auto operation_id,
      from_sync(core::conflict_review_apply(
          *sync, review.review,
          chosen == "account" ? core::ConflictChoice::Account : core::ConflictChoice::Candidate)));
  Value out = Value::object();
  out.set("operationId", Value::string(std::move(operation_id)));
  // The skill id comes from the stored conflict, not from the request, so the answer names the
  // skill that was reviewed.
  out.set("skillId", Value::string(review.review.conflict.skill_id));
  return out;
}

ArmResult sync_review_apply(ArmContext& context, const Value&, SyncInstallReview& review) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The core returns no value here, only success or an error; the answer is therefore put together
  // from the plan.
  KESTROM_TRY(from_sync(core::sync_install_review_apply(*sync, review.plan)));
  return installed_json(core::review_destination_path(review.plan), review.plan.skill.skill_id);
}

ArmResult sync_review_apply(ArmContext& context, const Value&, SyncRecoveryCopyReview& review) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The copy gets a skill id of its own from the core, which is answered beside the folder.
  KESTROM_TRY_ASSIGN(auto skill_id, from_sync(core::recovery_copy_apply(*sync, review.review)));
  return installed_json(review.review.root / review.review.name, skill_id);
}

ArmResult sync_review_apply(ArmContext& context, const Value&, SyncDeviceRecoveryReview& review) {
  // Uses the context getter meant for device recovery, as the arm that issued the review does,
  // rather than the one the other kinds use.
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_device_recovery(context));
  KESTROM_TRY(from_sync(core::device_recovery_apply(*sync, review.review)));
  // Tells the host only after the core has succeeded; a failed recovery returns above and leaves
  // the host as it was.
  device_recovery_applied(context.host);
  Value out = Value::object();
  // These values are constants, whatever the review held. The previous device's id was already
  // shown in the review's own answer.
  out.set("oldDeviceId", Value());
  out.set("oldDeviceRevoked", Value::boolean(false));
  out.set("recovered", Value::boolean(true));
  return out;
}

// ---- the arms -----------------------------------------------------------------------------

namespace {

// The common end of the issuing arms: stores the review and adds its token to the answer.
ArmResult review_issued(ArmContext& context, Result<SyncReviewIssue, HostError> prepared) {
  // A failed preparation is answered as it is and stores nothing, so no token exists for it.
  if (!prepared) return unexpected(std::move(prepared.error()));
  // The review is stored with the identity bound now; arm_review_read passes the bound identity
  // again when it looks the token up. The clock comes from the handlers, not from a direct call to
  // the system.
  auto issued = context.handlers.reviews().review_issue(
      context.host, context.handlers.bound_identity(), context.handlers.wall_clock(),
      std::move(prepared->review));
  // The review and the result are separate members, so moving the one above leaves the other
  // whole.
  return review_result_with_token(std::move(prepared->result), issued);
}

}  // namespace

ArmResult arm_review_edit(ArmContext& context, const Value& params) {
  // Names the param that review_edit_prepare requires. The issuing arms that pass such a list keep
  // it in the order their prepare method reads the params, so a change to one needs the other
  // changed too.
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm_after(context, params, {{"skillId"}}));
  return review_issued(context, review_edit_prepare(*sync, params));
}

ArmResult arm_review_enroll(ArmContext& context, const Value& params) {
  // Without a localId text, the folder is named by its root and its name.
  const Value* local_id = params.find("localId");
  // The same condition as in review_enroll_prepare: a "localId" of 5 counts as absent, and "root"
  // and "name" are needed instead.
  const bool by_folder = local_id == nullptr || !local_id->is_string();
  // With a localId text nothing else is required, so no params are named for that way.
  KESTROM_TRY_ASSIGN(
      auto* sync, by_folder ? sync_context_for_arm_after(
                                  context, params, {{"root", ArmParam::Kind::PathInHome}, {"name"}})
                            : sync_context_for_arm(context));
  return review_issued(context, review_enroll_prepare(*sync, context.home, params));
}

ArmResult arm_review_conflict(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync,
                     sync_context_for_arm_after(context, params, {{"skillId"}, {"conflictId"}}));
  return review_issued(context, review_conflict_prepare(*sync, params));
}

ArmResult arm_review_install(ArmContext& context, const Value& params) {
  // "root" is marked as a path in the home, matching the check root_param_in_home makes in the
  // prepare method.
  KESTROM_TRY_ASSIGN(
      auto* sync,
      sync_context_for_arm_after(context, params,
                                 {{"root", ArmParam::Kind::PathInHome}, {"skillId"}, {"name"}}));
  return review_issued(context, review_install_prepare(*sync, context.home, params));
}

ArmResult arm_review_recovery_copy(ArmContext& context, const Value& params) {
  // "name" stands first because review_recovery_copy_prepare reads it before the root.
  KESTROM_TRY_ASSIGN(
      auto* sync,
      sync_context_for_arm_after(
          context, params, {{"name"}, {"root", ArmParam::Kind::PathInHome}, {"operationId"}}));
  return review_issued(context, review_recovery_copy_prepare(*sync, context.home, params));
}

ArmResult arm_review_device_recovery(ArmContext& context, const Value&) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_device_recovery(context));
  // The identity may be missing here; the prepare method turns that into the answer to sign in
  // first.
  return review_issued(context,
                       review_device_recovery_prepare(*sync, context.handlers.bound_identity()));
}

// Needs no sync context: the files are read from the stored review, so no fresh state is
// consulted.
ArmResult arm_review_read(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto token, param_required_str(params, "reviewToken"));
  // Peeking hands out a pointer into the store, so it is used at once and not kept beyond this
  // call.
  const PendingReview* stored = context.handlers.reviews().review_peek(
      context.host, context.handlers.bound_identity(), token);
  if (stored == nullptr) {
    // An unknown token and an expired one get the same answer; the caller has to ask for a new
    // review in both cases.
    return unexpected(host_error(texts::kReviewStaleCode, texts::kReviewUnknownOrExpired));
  }
  return review_file_read(stored->review, params);
}

}  // namespace kestrom::host
