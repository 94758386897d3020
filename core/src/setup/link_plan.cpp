// The plan of a group placement's links and the checks that guard every group link change.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/names.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
using Path = std::filesystem::path;

namespace {

// Decides which links a group's skills need in the agents' folders, and refuses a change when
// those folders lead to unexpected places. The two checks only compare paths and return errors,
// while group_link_plan turns each entry's choices into links and a list of SKILL.md files to
// switch off for Codex. The starting choices come from group_agents_for_placement, and
// agent_sees_group_skill asks the disk whether a skill can be reached. Folders are compared after
// their links are followed, so an agent folder that links to the shared one is treated as the
// shared one.
constexpr std::string_view kClaudeId = "claude";
constexpr std::string_view kCodexId = "codex";

}  // namespace

// A configuration without text gives an empty string, so the caller sees no difference between an
// absent and an empty one. Only a failed read is an error.
Result<std::string, LibraryError> codex_config_bytes_read(const Path& home) {
  auto text = codex_config_text_read(codex_config_file(home));
  if (!text) {
    return unexpected(
        LibraryError::unsupported(texts::codex_configuration_error(text.error().message())));
  }
  return text->value_or(std::string());
}

// Starts with an empty memo, so the paths are resolved afresh on this call. A caller that checks
// several times can pass its own memo to the other overload.
Result<void, LibraryError> agent_roots_check(const Path& home,
                                             std::span<const GroupLinkEntry> entries,
                                             std::span<const contracts::AgentLink> recorded) {
  AgentRootsResolved once;
  return agent_roots_check(home, entries, recorded, once);
}

// Fills `resolved` on first use and never refreshes it. A memo kept across a change to one of
// these folders would still answer with the old place.
Result<void, LibraryError> agent_roots_check(const Path& home,
                                             std::span<const GroupLinkEntry> entries,
                                             std::span<const contracts::AgentLink> recorded,
                                             AgentRootsResolved& resolved) {
  if (!resolved.home) {
    auto found = platform::path_resolve(home.native());
    if (!found) return unexpected(input_error_from_io(found.error().message()));
    resolved.home = Path(*found);
  }
  // Resolves a path on its first request and hands back a reference into the memo on later ones.
  const auto lenient_once = [&resolved](const Path& path) -> const Path& {
    auto known = resolved.lenient.find(path);
    if (known == resolved.lenient.end()) {
      known = resolved.lenient.emplace(path, core::canonicalize_lenient(path)).first;
    }
    return known->second;
  };
  const Path& resolved_home = *resolved.home;
  const Path shared_root = resolved_home / kSharedRelative;
  const Path claude_root = resolved_home / kClaudeRelative;
  // Either of the two may be a link to the other, and nothing else.
  for (std::string_view relative : {kSharedRelative, kClaudeRelative}) {
    const Path given = home / relative;
    const Path& lenient = lenient_once(given);
    // The places compared with are the resolved home plus the fixed relative paths, not followed
    // any further. A Claude folder that links to the shared folder passes, and one that links to
    // /other/skills is refused.
    if (!path_components_equal(lenient, shared_root) &&
        !path_components_equal(lenient, claude_root)) {
      return unexpected(
          LibraryError::unsupported(texts::leads_outside_agent_roots(given.string())));
    }
  }
  for (const AgentDescriptor* agent : agent_table()) {
    // Claude's folder was already tested in the loop above.
    if (agent->id() == kClaudeId) continue;
    const auto folder = agent->symlink_folder(home);
    if (!folder) continue;
    bool in_use = false;
    // A folder counts as in use when an entry chooses its agent or a recorded link lies under it.
    // A folder that is not in use may lead anywhere without blocking the change.
    for (const auto& entry : entries) in_use = in_use || chosen_on(entry.choices, agent->id());
    for (const auto& link : recorded) in_use = in_use || path_starts_with(link.link, *folder);
    if (!in_use) continue;
    const Path& lenient = lenient_once(*folder);
    // Another agent's folder may be its own place or a link to the shared folder, but not a link
    // to Claude's.
    if (!path_components_equal(lenient, resolved_home / agent->skills_dir()) &&
        !path_components_equal(lenient, shared_root)) {
      return unexpected(
          LibraryError::unsupported(texts::leads_outside_agent_roots(folder->string())));
    }
  }
  // The Codex configuration is tested whatever the choices are, and must sit at its usual place
  // under the resolved home.
  if (!path_components_equal(lenient_once(codex_config_file(home)),
                             codex_config_file(resolved_home))) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexConfigOutsideRoots)));
  }
  return {};
}

// With Codex on, the skill's link goes into the shared folder, where an agent that is switched off
// would see it too if its own folder leads there. Codex on, Claude off and Claude's folder linked
// to the shared one is refused; with Codex off there is nothing to test.
Result<void, LibraryError> shared_folder_choice_check(const Path& home,
                                                      const AgentChoices& choices) {
  if (!chosen_on(choices, kCodexId)) return {};
  const Path shared = platform::path_resolved_or_given((home / kSharedRelative).native());
  for (const AgentDescriptor* agent : agent_table()) {
    const auto folder = agent->symlink_folder(home);
    if (!folder || chosen_on(choices, agent->id())) continue;
    if (!path_components_equal(platform::path_resolved_or_given(folder->native()), shared))
      continue;
    if (agent->id() == kClaudeId) {
      return unexpected(LibraryError::unsupported(std::string(texts::kClaudeReadsSharedFolder)));
    }
    return unexpected(
        LibraryError::unsupported(texts::agent_reads_shared_folder(agent->display_name())));
  }
  return {};
}

// Reads the agents' folders once, then goes through the entries. An entry gets at most one link in
// the shared folder, plus one for each chosen agent with a separate folder.
GroupLinkPlan group_link_plan(const Path& home, std::span<const GroupLinkEntry> entries) {
  struct AgentFolder {
    Path folder;
    std::string id;
    bool is_shared = false;
    bool is_directory = false;
    Path lenient;  // the folder's links resolved once, not again for every entry
  };
  const Path shared = platform::path_resolved_or_given((home / kSharedRelative).native());
  std::vector<AgentFolder> folders;
  for (const AgentDescriptor* agent : agent_table()) {
    const auto folder = agent->symlink_folder(home);
    if (!folder) continue;
    folders.push_back(
        {*folder, std::string(agent->id()),
         path_components_equal(platform::path_resolved_or_given(folder->native()), shared),
         platform::path_is_folder_following(folder->native()), canonicalize_lenient(*folder)});
  }
  const Path shared_lenient = canonicalize_lenient(home / kSharedRelative);
  GroupLinkPlan plan;
  for (const auto& entry : entries) {
    bool needs_shared = chosen_on(entry.choices, kCodexId);
    for (const auto& agent : folders) {
      // Another agent reads the shared folder only once its own folder is there.
      if (agent.is_shared && chosen_on(entry.choices, agent.id) &&
          (agent.id == kClaudeId || agent.is_directory)) {
        needs_shared = true;
      }
    }
    if (needs_shared) {
      // Codex reads the shared folder, so a link placed there for another agent would also show
      // the skill to Codex. With Claude on, Codex off and Claude's folder linked to the shared
      // one, the link is planned and the skill's SKILL.md is listed in codex_off.
      if (!chosen_on(entry.choices, kCodexId)) plan.codex_off.push_back(entry.folder / "SKILL.md");
      plan.links.push_back({shared_lenient / entry.install_name, entry.folder, std::nullopt});
    }
    for (const auto& agent : folders) {
      // The shared link above already serves these agents; a second link would name the same place
      // again.
      if (agent.is_shared || !chosen_on(entry.choices, agent.id)) continue;
      // An agent other than Claude gets no link while its folder is absent, and no error says so.
      // Claude's link is planned even then.
      if (agent.id != kClaudeId && !agent.is_directory) continue;
      plan.links.push_back({agent.lenient / entry.install_name, entry.folder, std::nullopt});
    }
  }
  return plan;
}

// Without recorded choices each agent that supports the toggle starts as on. The result still says
// false for an agent whose folder is not there.
std::map<std::string, bool> group_agents_for_placement(
    const Path& home, const std::optional<AgentChoices>& recorded) {
  AgentChoices choices;
  if (recorded) {
    choices = *recorded;
  } else {
    for (const AgentDescriptor* agent : agent_table()) {
      if (agent->supports_group_toggle()) choices[std::string(agent->id())] = true;
    }
  }
  std::map<std::string, bool> result;
  for (const AgentDescriptor* agent : agent_table()) {
    if (!agent->supports_group_toggle()) continue;
    // An agent without a link folder is judged by the shared folder.
    const Path folder = agent->symlink_folder(home).value_or(home / kSharedRelative);
    result[std::string(agent->id())] =
        platform::path_is_folder_following(folder.native()) && chosen_on(choices, agent->id());
  }
  return result;
}

// Follows the link at the agent's place and compares where it ends with the skill's real folder. A
// link of the right name that leads to another folder counts as not seen.
bool agent_sees_group_skill(const Path& home, const AgentDescriptor& agent,
                            std::string_view install_name, const Path& folder) {
  auto resolved_folder = platform::path_resolve(folder.native());
  if (!resolved_folder) return false;
  const auto link_folder = agent.symlink_folder(home);
  const Path place = canonicalize_lenient(link_folder.value_or(home / kSharedRelative)) /
                     std::string(install_name);
  auto reached = platform::path_resolve(place.native());
  if (!reached || !path_components_equal(Path(*reached), Path(*resolved_folder))) return false;
  if (link_folder) return true;
  // Through the shared library only Codex can still have the skill switched off.
  auto off = codex_skill_entries_read(home, folder / "SKILL.md");
  // Only an entry that was read and says off hides the skill; a configuration that cannot be read
  // counts as not switched off.
  return !(off && *off);
}

}  // namespace kestrom::core
