// The local-skill choice and `sync add`.
#include "onboard/local_skills.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "dispatch/host_commands.hpp"
#include "everyday/library_commands.hpp"
#include "everyday/library_view.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "onboard/review.hpp"
#include "onboard/texts.hpp"
#include "output/command_hints.hpp"
#include "output/terminal_output.hpp"
#include "prompts/person_input.hpp"
#include "sync/status_view.hpp"

namespace kestrom::cli {
namespace {

namespace otexts = onboard_texts;
using contracts::json::Value;
using core::LibraryError;

// Adding local skills to sync runs from a library listing to a verified result.
// run_sync_add_command refuses what it can and connects, run_sync_add checks the snapshot for
// paused or open work, and choose_local_skills then offers, reviews, applies, syncs and verifies.
// A skill that cannot be added raises one slot of a NotListedCounters array, and these labels are
// read by the same index, so the two orders must match. Nothing is applied until the person has
// confirmed the reviews. Finishing later comes back as an absent list, while an empty list means
// nothing was added.
constexpr std::array<std::string_view, 3> kCounterLabels = {
    otexts::kManagedElsewhere, otexts::kAlreadySyncing, otexts::kNoStableId};

// An item without a string localId never matches, so two missing ids are not taken for the same
// skill. local_skill_choice counts such an item under its last test instead.
bool already_syncs(const Value& item, const Value& snapshot) {
  const Value& local_id = json_member(item, "localId");
  if (!local_id.is_string()) return false;
  for (const Value& entry : member_elements(json_member(snapshot, "sync"), "skills")) {
    const Value& local = json_member(entry, "local");
    if (local.is_object() && json_member(local, "localId") == local_id) return true;
  }
  return false;
}

// The host's review uses other member names than the library listing: name becomes displayName and
// summary becomes description.
Value enrol_params(const Value& item) {
  Value params = Value::object();
  params.set("localId", json_member(item, "localId"));
  params.set("displayName", json_member(item, "name"));
  params.set("description", json_member(item, "summary"));
  return params;
}

// The sentence that names a skill whose name or description the account would refuse, or none.
std::optional<std::string> account_limit_refusal(const SelectChoice& row) {
  // The row's label and detail are the item's name and summary, already turned into empty text by
  // local_skill_choice when missing.
  const std::size_t name = contracts::metadata_text_characters(row.label);
  const std::size_t description = contracts::metadata_text_characters(row.detail);
  // The name has a lower bound as well as an upper one; the description has only the upper. When
  // both are beyond their limits, only the name is reported.
  const bool name_beyond = name < 1 || name > contracts::kMetadataDisplayNameLimit;
  if (!name_beyond && description <= contracts::kMetadataDescriptionLimit) return std::nullopt;
  // The folder is split so the message can give its parent and its last part separately:
  // /a/skills/notes yields root /a/skills and folder notes, each quoted as a shell word.
  const std::filesystem::path folder(member_text(row.value, "folder").value_or(""));
  return fmt::format(
      fmt::runtime(name_beyond ? otexts::kDisplayNameBeyondLimit : otexts::kDescriptionBeyondLimit),
      fmt::arg("name", row.label), fmt::arg("count", name_beyond ? name : description),
      fmt::arg("limit", name_beyond ? contracts::kMetadataDisplayNameLimit
                                    : contracts::kMetadataDescriptionLimit),
      fmt::arg("root", shell_word_quoted(folder.parent_path().string())),
      fmt::arg("folder", shell_word_quoted(folder.filename().string())));
}

// The rows the account takes; each of the others is named, with its way out, and left out, so the
// rest of the batch goes on without it.
std::vector<SelectChoice> rows_within_account_limits(std::vector<SelectChoice> rows) {
  std::vector<SelectChoice> kept;
  for (SelectChoice& row : rows) {
    if (auto refusal = account_limit_refusal(row)) {
      print_line(*refusal, TextStyle::Warning);
    } else {
      kept.push_back(std::move(row));
    }
  }
  return kept;
}

}  // namespace

// The tests run in a fixed order and the first that fails takes the count, so an item is counted
// at most once. One that is managed elsewhere and also lacks a localId raises slot 0 only.
std::optional<SelectChoice> local_skill_choice(const Value& item, const Value& snapshot,
                                               NotListedCounters& counters) {
  const Value& managed = json_member(item, "managed");
  // Only the exact text "none" goes on. A missing or non-string member counts as managed
  // elsewhere.
  if (!(managed.is_string() && managed.as_string() == "none")) {
    ++counters[0];
    return std::nullopt;
  }
  // A cloudSkillId is enough to count as already syncing, even when no entry in the snapshot
  // carries this localId.
  if (already_syncs(item, snapshot) || json_member(item, "cloudSkillId").is_string()) {
    ++counters[1];
    return std::nullopt;
  }
  if (!json_member(item, "localId").is_string()) {
    ++counters[2];
    return std::nullopt;
  }
  // The whole item travels as the row's value, because the prompt hands values back and
  // enrol_params reads its members from them.
  return SelectChoice{member_text(item, "name").value_or(""),
                      member_text(item, "summary").value_or(""),
                      member_text(item, "folder").value_or(""), item};
}

// Rows keep the library's order. The counters are added to and never reset here, so the caller
// passes a zeroed array.
std::vector<SelectChoice> collect_local_skill_choices(const Value::Array& items,
                                                      const Value& snapshot,
                                                      NotListedCounters& counters) {
  std::vector<SelectChoice> rows;
  for (const Value& item : items) {
    if (auto row = local_skill_choice(item, snapshot, counters)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Slots at zero are skipped: counters of 2, 0 and 1 give two labels, for the first and third
// reasons.
std::vector<std::string> collect_choice_labels(const NotListedCounters& counters) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (counters[i] == 0) continue;
    labels.push_back(fmt::format(fmt::runtime(otexts::kCountLabel), fmt::arg("n", counters[i]),
                                 fmt::arg("label", kCounterLabels[i])));
  }
  return labels;
}

// The first error returns at once, and nothing here undoes skills applied before it.
Result<LocalChoice, LibraryError> choose_local_skills(HostClient& client,
                                                      const SetupIdentity& identity,
                                                      OfferChoiceFirst offer_choice) {
  KESTROM_TRY_ASSIGN(const Value snapshot, snapshot_fetch_ready(identity, client));
  Value params = Value::object();
  params.set("duplicateContentHashes", Value::boolean(true));
  KESTROM_TRY_ASSIGN(const Value library, host_call(client, "library.list", std::move(params)));
  const Value::Array& skills = member_elements(library, "skills");
  NotListedCounters counters{};
  const std::vector<SelectChoice> rows = collect_local_skill_choices(skills, snapshot, counters);
  bool go_on = !rows.empty();
  // The question is skipped when there is nothing to offer. Answer 0 finishes setup and answer 1
  // goes on to the list.
  if (go_on && offer_choice == OfferChoiceFirst::Yes) {
    KESTROM_TRY_ASSIGN(
        const std::size_t chosen,
        prompt_choose_number(otexts::kAddLocalToo,
                             {std::string(otexts::kFinishSetup), std::string(otexts::kChooseLocal)},
                             {}));
    go_on = chosen == 1;
  }
  const std::vector<std::string> labels = collect_choice_labels(counters);
  if (!go_on) return LocalChoice(std::vector<Value>{});
  if (!labels.empty()) {
    print_line(
        fmt::format(fmt::runtime(otexts::kNotListed), fmt::arg("labels", fmt::join(labels, ", "))),
        TextStyle::Muted);
  }
  // The limits are checked apart from the counters, so a skill refused here gets its own warning
  // and is not part of the not-listed counts.
  const std::vector<SelectChoice> offered = rows_within_account_limits(rows);
  if (offered.empty()) return LocalChoice(std::vector<Value>{});
  // Only a plugin's copy is named beside a chosen skill: those are looked through for each one,
  // not the whole library.
  const Value::Array plugin_copies = plugin_managed_skills(skills);
  std::vector<Value> preselected;
  std::vector<ReviewedSkill> pairs;
  std::vector<std::size_t> approved;
  // Only a wish to change the selection repeats this loop; the other outcomes return or break.
  for (;;) {
    KESTROM_TRY_ASSIGN(std::vector<Value> answer,
                       prompt_multi_select(otexts::kChooseToSync, offered, preselected));
    // Copied before the items are moved into pairs below, so that a second round opens with the
    // last selection still marked.
    preselected = answer;
    if (answer.empty()) return LocalChoice(std::vector<Value>{});
    // Reviews from an earlier round must not be confirmed together with the new selection.
    pairs.clear();
    for (Value& item : answer) {
      for (const std::string& line : duplicate_copies_lines(item, plugin_copies)) {
        print_line(line, TextStyle::Warning);
      }
      // Readiness is checked again before each review request. A failure ends the whole choice,
      // not just this skill.
      KESTROM_TRY(snapshot_fetch_ready(identity, client));
      KESTROM_TRY_ASSIGN(Value review, host_call(client, "review.enroll", enrol_params(item)));
      pairs.push_back(ReviewedSkill{std::move(item), std::move(review)});
    }
    KESTROM_TRY_ASSIGN(ConfirmResult confirmed,
                       confirm_selected_skills(client, identity, pairs, ConfirmWording::Sync));
    if (std::holds_alternative<ChangeSelection>(confirmed)) continue;
    if (std::holds_alternative<FinishLater>(confirmed)) return LocalChoice(std::nullopt);
    // These are indexes into pairs and may cover only some of them.
    approved = std::move(std::get<std::vector<std::size_t>>(confirmed));
    break;
  }
  // Flags let the skipped skills be named in the order they were chosen: with three pairs and
  // approved 0 and 2, only pair 1 is printed as excluded.
  std::vector<bool> is_approved(pairs.size(), false);
  for (const std::size_t at : approved) is_approved[at] = true;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (is_approved[i]) continue;
    print_line(fmt::format(fmt::runtime(otexts::kExcluded),
                           fmt::arg("name", member_text(pairs[i].item, "name").value_or(""))),
               TextStyle::Muted);
  }
  // Every chosen skill is added first, then one sync sends them all, then each is verified: one
  // sync per skill would send the account's whole queue again for every one.
  std::vector<std::string> skill_ids;
  // skill_ids runs parallel to approved, not to pairs. With approved 0 and 2, skill_ids[1] belongs
  // to pairs[2].
  skill_ids.reserve(approved.size());
  for (const std::size_t at : approved) {
    KESTROM_TRY_ASSIGN(const Value applied,
                       onboard_apply_review(client, identity, pairs[at].review));
    KESTROM_TRY_ASSIGN(std::string skill_id, json_require_str(applied, "skillId"));
    skill_ids.push_back(std::move(skill_id));
  }
  if (!skill_ids.empty()) KESTROM_TRY(onboard_first_sync(client, identity));
  std::vector<Value> added;
  for (std::size_t k = 0; k < approved.size(); ++k) {
    // An id joins the result only after its check succeeds, so a returned list holds verified
    // skills only.
    KESTROM_TRY(skill_sync_verified_check(client, identity, skill_ids[k], std::nullopt));
    added.push_back(Value::string(skill_ids[k]));
    print_line(
        fmt::format(fmt::runtime(otexts::kNowSyncing),
                    fmt::arg("name", member_text(pairs[approved[k]].item, "name").value_or("")),
                    fmt::arg("k", k + 1), fmt::arg("total", approved.size())),
        TextStyle::Success);
  }
  return LocalChoice(std::move(added));
}

// The terminal test comes first, so a call with both problems is told about the terminal.
std::optional<LibraryError> sync_add_refusal(const CommandLine& line) {
  if (line.json || !terminal_is_interactive()) {
    return LibraryError::input(std::string(otexts::kSyncAddNeedsTerminal));
  }
  if (line.publishing || line.state || line.into || line.agents) {
    return LibraryError::input(std::string(otexts::kSyncAddOptions));
  }
  return std::nullopt;
}

// The refusal is tested here too, so a caller that brings its own client gets the same answer.
Result<CommandOutput, LibraryError> run_sync_add(const CommandLine& line, HostClient& client) {
  if (auto refusal = sync_add_refusal(line)) return unexpected(std::move(*refusal));
  console_ctrl_handler_install();
  // This first snapshot is fetched directly because the identity that the later checks need is
  // read from it.
  KESTROM_TRY_ASSIGN(const Value snapshot, host_call(client, "status.snapshot", Value::object()));
  KESTROM_TRY_ASSIGN(const SetupIdentity identity, setup_identity_from_snapshot(snapshot));
  const Value& sync = json_member(snapshot, "sync");
  if (member_is_true(sync, "paused")) {
    return unexpected(LibraryError::busy(std::string(otexts::kSyncAddPaused)));
  }
  // Any pending entry blocks the command, but a retained one does so only if it still needs
  // review.
  bool open_work = !member_elements(sync, "pending").empty();
  for (const Value& item : member_elements(sync, "retained")) {
    open_work = open_work || retained_item_needs_review(item);
  }
  if (open_work) {
    return unexpected(LibraryError::recovery_required(std::string(otexts::kSyncAddPending)));
  }
  Value cancelled = Value::object();
  cancelled.set("cancelled", Value::boolean(true));
  // The error is inspected rather than passed straight on, because a paused setup is reported as a
  // normal, cancelled result.
  auto chosen = choose_local_skills(client, identity, OfferChoiceFirst::No);
  if (!chosen) {
    if (setup_paused_is(chosen.error())) {
      return CommandOutput{std::string(otexts::kSelectionCancelled), std::move(cancelled)};
    }
    return unexpected(std::move(chosen.error()));
  }
  // Only an absent list means the person put it off. An empty one goes on and gets the hint about
  // listing skills.
  if (!chosen->has_value()) {
    return CommandOutput{std::string(otexts::kNoNewSkills), std::move(cancelled)};
  }
  // The count comes from a fresh snapshot and covers the enabled, installed skills as a whole:
  // five before and two added give 7, not 2.
  KESTROM_TRY_ASSIGN(const Value after, snapshot_fetch_ready(identity, client));
  const std::uint64_t n =
      count_enabled_installed(member_elements(json_member(after, "sync"), "skills"));
  std::vector<Value>& added = **chosen;
  std::string text =
      added.empty() ? std::string(otexts::kNoNewSkillsListHint)
                    : fmt::format(fmt::runtime(otexts::kSyncingOnThisComputer), fmt::arg("n", n),
                                  fmt::arg("verb", n == 1 ? otexts::kSkillIs : otexts::kSkillsAre));
  Value value = Value::object();
  value.set("verifiedSkills", Value::array(Value::Array(added.begin(), added.end())));
  value.set("syncingSkills", Value::unsigned_integer(n));
  return CommandOutput{std::move(text), std::move(value)};
}

Result<CommandOutput, LibraryError> run_sync_add_command(const CommandLine& line) {
  // Everything that can be refused without a host is refused before one is reached or started.
  if (auto refusal = sync_add_refusal(line)) return unexpected(std::move(*refusal));
  if (auto refusal = host_options_refusal(line)) return unexpected(std::move(*refusal));
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  return run_sync_add(line, client);
}

}  // namespace kestrom::cli
