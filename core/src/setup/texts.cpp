/*
 * Builds the setup messages and finding ids that contain values known only at run time, each with
 * a single fmt::format call. The functions share no state and check nothing: whether a sentence
 * such as "nothing was removed" is true depends on the caller choosing it at the right point.
 * Arguments are put in as given, without quoting or shortening, and are read only during the call,
 * while the result is a string of its own. Some results are whole messages, some are ids, and some
 * are suffixes that another function here appends.
 */
#include "setup/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::setup_texts {

std::string directory_link_to(std::string_view target) {
  return fmt::format("Directory link \u2192 {}", target);
}

// Paired with location_broken_link in the same way.
std::string broken_directory_link_to(std::string_view target) {
  return fmt::format("Broken directory link \u2192 {}", target);
}

// ---- activation and materialization
std::string independent_folder(std::string_view path) {
  // The text promises that nothing was removed, so it fits only where the caller stops before any
  // removal.
  return fmt::format("an independent folder occupies {}; nothing was removed", path);
}

std::string changed_while_deactivating(std::string_view path) {
  return fmt::format("{} changed while deactivating; nothing was removed", path);
}

// Puts the area in front of an error text that is passed through unchanged, as the partition and
// Codex configuration messages do.
std::string shared_library_failed(std::string_view error) {
  return fmt::format("shared library: {}", error);
}

// The occupied destination comes first and the skill's name second.
std::string materialize_destination_taken(std::string_view dest, std::string_view name) {
  return fmt::format("{} already exists; cannot materialize {} there", dest, name);
}

// For a name that is taken under another spelling: entry "Café" against install name "cafe", for
// instance. Naming both lets the reader see the difference.
std::string materialize_name_folds(std::string_view entry, std::string_view install_name) {
  return fmt::format("{} differs from {} only by case or accents; cannot materialize there", entry,
                     install_name);
}

std::string folder_missing(std::string_view folder) { return fmt::format("{} is missing", folder); }

std::string partition_unreadable(std::string_view error) {
  return fmt::format("sync partition cannot be read: {}", error);
}

std::string partition_unsaved(std::string_view error) {
  return fmt::format("sync partition cannot be saved: {}", error);
}

std::string cannot_be_inspected(std::string_view path, std::string_view error) {
  return fmt::format("{} cannot be inspected: {}", path, error);
}

// Names only the agent's label; already_has_entry also says which entry is in the way.
std::string another_skill_here(std::string_view label) {
  return fmt::format("{} has another skill at this location; nothing changed", label);
}

std::string already_has_entry(std::string_view label, std::string_view entry) {
  return fmt::format("{} already has {} at this location; nothing changed", label, entry);
}

}  // namespace kestrom::core::setup_texts

// ---- link planning -----------------------------------------------------------------------------

namespace kestrom::core::setup_texts {

std::string codex_configuration_error(std::string_view error) {
  return fmt::format("Codex configuration: {}", error);
}

std::string leads_outside_agent_roots(std::string_view path) {
  return fmt::format("{} leads outside the agent roots; repair setup first", path);
}

// {0} is used three times, so one argument fills every place. Codex is fixed in the sentence,
// which therefore only makes sense for another agent.
std::string agent_reads_shared_folder(std::string_view name) {
  return fmt::format(
      "{0} reads the shared skill folder here, so turning {0} off while Codex is on is not "
      "possible; enable {0} too, or separate its skill folder",
      name);
}

}  // namespace kestrom::core::setup_texts

// ---- setup health and repairs ------------------------------------------------------------------

namespace kestrom::core::setup_texts {

std::string location_link(std::string_view target) {
  return fmt::format("Directory link → {}", target);
}
std::string location_broken_link(std::string_view target) {
  return fmt::format("Broken directory link → {}", target);
}
// duplicate_id("claude", "notes") gives "duplicate:claude:notes". The agent is part of the id, so
// the same name under two agents gives two ids.
std::string duplicate_id(std::string_view agent, std::string_view name) {
  return fmt::format("duplicate:{}:{}", agent, name);
}
std::string duplicate_message(std::string_view name) {
  return fmt::format("Duplicate name ‘{}’: rename one copy before consolidating.", name);
}
std::string misplaced_id(std::string_view agent, std::string_view name) {
  return fmt::format("misplaced:{}:{}", agent, name);
}
// The label appears twice, which is why the places are numbered: {0} is the skill and {1} the
// agent.
std::string misplaced_in_home(std::string_view name, std::string_view label) {
  return fmt::format(
      "‘{0}’ lives in {1}’s own folder. Move it into the shared library, keeping it available to "
      "{1} only, with a link left where it was.",
      name, label);
}
// Unlike misplaced_in_home, this offers no move and leaves it to the user, because the folder is
// outside the library home.
std::string misplaced_outside_home(std::string_view name, std::string_view folder) {
  return fmt::format(
      "‘{}’ lives in {}, outside the library home; move it yourself if you want it in the shared "
      "library.",
      name, folder);
}
// Offers a replacement, while the ambiguous variant below only states the problem.
std::string claude_root_broken_repairable(std::string_view target) {
  return fmt::format(
      "Claude’s skills folder is a broken link to {}. Replace it with a folder of individual "
      "skill links.",
      target);
}
std::string claude_root_broken_ambiguous(std::string_view target) {
  return fmt::format(
      "Claude’s broken root link points to {}. Its intended destination is ambiguous.", target);
}
// The name after the colon keeps the ids of different skills apart: "notes" gives
// "claude-link-missing:notes".
std::string claude_link_missing_id(std::string_view name) {
  return fmt::format("claude-link-missing:{}", name);
}
// The suffix follows the full stop directly, so it must be empty or start with a space. With an
// empty suffix and the name notes, the text ends after "‘notes’."
std::string claude_link_missing(std::string_view name, std::string_view suffix) {
  return fmt::format("Claude has no link to ‘{}’.{}", name, suffix);
}
std::string claude_different_id(std::string_view name) {
  return fmt::format("claude-different:{}", name);
}
std::string claude_different(std::string_view name, std::string_view link) {
  return fmt::format("Claude has a different ‘{}’ at {}. Keep both or rename before connecting.",
                     name, link);
}
std::string claude_link_broken_id(std::string_view name) {
  return fmt::format("claude-link-broken:{}", name);
}
// Takes the same kind of suffix as claude_link_missing. The target is where the broken link
// points, not where it should.
std::string claude_link_broken(std::string_view name, std::string_view target,
                               std::string_view suffix) {
  return fmt::format("Claude’s link to ‘{}’ is broken (it points to {}).{}", name, target, suffix);
}
// Starts with a space because it is appended to a finished sentence.
std::string claude_outside_home_suffix(std::string_view folder) {
  return fmt::format(
      " Claude’s skills folder resolves to {}, outside the library home, so it is not changed "
      "here.",
      folder);
}
// The general form of the suffix above: it names the path itself instead of Claude's skills
// folder, and starts with a space for the same reason.
std::string confined_outside_home(std::string_view path, std::string_view resolved) {
  return fmt::format(" {} resolves to {}, outside the library home, so it is not changed here.",
                     path, resolved);
}
std::string finding_gone(std::string_view id) {
  return fmt::format("{} is no longer found; check the setup again", id);
}
// Only joins the two parts; the reason why the finding cannot be repaired has to be in `message`.
std::string finding_not_repairable(std::string_view id, std::string_view message) {
  return fmt::format("{}: {}", id, message);
}
std::string too_many_entries(std::string_view path) {
  return fmt::format("{} holds too many entries to check", path);
}

}  // namespace kestrom::core::setup_texts

// ---- discovery census --------------------------------------------------------------------------

namespace kestrom::core::setup_texts {

std::string broken_folder_link(std::string_view label, std::string_view path) {
  return fmt::format("{} has a broken folder link: {}", label, path);
}

}  // namespace kestrom::core::setup_texts

// ---- group agent links -------------------------------------------------------------------------

namespace kestrom::core::setup_texts {

std::string group_links_unreadable(std::string_view message) {
  return fmt::format("group links: {}", message);
}
std::string cannot_verify_ownership(std::string_view link) {
  return fmt::format("{}: cannot verify ownership of the link", link);
}
// The skill's name leads, so several such messages can be told apart by skill.
std::string unowned_name_or_link(std::string_view name, std::string_view folder) {
  return fmt::format("{}: {} already contains an unowned name or link", name, folder);
}
std::string differs_by_case(std::string_view name, std::string_view folder) {
  return fmt::format("{}: {} has a name differing only by case or accents", name, folder);
}

}  // namespace kestrom::core::setup_texts

// ---- library setup and skill move --------------------------------------------------------------

namespace kestrom::core::setup_texts {

std::string not_a_skill_folder(std::string_view path) {
  return fmt::format("{} is not a skill folder", path);
}
// The claim that the folder is gone is not tested here. In library_setup_run it holds because the
// disk is checked before the record.
std::string still_recorded(std::string_view path, std::string_view local_id) {
  return fmt::format(
      "{} is still recorded for skill {} (its folder is gone); refresh the library or choose "
      "another name",
      path, local_id);
}
std::string already_there(std::string_view folder) {
  return fmt::format("{} is already there", folder);
}
std::string destination_exists(std::string_view destination) {
  return fmt::format("destination already exists: {}", destination);
}
// Shows the existing entry first and the wanted name second, so the reader knows which of the two
// to change.
std::string differs_only_by_case(std::string_view entry, std::string_view name) {
  return fmt::format("{} differs from {} only by case or accents; choose another name", entry,
                     name);
}
std::string claude_has_different_skill(std::string_view name, std::string_view link) {
  return fmt::format("Claude has a different skill named {} ({})", name, link);
}
// library_setup_run uses this for a setup folder whose witness differs, and replaced_since_review
// for a source folder of the plan.
std::string changed_since_review(std::string_view path) {
  return fmt::format("{} changed since the review; check the setup again", path);
}
std::string replaced_since_review(std::string_view path) {
  return fmt::format("{} was replaced since the review", path);
}
// Covers both an exact match and a match by another spelling, hence the "perhaps".
std::string exists_perhaps_spelled_differently(std::string_view path) {
  return fmt::format("{} already exists (perhaps spelled differently)", path);
}

}  // namespace kestrom::core::setup_texts

// ---- group skill folders -----------------------------------------------------------------------

namespace kestrom::core::setup_texts {

std::string not_replaced(std::string_view destination) {
  return fmt::format("{} already exists; it is not replaced", destination);
}
std::string already_exists_choose(std::string_view path) {
  return fmt::format("{} already exists; choose a different name", path);
}
// Reports the same condition as differs_only_by_case, with slightly different closing words.
std::string differs_choose_different(std::string_view entry, std::string_view name) {
  return fmt::format("{} differs from {} only by case or accents; choose a different name", entry,
                     name);
}
std::string in_git_checkout(std::string_view install_name) {
  return fmt::format("{} is in a git checkout; it is not archived automatically", install_name);
}
// The id in brackets tells apart journals that share a title: "Move skill to group (x) undone".
std::string journal_undone(std::string_view title, std::string_view id) {
  return fmt::format("{} ({}) undone", title, id);
}
std::string journal_finished(std::string_view title, std::string_view id) {
  return fmt::format("{} ({}) finished", title, id);
}

}  // namespace kestrom::core::setup_texts
