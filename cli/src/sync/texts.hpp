// The fixed texts of personal sync on the command line: the status view and its skill rows, the
// review view, the queued-item failure texts, revision removal and the sync commands' sentences.
#pragma once

#include <string_view>

namespace kestrom::cli::sync_texts {

// ---- status view: account and notices ---------------------------------------------------------
inline constexpr std::string_view kProfileLine = "Profile {profile} ({issuer})\n";
// The text adds its own full stop after {reason}, so a reason that ends in one would print two.
inline constexpr std::string_view kVaultLockedSignedOut =
    "Cannot read your sign-in: {reason}. Your skills stay available locally.\n";
inline constexpr std::string_view kSignInAgain =
    "Sign in again to reconnect. Local files and pending changes are kept.\n";
inline constexpr std::string_view kNotSignedIn =
    "Not signed in. Your skills stay available locally. Sign in with `kestrom auth login` to "
    "sync them.\n";
inline constexpr std::string_view kSignedInAs = "Signed in as {name}.\n";
// Lower case because it reads inside a sentence, as in "Signed in as your account."
inline constexpr std::string_view kYourAccount = "your account";
inline constexpr std::string_view kDeviceLine = "  Device: {device}\n";
// Has no line feed or closing stop, unlike kVaultLockedSignedOut, so it suits a failure message
// and not a line of the view.
inline constexpr std::string_view kCannotReadSignIn = "Cannot read your sign-in: {reason}";
inline constexpr std::string_view kSecureStorage = "Secure storage: {error}\n";
inline constexpr std::string_view kDeviceRecoveryNotice =
    "Your earlier connection needs review. Run `kestrom sync recover-device`.\n";
inline constexpr std::string_view kLibraryInUseNotice =
    "Another connection is using this skills folder. Sync is stopped until that connection "
    "releases it.\n";
inline constexpr std::string_view kGroupDetachNotice =
    "Earlier group connections need recovery. Check `kestrom library recovery`.\n";

// ---- status view: counts ---------------------------------------------------------------------
inline constexpr std::string_view kSyncingCount = "{count} {is_are} {verb} on this computer.\n";
// Noun and verb are chosen together, so they cannot disagree: 1 gives "1 skill is syncing on this
// computer." and 3 gives "3 skills are syncing on this computer."
inline constexpr std::string_view kSkillIs = "skill is";
inline constexpr std::string_view kSkillsAre = "skills are";
inline constexpr std::string_view kVerbSyncing = "syncing";
// Fills the same {verb} slot as kVerbSyncing without claiming that sync is running now.
inline constexpr std::string_view kVerbSetUp = "set up to sync";
// This and the next three texts cross two facts: whether group skills sync here, and whether the
// account's skills arrive by themselves. Where they don't arrive, the text points to `kestrom
// onboard`, since waiting would bring nothing.
inline constexpr std::string_view kGroupsReceiving =
    "Your group skills stay in sync. None of your own skills are syncing on this computer yet. "
    "Skills in your account are added as it syncs.\n";
inline constexpr std::string_view kGroupsNotReceiving =
    "Your group skills stay in sync. None of your own skills are syncing on this computer. Run "
    "`kestrom onboard` to choose skills.\n";
inline constexpr std::string_view kNoneReceiving =
    "No skills are syncing on this computer yet. Skills in your account are added as it syncs.\n";
inline constexpr std::string_view kNoneNotReceiving =
    "No skills are syncing on this computer. Run `kestrom onboard` to choose skills.\n";
// The {need} slot holds the noun too, as in "1 skill needs attention."; the bare kNeeds would
// leave the count without a noun.
inline constexpr std::string_view kAttentionOnly = "{count} {need} attention.\n";
inline constexpr std::string_view kNeeds = "needs";
inline constexpr std::string_view kNeed = "need";
inline constexpr std::string_view kSkillNeeds = "skill needs";
inline constexpr std::string_view kSkillsNeed = "skills need";
// The second count refers back to the skills of the first, so the bare verb fits: "4 skills are up
// to date. 1 needs attention."
inline constexpr std::string_view kUpToDateAndAttention =
    "{up} {is_are} up to date. {attention} {need} attention.\n";
// Written out twice, because noun, verb and "its way" or "their way" all change with the number;
// no single slot would cover them.
inline constexpr std::string_view kWaitingOne =
    "{count} skill from your account is on its way to this computer.\n";
inline constexpr std::string_view kWaitingMany =
    "{count} skills from your account are on their way to this computer.\n";
inline constexpr std::string_view kPaused =
    "Sync is paused on this computer. Resume with `kestrom sync resume`.\n";
inline constexpr std::string_view kSchedulerOff =
    "Automatic sync is off. Sync now with `kestrom sync once`.\n";
inline constexpr std::string_view kBackgroundOn = "Background sync is on.\n";
inline constexpr std::string_view kRunningHere =
    "Sync is running in the current app or terminal.\n";
// Prints the code as it is, where the failure lines further down explain a cause in words.
inline constexpr std::string_view kLastSyncStopped = "Last sync stopped: {code}\n";
inline constexpr std::string_view kRunningChange = "A sync or connection change is in progress.\n";
inline constexpr std::string_view kChangesArrive = "Changes arrive in seconds.\n";
inline constexpr std::string_view kCheckingEveryMinute = "Checking every minute.\n";
inline constexpr std::string_view kPendingCount =
    "{count} {is_are} waiting to sync or for your decision.\n";
// Goes with a count in front: "1 change is waiting to sync or for your decision."
inline constexpr std::string_view kChangeIs = "change is";
inline constexpr std::string_view kChangesAre = "changes are";
// "earlier" stands between the number and the noun, so {is_are} has to bring the noun: "2 earlier
// changes are kept for review."
inline constexpr std::string_view kKeptCount =
    "{count} earlier {is_are} kept for review. See `kestrom status --verbose`.\n";

// ---- status view: the failure line of the last sync -------------------------------------------
inline constexpr std::string_view kFailureSignIn =
    "Sign in again with `kestrom auth login` to reconnect.\n";
inline constexpr std::string_view kFailureWaiting =
    "Sync is waiting for the service. Your changes have been kept.\n";
inline constexpr std::string_view kFailureHistoryRestored =
    "Sync is stopped until the restored history is reviewed. Your files and queued changes are "
    "kept.\n";
inline constexpr std::string_view kFailureUnreachable =
    "Can't reach the sync service. Your files stay available; sync will retry when allowed.\n";
// Names no cause and points to the verbose view, so it can stand for a failure that has no
// sentence of its own.
inline constexpr std::string_view kFailureOther =
    "Sync needs attention. Your local work is kept; use `kestrom status --verbose` for details.\n";

// ---- skill rows --------------------------------------------------------------------------------
inline constexpr std::string_view kNewSkill = "New skill";
// The words of this group follow a skill's name in kRowLine, as in "  notes Waiting to sync", so
// they carry no stop and no line feed.
inline constexpr std::string_view kWordCouldNotSync = "Couldn't sync";
inline constexpr std::string_view kWordNeedsReview = "Needs review";
inline constexpr std::string_view kWordWaiting = "Waiting to sync";
inline constexpr std::string_view kWordSyncStopped = "Sync stopped";
inline constexpr std::string_view kWordConflicting = "Conflicting edits";
inline constexpr std::string_view kWordNotSent = "Change not sent";
inline constexpr std::string_view kWordDeleted = "Deleted from account";
inline constexpr std::string_view kWordFolderMissing = "Local folder missing";
inline constexpr std::string_view kWordRecovery = "Needs recovery review";
// Names this computer, where kWordSyncStopped leaves open where the stop applies.
inline constexpr std::string_view kWordStoppedHere = "Stopped on this computer";
inline constexpr std::string_view kWordRemovedHere = "Removed from this computer";
inline constexpr std::string_view kWordNotAdded = "Not added here";
inline constexpr std::string_view kWordArriving = "Arriving";
inline constexpr std::string_view kWordAvailable = "Available from account";
inline constexpr std::string_view kWordNeedsAttention = "Needs attention";
inline constexpr std::string_view kWordInstalled = "Installed";
// Rows are indented by two spaces and their details by four, which is what ties a detail to the
// row above it.
inline constexpr std::string_view kRowLine = "  {name} {word}\n";
inline constexpr std::string_view kDetailLine = "    {text}\n";
// Only {id} is a slot. The parts in angle brackets print as they stand, for the person to replace.
inline constexpr std::string_view kAddUnderAnotherName =
    "    Add it under another name: kestrom sync install {id} --into <folder> --name <name>\n";
inline constexpr std::string_view kRevisionRemovedLine =
    "    That version was removed and can't be restored.\n";
// Not a prompt: nothing reads an answer on this line. The answer is to run the command of
// kSendItWith.
inline constexpr std::string_view kSensitiveQuestion =
    "    This change looks like it contains a key. Send it anyway?\n";
inline constexpr std::string_view kSendItWith = "    Send it with: kestrom sync send {id}\n";
inline constexpr std::string_view kRowIdLine = "    {id}\n";
// The longer form of kRowIdLine, for a row that has a folder to name.
inline constexpr std::string_view kRowIdAtLine = "    {id} at {root}/{name}\n";
inline constexpr std::string_view kReasonLine = "    Reason: {code}\n";
// Starts at the margin and ends its own line. Put through kDetailLine it would gain a second line
// feed.
inline constexpr std::string_view kHintConflicts = "Review with `kestrom sync conflicts`.\n";
inline constexpr std::string_view kHintNotSent =
    "Use the synced version with `kestrom sync conflicts`.\n";
inline constexpr std::string_view kHintRecovery =
    "Review earlier work with `kestrom sync recover-device` if this computer signed in again.\n";

// ---- changes made to a skill deleted from the account ----------------------------------------
inline constexpr std::string_view kDeletedByPersonInAccount =
    "    It was deleted from your account. You chose not to send the changes made here.\n";
// The same choice without the first sentence, for when the text should not say that the account's
// copy was deleted.
inline constexpr std::string_view kDeletedByPerson =
    "    You chose not to send the changes made here.\n";
// Gives the deletion as the reason the changes were not sent, where the two texts above give the
// person's own choice.
inline constexpr std::string_view kDeletedNotSent =
    "    It was deleted from your account, so the changes made here weren't sent.\n";
// A command without indent or line feed, because its finished text fills the {command} slot of
// kKeepAsNew or kIfNotKeep. fmt does not scan an argument for slots, so a folder name with braces
// in it survives the second step.
inline constexpr std::string_view kKeepCommand =
    "kestrom sync keep-both {operation} --into {folder} --name {name}";
inline constexpr std::string_view kKeepAsNew = "    Keep them as a new skill: {command}\n";
// Begins with "Or" and so reads on from kKeepAsNew; it makes no sense as the first choice shown.
inline constexpr std::string_view kLetThemGo =
    "    Or let them go and keep the folder as it is: kestrom sync retain {operation}\n";
// Offers `retain` as the last step, because keeping the copy and settling the queued operation are
// separate commands.
inline constexpr std::string_view kAlreadyKept =
    "    If you already kept them as {copy}, finish with: kestrom sync retain {operation}\n";
// "If not" answers the condition in kAlreadyKept, so it has to come right after that line.
inline constexpr std::string_view kIfNotKeep = "    If not, keep them as a new skill: {command}\n";
// Reads inside kAlreadyKept when there is no name to give: "If you already kept them as a new
// skill, finish with".
inline constexpr std::string_view kANewSkill = "a new skill";
inline constexpr std::string_view kDefaultName = "skill";
// Fills {folder} when no real folder can be offered. A shell reads the angle brackets as
// redirection, so the printed command has to be edited before it is run.
inline constexpr std::string_view kFolderPlaceholder = "<folder>";

// ---- failure codes of skills and queued items -------------------------------------------------
inline constexpr std::string_view kHashMismatch =
    "This skill didn't arrive intact. Save a change to it and it is sent again.";
// The sentences of this group have no indent and no line feed; kDetailLine supplies both when one
// is shown under a skill row.
inline constexpr std::string_view kQuotaExceeded =
    "Your account is full. Remove skills you don't need, then sync again.";
inline constexpr std::string_view kInvalidBundle =
    "This skill has a file that can't be synced. Change or remove that file and it syncs again.";
// Asks for a change to the skill because repeating the sync would offer the same removed version
// again.
inline constexpr std::string_view kContentRemoved =
    "This version was removed for good, so it wasn't sent. Change the skill and it syncs again.";
inline constexpr std::string_view kPayloadTooLarge =
    "This skill is too large to sync. Remove large files from its folder and it syncs again.";

// ---- review view -------------------------------------------------------------------------------
inline constexpr std::string_view kReviewInstall =
    "Install revision {revision} of \"{name}\" into {destination}\n";
// The capitals stress that the bytes become a separate skill and do not go back into the old one.
inline constexpr std::string_view kReviewRecoveryCopy =
    "Install the preserved bytes as a NEW skill at {destination} and queue its first upload\n";
// {operations} and {skills} take a count with the phrases below: "2 preserved operations are kept
// without being resent, and 1 local skill needs a fresh review."
inline constexpr std::string_view kReviewDeviceRecovery =
    "Adopt the state of earlier device {previous} for this device {device}: {operations} kept "
    "without being resent, and {skills} a fresh review.\n";
inline constexpr std::string_view kPreservedOperationIs = "preserved operation is";
inline constexpr std::string_view kPreservedOperationsAre = "preserved operations are";
inline constexpr std::string_view kLocalSkillNeeds = "local skill needs";
inline constexpr std::string_view kLocalSkillsNeed = "local skills need";
inline constexpr std::string_view kReviewBundle = "  bundle {hash}\n";
// {executable} follows the bracket with no space, so the word brings its own and an ordinary file
// leaves nothing behind: "    run.sh (120 bytes) executable".
inline constexpr std::string_view kReviewFile = "    {path} ({size} {unit}){executable}\n";
inline constexpr std::string_view kReviewExecutable = " executable";
inline constexpr std::string_view kByte = "byte";
inline constexpr std::string_view kBytes = "bytes";
inline constexpr std::string_view kReviewCheck =
    "  Check before you apply. Skills you sync are stored on {domain}.\n";
// Adds the indent and line feed that kFindingLine and kMoreFindings lack.
inline constexpr std::string_view kReviewFinding = "    {line}\n";
// Tells the person before they apply that a folder is replaced, and that the old one is kept.
inline constexpr std::string_view kReviewReplaces =
    "  replaces the local folder (bundle {hash}); it is kept for recovery\n";
// The token ties the command to the review just shown, so it has to be printed whole.
inline constexpr std::string_view kReviewApply = "Apply exactly this with: kestrom apply {token}\n";
inline constexpr std::string_view kFindingLine =
    "{path} line {line} looks like it contains {label} ({redacted}).";
// Fills {label} when the kind of finding has no name: "looks like it contains something private".
inline constexpr std::string_view kSomethingPrivate = "something private";
inline constexpr std::string_view kMoreFindings = "More were found than are shown here.";

// ---- revision removal ------------------------------------------------------------------------
inline constexpr std::string_view kRemoveQuestion =
    "Remove this version from Kestrom for good? It can't be restored. If it held a key, change "
    "the key too. (y/N)";
// Repeats kRemoveQuestion with one sentence more, since removal here does not reach copies that
// members already have. The capital N in both marks "no" as the default answer.
inline constexpr std::string_view kRemoveGroupQuestion =
    "Remove this version from Kestrom for good? It can't be restored. If it held a key, change "
    "the key too. Copies already on members' computers aren't affected. (y/N)";
// The message of a refusal made before connecting, when --json is given without --yes; a script
// could not answer the question.
inline constexpr std::string_view kRemoveNeedsYes =
    "removing a version asks for confirmation; add --yes to use --json";
inline constexpr std::string_view kRemoveNotConfirmed = "Not confirmed; nothing was changed.";
inline constexpr std::string_view kRemovedForGood = "Removed for good.\n";
// The closing words stand where a history line has its state and hash.
inline constexpr std::string_view kRemovedRevisionLine = "{revision} {created} Removed for good\n";
// Gives the step that unblocks the removal, as kRevisionPinned does for a published version.
inline constexpr std::string_view kRevisionCurrent =
    "This is the current version. Save a version without the problem first, then remove this "
    "one.";
inline constexpr std::string_view kRevisionPinned =
    "A published skill uses this version. Withdraw the publication first, then remove it.";

// ---- sync commands -----------------------------------------------------------------------------
inline constexpr std::string_view kPausedSentence =
    "Sync paused on this computer. Your files stay available.";
// The sentences that change commands hand over with their request have no line feed, unlike the
// lines of the status view.
inline constexpr std::string_view kResumedSentence = "Sync resumed on this computer.";
inline constexpr std::string_view kStoppedSentence =
    "Stopped syncing this skill on this computer; files and the account copy stay. It stays off "
    "here until you run `kestrom sync start` for it.";
inline constexpr std::string_view kStartedSentence =
    "This skill syncs on this computer again from the next sync.";
// "Queued:" tells the person that the command has only recorded the change and a later sync
// carries it out. Pause and resume go without it.
inline constexpr std::string_view kRenameSentence =
    "Queued: rename (local folder and files are unchanged).";
inline constexpr std::string_view kDeleteSentence =
    "Queued: delete from your cloud library (restorable for 30 days; unchanged copies move to "
    "Recently Removed when removal on computers is enabled, and locally edited copies stay).";
// Mentions keep-both because giving up the sending does not give up the work: the folder still
// holds the changes.
inline constexpr std::string_view kRetainSentence =
    "Done. That change won't be sent, and the folder stays as it is. You can still keep it as a "
    "new skill with `kestrom sync keep-both`.";
inline constexpr std::string_view kReconcileSentence = "Reconciled from the accepted revision.";
inline constexpr std::string_view kApproveSentence = "Approved the skill's current folder.";
inline constexpr std::string_view kResolveSentence =
    "Queued: keep the conflicting version as the new revision.";
inline constexpr std::string_view kRestoreSentence =
    "Queued: restore that revision as a new revision.";
inline constexpr std::string_view kDiscardSentence = "Queued: discard that cloud conflict.";
// Ends in a line feed because the status view is appended straight after it.
inline constexpr std::string_view kSyncCycleComplete = "Sync cycle complete.\n";
// Between the runs of one `sync once` that a budget of the run cut short.
inline constexpr std::string_view kSentOfSkills = "sent {sent} of {total} skills";
// The number received is the total less those still waiting: 240 waiting of 1,000 prints "received
// 760 of 1,000 skills".
inline constexpr std::string_view kReceivedOfSkills = "received {received} of {total} skills";
// This and the next two become input errors, so they begin in lower case and have no line feed.
inline constexpr std::string_view kDisplayNameRequired = "--display-name is required";
inline constexpr std::string_view kIntoRequired = "--into <root> is required";
inline constexpr std::string_view kNameRequired = "--name <folder> is required";
inline constexpr std::string_view kHistoryLine = "{revision} {state} {created} {hash}\n";
// Replaces the whole listing when it would be empty, so it brings its own line feed, as
// kNoConflicts does.
inline constexpr std::string_view kNoRevisions = "No revisions yet.\n";
inline constexpr std::string_view kConflictLine =
    "{conflict} {status} candidate {candidate} retained until {until}\n";
inline constexpr std::string_view kNoConflicts = "No conflicts.\n";

// ---- conflicts of every skill ------------------------------------------------------------------
inline constexpr std::string_view kConflictSkillHeading = "{name} ({id})\n";
// Indented under the heading of its skill, where kConflictLine stands alone in the listing of a
// single skill.
inline constexpr std::string_view kConflictListLine = "  {conflict} {status} kept until {until}\n";
inline constexpr std::string_view kConflictDetailLine = "  {detail}\n";
inline constexpr std::string_view kUseSourceVersion =
    "  Use {source}'s version with: kestrom sync conflicts {id}\n";
// Both ids are left for the person to fill in, so one line serves the whole listing.
inline constexpr std::string_view kKeepAVersion =
    "Keep a version with: kestrom sync resolve <skill-id> <conflict-id>\n";
// Limits its claim to the skills that were read, since a failed read says nothing about conflicts.
inline constexpr std::string_view kNoConflictsReadable =
    "No conflicts in the skills that could be read.\n";
inline constexpr std::string_view kConflictsUnread =
    "Could not read the conflicts of {name} ({id}): {message}";
inline constexpr std::string_view kConflictsNote = "Note: {entry}\n";
inline constexpr std::string_view kSkillFallbackName = "skill";

// ---- compare ------------------------------------------------------------------------------------
inline constexpr std::string_view kCompareLocal = "local";
inline constexpr std::string_view kNoSyncedSkillNamed =
    "No synced skill named \"{word}\". See synced skills with `kestrom sync status`.";
// Used from two matches up, so the plural is fixed: "2 synced skills match "notes"; name one by
// its ID: a, b".
inline constexpr std::string_view kSeveralSyncedSkills =
    "{count} synced skills match \"{word}\"; name one by its ID: {ids}";
// The change word comes padded, which lines the paths up below one another.
inline constexpr std::string_view kFileChangeLine = "{change} {path}\n";
inline constexpr std::string_view kNoDifferences = "No differences.\n";

// The slots take counts with their nouns: "Saved 3 skills and 1 earlier version to /backup."
inline constexpr std::string_view kExportSaved = "Saved {skills} and {revisions} to {dir}.\n";
// A line of its own after the notes, left out when the reply gives no commit count.
inline constexpr std::string_view kExportGit =
    "It's a Git repository with {commits}. Push it anywhere with git.\n";

}  // namespace kestrom::cli::sync_texts
