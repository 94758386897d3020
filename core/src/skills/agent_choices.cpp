// The per-skill agent choice maps: built from columns and lists, read and changed.
#include <algorithm>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {

namespace {
// Builds and reads the maps from agent id to on or off that record where a skill is wanted. The
// builders fill in the choosable ids, so a missing choice becomes an explicit off or, for the
// all-on map, on. Claude and Codex have separate columns, so they are merged into the map on the
// way in and taken out again for the rest.
constexpr std::string_view kClaude = "claude";
constexpr std::string_view kCodex = "codex";

AgentChoices every_choosable(bool on) {
  AgentChoices out;
  for (std::string& id : choosable_agent_ids()) out.emplace(std::move(id), on);
  return out;
}

// An id missing from the map reads as off.
bool value_of(const AgentChoices& choices, std::string_view id) {
  auto it = choices.find(std::string(id));
  return it != choices.end() && it->second;
}
}  // namespace

AgentChoices agent_choices_from_columns(bool claude, bool codex, const AgentChoices& extra_agents) {
  AgentChoices out = extra_agents;
  out[std::string(kClaude)] = claude;
  out[std::string(kCodex)] = codex;
  // emplace keeps an existing entry, so an extra agent recorded as true stays true and only absent
  // ids become false.
  for (std::string& id : choosable_agent_ids()) out.emplace(std::move(id), false);
  return out;
}

AgentChoices agent_choices_all_on() { return every_choosable(true); }
AgentChoices agent_choices_all_off() { return every_choosable(false); }

AgentChoices agent_choices_from_list(std::span<const std::string> ids) {
  AgentChoices out;
  for (std::string& id : choosable_agent_ids()) {
    // The search must come before the move on the next line, which empties id. Listed ids that are
    // not choosable are dropped.
    const bool on = std::find(ids.begin(), ids.end(), id) != ids.end();
    out.emplace(std::move(id), on);
  }
  return out;
}

AgentChoices agent_choices_with(AgentChoices choices, std::string_view id, bool on) {
  choices[std::string(id)] = on;
  return choices;
}

bool choices_claude(const AgentChoices& choices) { return value_of(choices, kClaude); }
bool choices_codex(const AgentChoices& choices) { return value_of(choices, kCodex); }

AgentChoices agent_choices_extra(const AgentChoices& choices) {
  AgentChoices out = choices;
  out.erase(std::string(kClaude));
  out.erase(std::string(kCodex));
  return out;
}

AgentChoices extra_agent_choices(const AgentChoices& choices) {
  return agent_choices_extra(choices);
}

}  // namespace kestrom::core
