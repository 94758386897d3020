// The status view: the counts and notices of one snapshot, then the skill rows with what is wrong
// and the exact command that settles it.
//
// Every id and path from the host that goes into a command a person may paste is quoted as one
// inert shell word: an id is the host's text, not ours, and a folder name may hold anything.
#include "sync/status_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "everyday/library_view.hpp"
#include "host/host_client.hpp"
#include "kestrom/core/library.hpp"
#include "output/terminal_output.hpp"
#include "sync/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = sync_texts;
using contracts::json::Value;
using Array = Value::Array;

// The kind test runs first, so as_string is reached by strings alone; a null, a number or a bool
// is simply no match. The status, kind and blocked comparisons below lean on this.
bool is_text(const Value& v, std::string_view text) {
  return v.is_string() && v.as_string() == text;
}
bool text_is(const Value& object, std::string_view key, std::string_view text) {
  return is_text(json_member(object, key), text);
}
// True needs a real bool holding true. A text such as "true" or the number 1 counts as not set, so
// a flag of an unexpected kind reads as off.
bool is_true(const Value& v) { return v.is_bool() && v.as_bool(); }
std::string text_or(const Value& object, std::string_view key, std::string_view fallback) {
  return member_text(object, key).value_or(std::string(fallback));
}

// One pair of an item's `blocked` and `kind`. Both have to match: "superseded_by_merge" on a
// "content" item is in the table below, the same word on a "restore" item is not.
struct AutomaticOutcome {
  std::string_view blocked;
  std::string_view kind;
};
// Outcomes the engine reached by itself: with a certain `uncertain` false they need nobody.
constexpr std::array kAutomaticOutcomes = {
    AutomaticOutcome{"revision_removed", "restore"},
    AutomaticOutcome{"superseded_by_merge", "content"},
    AutomaticOutcome{"automatic_discard_refused", "discard"},
    AutomaticOutcome{"conflict_discarded_by_user", "content"},
};

struct FailureText {
  std::string_view code;
  std::string_view text;
};
// Looked up both with a row's `failureCode` and with the `blocked` word of a pending content item,
// so an entry added here changes what either source can print.
constexpr std::array kFailureTexts = {
    FailureText{"hash_mismatch", texts::kHashMismatch},
    FailureText{"quota_exceeded", texts::kQuotaExceeded},
    FailureText{"invalid_bundle", texts::kInvalidBundle},
    FailureText{"content_removed", texts::kContentRemoved},
    FailureText{"payload_too_large", texts::kPayloadTooLarge},
};

}  // namespace

// Leans towards asking the person: an item without a text in `blocked`, a pair outside the table,
// or an `uncertain` that is no bool all give true. False needs a pair from the table and an
// `uncertain` that is exactly false. The rule is applied to pending items too, in
// has_blocked_item_for_skill.
bool retained_item_needs_review(const Value& item) {
  const Value& blocked = json_member(item, "blocked");
  if (!blocked.is_string()) return true;
  const Value& kind = json_member(item, "kind");
  for (const auto& outcome : kAutomaticOutcomes) {
    if (blocked.as_string() == outcome.blocked && is_text(kind, outcome.kind)) {
      const Value& uncertain = json_member(item, "uncertain");
      return uncertain.is_bool() ? uncertain.as_bool() : true;
    }
  }
  return true;
}

// Null for a code outside the table, which callers take as "look further" rather than as an error.
// The returned view points into the table's constant text, so it outlives the call.
std::optional<std::string_view> failure_code_text(std::string_view code) {
  for (const auto& entry : kFailureTexts) {
    if (entry.code == code) return entry.text;
  }
  return std::nullopt;
}

// The row's own code has precedence, but one without a text here does not end the search: the
// skill's pending content items are then tried in list order, and a `blocked` word without a text
// is passed over in the same way. With a row code "rate_limited" and a pending content item
// blocked by "hash_mismatch", the result is the text for "hash_mismatch".
std::optional<std::string_view> first_failure_text(const Value& failure_code, const Array& pending,
                                                   const Value& row) {
  if (failure_code.is_string()) {
    if (auto text = failure_code_text(failure_code.as_string())) return text;
  }
  const Value& skill_id = json_member(row, "skillId");
  for (const Value& item : pending) {
    if (json_member(item, "skillId") != skill_id || !text_is(item, "kind", "content")) continue;
    const Value& blocked = json_member(item, "blocked");
    if (!blocked.is_string()) continue;
    if (auto text = failure_code_text(blocked.as_string())) return text;
  }
  return std::nullopt;
}

// Broader than its name: retained_item_needs_review is true for an item with no `blocked` text, so
// a pending change that merely waits counts as well. That keeps a skill with unsent work out of
// up_to_date_count. Items of kind "ack" are skipped in both lists.
bool has_blocked_item_for_skill(const Array& pending, const Array& retained, const Value& row) {
  const Value& skill_id = json_member(row, "skillId");
  // The loop goes over pointers because an initializer list of the arrays themselves would copy
  // both of them on each call.
  for (const Array* list : {&pending, &retained}) {
    for (const Value& item : *list) {
      if (text_is(item, "kind", "ack")) continue;
      if (retained_item_needs_review(item) && json_member(item, "skillId") == skill_id) {
        return true;
      }
    }
  }
  return false;
}

// Takes the running total and returns it with this group's skills added, unchanged when the group
// is not followed, is stopped or has any non-null `failureCode`. With a total of 3 and a followed
// group of one installed skill, one that awaits a merge and one listed in `stoppedSkills`, the
// result is 5.
std::uint64_t group_follow_summary_view(std::uint64_t total, const Value& group) {
  if (!is_true(json_member(group, "following")) || is_true(json_member(group, "stopped")) ||
      !json_member(group, "failureCode").is_null()) {
    return total;
  }
  // A skill can be stopped in two ways, by its own `stopped` flag or by its id in the group's
  // list, and either one leaves it out of the count.
  const Array& stopped_skills = member_elements(group, "stoppedSkills");
  for (const Value& skill : member_elements(group, "skills")) {
    if (is_true(json_member(skill, "stopped"))) continue;
    const Value& id = json_member(skill, "skillId");
    if (std::find(stopped_skills.begin(), stopped_skills.end(), id) != stopped_skills.end()) {
      continue;
    }
    const bool settled =
        json_member(skill, "failureCode").is_null() &&
        (text_is(skill, "status", "installed") || text_is(skill, "status", "savedHere") ||
         text_is(skill, "status", "gettingReady"));
    // `awaitsMerge` counts whatever the skill's status or failure code says, while the three
    // settled statuses count only without a failure code. A skill that meets both conditions is
    // still added once.
    if (is_true(json_member(skill, "awaitsMerge")) || settled) ++total;
  }
  return total;
}

// Anything but an array gives 0, so a reply without a usable group list reads as no group skills
// syncing.
std::uint64_t count_group_skills_syncing(const Value& groups) {
  if (!groups.is_array()) return 0;
  std::uint64_t total = 0;
  for (const Value& group : groups.as_array()) total = group_follow_summary_view(total, group);
  return total;
}

// Picks out the unsent content change of a skill deleted elsewhere. skill_needs_attention and
// append_skill_row share this test, so a row with a local copy and status "cloudDeleted" that is
// flagged through it also gets the lines offering a choice.
bool pending_item_blocks_deleted_skill(const Value& item, const Value& skill_id) {
  return json_member(item, "skillId") == skill_id && text_is(item, "kind", "content") &&
         (text_is(item, "blocked", "cloud_deleted") || text_is(item, "blocked", "skill_deleted"));
}

// Such an item is one retained_item_needs_review answers false for, since the pair is in the table
// of automatic outcomes and `uncertain` is false. It therefore does not raise attention by itself,
// and the renderer calls this function separately to decide whether the row is shown.
bool removed_revision_blocks_restore(const Array& retained, const Value& row) {
  if (retained.empty()) return false;
  const Value& skill_id = json_member(row, "skillId");
  for (const Value& item : retained) {
    // `uncertain` has to be a real false. A missing certainty is not read as certain, which
    // matches the default in retained_item_needs_review.
    const Value& uncertain = json_member(item, "uncertain");
    if (json_member(item, "skillId") == skill_id && text_is(item, "kind", "restore") &&
        text_is(item, "blocked", "revision_removed") && uncertain.is_bool() &&
        !uncertain.as_bool()) {
      return true;
    }
  }
  return false;
}

// The order of the tests decides the answer. The two special cases come first, because the general
// exits after them would return false for a skill with no local copy and for one deleted in the
// account.
bool skill_needs_attention(const Array& pending, const Array& retained, const Value& row) {
  const Value& local = json_member(row, "local");
  const Value& status = json_member(row, "status");
  const Value& skill_id = json_member(row, "skillId");
  // A skill offered by the account that could not be added here. It has no local copy, so it has
  // to be caught before the `local` test below; one the person excluded is left alone.
  if (local.is_null() && is_text(status, "available") && json_member(row, "excluded").is_null() &&
      json_member(row, "failureCode").is_string()) {
    return true;
  }
  if (local.is_object() && is_text(status, "cloudDeleted")) {
    for (const Value& item : pending) {
      if (pending_item_blocks_deleted_skill(item, skill_id)) return true;
    }
  }
  if (!local.is_object()) return false;
  // For these two statuses a failure code or a retained item no longer matters. A deleted skill
  // has already returned true above if a change of it is stuck, and the same two statuses are left
  // out of the syncing count.
  if (is_text(status, "cloudDeleted") || is_text(status, "stopped")) return false;
  for (std::string_view word : {"failed", "conflict", "removedLocally", "recoveryRequired"}) {
    if (is_text(status, word)) return true;
  }
  if (json_member(row, "failureCode").is_string()) return true;
  for (const Value& item : pending) {
    if (json_member(item, "skillId") != skill_id) continue;
    // A pending item that is neither blocked nor uncertain is ordinary waiting work and needs
    // nobody. This is narrower than has_blocked_item_for_skill, so a row can be free of attention
    // and still not be up to date.
    if (json_member(item, "blocked").is_string() || is_true(json_member(item, "uncertain"))) {
      return true;
    }
  }
  for (const Value& item : retained) {
    if (json_member(item, "skillId") == skill_id && retained_item_needs_review(item)) return true;
  }
  return false;
}

// Writes the choice for one stuck or kept change of a deleted skill. In this view the pending
// items arrive blocked by "cloud_deleted" or "skill_deleted", and the "retained_by_user" ones come
// from the verbose pass over the retained list.
std::string deleted_skill_choice_lines(const Value& row, const Value& item, const Array& cloud,
                                       bool deleted_in_account) {
  const Value& local = json_member(row, "local");
  const std::string operation = core::shell_quote(text_or(item, "operationId", ""));
  const std::string name = text_or(local, "name", texts::kDefaultName);
  const auto root = member_text(local, "root");
  const std::string folder =
      root ? core::shell_quote(*root) : std::string(texts::kFolderPlaceholder);
  const Value& skill_id = json_member(row, "skillId");
  // Looks for an active account skill whose provenance names this one as its source, which means
  // the content was already kept as a new skill. The first match wins and changes both the
  // suggested name and the advice below.
  const Value* copy = nullptr;
  for (const Value& skill : cloud) {
    const Value& from =
        json_member(json_member(json_member(skill, "metadata"), "provenance"), "copiedFromSkillId");
    if (text_is(skill, "state", "active") && from == skill_id) {
      copy = &skill;
      break;
    }
  }
  const bool by_person = text_is(item, "blocked", "retained_by_user");
  std::string out;
  // `deleted_in_account` chooses between the two wordings for a change the person kept; for an
  // unsent change it has no effect.
  if (by_person) {
    out += deleted_in_account ? texts::kDeletedByPersonInAccount : texts::kDeletedByPerson;
  } else {
    out += texts::kDeletedNotSent;
  }
  // The suffix avoids suggesting the same name twice: "notes" becomes "notes-copy", or
  // "notes-copy-2" once a copy is known. It is appended before quoting, so name and suffix stay
  // one shell word.
  const std::string new_name =
      core::shell_quote(terminal_safe_text(name) + (copy != nullptr ? "-copy-2" : "-copy"));
  // fmt::runtime moves the check of the format string from compile time to run time. A placeholder
  // in the text with no fmt::arg of that name throws when the line is written, so texts and
  // argument names have to change together.
  const std::string keep =
      fmt::format(fmt::runtime(texts::kKeepCommand), fmt::arg("operation", operation),
                  fmt::arg("folder", folder), fmt::arg("name", new_name));
  // A change the person kept gets the keep command alone, even if a copy exists. An unsent change
  // without a copy also gets the way to let it go. An unsent change that has a copy falls through
  // to the lines that name the copy first.
  if (by_person || copy == nullptr) {
    out += fmt::format(fmt::runtime(texts::kKeepAsNew), fmt::arg("command", keep));
    if (!by_person) {
      out += fmt::format(fmt::runtime(texts::kLetThemGo), fmt::arg("operation", operation));
    }
    return out;
  }
  const auto copy_name = member_text(*copy, "displayName");
  out += fmt::format(
      fmt::runtime(texts::kAlreadyKept),
      fmt::arg("copy", copy_name ? terminal_safe_text(*copy_name) : std::string(texts::kANewSkill)),
      fmt::arg("operation", operation));
  out += fmt::format(fmt::runtime(texts::kIfNotKeep), fmt::arg("command", keep));
  return out;
}

namespace {

// The account's skills, read when first needed (most views show no row, and a list that came
// held is then never read), and by id, so that a view of a thousand rows does not look each
// row's skill up among a thousand entries.
class CloudSkills {
 public:
  // Stores a reference to the reader, not a copy, so the reader has to outlive this object.
  // Nothing is read yet.
  explicit CloudSkills(const CloudListRead& cloud_read) : cloud_read_(cloud_read) {}

  const Array& all() {
    // The pointer remembers that the read was done, so the reader runs at most once per view. It
    // also means the array the reader returns has to stay alive and in place while this object is
    // used.
    if (cloud_ == nullptr) cloud_ = &cloud_read_();
    return *cloud_;
  }

  // The first account skill of the row's id, or null.
  const Value* first_of(const Value& skill_id) {
    if (!skill_id.is_string()) return first_of_scanned(skill_id);
    // Both calls of by_id refer to the same map: the first builds it, later ones return it as it
    // is, so comparing an iterator from one call with the end of another is valid.
    const auto found = by_id().find(skill_id.as_string());
    return found == by_id().end() ? nullptr : found->second.first;
  }
  // Whether an account skill of the row's id is deleted there.
  bool deleted_in_account(const Value& skill_id) {
    if (!skill_id.is_string()) return deleted_scanned(skill_id);
    const auto found = by_id().find(skill_id.as_string());
    return found != by_id().end() && found->second.deleted;
  }

 private:
  // Two answers for one id, because the list may repeat it. With an active entry followed by a
  // deleted one, `first` is the active entry and `deleted` is true, just as the two scans below
  // would answer.
  struct Entries {
    const Value* first = nullptr;
    bool deleted = false;
  };
  // Only text ids are indexed; an id of another kind (none, null) is compared as a value, as
  // before, by a scan.
  const std::unordered_map<std::string_view, Entries>& by_id() {
    if (!by_id_) {
      // The keys are views into the id texts of the account list, which saves a copy of each id.
      // They stay valid only as long as that list is neither changed nor freed.
      by_id_.emplace();
      by_id_->reserve(all().size());
      for (const Value& skill : all()) {
        const Value& id = json_member(skill, "skillId");
        if (!id.is_string()) continue;
        Entries& entries = (*by_id_)[id.as_string()];
        // Set once, so the earliest entry in list order wins, while the deleted flag gathers over
        // all entries of the id.
        if (entries.first == nullptr) entries.first = &skill;
        entries.deleted = entries.deleted || text_is(skill, "state", "deleted");
      }
    }
    return *by_id_;
  }
  const Value* first_of_scanned(const Value& skill_id) {
    for (const Value& skill : all()) {
      if (json_member(skill, "skillId") == skill_id) return &skill;
    }
    return nullptr;
  }
  bool deleted_scanned(const Value& skill_id) {
    return std::any_of(all().begin(), all().end(), [&](const Value& skill) {
      return json_member(skill, "skillId") == skill_id && text_is(skill, "state", "deleted");
    });
  }

  const CloudListRead& cloud_read_;
  const Array* cloud_ = nullptr;
  std::optional<std::unordered_map<std::string_view, Entries>> by_id_;
};

// What the view derives from one snapshot before it writes a line.
struct StatusFacts {
  // The first four members are references filled by position in the renderer, so their order
  // matters. `cloud` is built from `cloud_read` by its default initializer and has to stay
  // declared after it.
  const Array& skills;
  const CloudListRead& cloud_read;
  const Array& pending;
  const Array& retained;
  bool signed_in = false;
  bool paused = false;
  bool running = false;
  bool offline = false;
  bool blocked = false;
  bool failure = false;  // `sync.failureCode` is a text
  bool scheduler_on = false;
  CloudSkills cloud{cloud_read};
  // Whether each row of `skills` needs the person, decided once for the counts and the rows,
  // and how many rows sync here, counted in the same pass over the rows.
  std::vector<bool> needs_attention = {};
  std::uint64_t syncing = 0;
};

// Shared by all rows of one view: row_word sets the flags and none is cleared, so the renderer can
// print a hint once after the last row, however many rows caused it.
struct RowHints {
  bool conflicting = false;
  bool not_sent = false;
  bool recovery = false;
};

// Counts rows proved current against the account, which is why any state that makes the snapshot
// doubtful, such as being offline or in the middle of a run, gives 0 instead of a guess. The
// caller then prints the attention count alone.
std::uint64_t up_to_date_count(StatusFacts& f) {
  if (!f.signed_in || f.paused || f.running || f.offline || f.blocked || f.failure) return 0;
  std::uint64_t count = 0;
  for (const Value& row : f.skills) {
    const auto installed = member_text(row, "installedRevisionId");
    if (!is_true(json_member(row, "enabled")) || !text_is(row, "status", "installed") ||
        !json_member(row, "local").is_object() || json_member(row, "failureCode").is_string() ||
        !installed) {
      continue;
    }
    // Installed alone is not enough: the account's skill has to be active and its current revision
    // has to equal the one installed here. `*installed` is read after the check above has dropped
    // rows without it.
    const Value* cloud = f.cloud.first_of(json_member(row, "skillId"));
    if (cloud == nullptr || !text_is(*cloud, "state", "active") ||
        !text_is(*cloud, "currentRevisionId", *installed)) {
      continue;
    }
    if (has_blocked_item_for_skill(f.pending, f.retained, row)) continue;
    ++count;
  }
  return count;
}

// The first matching test names the row, so most statuses outrank `excluded`, and `excluded`
// outranks a failure code. A row "failed" and also excluded as "stopped" reads as could not sync.
// Besides returning the word, the function records in `hints` which closing advice the view needs.
std::string_view row_word(const Value& row, bool needs_attention, bool linked, RowHints& hints) {
  const Value& status = json_member(row, "status");
  if (is_text(status, "failed")) return texts::kWordCouldNotSync;
  if (is_text(status, "pending"))
    return needs_attention ? texts::kWordNeedsReview : texts::kWordWaiting;
  if (is_text(status, "stopped")) return texts::kWordSyncStopped;
  if (is_text(status, "conflict")) {
    // A conflict on a skill linked to a source gets another word and another hint than one on an
    // ordinary skill.
    if (linked) {
      hints.not_sent = true;
      return texts::kWordNotSent;
    }
    hints.conflicting = true;
    return texts::kWordConflicting;
  }
  if (is_text(status, "cloudDeleted")) return texts::kWordDeleted;
  if (is_text(status, "removedLocally")) return texts::kWordFolderMissing;
  if (is_text(status, "recoveryRequired")) {
    hints.recovery = true;
    return texts::kWordRecovery;
  }
  if (text_is(row, "excluded", "stopped")) return texts::kWordStoppedHere;
  if (text_is(row, "excluded", "removed")) return texts::kWordRemovedHere;
  const bool failure = json_member(row, "failureCode").is_string();
  if (is_text(status, "available")) {
    if (failure) return texts::kWordNotAdded;
    return is_true(json_member(row, "receiving")) ? texts::kWordArriving : texts::kWordAvailable;
  }
  // An installed row with a failure code drops to the last line, as does any status not handled
  // above, so an unfamiliar status asks for attention rather than passing as fine.
  if (is_text(status, "installed") && !failure) return texts::kWordInstalled;
  return texts::kWordNeedsAttention;
}

std::string detail_line(std::string_view text) {
  return fmt::format(fmt::runtime(texts::kDetailLine), fmt::arg("text", terminal_safe_text(text)));
}

// Writes the row's line, then the reasons and commands under it, then the extra lines of the
// verbose view. Parts that come from several sources are independent, so one row may carry more
// than one of them.
void append_skill_row(std::string& out, StatusFacts& f, const Value& row, bool needs_attention,
                      bool verbose, RowHints& hints) {
  const Value& skill_id = json_member(row, "skillId");
  const Value& local = json_member(row, "local");
  const Value& status = json_member(row, "status");
  // This lookup runs for each row shown and is what triggers the read of the account list. The
  // account's display name is preferred, then the local name, then a stock text.
  const Value* cloud = f.cloud.first_of(skill_id);
  std::string name;
  if (auto shown = cloud != nullptr ? member_text(*cloud, "displayName") : std::nullopt) {
    name = *shown;
  } else {
    name = text_or(local, "name", texts::kNewSkill);
  }
  const bool linked = cloud != nullptr && link_source_of(*cloud).has_value();
  const bool deleted_in_account = f.cloud.deleted_in_account(skill_id);
  // This form goes into commands. The plain id line of the verbose view uses terminal_safe_text
  // instead, since nobody pastes it as a shell word.
  const std::string quoted_id = core::shell_quote(json_text(skill_id).value_or(""));
  out += fmt::format(fmt::runtime(texts::kRowLine), fmt::arg("name", padded_to(name, 24)),
                     fmt::arg("word", row_word(row, needs_attention, linked, hints)));

  const auto detail = member_text(row, "failureDetail");
  if (is_text(status, "conflict") && linked && detail) out += detail_line(*detail);
  // The same condition that flags a row without a local copy in skill_needs_attention, narrowed to
  // rows with a detail to show. It cannot meet the linked conflict case above, because the status
  // differs, so the detail is printed at most once.
  if (local.is_null() && is_text(status, "available") && json_member(row, "excluded").is_null() &&
      json_member(row, "failureCode").is_string() && detail) {
    out += detail_line(*detail);
    out += fmt::format(fmt::runtime(texts::kAddUnderAnotherName), fmt::arg("id", quoted_id));
  }
  if (auto failure = first_failure_text(json_member(row, "failureCode"), f.pending, row)) {
    out += detail_line(*failure);
  }
  if (removed_revision_blocks_restore(f.retained, row)) out += texts::kRevisionRemovedLine;
  // Stops at the first match: the question is about the skill, and its command takes the skill's
  // id, so several held items would only repeat it.
  for (const Value& item : f.pending) {
    if (json_member(item, "skillId") == skill_id && text_is(item, "blocked", "sensitive_content")) {
      out += texts::kSensitiveQuestion;
      out += fmt::format(fmt::runtime(texts::kSendItWith), fmt::arg("id", quoted_id));
      break;
    }
  }
  // No break here, unlike the loop above: each item has its own operation id, and the commands act
  // on one operation.
  for (const Value& item : f.pending) {
    if (pending_item_blocks_deleted_skill(item, skill_id)) {
      out += deleted_skill_choice_lines(row, item, f.cloud.all(), deleted_in_account);
    }
  }
  if (!verbose) return;
  for (const Value& item : f.retained) {
    if (json_member(item, "skillId") == skill_id && text_is(item, "kind", "content") &&
        text_is(item, "blocked", "retained_by_user")) {
      out += deleted_skill_choice_lines(row, item, f.cloud.all(), deleted_in_account);
    }
  }
  const std::string id = terminal_safe_text(json_text(skill_id).value_or(""));
  if (auto root = member_text(local, "root")) {
    out += fmt::format(fmt::runtime(texts::kRowIdAtLine), fmt::arg("id", id),
                       fmt::arg("root", terminal_safe_text(*root)),
                       fmt::arg("name", terminal_safe_text(text_or(local, "name", ""))));
  } else {
    out += fmt::format(fmt::runtime(texts::kRowIdLine), fmt::arg("id", id));
  }
  if (cloud != nullptr) {
    if (auto link = describe_link(*cloud)) out += fmt::format("    {}\n", *link);
  }
  if (auto code = member_text(row, "failureCode")) {
    out +=
        fmt::format(fmt::runtime(texts::kReasonLine), fmt::arg("code", terminal_safe_text(*code)));
  }
}

// Maps the code of the last sync to one line of advice, several codes sharing a line where the
// advice is the same. An unfamiliar code gets the general line, and the verbose view adds the code
// itself after it.
std::string_view failure_line(std::string_view code) {
  if (code == "unauthorized" || code == "access_revoked" || code == "sign_in_required") {
    return texts::kFailureSignIn;
  }
  if (code == "rate_limited" || code == "quota_exceeded") return texts::kFailureWaiting;
  if (code == "hub_history_restored") return texts::kFailureHistoryRestored;
  if (code == "transport_unavailable") return texts::kFailureUnreachable;
  return texts::kFailureOther;
}

// Picks one headline. With nothing needing attention it tells how many skills sync, or, if none
// do, whether groups or new skills are received. Otherwise attention takes the place of the
// syncing count: 2 rows needing it among 7 syncing are told as 2, with the up-to-date rows beside
// them if there are any.
void append_counts(std::string& out, const Value& snapshot, std::uint64_t group_skills_syncing,
                   StatusFacts& f) {
  const std::uint64_t syncing = f.syncing;
  const auto attention = static_cast<std::uint64_t>(
      std::count(f.needs_attention.begin(), f.needs_attention.end(), true));
  const Value& receiving = json_member(json_member(snapshot, "sync"), "receiving");
  if (attention == 0 && syncing > 0) {
    // The stronger verb is used when syncing can really go on. Any one of these states switches to
    // the wording for skills that are merely set up.
    const bool live = f.scheduler_on && !f.offline && !f.paused && !f.blocked && !f.failure;
    out += fmt::format(fmt::runtime(texts::kSyncingCount), fmt::arg("count", syncing),
                       fmt::arg("is_are", syncing == 1 ? texts::kSkillIs : texts::kSkillsAre),
                       fmt::arg("verb", live ? texts::kVerbSyncing : texts::kVerbSetUp));
  } else if (attention == 0) {
    const bool groups = group_skills_syncing > 0;
    const bool adds = is_true(json_member(receiving, "enabled"));
    out += groups ? (adds ? texts::kGroupsReceiving : texts::kGroupsNotReceiving)
                  : (adds ? texts::kNoneReceiving : texts::kNoneNotReceiving);
  } else {
    const std::string_view need = attention == 1 ? texts::kSkillNeeds : texts::kSkillsNeed;
    const std::uint64_t up = up_to_date_count(f);
    if (up == 0) {
      out += fmt::format(fmt::runtime(texts::kAttentionOnly), fmt::arg("count", attention),
                         fmt::arg("need", need));
    } else {
      out += fmt::format(fmt::runtime(texts::kUpToDateAndAttention), fmt::arg("up", up),
                         fmt::arg("is_are", up == 1 ? texts::kSkillIs : texts::kSkillsAre),
                         fmt::arg("attention", attention),
                         fmt::arg("need", attention == 1 ? texts::kNeeds : texts::kNeed));
    }
  }
  // Waiting skills and the receiving failure are told after any of the headlines above, as they
  // concern skills still to arrive and not the rows counted there.
  const std::uint64_t waiting = member_count(receiving, "waiting");
  if (waiting > 0) {
    out += fmt::format(fmt::runtime(waiting == 1 ? texts::kWaitingOne : texts::kWaitingMany),
                       fmt::arg("count", waiting));
  }
  if (auto detail = member_text(receiving, "failureDetail")) {
    out += terminal_safe_text(*detail);
    out += '\n';
  }
}

}  // namespace

std::string render_status_snapshot(const Value& snapshot, StatusDetail detail, StatusRows rows) {
  return render_status_snapshot_with_group_skills(
      snapshot, member_count(snapshot, "groupSkillsSyncing"), detail, rows);
}

std::string render_status_snapshot_with_group_skills(const Value& snapshot,
                                                     std::uint64_t group_skills_syncing,
                                                     StatusDetail detail, StatusRows rows) {
  // The written return type matters: without it the lambda would return the array by value, and
  // CloudSkills would keep the address of a temporary.
  const CloudListRead cloud = [&]() -> const Array& {
    return member_elements(json_member(snapshot, "sync"), "cloud");
  };
  return render_status_snapshot_reading_cloud(snapshot, group_skills_syncing, detail, rows, cloud);
}

// The reader is called when the first row is written or the up-to-date count needs it, so a view
// that shows no row does not call it. The skill, pending and retained lists are held by reference
// across that call, so a reader that fills in the snapshot has to leave those lists in place.
std::string render_status_snapshot_reading_cloud(const Value& snapshot,
                                                 std::uint64_t group_skills_syncing,
                                                 StatusDetail detail, StatusRows rows,
                                                 const CloudListRead& cloud_read) {
  const bool verbose = detail == StatusDetail::Verbose;
  const Value& account = json_member(snapshot, "account");
  const Value& sync = json_member(snapshot, "sync");
  const Value& host = json_member(snapshot, "host");
  StatusFacts f{member_elements(sync, "skills"), cloud_read, member_elements(sync, "pending"),
                member_elements(sync, "retained")};
  f.signed_in = is_true(json_member(account, "signedIn"));
  f.paused = is_true(json_member(sync, "paused"));
  f.running = is_true(json_member(snapshot, "running"));
  f.offline = is_true(json_member(snapshot, "offline"));
  // Three separate conditions merged into one flag for the counts and the background line. The
  // notices below read them again one by one, because each has its own text.
  f.blocked = is_true(json_member(snapshot, "libraryInUse")) ||
              is_true(json_member(snapshot, "deviceRecoveryRequired")) ||
              is_true(json_member(snapshot, "groupDetachRequiresRecovery"));
  const auto failure_code = member_text(sync, "failureCode");
  f.failure = failure_code.has_value();
  f.scheduler_on = is_true(json_member(json_member(snapshot, "scheduler"), "enabled"));
  // Filled in row order, one entry for each row, since the loop that prints the rows reads it by
  // the same index.
  f.needs_attention.reserve(f.skills.size());
  for (const Value& row : f.skills) {
    f.needs_attention.push_back(skill_needs_attention(f.pending, f.retained, row));
    const Value& status = json_member(row, "status");
    // Rows that need attention are counted here too. The two numbers do not exclude each other,
    // but the syncing one is printed only when no row needs attention.
    if (json_member(row, "local").is_object() && is_true(json_member(row, "enabled")) &&
        !is_text(status, "cloudDeleted") && !is_text(status, "stopped")) {
      ++f.syncing;
    }
  }

  std::string out;
  // 1. Profile.
  if (verbose) {
    out += fmt::format(fmt::runtime(texts::kProfileLine),
                       fmt::arg("profile", text_or(host, "profile", "")),
                       fmt::arg("issuer", text_or(host, "issuer", "")));
  }
  // 2-3. Account and secure storage.
  const auto vault_locked = member_text(account, "vaultLocked");
  if (!f.signed_in && vault_locked) {
    out +=
        fmt::format(fmt::runtime(texts::kVaultLockedSignedOut), fmt::arg("reason", *vault_locked));
  } else if (!f.signed_in) {
    out +=
        is_true(json_member(account, "signInRequired")) ? texts::kSignInAgain : texts::kNotSignedIn;
  } else {
    out += fmt::format(fmt::runtime(texts::kSignedInAs),
                       fmt::arg("name", text_or(json_member(account, "account"), "displayName",
                                                texts::kYourAccount)));
    if (verbose) {
      out += fmt::format(fmt::runtime(texts::kDeviceLine),
                         fmt::arg("device", text_or(account, "deviceId", "?")));
    }
  }
  if (auto vault_error = member_text(account, "vaultError")) {
    // Signed out with a locked vault, the reason has already been given above, so the storage
    // error would tell the same trouble twice. In the other cases it is printed.
    if (!vault_locked || f.signed_in) {
      out += fmt::format(fmt::runtime(texts::kSecureStorage), fmt::arg("error", *vault_error));
    }
  }
  // 4. Notices.
  if (is_true(json_member(snapshot, "deviceRecoveryRequired"))) out += texts::kDeviceRecoveryNotice;
  if (is_true(json_member(snapshot, "libraryInUse"))) out += texts::kLibraryInUseNotice;
  if (is_true(json_member(snapshot, "groupDetachRequiresRecovery")))
    out += texts::kGroupDetachNotice;
  // 5-8. Counts, receiving and the background line.
  bool background_line = false;
  // The flag stays false for a signed-in account only when syncing is neither paused nor off, yet
  // a failure, being offline or a blocked library hinders it. That case is left to the next step.
  if (f.signed_in) {
    append_counts(out, snapshot, group_skills_syncing, f);
    if (f.paused) {
      out += texts::kPaused;
      background_line = true;
    } else if (!f.scheduler_on) {
      out += texts::kSchedulerOff;
      background_line = true;
    } else if (!f.failure && !f.offline && !f.blocked) {
      out += text_is(host, "managedBy", "service") ? texts::kBackgroundOn : texts::kRunningHere;
      background_line = true;
    }
  }
  // 9. Why the last sync stopped.
  if ((!f.signed_in || !background_line) && failure_code) {
    out += failure_line(*failure_code);
    if (verbose) {
      out += fmt::format(fmt::runtime(texts::kLastSyncStopped),
                         fmt::arg("code", terminal_safe_text(*failure_code)));
    }
  }
  // 10-11.
  if (f.running) out += texts::kRunningChange;
  if (verbose && f.signed_in && !f.paused && !f.blocked && f.scheduler_on && !f.failure) {
    out += text_is(json_member(snapshot, "notifications"), "state", "connected")
               ? texts::kChangesArrive
               : texts::kCheckingEveryMinute;
  }
  // 12. The rows and their hints.
  RowHints hints;
  for (std::size_t i = 0; i < f.skills.size(); ++i) {
    const Value& row = f.skills[i];
    // The last test is needed because a restore stopped by a removed revision does not count as
    // needing attention; without it the short view would hide the row and its explanation.
    const bool shown = rows == StatusRows::All || verbose || f.needs_attention[i] ||
                       removed_revision_blocks_restore(f.retained, row);
    if (shown) append_skill_row(out, f, row, f.needs_attention[i], verbose, hints);
  }
  // The conflict hint wins when both kinds occurred, so at most one of these two is printed.
  if (hints.conflicting) {
    out += texts::kHintConflicts;
  } else if (hints.not_sent) {
    out += texts::kHintNotSent;
  }
  if (hints.recovery) out += texts::kHintRecovery;
  // 13-14.
  std::uint64_t pending = 0;
  // Items of kind "ack" are left out, as in has_blocked_item_for_skill, so the number speaks of
  // changes alone.
  for (const Value& item : f.pending) pending += text_is(item, "kind", "ack") ? 0 : 1;
  std::uint64_t kept = 0;
  for (const Value& item : f.retained) kept += retained_item_needs_review(item) ? 1 : 0;
  if (pending > 0) {
    out += fmt::format(fmt::runtime(texts::kPendingCount), fmt::arg("count", pending),
                       fmt::arg("is_are", pending == 1 ? texts::kChangeIs : texts::kChangesAre));
  }
  if (kept > 0) {
    out += fmt::format(fmt::runtime(texts::kKeptCount), fmt::arg("count", kept),
                       fmt::arg("is_are", kept == 1 ? texts::kChangeIs : texts::kChangesAre));
  }
  return out;
}

namespace {

// A host that answered the status with the followed groups saved the second request; null there
// is its refusal of them, which counts as none, as a failed request does.
std::uint64_t group_skills_syncing_of(HostClient& client, const Value& snapshot) {
  // Starts at 0 and stays there when the request fails: a missing group count does not stop the
  // status from being shown.
  std::uint64_t groups = 0;
  if (const Value* given = snapshot.find(kGroupFollowsMember); given != nullptr) {
    groups = count_group_skills_syncing(json_member(*given, "groups"));
  } else if (auto follows = host_call(client, "groups.follows", Value::object())) {
    groups = count_group_skills_syncing(json_member(*follows, "groups"));
  }
  return groups;
}

}  // namespace

std::string run_status(HostClient& client, const Value& snapshot, StatusDetail detail,
                       StatusRows rows) {
  const std::uint64_t groups = group_skills_syncing_of(client, snapshot);
  // The count goes beside the snapshot rather than into a copy of it: a thousand skills make a
  // snapshot of a megabyte, whose copy cost more than the rest of the view.
  const Value no_snapshot = Value::object();
  // Both branches are named objects, so the conditional yields a reference. Writing
  // Value::object() in its place would make the result a temporary and copy the whole snapshot.
  return render_status_snapshot_with_group_skills(snapshot.is_object() ? snapshot : no_snapshot,
                                                  groups, detail, rows);
}

// Like run_status, but the account list may have been held back from the reply and is fetched
// while the view is being written. A view that shows no row never asks for it, and so cannot fail
// on it.
Result<std::string, core::LibraryError> run_status_reading_held(HostClient& client,
                                                                ReplyWithHeldLists& snapshot,
                                                                StatusDetail detail,
                                                                StatusRows rows) {
  const std::uint64_t groups = group_skills_syncing_of(client, snapshot.reply);
  std::optional<core::LibraryError> failed;
  const CloudListRead cloud = [&]() -> const Array& {
    // The reader can return nothing but an array, so an error is set aside here and the rendering
    // runs to its end with whatever list the reply has. CloudSkills calls the reader once at most,
    // so no later error replaces this one.
    if (auto read = held_lists_read(snapshot); !read) failed = std::move(read.error());
    return member_elements(json_member(snapshot.reply, "sync"), "cloud");
  };
  const Value no_snapshot = Value::object();
  std::string text = render_status_snapshot_reading_cloud(
      snapshot.reply.is_object() ? snapshot.reply : no_snapshot, groups, detail, rows, cloud);
  // Checked after rendering, since the read happens inside it. On failure the finished text is
  // dropped, because it was written without the full account list.
  if (failed) return unexpected(std::move(*failed));
  return text;
}

// Builds the error and does not decide whether one is due: it returns a sign-in error even for a
// signed-in account, so the caller checks first. When signed out with a locked vault, the reason
// for the lock replaces the caller's message.
core::LibraryError require_signed_in(const Value& account, std::string_view message) {
  const auto locked = member_text(account, "vaultLocked");
  if (locked && !is_true(json_member(account, "signedIn"))) {
    return core::LibraryError::sign_in(
        fmt::format(fmt::runtime(texts::kCannotReadSignIn), fmt::arg("reason", *locked)));
  }
  return core::LibraryError::sign_in(std::string(message));
}

}  // namespace kestrom::cli
