// The discovery census over an inventory listing: what each reported agent can use, how many
// copies and names there are, and the folder links that are broken.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/discovery_census.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/names.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace {

// Names count as one after trimming and lower-casing.
std::string census_name_key(std::string_view name) {
  return name_compare_key(detail::trim_white_space(name));
}

}  // namespace

LibraryDiscovery agent_roots_list(const Path& home, std::span<const ManagedSkill> entries,
                                  std::span<const std::string> warnings) {
  LibraryDiscovery census;
  for (const AgentHomeFolder& agent : agent_home_folders_reported()) {
    AgentRootSummary summary{std::string(agent.agent),
                             platform::path_is_folder_following((home / agent.folder).native()), 0};
    for (const auto& entry : entries) {
      if (entry.agents.contains(summary.name)) ++summary.available_copies;
    }
    census.agents.push_back(std::move(summary));
  }
  std::map<std::string, std::uint64_t> names;
  for (const auto& entry : entries) {
    ++census.copies;
    ++names[census_name_key(entry.name)];
    if (entry.managed == "none") ++census.personal_copies;
  }
  census.managed_copies = census.copies - census.personal_copies;
  for (const auto& entry : entries) {
    if (entry.managed == "none" && entry.agents.contains("claude") &&
        entry.agents.contains("codex")) {
      ++census.shared_copies;
    }
  }
  std::set<std::string> issues(warnings.begin(), warnings.end());
  for (const SkillSource& source : agent_roots_describe(home)) {
    if (!platform::path_is_link(source.folder.native())) continue;
    if (platform::path_exists_following(source.folder.native())) continue;
    issues.insert(texts::broken_folder_link(source.label, source.folder.string()));
  }
  census.skills = names.size();
  for (const auto& [name, count] : names) {
    if (count >= 2) ++census.duplicates;
  }
  // A set keeps them sorted by bytes and each once.
  census.issues.assign(issues.begin(), issues.end());
  return census;
}

json::Value library_discovery_json(const LibraryDiscovery& census) {
  json::Value agents = json::Value::array();
  for (const auto& agent : census.agents) {
    json::Value item = json::Value::object();
    item.set("name", json::Value::string(agent.name));
    item.set("hasConfiguration", json::Value::boolean(agent.has_configuration));
    item.set("availableCopies", json::Value::unsigned_integer(agent.available_copies));
    agents.as_array().push_back(std::move(item));
  }
  json::Value issues = json::Value::array();
  for (const auto& issue : census.issues) issues.as_array().push_back(json::Value::string(issue));
  json::Value out = json::Value::object();
  out.set("agents", std::move(agents));
  out.set("skills", json::Value::unsigned_integer(census.skills));
  out.set("copies", json::Value::unsigned_integer(census.copies));
  out.set("personalCopies", json::Value::unsigned_integer(census.personal_copies));
  out.set("managedCopies", json::Value::unsigned_integer(census.managed_copies));
  out.set("sharedCopies", json::Value::unsigned_integer(census.shared_copies));
  out.set("duplicates", json::Value::unsigned_integer(census.duplicates));
  out.set("issues", std::move(issues));
  return out;
}

}  // namespace kestrom::core
