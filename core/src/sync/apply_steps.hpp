// The two halves of a received apply, for callers that record the intents of several applies in
// one commit before installing any of them (the placement pass). The commit between the halves
// is the caller's: an install must not start before its intent is stored.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/file_flush.hpp"

namespace kestrom::core {

class SnapshotsStored;

namespace detail {
class InstallSession;
}

// The install reviews of several plans in one database transaction (the placement pass), each
// after the checks received_apply_intent_record makes before its review; a snapshot that `stored`
// vouches for is not read and hashed again. One entry per plan: its review or its refusal, or
// none when the batch itself failed, so that the plan meets a review of its own.
std::vector<std::optional<Result<InstallReview, SyncError>>> received_reviews_create(
    SyncContext& context, std::span<const ApplyPlan> plans, const SnapshotsStored& stored,
    detail::InstallSession& session);

// Checks the plan once more, creates its install review and records the intent in the loaded
// partition (the mapping created as pending when the skill has none). Does not commit; a refusal
// changes nothing in the partition. `session`, when given, is the install session (and its
// threads) that a batch of applies shares; otherwise the review opens its own. `made`, when
// given, is the plan's review (or refusal) from received_reviews_create, taken in place of a new
// one.
Result<contracts::PendingApply, SyncError> received_apply_intent_record(
    SyncContext& context, const ApplyPlan& plan,
    const std::optional<contracts::PendingMerge>& merge, detail::InstallSession* session = nullptr,
    const Result<InstallReview, SyncError>* made = nullptr);

// Runs the install of a recorded, committed intent and finishes it in the loaded partition,
// without committing. On an install failure the stored partition is read back and every stored
// intent settled (that recovery commits), and the install's error is returned.
Result<void, SyncError> received_apply_install(SyncContext& context, const ApplyPlan& plan,
                                               const contracts::PendingApply& pending,
                                               detail::InstallSession* session = nullptr);

// One recorded, committed intent for received_applies_install.
struct ReceivedIntent {
  const ApplyPlan* plan = nullptr;
  const contracts::PendingApply* pending = nullptr;
};

// The caller's part in the commits of received_applies_install.
struct AppliesCommits {
  // When given, the call is made inside the caller's open transaction, begun after the install
  // operations were settled; this commits it once the installs' "intent" records have joined it.
  // An error before it leaves the transaction open and nothing settled.
  std::function<Result<void, SyncError>()> intents_commit;
  // What the caller adds to the loaded partition for an intent just finished in it (by its
  // position among the intents), before the commit that stores it.
  std::function<void(std::size_t intent)> finished_note;
  // Files the installs' flush of their staged files makes durable too, and the word that it has
  // (the install batch's own members of the same names).
  std::function<std::vector<platform::FlushSet>()> staged_flush_joined;
  std::function<void()> staged_flush_done;
  // Work run while that flush waits, which it does not cover (the install batch's own member).
  std::function<void()> staged_flush_meanwhile;
};

// What received_applies_install did: the error of each failed intent, none for an installed one;
// and whether every installed intent's outcome is already committed.
struct AppliesInstalled {
  std::vector<std::optional<SyncError>> failures;
  bool outcomes_committed = false;
};

// received_apply_install of several intents as one install batch: their installs staged, made
// durable and swapped together. Each installed one is finished in the loaded partition (and
// `finished_note` called for it); those placed without a prior version are committed with their
// installs' last record, so one commit stores both. The intents must be committed before the
// call, or by `intents_commit` with the installs' own. When any install failed, the stored
// partition is read back and every stored intent settled (that recovery commits), as after a single
// failed install. An error of the whole call stopped the batch (its interrupted installs settled
// the same way).
Result<AppliesInstalled, SyncError> received_applies_install(
    SyncContext& context, std::span<const ReceivedIntent> intents,
    detail::InstallSession* session = nullptr, const AppliesCommits& commits = {});

}  // namespace kestrom::core
