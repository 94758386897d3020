/*
 * Builds the texts of an export with fmt: paths in the export folder, commit messages, error
 * sentences and the notes about a skill. The functions share no state and return a new string, so
 * arguments need to live only for the call. Nothing is checked or escaped here; a name with a
 * slash in it would add a folder level, so callers pass parts that are fit for a path. The skills
 * and history folder names come from the constants in the header, which keeps the layout in one
 * place.
 */
#include "export/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::export_texts {

std::string commit_message(std::string_view name, std::string_view skill, std::string_view revision,
                           std::string_view bundle) {
  // Named arguments let the revision appear twice and the order differ from the parameters. The
  // blank line separates the subject, which git shows in short logs, from the body.
  return fmt::format(
      "{name}: revision {revision}\n\nSkill: {skill}\nRevision: {revision}\nBundle: "
      "{bundle}\n",
      fmt::arg("name", name), fmt::arg("skill", skill), fmt::arg("revision", revision),
      fmt::arg("bundle", bundle));
}

// Gives a file in a commit's tree the same place that skill_folder_path gives the skill in the
// work tree: folder notes and file docs/a.md become skills/notes/docs/a.md.
std::string history_tree_path(std::string_view folder, std::string_view file) {
  return fmt::format("{top}/{folder}/{file}", fmt::arg("top", kSkillsTreeFolder),
                     fmt::arg("folder", folder), fmt::arg("file", file));
}

// Takes the time already formatted and inserts it unchanged.
std::string final_commit_message(std::string_view exported_at) {
  return fmt::format("Current state of the synced library\n\nExported by kestrom at {}.\n",
                     exported_at);
}

std::string skill_folder_path(std::string_view folder) {
  return fmt::format("{}/{}", kSkillsTreeFolder, folder);
}
// The result can serve as the prefix of manifest_file_path and numbered_file_path:
// history/notes/r1 leads to history/notes/r1/manifest.json and history/notes/r1/files/0.
std::string version_folder_path(std::string_view folder, std::string_view revision) {
  return fmt::format("{}/{}/{}", kHistoryFolder, folder, revision);
}
// The word pending stands at the level where version_folder_path puts revisions, as saves does
// below, so a revision by either name would share that folder.
std::string pending_folder_path(std::string_view folder, std::string_view operation) {
  return fmt::format("{}/{}/pending/{}", kHistoryFolder, folder, operation);
}
// A save is a single .md file, unlike a version, which is a folder with a manifest and numbered
// files.
std::string save_file_path(std::string_view folder, std::string_view revision) {
  return fmt::format("{}/{}/saves/{}.md", kHistoryFolder, folder, revision);
}
std::string manifest_file_path(std::string_view prefix) {
  return fmt::format("{}/manifest.json", prefix);
}
// The index is written in plain decimal without padding, so files/10 sorts before files/2 by name;
// the manifest order has to come from the number.
std::string numbered_file_path(std::string_view prefix, std::size_t index) {
  return fmt::format("{}/files/{}", prefix, index);
}
std::string joined_path(std::string_view prefix, std::string_view path) {
  return fmt::format("{}/{}", prefix, path);
}
std::string folder_name_with_id(std::string_view name, std::string_view id) {
  // An id shorter than eight characters is taken whole, as substr stops at the end: notes with
  // 0123456789 gives notes-01234567, with 0123 it gives notes-0123.
  return fmt::format("{}-{}", name, id.substr(0, 8));
}

std::string joined_name_with_number(std::string_view name, std::uint64_t n) {
  return fmt::format("{}-{}", name, n);
}

// Puts its own full stop after the text, so the text should come without one.
std::string git_repository_input(std::string_view text) {
  return fmt::format("git repository: {}. Choose a folder you can write to.", text);
}
// Carries no advice, for failures that choosing another folder would not cure.
std::string git_repository_internal(std::string_view text) {
  return fmt::format("git repository: {}", text);
}
std::string pack_file_name(std::string_view checksum) {
  return fmt::format("pack-{}.pack", checksum);
}
// Must get the same checksum as pack_file_name: git finds the index of a pack by the shared name
// before the extension.
std::string pack_index_file_name(std::string_view checksum) {
  return fmt::format("pack-{}.idx", checksum);
}
std::string tree_file_in_way(std::string_view rest) {
  return fmt::format("{}: a file is in the way", rest);
}
std::string tree_written_twice(std::string_view name) {
  return fmt::format("{}: written twice", name);
}

// Shows the target as it was given next to the protected path as it was compared, so a person can
// see why a target that goes through a link is refused.
std::string target_inside(std::string_view target, std::string_view label,
                          std::string_view protected_path) {
  return fmt::format("{} is inside {} ({}). Choose a folder outside your skills library.", target,
                     label, protected_path);
}
std::string target_failure(std::string_view target, std::string_view error) {
  return fmt::format("{}: {}", target, error);
}
std::string target_create_failed(std::string_view target, std::string_view error,
                                 std::string_view suffix) {
  // The suffix brings its own leading space, so an empty one leaves the sentence ending cleanly at
  // the full stop.
  return fmt::format("{}: {}.{}", target, error, suffix);
}
std::string target_not_folder(std::string_view target) {
  return fmt::format("{} is not a folder", target);
}
std::string target_symbolic_link(std::string_view target) {
  return fmt::format(
      "{} is a symbolic link, which kestrom does not follow. Choose an empty or new folder.",
      target);
}
std::string target_git_checkout(std::string_view target) {
  return fmt::format("{} is a git checkout. kestrom never writes into a folder containing .git",
                     target);
}
std::string target_not_empty(std::string_view target) {
  return fmt::format("{} isn't empty. Choose an empty or new folder.", target);
}
// Uses the same suffix constant that export_target_check passes to target_create_failed, so both
// failures give the same advice.
std::string write_failed_writable(std::string_view error) {
  return fmt::format("{}.{}", error, kChooseWritableSuffix);
}

std::string write_failed_disk_full(std::string_view target, std::string_view error) {
  return fmt::format(
      "The disk that holds {target} is full, so nothing was exported there ({error}). Free some "
      "space on that disk, or choose a folder on another disk, and export again.",
      fmt::arg("target", target), fmt::arg("error", error));
}

std::string write_failed_read_only(std::string_view target, std::string_view error) {
  return fmt::format(
      "{target} is on a disk mounted read-only, so nothing was exported there ({error}). Choose a "
      "folder on a disk you can write to, and export again.",
      fmt::arg("target", target), fmt::arg("error", error));
}

// Puts the skill's name before a note, which is why the notes below start in lower case and have
// no full stop.
std::string summary_note(std::string_view display_name, std::string_view note) {
  return fmt::format("{}: {}", display_name, note);
}

// A null pointer means there is no restore date, and the clause about it is left out: the text
// then reads "deleted from your cloud library; this copy is kept for your records".
std::string note_deleted(const std::string* restore_until) {
  const std::string until =
      restore_until != nullptr ? fmt::format(" and restorable until {}", *restore_until) : "";
  return fmt::format("deleted from your cloud library{}; this copy is kept for your records",
                     until);
}
std::string note_current_not_fetched(std::string_view code) {
  return fmt::format("the current version could not be fetched: {}", code);
}
std::string note_history_not_fetched(std::string_view code) {
  return fmt::format("history from your account could not be fetched: {}", code);
}
// Names the revision as well as the code, since one skill can have several such notes.
std::string note_version_not_fetched(std::string_view revision, std::string_view code) {
  return fmt::format("version {} could not be fetched: {}", revision, code);
}
std::string note_version_retained(std::string_view revision) {
  return fmt::format("version {} uses a retained copy from this computer", revision);
}
std::string note_local_unreadable(std::string_view revision) {
  return fmt::format("local version {} could not be read from this computer", revision);
}
std::string note_queued_unreadable(std::string_view operation) {
  return fmt::format("queued operation {} could not be read from this computer", operation);
}
std::string note_save_unreadable(std::string_view revision) {
  return fmt::format("editor save {} could not be read from this computer", revision);
}

}  // namespace kestrom::core::export_texts
