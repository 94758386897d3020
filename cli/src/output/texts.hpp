// The fixed texts of the terminal writers.
#pragma once

#include <string_view>

namespace kestrom::cli::output_texts {

// These are fmt patterns filled by name: callers use fmt::runtime, so a field renamed here but not
// in its fmt::arg fails only when the text is formatted.
inline constexpr std::string_view kWriteFailed = "write CLI output: {error}";
inline constexpr std::string_view kThereIs = "There is {count}";
inline constexpr std::string_view kThereAre = "There are {count}";
inline constexpr std::string_view kCountNoun = "{count} {noun}";
inline constexpr std::string_view kSyncedFromUrl = "Synced from {source}: {url}";
inline constexpr std::string_view kSyncedFrom = "Synced from {source}";

}  // namespace kestrom::cli::output_texts
