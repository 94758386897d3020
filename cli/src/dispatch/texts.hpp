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

// A command whose subsystem is not part of this build yet.
inline constexpr std::string_view kNotBuiltYet = "`kestrom {command}` is not built yet.";

inline constexpr std::string_view kPreviewKey = "preview";
inline constexpr std::string_view kVersionKey = "version";

}  // namespace kestrom::cli::dispatch_texts
