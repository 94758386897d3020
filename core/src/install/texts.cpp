/*
 * Fills fixed sentence templates with the pieces a caller passes in and returns each result as a
 * new std::string. The functions keep no state and do not check, trim or quote their arguments, so
 * an empty cause or path leaves a visible gap in the sentence. Values are matched to their places
 * by name through fmt::arg, so a placeholder and its argument must be renamed together; fmt treats
 * an unmatched name as an error, not as a blank. Braces inside an inserted value are copied as
 * plain text and not read as placeholders. The two outcome texts share one helper that adds where
 * saved copies lie.
 */
#include "install/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::install_texts {
namespace {

// The head must come without a closing full stop, because the location is joined on after a
// semicolon. With the head "nothing was installed" and the location "/a/kept" the result is
// "nothing was installed; the other copies from this install are saved in /a/kept".
std::string with_saved_copies(std::string_view head, const std::optional<std::string>& location) {
  // Tests for presence, not for emptiness: a caller with no saved copies must pass nullopt, since
  // an empty string would still add the second clause.
  if (!location) return std::string(head);
  return fmt::format("{head}; the other copies from this install are saved in {location}",
                     fmt::arg("head", head), fmt::arg("location", *location));
}

}  // namespace

// The ids arrive as one string, so several ids must already be joined, separators included.
std::string operations_need_attention(std::string_view op_ids) {
  return fmt::format("operations need attention before new changes: {ids}",
                     fmt::arg("ids", op_ids));
}

std::string unknown_phase(std::string_view text) {
  return fmt::format("unknown phase {text}", fmt::arg("text", text));
}

std::string unknown_strategy(std::string_view text) {
  return fmt::format("unknown strategy {text}", fmt::arg("text", text));
}

// Takes path first, then cause: "/a/b" and "not found" give "/a/b: not found". Both are views of
// the same type, so the compiler does not notice them swapped.
std::string source_unreadable(std::string_view source_path, std::string_view cause) {
  return fmt::format("{path}: {cause}", fmt::arg("path", source_path), fmt::arg("cause", cause));
}

// Opens with the word "destination", which sets it apart from the bare "path: cause" form used for
// a source.
std::string destination_root_unopenable(std::string_view root_path, std::string_view cause) {
  return fmt::format("destination {path}: {cause}", fmt::arg("path", root_path),
                     fmt::arg("cause", cause));
}

std::string location_refused(std::string_view root_path, std::string_view reason) {
  return fmt::format("{path}: {reason}", fmt::arg("path", root_path), fmt::arg("reason", reason));
}

std::string unsafe_destination(std::string_view cause) {
  return fmt::format("cannot safely replace the destination: {cause}", fmt::arg("cause", cause));
}

// Adds no quotation marks of its own; whatever marks set the name off have to be in the argument.
std::string unsupported_destination_name(std::string_view quoted_name) {
  return fmt::format("unsupported destination name {name}", fmt::arg("name", quoted_name));
}

// The two placeholders touch because kGitCheckoutSuffix begins with its own space. The name
// "tools" gives "tools is in a git checkout; ...", and dropping that space from the constant would
// run the words together.
std::string git_checkout_message(std::string_view name) {
  return fmt::format("{name}{suffix}", fmt::arg("name", name),
                     fmt::arg("suffix", kGitCheckoutSuffix));
}

std::string unknown_review(std::string_view review_id) {
  return fmt::format("unknown review {id}", fmt::arg("id", review_id));
}

// The state lands directly after "is", so it has to read well there: "r1" and "closed" give
// "review r1 is closed".
std::string review_not_open(std::string_view review_id, std::string_view state) {
  return fmt::format("review {id} is {state}", fmt::arg("id", review_id), fmt::arg("state", state));
}

std::string review_expired(std::string_view review_id) {
  return fmt::format("review {id} expired; review again", fmt::arg("id", review_id));
}

// Carries no path, so the cause is the sole detail a reader gets.
std::string reviewed_root_unopenable(std::string_view cause) {
  return fmt::format("destination root: {cause}", fmt::arg("cause", cause));
}

std::string destination_unmeasurable(std::string_view cause) {
  return fmt::format("destination: {cause}", fmt::arg("cause", cause));
}

std::string staging_failed(std::string_view error) {
  return fmt::format("staging failed: {error}", fmt::arg("error", error));
}

// Made of full sentences with a closing full stop, unlike the short causes here, so it reads badly
// when placed inside another message. The folder comes before the error in the arguments.
std::string staging_disk_full(std::string_view folder, std::string_view error) {
  return fmt::format(
      "The disk that holds {folder} is full, so nothing was installed there ({error}). Nothing was "
      "lost: free some space on that disk and run the command again.",
      fmt::arg("folder", folder), fmt::arg("error", error));
}

// The folder opens the sentence here, and the advice differs from the full-disk text: make the
// disk writable instead of freeing space.
std::string staging_disk_read_only(std::string_view folder, std::string_view error) {
  return fmt::format(
      "{folder} is on a disk mounted read-only, so nothing was installed there ({error}). Nothing "
      "was lost: make that disk writable and run the command again.",
      fmt::arg("folder", folder), fmt::arg("error", error));
}

std::string revalidation_failed(std::string_view error) {
  return fmt::format("revalidation failed: {error}", fmt::arg("error", error));
}

std::string retaining_prior_failed(std::string_view cause) {
  return fmt::format("retaining prior version: {cause}", fmt::arg("cause", cause));
}

std::string exchange_failed(std::string_view cause) {
  return fmt::format("exchange failed: {cause}", fmt::arg("cause", cause));
}

std::string install_rename_failed(std::string_view cause) {
  return fmt::format("install rename failed: {cause}", fmt::arg("cause", cause));
}

std::string move_aside_failed(std::string_view cause) {
  return fmt::format("destination could not be moved aside: {cause}", fmt::arg("cause", cause));
}

// For a failed rename alone. When putting the prior version back fails as well,
// two_step_both_failed starts with the same words but also names where both versions are.
std::string bundle_rename_failed(std::string_view error) {
  return fmt::format("bundle rename failed: {error}", fmt::arg("error", error));
}

std::string copy_prior_failed(std::string_view error) {
  return fmt::format("copying the prior version failed: {error}", fmt::arg("error", error));
}

std::string per_file_stopped(std::string_view error) {
  return fmt::format("per-file replacement stopped: {error}", fmt::arg("error", error));
}

// The detail comes first and the fixed ending promises that nothing was removed, so it fits just
// those paths that have deleted nothing.
std::string not_provably_in_place(std::string_view detail) {
  return fmt::format("{detail}; prior version not provably in place, nothing removed",
                     fmt::arg("detail", detail));
}

std::string strategy_event(std::string_view strategy) {
  return fmt::format("strategy {name}", fmt::arg("name", strategy));
}

// Three views of one type in a row: bundle error, restore error, transaction path. Swapped
// arguments would compile and blame the wrong step.
std::string two_step_both_failed(std::string_view bundle_error, std::string_view restore_error,
                                 std::string_view txn_path) {
  return fmt::format(
      "bundle rename failed ({bundle}) and restoring the prior version failed ({restore}); both "
      "versions are retained in {txn}",
      fmt::arg("bundle", bundle_error), fmt::arg("restore", restore_error),
      fmt::arg("txn", txn_path));
}

// Points at the folder of the prior version, where the two-step text points at the transaction
// folder that holds both versions.
std::string per_file_both_failed(std::string_view replace_error, std::string_view restore_error,
                                 std::string_view old_path) {
  return fmt::format(
      "per-file replacement stopped ({replace}) and restoring the prior files failed ({restore}); "
      "the prior version is kept in {old}",
      fmt::arg("replace", replace_error), fmt::arg("restore", restore_error),
      fmt::arg("old", old_path));
}

// An empty holders string becomes "another program", so the sentence still reads whole when no
// holder could be named. The original busy message is kept in brackets at the end.
std::string in_use_message(std::string_view destination, std::string_view holders,
                           std::string_view busy_message) {
  return fmt::format(
      "{destination} is in use by {holders}; nothing was changed. Close it (or wait) and apply "
      "the same review again. ({busy})",
      fmt::arg("destination", destination),
      fmt::arg("holders", holders.empty() ? std::string_view("another program") : holders),
      fmt::arg("busy", busy_message));
}

// "More than" is strict: with a limit of 100 the text is true from the 101st entry on, so it
// belongs behind a count > limit test.
std::string too_many_entries(std::string_view folder, std::size_t limit) {
  return fmt::format("{folder} holds more than {limit} entries", fmt::arg("folder", folder),
                     fmt::arg("limit", limit));
}

std::string bundle_folder_unreadable(std::string_view path, std::string_view cause) {
  return fmt::format("{path}: {cause}", fmt::arg("path", path), fmt::arg("cause", cause));
}

// The slash is put in here, so the folder should not end in one and the path should be relative:
// "a" and "b/c" give "a/b/c is not a regular file".
std::string not_a_regular_file(std::string_view folder, std::string_view path) {
  return fmt::format("{folder}/{path} is not a regular file", fmt::arg("folder", folder),
                     fmt::arg("path", path));
}

// States that every version is still there, so it holds only if the caller has removed nothing
// from the transaction folder.
std::string neither_version(std::string_view txn_path) {
  return fmt::format(
      "the destination holds content that is neither the reviewed bundle nor the prior version; "
      "all versions retained in {txn}",
      fmt::arg("txn", txn_path));
}

std::string per_file_changed(std::string_view old_path) {
  return fmt::format(
      "the destination was changed during a per-file replacement; the prior version is kept in "
      "{old}",
      fmt::arg("old", old_path));
}

std::string could_not_prove(std::string_view error) {
  return fmt::format("recovery could not prove a state: {error}", fmt::arg("error", error));
}

std::string no_interrupted_change(std::string_view id) {
  return fmt::format("no interrupted library change {id}", fmt::arg("id", id));
}

std::string not_the_waiting_folder(std::string_view path) {
  return fmt::format(
      "nothing was changed, because {path} is not the folder that is waiting for your decision",
      fmt::arg("path", path));
}

std::string root_replaced_since_start(std::string_view root_path) {
  return fmt::format(
      "nothing was changed, because {root} was replaced with a different folder after this "
      "install started",
      fmt::arg("root", root_path));
}

std::string copies_already_saved(std::string_view kept_path) {
  return fmt::format(
      "nothing was changed, because copies from this install are already saved in {kept} and "
      "more are still in your skills folder",
      fmt::arg("kept", kept_path));
}

// The head has no full stop, as with_saved_copies may continue it. Passing nullopt returns the
// head alone.
std::string outcome_text_install_complete(const std::optional<std::string>& location) {
  return with_saved_copies(
      "your folder was left as it is and matches what you reviewed, so the install is complete",
      location);
}

std::string outcome_text_nothing_installed(const std::optional<std::string>& location) {
  return with_saved_copies("your folder was left as it is and nothing was installed", location);
}

// The path shown is that of the resolution already under way, not the one just asked for, because
// the reader is told to keep it.
std::string other_resolution_in_progress(std::string_view resolving_path) {
  return fmt::format("a resolution of another path is in progress; keep {path} to finish it",
                     fmt::arg("path", resolving_path));
}

// Here the path is the one that was asked for; the right one is left for recovery to name.
std::string recovery_did_not_stop_at(std::string_view path) {
  return fmt::format(
      "recovery did not stop at {path}; run recovery first and keep the path it names",
      fmt::arg("path", path));
}

std::string kept_folder_unusable(std::string_view cause) {
  return fmt::format("the journal's kept folder cannot take files: {cause}",
                     fmt::arg("cause", cause));
}

std::string journal_backup_unreadable(std::string_view cause) {
  return fmt::format("journal backup: {cause}", fmt::arg("cause", cause));
}

// The damaged item's path comes first and the backups folder second. The folder ends the text with
// no full stop after it.
std::string journal_backup_damaged(std::string_view path, std::string_view backups_folder) {
  return fmt::format(
      "the journal backup of {path} is damaged; nothing was changed. Backups: {folder}",
      fmt::arg("path", path), fmt::arg("folder", backups_folder));
}

std::string keep_read_failed(std::string_view cause) {
  return fmt::format("keep: {cause}", fmt::arg("cause", cause));
}

}  // namespace kestrom::core::install_texts
