/*
 * Turns paths, ids, names and causes into finished messages by filling named placeholders in fixed
 * fmt format strings. Caller text goes in as an argument and never as part of the format string,
 * so braces in a folder name are printed as they are. A root kind first passes through one of the
 * small phrase helpers, and an id or path placed inside a command to paste first passes through
 * shell_quote. The functions share no state and can be called in any order; the caller decides
 * which message fits and where it goes.
 */
#include "library/texts.hpp"

#include <fmt/format.h>

#include "kestrom/core/library.hpp"

namespace kestrom::core::library_texts {

namespace {

using fmt::arg;

// Takes the stored kind, not a phrase. Any value other than kRootKindManaged, even an empty one,
// reads as a library root; the three helpers below fall back the same way. This wording fills the
// "is ..." half of kind_clash.
std::string_view existing_kind_phrase(std::string_view kind) {
  return kind == kRootKindManaged ? "a managed collection placement" : "a library root";
}
// Leaves out the word "managed" because the phrase fills "cannot also be ..." in kind_clash, next
// to the longer phrase for the existing kind.
std::string_view requested_kind_phrase(std::string_view kind) {
  return kind == kRootKindManaged ? "a collection placement" : "a library root";
}
// Has no article, since moved_with_other_kind already supplies "the moved" in front of it.
std::string_view moved_kind_phrase(std::string_view kind) {
  return kind == kRootKindManaged ? "collection placement" : "library root";
}
// Uses "the" because overlaps puts the path of that one root straight after the phrase.
std::string_view overlapped_kind_phrase(std::string_view kind) {
  return kind == kRootKindManaged ? "the collection placement" : "the library root";
}

}  // namespace

// Produces a status word with its reason attached, so it is not equal to any of the fixed
// kRootStatus words; code that compares statuses has to look at the prefix.
std::string root_status_unsupported(std::string_view refusal) {
  return fmt::format("unsupported: {refusal}", arg("refusal", refusal));
}

std::string scan_renamed_from(std::string_view old_name) {
  return fmt::format("renamed from {old}", arg("old", old_name));
}

// Does no conversion: the caller must pass a path whose invalid bytes have already been replaced
// for display. path_to_text spells out the same words itself, so a change of wording here does not
// reach it.
std::string non_unicode_path(std::string_view lossy_path) {
  return fmt::format("non-Unicode path {path}", arg("path", lossy_path));
}

// Path first, then the cause. location_refused has the same shape but carries a reason for
// refusing the path in place of a cause.
std::string folder_unopenable(std::string_view path, std::string_view cause) {
  return fmt::format("{path}: {cause}", arg("path", path), arg("cause", cause));
}

std::string location_refused(std::string_view path, std::string_view reason) {
  return fmt::format("{path}: {reason}", arg("path", path), arg("reason", reason));
}

// other_kind describes other_path, not path. With kRootKindManaged and the paths /a/b and /a the
// result is "/a/b overlaps the collection placement /a".
std::string overlaps(std::string_view path, std::string_view other_kind,
                     std::string_view other_path) {
  return fmt::format("{path} overlaps {other_kind} {other_path}", arg("path", path),
                     arg("other_kind", overlapped_kind_phrase(other_kind)),
                     arg("other_path", other_path));
}

// Both kinds are raw kind values and get different phrases. For /s, recorded as kRootKindManaged
// and requested as a library root, it gives "/s is a managed collection placement and cannot also
// be a library root".
std::string kind_clash(std::string_view path, std::string_view existing,
                       std::string_view requested) {
  return fmt::format("{path} is {existing} and cannot also be {requested}", arg("path", path),
                     arg("existing", existing_kind_phrase(existing)),
                     arg("requested", requested_kind_phrase(requested)));
}

// The path appears twice: plain in the sentence for reading, and quoted in the command so that a
// path with spaces stays one argument. Swapping the two forms would break the pasted command.
std::string root_replaced_at_bind(std::string_view path, std::string_view root_id) {
  return fmt::format(
      "{path} is not the folder kestrom recorded there (it was replaced or restored). Check it, "
      "then run `kestrom roots rebind {quoted_id} --path {quoted_path} --accept-replacement`",
      arg("path", path), arg("quoted_id", shell_quote(root_id)),
      arg("quoted_path", shell_quote(path)));
}

// The kind belongs to the root that was moved, so the text reads "<new> is the moved library root
// <old>". The new path comes first in the parameters and in the sentence.
std::string moved_with_other_kind(std::string_view new_path, std::string_view kind,
                                  std::string_view old_path) {
  return fmt::format("{new_path} is the moved {kind} {old_path}", arg("new_path", new_path),
                     arg("kind", moved_kind_phrase(kind)), arg("old_path", old_path));
}

std::string unknown_root(std::string_view root_id) {
  return fmt::format("unknown root {root_id}", arg("root_id", root_id));
}

// other_id is the root that already holds the path, not the one the caller wanted to give it to.
std::string path_taken_by_root(std::string_view path, std::string_view other_id) {
  return fmt::format("{path} is already recorded as root {other_id}", arg("path", path),
                     arg("other_id", other_id));
}

// The id stays unquoted because the sentence suggests adding one flag to a command rather than
// giving a whole command line to paste.
std::string different_folder(std::string_view path, std::string_view root_id) {
  return fmt::format(
      "{path} is a different folder from the one recorded for root {root_id} (for example a "
      "restored copy). Check it, then add --accept-replacement",
      arg("path", path), arg("root_id", root_id));
}

// Shorter than root_replaced_at_bind: the suggested command carries just the quoted id, without
// --path or --accept-replacement.
std::string root_lookup_replaced(std::string_view path, std::string_view root_id) {
  return fmt::format(
      "{path} is not the folder kestrom recorded there; run `kestrom roots rebind {quoted_id}`",
      arg("path", path), arg("quoted_id", shell_quote(root_id)));
}

// Names the old path before the new one; swapped arguments would still compile, since both are
// string views.
std::string rebind_moved_line(std::string_view root_id, std::string_view from,
                              std::string_view to) {
  return fmt::format("root {root_id} moved from {from} to {to}", arg("root_id", root_id),
                     arg("from", from), arg("to", to));
}

std::string rebind_bound_line(std::string_view root_id, std::string_view path) {
  return fmt::format("root {root_id} now bound to the folder at {path}", arg("root_id", root_id),
                     arg("path", path));
}

// The result is meant as the status part of rebind_skill_line, beside the fixed kRebindSkill
// words, which is why it names no skill. For a skill "notes" the full line is "notes: needs
// `library rebind` (<cause>)".
std::string rebind_skill_unreadable(std::string_view cause) {
  return fmt::format("needs `library rebind` ({cause})", arg("cause", cause));
}

std::string rebind_skill_line(std::string_view skill, std::string_view status) {
  return fmt::format("{skill}: {status}", arg("skill", skill), arg("status", status));
}

std::string not_portable(std::string_view cause) {
  return fmt::format("not portable: {cause}", arg("cause", cause));
}

std::string not_a_skill_folder(std::string_view path) {
  return fmt::format("{path} is not a skill folder (no SKILL.md)", arg("path", path));
}

// Kept apart from not_a_skill_folder because here a SKILL.md does exist, and saying there is none
// would mislead the reader.
std::string skill_md_is_link(std::string_view path) {
  return fmt::format(
      "{path} is not a skill folder: its SKILL.md is a symbolic link, which is not followed",
      arg("path", path));
}

// The name has to be a displayable form of the real one, as its raw bytes are not valid UTF-8. The
// escaped quotes belong to the message and show where the name begins and ends.
std::string folder_name_not_utf8(std::string_view shown_name) {
  return fmt::format(
      "the folder name \"{name}\" is not valid UTF-8, so it cannot be recorded; rename the "
      "folder first",
      arg("name", shown_name));
}

std::string link_left_out(std::string_view name) {
  return fmt::format(
      "left out: {name} is a symbolic link; a library root keeps its skill folders themselves, "
      "so move the folder here or adopt it in its own root",
      arg("name", name));
}

std::string already_adopted(std::string_view name) {
  return fmt::format("{name} already has a local identity; see `library scan`", arg("name", name));
}

std::string disappeared(std::string_view name) {
  return fmt::format("{name} disappeared", arg("name", name));
}

std::string unknown_skill(std::string_view local_id) {
  return fmt::format("unknown skill {local_id}", arg("local_id", local_id));
}

// Takes the path of the root, not its id, so the suggested command is named without arguments.
std::string root_replaced_rebind_first(std::string_view root_path) {
  return fmt::format("{root_path} was replaced; rebind the root first (`roots rebind`)",
                     arg("root_path", root_path));
}

std::string not_in_root(std::string_view name, std::string_view root_path) {
  return fmt::format("{name} is not in {root_path}", arg("name", name),
                     arg("root_path", root_path));
}

std::string no_recorded_skills(std::string_view root_path) {
  return fmt::format("{root_path} has no recorded skills", arg("root_path", root_path));
}

std::string no_local_identity(std::string_view name) {
  return fmt::format("{name} has no local identity; `library adopt` it first", arg("name", name));
}

std::string not_the_recorded_folder(std::string_view name) {
  return fmt::format("{name} is not the folder recorded; see `library scan`", arg("name", name));
}

// The file's path comes first and the skill's name second, the reverse of not_in_root, where the
// name leads.
std::string not_a_file_of(std::string_view path, std::string_view name) {
  return fmt::format("{path} is not a file of {name}", arg("path", path), arg("name", name));
}

// skill_read_error_from_platform formats this same sentence from its own literal, so the two have
// to be changed together to stay equal.
std::string unsupported_entry(std::string_view path) {
  return fmt::format("Can't sync: {path} isn't supported. Remove it or move the skill.",
                     fmt::arg("path", path));
}

// The words in brackets are there for whatever cause follows, so the reader learns the rule even
// when the cause is something else, such as a missing parent folder. bundle_write_folder uses the
// same wording.
std::string export_destination_exists(std::string_view destination, std::string_view cause) {
  return fmt::format("{destination} (must not exist yet): {cause}",
                     fmt::arg("destination", destination), fmt::arg("cause", cause));
}

std::string export_write_failed(std::string_view path, std::string_view cause) {
  return fmt::format("{path}: {cause}", fmt::arg("path", path), fmt::arg("cause", cause));
}

// Reads the same as folder_unopenable, but has its own function so that the wording for placements
// can change alone.
std::string placement_root_unopenable(std::string_view path, std::string_view cause) {
  return fmt::format("{path}: {cause}", fmt::arg("path", path), fmt::arg("cause", cause));
}

std::string placement_path_not_unicode(std::string_view path) {
  return fmt::format("non-Unicode path {path}", fmt::arg("path", path));
}

std::string placement_root_replaced(std::string_view path) {
  return fmt::format("{path} was replaced", fmt::arg("path", path));
}

}  // namespace kestrom::core::library_texts
