// The tree witness and the shared library scan that the setup health, its repair and its apply
// share, and the decisions of the setup health check, each over facts read from the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills.hpp"

namespace kestrom::core::detail {

// The most entries one witness describes.
inline constexpr std::size_t kSetupWitnessBudget = 200'000;

// SHA-256 of a description of the tree at the path, links not followed, three folder levels
// entered; "missing" described for an absent path. Unsupported past the entry budget.
Result<std::string, LibraryError> setup_tree_witness(const std::filesystem::path& path);

// The skill folders below the shared library, links followed only into the personal store.
std::vector<FoundSkillFolder> library_skills_scan(const std::filesystem::path& shared,
                                                  const std::filesystem::path& store_canonical);

// ---- decisions of the health check ---------------------------------------------------------

// A skill copy in an agent's own folder.
struct AgentCopyFacts {
  bool name_taken = false;               // by a shared skill or by a copy checked before it
  bool claude_with_shared_name = false;  // a Claude copy that has a shared skill's name
  bool folder_in_home = false;           // the agent's folder resolves inside the home
};
enum class AgentCopyVerdict : std::uint8_t {
  LeftToClaudeChecks,    // Claude's link checks report it
  Duplicate,             // optional, nothing to repair
  MisplacedOutsideHome,  // optional, moved only by the person
  MisplacedInHome,       // optional, moved into the shared library with a link left behind
};
AgentCopyVerdict agent_copy_verdict(const AgentCopyFacts& facts);

// Claude's skills folder.
struct ClaudeRootFacts {
  bool broken_link = false;
  bool link_reaches_shared = false;  // the broken link names the shared library
  bool entry_present = false;
  bool same_folder_as_shared = false;
};
enum class ClaudeRootVerdict : std::uint8_t {
  BrokenLinkToShared,   // replaced by a folder of links
  BrokenLinkElsewhere,  // ambiguous: left to the person
  Missing,              // created with a link per shared skill
  WholeLibraryLink,     // wrong only while it shows skills switched off for Claude
  FolderOfItsOwn,       // checked link by link
};
ClaudeRootVerdict claude_root_verdict(const ClaudeRootFacts& facts);

// A broken link of one shared skill in Claude's own folder.
struct BrokenLinkFacts {
  bool folder_in_home = false;
  bool pointed_into_library = false;  // into the shared library or the personal store
};
enum class BrokenLinkVerdict : std::uint8_t { FolderOutsideHome, PointedOutsideLibrary, Relink };
BrokenLinkVerdict claude_broken_link_verdict(const BrokenLinkFacts& facts);

// Whether the link's stored target, taken from the link's folder without touching the disk,
// names `folder` (as joined or as canonical).
bool link_target_reaches(const std::filesystem::path& link, std::string_view target,
                         const std::filesystem::path& folder,
                         const std::filesystem::path& folder_canonical);

}  // namespace kestrom::core::detail
