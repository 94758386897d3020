// The fixed texts of the conflicts chooser and its file comparison.
#pragma once

#include <string_view>

namespace kestrom::cli::conflict_texts {

inline constexpr std::string_view kSignInToReview =
    "Sign in with `kestrom auth login` to review conflicts.";
inline constexpr std::string_view kIdentityChanged =
    "The account or engine changed. Review conflicts again.";
inline constexpr std::string_view kHostOmitted = "The host omitted {key} from the conflict review.";
inline constexpr std::string_view kSomeUnchecked =
    "Some skills couldn't be checked. Available conflicts can still be reviewed; retry later for "
    "the others.";
inline constexpr std::string_view kNoUnresolvedChecked =
    "No unresolved conflicts in the skills that could be checked.\n";
inline constexpr std::string_view kNoUnresolved = "No unresolved conflicts.\n";
inline constexpr std::string_view kChooseAConflict = "Choose a conflict to review";
inline constexpr std::string_view kDecideLater = "Decide later";
inline constexpr std::string_view kVersionsKept = "Your conflicting versions have been kept.\n";
inline constexpr std::string_view kSkillFallback = "Skill";
inline constexpr std::string_view kGroupFallback = "Group";
inline constexpr std::string_view kConflictingEdits = "Conflicting edits";
inline constexpr std::string_view kRowLabel = "{name} \u00b7 {detail}";
inline constexpr std::string_view kSyncedFromSource = "{name} is synced from {source}.";
inline constexpr std::string_view kKeptHereAndInGroup = "The change is kept here and in the group.";
inline constexpr std::string_view kKeptHereAndInAccount =
    "The change is kept here and in your account.";
inline constexpr std::string_view kHasConflictingEdits = "{name} has conflicting edits.";
inline constexpr std::string_view kBothKept = "Both versions have been kept.";
inline constexpr std::string_view kCannotUseAccount =
    "There are different or newer local edits, or no reviewed local folder. Keep them and review "
    "recovery separately before replacing files.";
inline constexpr std::string_view kChooseWhatToKeep = "Choose what to keep";
inline constexpr std::string_view kUseSourceVersion = "Use {source}'s version on this computer";
inline constexpr std::string_view kCompareVersions = "Compare versions";
inline constexpr std::string_view kUseThisComputers =
    "Use this computer's version across your computers";
inline constexpr std::string_view kUseAccountVersion = "Use the account version on this computer";
inline constexpr std::string_view kChangeKept =
    "Your change has been kept. Other skills can continue syncing.\n";
inline constexpr std::string_view kVersionsKeptSyncing =
    "Your conflicting versions have been kept. Other skills can continue syncing.\n";
inline constexpr std::string_view kSyncingAgain = "{name} is syncing again.\n";
inline constexpr std::string_view kDecisionSaved =
    "Your decision is saved, but sync hasn't confirmed completion. Approved work is kept; check "
    "`kestrom status`.\n";

// The file comparison.
inline constexpr std::string_view kFileFallback = "File";
inline constexpr std::string_view kChangeLine = "{path} \u00b7 {description}";
inline constexpr std::string_view kModeDiffers = "Executable setting differs";
inline constexpr std::string_view kOnlyInAccount = "Only in the account version";
inline constexpr std::string_view kOnlyInConflicting = "Only in the conflicting version";
inline constexpr std::string_view kContentsDiffer = "Contents differ";
inline constexpr std::string_view kAccountVersionTitle = "Account version";
inline constexpr std::string_view kCandidateVersionTitle = "Retained conflicting version";
inline constexpr std::string_view kLocalVersionTitle = "Local files now";
inline constexpr std::string_view kVersionHeading = "{title} \u00b7 {path}";
inline constexpr std::string_view kChooseAFile = "Choose a file to compare";
inline constexpr std::string_view kBackToChoices = "Back to choices";
inline constexpr std::string_view kNotInThisVersion = "Not in this version.";
inline constexpr std::string_view kSizeLine = "{size} bytes";
inline constexpr std::string_view kExecutableSuffix = " \u00b7 executable";
inline constexpr std::string_view kEndOfFile = "End of file.";
inline constexpr std::string_view kInvalidChunk = "Invalid file chunk.";
inline constexpr std::string_view kBinaryData =
    "Binary data. Compare the sizes, executable flags and changed-file summary.";
inline constexpr std::string_view kFileComparison = "File comparison";
inline constexpr std::string_view kBackToFiles = "Back to files";
inline constexpr std::string_view kReadNextPart = "Read next part";

}  // namespace kestrom::cli::conflict_texts
