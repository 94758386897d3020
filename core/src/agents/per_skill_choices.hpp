// The pieces of the bulk switch that run over a listing already made, so the run can be driven
// with records built by hand.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills/inventory.hpp"

namespace kestrom::core {

// The local id of a listed record: its own when it has one, else its id unless that names a
// folder ("path:...").
std::optional<std::string> managed_skill_local_id(const ManagedSkill& entry);

// The refusals of a bulk switch before anything is listed: the guard of unsettled journals, an
// unknown agent, a folder-only agent, an agent not set up here.
Result<const AgentDescriptor*, LibraryError> agent_set_all_agent(EngineState& engine,
                                                                 const std::filesystem::path& home,
                                                                 std::string_view agent_id);

// The refusals of a switch of one agent for one listed skill, in the order they are checked.
Result<void, LibraryError> skill_agent_switch_check(const std::filesystem::path& home,
                                                    const ManagedSkill& entry,
                                                    std::string_view agent_id);

// The bulk switch over a listing already made, in the listing's order.
Result<AgentSetAllResult, LibraryError> agent_availability_set_over(
    EngineState& engine, const std::filesystem::path& home, const AgentDescriptor& agent,
    AgentSwitch enabled, std::span<const ManagedSkill> listing);

}  // namespace kestrom::core
