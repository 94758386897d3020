// The setup health check: how the person's agent folders relate to the shared library, reported
// as findings with the actions that would repair them, and the repair plan built from the
// findings the person chose. Nothing here changes a file; the plan is applied later, in one
// journal, by library_setup_run.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;

// "Shared library", "Claude" or "Codex", with the joined (not canonical) path.
struct SetupLocation {
  std::string name;
  std::filesystem::path path;
  std::string detail;
  bool healthy = false;
  friend bool operator==(const SetupLocation&, const SetupLocation&) = default;
};

struct SetupHealth {
  std::vector<SetupLocation> locations;
  std::vector<contracts::SetupFinding> findings;
};

// Path to tree witness, ordered by path.
using SetupFolderWitnesses = std::map<std::filesystem::path, std::string>;

struct SetupPlan {
  std::vector<std::string> findings;
  std::vector<contracts::SetupAction> actions;
  SetupFolderWitnesses folders;
  // Each move's source and its folder identity witness.
  std::map<std::filesystem::path, std::string> sources;
  friend bool operator==(const SetupPlan&, const SetupPlan&) = default;
};

// Never fails: unreadable folders and records only change which findings appear. Reading a
// shared skill's recorded choices adopts a shared skill folder that has no record yet.
SetupHealth setup_findings_build(EngineState& engine, const std::filesystem::path& home);

// True when every finding is optional (also when there are none).
bool setup_healthy(std::span<const contracts::SetupFinding> findings);

// The plan of the chosen findings' actions, each equal action once. Input without ids, Conflict
// for an id no finding has any more, Input for a finding that cannot be repaired.
Result<SetupPlan, LibraryError> setup_findings_repair(EngineState& engine,
                                                      const std::filesystem::path& home,
                                                      std::span<const std::string> ids);

// {"actions":[...],"findings":[...],"kind":"setupRepair"}: what the repair review shows.
contracts::json::Value setup_repair_json(const SetupPlan& plan);

// A repairable finding whose path resolves outside the library home loses its actions and says
// why.
void finding_confine_to_home(contracts::SetupFinding& finding,
                             const std::filesystem::path& home_canonical);

// The witnesses of the shared library, the personal store, Claude's and Codex's skills folders
// and Codex's configuration, each under its lenient canonical form and its literal path.
Result<SetupFolderWitnesses, LibraryError> setup_folder_witnesses(
    const std::filesystem::path& home);

// The skill's recorded Claude and Codex flags, or none when either is not recorded as a Boolean.
// Adopts a folder that has no skill record yet.
std::optional<contracts::Agents> recorded_agent_choices(EngineState& engine,
                                                        const std::filesystem::path& folder);

}  // namespace kestrom::core
