/*
 * Turns a path or an error text into a one-sentence message for the caller to show or return. The
 * functions share no state and call none of each other; each fills a fixed sentence through a
 * named fmt argument and returns a string of its own, so the view passed in need only live for the
 * call. The value is inserted as data: braces in a path such as "a{b}.md" come out as they are and
 * are not read as format fields.
 */
#include "skills/editor_texts.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::core::skills_texts {

std::string skill_md_unreadable(std::string_view error) {
  return fmt::format("SKILL.md: {error}", fmt::arg("error", error));
}

std::string link_inside_skill(std::string_view path) {
  return fmt::format("{path} is a link; links inside a skill are not followed",
                     fmt::arg("path", path));
}

std::string file_not_folder(std::string_view path) {
  return fmt::format("{path} is a file, not a folder", fmt::arg("path", path));
}

std::string history_not_listed(std::string_view error) {
  return fmt::format("editor history could not be listed: {error}", fmt::arg("error", error));
}

std::string history_entry_unreadable(std::string_view error) {
  return fmt::format("editor history entry could not be read: {error}", fmt::arg("error", error));
}

std::string path_not_portable(std::string_view path) {
  // The path is shown as a JSON string: quotes, backslashes and control characters escaped.
  std::string quoted;
  // The other messages insert their path as given. Here a path holding a line break would split
  // the sentence, so a name made of a, a newline and b is shown as "a\nb", with its quotes.
  contracts::json::write_json_string(quoted, path);
  return fmt::format("{path} is not a portable file path inside a skill; it is not updated",
                     fmt::arg("path", quoted));
}

// One path stands for the whole clash and the caller picks which: "Docs/a.md" gives "upstream has
// files that differ only by case (Docs/a.md)".
std::string upstream_case_twins(std::string_view path) {
  return fmt::format("upstream has files that differ only by case ({path})",
                     fmt::arg("path", path));
}

std::string file_folder_sides(std::string_view path) {
  return fmt::format(
      "{path} is a file on one side and a folder on the other; update this skill by hand",
      fmt::arg("path", path));
}

std::string beside_case_twin(std::string_view path) {
  return fmt::format("{path} would sit beside a file differing only by case",
                     fmt::arg("path", path));
}

std::string passes_through_link(std::string_view path) {
  return fmt::format("{path} passes through a link; it is not updated", fmt::arg("path", path));
}

std::string file_where_folder_needed(std::string_view path) {
  return fmt::format("{path}: a file is where a folder is needed; update it by hand",
                     fmt::arg("path", path));
}

std::string folder_where_file_needed(std::string_view path) {
  return fmt::format("{path}: a folder is where a file is needed; update it by hand",
                     fmt::arg("path", path));
}

std::string exists_under_other_spelling(std::string_view path) {
  return fmt::format("{path} already exists here under another spelling; review the update again",
                     fmt::arg("path", path));
}

}  // namespace kestrom::core::skills_texts
