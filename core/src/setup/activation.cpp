// Activation of personal store skills: "Activate skill" links the skill for its agents and records
// each link as the system's own; "Deactivate skill" removes exactly the recorded links that are
// still the ones the system made, and nothing that another program or the person put there.
// Neither touches an agent's settings file: the per-agent choices stay in the skill's SkillMeta.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/activation.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/store_steps_frame.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace {

std::optional<platform::PathEntryDetails> entry_at(const Path& path) {
  auto details = platform::path_entry_details(path.native());
  if (!details || !*details) return std::nullopt;
  return **details;
}

bool contains_path(const std::vector<Path>& paths, const Path& path) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const Path& p) { return path_components_equal(p, path); });
}

// Whether any folder from `base` down to the link's parent is itself a link (an agent folder that
// aliases another folder).
std::vector<Path> aliased_folders(const Path& base, const Path& link) {
  std::vector<Path> out;
  for (const Path& folder : link_target_resolve(base, link.lexically_relative(base))) {
    if (platform::path_is_link(folder.native())) out.push_back(folder);
  }
  return out;
}

Result<void, LibraryError> activate(EngineState& engine, const Path& home,
                                    const ManagedSkill& entry, const std::string& local_id) {
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), local_id));
  const std::string install_name = install_name_for(meta, entry.name);
  KESTROM_TRY(reserved_name_check(install_name));
  const std::vector<Path> paths = activation_link_paths(home, install_name, meta);
  for (const Path& path : paths) {
    KESTROM_TRY(link_slot_check(texts::kAgentLabel, path, entry.folder));
  }
  return detail::journaled_step<void>(
      engine, texts::kTitleActivate, [&](Journal& journal) -> Result<void, LibraryError> {
        contracts::PersonalConnection connection;
        for (const Path& path : paths) {
          if (!entry_at(path)) {
            KESTROM_TRY(journal_make_owned_link(engine, journal, entry.folder, path));
          }
          // A correct link already in place is recorded again without being made again.
          if (platform::path_is_link(path.native()) && link_resolves_to(path, entry.folder)) {
            connection.links.push_back(link_object_witness(path, entry.folder));
          }
        }
        meta.install_name = install_name;
        meta.active = true;
        KESTROM_TRY(skill_meta_write(engine, journal, local_id, meta));
        return personal_agent_connection_write(engine, journal, local_id, connection);
      });
}

// The agents' choices as the inventory shows them, kept so that a later activation links the
// same agents; agents whose state the system cannot change keep what was recorded.
void choices_save(const ManagedSkill& entry, contracts::SkillMeta& meta) {
  json::Value choices =
      meta.agents && meta.agents->is_object() ? *meta.agents : json::Value::object();
  for (const AgentDescriptor* agent : agent_table()) {
    auto found = entry.agent_availability.find(std::string(agent->id()));
    if (found == entry.agent_availability.end() || !found->second.can_change) continue;
    if (found->second.state == "on" || found->second.state == "off") {
      choices.set(std::string(agent->id()), json::Value::boolean(found->second.state == "on"));
    }
  }
  if (!choices.as_object().empty()) meta.agents = std::move(choices);
}

struct RecordedLink {
  Path link;
  Path base;
};

Result<void, LibraryError> deactivate(EngineState& engine, const Path& home,
                                      const ManagedSkill& entry, const std::string& local_id) {
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), local_id));
  const std::string install_name = install_name_for(meta, entry.name);
  if (entry.active) choices_save(entry, meta);
  meta.install_name = install_name;
  meta.active = false;
  KESTROM_TRY_ASSIGN(auto recorded, personal_agent_connection_read(engine, local_id));
  const std::vector<contracts::AgentLink> owned =
      recorded ? recorded->links : std::vector<contracts::AgentLink>{};

  // Only the links the system recorded as its own are removed: a link to the skill that someone
  // else made (in the shared library or an agent folder) is not ours to take away.
  std::vector<RecordedLink> links;
  std::vector<Path> seen;
  for (const contracts::AgentLink& link : owned) {
    if (contains_path(seen, link.link)) continue;
    if (!platform::path_is_link(link.link.native()) || !link_resolves_to(link.link, entry.folder))
      continue;
    // A recorded link made again by someone else since is theirs now.
    if (link.identity) {
      const auto recorded_identity = platform::file_identity_parse(*link.identity);
      const auto current = parent_folder_identity(link.link);
      if (!recorded_identity || !current ||
          !platform::file_identity_equal(*recorded_identity, *current)) {
        return unexpected(
            LibraryError::conflict(texts::changed_while_deactivating(link.link.string())));
      }
    }
    seen.push_back(link.link);
    links.push_back({link.link, link.link.parent_path()});
  }

  // Where a link is expected but a real folder stands, the skill would stay visible: refused
  // before anything changes.
  std::vector<RecordedLink> expected;
  for (const contracts::AgentLink& link : owned)
    expected.push_back({link.link, link.link.parent_path()});
  for (const AgentDescriptor* agent : agent_table()) {
    const auto folder = agent->symlink_folder(home);
    if (folder && agent->configured(home)) expected.push_back({*folder / install_name, *folder});
  }
  for (const RecordedLink& place : expected) {
    if (path_components_equal(canonicalize_lenient(place.link), entry.folder)) continue;
    auto details = entry_at(place.link);
    if (details && !details->symbolic_link && aliased_folders(place.base, place.link).empty()) {
      return unexpected(LibraryError::unsupported(texts::independent_folder(place.link.string())));
    }
  }

  return detail::journaled_step<void>(
      engine, texts::kTitleDeactivate, [&](Journal& journal) -> Result<void, LibraryError> {
        for (const RecordedLink& link : links) {
          if (!entry_at(link.link)) continue;
          // Removing the one link must not take the skill away from the other agents that share
          // an aliased folder: the alias becomes a real folder of links first.
          for (const Path& alias : aliased_folders(link.base, link.link)) {
            KESTROM_TRY(journal_split_alias(engine, journal, alias));
          }
          if (!entry_at(link.link)) continue;
          if (!platform::path_is_link(link.link.native()) ||
              !path_components_equal(canonicalize_lenient(link.link), entry.folder)) {
            return unexpected(
                LibraryError::conflict(texts::changed_while_deactivating(link.link.string())));
          }
          KESTROM_TRY(journal_remove_link(engine, journal, link.link));
        }
        KESTROM_TRY(skill_meta_write(engine, journal, local_id, meta));
        return personal_agent_connection_write(engine, journal, local_id,
                                               contracts::PersonalConnection{});
      });
}

}  // namespace

Result<void, LibraryError> skill_active_set(EngineState& engine, const Path& home,
                                            std::string_view local_id, SkillActivity wanted) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(ManagedSkill entry, managed_skill_get(engine, home, local_id));
  if (entry.managed != "none") {
    return unexpected(LibraryError::unsupported(std::string(texts::kManagedElsewhere)));
  }
  const std::string id = entry.local_id.value_or(std::string(local_id));
  if (in_canonical_store(home, entry.folder)) {
    return wanted == SkillActivity::Active ? activate(engine, home, entry, id)
                                           : deactivate(engine, home, entry, id);
  }
  if (in_shared_library(home, entry.folder)) {
    // Every agent sees a shared-library skill already; it is never moved into the store here.
    if (wanted == SkillActivity::Active) return {};
    return unexpected(LibraryError::unsupported(std::string(texts::kSymlinkSupportNeeded)));
  }
  return unexpected(LibraryError::unsupported(std::string(texts::kMoveIntoSharedFirst)));
}

}  // namespace kestrom::core
