// `kestrom groups following`: one `groups.follows` request, turned into the view of every group
// the account follows or followed, its skills on this computer, the group changes still on their
// way and the copies a move left here. The reply is read by key; no shape of it fails the view.
#include <fmt/format.h>

#include <algorithm>

#include "follows/group_commands.hpp"
#include "follows/texts.hpp"
#include "host/host_client.hpp"
#include "kestrom/core/agents.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace ftexts = follows_texts;
using contracts::json::Value;

// For text that goes straight to the terminal; a missing member becomes an empty string.
// Comparisons must use the raw text instead, since cleaning may change it.
std::string following_safe(const Value& value, std::string_view key) {
  return terminal_safe_text(member_text(value, key).value_or(""));
}

// Checks the type before reading the string, so a missing member or one of another type is simply
// not equal.
bool following_text_is(const Value& value, std::string_view key, std::string_view expected) {
  const Value& member = json_member(value, key);
  return member.is_string() && member.as_string() == expected;
}

// A missing status and one this list doesn't know share the unknown word, so a host that reports a
// new status still gets a line.
std::string_view following_status_word(const Value& skill) {
  const auto status = member_text(skill, "status");
  if (!status) return ftexts::kStatusUnknown;
  if (*status == "installed") return ftexts::kStatusInstalled;
  if (*status == "savedHere") return ftexts::kStatusSavedHere;
  if (*status == "gettingReady") return ftexts::kStatusGettingReady;
  if (*status == "needsAttention") return ftexts::kStatusNeedsAttention;
  if (*status == "retired") return ftexts::kStatusRetired;
  return ftexts::kStatusUnknown;
}

// The reply's "publisher" is shown with the editor word. A missing or unknown role falls back to
// follower, the role with the least say.
std::string_view following_role_word(const Value& group) {
  const auto role = member_text(group, "role");
  if (!role) return ftexts::kRoleFollower;
  if (*role == "owner") return ftexts::kRoleOwner;
  if (*role == "publisher") return ftexts::kRoleEditor;
  if (*role == "member") return ftexts::kRoleMember;
  return ftexts::kRoleFollower;
}

// The agents chosen for one skill, shown only when some agent is switched off: the table's agents
// first in table order, then keys no agent has, in byte order.
std::optional<std::string> following_agent_choice(const Value& agents) {
  // Only booleans count: true adds a name, false marks the choice as partial, and anything else,
  // including an agent the reply leaves out, is ignored. So {claude: true, codex: false} yields
  // the one-agent text for claude, while {claude: true} alone yields nothing. The value must be an
  // object, which the caller checks.
  std::vector<std::string> chosen;
  bool partial = false;
  const auto take = [&](const Value& value, std::string name) {
    if (!value.is_bool()) return;
    if (value.as_bool()) {
      chosen.push_back(std::move(name));
    } else {
      partial = true;
    }
  };
  for (const core::AgentDescriptor* agent : core::agent_table()) {
    take(json_member(agents, agent->id()), std::string(agent->display_name()));
  }
  std::vector<const contracts::json::Member*> others;
  // Second pass, for keys the agent table lacks; skipping known ids keeps an agent from being
  // counted twice. The pointers stay valid because `agents` is not changed meanwhile.
  for (const auto& member : agents.as_object()) {
    if (core::agent_by_id(member.name) == nullptr) others.push_back(&member);
  }
  std::sort(others.begin(), others.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* member : others) take(member->value, terminal_safe_text(member->name));
  // Tested only after both passes, since an unknown key set to false also makes the choice
  // partial.
  if (!partial) return std::nullopt;
  if (chosen.empty()) return std::string(ftexts::kNoAgent);
  if (chosen.size() == 1) {
    return fmt::format(fmt::runtime(ftexts::kOneAgentOnly), fmt::arg("name", chosen.front()));
  }
  // The last name is taken out for its own place in the sentence: with A, B and C chosen, `names`
  // is "A, B" and `last` is "C".
  const std::string last = chosen.back();
  chosen.pop_back();
  return fmt::format(fmt::runtime(ftexts::kAgentsOnly), fmt::arg("names", fmt::join(chosen, ", ")),
                     fmt::arg("last", last));
}

// Prints one status line and then whatever details and command hints apply; a stopped or
// merge-awaiting skill ends after its first line. `group_id` is inserted as it is, so the caller
// must pass it already terminal-safe.
void following_skill_lines(std::string& out, const Value& skill, const std::string& group_id) {
  const std::string name = following_safe(skill, "installName");
  const std::string skill_id = following_safe(skill, "skillId");
  const bool retired = following_text_is(skill, "status", "retired");
  // Retirement outranks a stop: a skill that is both goes on to its retired status line.
  if (member_is_true(skill, "stopped") && !retired) {
    out += fmt::format(fmt::runtime(ftexts::kSkillStopped), fmt::arg("name", name));
    return;
  }
  // Shown as saved here whatever `status` says, and the return also leaves out failures and hints
  // until the merge is over.
  if (member_is_true(skill, "awaitsMerge")) {
    out += fmt::format(fmt::runtime(ftexts::kSkillStatus), fmt::arg("name", name),
                       fmt::arg("word", ftexts::kStatusSavedHere));
    return;
  }
  out += fmt::format(fmt::runtime(ftexts::kSkillStatus), fmt::arg("name", name),
                     fmt::arg("word", following_status_word(skill)));
  // A retired skill shows neither link nor agents, but the failure lines further down still apply
  // to it.
  if (!retired) {
    if (auto link = describe_link(skill)) {
      out += fmt::format(fmt::runtime(ftexts::kSkillDetail), fmt::arg("text", *link));
    }
    const Value& agents = json_member(skill, "agents");
    if (agents.is_object() && !agents.as_object().empty()) {
      if (auto choice = following_agent_choice(agents)) {
        out += fmt::format(fmt::runtime(ftexts::kOnThisComputer), fmt::arg("agents", *choice));
      }
    }
  }
  const bool needs_attention = following_text_is(skill, "status", "needsAttention");
  const auto failure_code = member_text(skill, "failureCode");
  // A detail text is shown under any status. The fallback needs "needsAttention" and prefers the
  // bare code to the general wording: with code "sensitive_content" and no detail, the line reads
  // "sensitive_content".
  if (auto detail = member_text(skill, "failureDetail")) {
    out += fmt::format(fmt::runtime(ftexts::kSkillDetail),
                       fmt::arg("text", terminal_safe_text(*detail)));
  } else if (needs_attention) {
    out += fmt::format(
        fmt::runtime(ftexts::kSkillDetail),
        fmt::arg("text",
                 terminal_safe_text(failure_code.value_or(std::string(ftexts::kNeedsDecision)))));
  }
  // Comparing optionals lets a missing code match neither value, with no separate check.
  if (needs_attention && (failure_code == std::optional<std::string>("sensitive_content") ||
                          failure_code == std::optional<std::string>("changed_before_editing"))) {
    out += fmt::format(fmt::runtime(ftexts::kShareWith), fmt::arg("group", group_id),
                       fmt::arg("skill", skill_id));
  }
  // The helper checks `stopped` itself, which matters here because a retired skill that is also
  // stopped gets past the early return above.
  if (auto source = revision_conflict_source(skill)) {
    out +=
        fmt::format(fmt::runtime(ftexts::kUseSourceVersion),
                    fmt::arg("source", terminal_safe_text(*source)), fmt::arg("skill", skill_id));
  }
  // This hint and the next don't depend on the status, and they don't exclude each other or the
  // hints above.
  if (failure_code == std::optional<std::string>("back_in_group")) {
    out += fmt::format(fmt::runtime(ftexts::kKeepWith), fmt::arg("group", group_id),
                       fmt::arg("skill", skill_id));
  }
  if (member_is_true(skill, "conflictKept")) {
    out += fmt::format(fmt::runtime(ftexts::kConflictKept), fmt::arg("group", group_id),
                       fmt::arg("skill", skill_id));
  }
}

// Prints the header first, then notices about the group as a whole, its skills, its unconnected
// agents and the leftover folders. An absent or empty name is replaced by the group id, so the
// header is never blank for want of a name.
void following_group_lines(std::string& out, const Value& group) {
  const std::string group_id = following_safe(group, "groupId");
  const auto name = member_text(group, "name");
  const std::string label = name && !name->empty() ? terminal_safe_text(*name) : group_id;
  // Anything but a true flag, a missing one included, takes the ended header.
  if (member_is_true(group, "following")) {
    out += fmt::format(fmt::runtime(ftexts::kGroupFollowedHeader), fmt::arg("label", label),
                       fmt::arg("id", group_id), fmt::arg("role", following_role_word(group)));
  } else {
    out += fmt::format(
        fmt::runtime(ftexts::kGroupEndedHeader), fmt::arg("label", label), fmt::arg("id", group_id),
        fmt::arg("reason", terminal_safe_text(member_text(group, "endedReason")
                                                  .value_or(std::string(ftexts::kEndedDefault)))));
  }
  if (auto code = member_text(group, "failureCode")) {
    out += fmt::format(fmt::runtime(ftexts::kGroupNotUpdated),
                       fmt::arg("code", terminal_safe_text(*code)));
  }
  const Value& active = json_member(group, "active");
  // A stop hides the inactive notice, so at most one of the two appears. Inactive needs an
  // explicit false; a reply without `active` prints nothing.
  if (member_is_true(group, "stopped")) {
    out += fmt::format(fmt::runtime(ftexts::kGroupStopped), fmt::arg("id", group_id));
  } else if (active.is_bool() && !active.as_bool()) {
    out += fmt::format(fmt::runtime(ftexts::kGroupInactive), fmt::arg("id", group_id));
  }
  const Value::Array& skills = member_elements(group, "skills");
  // Adds a line only for stopped ids that have no entry in `skills`; listed ones are left to
  // following_skill_lines. With stopped ids s1 and s2 and only s1 listed, just s2 gets a line
  // here. The raw ids are compared, and cleaning happens only on output.
  for (const Value& stopped : member_elements(group, "stoppedSkills")) {
    if (!stopped.is_string()) continue;
    const bool listed = std::any_of(skills.begin(), skills.end(), [&](const Value& skill) {
      return member_text(skill, "skillId").value_or("") == stopped.as_string();
    });
    if (!listed) {
      out += fmt::format(fmt::runtime(ftexts::kStoppedBeforeArrival),
                         fmt::arg("id", terminal_safe_text(stopped.as_string())));
    }
  }
  for (const Value& skill : skills) following_skill_lines(out, skill, group_id);
  for (const Value& agent : member_elements(json_member(group, "connection"), "notConnected")) {
    if (!agent.is_string()) continue;
    out += fmt::format(fmt::runtime(ftexts::kNotConnectedIndented),
                       fmt::arg("agent", terminal_safe_text(agent.as_string())));
  }
  // Only the number of entries is used, to build a phrase of count and noun; an empty list prints
  // nothing.
  if (const std::size_t kept = member_elements(group, "cleanupPending").size(); kept > 0) {
    out += fmt::format(
        fmt::runtime(ftexts::kCleanupPending),
        fmt::arg("folders",
                 fmt::format("{} {}", kept, kept == 1 ? ftexts::kFolderOne : ftexts::kFolderMany)));
  }
}

}  // namespace

// The result points into `items`, so it is valid only while that array lives unchanged. An item
// without a string id never matches, not even an empty `group_id`.
const Value* find_item_by_group_id(const Value::Array& items, std::string_view group_id) {
  for (const Value& item : items) {
    const Value& id = json_member(item, "groupId");
    if (id.is_string() && id.as_string() == group_id) return &item;
  }
  return nullptr;
}

// Returns a pointer into `reply`, so callers must finish with it before they move the reply away.
const Value* find_request_write(const Value& reply) {
  const Value& operation = json_member(reply, "operationId");
  for (const Value& write : member_elements(json_member(reply, "status"), "writes")) {
    if (json_member(write, "operationId") == operation) return &write;
  }
  return nullptr;
}

// All of these must hold: a source in the skill's link, the "revision_conflict" code, a
// `conflictId`, and no stop. Without a conflict id or a source there is nothing to offer, so the
// view prints no hint.
std::optional<std::string> revision_conflict_source(const Value& skill) {
  auto source = member_text(json_member(skill, "link"), "source");
  if (!source || !following_text_is(skill, "failureCode", "revision_conflict") ||
      !member_text(skill, "conflictId") || member_is_true(skill, "stopped")) {
    return std::nullopt;
  }
  return source;
}

// Notices about the whole account come first, then the groups, the transfers and the editing hint.
// Missing parts of the reply only leave lines out or select a default text.
std::string render_following(const Value& reply) {
  std::string out;
  // The notice doesn't end the view: whatever groups the reply still holds are listed below it.
  if (!member_is_true(reply, "available")) out += ftexts::kFollowingUnavailable;
  for (const Value& write : member_elements(reply, "writes")) {
    // Automatic writes are skipped. Of the rest only two kinds get a line, with "retained" tested
    // before `blocked`, so a write that is both is reported once, as retained.
    if (member_is_true(write, "automatic")) continue;
    const std::string kind = following_safe(write, "kind");
    const std::string operation = following_safe(write, "operationId");
    if (following_text_is(write, "outcome", "retained")) {
      out += fmt::format(fmt::runtime(ftexts::kWriteRetained), fmt::arg("kind", kind),
                         fmt::arg("operation", operation));
    } else if (auto blocked = member_text(write, "blocked")) {
      out += fmt::format(fmt::runtime(ftexts::kWriteNeedsAttention), fmt::arg("kind", kind),
                         fmt::arg("operation", operation),
                         fmt::arg("blocked", terminal_safe_text(*blocked)));
    }
  }
  if (auto code = member_text(reply, "failureCode")) {
    out += fmt::format(fmt::runtime(ftexts::kFollowsUnchecked),
                       fmt::arg("code", terminal_safe_text(*code)));
  }
  const Value::Array& groups = member_elements(reply, "groups");
  // Keeps the notices gathered so far and ends the view, so the transfers and the editing hint
  // appear only beneath at least one group.
  if (groups.empty()) return out + std::string(ftexts::kNoFollowedGroups);
  bool edits_groups = false;
  for (const Value& group : groups) {
    following_group_lines(out, group);
    // Remembers whether any group has an editing role, so that the hint at the end is printed once
    // and not per group.
    edits_groups = edits_groups || following_text_is(group, "role", "publisher") ||
                   following_text_is(group, "role", "owner");
  }
  for (const Value& transfer : member_elements(reply, "transfers")) {
    if (!following_text_is(transfer, "state", "keptHere")) continue;
    out += fmt::format(
        fmt::runtime(ftexts::kTransferKeptHere),
        fmt::arg("name", following_safe(transfer, "installName")),
        fmt::arg("detail",
                 terminal_safe_text(member_text(transfer, "detail")
                                        .value_or(std::string(ftexts::kTransferKeptDefault)))));
  }
  // A missing `editingPermitted` counts as not permitted. Someone who only follows groups never
  // sees the hint.
  if (!member_is_true(reply, "editingPermitted") && edits_groups) {
    out += ftexts::kAllowGroupEditing;
  }
  return out;
}

// Renders before moving the reply into the result, since the view reads the reply by reference.
GroupRunResult run_groups_following(HostClient& client) {
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "groups.follows", Value::object()));
  std::string text = render_following(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

}  // namespace kestrom::cli
