// Every message and stored word of the library roots, skill records and snapshot store, kept in
// one place so the exact texts never drift apart.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kestrom/core/library/shell_quote.hpp"

namespace kestrom::core::texts {

// Kind phrases.
inline std::string_view existing_kind_phrase(std::string_view kind) {
  return kind == "managed" ? "a managed collection placement" : "a library root";
}
inline std::string_view requested_kind_phrase(std::string_view kind) {
  return kind == "managed" ? "a collection placement" : "a library root";
}
inline std::string_view moved_kind_phrase(std::string_view kind) {
  return kind == "managed" ? "collection placement" : "library root";
}

// Roots.
inline std::string overlaps(std::string_view path, std::string_view other_kind,
                            std::string_view other_path) {
  return fmt::format("{} overlaps {} {}", path,
                     other_kind == "managed" ? "the collection placement" : "the library root",
                     other_path);
}
inline std::string kind_clash(std::string_view path, std::string_view existing,
                              std::string_view requested) {
  return fmt::format("{} is {} and cannot also be {}", path, existing_kind_phrase(existing),
                     requested_kind_phrase(requested));
}
// The command is quoted for a POSIX shell so a folder name can never run code when pasted.
inline std::string root_replaced_at_bind(std::string_view path, std::string_view root_id) {
  return fmt::format(
      "{} is not the folder kestrom recorded there (it was replaced or restored). Check it, then "
      "run `kestrom roots rebind {} --path {} --accept-replacement`",
      path, shell_quote(root_id), shell_quote(path));
}
inline std::string moved_with_other_kind(std::string_view new_path, std::string_view kind,
                                         std::string_view old_path) {
  return fmt::format("{} is the moved {} {}", new_path, moved_kind_phrase(kind), old_path);
}
inline std::string with_cause(std::string_view what, std::string_view cause) {
  return fmt::format("{}: {}", what, cause);
}
inline constexpr std::string_view kStateDirNested =
    "a library root and the engine state directory must not contain each other";
inline std::string unknown_root(std::string_view root_id) {
  return fmt::format("unknown root {}", root_id);
}
inline constexpr std::string_view kFolderChangedAfterReview =
    "The folder changed after review; inspect it again.";
inline std::string path_taken_by_root(std::string_view path, std::string_view other_id) {
  return fmt::format("{} is already recorded as root {}", path, other_id);
}
inline std::string different_folder(std::string_view path, std::string_view root_id) {
  return fmt::format(
      "{} is a different folder from the one recorded for root {} (for example a restored "
      "copy). Check it, then add --accept-replacement",
      path, root_id);
}
inline std::string root_lookup_replaced(std::string_view path, std::string_view root_id) {
  return fmt::format("{} is not the folder kestrom recorded there; run `kestrom roots rebind {}`",
                     path, shell_quote(root_id));
}
inline std::string rebind_moved_line(std::string_view root_id, std::string_view from,
                                     std::string_view to) {
  return fmt::format("root {} moved from {} to {}", root_id, from, to);
}
inline std::string rebind_bound_line(std::string_view root_id, std::string_view path) {
  return fmt::format("root {} now bound to the folder at {}", root_id, path);
}
inline constexpr std::string_view kRebindSkillMissing = "missing";
inline constexpr std::string_view kRebindSkillKept = "kept (content matches its record)";
inline constexpr std::string_view kRebindSkillDiffers =
    "needs `library rebind` (content differs from its record)";
inline std::string rebind_skill_unreadable(std::string_view cause) {
  return fmt::format("needs `library rebind` ({})", cause);
}

// Skills.
inline std::string not_portable(std::string_view cause) {
  return fmt::format("not portable: {}", cause);
}
inline std::string not_a_skill_folder(std::string_view path) {
  return fmt::format("{} is not a skill folder (no SKILL.md)", path);
}
inline std::string already_adopted(std::string_view name) {
  return fmt::format("{} already has a local identity; see `library scan`", name);
}
inline std::string disappeared(std::string_view name) {
  return fmt::format("{} disappeared", name);
}
inline std::string unknown_skill(std::string_view local_id) {
  return fmt::format("unknown skill {}", local_id);
}
inline std::string root_replaced_rebind_first(std::string_view root_path) {
  return fmt::format("{} was replaced; rebind the root first (`roots rebind`)", root_path);
}
inline std::string not_in_root(std::string_view name, std::string_view root_path) {
  return fmt::format("{} is not in {}", name, root_path);
}
inline std::string no_recorded_skills(std::string_view root_path) {
  return fmt::format("{} has no recorded skills", root_path);
}
inline std::string no_local_identity(std::string_view name) {
  return fmt::format("{} has no local identity; `library adopt` it first", name);
}
inline std::string not_the_recorded_folder(std::string_view name) {
  return fmt::format("{} is not the folder recorded; see `library scan`", name);
}
inline std::string not_a_file_of(std::string_view path, std::string_view name) {
  return fmt::format("{} is not a file of {}", path, name);
}
}  // namespace kestrom::core::texts
