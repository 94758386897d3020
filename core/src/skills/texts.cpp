// The messages of the skills area, each put together as one whole sentence.
#include "skills/texts.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::core::skills_texts {

// The argument is inserted as plain text, because fmt parses only the format string; a name that
// itself contains braces comes out unchanged.
std::string reserved_on_windows(std::string_view name) {
  return fmt::format("{name} is a reserved name on Windows; choose another name",
                     fmt::arg("name", name));
}

// The limit counts bytes, not characters: a name of 40 letters that take two bytes each in UTF-8
// is 80 bytes and exceeds a max of 64. The wording says "longer than", so a name of exactly max
// bytes must still be accepted by the check that uses this text.
std::string folder_name_too_long(std::size_t max) {
  return fmt::format("the folder name is longer than {max} bytes; choose a shorter name",
                     fmt::arg("max", max));
}

// ---- journaled step bodies
std::string link_changed_during_removal(std::string_view link) {
  // This sentence relies on the journal. When candidate_link_remove returns it, the group folder
  // has already been renamed into the archive and links of earlier candidates may be gone, so
  // "nothing was removed" holds only once those steps are undone.
  return fmt::format("{} changed during removal; nothing was removed", link);
}

std::string expected_link_at(std::string_view link) {
  return fmt::format("expected a link at {}", link);
}

// ---- skill operations: add, remove, restore, prune, rename

std::string already_exists_choose_another(std::string_view path) {
  return fmt::format("{} already exists; choose a different name", path);
}

std::string differs_only_by_case(std::string_view entry, std::string_view name) {
  // The placeholders are filled by position and both parameters have the same type, so swapped
  // arguments would still compile. Entry "Notes" and name "notes" give "Notes differs from notes
  // only by case or accents; ...".
  return fmt::format("{} differs from {} only by case or accents; choose a different name", entry,
                     name);
}

std::string store_name_taken(std::string_view install_name) {
  return fmt::format("a skill named {} already exists in your library; choose a different name",
                     install_name);
}

std::string skill_md_unreadable(std::string_view error) {
  return fmt::format("SKILL.md: {}", error);
}

std::string context_error(std::string_view context, std::string_view error) {
  // The error is appended as it stands, so it has to read well after a colon. With the context
  // "SKILL.md" the result equals that of skill_md_unreadable.
  return fmt::format("{}: {}", context, error);
}

std::string cannot_restore_exists(std::string_view path) {
  return fmt::format("cannot restore: {} already exists", path);
}

std::string personal_owner_conflict(std::string_view folder) {
  // The compiler joins the adjacent literals into one format string; the space that ends the first
  // one keeps "Kestrom" and "before" apart.
  return fmt::format(
      "another personal skill still owns {}. Resolve or remove that missing skill in Kestrom "
      "before restoring or keeping this copy",
      folder);
}

// ---- agent switches

std::string skill_moved(std::string_view error) {
  return fmt::format("the skill moved: {error}", fmt::arg("error", error));
}

std::string agent_link_changed(std::string_view agent) {
  // Given "Claude", this yields the same sentence as kClaudeLinkChanged, so a change of wording
  // belongs in both places.
  return fmt::format("the {agent} link changed; nothing was removed", fmt::arg("agent", agent));
}

// ---- paths

std::string not_a_folder(std::string_view path) {
  return fmt::format("{path} is not a folder", fmt::arg("path", path));
}

std::string changed_while_checked(std::string_view path) {
  return fmt::format("{path} changed while it was checked; check the setup again",
                     fmt::arg("path", path));
}

std::string path_error(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

std::string unknown_skill(std::string_view local_id) {
  // The placeholder is bound by the name given to fmt::arg, not by the parameter's name: {id}
  // receives local_id. Renaming one side alone breaks the formatting.
  return fmt::format("unknown skill {id}; refresh the library", fmt::arg("id", local_id));
}

std::string meta_unreadable(std::string_view local_id, std::string_view error) {
  // The closing words are a promise about the caller, which must not have written the metadata row
  // before it reports this. The error lands in parentheses in mid-sentence, so it should be a
  // fragment without a final period.
  return fmt::format(
      "the recorded metadata of skill {id} cannot be read ({error}); it was left unchanged",
      fmt::arg("id", local_id), fmt::arg("error", error));
}

std::string no_skill(std::string_view id) {
  return fmt::format("no skill {id}; refresh the library", fmt::arg("id", id));
}

std::string identity_warning(std::string_view error) {
  return fmt::format("identity: {error}", fmt::arg("error", error));
}

std::string skill_file_unreadable(std::string_view skill_file, std::string_view error) {
  return fmt::format("{file}: {error}", fmt::arg("file", skill_file), fmt::arg("error", error));
}

std::string entry_occupies(std::string_view path, std::string_view name) {
  // Unlike most messages here, this one starts with a capital and ends with a period, so it reads
  // as a sentence of its own and not as a fragment to put after a prefix.
  return fmt::format("Another entry occupies {path}; {name} is not linked there.",
                     fmt::arg("path", path), fmt::arg("name", name));
}

std::string plugin_label(std::string_view plugin, std::string_view agent_label,
                         std::string_view provider) {
  // The middle dot is not ASCII, so its bytes in the result depend on the compiler reading and
  // emitting this literal as UTF-8. Plugin "tools", agent "Codex" and provider "acme" give "tools
  // · Codex / acme".
  return fmt::format("{plugin} · {agent} / {provider}", fmt::arg("plugin", plugin),
                     fmt::arg("agent", agent_label), fmt::arg("provider", provider));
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
  contracts::json::write_json_string(quoted, path);
  // The format string adds no quotes around {path}, since the JSON string already carries its own.
  // A path with a line break therefore stays on one line of the message, shown as \n.
  return fmt::format("{path} is not a portable file path inside a skill; it is not updated",
                     fmt::arg("path", quoted));
}

std::string upstream_case_twins(std::string_view path) {
  return fmt::format("upstream has files that differ only by case ({path})",
                     fmt::arg("path", path));
}

std::string file_folder_sides(std::string_view path) {
  // The text doesn't say which side holds the file, so it fits both directions of the mismatch.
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
  // The mirror case, a folder in the place of a file, has its own text in
  // folder_where_file_needed; mixing up the two would tell the user to clear the wrong kind of
  // entry.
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

std::string not_archived_in_git(std::string_view folder) {
  return fmt::format("{folder} is in a git checkout; it is not archived automatically",
                     fmt::arg("folder", folder));
}

std::string changed_during_removal(std::string_view folder) {
  // This gives the same sentence as link_changed_during_removal, here with a folder, and makes the
  // same promise: whatever was moved before the change was noticed has to be back in place.
  return fmt::format("{folder} changed during removal; nothing was removed",
                     fmt::arg("folder", folder));
}

}  // namespace kestrom::core::skills_texts
