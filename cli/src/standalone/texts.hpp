// The fixed texts of the standalone commands: the folder checks and the --state commands.
#pragma once

#include <string_view>

namespace kestrom::cli::standalone_texts {

inline constexpr std::string_view kValidLine = "valid kestrom.bundle.v1: {files}, {bytes}";
inline constexpr std::string_view kBundleHashLine = "bundle hash {hash}";
inline constexpr std::string_view kNotPartOfBundle = "not part of the bundle: {paths}";
// Linux keeps the executable bit on disk: the bundle's flags are the files' own mode bits.
inline constexpr std::string_view kExecutableNote =
    "note: executable flags are the files' execute bits on this filesystem";

inline constexpr std::string_view kExpectedOnOrOff = "expected on or off, not {word}";
inline constexpr std::string_view kToRequired = "--to <dir> is required";
inline constexpr std::string_view kPathRequired = "--path <dir> is required";
inline constexpr std::string_view kIntoRequired = "--into <dir> is required";

inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kByte = "byte";
inline constexpr std::string_view kBytes = "bytes";

}  // namespace kestrom::cli::standalone_texts

namespace kestrom::cli::standalone_texts {

inline constexpr std::string_view kStateRequired = "this standalone command requires --state <dir>";
inline constexpr std::string_view kNoSkillFolders = "No skill folders.";
inline constexpr std::string_view kNoRoots = "No roots recorded.";
inline constexpr std::string_view kNotPortable = "(not portable)";
inline constexpr std::string_view kFileFlagLine = "    {path} (executable, {source})";
inline constexpr std::string_view kNothingToRecover = "Nothing to recover.";
inline constexpr std::string_view kRecoveredLine = "{operation}: {from} -> {to} ({detail})";
inline constexpr std::string_view kNeedsAttentionLine = "needs attention {operation}: {detail}";
inline constexpr std::string_view kRecoveryRequiredDetail = "recovery required";
inline constexpr std::string_view kOperationNeeds = "operation needs";
inline constexpr std::string_view kOperationsNeed = "operations need";
inline constexpr std::string_view kNeedsAPerson = "{count} a person to resolve";
inline constexpr std::string_view kStateLine = "State {folder}";

}  // namespace kestrom::cli::standalone_texts
