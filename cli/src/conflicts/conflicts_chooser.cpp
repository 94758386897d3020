// The conflicts chooser. Its order, so that nothing is applied on facts that no longer hold:
// 1. the identity (session, account, device) of the start, signed in;
// 2. the followed groups, then the identity again, then the listing, then the identity again;
// 3. one conflict chosen (or the only one taken), its review read after another identity check;
// 4. the choice, each request that changes something or reads file contents after an identity
//    check; a request that fails ends the command, and what the host already did stays done.
#include "conflicts/conflicts_chooser.hpp"

#include <fmt/format.h>

#include "conflicts/texts.hpp"
#include "everyday/library_view.hpp"
#include "follows/group_commands.hpp"
#include "front/envelope_slots.hpp"
#include "output/terminal_output.hpp"
#include "prompts/person_input.hpp"
#include "prompts/terminal_prompts.hpp"
#include "sync/conflicts_listing.hpp"
#include "sync/status_view.hpp"

namespace kestrom::cli {
namespace {

namespace texts = conflict_texts;
using contracts::json::Value;
using core::LibraryError;

// One line of the chooser. `value` has two shapes: for a followed group it is the skill entry with
// `groupId` added, for the account it is one conflict object of the listing. No field records
// which; run_sync_conflicts tells them apart by asking revision_conflict_source about `value`.
// `label` is shown only when there is more than one row.
struct ConflictRow {
  std::string skill_id;
  Value value;
  std::string label;
};

// For a group row the detail is the group's name, for an account row the conflict's `createdAt` or
// a fixed text.
std::string label_of(std::string_view name, std::string_view detail) {
  return fmt::format(fmt::runtime(texts::kRowLabel), fmt::arg("name", name),
                     fmt::arg("detail", detail));
}

// Looks in both `sync.skills` and `sync.cloud`, since a skill may be listed in one without the
// other. An entry without a text `skillId` yields an empty optional and so matches no id.
bool snapshot_knows_skill(const Value& snapshot, const std::string& skill_id) {
  const Value& sync = json_member(snapshot, "sync");
  for (const char* list : {"skills", "cloud"}) {
    for (const Value& entry : member_elements(sync, list)) {
      if (member_text(entry, "skillId") == std::optional<std::string>(skill_id)) return true;
    }
  }
  return false;
}

// Counts any skill of a followed group, in conflict or not. run_sync_conflicts uses it to
// recognise an id that the snapshot does not know.
bool group_skill_known(const Value& follows, const std::string& skill_id) {
  for (const Value& group : member_elements(follows, "groups")) {
    for (const Value& skill : member_elements(group, "skills")) {
      if (member_text(skill, "skillId") == std::optional<std::string>(skill_id)) return true;
    }
  }
  return false;
}

// Stands in for a listing that was not requested. It carries both arrays that run_sync_conflicts
// and conflict_rows read, and it can also end up as the command's JSON output.
Value empty_listing() {
  Value listing = Value::object();
  listing.set("skills", Value::array());
  listing.set("unread", Value::array());
  return listing;
}

// Gathers group conflicts first, then the account's unresolved ones; a row's position here is the
// index the person's choice refers to. With `skill_id` set, only that skill's rows are kept. One
// skill can give several rows: two unresolved conflicts in its listing entry make two.
Result<std::vector<ConflictRow>, LibraryError> conflict_rows(
    const Value& snapshot, const Value& follows, const Value& listing,
    const std::optional<std::string>& skill_id) {
  std::vector<ConflictRow> rows;
  for (const Value& group : member_elements(follows, "groups")) {
    for (const Value& skill : member_elements(group, "skills")) {
      if (!revision_conflict_source(skill)) continue;
      const auto id = member_text(skill, "skillId");
      // The filter runs before the id is required: an entry without an id is passed over when one
      // skill was asked for, but ends the command when all are listed.
      if (skill_id && id != skill_id) continue;
      KESTROM_TRY_ASSIGN(std::string checked, require_review_text(skill, "skillId"));
      Value value = skill;
      // The group's id sits on the enclosing group, not on the skill. It is copied in because
      // choose_group_conflict gets only this value and must send `groupId` to the host.
      value.set("groupId", json_member(group, "groupId"));
      rows.push_back(ConflictRow{
          std::move(checked), std::move(value),
          label_of(member_text(skill, "displayName").value_or(std::string(texts::kSkillFallback)),
                   member_text(group, "name").value_or(std::string(texts::kGroupFallback)))});
    }
  }
  const Value::Array& cloud = member_elements(json_member(snapshot, "sync"), "cloud");
  for (const Value& entry : member_elements(listing, "skills")) {
    // Here the id is required before the filter, so a listing entry without one fails the command
    // even when another skill was asked for.
    KESTROM_TRY_ASSIGN(std::string id, require_review_text(entry, "skillId"));
    if (skill_id && id != *skill_id) continue;
    std::string name(texts::kSkillFallback);
    // The listing entry is not asked for a name; it comes from the first cloud entry with the same
    // id. If that entry has no display name the fallback stays, and later entries are not tried.
    for (const Value& item : cloud) {
      if (member_text(item, "skillId") != std::optional<std::string>(id)) continue;
      if (auto display = member_text(item, "displayName")) name = std::move(*display);
      break;
    }
    for (const Value& conflict : member_elements(entry, "conflicts")) {
      // Only the exact status "unresolved" makes a row; a conflict with another status, or none,
      // is left out.
      if (member_text(conflict, "status") != std::optional<std::string>("unresolved")) continue;
      rows.push_back(ConflictRow{
          id, conflict,
          label_of(
              name,
              member_text(conflict, "createdAt").value_or(std::string(texts::kConflictingEdits)))});
    }
  }
  return rows;
}

// Shared by group and account conflicts: a group's params carry `groupId`, an account's only
// `conflictId` and `skillId`. The identity is checked again here because the person may have spent
// a long time at the prompt.
Result<CommandOutput, LibraryError> use_synced_version(HostClient& client, const Value& identity,
                                                       Value params) {
  KESTROM_TRY(conflict_identity_check(client, identity));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "sync.useSyncedVersion", std::move(params)));
  // The host has already acted by now. A reply without a message is reported as an error, but the
  // switch to the synced version is not taken back.
  KESTROM_TRY_ASSIGN(const std::string message, require_review_text(reply, "message"));
  return CommandOutput{terminal_safe_text(message) + "\n", std::move(reply)};
}

// Handles a conflict whose skill comes from a followed group. No review is requested: the row
// already holds all that is shown and sent.
Result<CommandOutput, LibraryError> choose_group_conflict(HostClient& client, const Value& identity,
                                                          const Value& listing, const Value& skill,
                                                          const std::string& source) {
  const std::string name =
      member_text(skill, "displayName").value_or(std::string(texts::kSkillFallback));
  // The recorded failure text says more than the general sentence, so it replaces it when present.
  if (auto detail = member_text(skill, "failureDetail")) {
    print_line(*detail, TextStyle::Heading);
  } else {
    print_line(fmt::format(fmt::runtime(texts::kSyncedFromSource), fmt::arg("name", name),
                           fmt::arg("source", source)),
               TextStyle::Heading);
  }
  print_line(texts::kKeptHereAndInGroup, TextStyle::Plain);
  KESTROM_TRY_ASSIGN(const std::size_t chosen,
                     prompt_choose_number(texts::kChooseWhatToKeep,
                                          {fmt::format(fmt::runtime(texts::kUseSourceVersion),
                                                       fmt::arg("source", source)),
                                           std::string(texts::kDecideLater)},
                                          {}));
  // Choices count from 0 in the order of the labels, so 1 is "decide later". It returns before any
  // request and leaves the conflict as it was.
  if (chosen == 1) return CommandOutput{std::string(texts::kChangeKept), listing};
  Value params = Value::object();
  // All three ids are required before anything is sent, so an incomplete row fails without
  // changing the host's state.
  KESTROM_TRY_ASSIGN(std::string group_id, require_review_text(skill, "groupId"));
  KESTROM_TRY_ASSIGN(std::string skill_id, require_review_text(skill, "skillId"));
  KESTROM_TRY_ASSIGN(std::string conflict_id, require_review_text(skill, "conflictId"));
  params.set("conflictId", Value::string(std::move(conflict_id)));
  params.set("groupId", Value::string(std::move(group_id)));
  params.set("skillId", Value::string(std::move(skill_id)));
  return use_synced_version(client, identity, std::move(params));
}

// Reads the reply of `sync.once`. The decision counts as queued when its own operation is still in
// either list, or when another item of the same skill needs review. An "ack" item of the skill
// does not count by itself, but it does if it carries this operation id, because that test comes
// first.
bool decision_still_queued(const Value& reply, const std::string& operation_id,
                           const std::string& skill_id) {
  const Value& sync = json_member(reply, "sync");
  for (const char* list : {"pending", "retained"}) {
    for (const Value& item : member_elements(sync, list)) {
      if (member_text(item, "operationId") == std::optional<std::string>(operation_id)) {
        return true;
      }
      if (member_text(item, "skillId") == std::optional<std::string>(skill_id) &&
          member_text(item, "kind") != std::optional<std::string>("ack") &&
          retained_item_needs_review(item)) {
        return true;
      }
    }
  }
  return false;
}

// True when an enabled, installed entry without a failure code has the revision that an active
// cloud entry names as current. With "r7" installed and "r7" current it is settled; with "r8"
// current it is not. An entry that falls short is skipped, so a later entry of the same skill can
// still satisfy the test.
bool skill_is_settled(const Value& reply, const std::string& skill_id) {
  const Value& sync = json_member(reply, "sync");
  for (const Value& item : member_elements(sync, "skills")) {
    if (member_text(item, "skillId") != std::optional<std::string>(skill_id)) continue;
    if (!member_is_true(item, "enabled") ||
        member_text(item, "status") != std::optional<std::string>("installed") ||
        member_text(item, "failureCode")) {
      continue;
    }
    const Value& installed = json_member(item, "installedRevisionId");
    // Without this test, a missing installed revision would equal a missing current revision, null
    // against null, and pass as settled.
    if (!installed.is_string()) continue;
    for (const Value& cloud : member_elements(sync, "cloud")) {
      if (member_text(cloud, "skillId") == std::optional<std::string>(skill_id) &&
          member_text(cloud, "state") == std::optional<std::string>("active") &&
          json_member(cloud, "currentRevisionId") == installed) {
        return true;
      }
    }
  }
  return false;
}

// Sends the decision, then runs one sync cycle to learn whether it has taken effect. `choice` is
// "account" or "candidate", and the token ties the request to the review the person was shown.
Result<CommandOutput, LibraryError> apply_conflict_choice(HostClient& client, const Value& identity,
                                                          const Value& review,
                                                          const ConflictRow& row,
                                                          std::string_view choice,
                                                          const std::string& name) {
  KESTROM_TRY(conflict_identity_check(client, identity));
  KESTROM_TRY_ASSIGN(std::string token, require_review_text(review, "reviewToken"));
  Value params = Value::object();
  params.set("choice", Value::string(std::string(choice)));
  params.set("reviewToken", Value::string(std::move(token)));
  KESTROM_TRY_ASSIGN(Value applied, host_call(client, "operation.apply", std::move(params)));
  KESTROM_TRY_ASSIGN(const std::string operation_id, require_review_text(applied, "operationId"));
  // The decision is made from here on: a failure below leaves it made.
  KESTROM_TRY_ASSIGN(const Value cycle, host_call(client, "sync.once", Value::object()));
  // If the account or engine changed during the cycle, its reply cannot be used to report on this
  // conflict. The command then ends with an error although the decision was applied.
  KESTROM_TRY(conflict_identity_check(client, identity));
  // All four conditions must hold before the text says the skill syncs again: nothing queued,
  // matching revisions, not offline, and no failure code for sync as a whole. Otherwise the milder
  // text says only that the decision was saved.
  const bool settled = !decision_still_queued(cycle, operation_id, row.skill_id) &&
                       skill_is_settled(cycle, row.skill_id) && !member_is_true(cycle, "offline") &&
                       !member_text(json_member(cycle, "sync"), "failureCode");
  std::string text = settled ? fmt::format(fmt::runtime(texts::kSyncingAgain),
                                           fmt::arg("name", terminal_safe_text(name)))
                             : std::string(texts::kDecisionSaved);
  // The JSON output is the reply to the decision; the sync cycle affects only the text.
  return CommandOutput{std::move(text), std::move(applied)};
}

// The meaning of a menu line, kept apart from its number because the number depends on which lines
// are offered.
enum class ChoiceKey { Compare, Candidate, Account, Later };

// Handles a conflict of the account's own sync. One review is read and used for the whole menu, so
// comparing files and the final choice rest on the same `reviewToken`.
Result<CommandOutput, LibraryError> review_synced_conflict(HostClient& client,
                                                           const Value& identity,
                                                           const Value& snapshot,
                                                           const Value& listing,
                                                           const ConflictRow& row) {
  KESTROM_TRY(conflict_identity_check(client, identity));
  KESTROM_TRY_ASSIGN(std::string conflict_id, require_review_text(row.value, "conflictId"));
  Value params = Value::object();
  params.set("conflictId", Value::string(conflict_id));
  params.set("skillId", Value::string(row.skill_id));
  KESTROM_TRY_ASSIGN(const Value review, host_call(client, "review.conflict", std::move(params)));
  KESTROM_TRY_ASSIGN(const std::string name, require_review_text(review, "displayName"));
  // A source means the skill is synced from elsewhere. That changes the heading, removes the
  // choice of this computer's version and sends the account choice through another request.
  const auto source = link_source_of(review);
  if (source) {
    std::optional<std::string> detail;
    // The failure text comes from the snapshot of the start, from the first entry with this id; if
    // that entry has none, the general sentence is used.
    for (const Value& skill : member_elements(json_member(snapshot, "sync"), "skills")) {
      if (member_text(skill, "skillId") != std::optional<std::string>(row.skill_id)) continue;
      detail = member_text(skill, "failureDetail");
      break;
    }
    print_line(detail ? *detail
                      : fmt::format(fmt::runtime(texts::kSyncedFromSource), fmt::arg("name", name),
                                    fmt::arg("source", *source)),
               TextStyle::Heading);
    print_line(texts::kKeptHereAndInAccount, TextStyle::Plain);
  } else {
    print_line(fmt::format(fmt::runtime(texts::kHasConflictingEdits), fmt::arg("name", name)),
               TextStyle::Heading);
    print_line(texts::kBothKept, TextStyle::Plain);
  }
  const bool can_use_account = member_is_true(review, "canUseAccount");
  if (!can_use_account) print_line(texts::kCannotUseAccount, TextStyle::Warning);
  // The loop ends only by returning: on a decision, on "decide later" or on an error. A comparison
  // leads back to the menu.
  for (;;) {
    // `keys` and `labels` grow in step, so `keys[chosen]` is the line picked. With every line
    // offered, 1 is Candidate; without the candidate line, 1 is Account.
    std::vector<ChoiceKey> keys{ChoiceKey::Compare};
    std::vector<std::string> labels{std::string(texts::kCompareVersions)};
    if (member_is_true(review, "candidateIsLocal") && !source) {
      keys.push_back(ChoiceKey::Candidate);
      labels.emplace_back(texts::kUseThisComputers);
    }
    if (can_use_account) {
      keys.push_back(ChoiceKey::Account);
      labels.push_back(
          source ? fmt::format(fmt::runtime(texts::kUseSourceVersion), fmt::arg("source", *source))
                 : std::string(texts::kUseAccountVersion));
    }
    keys.push_back(ChoiceKey::Later);
    labels.emplace_back(texts::kDecideLater);
    KESTROM_TRY_ASSIGN(const std::size_t chosen,
                       prompt_choose_number(texts::kChooseWhatToKeep, labels, {}));
    switch (keys[chosen]) {
      case ChoiceKey::Compare:
        KESTROM_TRY(compare_conflict_files(client, identity, review));
        // Inside the switch, `continue` applies to the enclosing loop, so the menu is shown again.
        continue;
      case ChoiceKey::Later:
        return CommandOutput{std::string(texts::kVersionsKeptSyncing), listing};
      case ChoiceKey::Account:
        // A skill with a source is switched by `sync.useSyncedVersion`, without a review token and
        // without the sync cycle that apply_conflict_choice runs.
        if (source) {
          Value synced = Value::object();
          synced.set("conflictId", Value::string(conflict_id));
          synced.set("skillId", Value::string(row.skill_id));
          return use_synced_version(client, identity, std::move(synced));
        }
        return apply_conflict_choice(client, identity, review, row, "account", name);
      case ChoiceKey::Candidate:
        return apply_conflict_choice(client, identity, review, row, "candidate", name);
    }
  }
}

// An engine that does not serve followed groups has no group conflicts to offer; any other
// failure ends the command.
Result<Value, LibraryError> followed_groups_read(HostClient& client) {
  auto follows = host_call(client, "groups.follows", Value::object());
  if (follows) return follows;
  // The test uses the host's own error code, kept from the last failed call, because only
  // "unknown_method" may be read as "no groups".
  if (member_text(last_host_error_copy(), "code") != std::optional<std::string>("unknown_method")) {
    return unexpected(std::move(follows.error()));
  }
  // This failure is treated as an answer, so its record is cleared and does not linger as the last
  // host error.
  last_host_error_clear();
  return Value::object();
}

}  // namespace

// Missing, not text and empty are all the same error, so callers can put the result into a request
// without testing it. It also serves rows and replies outside the review itself.
Result<std::string, LibraryError> require_review_text(const Value& reply, std::string_view key) {
  auto text = member_text(reply, key);
  if (!text || text->empty()) {
    return unexpected(LibraryError::unsupported(
        fmt::format(fmt::runtime(texts::kHostOmitted), fmt::arg("key", key))));
  }
  return std::move(*text);
}

// Asks the host for a new snapshot on each call, so a check compares against the present state. A
// paused setup or a signed-out account fails here, before any identity is built.
Result<ConflictIdentity, LibraryError> conflict_identity_fetch(HostClient& client) {
  KESTROM_TRY(setup_paused_check());
  KESTROM_TRY_ASSIGN(Value snapshot, host_call(client, "status.snapshot", Value::object()));
  const Value& account = json_member(snapshot, "account");
  if (!member_is_true(account, "signedIn")) {
    return unexpected(require_signed_in(account, texts::kSignInToReview));
  }
  // The order of the three values is fixed because identities are compared as whole arrays. The
  // same account on another device, or with another session, is a different identity.
  Value identity = Value::array();
  identity.as_array().push_back(json_member(snapshot, "session"));
  identity.as_array().push_back(json_member(json_member(account, "account"), "accountId"));
  identity.as_array().push_back(json_member(account, "deviceId"));
  return ConflictIdentity{std::move(identity), std::move(snapshot)};
}

// Signing out or pausing setup since the start also fails here, with the error of
// conflict_identity_fetch and not the "changed" one.
Result<void, LibraryError> conflict_identity_check(HostClient& client, const Value& identity) {
  KESTROM_TRY_ASSIGN(const ConflictIdentity now, conflict_identity_fetch(client));
  if (!(now.identity == identity)) {
    return unexpected(LibraryError::conflict(std::string(texts::kIdentityChanged)));
  }
  return {};
}

bool has_shared_missing_finding(const Value::Array& findings) {
  for (const Value& finding : findings) {
    if (member_text(finding, "id") == std::optional<std::string>("shared-missing")) return true;
  }
  return false;
}

// Reads everything first, then hands one row to one of two handlers. Both get the identity of the
// start and not a newer one, so a change at any time during the run is noticed.
Result<CommandOutput, LibraryError> run_sync_conflicts(HostClient& client,
                                                       const std::optional<std::string>& skill_id) {
  console_ctrl_handler_install();
  KESTROM_TRY_ASSIGN(const ConflictIdentity start, conflict_identity_fetch(client));
  KESTROM_TRY_ASSIGN(const Value follows, followed_groups_read(client));
  KESTROM_TRY(conflict_identity_check(client, start.identity));
  Value listing;
  // An id found only in a followed group has no entry in the snapshot, so the account listing is
  // not requested. With no request made, the second identity check is not needed either.
  if (skill_id && !snapshot_knows_skill(start.snapshot, *skill_id) &&
      group_skill_known(follows, *skill_id)) {
    listing = empty_listing();
  } else {
    listing = list_sync_conflicts(client, start.snapshot, skill_id).value;
    KESTROM_TRY(conflict_identity_check(client, start.identity));
  }
  KESTROM_TRY_ASSIGN(const std::vector<ConflictRow> rows,
                     conflict_rows(start.snapshot, follows, listing, skill_id));
  // Unread entries make an empty result uncertain: the text then says that none was found among
  // those checked, not that there are none.
  const bool some_unread = !member_elements(listing, "unread").empty();
  if (some_unread) print_line(texts::kSomeUnchecked, TextStyle::Warning);
  if (rows.empty()) {
    return CommandOutput{
        std::string(some_unread ? texts::kNoUnresolvedChecked : texts::kNoUnresolved), listing};
  }
  std::size_t chosen = 0;
  // A single conflict is taken without asking. With three rows, 0 to 2 are conflicts and 3, equal
  // to `rows.size()`, is the appended "decide later"; it must be caught before `rows` is indexed.
  if (rows.size() > 1) {
    std::vector<std::string> labels;
    for (const ConflictRow& row : rows) labels.push_back(row.label);
    labels.emplace_back(texts::kDecideLater);
    KESTROM_TRY_ASSIGN(chosen, prompt_choose_number(texts::kChooseAConflict, labels, {}));
    if (chosen == rows.size()) return CommandOutput{std::string(texts::kVersionsKept), listing};
  }
  const ConflictRow& row = rows[chosen];
  // The same test let group rows into the list in conflict_rows, so each row reaches the handler
  // that fits its shape.
  if (auto source = revision_conflict_source(row.value)) {
    return choose_group_conflict(client, start.identity, listing, row.value, *source);
  }
  return review_synced_conflict(client, start.identity, start.snapshot, listing, row);
}

}  // namespace kestrom::cli
