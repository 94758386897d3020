// A short census of the person's skills across the library and the agents: distinct skills,
// copies, personal and managed ones, duplicates, which of Claude and Codex are set up, and the
// skill folders that are broken links. It only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills/inventory.hpp"

namespace kestrom::core {

class EngineState;

struct AgentRootSummary {
  std::string name;  // the agent id
  bool has_configuration = false;
  std::uint64_t available_copies = 0;
  friend bool operator==(const AgentRootSummary&, const AgentRootSummary&) = default;
};

struct LibraryDiscovery {
  std::vector<AgentRootSummary> agents;  // "claude", then "codex"
  std::uint64_t skills = 0;
  std::uint64_t copies = 0;
  std::uint64_t personal_copies = 0;
  std::uint64_t managed_copies = 0;
  std::uint64_t shared_copies = 0;
  std::uint64_t duplicates = 0;
  std::vector<std::string> issues;  // sorted by bytes, each once
  friend bool operator==(const LibraryDiscovery&, const LibraryDiscovery&) = default;
};

// Never fails: the inventory's entries and warnings, and the agents' skill sources as they are.
LibraryDiscovery agent_roots_list(const std::filesystem::path& home,
                                  std::span<const ManagedSkill> entries,
                                  std::span<const std::string> warnings);

// The census of a fresh inventory listing; the listing's error is returned unchanged.
Result<LibraryDiscovery, LibraryError> library_discovery(EngineState& engine,
                                                         const std::filesystem::path& home);

// Keys in byte order; each agent record {"availableCopies","hasConfiguration","name"}.
contracts::json::Value library_discovery_json(const LibraryDiscovery& discovery);

}  // namespace kestrom::core
