// The fixed texts of reset and of the fresh-start review.
#pragma once

#include <string_view>

namespace kestrom::cli::reset_texts {

// Reset.
inline constexpr std::string_view kStartFresh = "Start fresh on this computer?";
inline constexpr std::string_view kSomeWorkNeedsDecision =
    "Some work needs a decision before this connection can be reset. Nothing has been discarded.";
// Ends with a line break because run_reset puts it directly in front of kResetExplanation and
// prints both with one call.
inline constexpr std::string_view kChoicesAppliedOnlyIfContinue =
    "Your choices above are applied only if you continue.\n";
// The last line spells out the word to type. It has to stay the same as kResetWord, which is what
// the answer is compared with.
inline constexpr std::string_view kResetExplanation =
    "This signs you out and clears this computer's sync connection so you can start fresh.\n"
    "Your skill files, account content and other computers stay.\n"
    "Background sync stays installed, but signed out.\n"
    "Your agent links, library settings and GitHub credentials stay.\n"
    "\n"
    "Type RESET to continue:";
inline constexpr std::string_view kResetWord = "RESET";
// Covers a wrong word and an input that ended early. The claim holds because the question comes
// before the review's choices are applied and before the sign-out.
inline constexpr std::string_view kNotConfirmed = "not confirmed; nothing was changed";
inline constexpr std::string_view kDisconnected =
    "This computer is disconnected. Your files are unchanged.";
inline constexpr std::string_view kNext = "Next";
inline constexpr std::string_view kStartSetup = "Start setup";
inline constexpr std::string_view kFinishForNow = "Finish for now";
// The placeholder takes the onboard command with the profile arguments of the current call. Texts
// passed through fmt::runtime are not checked by the compiler, so a placeholder without an
// argument fails only when the text is used.
inline constexpr std::string_view kStartSetupWhenReady = "Start setup whenever you're ready: {}\n";
inline constexpr std::string_view kAccountChanged = "Account changed; run kestrom reset again.";
inline constexpr std::string_view kServerDisconnectionConfirmed =
    "Signed out. Server disconnection confirmed.";
// Returned after the sign-out and before the reset request, which is why the local history still
// exists at that point.
inline constexpr std::string_view kSignedOutLocallyOnly =
    "Signed out locally, but server disconnection couldn't be confirmed. Your local history has "
    "been kept. Check connected devices before resetting again.";
inline constexpr std::string_view kAlreadySignedOut =
    "Already signed out. Previous server connections cannot be confirmed here; check connected "
    "devices in your account.";
// Returned when the sign-out is already done. If the person is still signed out on the next run,
// that run skips the logout request and prints kAlreadySignedOut instead.
inline constexpr std::string_view kConnectionChanged =
    "Connection changed after sign-out; run kestrom reset again.";
// Sent as the `confirm` member of installation.reset. It is part of the request and not a text for
// the person, so it must not be reworded along with the messages around it.
inline constexpr std::string_view kResetConfirm = "disconnect-reviewed-connection";
inline constexpr std::string_view kKeepWorkSafe = "Keep your work safe before starting again";
// Offered to a signed-in person only. reset_keep_work_menu relies on it being the first option
// when it shifts the index.
inline constexpr std::string_view kSeeWhatNeedsAttention = "See what needs attention";
inline constexpr std::string_view kExportRecoveryCopy = "Export a recovery copy";
inline constexpr std::string_view kApplyRecoveryReview =
    "Apply this recovery review? Pending work remains subject to its own reviews.";
inline constexpr std::string_view kConnectionKeptSignedIn =
    "Connection kept. No skills or pending work were discarded. Continue with: {}\n";
inline constexpr std::string_view kConnectionKeptSignedOut =
    "Connection kept. Nothing was discarded. Sign in to send pending changes: {}\n";
inline constexpr std::string_view kExportPrompt = "Export to a new directory:";

// The fresh-start review.
inline constexpr std::string_view kStopForReset = "Nothing changes, and the reset stops here.";
// The same sentence as the one above, worded for a fresh start instead of a reset.
inline constexpr std::string_view kStopForFreshStart =
    "Nothing changes, and starting fresh stops here.";
// Both locations are noun phrases with a small first letter and no full stop, so they fit inside a
// sentence: "kept only in the recovery backup".
inline constexpr std::string_view kLocationForReset = "this computer's sync archive";
inline constexpr std::string_view kLocationForFreshStart = "the recovery backup";
inline constexpr std::string_view kItemLine = "  - {}";
// Has a capital because it can open a sentence, as in "A skill needs sync review." By contrast
// kAGroup is in small letters and fits the middle of one: "You follow a group."
inline constexpr std::string_view kASkill = "A skill";
inline constexpr std::string_view kHasConflictToChoose =
    "{} has a conflict to choose. Run `kestrom sync conflicts`.";
inline constexpr std::string_view kNeedsSyncReview = "{} needs sync review. Run `kestrom status`.";
inline constexpr std::string_view kFollowGroups =
    "You follow {}. Unfollow with `kestrom groups unfollow <group>`.";
inline constexpr std::string_view kAGroup = "a group";
inline constexpr std::string_view kGroupChangesNotSettled =
    "{} not settled yet. See `kestrom groups following`.";
// Brings its own verb, because kGroupChangesNotSettled has none: together they read "A group
// change is not settled yet." A plural subject has to bring "are" in the same way.
inline constexpr std::string_view kAGroupChangeIs = "A group change is";
inline constexpr std::string_view kGroupSkillsPlaced =
    "Group skills are placed in your agents. See `kestrom groups list`.";
inline constexpr std::string_view kShareInProgress =
    "A share or publication is still in progress. Check `kestrom status`.";
inline constexpr std::string_view kLibraryChangeInterrupted =
    "A library change was interrupted. Run `kestrom library recovery`.";
inline constexpr std::string_view kRemovedSkillsKept =
    "Removed skills are kept so you can restore them. Keep your setup to keep them.";
inline constexpr std::string_view kReviewTheseFirst = "Review these first, then try again.";
inline constexpr std::string_view kSignedOutPendingStay =
    "This computer is signed out. Pending changes stay saved here; sign in later to send them.";
inline constexpr std::string_view kMayHaveReachedAccount =
    "A change may already have reached your account. Run `kestrom sync once` to check it.";
inline constexpr std::string_view kNoLongerSyncedHere =
    "A change belongs to a skill this computer no longer syncs. Check it with `kestrom status`.";
// A skill folder "notes" gives "notes-recovered", and with the numbered form below for example
// "notes-recovered-2".
inline constexpr std::string_view kRecoveredName = "{}-recovered";
inline constexpr std::string_view kRecoveredNameNumbered = "{}-recovered-{}";
inline constexpr std::string_view kKeepACopy = "Keep a copy";
inline constexpr std::string_view kKeepACopyDetail =
    "Saves this approved version as a new folder, {}, next to the original. It is not sent.";
inline constexpr std::string_view kDontSendIt = "Don't send it";
inline constexpr std::string_view kKeepMySetup = "Keep my setup";
inline constexpr std::string_view kWhatShouldHappen = "{}: what should happen?";
inline constexpr std::string_view kStopsDeletion =
    "Stops sending this deletion. The skill stays in your account.";
inline constexpr std::string_view kStopsRename =
    "Stops sending this rename. The skill keeps its current name in your account.";
// The placeholder is for a location phrase. With kLocationForReset the end reads "is kept only in
// this computer's sync archive."
inline constexpr std::string_view kStopsContent =
    "Stops sending this change. Your skill folder keeps its current files, and the approved "
    "version is kept only in {}.";
inline constexpr std::string_view kStopsRestore =
    "Stops sending this restore. Your account keeps its current version of the skill.";
inline constexpr std::string_view kStopsConflictChoice =
    "Stops sending this conflict choice. Your account keeps the skill as it is now.";
inline constexpr std::string_view kStopsOther =
    "Stops sending this change. Your account keeps the skill as it is now.";
// The labels are noun phrases in small letters, so they can stand inside another text: "a rename"
// in kNotSentYet reads "a rename not sent yet".
inline constexpr std::string_view kLabelDeletion = "a deletion from your account";
inline constexpr std::string_view kLabelRename = "a rename";
inline constexpr std::string_view kLabelApprovedChange = "an approved change";
inline constexpr std::string_view kLabelRestore = "a restore of an earlier version";
inline constexpr std::string_view kLabelConflictChoice = "a conflict choice";
inline constexpr std::string_view kLabelBookkeeping = "sync bookkeeping";
inline constexpr std::string_view kMayHaveReached = "{} that may already have reached your account";
inline constexpr std::string_view kKeptForReview = "a change kept for review";
inline constexpr std::string_view kNotSentYet = "{} not sent yet";
inline constexpr std::string_view kItemText = "{}: {}";
// Opens with a comma so that it can follow a finished phrase directly. The age texts below fit its
// placeholder, as in ", saved 5 minutes ago".
inline constexpr std::string_view kSavedAge = ", saved {}";
inline constexpr std::string_view kJustNow = "just now";
inline constexpr std::string_view kMinutesAgo = "{} minutes ago";
inline constexpr std::string_view kAnHourAgo = "an hour ago";
inline constexpr std::string_view kHoursAgo = "{} hours ago";
inline constexpr std::string_view kYesterday = "yesterday";
inline constexpr std::string_view kDaysAgo = "{} days ago";
inline constexpr std::string_view kNoLongerSyncsSuffix =
    ", for a skill this computer no longer syncs";
inline constexpr std::string_view kOneChange = "1 change";
inline constexpr std::string_view kChanges = "{} changes";
// Brings its own leading space, because the last two placeholders of kSetAsideSummary stand side
// by side. Leaving the time out then leaves no stray space before the colon.
inline constexpr std::string_view kAtTime = " at {}";
// Takes a count phrase, a location and an optional time, in that order: "2 changes you set aside
// will be kept only in the recovery backup:".
inline constexpr std::string_view kSetAsideSummary = "{} you set aside will be kept only in {}{}:";
// Has no full stop, so it can be part of a longer sentence such as kChoicesAlreadyApplied. The
// next text is the same statement as a line of its own.
inline constexpr std::string_view kWontBeSent = "{} won't be sent";
inline constexpr std::string_view kWontBeSentLine = "{} won't be sent.";
inline constexpr std::string_view kCopyIsIn = "a copy is in {}";
inline constexpr std::string_view kRecoveredDisplayName = "{} (recovered)";
inline constexpr std::string_view kKeptCopyLine = "Kept a copy of {} in {}. It won't be sent.";
inline constexpr std::string_view kChoicesAlreadyApplied = "Your choices were already applied: {}.";
inline constexpr std::string_view kReasonDontSend = "dontSend";
inline constexpr std::string_view kReasonKeptCopy = "keptCopy";

}  // namespace kestrom::cli::reset_texts
