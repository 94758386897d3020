// `library enable|disable`, `library agent enable|disable` (one skill or --all) and
// `library materialize`: read the library, find the skill and the agent, send one change. The
// host refuses a personal skill's change made against a stale listing (its fingerprint).
#include <fmt/format.h>

#include <algorithm>

#include "everyday/library_commands.hpp"
#include "everyday/texts.hpp"
#include "host/host_client.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace texts = everyday_texts;
using contracts::json::Value;
using core::LibraryError;

// Only run_library_agent_toggle_all reads the listing this way: it names no skill, so there is no
// word to narrow by, and it takes nothing but the agent catalog from the reply.
Result<Value, LibraryError> switches_library_read(HostClient& client) {
  Value params = Value::object();
  params.set("watched", Value::boolean(true));
  return host_call(client, "library.list", std::move(params));
}

// The listing narrowed to the skills that `name` may mean, with the agent catalog: the choice
// among them is made here, as over the whole listing, which a host that does not narrow sends.
Result<Value, LibraryError> switches_named_read(HostClient& client, std::string_view name) {
  // The name goes out as typed. A host that ignores it and sends every skill changes nothing for
  // the callers, since they still run find_library_skill over what comes back.
  Value params = Value::object();
  params.set("name", Value::string(std::string(name)));
  return host_call(client, "library.list", std::move(params));
}

// Matches the typed agent against catalog ids only, not display names. agent_word_key trims and
// lower-cases the typed word but the ids are compared as they stand, so " Codex " finds "codex".
// The entry is returned by value, so it does not depend on the catalog, which may be a temporary
// in the caller.
Result<AgentCatalogEntry, LibraryError> switches_agent_resolve(
    const std::vector<AgentCatalogEntry>& catalog, std::string_view agent) {
  const std::string key = agent_word_key(agent);
  for (const auto& entry : catalog) {
    if (entry.id == key) return entry;
  }
  // No id matched, so the error lists every id of the catalog in catalog order, as the words the
  // user can choose from.
  std::vector<std::string> ids;
  for (const auto& entry : catalog) ids.push_back(entry.id);
  return unexpected(LibraryError::input(fmt::format(fmt::runtime(texts::kUnknownAgentSupported),
                                                    fmt::arg("agent", agent),
                                                    fmt::arg("ids", fmt::join(ids, ", ")))));
}

struct GroupSkillIds {
  std::string group_id;
  std::string skill_id;
};

// Takes the pair that names a group skill to the host out of the item's "source". Both must be
// text, and a missing one ends the command before any change is sent; when both are missing, the
// group id is the one reported.
Result<GroupSkillIds, LibraryError> switches_group_ids(const Value& item) {
  const Value& source = json_member(item, "source");
  auto group = member_text(source, "groupId");
  if (!group) return unexpected(LibraryError::input(std::string(texts::kGroupMissingGroupId)));
  auto skill = member_text(source, "skillId");
  if (!skill) return unexpected(LibraryError::input(std::string(texts::kGroupMissingSkillId)));
  return GroupSkillIds{std::move(*group), std::move(*skill)};
}

struct PersonalSkillIds {
  std::string id;
  std::string fingerprint;
};

// Reads the id and the fingerprint from the same listed item, so the fingerprint sent back
// describes the very state the skill was chosen from. An item without either one is refused here
// and no change is sent.
Result<PersonalSkillIds, LibraryError> switches_personal_ids(const Value& item) {
  auto id = member_text(item, "id");
  if (!id) return unexpected(LibraryError::input(std::string(texts::kSkillHasNoId)));
  auto fingerprint = member_text(item, "fingerprint");
  if (!fingerprint)
    return unexpected(LibraryError::input(std::string(texts::kSkillHasNoFingerprint)));
  return PersonalSkillIds{std::move(*id), std::move(*fingerprint)};
}

// The hint with its closing full stops replaced by exactly one.
std::string reload_hint_line(std::string_view hint) {
  while (!hint.empty() && hint.back() == '.') hint.remove_suffix(1);
  // "Restart it..." becomes "Restart it." and a hint without a full stop gains one. An empty hint
  // would come out as a lone ".", which is why callers test for an empty hint first.
  return terminal_safe_text(hint) + ".";
}

// Gives one finished line for each entry of the reply's "skipped", or an empty string when that
// member is missing or empty, so callers can append the result without a test. An entry without a
// name shows "?", and one without a reason shows the caller's fallback.
std::string skipped_lines(const Value& reply, std::string_view fallback_reason) {
  std::string text;
  for (const Value& skipped : member_elements(reply, "skipped")) {
    text += fmt::format(
        fmt::runtime(texts::kSkipped),
        fmt::arg("name", terminal_safe_text(member_text(skipped, "name").value_or("?"))),
        fmt::arg("reason",
                 terminal_safe_text(
                     member_text(skipped, "reason").value_or(std::string(fallback_reason)))));
    text += "\n";
  }
  return text;
}

}  // namespace

// Switches one skill on or off as a whole, for all agents at once. The item's source decides the
// method: a group skill is addressed by group and skill id, any other by its own id and
// fingerprint. The host's answer to the change, not the listing, becomes the value of the output.
Result<CommandOutput, LibraryError> run_library_activation(HostClient& client,
                                                           std::string_view name, SwitchTo active) {
  KESTROM_TRY_ASSIGN(const Value reply, switches_named_read(client, name));
  // The item points into reply, so reply has to stay alive and unchanged for as long as item is
  // read, which is down to the display name below.
  KESTROM_TRY_ASSIGN(const Value* item, find_library_skill(member_elements(reply, "skills"), name));
  const bool on = active == SwitchTo::On;
  Value changed;
  if (is_group_skill(*item)) {
    KESTROM_TRY_ASSIGN(const auto ids, switches_group_ids(*item));
    Value params = Value::object();
    params.set("active", Value::boolean(on));
    params.set("groupId", Value::string(ids.group_id));
    params.set("skillId", Value::string(ids.skill_id));
    KESTROM_TRY_ASSIGN(changed, host_call(client, "groups.skill.active.set", std::move(params)));
  } else {
    KESTROM_TRY_ASSIGN(const auto ids, switches_personal_ids(*item));
    Value params = Value::object();
    params.set("active", Value::boolean(on));
    params.set("expectedFingerprint", Value::string(ids.fingerprint));
    params.set("id", Value::string(ids.id));
    KESTROM_TRY_ASSIGN(changed, host_call(client, "library.active.set", std::move(params)));
  }
  // Shows the name from the listing, as the user may have typed an id, a folder name or other
  // capitals. The typed word stands in only when the item has no name.
  const std::string display =
      terminal_safe_text(member_text(*item, "name").value_or(std::string(name)));
  std::string text = fmt::format(fmt::runtime(on ? texts::kActivated : texts::kDeactivated),
                                 fmt::arg("name", display));
  text += "\n";
  text += on ? texts::kActivatedHint : texts::kDeactivatedHint;
  text += "\n";
  return CommandOutput{std::move(text), std::move(changed)};
}

// Switches one skill for one agent. For a personal skill the request names just that agent; for a
// group skill it holds the full list of agents that are to be on, so the present choices must be
// read first and carried over.
Result<CommandOutput, LibraryError> run_library_agent_toggle(HostClient& client,
                                                             std::string_view agent,
                                                             std::string_view name,
                                                             SwitchTo enabled) {
  KESTROM_TRY_ASSIGN(const Value reply, switches_named_read(client, name));
  const auto catalog = agent_catalog(reply);
  // The agent is resolved before the skill, so when both words are wrong the user hears about the
  // agent.
  KESTROM_TRY_ASSIGN(const AgentCatalogEntry entry, switches_agent_resolve(catalog, agent));
  KESTROM_TRY_ASSIGN(const Value* item, find_library_skill(member_elements(reply, "skills"), name));
  const bool on = enabled == SwitchTo::On;
  Value changed;
  if (is_group_skill(*item)) {
    // Tested before the follows are read, so an agent that cannot be switched for group skills
    // costs no further call.
    if (!entry.supports_group_toggle) {
      return unexpected(LibraryError::input(fmt::format(
          fmt::runtime(texts::kNoGroupToggle), fmt::arg("agent", terminal_safe_text(entry.name)))));
    }
    KESTROM_TRY_ASSIGN(const auto ids, switches_group_ids(*item));
    // Without this read the other agents' choices would be unknown, and the list built below would
    // turn on agents that had been switched off for this skill.
    KESTROM_TRY_ASSIGN(const Value follows, host_call(client, "groups.follows", Value::object()));
    // Points into follows once set, and stays null when neither the skill nor its group holds
    // choices; null means that no agent has been switched off.
    const Value* choices = nullptr;
    for (const Value& group : member_elements(follows, "groups")) {
      if (json_member(group, "groupId") != Value::string(ids.group_id)) continue;
      for (const Value& skill : member_elements(group, "skills")) {
        if (!has_skill_id(skill, ids.skill_id)) continue;
        // The skill's own choices win over those of its group. An entry without an "agents" object
        // leaves the pointer null, so the group's choices are tried next.
        if (json_member(skill, "agents").is_object()) choices = &json_member(skill, "agents");
        break;
      }
      // Reached with null when the skill is not listed in the group or has no choices of its own.
      if (choices == nullptr && json_member(group, "agents").is_object()) {
        choices = &json_member(group, "agents");
      }
      break;
    }
    Value::Array agents;
    // Builds the whole list anew. With agents a, b and c all supporting the switch and choices
    // {"b": false}, turning a off sends ["c"] and turning a on sends ["a", "c"].
    for (const auto& candidate : catalog) {
      if (!candidate.supports_group_toggle) continue;
      // The agent asked for takes the new state whatever was stored. Any other agent is left out
      // only if its choice is exactly false; a missing choice counts as on.
      const bool listed = candidate.id == entry.id
                              ? on
                              : !(choices != nullptr &&
                                  json_member(*choices, candidate.id) == Value::boolean(false));
      if (listed) agents.push_back(Value::string(candidate.id));
    }
    Value params = Value::object();
    params.set("agents", Value::array(std::move(agents)));
    params.set("groupId", Value::string(ids.group_id));
    params.set("skillId", Value::string(ids.skill_id));
    KESTROM_TRY_ASSIGN(changed, host_call(client, "groups.skill.agents.set", std::move(params)));
  } else {
    KESTROM_TRY_ASSIGN(const auto ids, switches_personal_ids(*item));
    Value params = Value::object();
    params.set("agent", Value::string(entry.id));
    params.set("enabled", Value::boolean(on));
    params.set("expectedFingerprint", Value::string(ids.fingerprint));
    params.set("id", Value::string(ids.id));
    KESTROM_TRY_ASSIGN(changed, host_call(client, "library.agent.set", std::move(params)));
  }
  const std::string display =
      terminal_safe_text(member_text(*item, "name").value_or(std::string(name)));
  std::string text =
      fmt::format(fmt::runtime(texts::kToggled),
                  fmt::arg("verb", on ? texts::kEnabled : texts::kDisabled),
                  fmt::arg("agent", terminal_safe_text(entry.name)), fmt::arg("name", display)) +
      "\n";
  // Printed after switching off as well as on.
  if (!entry.reload_hint.empty()) text += reload_hint_line(entry.reload_hint) + "\n";
  return CommandOutput{std::move(text), std::move(changed)};
}

// Switches every skill for one agent in a single call and leaves it to the host to say which
// changed, which were already so and which it skipped. The text is built from those three results.
Result<CommandOutput, LibraryError> run_library_agent_toggle_all(HostClient& client,
                                                                 std::string_view agent,
                                                                 SwitchTo enabled) {
  KESTROM_TRY_ASSIGN(const Value reply, switches_library_read(client));
  KESTROM_TRY_ASSIGN(const AgentCatalogEntry entry,
                     switches_agent_resolve(agent_catalog(reply), agent));
  const bool on = enabled == SwitchTo::On;
  Value params = Value::object();
  params.set("agent", Value::string(entry.id));
  params.set("enabled", Value::boolean(on));
  KESTROM_TRY_ASSIGN(Value changed, host_call(client, "library.agent.setAll", std::move(params)));
  // Counts the entries of the "changed" array, while "alreadyInState" is itself a number. Either
  // one reads as 0 when the reply lacks it.
  const std::uint64_t changed_count = member_elements(changed, "changed").size();
  const std::uint64_t already = member_count(changed, "alreadyInState");
  const bool any_skipped = !member_elements(changed, "skipped").empty();
  const std::string agent_name = terminal_safe_text(entry.name);
  const std::string_view state = on ? texts::kStateOn : texts::kStateOff;
  std::string text;
  // Nothing changed, nothing was already so and nothing was skipped: the host found no skill to
  // act on.
  if (changed_count == 0 && already == 0 && !any_skipped) {
    text = std::string(texts::kNoActiveSkillsToUpdate) + "\n";
  } else if (changed_count == 0 && !any_skipped) {
    // All skills were in the wanted state, so one sentence says it all. A single skipped skill
    // leads to the longer form below instead, since its reason must be shown.
    text = fmt::format(fmt::runtime(texts::kAlreadyForAll), fmt::arg("agent", agent_name),
                       fmt::arg("state", state), fmt::arg("count", already),
                       fmt::arg("s", plural_s(already))) +
           "\n";
  } else {
    if (changed_count > 0) {
      text += fmt::format(fmt::runtime(texts::kToggledCount),
                          fmt::arg("verb", on ? texts::kEnabled : texts::kDisabled),
                          fmt::arg("agent", agent_name), fmt::arg("count", changed_count),
                          fmt::arg("s", plural_s(changed_count)));
    } else {
      // Reached only with skipped skills, as the cases without them were taken above. With 4
      // already in the state and 1 skipped, the text says that no additional skills were switched,
      // then gives the 4 and then the skipped one.
      text += fmt::format(
          fmt::runtime(texts::kNoneToggled),
          fmt::arg("none", already > 0 ? texts::kNoAdditionalSkillsWere : texts::kNoSkillsWere),
          fmt::arg("verb", on ? texts::kEnabledLower : texts::kDisabledLower),
          fmt::arg("agent", agent_name));
    }
    text += "\n";
    if (already > 0) {
      text += fmt::format(fmt::runtime(texts::kAlready), fmt::arg("count", already),
                          fmt::arg("state", state)) +
              "\n";
    }
    text += skipped_lines(changed, texts::kCannotChange);
    // The hint is left out when no skill changed, because then the agent has nothing new to load.
    if (changed_count > 0 && !entry.reload_hint.empty()) {
      text += reload_hint_line(entry.reload_hint) + "\n";
    }
  }
  // The text is complete before changed is moved out here; the counts and skipped lines are read
  // from it above.
  return CommandOutput{std::move(text), std::move(changed)};
}

// Asks the host to materialize one skill, or, without a name, sends empty parameters and so leaves
// the choice of skills to the host. Unlike the switches, it treats group and personal skills alike
// and sends no fingerprint.
Result<CommandOutput, LibraryError> run_library_materialize(
    HostClient& client, const std::optional<std::string>& name) {
  Value params = Value::object();
  if (name) {
    KESTROM_TRY_ASSIGN(const Value reply, switches_named_read(client, *name));
    KESTROM_TRY_ASSIGN(const Value* item,
                       find_library_skill(member_elements(reply, "skills"), *name));
    params.set("id", json_member(*item, "id"));
  }
  KESTROM_TRY_ASSIGN(Value moved, host_call(client, "library.materialize", std::move(params)));
  const std::uint64_t moved_count = member_elements(moved, "materialized").size();
  const bool any_skipped = !member_elements(moved, "skipped").empty();
  const std::uint64_t remaining = member_count(moved, "inactiveRemaining");
  std::string text;
  // Skipped skills alone are enough for the count line, which then says 0, so their reasons follow
  // a heading. The "nothing to move" text needs both lists to be empty.
  if (moved_count > 0 || any_skipped) {
    text += fmt::format(fmt::runtime(texts::kMoved), fmt::arg("count", moved_count),
                        fmt::arg("s", plural_s(moved_count))) +
            "\n";
    text += skipped_lines(moved, texts::kCannotMaterialize);
  } else {
    text += std::string(texts::kNothingToMove) + "\n";
  }
  // Independent of the branch above: inactive skills that remain are mentioned even when nothing
  // was moved. For 1 the noun gets no "s" and the verb does; for 2 it is the other way round.
  if (remaining > 0) {
    text += fmt::format(fmt::runtime(texts::kInactiveRemain), fmt::arg("count", remaining),
                        fmt::arg("s", plural_s(remaining)),
                        fmt::arg("verb_s", remaining == 1 ? "s" : "")) +
            "\n";
  }
  return CommandOutput{std::move(text), std::move(moved)};
}

}  // namespace kestrom::cli
