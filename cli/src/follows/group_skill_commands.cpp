// The commands on one group skill or one queued group change: keep, remove, retain, share,
// delete, restore, resolve, discard, move, copy, history, conflicts and compare. Each sends
// exactly one request and chooses one outcome text from the reply. The changes that reach
// everyone in the group send nothing until the person confirms with --affects-group.
#include <fmt/format.h>

#include "dispatch/host_commands.hpp"
#include "follows/group_commands.hpp"
#include "follows/texts.hpp"
#include "host/host_client.hpp"
#include "output/terminal_output.hpp"
#include "sync/revision_remove.hpp"
#include "sync/sync_commands.hpp"
#include "sync/texts.hpp"

namespace kestrom::cli {
namespace {

namespace ftexts = follows_texts;
using contracts::json::Value;
using core::LibraryError;

// One row ties a change to its request method and its two texts, so run_groups_skill_change can
// run all four changes with the same code. The views point at constants, so a row owns no text.
struct SkillChangeRow {
  GroupSkillChange change;
  std::string_view method;
  // The refusal without --affects-group.
  std::string_view phrase;
  // The text of the outcome "completed".
  std::string_view completed;
};

// Discard settles a crossed edit for the whole group as resolve does, so it asks for the same
// confirmation: sending it without one would replace the group's choice unasked.
constexpr SkillChangeRow kSkillChangeRows[] = {
    {GroupSkillChange::Delete, "groups.skill.delete", ftexts::kPhraseDelete, ftexts::kDeleted},
    {GroupSkillChange::Restore, "groups.skill.restore", ftexts::kPhraseNewVersion,
     ftexts::kNewVersionDone},
    {GroupSkillChange::Resolve, "groups.skill.resolve", ftexts::kPhraseNewVersion,
     ftexts::kNewVersionDone},
    {GroupSkillChange::Discard, "groups.skill.discard", ftexts::kPhraseDiscard, ftexts::kDiscarded},
};

// Looks the change up by value, so the order of the table does not matter here.
const SkillChangeRow& skill_change_row(GroupSkillChange change) {
  for (const SkillChangeRow& row : kSkillChangeRows) {
    if (row.change == change) return row;
  }
  // Reached only when no row matches, and then yields the Delete row; each GroupSkillChange passed
  // here therefore needs a row of its own.
  return kSkillChangeRows[0];
}

// Puts the phrase into kConfirmPhrase. With kPhraseDelete the person reads "this deletes the skill
// for everyone in the group. Run it again with --affects-group to confirm".
LibraryError group_wide_refusal(std::string_view phrase) {
  return LibraryError::input(
      fmt::format(fmt::runtime(ftexts::kConfirmPhrase), fmt::arg("phrase", phrase)));
}

// Builds the two keys shared by the requests on one skill; callers add their further keys to the
// result before moving it into the call.
Value skill_params(const std::string& group_id, const std::string& skill_id) {
  Value params = Value::object();
  params.set("groupId", Value::string(group_id));
  params.set("skillId", Value::string(skill_id));
  return params;
}

// For requests whose success text does not depend on the reply. The reply still goes into the
// CommandOutput beside the fixed text.
GroupRunResult skill_request_with_text(HostClient& client, std::string_view method, Value params,
                                       std::string_view text) {
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, method, std::move(params)));
  return CommandOutput{std::string(text), std::move(reply)};
}

// The outcome word comes from the reply, so it passes through terminal_safe_text before it is
// printed.
std::string not_changed_text(const std::string& outcome) {
  return fmt::format(fmt::runtime(ftexts::kNotChanged),
                     fmt::arg("outcome", terminal_safe_text(outcome)));
}

// The transfer a move produced: the first whose `groupSkillId` equals the reply's.
const Value* move_transfer(const Value& reply) {
  const Value& produced = json_member(reply, "groupSkillId");
  for (const Value& transfer : member_elements(json_member(reply, "status"), "transfers")) {
    if (json_member(transfer, "groupSkillId") == produced) return &transfer;
  }
  // No transfer matches the reply's id; group_transfer_text then has no state to read and answers
  // kMovedJoinsLater.
  return nullptr;
}

}  // namespace

// Distinguishes three cases: no write or no outcome yet means the change is saved for later,
// "completed" gives the text of the change's row, and another word is shown as it came, so
// "rejected" would read "Not changed (rejected)."
std::string group_skill_change_text(const Value& reply, GroupSkillChange change) {
  const Value* write = find_request_write(reply);
  const auto outcome = write == nullptr ? std::nullopt : member_text(*write, "outcome");
  if (!outcome) return std::string(ftexts::kSavedWhenReachable);
  if (*outcome == "completed") return std::string(skill_change_row(change).completed);
  return not_changed_text(*outcome);
}

// The checks run from the least settled reply to the most settled: no write, no outcome, blocked
// transfer, other outcome, completed copy, completed move. Each later step relies on the earlier
// ones having returned.
std::string group_transfer_text(const Value& reply, TransferKind kind) {
  const Value* write = find_request_write(reply);
  if (write == nullptr) return std::string(ftexts::kSavedWhenReachableCheck);
  const auto outcome = member_text(*write, "outcome");
  if (!outcome) {
    // Without an outcome, a "blocked" member separates a request that is held up from one that is
    // merely waiting to be sent.
    if (auto blocked = member_text(*write, "blocked")) {
      return fmt::format(fmt::runtime(ftexts::kTransferNotConfirmed),
                         fmt::arg("blocked", terminal_safe_text(*blocked)));
    }
    return std::string(ftexts::kSavedWhenReachableCheck);
  }
  // Must come before the general test for "completed" below, which would otherwise print the bare
  // word as "Not changed (transfer_blocked)." and lose the reason.
  if (*outcome == "transfer_blocked") {
    const auto by = member_text(json_member(*write, "details"), "blockedBy");
    // Comparing with an optional lets a missing "blockedBy" count as unequal, so it gets the
    // kChangesInFlight reason, as does a value other than these two.
    const bool elsewhere = by == std::optional<std::string>("publication") ||
                           by == std::optional<std::string>("share");
    return fmt::format(
        fmt::runtime(ftexts::kNotMoved),
        fmt::arg("reason", elsewhere ? ftexts::kSharedElsewhere : ftexts::kChangesInFlight));
  }
  if (*outcome != "completed") return not_changed_text(*outcome);
  // A copy is finished here; only a move has a transfer whose state decides the text.
  if (kind == TransferKind::Copy) return std::string(ftexts::kCopied);
  const Value* transfer = move_transfer(reply);
  const auto state = transfer == nullptr ? std::nullopt : member_text(*transfer, "state");
  if (state == std::optional<std::string>("adopted")) return std::string(ftexts::kMovedAdopted);
  // A match here proves that `transfer` is not null, because a null transfer leaves `state` empty.
  // That is why the next line can dereference it. Without a detail the general text at the end is
  // used.
  if (state == std::optional<std::string>("keptHere")) {
    if (auto detail = member_text(*transfer, "detail")) return terminal_safe_text(*detail) + "\n";
  }
  return std::string(ftexts::kMovedJoinsLater);
}

// Lists the present revisions first and the removed ones after them, each group in the order of
// the reply; the two are not merged by date.
std::string group_history_text(const Value& reply) {
  std::string out;
  for (const Value& revision : member_elements(reply, "revisions")) {
    // Stays optional because the suffix depends on its presence. A revision restored from r3 ends
    // in " (restored from r3)", while an ordinary one gets an empty string there.
    const auto restored = member_text(revision, "restoredFromRevisionId");
    out += fmt::format(
        fmt::runtime(ftexts::kHistoryLine),
        fmt::arg("revision", terminal_safe_text(member_text(revision, "revisionId").value_or(""))),
        fmt::arg("created", terminal_safe_text(member_text(revision, "createdAt").value_or(""))),
        fmt::arg("editor",
                 terminal_safe_text(
                     member_text(json_member(revision, "editor"), "displayName").value_or(""))),
        fmt::arg("restored", restored
                                 ? fmt::format(fmt::runtime(ftexts::kRestoredFrom),
                                               fmt::arg("revision", terminal_safe_text(*restored)))
                                 : std::string()));
  }
  // Removed revisions get a line without an editor; only their id and creation time are read.
  for (const Value& removed : member_elements(reply, "removed")) {
    out += fmt::format(
        fmt::runtime(ftexts::kHistoryRemovedLine),
        fmt::arg("revision", terminal_safe_text(member_text(removed, "revisionId").value_or(""))),
        fmt::arg("created", terminal_safe_text(member_text(removed, "createdAt").value_or(""))));
  }
  // Tested after both loops, so that a history holding nothing but removed revisions is not called
  // empty. It also precedes the cursor line, which would make `out` non-empty.
  if (out.empty()) out = ftexts::kNoRevisions;
  // Only the presence of the cursor matters; its value is not printed.
  if (member_text(reply, "nextCursor")) out += ftexts::kOlderRevisions;
  return out;
}

std::string group_conflicts_text(const Value& reply) {
  std::string out;
  for (const Value& conflict : member_elements(reply, "conflicts")) {
    // Reads one member of the current conflict, cleaned for the terminal, with an empty string
    // when it is missing. It captures `conflict` by reference, so it must stay within this
    // iteration.
    const auto safe = [&](std::string_view key) {
      return terminal_safe_text(member_text(conflict, key).value_or(""));
    };
    // The status is cleaned before it is padded to 10, so the width applies to the text that is
    // printed.
    out += fmt::format(
        fmt::runtime(ftexts::kConflictLine), fmt::arg("conflict", safe("conflictId")),
        fmt::arg("status", padded_to(safe("status"), 10)),
        fmt::arg("candidate", safe("candidateRevisionId")), fmt::arg("until", safe("retainUntil")));
  }
  return out.empty() ? std::string(ftexts::kNoConflicts) : out;
}

// Expects params without "affectsGroup" and adds that key itself after the check, so a request
// carries the flag only when the confirmation was given.
GroupRunResult run_groups_skill_change(HostClient& client, GroupSkillChange change, Value params,
                                       GroupWideConfirmation confirmation) {
  const SkillChangeRow& row = skill_change_row(change);
  // This function can be called from outside the file, so it checks for itself instead of relying
  // on the earlier check in group_skill_change_command.
  if (confirmation != GroupWideConfirmation::Given) {
    return unexpected(group_wide_refusal(row.phrase));
  }
  params.set("affectsGroup", Value::boolean(true));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, row.method, std::move(params)));
  // The text is read from the reply, so it must be built before the reply is moved into the
  // output.
  std::string text = group_skill_change_text(reply, change);
  return CommandOutput{std::move(text), std::move(reply)};
}

// ---- runners -------------------------------------------------------------------------------

namespace {

using Words = std::vector<std::string>;

GroupWideConfirmation confirmation_of(const CommandLine& line) {
  return line.affects_group ? GroupWideConfirmation::Given : GroupWideConfirmation::Missing;
}

// The runners connect through here. Those that change something pass ProfileFolderUse::Changes;
// history, conflicts and compare pass ReadsOnly.
Result<HostClient, LibraryError> group_skill_connect(const CommandLine& line,
                                                     ProfileFolderUse use) {
  return host_connect_for_command(line, use);
}

// `groups delete|restore|resolve|discard`: the params from the words, the confirmation checked
// before any host is reached.
GroupRunResult group_skill_change_command(const CommandLine& line, GroupSkillChange change,
                                          std::string_view third_key) {
  // Words 0 and 1 are the command itself, word 2 is the group id and word 3 the skill id. The line
  // must already hold the words that are indexed here.
  const Words& w = line.words;
  if (!line.affects_group) {
    return unexpected(group_wide_refusal(skill_change_row(change).phrase));
  }
  Value params = skill_params(w[2], w[3]);
  // An empty key means the command has no third id, and w[4] is then not read. For `groups restore
  // g1 s1 r5` the key "revisionId" gets "r5".
  if (!third_key.empty()) params.set(std::string(third_key), Value::string(w[4]));
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::Changes));
  return run_groups_skill_change(client, change, std::move(params), confirmation_of(line));
}

// Move and copy share their params and differ in the method and the outcome text. Neither asks for
// --affects-group.
GroupRunResult group_transfer_command(const CommandLine& line, TransferKind kind) {
  const Words& w = line.words;
  Value params = skill_params(w[2], w[3]);
  // Sent in both cases, so the request states false explicitly when the person did not pass the
  // option.
  params.set("publicConsent", Value::boolean(line.public_skill));
  // Left out entirely when no name was given, rather than sent as an empty string.
  if (line.name) params.set("installName", Value::string(*line.name));
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(
      Value reply,
      host_call(client, kind == TransferKind::Move ? "groups.skill.move" : "groups.skill.copy",
                std::move(params)));
  std::string text = group_transfer_text(reply, kind);
  return CommandOutput{std::move(text), std::move(reply)};
}

}  // namespace

GroupRunResult run_groups_keep_command(const CommandLine& line) {
  Value params = skill_params(line.words[2], line.words[3]);
  if (line.name) params.set("name", Value::string(*line.name));
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::Changes));
  return skill_request_with_text(client, "groups.follow.keep", std::move(params), ftexts::kKept);
}

GroupRunResult run_groups_remove_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::Changes));
  return skill_request_with_text(client, "groups.follow.remove",
                                 skill_params(line.words[2], line.words[3]), ftexts::kRemoved);
}

// A queued change is named by its operation id alone, the id shown in kWriteNeedsAttention, so no
// group or skill id is sent.
GroupRunResult run_groups_retain_command(const CommandLine& line) {
  Value params = Value::object();
  params.set("operationId", Value::string(line.words[2]));
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::Changes));
  return skill_request_with_text(client, "groups.operations.retain", std::move(params),
                                 ftexts::kRetained);
}

// Has its own refusal sentence and a fixed success text, so it stays outside kSkillChangeRows.
GroupRunResult run_groups_share_command(const CommandLine& line) {
  // Refused before connecting, so an unconfirmed share reaches no host.
  if (!line.affects_group) {
    return unexpected(LibraryError::input(std::string(ftexts::kConfirmShare)));
  }
  Value params = skill_params(line.words[2], line.words[3]);
  params.set("affectsGroup", Value::boolean(true));
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::Changes));
  return skill_request_with_text(client, "groups.skill.share", std::move(params), ftexts::kShared);
}

// The empty key says that the group and skill ids are the whole request.
GroupRunResult run_groups_delete_command(const CommandLine& line) {
  return group_skill_change_command(line, GroupSkillChange::Delete, "");
}

GroupRunResult run_groups_restore_command(const CommandLine& line) {
  return group_skill_change_command(line, GroupSkillChange::Restore, "revisionId");
}

GroupRunResult run_groups_resolve_command(const CommandLine& line) {
  return group_skill_change_command(line, GroupSkillChange::Resolve, "conflictId");
}

// Takes the same conflict id as resolve; the method and both texts differ through the table row.
GroupRunResult run_groups_discard_command(const CommandLine& line) {
  return group_skill_change_command(line, GroupSkillChange::Discard, "conflictId");
}

GroupRunResult run_groups_move_command(const CommandLine& line) {
  return group_transfer_command(line, TransferKind::Move);
}

GroupRunResult run_groups_copy_command(const CommandLine& line) {
  return group_transfer_command(line, TransferKind::Copy);
}

// Sends no cursor, so it shows the first page only; kOlderRevisions tells how to go further.
GroupRunResult run_groups_history_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::ReadsOnly));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "groups.skill.history",
                                            skill_params(line.words[2], line.words[3])));
  std::string text = group_history_text(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

GroupRunResult run_groups_conflicts_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::ReadsOnly));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "groups.skill.conflicts",
                                            skill_params(line.words[2], line.words[3])));
  std::string text = group_conflicts_text(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

// `groups history remove <group-id> <skill-id> <revision-id> [--yes]`: asked first, as for a
// personal skill's version.
GroupRunResult run_groups_history_remove_command(const CommandLine& line) {
  // The command has three words here, which moves the ids up by one: w[3] is the group, w[4] the
  // skill and w[5] the revision.
  const Words& w = line.words;
  // The unattended refusal needs no host: made before a connection could start one.
  if (line.json && !line.yes) {
    return unexpected(LibraryError::input(std::string(sync_texts::kRemoveNeedsYes)));
  }
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::Changes));
  // JSON without --yes has already returned above, so Confirmation::Ask is combined only with the
  // text form.
  return confirm_revision_remove(client, RemovalTarget{w[3], w[4]}, w[5],
                                 line.yes ? Confirmation::GivenWithYes : Confirmation::Ask,
                                 line.json ? OutputForm::Json : OutputForm::Text);
}

// `groups compare <group-id> <skill-id> <revision-id> [<revision-id>|local]`: the ids go as typed.
GroupRunResult run_groups_compare_command(const CommandLine& line) {
  const Words& w = line.words;
  Value params = skill_params(w[2], w[3]);
  params.set("from", Value::string(w[4]));
  // With five words, as in `groups compare g1 s1 r5`, there is no second revision and "local" is
  // sent; a sixth word replaces it.
  params.set("to", Value::string(w.size() > 5 ? w[5] : std::string(ftexts::kCompareLocal)));
  KESTROM_TRY_ASSIGN(HostClient client, group_skill_connect(line, ProfileFolderUse::ReadsOnly));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "groups.skill.compare", std::move(params)));
  std::string text = render_file_changes(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

}  // namespace kestrom::cli
