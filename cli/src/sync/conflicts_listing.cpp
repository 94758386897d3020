// The listing of the conflicting versions the account keeps, for every synced skill that may
// have some: the skills are chosen from one status snapshot, then each one's conflicts are read
// page by page. It changes nothing, and a skill whose conflicts cannot be read is noted, not
// fatal.
#include "sync/conflicts_listing.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "everyday/library_view.hpp"
#include "front/cli_error.hpp"
#include "output/terminal_output.hpp"
#include "sync/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = sync_texts;
using contracts::json::Value;
using core::LibraryError;

// The one spelling looked for both in a skill's "failureCode" and in the "blocked" member of a
// pending or retained item.
constexpr std::string_view kRevisionConflict = "revision_conflict";

// The pointer leads into the status snapshot, so a candidate must not outlive it. It is null when
// only the account lists the skill, or when the filter names an id this computer's list does not
// have.
struct Candidate {
  std::string skill_id;
  const Value* skill = nullptr;  // this computer's entry, or none
};

// Lookups by skill id over the account's entries. `entry` points into the snapshot's array, which
// must stay alive and unchanged, while names and sources are copies. An id can be in `entry` and
// missing from the other two.
struct CloudLookups {
  std::map<std::string, const Value*> entry;
  std::map<std::string, std::string> name;
  std::map<std::string, std::string> source;
};

CloudLookups cloud_lookups(const Value::Array& cloud) {
  CloudLookups out;
  for (const Value& entry : cloud) {
    const auto id = member_text(entry, "skillId");
    if (!id) continue;
    // A repeated id: the later entry wins.
    out.entry[*id] = &entry;
    // Name and source are overwritten only by an entry that has them. With {a, "Notes"} followed
    // by {a} without a name, `entry` leads to the second while the name stays "Notes".
    if (auto name = member_text(entry, "displayName")) out.name[*id] = std::move(*name);
    if (auto source = member_text(json_member(entry, "link"), "source")) {
      out.source[*id] = std::move(*source);
    }
  }
  return out;
}

// Both members must match on the same item. A missing member reads as no value, which never equals
// a text, so an incomplete item blocks nothing.
bool blocked_by_conflict(const Value::Array& items, const std::string& skill_id) {
  return std::any_of(items.begin(), items.end(), [&](const Value& item) {
    return member_text(item, "skillId") == std::optional<std::string>(skill_id) &&
           member_text(item, "blocked") == std::optional<std::string>(kRevisionConflict);
  });
}

// The first rule that fits decides; where the account reports a count, the count decides.
bool may_have_conflicts(const std::string& skill_id, const Value* skill, const Value* cloud,
                        const Value::Array& pending, const Value::Array& retained) {
  // Without an entry on this computer the status is empty, so the rules that test it cannot fit
  // and the account's data decides.
  const auto status = skill ? member_text(*skill, "status") : std::nullopt;
  if (status == std::optional<std::string>("conflict")) return true;
  if (skill &&
      member_text(*skill, "failureCode") == std::optional<std::string>(kRevisionConflict)) {
    return true;
  }
  if (blocked_by_conflict(pending, skill_id) || blocked_by_conflict(retained, skill_id)) {
    return true;
  }
  if (cloud != nullptr) {
    const Value& count = json_member(*cloud, "unresolvedConflicts");
    // Reached only when no sign of a conflict was found above. A count of 2 answers yes and 0
    // answers no, even for an installed skill; a missing or non-numeric count leaves the decision
    // to the next rule.
    if (const auto n = count.is_number() ? count.as_i64() : std::nullopt) return *n > 0;
  }
  // With no count to go by, an installed skill the account still holds is worth asking about. A
  // missing state differs from "deleted" and so passes; a skill that only the account lists does
  // not get this far and is left out.
  if (status == std::optional<std::string>("installed") && cloud != nullptr) {
    return member_text(*cloud, "state") != std::optional<std::string>("deleted");
  }
  return false;
}

std::vector<Candidate> conflict_candidates(const Value& sync, const CloudLookups& lookups,
                                           const std::optional<std::string>& filter) {
  const Value::Array& skills = member_elements(sync, "skills");
  std::vector<Candidate> out;
  // A named skill is taken without testing the rules, even if the snapshot does not know it: the
  // caller asked for it, so its conflicts are read in any case.
  if (filter) {
    Candidate one{*filter, nullptr};
    for (const Value& skill : skills) {
      if (member_text(skill, "skillId") == filter) {
        one.skill = &skill;
        break;
      }
    }
    out.push_back(std::move(one));
    return out;
  }
  // Shared by both loops so that each id is taken once. This computer's skills go first and keep
  // their entry; the account adds only ids not seen yet. Skills a, b and cloud b, c give a, b, c,
  // with a null entry for c alone.
  std::set<std::string> taken;
  std::vector<Candidate> all;
  for (const Value& skill : skills) {
    auto id = member_text(skill, "skillId");
    // insert copies the id before the move empties it, so the order of the two matters.
    if (id && taken.insert(*id).second) all.push_back({std::move(*id), &skill});
  }
  for (const Value& entry : member_elements(sync, "cloud")) {
    auto id = member_text(entry, "skillId");
    if (id && taken.insert(*id).second) all.push_back({std::move(*id), nullptr});
  }
  const Value::Array& pending = member_elements(sync, "pending");
  const Value::Array& retained = member_elements(sync, "retained");
  for (Candidate& candidate : all) {
    const auto cloud = lookups.entry.find(candidate.skill_id);
    if (may_have_conflicts(candidate.skill_id, candidate.skill,
                           cloud == lookups.entry.end() ? nullptr : cloud->second, pending,
                           retained)) {
      out.push_back(std::move(candidate));
    }
  }
  return out;
}

// Every page of one skill's conflicts; a failed page drops the skill's earlier pages too.
Result<Value::Array, LibraryError> skill_conflicts_read(HostClient& client,
                                                        const std::string& skill_id) {
  Value::Array conflicts;
  std::optional<std::string> cursor;
  for (;;) {
    Value params = Value::object();
    params.set("skillId", Value::string(skill_id));
    // The first request carries no cursor; each later one sends the cursor of the page before.
    if (cursor) params.set("cursor", Value::string(*cursor));
    KESTROM_TRY_ASSIGN(const Value reply, host_call(client, "sync.conflicts", std::move(params)));
    for (const Value& conflict : member_elements(reply, "conflicts")) conflicts.push_back(conflict);
    auto next = member_text(reply, "nextCursor");
    // The last page has no cursor or an empty one. A cursor equal to the one just sent also ends
    // the loop, since asking again could go on forever: if page 1 answers "p2" and page 2 answers
    // "p2" again, two calls are made.
    if (!next || next->empty() || next == cursor) return conflicts;
    cursor = std::move(next);
  }
}

}  // namespace

CommandOutput list_sync_conflicts(HostClient& client, const Value& snapshot,
                                  const std::optional<std::string>& filter) {
  const Value& sync = json_member(snapshot, "sync");
  // Both the lookups and the candidates point into `snapshot`, which the caller keeps alive for
  // the whole call.
  const CloudLookups lookups = cloud_lookups(member_elements(sync, "cloud"));
  std::string text;
  Value::Array listed;
  Value::Array unread;
  bool resolve_hint = false;
  for (const Candidate& candidate : conflict_candidates(sync, lookups, filter)) {
    const auto named = lookups.name.find(candidate.skill_id);
    const std::string name =
        named == lookups.name.end() ? std::string(texts::kSkillFallbackName) : named->second;
    auto conflicts = skill_conflicts_read(client, candidate.skill_id);
    // The note keeps name and id raw because it also goes into the JSON value; it is made
    // terminal-safe only where it is added to the text below.
    if (!conflicts) {
      unread.push_back(
          Value::string(fmt::format(fmt::runtime(texts::kConflictsUnread), fmt::arg("name", name),
                                    fmt::arg("id", candidate.skill_id),
                                    fmt::arg("message", cli_error_message(conflicts.error())))));
      continue;
    }
    // A candidate only may have conflicts. One that turns out to have none appears neither in
    // `skills` nor in `unread`.
    if (conflicts->empty()) continue;
    text += fmt::format(fmt::runtime(texts::kConflictSkillHeading),
                        fmt::arg("name", terminal_safe_text(name)),
                        fmt::arg("id", terminal_safe_text(candidate.skill_id)));
    bool unresolved = false;
    for (const Value& conflict : *conflicts) {
      const std::string status = member_text(conflict, "status").value_or("");
      unresolved = unresolved || status == "unresolved";
      text += fmt::format(
          fmt::runtime(texts::kConflictListLine),
          fmt::arg("conflict",
                   terminal_safe_text(member_text(conflict, "conflictId").value_or(""))),
          fmt::arg("status", padded_to(terminal_safe_text(status), 10)),
          fmt::arg("until", terminal_safe_text(member_text(conflict, "retainUntil").value_or(""))));
    }
    const auto source = lookups.source.find(candidate.skill_id);
    // A skill with a known source and at least one unresolved conflict gets its own command, after
    // the failure detail if there is one. The other listed skills share a single hint, added once
    // after the loop.
    if (source != lookups.source.end() && unresolved) {
      if (candidate.skill != nullptr) {
        if (auto detail = member_text(*candidate.skill, "failureDetail")) {
          text += fmt::format(fmt::runtime(texts::kConflictDetailLine),
                              fmt::arg("detail", terminal_safe_text(*detail)));
        }
      }
      text += fmt::format(fmt::runtime(texts::kUseSourceVersion),
                          fmt::arg("source", terminal_safe_text(source->second)),
                          fmt::arg("id", terminal_safe_text(candidate.skill_id)));
    } else {
      resolve_hint = true;
    }
    Value entry = Value::object();
    // Moves the conflicts out, so it has to follow the loop that reads them for the text.
    entry.set("conflicts", Value::array(std::move(*conflicts)));
    entry.set("skillId", Value::string(candidate.skill_id));
    listed.push_back(std::move(entry));
  }
  if (resolve_hint) text += texts::kKeepAVersion;
  // An empty listing has two meanings: nothing is in conflict, or some skills could not be read
  // and the notes below say which. The test must come before both arrays are moved into the value.
  if (listed.empty()) text = unread.empty() ? texts::kNoConflicts : texts::kNoConflictsReadable;
  for (const Value& entry : unread) {
    text += fmt::format(fmt::runtime(texts::kConflictsNote),
                        fmt::arg("entry", terminal_safe_text(entry.as_string())));
  }
  Value value = Value::object();
  value.set("skills", Value::array(std::move(listed)));
  value.set("unread", Value::array(std::move(unread)));
  return CommandOutput{std::move(text), std::move(value)};
}

// Only a failed snapshot fails this command; later read failures end up under `unread`. Passing no
// filter lets the rules choose the skills.
Result<CommandOutput, LibraryError> run_sync_conflicts_list(HostClient& client) {
  KESTROM_TRY_ASSIGN(const Value snapshot, host_call(client, "status.snapshot", Value::object()));
  return list_sync_conflicts(client, snapshot, std::nullopt);
}

}  // namespace kestrom::cli
