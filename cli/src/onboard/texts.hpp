// The fixed texts of the setup checks and the background-sync offer.
#pragma once

#include <string_view>

namespace kestrom::cli::onboard_texts {

// The text is complete as it stands, with no placeholder. It also says what happens to local
// files, so whoever is turned back here knows the lost sign-in has not removed anything.
inline constexpr std::string_view kSignInExpired =
    "Your sign-in on this computer has expired or was disconnected. Local files are kept.";
inline constexpr std::string_view kLibraryInUse =
    "Kestrom is already running for these skills in the app or another profile. Finish setup "
    "there.";
// Names the exact command as literal text, so renaming that subcommand means changing this string
// too; the compiler does not connect the two.
inline constexpr std::string_view kRecoveryNeeded =
    "Earlier device work needs a review: `kestrom sync recover-device`.";
// {key} takes the name of the missing member. For a member called "session" the person reads "The
// running engine did not provide session. Update it before continuing setup." Here "it" means the
// engine, not the member.
inline constexpr std::string_view kEngineDidNotProvide =
    "The running engine did not provide {key}. Update it before continuing setup.";
// One message for two causes, a changed account or a changed engine, since the way on is the same:
// the earlier review no longer applies and a new one is needed.
inline constexpr std::string_view kAccountOrEngineChanged =
    "Your account or engine changed. Run onboarding again for a fresh review.";

// Worded as not yet verified rather than as failed, because the approved work stays in place and
// may still finish. Rewording it as a failure could lead someone to add the skill a second time.
inline constexpr std::string_view kNotVerifiedAsSynced =
    "This skill is not yet verified as synced. Its approved work is kept; check `kestrom status`.";
// The escape is one character on screen but several bytes in the string. In UTF-8 the ellipsis
// takes three, so size() gives 10 for a text 8 columns wide; don't use size() to align or cut
// these texts.
inline constexpr std::string_view kSyncing = "Syncing\u2026";
// {reason} sits after a colon and before a full stop, so it needs a lower-case clause with no stop
// of its own. With kReasonOffline it reads "Sync has not completed: the service is offline.
// Progress is kept; ..."
inline constexpr std::string_view kSyncNotCompleted =
    "Sync has not completed: {reason}. Progress is kept; inspect `kestrom status` and retry when "
    "ready.";
inline constexpr std::string_view kReasonOffline = "the service is offline";
inline constexpr std::string_view kReasonPaused = "sync is paused";
inline constexpr std::string_view kReasonAttention = "sync needs attention";
// {count} has to bring its noun along, as in "3 skills", because the sentence has none; a bare
// number would give "Adding 3 from your account".
inline constexpr std::string_view kAddingFromAccount = "Adding {count} from your account\u2026";
inline constexpr std::string_view kAccountHasNoSkills =
    "Your account has no skills yet. Skills you add on any computer will arrive here "
    "automatically.";
// {count} carries number and noun, and {verb} agrees with them: "1 skill" with "is", "3 skills"
// with "are". The verb stands apart from the noun here, so kSkillIs and kSkillsAre, which join the
// two, do not fit.
inline constexpr std::string_view kSkillsSyncingHere =
    "{count} from your account {verb} on this computer and syncing.";
// {detail} follows a finished sentence, so it needs to be a full sentence with its own capital and
// full stop.
inline constexpr std::string_view kNotHereYet = "{name} isn't on this computer yet. {detail}";
inline constexpr std::string_view kAddUnderAnotherName =
    "  Add it under another folder name: `{command}`";
// Two kinds of gap: {id} is filled in by the program, while <folder> and <name> stay in the text
// for the person to replace. The program name is absent, unlike in the commands written out in
// full elsewhere, so whatever shows this has to put it in front.
inline constexpr std::string_view kInstallCommand =
    "sync install {id} --into <folder> --name <name>";
// No verb stands before "off", so {count} has to include one, for example "1 skill stays" or "2
// skills stay". {them} must agree with it: "it" for one, "them" for more.
inline constexpr std::string_view kStaysOff =
    "{count} off this computer because you stopped or removed {them} here. Sync one again with "
    "`{command}`.";

// The background-sync offer.
inline constexpr std::string_view kAlreadySetUp =
    "Background sync is already set up. Check it with `kestrom service status`.";
inline constexpr std::string_view kRunningElsewhere =
    "Kestrom is running from the app or another terminal. Turn on background sync there.";
inline constexpr std::string_view kSyncIsPaused =
    "Sync is paused. Background settings are unchanged; resume explicitly when ready.";
// The explanation is split into three strings, to be shown in order: why background sync can't
// take over, what to run later, and what holds for now. The third makes sense only after the first
// two.
inline constexpr std::string_view kVaultLocksLine1 =
    "Your passphrase vault locks when this host stops. Background sync cannot unlock it "
    "automatically.";
// The order of the two commands matters: enabling the service comes first because the unlock is
// meant for that service host, not for the one running now.
inline constexpr std::string_view kVaultLocksLine2 =
    "When ready, run `kestrom service enable`, then `kestrom auth unlock` to unlock that service "
    "host.";
inline constexpr std::string_view kVaultLocksLine3 =
    "For now this unlocked host and its credentials are kept; no service handover was requested.";
inline constexpr std::string_view kSettingUp =
    "Setting up background sync to keep your skills up to date\u2026";
inline constexpr std::string_view kSyncWasPaused =
    "Sync was paused. Background settings are unchanged.";
// {message} ends the line with no full stop after it, so a fragment such as kServiceUnavailable
// fits as it is, and a message with its own stop does not get a second one.
inline constexpr std::string_view kNotAvailable =
    "Background sync isn't available on this computer: {message}";
inline constexpr std::string_view kSkillsArriveWhenSyncing =
    "Skills arrive here whenever this computer syncs, for example with `{command}`.";
// Keeps two results apart: the skills did sync, and just the background part is in doubt. Merging
// this with a general sync error would wrongly suggest that the skills did not arrive.
inline constexpr std::string_view kNotVerified =
    "Your skills are synced, but background sync could not be verified. Check `kestrom service "
    "status`.";
// Promises that skills added later arrive too, which holds just where this computer receives from
// the account. kOnSelectedOnly is the counterpart for a setup limited to chosen skills; swapping
// them misstates what will be synced.
inline constexpr std::string_view kOnWithReceive =
    "Background sync is on. Skills in your account stay up to date here, including ones you add "
    "later.";
inline constexpr std::string_view kOnSelectedOnly =
    "Background sync is on. Only the skills you selected will sync.";
inline constexpr std::string_view kPauseAnyTime = "Pause any time with `{command}`.";
inline constexpr std::string_view kReadinessChanged =
    "The background host started, but sync readiness changed. Inspect `kestrom status`.";
inline constexpr std::string_view kServiceUnavailable = "service command unavailable";

inline constexpr std::string_view kOtherComputerHeading = "Use your skills on another computer";
inline constexpr std::string_view kInstallTheCli =
    "Install the CLI from {page}, then run `kestrom onboard`.";
inline constexpr std::string_view kHubHint =
    "Choose to sync through your own computer and connect to the same sync computer you used "
    "here.";
inline constexpr std::string_view kSameAccountHint = "Sign into this same account there.";
inline constexpr std::string_view kReceivingHint =
    "Your account's skills are added there as it syncs. You can stop any skill on that computer.";
inline constexpr std::string_view kApproveThereHint =
    "Nothing is installed there until you approve it on that computer.";

// The review screens.
inline constexpr std::string_view kOneByte = "1 byte";
// Singular and plural are separate strings, so a size of 1 needs kOneByte; this one would give "1
// bytes". Zero belongs here, as "0 bytes".
inline constexpr std::string_view kBytes = "{n} bytes";
// {n} has no precision, so the number must already be rounded when it is filled in; a raw quotient
// would show its decimals.
inline constexpr std::string_view kKilobytes = "{n} KB";
// The .1f keeps one decimal, so 3.14159 shows as "3.1 MB". It is a floating-point format, so the
// value filled in has to be a floating-point number, not an integer like the byte count.
inline constexpr std::string_view kMegabytes = "{n:.1f} MB";
inline constexpr std::string_view kFileRow = "{path} \u00b7 {size}";
// Begins with a space so that it can be joined straight onto a finished file row, as in "run.sh ·
// 2 KB (executable)". Without that space the mark would touch the size.
inline constexpr std::string_view kExecutableMark = " (executable)";
inline constexpr std::string_view kChooseFile = "Choose a file to read";
inline constexpr std::string_view kBackToReview = "Back to review";
// The range is joined by an en dash, written as an escape of exactly four hex digits. {offset},
// {end} and {size} are plain byte counts, unlike the {size} of kFileRow, which takes a text with
// its unit.
inline constexpr std::string_view kChunkHeader = "{path} | bytes {offset}\u2013{end} of {size}";
inline constexpr std::string_view kNotPlainText =
    "This part isn't plain text, so here are its exact bytes:";
inline constexpr std::string_view kReadNextChunk = "Read the next chunk?";
inline constexpr std::string_view kInvalidChunk = "invalid file chunk";
// An empty chunk is fine at the end of a file, but one that says more is to come would leave the
// offset where it was, so asking for the next chunk could go on without progress.
inline constexpr std::string_view kEmptyIncompleteChunk = "empty incomplete file chunk";
// The singular question has no {n}, so a count of 1 needs its own string here; kAddMany would read
// "Add these 1 skills".
inline constexpr std::string_view kAddOne = "Add this skill to this computer?";
inline constexpr std::string_view kAddMany = "Add these {n} skills to this computer?";
inline constexpr std::string_view kSyncOne = "Sync this skill across your computers?";
inline constexpr std::string_view kSyncMany = "Sync these {n} skills across your computers?";
inline constexpr std::string_view kListedName = "  {name}";
// Indented by four spaces against two for kListedName, which places the destination under the
// skill it belongs to. Change both indents together.
inline constexpr std::string_view kListedDestination = "    {destination}";
// {n} is the number left out of the list, not the total: with 12 skills and 5 shown it is 7. The
// "a" of "and" is also a hex digit, but the escape before it takes exactly four digits, so the
// word stays whole.
inline constexpr std::string_view kAndMore = "  \u2026and {n} more";
inline constexpr std::string_view kAddNote =
    "Existing files won't be replaced. Your agent settings stay as they are.";
inline constexpr std::string_view kSyncNote =
    "Copies go to your account. Your files and agent settings stay as they are.";
inline constexpr std::string_view kNext = "Next";
inline constexpr std::string_view kAddVerb = "Add";
inline constexpr std::string_view kSyncVerb = "Start syncing";
// Joins kAddVerb or kSyncVerb with a number and a word, as in "Add 1 skill" or "Start syncing 3
// skills". The verbs keep their capital because they begin the label.
inline constexpr std::string_view kVerbCount = "{verb} {n} {word}";
inline constexpr std::string_view kReviewSelected = "Review selected skills and files";
inline constexpr std::string_view kChangeSelection = "Change selection";
inline constexpr std::string_view kFinishLater = "Finish later";
inline constexpr std::string_view kChooseSkillToReview = "Choose a skill to review";
inline constexpr std::string_view kBackToSummary = "Back to selection summary";
inline constexpr std::string_view kCheckBeforeSyncing = "Check {name} before syncing";
inline constexpr std::string_view kStoredInAccount =
    "These files will be stored in your account if you include this skill.";
inline constexpr std::string_view kSensitiveWarning = "Sensitive-content warning";
inline constexpr std::string_view kExcludeSkill = "Exclude this skill";
inline constexpr std::string_view kReviewFiles = "Review files";
// The label repeats that there are warnings, so the choice can't be mistaken for a plain
// confirmation when it is read without the text above it.
inline constexpr std::string_view kIncludeAnyway = "Include this skill despite the warnings";
inline constexpr std::string_view kFolderPrompt = "Folder for skills from your account [{shown}]:";
// Ends in a colon because a list of actions follows, with kActionLine as the form of a row. The
// "it" in kCreateIt then refers back to this folder.
inline constexpr std::string_view kFolderMissing = "This folder doesn't exist yet. Kestrom will:";
inline constexpr std::string_view kActionLine = "  {description}";
inline constexpr std::string_view kCreateIt = "Create it?";
inline constexpr std::string_view kSkillsGoIn =
    "Skills you add will go in {folder}. Existing files are never replaced.";
inline constexpr std::string_view kUseThisFolder = "Use this folder?";
// States the clash and that existing files stay. The three options after it are the ways out:
// another location, another folder name, or leaving the skill out.
inline constexpr std::string_view kNameTaken =
    "{name} already exists in this selection or folder. Existing files will stay.";
inline constexpr std::string_view kAnotherLocation = "Choose another location for this skill";
inline constexpr std::string_view kDifferentName = "Use a different folder name";
inline constexpr std::string_view kSkipSkill = "Skip this skill";
inline constexpr std::string_view kNewFolderName = "New folder name for {name}:";
// Covers a folder that was free when chosen but has files in it by the time of the change. The
// earlier choice is dropped rather than files being replaced.
inline constexpr std::string_view kFolderNowHoldsFiles =
    "That folder now contains files. Nothing was replaced; choose skills again.";
// {k} is the position and {total} the number of skills in the run, so the second of five reads
// "pdf-tools is now syncing (2/5)."
inline constexpr std::string_view kNowSyncing = "{name} is now syncing ({k}/{total}).";
// Fills {word} where it follows a number: "skill" for 1 and "skills" for any other count, zero
// included.
inline constexpr std::string_view kSkillWord = "skill";
inline constexpr std::string_view kSkillsWord = "skills";

}  // namespace kestrom::cli::onboard_texts

namespace kestrom::cli::onboard_texts {

// The local-skill choice and `sync add`.
inline constexpr std::string_view kManagedElsewhere = "managed by a plugin or another tool";
// A lower-case fragment, like the other reasons here, because it follows a number inside a
// sentence: kCountLabel turns 2 and this label into "2 already syncing", which suits the {labels}
// part of kNotListed.
inline constexpr std::string_view kAlreadySyncing = "already syncing";
inline constexpr std::string_view kNoStableId = "without a stable local identity";
inline constexpr std::string_view kCountLabel = "{n} {label}";
inline constexpr std::string_view kAddLocalToo = "Add local skills to your account too?";
inline constexpr std::string_view kFinishSetup = "Finish setup";
inline constexpr std::string_view kChooseLocal = "Choose local skills";
inline constexpr std::string_view kNotListed =
    "Not listed: {labels}. See every skill with `kestrom library list`.";
inline constexpr std::string_view kChooseToSync = "Choose skills to start syncing";
// A skill the account would refuse is named with the limit and the way out, not offered.
inline constexpr std::string_view kDescriptionBeyondLimit =
    "{name} is not offered: its description has {count} characters, and your account takes at "
    "most {limit}. Shorten it in its SKILL.md, or add it with `kestrom sync enroll {root} {folder} "
    "--description <text>`.";
// Gives a lower bound as well as an upper one, so the same text is right for an empty name: "its
// name has 0 characters, and your account takes 1 to ...". {root} and {folder} are filled in,
// while <name> is left for the person to replace.
inline constexpr std::string_view kDisplayNameBeyondLimit =
    "{name} is not offered: its name has {count} characters, and your account takes 1 to {limit}. "
    "Add it with `kestrom sync enroll {root} {folder} --display-name <name>`.";
inline constexpr std::string_view kExcluded = "{name} was excluded and stays local.";
inline constexpr std::string_view kSyncAddNeedsTerminal =
    "sync add needs an interactive terminal (no --json). For scripts use `sync enroll`, `apply` "
    "and `sync once`.";
inline constexpr std::string_view kSyncAddOptions =
    "sync add asks you to choose local skills; publishing, placement and agent options are not "
    "supported.";
inline constexpr std::string_view kSyncAddPaused =
    "Sync is paused. Run `kestrom sync resume` before adding skills.";
inline constexpr std::string_view kSyncAddPending =
    "Earlier sync work needs attention. Check `kestrom status` before adding skills.";
// The newline is part of the text, here and in the two after it, whereas most strings in this
// block have none. Printing them with a call that adds its own line end would leave a blank line.
inline constexpr std::string_view kSelectionCancelled =
    "Selection cancelled. Approved work is kept; check `kestrom status`.\n";
inline constexpr std::string_view kNoNewSkills = "No new skills were added to sync.\n";
// Repeats kNoNewSkills and adds where to look for local skills. The first sentence stands in both
// strings, so a change of wording has to be made twice.
inline constexpr std::string_view kNoNewSkillsListHint =
    "No new skills were added to sync. Run `kestrom library list` to see local skills.\n";
// {verb} holds the noun as well as the verb: 1 with kSkillIs gives "1 skill is syncing on this
// computer." and 3 with kSkillsAre gives "3 skills are syncing on this computer."
inline constexpr std::string_view kSyncingOnThisComputer = "{n} {verb} syncing on this computer.\n";
inline constexpr std::string_view kSkillIs = "skill is";
inline constexpr std::string_view kSkillsAre = "skills are";

}  // namespace kestrom::cli::onboard_texts

namespace kestrom::cli::onboard_texts {

// Device recovery and the earlier skills.
inline constexpr std::string_view kNewDeviceRequiresReview = "new_device_requires_review";
// An identifier rather than a sentence for the person, unlike its neighbours. Treat it as an exact
// value: translating or rewording it would break any comparison with it.
inline constexpr std::string_view kAwaitingStopped =
    "Skills awaiting review stay stopped. Your files and saved changes are kept.";
inline constexpr std::string_view kContinueWith = "Continue with `{command}`.";
// Starts like kEngineDidNotProvide but sends the person to a separate recovery review instead of
// an engine update, so the two can't be merged.
inline constexpr std::string_view kRecoveryDidNotProvide =
    "The running engine did not provide {key}. Review recovery separately.";
inline constexpr std::string_view kRecoveryOtherSignIn =
    "The recovery review belongs to a different sign-in. Run onboarding again.";
inline constexpr std::string_view kEarlierSetup = "This computer has an earlier sync setup.";
inline constexpr std::string_view kEarlierKept =
    "Your skills and unfinished changes have been kept.";
inline constexpr std::string_view kReviewPrevious = "Review previous setup";
inline constexpr std::string_view kFinishForNow = "Finish for now";
inline constexpr std::string_view kYourPreviousSetup = "Your previous setup";
// The number comes after a colon, which lets one string serve every count: "Skills kept on this
// computer: 1" needs no singular form. kRequestsKept works the same way.
inline constexpr std::string_view kSkillsKeptHere = "Skills kept on this computer: {n}";
inline constexpr std::string_view kRequestsKept = "Earlier requests kept for review: {n}";
inline constexpr std::string_view kConnectionArchived =
    "The earlier connection will be archived. Your files and saved changes stay.";
inline constexpr std::string_view kNothingResent =
    "Nothing from that connection will be resent automatically. You'll choose which skills "
    "reconnect.";
inline constexpr std::string_view kContinueWithSignIn = "Continue with this sign-in?";
inline constexpr std::string_view kKeepAndReview = "Keep setup and review skills";
// The answer was given for a recovery state that no longer holds, so it can't be applied to the
// new one; the person has to start again and see the current state.
inline constexpr std::string_view kRecoveryChanged =
    "Recovery changed while you were deciding. Run onboarding again.";
inline constexpr std::string_view kEarlierDeviceAccess =
    "The earlier device {device} may still have access.";
inline constexpr std::string_view kRetryDisconnection = "Retry its disconnection with `{command}`.";
inline constexpr std::string_view kPreviousKept =
    "Previous setup kept. No earlier changes have been resent.";
inline constexpr std::string_view kAccountChangedDuringRecovery =
    "Your account changed during recovery. Run onboarding again.";
inline constexpr std::string_view kSyncPausedHere = "Sync is paused on this computer.";
inline constexpr std::string_view kReviewPreviousSkills = "Review the previous skills?";
inline constexpr std::string_view kResumeAndReview = "Resume and review skills";
inline constexpr std::string_view kCheckingEarlierStopped =
    "Checking your account. Earlier skills stay stopped while you review them\u2026";
// The reasons after this are lower-case fragments with no full stop so that they fit behind the
// colon, as in "pdf-tools: its previous folder is unavailable".
inline constexpr std::string_view kStoppedLine = "{name}: {reason}";
inline constexpr std::string_view kReasonSeparateDecision =
    "earlier changes need a separate decision";
inline constexpr std::string_view kReasonNoAccountCopy = "no active account copy is available";
inline constexpr std::string_view kReasonFolderUnavailable = "its previous folder is unavailable";
inline constexpr std::string_view kReasonNeedsAttention =
    "its folder or account copy needs attention";
inline constexpr std::string_view kReasonFilesDiffer =
    "local and account files differ; both versions are kept";
inline constexpr std::string_view kSkillReviewChanged =
    "The skill review changed. Review the previous setup again.";
inline constexpr std::string_view kStillStopped = "Still stopped for review";
inline constexpr std::string_view kIndented = "  {line}";
inline constexpr std::string_view kNothingOverwritten =
    "Your local files and earlier requests stay. Nothing here has been overwritten or resent.";
inline constexpr std::string_view kSeeDetails = "See the details with `{command}`.";
inline constexpr std::string_view kSeparateCopy =
    "For a separate copy of your files and history, use `{command}`.";
inline constexpr std::string_view kReadyToReconnect = "Ready to reconnect";
// Executable permissions count as part of being the same. A skill whose bytes match but whose
// executable bit differs must not be listed under this text, or the statement would be false.
inline constexpr std::string_view kSameFiles =
    "These skills have the same files here and in your account, including executable "
    "permissions.";
inline constexpr std::string_view kChooseReconnect =
    "Choose which ones to reconnect. Unselected skills stay stopped.";
inline constexpr std::string_view kSameFilesDetail = "Same files here and in your account";
inline constexpr std::string_view kSkillsToReconnect = "Skills to reconnect";
inline constexpr std::string_view kReconnectQuestion = "Reconnect {n} {word}?";
inline constexpr std::string_view kContentsStay =
    "Their current contents stay the same. Future edits will sync between your connected "
    "computers.";
// Option label for the question in kReconnectQuestion. Give both the same {n} and {word}, so that
// "Reconnect 2 skills?" is answered by "Reconnect 2 skills".
inline constexpr std::string_view kReconnectOption = "Reconnect {n} {word}";
// Allows for a run that stopped partway: choices already completed stand, and just the remaining
// skills go through review again.
inline constexpr std::string_view kSyncWorkChanged =
    "Sync work changed during the review. Completed choices are kept; review the remaining skills "
    "again.";
inline constexpr std::string_view kReconnected = "Reconnected {n} {word}.";
inline constexpr std::string_view kOthersStayStopped =
    "Other previous skills stay stopped. You can review them later with onboarding.";
inline constexpr std::string_view kSelectionMismatch =
    "the selection does not match the skills offered";

// The next steps after `auth login`.
inline constexpr std::string_view kSignedInChoose =
    "You're signed in. Choose skills with `{command}`.";
inline constexpr std::string_view kKeepUpToDate =
    "Keep this computer up to date in the background with `{command}`.";
inline constexpr std::string_view kSignedInFinishWith =
    "You're signed in. Skills from your account are added the next time this computer syncs. "
    "Finish with `{command}`.";

}  // namespace kestrom::cli::onboard_texts

namespace kestrom::cli::onboard_texts {

// The wizard.
inline constexpr std::string_view kOnboardNeedsTerminal =
    "onboard needs an interactive terminal (no --json). For scripts use `auth login "
    "--device-code`, `sync enroll`, `apply` and `sync once`; see `kestrom help`.";
inline constexpr std::string_view kOnboardOptions =
    "onboard uses your profile and asks for each choice; publishing and direct-state options are "
    "not supported.";
inline constexpr std::string_view kBrand = "Kestrom";
inline constexpr std::string_view kTagline = "Let's get your skills ready wherever you work.";
inline constexpr std::string_view kPressQ = "Press q at any time to finish later.";
// Many texts write commands such as "kestrom status" in full, with no profile options in them.
// This line tells the person to add the options, since running those commands as printed would
// leave them out.
inline constexpr std::string_view kKeepProfileArgs =
    "For commands shown below, keep these profile arguments: {args}";
inline constexpr std::string_view kResumeWith = "Resume this setup with: kestrom onboard {args}";
inline constexpr std::string_view kSetupKept =
    "Setup kept. Run kestrom onboard whenever you are ready.\n";
inline constexpr std::string_view kSetupStopped = "Setup stopped. Anything already done is kept.";
// Two commands appear in one sentence, so the placeholders are {status} and {onboard} instead of
// the usual {command}; a single shared name could not hold both.
inline constexpr std::string_view kCheckThenResume =
    "Check with `{status}`, then resume with `{onboard}`.";
inline constexpr std::string_view kOfferWelcome =
    "Welcome to Kestrom. Your skills, wherever you work.";
inline constexpr std::string_view kOfferQuestion =
    "Start guided setup? Nothing uploads without your approval.";

// The account.
inline constexpr std::string_view kCheckingAccount = "Checking your account\u2026";
inline constexpr std::string_view kClientTooOld =
    "This version of kestrom is too old for the service. Update it from {page}, then run "
    "onboarding again.";
inline constexpr std::string_view kCannotListComputers =
    "This sign-in can't list your other computers. Setup continues without them.";
// Leaves out the note on local files that ends kSignInExpired. The two are separate strings, so
// editing one does not change the other.
inline constexpr std::string_view kSignInExpiredStep =
    "Your sign-in on this computer has expired or was disconnected.";
inline constexpr std::string_view kSignInAgain = "Sign in again";
inline constexpr std::string_view kSignIn = "Sign in";
inline constexpr std::string_view kUseCode = "Use a code on another device";
inline constexpr std::string_view kLocalOnly = "Continue with local skills only";
inline constexpr std::string_view kFilesKeptSignInLater =
    "Your files are kept. Sign in again when you're ready with `{command}`.";
inline constexpr std::string_view kSignedInAs = "Signed in as {name} on this device.";
inline constexpr std::string_view kLocalOnlyReady =
    "Local-only setup is ready. Nothing was uploaded.";
inline constexpr std::string_view kExplore =
    "Explore with `kestrom library list` or `kestrom library show <name>`.";
inline constexpr std::string_view kLocalOnlyOutcome =
    "Run `kestrom onboard` whenever you want private sync.\n";
// Lower case and without a full stop because it goes in the middle of a sentence as {who}: "We
// couldn't reach your sync computer to check your account."
inline constexpr std::string_view kYourSyncComputer = "your sync computer";
inline constexpr std::string_view kBusyCheck =
    "We couldn't check your account because {who} is busy right now. Your sign-in and files are "
    "kept.";
inline constexpr std::string_view kUnreachableCheck =
    "We couldn't reach {who} to check your account. Your sign-in and files are kept.";
inline constexpr std::string_view kLocalOnlyForNow = "Continue with local skills only for now?";
inline constexpr std::string_view kSkillsKeepWorking =
    "Your skills on this computer keep working. Nothing was uploaded.";
inline constexpr std::string_view kTryAgainNextTime = "We'll try your account again next time.\n";
// Busy and unreachable have separate endings because the advice differs: wait a few minutes here,
// get online in kUnreachableDeclined.
inline constexpr std::string_view kBusyDeclined =
    "We couldn't check your account because {who} is busy. Run onboarding again in a few minutes.";
inline constexpr std::string_view kUnreachableDeclined =
    "We couldn't reach {who}. Run onboarding again when you're online.";

// The setup steps.
inline constexpr std::string_view kOneManagedFolderChanged =
    "A folder Kestrom manages for group skills changed and was left as it is.";
// The plural form alone has {n}. "was" and "it is" change along with the noun, so one folder needs
// the whole sentence in kOneManagedFolderChanged, not just another word.
inline constexpr std::string_view kManagedFoldersChanged =
    "{n} folders Kestrom manages for group skills changed and were left as they are.";
inline constexpr std::string_view kCheckFolder = "Check your skills folder";
inline constexpr std::string_view kFolderLine = "Folder: {path}";
inline constexpr std::string_view kIdentityChanged =
    "This folder's saved identity changed. This can happen after a restore or folder replacement.";
inline constexpr std::string_view kFilesUntouched =
    "Your files will stay untouched. Matching skills keep their connection; changed skills still "
    "need review.";
inline constexpr std::string_view kUseFolderForSkills = "Use this folder for your skills?";
inline constexpr std::string_view kNeedsReviewOutcome = "Needs review";
inline constexpr std::string_view kFolderConfirmed =
    "Skills folder confirmed. Your files are unchanged.";
inline constexpr std::string_view kFolderPaused =
    "Setup paused. Your files and connection are kept.\n";
inline constexpr std::string_view kFound =
    "Found {count} on this computer. Nothing has been changed.";
inline constexpr std::string_view kNeedsAttention = "Needs attention: {text}";
// Lower case so that it can stand in for {text} when a warning has no text of its own: "Needs
// attention: unknown discovery warning".
inline constexpr std::string_view kUnknownWarning = "unknown discovery warning";
inline constexpr std::string_view kNoSkillsYet =
    "No skills yet. You can bring skills from your account, or explore {page} later.";
inline constexpr std::string_view kProfileService = "Profile: {profile} | Service: {issuer}";
inline constexpr std::string_view kConnectAccount = "Connect your account";
inline constexpr std::string_view kUnlockVaultLine =
    "Unlock your passphrase vault to continue. The passphrase stays on this computer.";
inline constexpr std::string_view kUnlockVaultNow = "Unlock your passphrase vault now?";
inline constexpr std::string_view kSecureStorage = "Secure storage: {error}";
inline constexpr std::string_view kHeadlessLinux =
    "For headless Linux, explicitly choose `kestrom auth vault passphrase`, then `kestrom auth "
    "unlock`.";
// Prepares the person for a second unlock: the passphrase vault locks again with a host restart,
// so one successful unlock is not lasting.
inline constexpr std::string_view kVaultAfterRestart =
    "A passphrase vault must be unlocked after the host restarts. Your OS vault is never replaced "
    "automatically.";
inline constexpr std::string_view kUnlockOrConfigure =
    "Unlock or configure secure storage, then run onboarding again.";
inline constexpr std::string_view kAlreadySignedInAs =
    "Already signed in as {name}. We'll use this account and device.";
// Differs from kAlreadySignedInAs in that the sign-in existed but was locked. No new sign-in took
// place, so the account and device are not new either.
inline constexpr std::string_view kUnlockedSignIn = "Unlocked the existing sign-in for {name}.";

// The main setup.
inline constexpr std::string_view kRecoveryDeclined =
    "Setup paused. Your local skills and earlier sync work are kept.\n";
inline constexpr std::string_view kEarlierReviewStopped =
    "Setup paused. Your files and saved changes are kept.\n";
inline constexpr std::string_view kCurrentSetupKept = "Your current setup is kept.\n";
inline constexpr std::string_view kSyncStaysPaused = "Sync stays paused.\n";
inline constexpr std::string_view kNothingChosen =
    "Setup paused. No new skills were added to sync.\n";
inline constexpr std::string_view kNoSkillSyncing =
    "You're signed in, but no skills are syncing yet. Run `kestrom onboard` when you're ready to "
    "choose them.\n";
// Has a newline at both ends. The first closes a line still open, or leaves a blank line if the
// text before it has already ended its own.
inline constexpr std::string_view kCheckProgress = "\nCheck progress with `{command}`.\n";
inline constexpr std::string_view kReceiveStopped =
    "Setup paused. Nothing of yours was uploaded; skills from your account stay on this "
    "computer.\n";
inline constexpr std::string_view kOtherComputers = "Your other computers: {names}{more}.";
// Starts with a comma and goes straight after {names} in kOtherComputers, which has no space
// between the two gaps: "Laptop, Desk, and 2 more." If no names are left out, {more} has to be
// empty.
inline constexpr std::string_view kAndMoreComputers = ", and {n} more";
inline constexpr std::string_view kEarlierChange = "earlier approved change";
// Noun for a count above one, or zero. Put into kWaitingToSync with its number it reads "2 earlier
// approved changes waiting to sync."
inline constexpr std::string_view kEarlierChanges = "earlier approved changes";
inline constexpr std::string_view kWaitingToSync = "{count} waiting to sync.";
inline constexpr std::string_view kSyncThatChange = "Sync that change and check your account now?";
// Has to agree with the number announced just before: "those changes" for several, kSyncThatChange
// for one.
inline constexpr std::string_view kSyncThoseChanges =
    "Sync those changes and check your account now?";
inline constexpr std::string_view kCheckingAndSyncing =
    "Checking your account and syncing any changes to skills already connected\u2026";
inline constexpr std::string_view kResumeQuestion =
    "Sync is paused. Explicitly resume it to continue?";
inline constexpr std::string_view kExistingWorkPending =
    "Existing sync work is still pending or needs attention. Inspect `kestrom status` and `kestrom "
    "sync conflicts` before selecting more skills.";
inline constexpr std::string_view kAccountSkillsTitle =
    "Skills from your account to add to this computer";
inline constexpr std::string_view kAvailableFromAccount = "Available from your account";
inline constexpr std::string_view kOneSynced = "1 skill is synced.";
inline constexpr std::string_view kManySynced = "{n} skills are synced.";
// {verb} needs the noun in it, as in kSyncingOnThisComputer: 4 with "skills are" gives "4 skills
// are syncing on this computer."
inline constexpr std::string_view kAlreadySetUpSyncing =
    "You're already set up. {n} {verb} syncing on this computer.";
// Has no verb that depends on the count, so {word} alone carries the singular or plural: "1 skill
// added to your account."
inline constexpr std::string_view kAddedToAccount = "{n} {word} added to your account.";

}  // namespace kestrom::cli::onboard_texts
