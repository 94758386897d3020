// The setup report's picture of the agent folders: where the shared library is, each agent's
// settings files, the agent-roots report and how each agent folder reaches the shared library.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::core {

// The shared library folder: home joined with ".agents/skills", whether or not it exists.
std::filesystem::path shared_library_path(const std::filesystem::path& home);

// Every agent's settings files, in agent table order.
std::vector<std::filesystem::path> agent_settings_files(const std::filesystem::path& home);

// One agent root of the agent-roots report: the agent id and its folder relative to home.
struct AgentRootListing {
  std::string agent;
  std::string folder;
};

// The roots the agent-roots report lists.
std::vector<AgentRootListing> agent_roots_reported();

// One {"availableCopies", "hasConfiguration", "name"} object per listed root, in list order:
// whether home joined with the root's folder exists (links followed, an error counts as absent)
// and how many of the discovered copies (each given by the agents that can use it) this agent
// can use.
std::vector<contracts::json::Value> agent_root_rows(const std::filesystem::path& home,
                                                    std::span<const AgentRootListing> roots,
                                                    std::span<const std::set<std::string>> copies);

// How one agent folder is connected to the shared library, for the library setup report.
struct FolderConnectionRow {
  std::string label;
  std::filesystem::path path;
  std::string description;
  bool connected = false;

  bool operator==(const FolderConnectionRow&) const = default;
};

struct LabelledFolder {
  std::string label;
  std::filesystem::path folder;
};

// One row per pair, in order. Reads each folder as a link first (not followed); a Codex folder
// that is not a link reads the shared library itself when that folder exists.
std::vector<FolderConnectionRow> folder_connection_rows(const std::filesystem::path& shared,
                                                        std::span<const LabelledFolder> folders);

}  // namespace kestrom::core
