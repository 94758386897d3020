// The fixed picture of how agent folders reach the shared library, for the setup report and its
// repair plan. Only the connection rows read the file system, and only to ask what is there.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrom/core/skills.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/setup_actions.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "setup/folder_connections.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
using Path = std::filesystem::path;

namespace {

// Follows links; any failure counts as absent.
bool exists_following_links(const Path& path) {
  // A link whose target is gone therefore gives false although the link itself is still there,
  // which is how connection_row tells a broken link from a working one.
  return platform::path_resolve(path.native()).has_value();
}

// Tries three cases in order: a symbolic link, Codex with the shared library present, then a plain
// look at the folder. The order matters, since a Codex folder that is a link must be described by
// its link, broken or not, before the shared library can answer for it.
FolderConnectionRow connection_row(const Path& shared, const LabelledFolder& pair) {
  FolderConnectionRow row{pair.label, pair.folder, {}, false};
  auto details = platform::path_entry_details(pair.folder.native());
  if (details && *details && (*details)->symbolic_link) {
    // A link whose target text cannot be read falls through to the later cases instead of failing
    // the report.
    if (auto target = platform::path_link_target(pair.folder.native())) {
      row.connected = exists_following_links(pair.folder);
      row.description = row.connected ? texts::directory_link_to(*target)
                                      : texts::broken_directory_link_to(*target);
      return row;
    }
  }
  // Codex reads the shared library itself, so its own folder needs no link to it.
  if (pair.label == texts::kLocationCodex && exists_following_links(shared)) {
    row.description = texts::kCodexReadsShared;
    row.connected = true;
    return row;
  }
  // For a folder that is not a link, connected says no more than that the path resolves; its
  // description points to the further checks.
  row.connected = exists_following_links(pair.folder);
  row.description = row.connected ? texts::kFolderCheckedBelow : texts::kNotConnectedYet;
  return row;
}

// Compares component by component, so "a/./b" and "a/b" name the same place, which a comparison of
// the raw text would miss.
bool same(const Path& a, const Path& b) { return path_components_equal(a, b); }

// The same_action overloads cover the forms of SetupAction. The visit in setup_action_planned is
// compiled for every form, so a new one needs its own overload here before the code builds.
bool same_action(const contracts::SetupDirectory& a, const contracts::SetupDirectory& b) {
  return same(a.path, b.path);
}
bool same_action(const contracts::SetupLink& a, const contracts::SetupLink& b) {
  return same(a.link, b.link) && same(a.target, b.target);
}
// The link's path alone decides, so two removals of one link are the same action.
bool same_action(const contracts::SetupUnlink& a, const contracts::SetupUnlink& b) {
  return same(a.link, b.link);
}
bool same_action(const contracts::SetupMove& a, const contracts::SetupMove& b) {
  return same(a.from, b.from) && same(a.to, b.to);
}
// The agents must match too: the same folder offered to other agents is a different action.
bool same_action(const contracts::SetupAvailability& a, const contracts::SetupAvailability& b) {
  return same(a.folder, b.folder) && a.agents == b.agents;
}

}  // namespace

Path shared_library_path(const Path& home) { return home / texts::kSharedLibraryFolder; }

std::vector<Path> agent_settings_files(const Path& home) {
  std::vector<Path> files;
  for (const AgentDescriptor* agent : agent_table()) {
    for (auto& file : agent->settings_files(home)) files.push_back(std::move(file));
  }
  return files;
}

// Lists the personal store and the shared library first, then the agents' own sources in table
// order. The first two carry the same location label, but the shared library alone names Codex as
// a reader, while the personal store names no agent.
std::vector<SkillSource> agent_roots_describe(const Path& home) {
  std::vector<SkillSource> roots{
      skill_source_new(home / texts::kPersonalStoreFolder, std::string(texts::kLocationShared), {},
                       SkillSourceKind::None),
      skill_source_new(shared_library_path(home), std::string(texts::kLocationShared),
                       {std::string(texts::kCodexId)}, SkillSourceKind::None),
  };
  for (const AgentDescriptor* agent : agent_table()) {
    for (auto& source : agent->skill_sources(home)) roots.push_back(std::move(source));
  }
  return roots;
}

std::vector<AgentRootListing> agent_roots_reported() {
  std::vector<AgentRootListing> roots;
  for (const AgentHomeFolder& root : agent_home_folders_reported()) {
    roots.push_back({std::string(root.agent), std::string(root.folder)});
  }
  return roots;
}

std::vector<contracts::json::Value> agent_root_rows(const Path& home,
                                                    std::span<const AgentRootListing> roots,
                                                    std::span<const std::set<std::string>> copies) {
  using contracts::json::Value;
  std::vector<Value> rows;
  rows.reserve(roots.size());
  for (const AgentRootListing& root : roots) {
    // Each set stands for one copy, so a copy counts at most once per agent. With the copies {a},
    // {a, b} and {}, agent a gets 2, agent b gets 1 and an agent in none of them gets 0.
    const auto usable = std::count_if(copies.begin(), copies.end(), [&](const auto& agents) {
      return agents.contains(root.agent);
    });
    Value row = Value::object();
    row.set(std::string(texts::kAvailableCopiesKey),
            Value::unsigned_integer(static_cast<std::uint64_t>(usable)));
    // The root's folder has to be relative, because joining an absolute path would discard home.
    row.set(std::string(texts::kHasConfigurationKey),
            Value::boolean(exists_following_links(home / root.folder)));
    row.set(std::string(texts::kNameKey), Value::string(root.agent));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<FolderConnectionRow> folder_connection_rows(const Path& shared,
                                                        std::span<const LabelledFolder> folders) {
  std::vector<FolderConnectionRow> rows;
  rows.reserve(folders.size());
  for (const auto& pair : folders) rows.push_back(connection_row(shared, pair));
  return rows;
}

// Looks for an equal action anywhere in the plan, regardless of position; an empty plan gives
// false.
bool setup_action_planned(const contracts::SetupAction& action,
                          std::span<const contracts::SetupAction> planned) {
  for (const auto& other : planned) {
    // Must come before the visit: std::get on a variant that holds another form throws.
    if (action.index() != other.index()) continue;
    const bool equal = std::visit(
        [&](const auto& a) {
          using Form = std::decay_t<decltype(a)>;
          return same_action(a, std::get<Form>(other));
        },
        action);
    if (equal) return true;
  }
  return false;
}

}  // namespace kestrom::core
