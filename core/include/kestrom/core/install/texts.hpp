// Every text the install engine shows or stores, kept in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrom::core::install_text {

// The settle guard of install operations.
inline constexpr std::string_view kOperationsNeedAttention =
    "operations need attention before new changes: ";

// Review creation.
inline constexpr std::string_view kNested =
    "the destination and the engine state directory must not contain each other";
inline constexpr std::string_view kNoName = "cannot derive a destination name; pass --name";
// Ends in a colon and a space, as the other texts that lead into a cause do, so the cause is
// appended with no separator of its own.
inline constexpr std::string_view kUnsafeDestinationPrefix =
    "cannot safely replace the destination: ";
// A single token with an underscore, not a sentence for display; the wording a person reads comes
// from kGitCheckoutSuffix.
inline constexpr std::string_view kGitCheckoutReason = "git_checkout";
// Begins with a space because the name goes directly before it: the name "pdf" gives "pdf is in a
// git checkout; update it with git. ...".
inline constexpr std::string_view kGitCheckoutSuffix =
    " is in a git checkout; update it with git. kestrom never replaces a folder git manages";
inline constexpr std::string_view kUnsupportedNamePrefix = "unsupported destination name ";

// Review apply.
inline constexpr std::string_view kChangedAfterReview =
    "the destination changed after it was reviewed";
inline constexpr std::string_view kTxnExists = "transaction directory already exists";
inline constexpr std::string_view kStagingFailed = "staging failed: ";
inline constexpr std::string_view kRevalidationFailed = "revalidation failed: ";
inline constexpr std::string_view kChangedBeforeApply = "destination changed before apply";
// The path alone cannot show this, since another folder may now stand at the same path;
// review_root_reopen therefore takes the root's identity along with its path.
inline constexpr std::string_view kRootMoved = "the destination folder was moved or replaced";
// Part of a folder name, not a message. Changing it changes which names match: a folder already on
// disk under the old spelling would no longer begin with this prefix.
inline constexpr std::string_view kTxnPrefix = ".kestrom-txn-";

// Finishing.
inline constexpr std::string_view kPriorNotWhereExpected =
    "the prior version is not where the journal expects it";
inline constexpr std::string_view kRetainingPrior = "retaining prior version: ";

// Strategies.
inline constexpr std::string_view kStagingDisappeared = "staging disappeared";
inline constexpr std::string_view kStagedMismatch =
    "staged tree does not match the reviewed bundle";
inline constexpr std::string_view kExchangeFailed = "exchange failed: ";
inline constexpr std::string_view kInstallRenameFailed = "install rename failed: ";
// The first of two renames. When it fails the prior version has not left its place, whereas after
// a failure of the second (kBundleRenameFailed) it has already been moved aside and has to be put
// back.
inline constexpr std::string_view kMoveAsideFailed = "destination could not be moved aside: ";
inline constexpr std::string_view kBundleRenameFailed = "bundle rename failed: ";
inline constexpr std::string_view kCopyPriorFailed = "copying the prior version failed: ";
// A folder copy is not atomic: an edit made halfway through can leave a copy that mixes two states
// and equals neither.
inline constexpr std::string_view kChangedWhileCopied =
    "the destination changed while it was being copied";
inline constexpr std::string_view kPerFileStopped = "per-file replacement stopped: ";
inline constexpr std::string_view kReplacedFileByFile = "replaced file by file";
inline constexpr std::string_view kPerFileMismatch =
    "per-file replacement finished but the folder does not match the bundle; nothing removed";
// Begins with "; " because it continues a message that already names the failure.
inline constexpr std::string_view kNotProvable =
    "; prior version not provably in place, nothing removed";
inline constexpr std::string_view kStrategyPrefix = "strategy ";
// Measured against the prior version, unlike kStagedMismatch, which concerns the reviewed bundle.
inline constexpr std::string_view kRestoredMismatch =
    "the restored folder does not match the prior version";

// Recovery: details recorded and outcomes reported.
inline constexpr std::string_view kInterruptedBeforeChange =
    "interrupted before the destination changed";
// Has a semicolon after "rolled back" where kOutcomeStillAbsent and kOutcomeRestored have a colon,
// so the three share only the words before it.
inline constexpr std::string_view kOutcomeUntouched = "rolled back; destination untouched";
inline constexpr std::string_view kOutcomeCleanup = "completed cleanup";
inline constexpr std::string_view kNothingInstalled = "nothing was installed";
inline constexpr std::string_view kOutcomeStillAbsent = "rolled back: destination still absent";
inline constexpr std::string_view kBundleNoPrior =
    "bundle installed but the prior version was not found; nothing removed";
inline constexpr std::string_view kPerFileChangedPrefix =
    "the destination was changed during a per-file replacement; the prior version is kept in ";
inline constexpr std::string_view kCompletedRename = "completed the interrupted rename";
// Tells of the same event as kCompletedRename, which has the shorter wording; keep the two in
// agreement when either changes.
inline constexpr std::string_view kOutcomeFinishedRename =
    "completed forward: finished the interrupted rename";
inline constexpr std::string_view kRestoredPrior = "restored the prior version";
inline constexpr std::string_view kOutcomeRestored = "rolled back: prior version restored";
inline constexpr std::string_view kRecoveredAfterSwap = "recovered after the destination swap";
inline constexpr std::string_view kOutcomeForward =
    "completed forward: bundle installed, prior version retained";
inline constexpr std::string_view kEditedSince =
    "the new version was already in place and has been edited since";
inline constexpr std::string_view kOutcomeEdited =
    "the install finished, and the edits made to the folder since are untouched";
// The two literals are joined with nothing between them, so the space after "folder" is what keeps
// it apart from "meanwhile".
inline constexpr std::string_view kOutcomeCancelled =
    "the install was cancelled before it changed anything, and the edits made to the folder "
    "meanwhile are untouched";
// A stopped per-file replacement can leave a.txt new and b.txt old.
// destination_holds_known_versions accepts such a mix, because each file need match only one of
// the two versions, and write_tree_in_place can then run again, skipping files that are already
// right.
inline constexpr std::string_view kOutcomeResumedPerFile =
    "completed forward: finished the per-file replacement, prior version retained";
// Ends in "in ", so the place where the versions are kept must follow; without it the sentence is
// cut short.
inline constexpr std::string_view kNeitherPrefix =
    "the destination holds content that is neither the reviewed bundle nor the prior version; "
    "all versions retained in ";
inline constexpr std::string_view kCouldNotProve = "recovery could not prove a state: ";
inline constexpr std::string_view kRootReplaced = "destination root was replaced";

// Keeping the current state.
inline constexpr std::string_view kNoInterruptedChange = "no interrupted library change ";
inline constexpr std::string_view kNothingChangedBecause = "nothing was changed, because ";
// Fits between a path and kNothingChangedBecause: "nothing was changed, because /skills/pdf is not
// the folder that is waiting for your decision".
inline constexpr std::string_view kNotWaitingFolder =
    " is not the folder that is waiting for your decision";
inline constexpr std::string_view kRootReplacedSinceStart =
    " was replaced with a different folder after this install started";
// Carries its own "nothing was changed, because", so putting kNothingChangedBecause before it
// would say that twice.
inline constexpr std::string_view kCopiesAlreadySaved =
    "nothing was changed, because copies from this install are already saved in ";
inline constexpr std::string_view kMoreStillInFolder = " and more are still in your skills folder";

// "{name} is in a git checkout; ..."
std::string git_checkout_message(std::string_view name);

// "Busy" reworded to name who holds the destination open.
std::string in_use_message(std::string_view destination, std::string_view holders,
                           std::string_view busy_message);

// Texts of a two-step and a per-file failure whose restore failed as well.
std::string two_step_both_failed(std::string_view bundle_error, std::string_view restore_error,
                                 std::string_view txn_path);
// All three parameters are string views, so swapped arguments still compile; the last is the old
// version's path, where two_step_both_failed takes the transaction folder's.
std::string per_file_both_failed(std::string_view replace_error, std::string_view restore_error,
                                 std::string_view old_path);

// The details of keeping an interrupted install's current folder.
std::string outcome_text_install_complete(const std::optional<std::string>& location);
// An absent location is a case of its own, distinct from an empty string.
std::string outcome_text_nothing_installed(const std::optional<std::string>& location);

}  // namespace kestrom::core::install_text
