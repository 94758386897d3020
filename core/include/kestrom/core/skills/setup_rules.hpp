// The selection rules skill management gives the library setup: the Claude link actions of a
// scan and the chosen findings of a repair. Kept apart from skills.hpp because they need the
// stored setup records.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/core/skills.hpp"

namespace kestrom::core {

// ---- selection rules -----------------------------------------------------------------------

// A "link" action into the Claude skills folder for each found skill not switched off for Claude,
// in walk order.
std::vector<contracts::SetupAction> claude_link_actions(std::span<const FoundSkillFolder> found,
                                                        const std::set<std::string>& claude_off,
                                                        const std::filesystem::path& claude_folder);

// The findings whose id is chosen, in finding order, each once.
std::vector<const contracts::SetupFinding*> chosen_findings(
    std::span<const contracts::SetupFinding> findings, std::span<const std::string> chosen);

}  // namespace kestrom::core
