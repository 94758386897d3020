// What the agents see in places the system does not manage: the walk of a skill source, the
// summary of a discovered SKILL.md, the skill folders of a plugin, and the Codex plugin cache.
// Nothing here writes; unreadable folders and files count as empty or absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::core {

// The deepest a skill is found below its source's folder.
inline constexpr std::size_t kSkillSourceDepth = 14;

// The entry the inventory keeps for a discovered skill folder: the walk adds the source's agents
// and label to it.
class DiscoveredSkillEntry {
 public:
  virtual ~DiscoveredSkillEntry() = default;
  virtual void agents_add(const std::vector<std::string>& agents) = 0;
  virtual void label_add(const std::string& label) = 0;
};

// The inventory's collections, as the walk reaches them: `discovered_skill_record` records a
// skill folder (resolved, and as reached) and gives back its entry, or null when it takes none.
class DiscoveredSkills {
 public:
  virtual ~DiscoveredSkills() = default;
  virtual DiscoveredSkillEntry* discovered_skill_record(const std::filesystem::path& resolved,
                                                        const std::filesystem::path& reached,
                                                        SkillSourceKind kind) = 0;
};

// Walks one source from its folder at depth 0; `walked` holds the resolved folders visited in
// this walk, so links that lead to one folder twice, or in a loop, visit it once.
void skill_source_walk(const std::vector<std::filesystem::path>& left_out,
                       const SkillSource& source, DiscoveredSkills& inventory,
                       std::set<std::filesystem::path>& walked);
bool skill_source_reaches(const SkillSource& source, const std::filesystem::path& folder);

struct DiscoveredSkillSummary {
  std::string sha256;
  std::string name;
  std::string description;
  std::int64_t modified = 0;  // milliseconds since the Unix epoch; 0 before it or unknown
};
Result<DiscoveredSkillSummary, platform::PlatformError> skill_description_summary(
    const std::filesystem::path& skill_md);

// The manifest's "skills" entries (".codex-plugin/plugin.json", ".claude-plugin/plugin.json" or
// "plugin.json", the first that is a file), or none.
std::optional<std::vector<std::string>> plugin_manifest_skills(const std::filesystem::path& plugin);
std::vector<std::filesystem::path> plugin_skill_folders(
    const std::filesystem::path& root, const std::optional<std::vector<std::string>>& entries);

struct CodexPluginSkill {
  std::filesystem::path folder;
  std::filesystem::path found;
  friend bool operator==(const CodexPluginSkill&, const CodexPluginSkill&) = default;
};
std::vector<CodexPluginSkill> codex_plugin_skills_list(const std::filesystem::path& home);
bool codex_plugin_skill_check(const std::filesystem::path& home,
                              const std::filesystem::path& folder);

}  // namespace kestrom::core
