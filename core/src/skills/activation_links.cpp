// Where a personal skill is linked when it is activated.
#include <algorithm>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {

// Builds the list of paths at which a personal skill should be linked, starting with the one in
// the shared library. It then walks the agent table and adds a path for each included agent whose
// own link folder is not the shared library. A recorded yes or no in the skill's meta decides
// whether an agent is included, and otherwise the agent's configured state does. The function only
// computes paths and creates nothing.
std::vector<std::filesystem::path> activation_link_paths(const std::filesystem::path& home,
                                                         std::string_view install_name,
                                                         const contracts::SkillMeta& meta) {
  const std::filesystem::path shared = canonicalize_lenient(shared_library_folder(home));
  std::vector<std::filesystem::path> out{shared_library_folder(home) / install_name};
  const contracts::json::Value* choices =
      meta.agents && meta.agents->is_object() ? &*meta.agents : nullptr;
  for (const AgentDescriptor* agent : agent_table()) {
    const auto own = agent->symlink_folder(home);
    if (!own) continue;
    // An agent whose folder is the shared library sees the skill through it already.
    if (path_components_equal(canonicalize_lenient(*own), shared)) continue;
    bool include = false;
    const contracts::json::Value* choice =
        choices != nullptr ? choices->find(agent->id()) : nullptr;
    // A choice that is missing or not a boolean counts as no choice, so the agent's setup decides.
    if (choice != nullptr && choice->is_bool()) {
      include = choice->as_bool();
    } else {
      include = agent->configured(home);
    }
    if (!include) continue;
    std::filesystem::path path = *own / install_name;
    // Two agents may share one folder; their common path is listed once.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const std::filesystem::path& p) {
      return path_components_equal(p, path);
    });
    if (!seen) out.push_back(std::move(path));
  }
  return out;
}

std::string install_name_for(const contracts::SkillMeta& meta, std::string_view display_name) {
  return install_name_for(meta.install_name, display_name);
}

}  // namespace kestrom::core
