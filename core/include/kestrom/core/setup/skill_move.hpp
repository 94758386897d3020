// Two journaled library changes that bring skills into the shared library and keep every record
// that points at a skill right while its folder moves: one skill's move under a new folder name,
// and the apply of a reviewed setup plan. Every check runs before the journal starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/setup/setup_health.hpp"

namespace kestrom::core {

class EngineState;

struct SkillMoveResult {
  std::filesystem::path folder;
  // The old folder path first, then the Claude link when one was made.
  std::vector<std::filesystem::path> links;
  friend bool operator==(const SkillMoveResult&, const SkillMoveResult&) = default;
};

// The agents that currently have the skill, used only when it has no recorded flags.
struct AgentDefaults {
  bool claude = false;
  bool codex = false;
};

// NameTaken while a `skills` row still names the path (its folder gone).
Result<void, LibraryError> destination_record_check(EngineState& engine,
                                                    const std::filesystem::path& destination);

// Moves the skill into the shared library under the slug of `destination_name`, leaving a link
// at the old place and, when it is on for Claude, a link in Claude's folder.
Result<SkillMoveResult, LibraryError> skill_move(EngineState& engine,
                                                 const std::filesystem::path& home,
                                                 std::string_view local_id,
                                                 std::string_view destination_name,
                                                 AgentDefaults defaults);

// Applies a reviewed setup plan in one journal after checking that nothing it looked at changed.
Result<void, LibraryError> library_setup_run(EngineState& engine, const std::filesystem::path& home,
                                             const SetupPlan& plan);

}  // namespace kestrom::core
