// The fresh-start review. The blocking summary is read leniently: a list that is not a list is
// empty, a count that is no non-negative integer is 0, a text that is not a text is absent.
#include "reset/fresh_review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "everyday/library_view.hpp"
#include "front/cli_error.hpp"
#include "front/envelope_slots.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "output/terminal_output.hpp"
#include "prompts/terminal_prompts.hpp"
#include "reset/texts.hpp"
#include "sync/status_view.hpp"

namespace kestrom::cli {
namespace {

namespace rtexts = reset_texts;
using contracts::json::Value;
using core::LibraryError;

constexpr int kRecoveredCandidates = 99;

bool flag_true(const Value& item, std::string_view key) { return member_is_true(item, key); }

bool flag_false(const Value& item, std::string_view key) {
  const Value& v = json_member(item, key);
  return v.is_bool() && !v.as_bool();
}

std::string item_name(const Value& item) {
  if (auto name = member_text(item, "displayName")) return terminal_safe_text(*name);
  if (auto name = member_text(item, "name")) return terminal_safe_text(*name);
  return std::string(rtexts::kASkill);
}

std::string_view stop_text(FreshWording wording) {
  return wording == FreshWording::Reset ? rtexts::kStopForReset : rtexts::kStopForFreshStart;
}

std::string_view location_text(FreshWording wording) {
  return wording == FreshWording::Reset ? rtexts::kLocationForReset
                                        : rtexts::kLocationForFreshStart;
}

std::string stop_sending_text(const Value& item, FreshWording wording) {
  const std::string kind = member_text(item, "kind").value_or("");
  if (kind == "delete") return std::string(rtexts::kStopsDeletion);
  if (kind == "metadata") return std::string(rtexts::kStopsRename);
  if (kind == "content")
    return fmt::format(fmt::runtime(rtexts::kStopsContent), location_text(wording));
  if (kind == "restore") return std::string(rtexts::kStopsRestore);
  if (kind == "resolve" || kind == "discard") return std::string(rtexts::kStopsConflictChoice);
  return std::string(rtexts::kStopsOther);
}

std::string_view kind_label(const Value& item) {
  const std::string kind = member_text(item, "kind").value_or("");
  if (kind == "delete") return rtexts::kLabelDeletion;
  if (kind == "metadata") return rtexts::kLabelRename;
  if (kind == "content") return rtexts::kLabelApprovedChange;
  if (kind == "restore") return rtexts::kLabelRestore;
  if (kind == "resolve" || kind == "discard") return rtexts::kLabelConflictChoice;
  return rtexts::kLabelBookkeeping;
}

std::string age_text(std::int64_t saved_at, std::int64_t now) {
  // A clock before 1970 reads 0; a difference beyond the range is as old as can be.
  std::int64_t w = 0;
  if (now >= 0) w = saved_at < 0 && now > INT64_MAX + saved_at ? INT64_MAX : now - saved_at;
  const std::int64_t s = std::max<std::int64_t>(w, 0);
  if (w < 120) return std::string(rtexts::kJustNow);
  if (w < 3600) return fmt::format(fmt::runtime(rtexts::kMinutesAgo), s / 60);
  if (w < 7200) return std::string(rtexts::kAnHourAgo);
  if (w < 86400) return fmt::format(fmt::runtime(rtexts::kHoursAgo), s / 3600);
  if (w < 172800) return std::string(rtexts::kYesterday);
  return fmt::format(fmt::runtime(rtexts::kDaysAgo), s / 86400);
}

void print_set_aside_summary(const Value::Array& items, const std::optional<std::string>& kept_at,
                             FreshWording wording, std::int64_t now) {
  if (items.empty()) return;
  const std::string count = items.size() == 1
                                ? std::string(rtexts::kOneChange)
                                : fmt::format(fmt::runtime(rtexts::kChanges), items.size());
  const std::string time =
      kept_at ? fmt::format(fmt::runtime(rtexts::kAtTime), terminal_safe_text(*kept_at)) : "";
  print_line(
      fmt::format(fmt::runtime(rtexts::kSetAsideSummary), count, location_text(wording), time),
      TextStyle::Warning);
  for (const Value& item : items) {
    print_line(fmt::format(fmt::runtime(rtexts::kItemLine), fresh_review_item_text(item, now)),
               TextStyle::Plain);
  }
}

// Summed counts of the blocking summary, each read as 0 unless a non-negative integer.
std::uint64_t counts_of(const Value& blocking, std::initializer_list<std::string_view> keys) {
  std::uint64_t total = 0;
  for (const std::string_view key : keys) total += member_count(blocking, key);
  return total;
}

std::vector<std::string> blocking_notes(const Value& blocking) {
  std::vector<std::string> notes;
  for (const Value& skill : member_elements(blocking, "skills")) {
    const auto display = member_text(skill, "displayName");
    const std::string name = display ? terminal_safe_text(*display) : std::string(rtexts::kASkill);
    const bool conflict = member_text(skill, "status") == std::optional<std::string>("conflict");
    notes.push_back(fmt::format(
        fmt::runtime(conflict ? rtexts::kHasConflictToChoose : rtexts::kNeedsSyncReview), name));
  }
  if (const std::uint64_t n = member_count(blocking, "followedGroups"); n > 0) {
    notes.push_back(
        fmt::format(fmt::runtime(rtexts::kFollowGroups),
                    n == 1 ? std::string(rtexts::kAGroup) : fmt::format("{} groups", n)));
  }
  if (const std::uint64_t n = member_count(blocking, "groupOperations"); n > 0) {
    notes.push_back(fmt::format(
        fmt::runtime(rtexts::kGroupChangesNotSettled),
        n == 1 ? std::string(rtexts::kAGroupChangeIs) : fmt::format("{} group changes are", n)));
  }
  if (counts_of(blocking, {"groupPlacements", "agentLinks"}) > 0) {
    notes.emplace_back(rtexts::kGroupSkillsPlaced);
  }
  if (counts_of(blocking, {"pendingShares", "groupTransfers", "hostedOperations"}) > 0) {
    notes.emplace_back(rtexts::kShareInProgress);
  }
  if (member_count(blocking, "interruptedChanges") > 0) {
    notes.emplace_back(rtexts::kLibraryChangeInterrupted);
  }
  if (member_count(blocking, "removedSkills") > 0) notes.emplace_back(rtexts::kRemovedSkillsKept);
  if (auto other = member_text(blocking, "other")) notes.push_back(terminal_safe_text(*other));
  return notes;
}

bool operation_decidable(const Value& item) {
  return member_text(item, "skillId") &&
         (flag_true(item, "mapped") || flag_true(item, "retained")) &&
         flag_false(item, "uncertain") &&
         member_text(item, "kind") != std::optional<std::string>("ack");
}

// Retains the item's queued change, or stops the skill and retains each change queued for it.
Result<void, LibraryError> retain_or_stop(HostClient& client, const Value* item,
                                          const std::string& skill_id, std::string_view reason) {
  if (item != nullptr && flag_true(*item, "retained")) {
    Value params = Value::object();
    params.set("forFreshStart", Value::string(std::string(reason)));
    params.set("operationId", json_member(*item, "operationId"));
    KESTROM_TRY(host_call(client, "sync.retain", std::move(params)));
    return {};
  }
  Value stop = Value::object();
  stop.set("skillId", Value::string(skill_id));
  KESTROM_TRY(host_call(client, "sync.stop", std::move(stop)));
  KESTROM_TRY_ASSIGN(const Value snapshot, host_call(client, "status.snapshot", Value::object()));
  for (const Value& pending : member_elements(json_member(snapshot, "sync"), "pending")) {
    if (member_text(pending, "skillId") != std::optional<std::string>(skill_id)) continue;
    Value params = Value::object();
    params.set("forFreshStart", Value::string(std::string(reason)));
    params.set("operationId", json_member(pending, "operationId"));
    KESTROM_TRY(host_call(client, "sync.retain", std::move(params)));
  }
  return {};
}

}  // namespace

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> recovered_copy_folder(const std::string& root, const std::string& name) {
  for (int j = 1; j <= kRecoveredCandidates; ++j) {
    std::string candidate =
        j == 1 ? fmt::format(fmt::runtime(rtexts::kRecoveredName), name)
               : fmt::format(fmt::runtime(rtexts::kRecoveredNameNumbered), name, j);
    // Anything at the name, a dangling link included, takes it.
    if (!platform::path_exists((std::filesystem::path(root) / candidate).string())) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string fresh_review_item_text(const Value& item, std::int64_t now) {
  const std::string_view label = kind_label(item);
  std::string phrase;
  if (flag_true(item, "uncertain")) {
    phrase = fmt::format(fmt::runtime(rtexts::kMayHaveReached), label);
  } else if (member_text(item, "kind") == std::optional<std::string>("content") &&
             flag_true(item, "retained")) {
    phrase = std::string(rtexts::kKeptForReview);
  } else {
    phrase = fmt::format(fmt::runtime(rtexts::kNotSentYet), label);
  }
  std::string text = fmt::format(fmt::runtime(rtexts::kItemText), item_name(item), phrase);
  const Value& saved = json_member(item, "savedAt");
  if (saved.is_number()) {
    std::optional<std::int64_t> at = saved.as_i64();
    // Above the signed range: far in the future, so just now.
    if (!at && saved.as_u64()) at = INT64_MAX;
    if (at) text += fmt::format(fmt::runtime(rtexts::kSavedAge), age_text(*at, now));
  }
  if (!flag_true(item, "uncertain") && member_text(item, "skillId") && flag_false(item, "mapped")) {
    text += rtexts::kNoLongerSyncsSuffix;
  }
  return text;
}

bool print_review_set_aside(const Value& review, FreshWording wording, std::int64_t now) {
  const Value::Array& items = member_elements(review, "setAside");
  print_set_aside_summary(items, member_text(review, "keptAt"), wording, now);
  return !items.empty();
}

void fresh_review_print_items(const FreshReviewState& state, FreshWording wording,
                              std::int64_t now) {
  Value::Array items = state.set_aside;
  for (const FreshReviewChoice& choice : state.choices) {
    if (choice.dont_send) items.push_back(choice.item);
  }
  print_set_aside_summary(items, state.kept_at, wording, now);
}

Result<std::optional<FreshReviewState>, LibraryError> fresh_review_summary(
    const LibraryError& refusal, AccountState account, FreshWording wording, std::int64_t now) {
  const Value host_error = last_host_error_copy();
  const Value& blocking = json_member(json_member(host_error, "data"), "blocking");
  if (!blocking.is_object()) {
    print_line(cli_error_message(refusal), TextStyle::Plain);
    return std::optional<FreshReviewState>();
  }
  const Value::Array& operations = member_elements(blocking, "operations");
  for (const Value& item : operations) {
    print_line(fmt::format(fmt::runtime(rtexts::kItemLine), fresh_review_item_text(item, now)),
               TextStyle::Plain);
  }
  const std::vector<std::string> notes = blocking_notes(blocking);
  for (const std::string& note : notes) {
    print_line(fmt::format(fmt::runtime(rtexts::kItemLine), note), TextStyle::Plain);
  }
  const bool signed_in = account == AccountState::SignedIn;
  if (operations.empty() && notes.empty()) {
    print_line(cli_error_message(refusal), TextStyle::Plain);
    print_line(signed_in ? rtexts::kReviewTheseFirst : rtexts::kSignedOutPendingStay,
               TextStyle::Plain);
    return std::optional<FreshReviewState>();
  }
  if (!signed_in) {
    print_line(rtexts::kSignedOutPendingStay, TextStyle::Plain);
    return std::optional<FreshReviewState>();
  }
  const bool all_decidable = std::all_of(operations.begin(), operations.end(), operation_decidable);
  if (!notes.empty() || !all_decidable) {
    if (!operations.empty()) {
      if (std::any_of(operations.begin(), operations.end(),
                      [](const Value& i) { return flag_true(i, "uncertain"); })) {
        print_line(rtexts::kMayHaveReachedAccount, TextStyle::Plain);
      }
      if (std::any_of(operations.begin(), operations.end(), [](const Value& i) {
            return member_text(i, "skillId") && flag_false(i, "mapped");
          })) {
        print_line(rtexts::kNoLongerSyncedHere, TextStyle::Plain);
      }
    }
    print_line(rtexts::kReviewTheseFirst, TextStyle::Plain);
    return std::optional<FreshReviewState>();
  }
  FreshReviewState state;
  for (const Value& item : operations) {
    std::optional<std::string> folder;
    const auto root = member_text(item, "root");
    const auto name = member_text(item, "name");
    if (flag_true(item, "hasBytes") && root && name) folder = recovered_copy_folder(*root, *name);
    std::vector<std::string> options;
    std::vector<std::string> hints;
    if (folder) {
      options.emplace_back(rtexts::kKeepACopy);
      hints.push_back(fmt::format(fmt::runtime(rtexts::kKeepACopyDetail), *folder));
    }
    options.emplace_back(rtexts::kDontSendIt);
    hints.push_back(stop_sending_text(item, wording));
    options.emplace_back(rtexts::kKeepMySetup);
    hints.emplace_back(stop_text(wording));
    KESTROM_TRY_ASSIGN(
        std::size_t chosen,
        prompt_choose_number(fmt::format(fmt::runtime(rtexts::kWhatShouldHappen), item_name(item)),
                             options, hints));
    if (!folder) ++chosen;  // no copy offered: the options start at "Don't send it"
    if (chosen == 2) return std::optional<FreshReviewState>();
    FreshReviewChoice choice{item, std::nullopt, folder.value_or(""), chosen == 1};
    if (chosen == 0) choice.copy_root = root;
    state.choices.push_back(std::move(choice));
  }
  state.set_aside = member_elements(blocking, "setAside");
  state.kept_at = member_text(blocking, "keptAt");
  return std::optional<FreshReviewState>(std::move(state));
}

Result<void, LibraryError> fresh_review_keep_copies(HostClient& client,
                                                    const FreshReviewState& state,
                                                    AppliedChoices& applied) {
  KESTROM_TRY_ASSIGN(const Value snapshot, host_call(client, "status.snapshot", Value::object()));
  if (!member_is_true(json_member(snapshot, "sync"), "userPaused")) {
    KESTROM_TRY(host_call(client, "sync.pause", Value::object()));
    applied.paused = true;
  }
  for (const FreshReviewChoice& choice : state.choices) {
    const std::string name = item_name(choice.item);
    const std::string skill_id = member_text(choice.item, "skillId").value_or("");
    if (choice.dont_send || !choice.copy_root) {
      KESTROM_TRY(retain_or_stop(client, &choice.item, skill_id, rtexts::kReasonDontSend));
      applied.messages.push_back(fmt::format(fmt::runtime(rtexts::kWontBeSent), name));
      print_line(fmt::format(fmt::runtime(rtexts::kWontBeSentLine), name), TextStyle::Success);
      continue;
    }
    Value params = Value::object();
    params.set("displayName",
               Value::string(fmt::format(fmt::runtime(rtexts::kRecoveredDisplayName), name)));
    params.set("name", Value::string(choice.copy_folder));
    params.set("operationId", json_member(choice.item, "operationId"));
    params.set("root", Value::string(*choice.copy_root));
    KESTROM_TRY_ASSIGN(const Value review,
                       host_call(client, "review.recoveryCopy", std::move(params)));
    Value apply = Value::object();
    apply.set("reviewToken", json_member(review, "reviewToken"));
    KESTROM_TRY_ASSIGN(const Value done, host_call(client, "operation.apply", std::move(apply)));
    applied.messages.push_back(
        fmt::format(fmt::runtime(rtexts::kCopyIsIn), terminal_safe_text(choice.copy_folder)));
    KESTROM_TRY(retain_or_stop(client, &choice.item, skill_id, rtexts::kReasonKeptCopy));
    applied.messages.push_back(fmt::format(fmt::runtime(rtexts::kWontBeSent), name));
    // The copy is a skill of its own: it is not sent either.
    if (auto copy_id = member_text(done, "skillId")) {
      KESTROM_TRY(retain_or_stop(client, nullptr, *copy_id, rtexts::kReasonKeptCopy));
    }
    print_line(fmt::format(fmt::runtime(rtexts::kKeptCopyLine), name,
                           terminal_safe_text(choice.copy_folder)),
               TextStyle::Success);
  }
  return {};
}

SplitRoots split_engine_owned_roots(const Value::Array& items) {
  SplitRoots split;
  for (const Value& item : items) {
    (flag_true(item, "engineOwned") ? split.engine_owned : split.others).push_back(item);
  }
  return split;
}

bool skill_has_open_item(std::string_view skill_id, const Value::Array& pending,
                         const Value::Array& retained) {
  for (const Value::Array* list : {&pending, &retained}) {
    for (const Value& item : *list) {
      if (member_text(item, "skillId").value_or("") == skill_id &&
          retained_item_needs_review(item)) {
        return true;
      }
    }
  }
  return false;
}

void print_applied_choices(const AppliedChoices& applied) {
  if (applied.messages.empty()) return;
  print_line(
      fmt::format(fmt::runtime(rtexts::kChoicesAlreadyApplied), fmt::join(applied.messages, "; ")),
      TextStyle::Warning);
}

void resume_sync_if_paused(AppliedChoices& applied, HostClient& client) {
  if (!applied.paused) return;
  applied.paused = false;
  // The reply and any failure are ignored: the command's own outcome is what the person reads.
  (void)host_call(client, "sync.resume", Value::object());
}

}  // namespace kestrom::cli
