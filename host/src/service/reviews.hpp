// Review tokens: a review method stores what it worked out under a fresh token, and
// `operation.apply` takes it back exactly once. Reviews live only in this process, under the
// engine lock; a token is valid for 600 seconds of the monotonic clock, in the session
// generation and for the account and device it was issued under.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/publish.hpp"
#include "kestrom/core/scan.hpp"
#include "kestrom/core/setup/setup_health.hpp"
#include "kestrom/core/skills/upstream.hpp"
#include "kestrom/core/sync/device_recovery.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/retained.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/host/dispatch.hpp"
#include "kestrom/host/group_personal_copy.hpp"
#include "kestrom/host/host_state.hpp"

namespace kestrom::host {

inline constexpr std::chrono::seconds kReviewLifetime{600};

// A replaced folder reviewed for a root.
struct RootRebindReview {
  std::string root_id;
  core::RootReplacementReview review;
};
// A reviewed plan of setup repairs.
struct SetupRepairReview {
  core::SetupPlan plan;
};
// A publication review, which only `hosted.publish` applies.
struct HostedPublishReview {
  // Always present in a review hosted.review issued.
  std::optional<core::PublicationReview> review;
};
// A synced skill's folder reviewed as its next version.
struct SyncEditReview {
  std::string skill_id;
  core::SyncUploadReview plan;
};
// A local skill reviewed for its first upload.
struct SyncEnrollReview {
  core::SyncUploadReview plan;
};
// Both versions of a kept conflict, reviewed before the person chooses one.
struct SyncConflictReview {
  core::ConflictReview review;
};
// A synced skill's revision reviewed for a library folder.
struct SyncInstallReview {
  core::ApplyPlan plan;
};
// A queued change's bytes reviewed as a new local skill.
struct SyncRecoveryCopyReview {
  core::RecoveryCopyReview review;
};
// This computer reviewed for taking over from the account's earlier device.
struct SyncDeviceRecoveryReview {
  core::DeviceRecoveryReview review;
};

// A followed group's entry reviewed for a personal copy.
struct GroupPersonalCopyReview {
  GroupPersonalCopyRequest request;
};
// A skill folder fetched from GitHub, reviewed as a new personal skill. Both the repository
// import and the shared skill link store it; `kind_name` is the issuing method's name without
// "review." ("importGitHub" or "sharedSkillLink").
struct GitHubImportReview {
  std::string install_name;
  // Becomes the new skill's stored source; it carries "kind": "github" so the skill can be
  // updated from it later.
  contracts::json::Value source;
  std::string kind_name;
  contracts::Bundle bundle;
  bool claude = false;
  bool codex = false;
};
// A skill's offered upstream changes, and how applying them moves its stored source.
struct UpdateReview {
  core::UpdatePreview preview;
  std::optional<contracts::json::Value> tracking_patch;
};
// A local folder reviewed as a new personal skill. `sensitive` is the scan the review showed:
// with findings, applying needs the person's explicit confirmation.
struct ImportFolderReview {
  std::filesystem::path source;
  // As given or derived; apply makes the install name from it again.
  std::string name;
  contracts::Bundle bundle;
  bool claude = false;
  bool codex = false;
  core::SensitiveScan sensitive;
};
// A public catalogue release reviewed for a library folder, with its release record.
struct HostedImportReview {
  core::InstallReview install;
  contracts::json::Value release;
};

// The kinds of stored review with the data their application needs.
using ReviewKind =
    std::variant<RootRebindReview, SetupRepairReview, HostedPublishReview, SyncEditReview,
                 SyncEnrollReview, SyncConflictReview, SyncInstallReview, SyncRecoveryCopyReview,
                 SyncDeviceRecoveryReview, GroupPersonalCopyReview, GitHubImportReview,
                 UpdateReview, ImportFolderReview, HostedImportReview>;

// "rootRebind", "setupRepair", "hostedPublish", "edit", "enroll", "conflict", "install",
// "recoveryCopy", "deviceRecovery", "groupPersonalCopy", the GitHub import's carried name,
// "update", "importFolder", "hostedImport".
std::string review_kind_name(const ReviewKind& review);

struct PendingReview {
  ReviewKind review;
  std::optional<AccountIdentity> identity;
  std::uint64_t session_generation = 0;
  std::chrono::steady_clock::time_point deadline;
};

struct IssuedReview {
  std::string token;
  std::int64_t expires_at = 0;
};

class ReviewStore {
 public:
  // Stores the review under a fresh version-4 UUID, dropping expired reviews first. Cannot fail.
  IssuedReview review_issue(const HostState& host, const std::optional<AccountIdentity>& identity,
                            const contracts::Clock& wall_clock, ReviewKind review);
  // Removes the token's review, then checks it: a token is used at most once, whatever follows.
  Result<ReviewKind, HostError> review_take(const HostState& host,
                                            const std::optional<AccountIdentity>& identity,
                                            std::string_view token);
  // The stored review when it would pass review_take's checks; leaves it stored.
  const PendingReview* review_peek(const HostState& host,
                                   const std::optional<AccountIdentity>& identity,
                                   std::string_view token) const;
  // The stored review, whatever its age (the frame's look at the kind of a token).
  const PendingReview* review_find(std::string_view token) const;
  // A session change: every token stops working.
  void review_clear_all() { reviews_.clear(); }
  std::size_t size() const { return reviews_.size(); }

 private:
  std::unordered_map<std::string, PendingReview> reviews_;
};

// Adds "expiresAt" and "reviewToken" to the arm's result object.
contracts::json::Value review_result_with_token(contracts::json::Value result,
                                                const IssuedReview& issued);

// Refuses a folder a client names outside the profile's library home: the path is resolved
// through its longest existing ancestor and compared component by component. A "." or ".."
// component is refused before that, since it would otherwise be appended, unresolved, after the
// ancestor and could lead anywhere.
Result<void, HostError> library_home_path_check(const std::filesystem::path& home,
                                                const std::filesystem::path& path);

}  // namespace kestrom::host
