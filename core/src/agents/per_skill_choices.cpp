// Per-skill agent choices: switching one agent for one skill, or for every eligible skill at
// once. This code decides whether a switch is allowed and computes the SkillMeta holding the new
// choice; the agent's own availability_set makes the change and writes that SkillMeta in the
// same journal.
#include "agents/per_skill_choices.hpp"

#include "agents/agents_internal.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/rows.hpp"
#include "kestrom/core/skills/shared_texts.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
using Path = std::filesystem::path;
using contracts::json::Value;

namespace {

bool in_library(const Path& home, const Path& folder) {
  return in_shared_library(home, folder) || in_canonical_store(home, folder);
}

Value named_object(const std::string& id, const std::string& name) {
  Value out = Value::object();
  out.set("id", Value::string(id));
  out.set("name", Value::string(name));
  return out;
}

// The record reader takes a null `agents` for an absent one; as recorded choices it is invalid.
Result<bool, LibraryError> agents_recorded_null(EngineState& engine, std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto row, skills_rows::skill_meta_text_read(engine.store(), local_id));
  if (!row) return false;
  KESTROM_TRY_ASSIGN(const std::string text, row->text(0));
  auto document = contracts::json::value_from_json(text);
  if (!document || !document->is_object()) return false;
  const Value* agents = document->find("agents");
  return agents != nullptr && agents->is_null();
}

}  // namespace

std::optional<std::string> managed_skill_local_id(const ManagedSkill& entry) {
  if (entry.local_id) return entry.local_id;
  // Records of the library carry their local id as their id; only folders without a record are
  // listed by path.
  if (entry.id.empty() || entry.id.starts_with("path:")) return std::nullopt;
  return entry.id;
}

std::string skip_reason_text(const LibraryError& error) {
  switch (error.kind()) {
    case LibraryErrorKind::Input:
    case LibraryErrorKind::Refused:
    case LibraryErrorKind::Conflict:
    case LibraryErrorKind::Unsupported:
      return error.message();
    default:
      return error.display();
  }
}

Value agent_set_all_result_json(const AgentSetAllResult& result) {
  Value changed = Value::array();
  for (const AgentSetAllSkill& skill : result.changed) {
    changed.as_array().push_back(named_object(skill.id, skill.name));
  }
  Value skipped = Value::array();
  for (const AgentSetAllSkipped& skill : result.skipped) {
    Value item = named_object(skill.id, skill.name);
    item.set("reason", Value::string(skill.reason));
    skipped.as_array().push_back(std::move(item));
  }
  Value out = Value::object();
  out.set("agent", Value::string(result.agent));
  out.set("alreadyInState", Value::unsigned_integer(result.already_in_state));
  out.set("changed", std::move(changed));
  out.set("enabled", Value::boolean(result.enabled));
  out.set("skipped", std::move(skipped));
  return out;
}

Result<contracts::SkillMeta, LibraryError> skill_agent_choices_with(
    EngineState& engine, std::string_view local_id, const std::set<std::string>& current_agents,
    std::string_view agent, AgentSwitch enabled) {
  // A row that does not read is refused by the read itself: taking it for defaults would let
  // this switch overwrite whatever the row holds.
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), local_id));
  KESTROM_TRY_ASSIGN(const bool null_agents, agents_recorded_null(engine, local_id));
  Value choices = Value::object();
  if (null_agents) {
    return unexpected(unsupported(std::string(texts::kChoicesInvalid)));
  }
  if (!meta.agents) {
    for (std::string_view id : {texts::kClaude, texts::kCodex}) {
      choices.set(std::string(id), Value::boolean(current_agents.contains(std::string(id))));
    }
  } else if (meta.agents->is_object()) {
    choices = *meta.agents;
  } else {
    return unexpected(unsupported(std::string(texts::kChoicesInvalid)));
  }
  choices.set(std::string(agent), Value::boolean(enabled == AgentSwitch::On));
  meta.agents = std::move(choices);
  return meta;
}

Result<const AgentDescriptor*, LibraryError> agent_set_all_agent(EngineState& engine,
                                                                 const Path& home,
                                                                 std::string_view agent_id) {
  KESTROM_TRY(journals_require_settled(engine));
  const AgentDescriptor* agent = agent_by_id(agent_id);
  if (agent == nullptr) return unexpected(unsupported(std::string(texts::kUnsupportedAgent)));
  if (agent->reads_shared_folder()) {
    return unexpected(unsupported(texts::reads_shared_folder_only(agent->display_name())));
  }
  if (!agent->configured(home)) {
    return unexpected(unsupported(texts::agent_not_set_up(agent->display_name())));
  }
  return agent;
}

Result<void, LibraryError> skill_agent_switch_check(const Path& home, const ManagedSkill& entry,
                                                    std::string_view agent_id) {
  if (!in_library(home, entry.folder)) {
    // The person acts on the skill's place, not on a missing ability: an input refusal.
    return unexpected(LibraryError::input(std::string(skills_texts::kMoveIntoSharedLibrary)));
  }
  if (in_canonical_store(home, entry.folder) && !entry.active) {
    return unexpected(unsupported(std::string(skills_texts::kActivateBeforeSwitching)));
  }
  if (agent_by_id(agent_id) == nullptr) {
    return unexpected(unsupported(std::string(texts::kUnsupportedAgent)));
  }
  const auto found = entry.agent_availability.find(std::string(agent_id));
  if (found == entry.agent_availability.end()) {
    return unexpected(unsupported(std::string(texts::kUnsupportedAgent)));
  }
  if (!found->second.can_change) return unexpected(availability_refusal(found->second));
  return {};
}

Result<AgentSetAllResult, LibraryError> agent_availability_set_over(
    EngineState& engine, const Path& home, const AgentDescriptor& agent, AgentSwitch enabled,
    std::span<const ManagedSkill> listing) {
  AgentSetAllResult result;
  result.agent = std::string(agent.id());
  result.enabled = enabled == AgentSwitch::On;
  const std::string_view target = result.enabled ? texts::kStateOn : texts::kStateOff;
  const std::string_view opposite = result.enabled ? texts::kStateOff : texts::kStateOn;
  // Antigravity, Codex and Claude give a batch; without one each skill is switched on its own.
  std::unique_ptr<AvailabilityBatch> batch;
  if (auto made = agent.availability_batch(home)) batch = std::move(*made);

  for (const ManagedSkill& entry : listing) {
    const std::optional<std::string> local_id = managed_skill_local_id(entry);
    const auto found = entry.agent_availability.find(std::string(agent.id()));
    if (entry.managed != texts::kKindNone || !in_library(home, entry.folder) || !entry.active ||
        !local_id || found == entry.agent_availability.end()) {
      continue;
    }
    const AgentAvailability& now = found->second;
    auto skip = [&](std::string reason) {
      result.skipped.push_back(AgentSetAllSkipped{*local_id, entry.name, std::move(reason)});
    };
    if (now.state == target) {
      ++result.already_in_state;
      continue;
    }
    if (!now.can_change) {
      skip(now.detail);
      continue;
    }
    if (now.state != opposite) {
      skip(texts::custom_agent_setting(agent.display_name()));
      continue;
    }
    auto meta = skill_agent_choices_with(engine, *local_id, entry.agents, agent.id(), enabled);
    if (!meta) {
      skip(skip_reason_text(meta.error()));
      continue;
    }
    auto done = batch ? batch->set(engine, home, entry, *local_id, enabled, *meta)
                      : agent.availability_set(engine, home, entry, *local_id, enabled, *meta);
    if (done) {
      result.changed.push_back(AgentSetAllSkill{*local_id, entry.name});
      continue;
    }
    if (done.error().kind() == LibraryErrorKind::RecoveryRequired) return unexpected(done.error());
    // A switch whose undo left a journal behind stops the run: nothing more may change until
    // recovery has run.
    KESTROM_TRY_ASSIGN(const auto journals, journals_list(engine));
    if (!journals.empty()) return unexpected(done.error());
    skip(skip_reason_text(done.error()));
  }
  if (!batch) return result;
  // A batch that held its switches back makes them now, all in one journal: they land together
  // or none does.
  auto finished = batch->finish(engine);
  if (finished) return result;
  if (finished.error().kind() == LibraryErrorKind::RecoveryRequired) {
    return unexpected(finished.error());
  }
  KESTROM_TRY_ASSIGN(const auto journals, journals_list(engine));
  if (!journals.empty()) return unexpected(finished.error());
  for (AgentSetAllSkill& held : result.changed) {
    result.skipped.push_back(AgentSetAllSkipped{std::move(held.id), std::move(held.name),
                                                skip_reason_text(finished.error())});
  }
  result.changed.clear();
  return result;
}

}  // namespace kestrom::core
