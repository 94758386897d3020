/*
 * Turns parsed command lines into host requests and returns the text for a person beside the JSON
 * reply. Plain changes go through queued_change, reviews through review_of and the two status
 * commands through status_view_of; the other runners draw their reply here or hand the open
 * connection to another module. Positional words are read by index, with "sync" and the subcommand
 * as words 0 and 1, so the word count must be settled before a runner is called. A failed step
 * returns at once, which makes the order of checks, connection and request matter.
 */
#include "sync/sync_commands.hpp"

#include <fmt/format.h>

#include "conflicts/conflicts_chooser.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/host_commands.hpp"
#include "everyday/library_view.hpp"
#include "front/envelope_slots.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/validators.hpp"
#include "output/terminal_output.hpp"
#include "sync/conflicts_listing.hpp"
#include "sync/review_view.hpp"
#include "sync/revision_remove.hpp"
#include "sync/status_view.hpp"
#include "sync/sync_runs.hpp"
#include "sync/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = sync_texts;
using contracts::json::Value;
using core::LibraryError;

StatusDetail detail_of(const CommandLine& line) {
  return line.verbose ? StatusDetail::Verbose : StatusDetail::Plain;
}

// Builds an object whose values are all strings, so {{"skillId", "a"}, {"revisionId", "b"}} gives
// two string members. A value of another type has to be set on the object afterwards.
Value params_of(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  Value params = Value::object();
  for (const auto& [key, value] : members) params.set(std::string(key), Value::string(value));
  return params;
}

// Connects for a change, then sends the request together with the fixed sentence that tells the
// person what was done. If the connection fails, nothing has been sent.
SyncRunResult queued_change(const CommandLine& line, std::string_view method, Value params,
                            std::string_view sentence) {
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  return host_call_with_line(client, method, std::move(params), sentence);
}

// Asks the host for a review and draws it. It connects with the same folder use as a queued
// change, not as a read.
SyncRunResult review_of(const CommandLine& line, std::string_view method, Value params) {
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(Value review, host_call(client, method, std::move(params)));
  // Drawn into its own variable first, because the return moves the reply away.
  std::string text = render_review(review);
  return CommandOutput{std::move(text), std::move(review)};
}

// Shared by `status` and `sync status`, which differ only in the rows they ask for.
SyncRunResult status_view_of(const CommandLine& line, StatusRows rows) {
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(line, ProfileFolderUse::ReadsOnly));
  // The followed groups come in the same request: one round trip fewer for every status.
  Value params = Value::object();
  // One constant names the flag here, the member run_status looks for and the member erased below,
  // so the three cannot drift apart.
  params.set(std::string(kGroupFollowsMember), Value::boolean(true));
  KESTROM_TRY_ASSIGN(Value snapshot, host_call(client, "status.snapshot", std::move(params)));
  // Must run before the erase below: without the member, run_status would ask the host for the
  // groups in a second request.
  std::string text = run_status(client, snapshot, detail_of(line), rows);
  // They were asked for the view: the JSON form is the snapshot every client gets.
  if (snapshot.is_object()) {
    // Erases by name, so a reply that lacks the member passes through unchanged.
    std::erase_if(snapshot.as_object(),
                  [](const contracts::json::Member& m) { return m.name == kGroupFollowsMember; });
  }
  return CommandOutput{std::move(text), std::move(snapshot)};
}

// `--into` before `--name`, then the folder made absolute: each failure before any request.
Result<Value, LibraryError> destination_params(const CommandLine& line, std::string_view id_key,
                                               const std::string& id) {
  // With both flags missing, the person is told about --into alone.
  if (!line.into) return unexpected(LibraryError::input(std::string(texts::kIntoRequired)));
  if (!line.name) return unexpected(LibraryError::input(std::string(texts::kNameRequired)));
  KESTROM_TRY_ASSIGN(std::string root, request_path_arg(*line.into));
  // The key varies because an install names a skill and a kept copy names an operation. The name
  // is sent as typed; only the root is turned into a path.
  return params_of({{id_key, id}, {"root", root}, {"name", *line.name}});
}

// Lists the revisions still held, then the removed ones, each group in the host's order, so the
// dates of the two groups are not merged. A missing member prints as empty text and does not fail
// the listing.
std::string history_text(const Value& reply) {
  std::string text;
  for (const Value& revision : member_elements(reply, "revisions")) {
    // fmt::runtime puts off the check of the format string, so a slot name that differs from the
    // text's own shows up as an exception when the line is drawn, not as a build error.
    text +=
        fmt::format(fmt::runtime(texts::kHistoryLine),
                    fmt::arg("revision", member_text(revision, "revisionId").value_or("")),
                    fmt::arg("state", padded_to(member_text(revision, "state").value_or(""), 9)),
                    fmt::arg("created", member_text(revision, "createdAt").value_or("")),
                    fmt::arg("hash", member_text(revision, "bundleHash").value_or("")));
  }
  for (const Value& removed : member_elements(reply, "removed")) {
    text += removed_revision_line(removed);
  }
  // Tests the text, not the first list, so a history with nothing but removed revisions still
  // shows them.
  return text.empty() ? std::string(texts::kNoRevisions) : text;
}

// The listing of one skill's conflicts, as lenient about missing members as history_text. The
// status is padded to 10 to keep the columns after it in line.
std::string conflicts_text(const Value& reply) {
  std::string text;
  for (const Value& conflict : member_elements(reply, "conflicts")) {
    text += fmt::format(
        fmt::runtime(texts::kConflictLine),
        fmt::arg("conflict", member_text(conflict, "conflictId").value_or("")),
        fmt::arg("status", padded_to(member_text(conflict, "status").value_or(""), 10)),
        fmt::arg("candidate", member_text(conflict, "candidateRevisionId").value_or("")),
        fmt::arg("until", member_text(conflict, "retainUntil").value_or("")));
  }
  return text.empty() ? std::string(texts::kNoConflicts) : text;
}

}  // namespace

SyncRunResult run_status_of_host_command(const CommandLine& line) {
  return status_view_of(line, StatusRows::NeedingAttention);
}

SyncRunResult run_sync_status_command(const CommandLine& line) {
  return status_view_of(line, StatusRows::All);
}

// Runs the cycle to its end before it draws anything, then shows the rows that need the person.
SyncRunResult run_sync_once_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(ReplyWithHeldLists snapshot, sync_once_until_done(client));
  // Drawing can itself read the lists still held in the snapshot, so this step can fail as a
  // request can.
  KESTROM_TRY_ASSIGN(
      const std::string view,
      run_status_reading_held(client, snapshot, detail_of(line), StatusRows::NeedingAttention));
  // The snapshot printed as JSON is whole; text prints the view alone.
  if (json_output_requested()) KESTROM_TRY(held_lists_read(snapshot));
  return CommandOutput{std::string(texts::kSyncCycleComplete) + view, std::move(snapshot.reply)};
}

// Sends an empty object: pausing concerns the whole computer, not one skill.
SyncRunResult run_sync_pause_command(const CommandLine& line) {
  return queued_change(line, "sync.pause", Value::object(), texts::kPausedSentence);
}

SyncRunResult run_sync_resume_command(const CommandLine& line) {
  return queued_change(line, "sync.resume", Value::object(), texts::kResumedSentence);
}

// `sync stop <id>` has the words "sync", "stop" and the id, so the id is word 2. The commands
// below count the same way.
SyncRunResult run_sync_stop_command(const CommandLine& line) {
  return queued_change(line, "sync.stop", params_of({{"skillId", line.words[2]}}),
                       texts::kStoppedSentence);
}

// The host's method is called include although the command is start; it is the counterpart of
// sync.stop.
SyncRunResult run_sync_start_command(const CommandLine& line) {
  return queued_change(line, "sync.include", params_of({{"skillId", line.words[2]}}),
                       texts::kStartedSentence);
}

// The display name is the whole point of a rename, so its absence is refused before connecting.
SyncRunResult run_sync_rename_command(const CommandLine& line) {
  if (!line.display_name) {
    return unexpected(LibraryError::input(std::string(texts::kDisplayNameRequired)));
  }
  Value params = params_of({{"skillId", line.words[2]}});
  // Adds to params in place, so it has to come before the move on the next line.
  add_display_fields(line, params);
  return queued_change(line, "sync.rename", std::move(params), texts::kRenameSentence);
}

SyncRunResult run_sync_delete_command(const CommandLine& line) {
  return queued_change(line, "sync.delete", params_of({{"skillId", line.words[2]}}),
                       texts::kDeleteSentence);
}

// The word is the id of a queued operation, not of a skill; it is the id put into the `sync
// retain` hints of a deleted skill's row.
SyncRunResult run_sync_retain_command(const CommandLine& line) {
  return queued_change(line, "sync.retain", params_of({{"operationId", line.words[2]}}),
                       texts::kRetainSentence);
}

SyncRunResult run_sync_reconcile_command(const CommandLine& line) {
  return queued_change(line, "sync.reconcile", params_of({{"operationId", line.words[2]}}),
                       texts::kReconcileSentence);
}

SyncRunResult run_sync_approve_location_command(const CommandLine& line) {
  return queued_change(line, "sync.approveBinding", params_of({{"skillId", line.words[2]}}),
                       texts::kApproveSentence);
}

// Needs the skill and the conflict: word 2 is the skill's id and word 3 the conflict's.
SyncRunResult run_sync_resolve_command(const CommandLine& line) {
  return queued_change(line, "sync.resolve",
                       params_of({{"skillId", line.words[2]}, {"conflictId", line.words[3]}}),
                       texts::kResolveSentence);
}

SyncRunResult run_sync_restore_command(const CommandLine& line) {
  return queued_change(line, "sync.restore",
                       params_of({{"skillId", line.words[2]}, {"revisionId", line.words[3]}}),
                       texts::kRestoreSentence);
}

// Takes the same two ids as resolve, with the opposite outcome: the conflict is dropped and its
// version is not kept.
SyncRunResult run_sync_discard_command(const CommandLine& line) {
  return queued_change(line, "sync.discard",
                       params_of({{"skillId", line.words[2]}, {"conflictId", line.words[3]}}),
                       texts::kDiscardSentence);
}

// Asks for a review of the edit and prints it, where the commands above queue their change
// directly.
SyncRunResult run_sync_send_command(const CommandLine& line) {
  return review_of(line, "review.edit", params_of({{"skillId", line.words[2]}}));
}

SyncRunResult run_sync_recover_device_command(const CommandLine& line) {
  return review_of(line, "review.deviceRecovery", Value::object());
}

// The destination is checked first, so a missing --into or --name ends the command without a
// connection.
SyncRunResult run_sync_install_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(Value params, destination_params(line, "skillId", line.words[2]));
  return review_of(line, "review.install", std::move(params));
}

// Named by the operation whose changes are kept. Unlike a rename, it does not insist on a display
// name.
SyncRunResult run_sync_keep_both_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(Value params, destination_params(line, "operationId", line.words[2]));
  add_display_fields(line, params);
  return review_of(line, "review.recoveryCopy", std::move(params));
}

// Folder and name are positional here: `sync enroll ./a b` sends ./a made absolute as the root and
// b as the name.
SyncRunResult run_sync_enroll_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(std::string root, request_path_arg(line.words[2]));
  Value params = params_of({{"root", root}, {"name", line.words[3]}});
  add_display_fields(line, params);
  return review_of(line, "review.enroll", std::move(params));
}

SyncRunResult run_sync_history_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(line, ProfileFolderUse::ReadsOnly));
  KESTROM_TRY_ASSIGN(Value reply,
                     host_call(client, "sync.history", params_of({{"skillId", line.words[2]}})));
  std::string text = history_text(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

// The words are "sync", "history", "remove", the skill and the revision, so the ids are words 3
// and 4.
SyncRunResult run_sync_history_remove_command(const CommandLine& line) {
  // The unattended refusal needs no host: made before a connection could start one.
  if (line.json && !line.yes) {
    return unexpected(LibraryError::input(std::string(texts::kRemoveNeedsYes)));
  }
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  // After the check above, JSON output implies that --yes was given, so the question is put only
  // in text form.
  return confirm_revision_remove(client, RemovalTarget{std::nullopt, line.words[3]}, line.words[4],
                                 line.yes ? Confirmation::GivenWithYes : Confirmation::Ask,
                                 line.json ? OutputForm::Json : OutputForm::Text);
}

SyncRunResult run_sync_conflicts_command(const CommandLine& line) {
  // A person at a terminal chooses; scripts and --json get the listings, which change nothing.
  const bool listing = line.json || !terminal_is_interactive();
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(
                         line, listing ? ProfileFolderUse::ReadsOnly : ProfileFolderUse::Changes));
  if (!listing) {
    // Two words mean no skill was named, and the chooser gets nullopt; a third word limits it to
    // that skill.
    return run_sync_conflicts(
        client, line.words.size() == 2 ? std::nullopt : std::optional<std::string>(line.words[2]));
  }
  if (line.words.size() == 2) return run_sync_conflicts_list(client);
  KESTROM_TRY_ASSIGN(Value reply,
                     host_call(client, "sync.conflicts", params_of({{"skillId", line.words[2]}})));
  std::string text = conflicts_text(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

namespace {

// A canonical id names the skill as it is; a name is looked up among the account's skills first,
// then this computer's, each id once in the order found.
Result<std::string, LibraryError> compare_skill_id(HostClient& client, const std::string& word) {
  // An id costs no request and is not looked up here; whether such a skill exists is left to the
  // compare request.
  if (contracts::is_uuid(word)) return word;
  KESTROM_TRY_ASSIGN(const Value snapshot, host_call(client, "status.snapshot", Value::object()));
  const Value& sync = json_member(snapshot, "sync");
  std::vector<std::string> ids;
  // The id and the name may sit in different objects: an account entry holds both, while an entry
  // of this computer keeps its name under "local".
  const auto add = [&](const Value& entry, const Value& name_holder, std::string_view name_key) {
    const auto id = member_text(entry, "skillId");
    const auto name = member_text(name_holder, name_key);
    // An entry without an id or a name cannot match and is passed over. Case is ignored for ASCII
    // letters, so "Notes" finds "notes".
    if (!id || !name || !ascii_case_equal(*name, word)) return;
    // A skill both in the account and on this computer turns up twice with one id; counting it
    // twice would make its name look ambiguous.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  };
  for (const Value& entry : member_elements(sync, "cloud")) add(entry, entry, "displayName");
  for (const Value& entry : member_elements(sync, "skills")) {
    add(entry, json_member(entry, "local"), "name");
  }
  if (ids.empty()) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kNoSyncedSkillNamed), fmt::arg("word", word))));
  }
  // Different skills may share a name, and picking one would be a guess. Ids a and b give a count
  // of 2 and the list "a, b" to choose from.
  if (ids.size() > 1) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kSeveralSyncedSkills), fmt::arg("count", ids.size()),
                    fmt::arg("word", word), fmt::arg("ids", fmt::join(ids, ", ")))));
  }
  return ids.front();
}

}  // namespace

// Paths and change words pass through terminal_safe_text before they are printed. The padding
// comes after that step, so it measures the text that is shown.
std::string render_file_changes(const Value& reply) {
  std::string text;
  for (const Value& entry : member_elements(reply, "changes")) {
    text += fmt::format(
        fmt::runtime(texts::kFileChangeLine),
        fmt::arg("change",
                 padded_to(terminal_safe_text(member_text(entry, "change").value_or("")), 8)),
        fmt::arg("path", terminal_safe_text(member_text(entry, "path").value_or(""))));
  }
  return text.empty() ? std::string(texts::kNoDifferences) : text;
}

// `sync compare <skill> [<from> [<to>]]`: without a to word the local copy is compared.
SyncRunResult run_sync_compare_command(const CommandLine& line) {
  const auto& w = line.words;
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(line, ProfileFolderUse::ReadsOnly));
  // The name lookup needs the host, so the connection is opened before the skill is known.
  KESTROM_TRY_ASSIGN(const std::string skill_id, compare_skill_id(client, w[2]));
  Value params = Value::object();
  params.set("skillId", Value::string(skill_id));
  // `sync compare s` sends to "local" and no from; `sync compare s r1` adds from r1; `sync compare
  // s r1 r2` sends from r1 and to r2.
  params.set("to", Value::string(w.size() > 4 ? w[4] : std::string(texts::kCompareLocal)));
  // Left out when not given, so the choice of the starting version stays with the host.
  if (w.size() > 3) params.set("from", Value::string(w[3]));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "sync.compare", std::move(params)));
  std::string text = render_file_changes(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

}  // namespace kestrom::cli
