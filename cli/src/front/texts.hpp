// The fixed texts of the program entry and its JSON envelope.
#pragma once

#include <string_view>

namespace kestrom::cli::front_texts {

inline constexpr std::string_view kFailureLine = "kestrom: {message}";
inline constexpr std::string_view kInternalMessage = "something went wrong: {message}";
inline constexpr std::string_view kVersionBanner = "{name} {version} (engine preview)\n";

// A sign-in the person stopped, and a setup they paused: shown as notices, not failures.
inline constexpr std::string_view kSignInCancelled = "sign-in cancelled";
inline constexpr std::string_view kSignInCancelledNotice =
    "Sign-in cancelled. Run `kestrom auth login` to try again.";
inline constexpr std::string_view kSetupPaused =
    "Setup paused. Completed work is kept; run `kestrom onboard` again to continue.";

// The members of the envelope and of its error object.
inline constexpr std::string_view kJsonFlag = "--json";
inline constexpr std::string_view kUsageKey = "usage";
inline constexpr std::string_view kOkKey = "ok";
inline constexpr std::string_view kResultKey = "result";
inline constexpr std::string_view kSchemaKey = "schema";
inline constexpr std::string_view kErrorKey = "error";
inline constexpr std::string_view kCodeKey = "code";
inline constexpr std::string_view kHostKey = "host";
inline constexpr std::string_view kMessageKey = "message";
inline constexpr std::string_view kRecordedKey = "recorded";
inline constexpr std::string_view kPreviewKey = "preview";
inline constexpr std::string_view kVersionKey = "version";

}  // namespace kestrom::cli::front_texts
