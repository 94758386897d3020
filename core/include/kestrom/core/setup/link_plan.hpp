// Which agent links a list of group skills calls for, and the checks that run before any group
// link is made or removed. They read the file system only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// One group skill placed for the agents: its link name, its folder in the placement folder and
// the agents chosen for it (a missing agent counts as off).
struct GroupLinkEntry {
  std::string install_name;
  std::filesystem::path folder;
  AgentChoices choices;
  friend bool operator==(const GroupLinkEntry&, const GroupLinkEntry&) = default;
};

// The links the entries call for (without identities) and the SKILL.md files Codex must have off.
struct GroupLinkPlan {
  std::vector<contracts::AgentLink> links;
  std::vector<std::filesystem::path> codex_off;
  friend bool operator==(const GroupLinkPlan&, const GroupLinkPlan&) = default;
};

// The bytes of home's .codex/config.toml, empty when there is none; Unsupported "Codex
// configuration: {error}" for any other read failure.
Result<std::string, LibraryError> codex_config_bytes_read(const std::filesystem::path& home);

// The shared library and Claude's folder may be links to one another and nothing else; every
// other link folder in use must be its own folder or the shared one; Codex's configuration must
// stay where it is declared. Input when home itself cannot be resolved.
Result<void, LibraryError> agent_roots_check(const std::filesystem::path& home,
                                             std::span<const GroupLinkEntry> entries,
                                             std::span<const contracts::AgentLink> recorded);

// The canonical forms agent_roots_check found, kept for the checks of one run over many
// placements of one home (the follows run's groups): each root is resolved at the run's first
// check, not once per placement. The engine's own connects only make these roots as plain folders,
// which leaves their canonical forms as they were.
struct AgentRootsResolved {
  std::optional<std::filesystem::path> home;
  std::map<std::filesystem::path, std::filesystem::path> lenient;
};
Result<void, LibraryError> agent_roots_check(const std::filesystem::path& home,
                                             std::span<const GroupLinkEntry> entries,
                                             std::span<const contracts::AgentLink> recorded,
                                             AgentRootsResolved& resolved);

// Codex on with an agent off is impossible when that agent reads the shared folder itself.
Result<void, LibraryError> shared_folder_choice_check(const std::filesystem::path& home,
                                                      const AgentChoices& choices);

GroupLinkPlan group_link_plan(const std::filesystem::path& home,
                              std::span<const GroupLinkEntry> entries);

// Every agent that takes group toggles, true when its link folder (the shared library for the
// agents without one) is a folder and the choices hold it on. No recorded choices: all on.
std::map<std::string, bool> group_agents_for_placement(const std::filesystem::path& home,
                                                       const std::optional<AgentChoices>& recorded);

// The agent reaches the group skill's folder through its link folder (Codex: through the shared
// library, unless its configuration switches the skill off).
bool agent_sees_group_skill(const std::filesystem::path& home, const AgentDescriptor& agent,
                            std::string_view install_name, const std::filesystem::path& folder);

}  // namespace kestrom::core
