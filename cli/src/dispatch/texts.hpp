// The fixed texts of the dispatcher and the host-connected command runner.
#pragma once

#include <string_view>

namespace kestrom::cli::dispatch_texts {

inline constexpr std::string_view kEnginePinOnlyForEnsure =
    "--use-installed and --expect-runtime are only for runtime ensure";
inline constexpr std::string_view kUninstallOptionsOnly =
    "--fresh-start and --remove-binary are only for self uninstall";
inline constexpr std::string_view kResetHasNoJson =
    "reset asks for confirmation; it has no --json mode";
inline constexpr std::string_view kStateIsLocal =
    "--state selects a local engine directory; account and sync commands use --profile-dir";
inline constexpr std::string_view kPassphraseFdOnlyForUnlock =
    "--passphrase-fd is only for auth unlock";
inline constexpr std::string_view kSupervisedNotTemporary =
    "--supervised is not for temporary hosts";

// Library and recovery commands.
inline constexpr std::string_view kSkillAndAll = "Pass either a skill name or --all, not both.";
inline constexpr std::string_view kSkillOrAll =
    "Name a skill or pass --all. Usage: kestrom library agent enable|disable <agent> "
    "<name-or-id> | --all";
inline constexpr std::string_view kRecoveryFinished = "Recovery finished";
inline constexpr std::string_view kNoInterruptedChanges = "No interrupted library changes\n";
inline constexpr std::string_view kJournalLine = "{id} {title}\n";
inline constexpr std::string_view kJournalPathLine = "  {path}\n";
inline constexpr std::string_view kCopyKeptAt = "Copy kept at {path}\n";
inline constexpr std::string_view kContinueRecovery =
    "Continue recovery: kestrom library recovery run\n";

// Settings, roots and review approval.
inline constexpr std::string_view kSettingName = "remove-deleted-from-computers";
inline constexpr std::string_view kSettingKey = "removeDeletedFromComputers";
inline constexpr std::string_view kSettingLine =
    "remove-deleted-from-computers: {value} ({source})\n";
inline constexpr std::string_view kSettingSourceLocal = "local";
inline constexpr std::string_view kUnknownSetting =
    "unknown setting \"{name}\". Supported setting: remove-deleted-from-computers";
inline constexpr std::string_view kExpectedTrueFalse = "expected true or false, not {value}";
inline constexpr std::string_view kApprovedRoot = "Approved library root {path}\n";
inline constexpr std::string_view kRecoveryAppliedOldDevice =
    "Recovery applied. The old device {device} may still have access.\nRetry in this profile "
    "with: kestrom devices revoke {quoted}\n";
inline constexpr std::string_view kRecoveryApplied = "Recovery applied.\n";
inline constexpr std::string_view kInstalledInto = "Installed into {folder}\n";
inline constexpr std::string_view kQueuedForUpload =
    "Queued for upload as {id}; it is sent on the next sync (kestrom sync once).\n";
inline constexpr std::string_view kApplied = "Applied.\n";

// A command whose subsystem is not part of this build yet.

inline constexpr std::string_view kPreviewKey = "preview";
inline constexpr std::string_view kVersionKey = "version";

}  // namespace kestrom::cli::dispatch_texts
