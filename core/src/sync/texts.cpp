/*
 * Builds the sync texts and service paths that need values put into them; the wholly fixed ones
 * are constants in the header. The functions keep no state, so they can be called in any order,
 * and each returns a new string that doesn't depend on its arguments staying alive. Values go in
 * as given: braces inside a value are plain text to fmt, and nothing is escaped, shortened or
 * checked here. Two functions do more than fill one pattern: upload_review_sentence appends a
 * second sentence when files were left out, and waiting_until first turns its time into a calendar
 * date through utc_seconds_text.
 */
#include "sync/texts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrom::core::sync_texts {

// The argument has to read on after the colon. The kBreach constants are worded for this:
// kBreachBounds gives "followed group state: exceeds its bounds".
std::string followed_group_state(std::string_view breach) {
  return fmt::format("followed group state: {}", breach);
}

std::string unknown_local_skill(std::string_view local_id) {
  // The name in braces and the name given to fmt::arg must be the same; fmt treats a name it can't
  // find as an error. The same holds for the named fields below.
  return fmt::format("unknown local skill {id}", fmt::arg("id", local_id));
}

// entry_unreadable and folder_unusable produce the same pattern from separate literals, so a new
// wording here doesn't reach those two.
std::string root_open_failed(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

std::string not_an_approved_root(std::string_view path) {
  return fmt::format("{path} is not an approved library root", fmt::arg("path", path));
}

std::string root_replaced(std::string_view path) {
  return fmt::format("{path} was replaced; rebind the root first", fmt::arg("path", path));
}

std::string refusing_to_send(std::string_view method, std::string_view path) {
  return fmt::format("refusing to send {method} {path}", fmt::arg("method", method),
                     fmt::arg("path", path));
}

std::string unexpected_retryable_code(std::string_view code) {
  return fmt::format("unexpected retryable code {code}", fmt::arg("code", code));
}

std::string service_answered(std::uint16_t status) {
  return fmt::format("the service answered {status}", fmt::arg("status", status));
}

std::string get_returned(std::string_view path, std::uint16_t status) {
  return fmt::format("GET {path} returned {status}", fmt::arg("path", path),
                     fmt::arg("status", status));
}

std::string page_unreadable(std::string_view reason) {
  return fmt::format("page: {reason}", fmt::arg("reason", reason));
}

std::string preferences_response(std::uint16_t status, std::string_view text) {
  return fmt::format("preferences response {status}: {text}", fmt::arg("status", status),
                     fmt::arg("text", text));
}

// The kWhat constants are the nouns for the first value: with kWhatStatus, "upload" and 3 the
// result is "unexpected status for upload step 3".
std::string unexpected_for_step(std::string_view what, std::string_view kind, std::uint64_t step) {
  return fmt::format("unexpected {what} for {kind} step {step}", fmt::arg("what", what),
                     fmt::arg("kind", kind), fmt::arg("step", step));
}

// Differs from unexpected_for_step only by the word "group" before the kind, which tells a group
// operation's step from a personal one in a log or message.
std::string unexpected_for_group_step(std::string_view what, std::string_view kind,
                                      std::uint64_t step) {
  return fmt::format("unexpected {what} for group {kind} step {step}", fmt::arg("what", what),
                     fmt::arg("kind", kind), fmt::arg("step", step));
}

std::string entry_unreadable(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

std::string queued_operation_incomplete(std::string_view id) {
  return fmt::format("queued operation {id} is incomplete", fmt::arg("id", id));
}

std::string queued_snapshot_unreadable(std::string_view hash, std::string_view error) {
  return fmt::format("queued snapshot {hash}: {error}", fmt::arg("hash", hash),
                     fmt::arg("error", error));
}

std::string queued_snapshot_damaged(std::string_view hash) {
  return fmt::format("queued snapshot {hash} is damaged", fmt::arg("hash", hash));
}

// The domain comes right before the closing full stop, so it should bring no punctuation. The
// source follows "synced from", where both kSourceGithub and kSourceRepository read well.
std::string synced_from_source(std::string_view source, std::string_view domain) {
  return fmt::format(
      "This skill is synced from {source}. Change it there, or move it to Kestrom on {domain}.",
      fmt::arg("source", source), fmt::arg("domain", domain));
}

// The ids are not percent-encoded, so they must already be valid path segments. The result doesn't
// include kApiBase; "s1" and "r2" give "/skills/s1/revisions/r2".
std::string revision_path(std::string_view skill_id, std::string_view revision_id) {
  return fmt::format("/skills/{skill}/revisions/{revision}", fmt::arg("skill", skill_id),
                     fmt::arg("revision", revision_id));
}

std::string reserved_by_another_record(std::string_view name) {
  return fmt::format("{name} is reserved by another skill record", fmt::arg("name", name));
}

std::string exists_not_synced_folder(std::string_view name) {
  return fmt::format(
      "{name} already exists and is not this skill's synced folder; choose an empty name",
      fmt::arg("name", name));
}

// No full stop is added after the text, so a reason that is a whole sentence has to bring its own.
std::string skill_not_added(std::string_view text) {
  return fmt::format("This skill could not be added here: {text}", fmt::arg("text", text));
}

std::string leads_outside_home(std::string_view path) {
  return fmt::format(
      "{path} leads outside your library home, so skills from your account aren't added there. "
      "Fix that folder, then sync again.",
      fmt::arg("path", path));
}

// The text tells the user that nothing was lost, so it fits only where the failed placement left
// existing files alone. The two functions after it make the same promise.
std::string library_disk_full(std::string_view folder) {
  return fmt::format(
      "The disk that holds {folder} is full, so skills from your account weren't added there. "
      "Nothing was lost: free some space on that disk, then sync again.",
      fmt::arg("folder", folder));
}

std::string library_disk_read_only(std::string_view folder) {
  return fmt::format(
      "{folder} is on a disk mounted read-only, so skills from your account weren't added there. "
      "Nothing was lost: make that disk writable, then sync again.",
      fmt::arg("folder", folder));
}

std::string library_folder_not_writable(std::string_view folder) {
  return fmt::format(
      "You can't write to {folder}, so skills from your account weren't added there. Nothing was "
      "lost: give yourself write access to that folder, then sync again.",
      fmt::arg("folder", folder));
}

std::string folder_name_taken(std::string_view name, std::string_view root) {
  return fmt::format(
      "A folder named {name} is already in {root} and isn't this skill, so it was left as it is. "
      "Rename or move that folder, or add this skill here under another name.",
      fmt::arg("name", name), fmt::arg("root", root));
}

std::string skill_name_taken_inactive(std::string_view name) {
  return fmt::format(
      "A skill named {name} is already in your library (currently inactive), so this skill was "
      "left unplaced. Rename or remove that skill, or add this skill here under another name.",
      fmt::arg("name", name));
}

std::string folder_unusable(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

// The folder is written out in this sentence and isn't built from kAgentsFolder and kSkillsFolder.
// If either constant changes, this text has to change with it.
std::string syncing_again_links_failed(std::string_view error) {
  return fmt::format(
      "This skill is syncing again, but its agent links could not be created ({error}). Activate "
      "it or check for conflicting entries in ~/.agents/skills.",
      fmt::arg("error", error));
}

std::string revisions_path(std::string_view skill_id) {
  return fmt::format("/skills/{skill}/revisions", fmt::arg("skill", skill_id));
}

std::string upload_review_sentence(std::size_t files, std::uint64_t bytes,
                                   const std::vector<std::string>& left_out) {
  // Both counts are printed as passed; left_out is not subtracted from them, so they must already
  // cover just the files that will be uploaded.
  std::string text = fmt::format(
      "Upload all {files} files ({bytes} bytes) privately to this account. Scripts retain their "
      "executable bit. Source and license are included as shown; no agent activation is implied.",
      fmt::arg("files", files), fmt::arg("bytes", bytes));
  if (!left_out.empty()) {
    // The leading space separates this from the sentence before it, and the check above avoids an
    // empty "Not synced" sentence. Two names "a" and "b" add " Not synced: a, b."
    text += fmt::format(" Not synced: {names}.", fmt::arg("names", fmt::join(left_out, ", ")));
  }
  return text;
}

std::string device_revoke_path(std::string_view device_id) {
  return fmt::format("/devices/{device}/revoke", fmt::arg("device", device_id));
}

std::string device_delete_path(std::string_view device_id) {
  return fmt::format("/devices/{device}/delete", fmt::arg("device", device_id));
}

std::string removal_reply_unreadable(std::string_view reason) {
  return fmt::format("removal reply: {reason}", fmt::arg("reason", reason));
}

std::string reading_folder(std::string_view folder, std::string_view error) {
  return fmt::format("reading {folder}: {error}", fmt::arg("folder", folder),
                     fmt::arg("error", error));
}

std::string removed_revisions_path(std::string_view skill_id) {
  return fmt::format("/skills/{skill}/removed-revisions", fmt::arg("skill", skill_id));
}

std::string group_removed_revisions_path(std::string_view group_id) {
  return fmt::format("/groups/{group}/sync/removed-revisions", fmt::arg("group", group_id));
}

// ---- the sync run

std::string utc_seconds_text(std::int64_t seconds) {
  // Days since the epoch to a civil date (proleptic Gregorian), without the C library's time
  // zone state.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  // The division above rounds down for times before 1970 too, so this remainder stays between 0
  // and 86399. For -1 second, days is -((1 + 86399) / 86400) = -1 and of_day is 86399, which is
  // 23:59:59 on 31 December 1969.
  const std::int64_t of_day = seconds - days * 86400;
  // Moves day zero from 1970-01-01 to 0000-03-01. In a year that begins in March the leap day
  // comes last, so the month steps below need no leap-year case.
  days += 719468;
  // The calendar repeats every 400 years, or 146097 days. Taking off 146096 first makes the
  // division round down for negative days. For seconds = 0, days is 719468 and era is 4.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  // The day within the 400 years, from 0 to 146096; 719468 - 4 * 146097 = 135080.
  const std::int64_t doe = days - era * 146097;
  // Leap days are taken out before dividing by 365, or the last days of a long run would fall into
  // the next year. Here (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Days since 1 March: 135080 - (134685 + 92 - 3) = 306.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days together, which gives the month without a table. 0 is
  // March and 11 is February; 306 gives 10, January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  // Takes off the days of the months before: 306 - 1532 / 5 + 1 = 1.
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year that began last March, so they need one more:
  // 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, of_day / 3600,
                     of_day % 3600 / 60, of_day % 60);
}

// Milliseconds are cut off, not rounded: 1999 shows as 1970-01-01T00:00:01Z.
std::string waiting_until(std::int64_t unix_millis) {
  return fmt::format("waiting until {time}",
                     fmt::arg("time", utc_seconds_text(unix_millis / 1000)));
}

std::string unknown_event_kind(std::string_view kind) {
  return fmt::format("unknown event kind {kind}", fmt::arg("kind", kind));
}

// The issuer comes first. Lookups need the same order and bar, so build the key here on both
// sides.
std::string cutoff_key(std::string_view issuer, std::string_view account_id) {
  return fmt::format("{}|{}", issuer, account_id);
}

std::string cutoff_group_entry(std::string_view group_id, std::string_view skill_id) {
  return fmt::format("{}:{}", group_id, skill_id);
}

// ---- repository-synced skill notices

std::string upstream_used(std::string_view name, std::string_view source) {
  return fmt::format("{name} now uses {source}'s version on this computer.", fmt::arg("name", name),
                     fmt::arg("source", source));
}

std::string changed_again(std::string_view name, std::string_view source) {
  return fmt::format(
      "{name} changed again on this computer, so {source}'s version wasn't used and your files "
      "are as you left them.",
      fmt::arg("name", name), fmt::arg("source", source));
}

std::string already_set_aside(std::string_view name, std::string_view label) {
  return fmt::format(
      "The change to {name} was already set aside in {label}, so nothing was changed on this "
      "computer.",
      fmt::arg("name", name), fmt::arg("label", label));
}

// For a change that is already set aside; only the switch to the source's version is still to
// come. set_aside_at_next_sync is for when both are still to come.
std::string set_aside_used_next_sync(std::string_view name, std::string_view source) {
  return fmt::format(
      "Your change to {name} was set aside, and this computer will use {source}'s version the "
      "next time it syncs.",
      fmt::arg("name", name), fmt::arg("source", source));
}

std::string set_aside_at_next_sync(std::string_view name, std::string_view source) {
  return fmt::format(
      "Your change to {name} will be set aside, and this computer will use {source}'s version, "
      "the next time it syncs.",
      fmt::arg("name", name), fmt::arg("source", source));
}

std::string not_set_aside(std::string_view name) {
  return fmt::format(
      "Your change to {name} couldn't be set aside, so nothing was changed on this computer.",
      fmt::arg("name", name));
}

std::string not_vacant(std::string_view name) {
  return fmt::format("{name} is not vacant", fmt::arg("name", name));
}

// Adds the full stop after the reason itself, so the reason must not end with one.
// kLibraryRootReplaced gives "the library root was replaced. If its folder is ...".
std::string approve_location_hint(std::string_view reason, std::string_view skill_id) {
  return fmt::format(
      "{reason}. If its folder is the skill as it should sync, approve it with: kestrom sync "
      "approve-location {id}",
      fmt::arg("reason", reason), fmt::arg("id", skill_id));
}

std::string skill_needs_review(std::string_view skill_id) {
  return fmt::format("{id} needs a recovery review before it syncs again.",
                     fmt::arg("id", skill_id));
}

// With no details the text would end at the colon, so call it only with at least one. The joined
// view refers to the span and is used up within this call.
std::string skills_need_attention(std::span<const std::string> details) {
  return fmt::format("A skill needs attention, so not everything was synced: {}",
                     fmt::join(details, "; "));
}

}  // namespace kestrom::core::sync_texts
