// Every text the install engine shows or stores, each one whole sentence, kept in one place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrom::core::install_texts {

// Review creation.
inline constexpr std::string_view kNested =
    "the destination and the engine state directory must not contain each other";
// The constants are views of string literals, which live as long as the program, so they can be
// kept or returned without copying. Being inline, they share one definition across the files that
// include this header.
inline constexpr std::string_view kNoName = "cannot derive a destination name; pass --name";
// A one-word code rather than a sentence; the readable wording for the same case is built by
// git_checkout_message.
inline constexpr std::string_view kGitCheckoutReason = "git_checkout";
// The leading space is part of the value: git_checkout_message sets the name directly in front of
// it.
inline constexpr std::string_view kGitCheckoutSuffix =
    " is in a git checkout; update it with git. kestrom never replaces a folder git manages";

// Review apply.
inline constexpr std::string_view kChangedAfterReview =
    "the destination changed after it was reviewed";
// Like most constants here it has no closing full stop, so it can also serve as the cause inside a
// longer message.
inline constexpr std::string_view kTxnExists = "transaction directory already exists";
inline constexpr std::string_view kChangedBeforeApply = "destination changed before apply";
inline constexpr std::string_view kRootMoved = "the destination folder was moved or replaced";
// The start of a name, not a sentence: the trailing hyphen expects further text after it. The
// leading dot hides such an entry from ordinary listings on Unix-like systems.
inline constexpr std::string_view kTxnPrefix = ".kestrom-txn-";
inline constexpr std::string_view kBatchMemberUnsettled =
    "the install batch ended without an outcome for this review";

// Finishing.
inline constexpr std::string_view kPriorNotWhereExpected =
    "the prior version is not where the journal expects it";

// Strategies.
inline constexpr std::string_view kStagingDisappeared = "staging disappeared";
// Concerns the staged copy, before it takes the destination's place; kPerFileMismatch and
// kRestoredMismatch are about the folder after writing.
inline constexpr std::string_view kStagedMismatch =
    "staged tree does not match the reviewed bundle";
// Differs from kChangedAfterReview and kChangedBeforeApply in when the change was noticed: here
// the copying had already begun.
inline constexpr std::string_view kChangedWhileCopied =
    "the destination changed while it was being copied";
inline constexpr std::string_view kReplacedFileByFile = "replaced file by file";
// Says that nothing was removed, so it must be used before any cleanup of the prior version.
inline constexpr std::string_view kPerFileMismatch =
    "per-file replacement finished but the folder does not match the bundle; nothing removed";
// Describes a restore that ran to its end but whose result differs, as opposed to a restore that
// stopped with an error.
inline constexpr std::string_view kRestoredMismatch =
    "the restored folder does not match the prior version";

// Recovery: details recorded and outcomes reported.
inline constexpr std::string_view kInterruptedBeforeChange =
    "interrupted before the destination changed";
// In the outcomes, "rolled back" means that the new bundle was not left in place, and "completed
// forward" that it was. A new outcome should keep to this split.
inline constexpr std::string_view kOutcomeUntouched = "rolled back; destination untouched";
inline constexpr std::string_view kOutcomeCleanup = "completed cleanup";
inline constexpr std::string_view kNothingInstalled = "nothing was installed";
// For a destination that did not exist before the install: there is no prior version to bring
// back, so absence is the restored state.
inline constexpr std::string_view kOutcomeStillAbsent = "rolled back: destination still absent";
// The bundle is in place here, yet cleanup must not follow, since the text promises that nothing
// was removed.
inline constexpr std::string_view kBundleNoPrior =
    "bundle installed but the prior version was not found; nothing removed";
inline constexpr std::string_view kCompletedRename = "completed the interrupted rename";
// Reports the same ending as kCompletedRename, with "completed forward" in front to tell the
// direction.
inline constexpr std::string_view kOutcomeFinishedRename =
    "completed forward: finished the interrupted rename";
inline constexpr std::string_view kRestoredPrior = "restored the prior version";
inline constexpr std::string_view kOutcomeRestored = "rolled back: prior version restored";
inline constexpr std::string_view kRecoveredAfterSwap = "recovered after the destination swap";
// Claims two things, the bundle installed and the prior version retained; where the prior version
// is missing, kBundleNoPrior is the text that fits.
inline constexpr std::string_view kOutcomeForward =
    "completed forward: bundle installed, prior version retained";
inline constexpr std::string_view kEditedSince =
    "the new version was already in place and has been edited since";
// Edited folder with a finished install. kOutcomeCancelled is its counterpart for an install that
// had changed nothing, and both say that the edits are left alone.
inline constexpr std::string_view kOutcomeEdited =
    "the install finished, and the edits made to the folder since are untouched";
inline constexpr std::string_view kOutcomeCancelled =
    "the install was cancelled before it changed anything, and the edits made to the folder "
    "meanwhile are untouched";
// Separate from kOutcomeForward because the remaining files were replaced during recovery, not
// just found in place.
inline constexpr std::string_view kOutcomeResumedPerFile =
    "completed forward: finished the per-file replacement, prior version retained";
inline constexpr std::string_view kRootReplaced = "destination root was replaced";

// Keeping the current state of a file journal.
inline constexpr std::string_view kRefusedStep = "refused step";

// The settle guard: "operations need attention before new changes: " and the ids.
std::string operations_need_attention(std::string_view op_ids);

// Stored texts that are not one of the known ones.
std::string unknown_phase(std::string_view text);
// Takes the unrecognised text as it was read, so the message shows what was actually stored.
std::string unknown_strategy(std::string_view text);

// Review creation.
std::string source_unreadable(std::string_view source_path, std::string_view cause);
// The parameters of these builders are views read during the call, while the result owns its text
// and may outlive them.
std::string destination_root_unopenable(std::string_view root_path, std::string_view cause);
std::string location_refused(std::string_view root_path, std::string_view reason);
std::string unsafe_destination(std::string_view cause);
std::string unsupported_destination_name(std::string_view quoted_name);
// "{name} is in a git checkout; ..."
std::string git_checkout_message(std::string_view name);

// Review apply.
std::string unknown_review(std::string_view review_id);
// For a review that exists but is in another state; a missing one is unknown_review and one past
// its time is review_expired.
std::string review_not_open(std::string_view review_id, std::string_view state);
std::string review_expired(std::string_view review_id);
std::string reviewed_root_unopenable(std::string_view cause);
std::string destination_unmeasurable(std::string_view cause);
std::string staging_failed(std::string_view error);
// Staging into `folder` that its disk refused: nothing there changed, and the sentence says what
// lets the next install finish.
std::string staging_disk_full(std::string_view folder, std::string_view error);
// Same parameters and order as staging_disk_full, so the caller picks between them by the kind of
// disk error; staging_failed remains for other causes.
std::string staging_disk_read_only(std::string_view folder, std::string_view error);
std::string revalidation_failed(std::string_view error);

// Finishing.
std::string retaining_prior_failed(std::string_view cause);

// Strategies.
std::string exchange_failed(std::string_view cause);
std::string install_rename_failed(std::string_view cause);
std::string move_aside_failed(std::string_view cause);
std::string bundle_rename_failed(std::string_view error);
std::string copy_prior_failed(std::string_view error);
std::string per_file_stopped(std::string_view error);
// Wraps a detail that is already a readable clause, adding its own part after a semicolon.
std::string not_provably_in_place(std::string_view detail);
std::string strategy_event(std::string_view strategy);
// A two-step and a per-file failure whose restore failed as well.
std::string two_step_both_failed(std::string_view bundle_error, std::string_view restore_error,
                                 std::string_view txn_path);
// The last path is the prior version's folder, not the whole transaction folder as in
// two_step_both_failed.
std::string per_file_both_failed(std::string_view replace_error, std::string_view restore_error,
                                 std::string_view old_path);
// "Busy" reworded to name who holds the destination open; no holder named: "another program".
std::string in_use_message(std::string_view destination, std::string_view holders,
                           std::string_view busy_message);

// Support routines.
std::string too_many_entries(std::string_view folder, std::size_t limit);
// Yields the same "path: cause" shape as source_unreadable; read_bundle_directory documents that
// form for its failures.
std::string bundle_folder_unreadable(std::string_view path, std::string_view cause);
std::string not_a_regular_file(std::string_view folder, std::string_view path);

// Recovery.
std::string neither_version(std::string_view txn_path);
// Names where the prior version is kept, while neither_version names the folder that holds every
// version.
std::string per_file_changed(std::string_view old_path);
std::string could_not_prove(std::string_view error);

// Keeping the current state of an install.
std::string no_interrupted_change(std::string_view id);
// Takes the path that was refused. The text does not say which folder is waiting.
std::string not_the_waiting_folder(std::string_view path);
std::string root_replaced_since_start(std::string_view root_path);
std::string copies_already_saved(std::string_view kept_path);
// The location is optional: nullopt means that no other copies were saved, and the sentence then
// ends without mentioning any.
std::string outcome_text_install_complete(const std::optional<std::string>& location);
std::string outcome_text_nothing_installed(const std::optional<std::string>& location);

// Keeping the current state of a file journal.
std::string other_resolution_in_progress(std::string_view resolving_path);
// Takes the path asked for, whereas other_resolution_in_progress takes the one already being
// resolved.
std::string recovery_did_not_stop_at(std::string_view path);
std::string kept_folder_unusable(std::string_view cause);
std::string journal_backup_unreadable(std::string_view cause);
// Both arguments are paths of the same type, item first and backups folder second, so check their
// order at each call.
std::string journal_backup_damaged(std::string_view path, std::string_view backups_folder);
std::string keep_read_failed(std::string_view cause);

}  // namespace kestrom::core::install_texts
