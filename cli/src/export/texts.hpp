// Fixed texts of `sync export`.
#pragma once

#include <string_view>

namespace kestrom::cli::export_texts {

// {skills} and {revisions} are followed by no noun, so each must be filled with a count and its
// noun together, as in "Saved 1 skill and 3 earlier versions to ...". The singular and plural
// nouns stand below.
inline constexpr std::string_view kSaved = "Saved {skills} and {revisions} to {dir}.\n";
inline constexpr std::string_view kSkillOne = "skill";
inline constexpr std::string_view kSkillMany = "skills";
inline constexpr std::string_view kRevisionOne = "earlier version";
inline constexpr std::string_view kRevisionMany = "earlier versions";
// {commits} likewise needs count and noun, as in "1 commit".
inline constexpr std::string_view kGitRepository =
    "It's a Git repository with {commits}. Push it anywhere with git.\n";
inline constexpr std::string_view kCommitOne = "commit";
inline constexpr std::string_view kCommitMany = "commits";
// Ends without a newline, unlike the two result lines above.
inline constexpr std::string_view kCurrentFolder = "current folder: {error}";
inline constexpr std::string_view kFolderNotUnicode =
    "The folder {dir} has a name that is not valid Unicode text, so it cannot be exported to. "
    "Choose a folder whose path is.";

}  // namespace kestrom::cli::export_texts
