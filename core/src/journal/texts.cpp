// The journal's texts: its messages, and the names of its backups, temporaries and partial copies.
#include "journal/texts.hpp"

#include <fmt/format.h>

#include "kestrom/platform/replace.hpp"

namespace kestrom::core::journal_texts {

// The parts are inserted as plain values, never parsed as a format, so braces in a path or an
// error come out unchanged.
std::string context_failure(std::string_view context, std::string_view error) {
  return fmt::format("{context}: {error}", fmt::arg("context", context), fmt::arg("error", error));
}

// Placeholders are matched by name, not position: a name changed in the sentence must change in
// its fmt::arg too.
std::string change_disk_full(std::string_view folder) {
  return fmt::format(
      "The disk that holds {folder} is full, so this change was not made. Nothing was lost: free "
      "some space on that disk and run the command again.",
      fmt::arg("folder", folder));
}

std::string change_disk_read_only(std::string_view folder) {
  return fmt::format(
      "{folder} is on a disk mounted read-only, so this change was not made. Nothing was lost: "
      "make that disk writable and run the command again.",
      fmt::arg("folder", folder));
}

std::string row_gone(std::string_view id) {
  return fmt::format(
      "the journal {id} is no longer stored, so its change was stopped before the next step",
      fmt::arg("id", id));
}

std::string name_taken(std::string_view destination) {
  return fmt::format("{destination} already exists; choose a different name",
                     fmt::arg("destination", destination));
}

// Differs from move_failed only by the closing hint about volumes, so the caller has to know the
// cause of the failure before it picks one of the two.
std::string cross_volume(std::string_view from, std::string_view to, std::string_view error) {
  return fmt::format("{from} could not be moved to {to}: {error} (both must be on one volume)",
                     fmt::arg("from", from), fmt::arg("to", to), fmt::arg("error", error));
}

std::string move_failed(std::string_view from, std::string_view to, std::string_view error) {
  return fmt::format("{from} could not be moved to {to}: {error}", fmt::arg("from", from),
                     fmt::arg("to", to), fmt::arg("error", error));
}

// Opens with "; " because it continues a message already built. The list is not checked here: with
// empty `items` the clause still appears, ending in "kept in ".
std::string kept_suffix(std::string_view items) {
  return fmt::format("; what it had created was kept in {items}", fmt::arg("items", items));
}

// The new place comes first, the old one in brackets: to = "b", from = "a" gives "b (was a)".
std::string kept_item(std::string_view to, std::string_view from) {
  return fmt::format("{to} (was {from})", fmt::arg("to", to), fmt::arg("from", from));
}

std::string kept_items_separator() { return ", "; }

std::string undone_line(std::string_view title, std::string_view id) {
  return fmt::format("{title} ({id}) undone", fmt::arg("title", title), fmt::arg("id", id));
}

// Keeps both errors, the one that failed the change first: "disk error; undoing it stopped: no
// access".
std::string undo_stopped(std::string_view change_error, std::string_view undo_error) {
  return fmt::format("{change_error}; undoing it stopped: {undo_error}",
                     fmt::arg("change_error", change_error), fmt::arg("undo_error", undo_error));
}

std::string backup_damaged(std::string_view path, std::string_view folder) {
  return fmt::format(
      "the journal backup of {path} is damaged; nothing was restored. Backups: {folder}",
      fmt::arg("path", path), fmt::arg("folder", folder));
}

// `path` and `id` are for reading, their quoted forms go into the command. The parameters share
// one type, so the compiler cannot catch a swap, and an unquoted path with a space would reach the
// command as two arguments.
std::string changed_after(std::string_view path, std::string_view title, std::string_view id,
                          std::string_view quoted_id, std::string_view quoted_path,
                          std::string_view folder) {
  return fmt::format(
      "{path} changed after the interrupted change \"{title}\" ({id}); nothing there was "
      "overwritten. To keep a copy of what is there now and finish undoing, run `kestrom library "
      "recovery keep {quoted_id} {quoted_path}` (recovery.keepCurrent), then recovery again. "
      "Backups: {folder}",
      fmt::arg("path", path), fmt::arg("title", title), fmt::arg("id", id),
      fmt::arg("quoted_id", quoted_id), fmt::arg("quoted_path", quoted_path),
      fmt::arg("folder", folder));
}

std::string tree_too_deep(std::string_view path) {
  return fmt::format("{path} is a folder tree nested too deeply", fmt::arg("path", path));
}

// The index is written without padding, so step 0 gives "file-0" and step 12 "file-12"; sorted as
// text, "file-10" comes before "file-2".
std::string backup_name(std::size_t step_index) {
  return fmt::format("{prefix}{index}", fmt::arg("prefix", kBackupPrefix),
                     fmt::arg("index", step_index));
}

// Uniqueness rests on the caller. `unique` must not be empty either: the bare ".kestrom-.tmp" is
// too short for the prefix and suffix test in is_temporary_name.
std::string temporary_name(std::string_view unique) {
  return fmt::format("{prefix}{unique}{suffix}", fmt::arg("prefix", kTemporaryPrefix),
                     fmt::arg("unique", unique), fmt::arg("suffix", kTemporarySuffix));
}

// Appends to the whole name, extension included: "notes.md" becomes "notes.md.partial".
std::string partial_name(std::string_view name) {
  return fmt::format("{name}{suffix}", fmt::arg("name", name), fmt::arg("suffix", kPartialSuffix));
}

bool is_temporary_name(std::string_view name) {
  // A file replaced in place through the platform (a SKILL.md, an agent's settings) leaves a
  // temporary of the platform's form when a kill interrupts the replacement.
  if (platform::replace_temporary_name_matches(name, platform::kFileReplaceTag)) return true;
  // The length test comes first because the subtraction below is unsigned and would wrap for a
  // name shorter than the suffix. It also demands at least one character between the 9 of the
  // prefix and the 4 of the suffix, so 14 in all. kUndoWaitsForRoomFile passes as well, and must
  // keep this form to be removed with the temporaries.
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() &&
         name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix &&
         name.substr(name.size() - kTemporarySuffix.size()) == kTemporarySuffix;
}

}  // namespace kestrom::core::journal_texts
