// Pi's settings (.pi/agent/settings.json: "skills" and "packages"), the skill discovery Pi
// itself would do within fixed limits, its installed packages, and the states and switches of
// one skill on that snapshot. Wherever the model cannot be sure what Pi does, it refuses with a
// sentence that sends the person to Pi.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/skill_md_reader.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::core {

inline constexpr std::size_t kPiScanBudget = 10000;
inline constexpr std::size_t kPiScanDepth = 16;
inline constexpr std::uint64_t kPiSkillMaxBytes = 1'048'576;

// A listing's discovery holds one of these for every skill of the shared library at once: the
// found file and the scan's root are kept as text (a path object keeps a list of its components
// beside its text), made paths only where an entry of Pi's settings is matched against them, and
// of the front matter only the name, the one part Pi's model reads.
struct PiSkill {
  std::string path;  // the ".md" file as found
  std::filesystem::path canonical;
  std::string root;  // the root given to the scan
  std::string name;  // its front matter's name
};

enum class PiSelection : std::uint8_t { On, Off, Patterns };

struct PiPackageSkill {
  PiSkill skill;
  PiSelection state = PiSelection::On;
};

struct PiPackage {
  std::string name;
  std::string source;
  bool from_registry = false;
  contracts::json::Value entry;
  std::filesystem::path folder;
  std::vector<PiPackageSkill> skills;
  std::optional<LibraryError> error;  // what stopped the resolution of its skills
};

struct PiNameEntry {
  std::size_t skill = 0;  // the first skill of that name, its position in `skills`
  bool shared = false;
};

struct PiDiscovery {
  AgentSettingsFile settings;
  std::filesystem::path home;
  std::filesystem::path settings_folder;
  std::filesystem::path shared_library;
  std::vector<std::string> entries;
  std::vector<std::filesystem::path> sources;
  std::vector<PiPackage> packages;
  std::vector<PiSkill> skills;
  // Positions in `skills` ordered by their canonical paths' components (the first one found of
  // each path only): a snapshot of thousands of skills keeps no second copy of every path.
  std::vector<std::size_t> by_path;
  std::map<std::string, PiNameEntry> by_name;
};

// The skill of the snapshot at this canonical path (the first one found there), or none.
const PiSkill* pi_discovered_skill(const PiDiscovery& discovery,
                                   const std::filesystem::path& canonical);

// Whether files directly inside a scanned folder, and files deeper down, count as skills.
enum class FilesHere : std::uint8_t { Off, On };
enum class FilesDeeper : std::uint8_t { Off, On };

// ---- shared checks ------------------------------------------------------------------------

Result<std::vector<std::string>, LibraryError> pi_skills_list_read(
    const contracts::json::Value& array);
LibraryError pi_skill_read_error(const platform::PlatformError& error);
LibraryError agent_folder_read_error(const platform::PlatformError& error);
// The positions of the selected candidates: include entries (plain), exclude ("!"), force-include
// ("+") and force-exclude ("-"), signs removed; `names` and `paths` say whether an entry names a
// candidate by name or path and by path only.
struct PiFilterLists {
  std::vector<std::string> include, exclude, force_include, force_exclude;
};
template <typename NameMatch, typename PathMatch>
std::vector<std::size_t> pi_package_skills_select(std::size_t candidates,
                                                  const PiFilterLists& lists, NameMatch names,
                                                  PathMatch paths) {
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < candidates; ++i) {
    auto any = [&](const std::vector<std::string>& list, auto match) {
      for (const std::string& entry : list) {
        if (match(entry, i)) return true;
      }
      return false;
    };
    bool pass = (lists.include.empty() || any(lists.include, names)) && !any(lists.exclude, names);
    if (!pass) pass = any(lists.force_include, paths);
    if (pass && !any(lists.force_exclude, paths)) selected.push_back(i);
  }
  return selected;
}

// ---- discovery ----------------------------------------------------------------------------

Result<PiDiscovery, LibraryError> pi_discovery_read(const std::filesystem::path& home);
// The same discovery, keeping what it read of each skill file into `kept`, by resolved path.
Result<PiDiscovery, LibraryError> pi_discovery_read_keeping(const std::filesystem::path& home,
                                                            SkillMdBytesReads& kept);
// The discovery a switch of one skill of the shared library rewrites from: Pi's settings and its
// own sources scanned as Pi does, and of the shared library only that skill's file (its front
// matter unread). Only for a skill the shared library reaches at that one path, whose state a
// whole discovery has just given; the states of other skills are not in it.
Result<PiDiscovery, LibraryError> pi_discovery_read_for_one_shared_skill(
    const std::filesystem::path& home, const std::filesystem::path& shared_skill_md);
Result<void, LibraryError> pi_source_scan(const std::filesystem::path& path,
                                          const std::filesystem::path& root, FilesHere here,
                                          FilesDeeper deeper, std::vector<std::string>& visited,
                                          std::size_t& budget, std::vector<PiSkill>& found);
bool pi_entry_matches(std::string_view text, const std::filesystem::path& skill_path,
                      const std::filesystem::path& source_root, const std::filesystem::path& home);

// ---- packages -----------------------------------------------------------------------------

bool path_component_safe(std::string_view text);
std::optional<PiPackage> pi_package_parse(const contracts::json::Value& entry,
                                          const std::filesystem::path& settings_folder,
                                          const std::filesystem::path& home);
std::vector<PiPackage> pi_packages_read(const contracts::json::Value& settings,
                                        const std::filesystem::path& home);
struct PiPackageManifest {
  std::vector<std::filesystem::path> skill_paths;
  std::vector<std::string> entries;
};
Result<PiPackageManifest, LibraryError> pi_package_manifest(const PiPackage& package,
                                                            const std::filesystem::path& home);
// The selected skills, or none when an entry is a pattern this model does not evaluate.
std::optional<std::vector<std::size_t>> pi_package_filter(const std::vector<PiSkill>& skills,
                                                          const std::vector<std::string>& entries,
                                                          const std::filesystem::path& folder,
                                                          const std::filesystem::path& home);
void pi_package_skills_resolve(PiPackage& package, const std::filesystem::path& home);
std::vector<SkillSource> pi_package_sources(const std::filesystem::path& home);

// ---- states and switching -----------------------------------------------------------------

Result<std::string, LibraryError> pi_skill_state(const PiDiscovery& discovery,
                                                 const std::filesystem::path& skill);
struct PiPackageState {
  std::string package;
  Result<std::string, LibraryError> state;
};
std::optional<PiPackageState> pi_package_skill_state(const PiDiscovery& discovery,
                                                     const std::filesystem::path& skill);
Result<AgentSettingsFile, LibraryError> pi_availability_set(
    PiDiscovery discovery, const std::filesystem::path& skill, AgentSwitch to,
    const std::vector<std::filesystem::path>& extra_folders);
// Pi's settings as a switch of this skill of the library leaves them; `entry` is the skill's
// record as a listing has just given it (the switch was found allowed on it).
Result<AgentSettingsFile, LibraryError> pi_one_skill_switch_edit(const std::filesystem::path& home,
                                                                 const ManagedSkill& entry,
                                                                 AgentSwitch to);
// The state the skill's own "+" or "-" entry in Pi's settings gives it ("on" or "off"), or none
// when no such entry names it; after a switch of the skill, the state Pi sees.
std::optional<std::string> pi_state_of_own_entries(const std::filesystem::path& home,
                                                   const std::filesystem::path& shared_skill_md);
bool pi_skill_has_entry(const PiDiscovery& discovery, const std::filesystem::path& skill);

// The Pi settings document that keeps the skill's own "+" or "-" entry at its new path; none
// when no entry names it.
Result<std::optional<AgentSettingsFile>, LibraryError> pi_move_carry_over(
    const std::filesystem::path& home, const std::filesystem::path& old_skill,
    const std::filesystem::path& new_skill,
    const std::vector<std::filesystem::path>& extra_folders);

}  // namespace kestrom::core
