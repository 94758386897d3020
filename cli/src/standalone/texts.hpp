// The fixed texts of the standalone commands: the folder checks and the --state commands.
#pragma once

#include <string_view>

namespace kestrom::cli::standalone_texts {

// Names in braces are fmt fields: the caller must pass an argument of the same name, and a renamed
// field has to be renamed at each place that formats the text.
inline constexpr std::string_view kValidLine = "valid kestrom.bundle.v1: {files}, {bytes}";
inline constexpr std::string_view kBundleHashLine = "bundle hash {hash}";
inline constexpr std::string_view kNotPartOfBundle = "not part of the bundle: {paths}";
// Linux keeps the executable bit on disk: the bundle's flags are the files' own mode bits.
inline constexpr std::string_view kExecutableNote =
    "note: executable flags are the files' execute bits on this filesystem";

// `doctor <path>`.
inline constexpr std::string_view kDoctorFilesystem = "filesystem: {volume}";
// {verdict} takes a phrase such as the two below, giving "library root: supported" or "library
// root: not supported: " and the reason.
inline constexpr std::string_view kDoctorLibraryRoot = "library root: {verdict}";
inline constexpr std::string_view kDoctorSupported = "supported";
inline constexpr std::string_view kDoctorNotSupported = "not supported: {reason}";
inline constexpr std::string_view kDoctorAccess = "access: {access}";
// Linux keeps the executable bit on disk, as the note of `validate` says.
inline constexpr std::string_view kDoctorExecutableBit = "executable bit on disk: {bit}";
inline constexpr bool kExecutableBitOnDisk = true;

inline constexpr std::string_view kExpectedOnOrOff = "expected on or off, not {word}";
// Angle brackets are literal text shown to the person; only braces are replaced by fmt.
inline constexpr std::string_view kToRequired = "--to <dir> is required";
inline constexpr std::string_view kPathRequired = "--path <dir> is required";
inline constexpr std::string_view kIntoRequired = "--into <dir> is required";

// Singular and plural are separate words, so the caller picks by count: "1 file", but "0 files"
// and "2 files".
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kByte = "byte";
inline constexpr std::string_view kBytes = "bytes";

}  // namespace kestrom::cli::standalone_texts

namespace kestrom::cli::standalone_texts {

inline constexpr std::string_view kStateRequired = "this standalone command requires --state <dir>";
inline constexpr std::string_view kNoSkillFolders = "No skill folders.";
inline constexpr std::string_view kNoRoots = "No roots recorded.";
// Stands where the bundle hash would be in a skill's line when the skill has none.
inline constexpr std::string_view kNotPortable = "(not portable)";
// The indent puts the file below its skill's line. There is no line feed at the end;
// standalone_skill_text adds it.
inline constexpr std::string_view kFileFlagLine = "    {path} (executable, {source})";
inline constexpr std::string_view kNothingToRecover = "Nothing to recover.";
inline constexpr std::string_view kRecoveredLine = "{operation}: {from} -> {to} ({detail})";
inline constexpr std::string_view kNeedsAttentionLine = "needs attention {operation}: {detail}";
inline constexpr std::string_view kRecoveryRequiredDetail = "recovery required";
// The verb is part of the phrase because it changes with the count. Placed with the number in
// {count} of kNeedsAPerson, it reads "1 operation needs a person to resolve" or "3 operations need
// a person to resolve".
inline constexpr std::string_view kOperationNeeds = "operation needs";
inline constexpr std::string_view kOperationsNeed = "operations need";
inline constexpr std::string_view kNeedsAPerson = "{count} a person to resolve";
inline constexpr std::string_view kStateLine = "State {folder}";
// A command that only reads, given a --state folder that does not exist: it creates nothing.
inline constexpr std::string_view kNoState =
    "There is no kestrom state at {folder}; nothing was created.";
// The error text for any path that cli_path_to_json_string refuses. It leaves the path out, as its
// bytes are not valid text.
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Library and roots commands.
inline constexpr std::string_view kAdopted = "Adopted {skill}";
inline constexpr std::string_view kRebound = "Rebound {skill}";
inline constexpr std::string_view kExecutableLine = "{path} executable {word}";
inline constexpr std::string_view kBundleHashChange = "bundle hash {before} -> {after}";
inline constexpr std::string_view kExported = "Exported {hash} ({files}) to {to}";

// Install commands.
inline constexpr std::string_view kActionInstall = "install";
inline constexpr std::string_view kActionReplace = "replace";
inline constexpr std::string_view kReviewLine = "Review {review}";
// {action} takes a bare verb such as kActionInstall or kActionReplace, as in "  install
// /home/me/skills/notes". The indents show the nesting: none for the review, two spaces for its
// facts, four for its files.
inline constexpr std::string_view kReviewActionLine = "  {action} {destination}";
inline constexpr std::string_view kReviewBundleLine = "  bundle {hash} ({files}, {bytes})";
inline constexpr std::string_view kReviewPriorLine =
    "  replaces the current folder ({files}, {bytes}); it will be kept for recovery";
// No space stands between the fields because kReviewExecutableFlag brings its own. With an empty
// flag the line ends right after the path, without a trailing blank.
inline constexpr std::string_view kReviewFileLine = "    {path}{flag}";
inline constexpr std::string_view kReviewExecutableFlag = " (executable)";
inline constexpr std::string_view kReviewIgnoredLine = "  not installed: {paths}";
// Only {review} is filled in; "<dir>" is printed as it stands, for the person to replace with the
// state folder.
inline constexpr std::string_view kReviewApplyWith =
    "Apply with: kestrom install apply {review} --state <dir>";
inline constexpr std::string_view kInstalled = "Installed {hash} into {destination}";
inline constexpr std::string_view kPreviousKept = "Previous version kept at {folder}";

}  // namespace kestrom::cli::standalone_texts
