// Choices of freshly installed personal skills: the sync run lists the skills it placed that
// have no recorded choices yet, and records for each one what the agents' folders already show,
// linking it where an agent's folder has room for it.
#include <algorithm>
#include <set>
#include <string_view>

#include "agents/texts.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/agent_steps.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/resolution_memo.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
using Path = std::filesystem::path;
using contracts::json::Value;

namespace {

std::optional<Path> resolved(const Path& path) {
  auto canonical = platform::canonical_path_of(path.native());
  if (!canonical) return std::nullopt;
  return Path(*canonical);
}

}  // namespace

Result<std::vector<FreshSkill>, LibraryError> agent_availability_fresh_read(
    EngineState& engine, const Path& home, FreshSkillsListed listed) {
  KESTROM_TRY_ASSIGN(const std::string shared,
                     path_to_text(canonicalize_lenient(shared_library_folder(home))));
  KESTROM_TRY_ASSIGN(const std::string store,
                     path_to_text(canonicalize_lenient(personal_store_folder(home))));
  // Fresh installs that completed under one of the two folders, never adopted or rebound.
  const SqlValue params[] = {shared, store, identity_event::kSkillAdopted,
                             identity_event::kSkillRebound};
  KESTROM_TRY_ASSIGN(
      auto rows, listed == FreshSkillsListed::All
                     ? library_rows::fresh_installed_skills_read(engine.store(), params)
                     : library_rows::fresh_installed_skills_with_meta_read(engine.store(), params));
  std::vector<FreshSkill> out;
  for (const auto& row : rows) {
    FreshSkill skill;
    KESTROM_TRY_ASSIGN(skill.local_id, row.text(0));
    KESTROM_TRY_ASSIGN(std::optional<std::string> document, row.optional_text(1));
    skill.meta.emplace();
    if (document) {
      auto meta = contracts::skill_meta_from_json(*document);
      // Only a readable record with an `agents` member holds choices; even an empty object does.
      if (meta && meta->agents) continue;
      // Only an object is a stored record; anything else is left for the reconcile to report.
      const std::size_t first = document->find_first_not_of(" \t\r\n");
      if (!meta || first == std::string::npos || (*document)[first] != '{') {
        skill.meta.reset();
      } else {
        skill.meta = std::move(*meta);
      }
    }
    // A place that does not read as text is left for the reconcile too, which meets it again.
    auto root = row.text(2);
    auto name = row.text(3);
    if (root && name) {
      skill.root = std::move(*root);
      skill.name = std::move(*name);
    } else {
      skill.meta.reset();
    }
    out.push_back(std::move(skill));
  }
  return out;
}

Result<std::vector<std::string>, LibraryError> agent_availability_view(EngineState& engine,
                                                                       const Path& home) {
  KESTROM_TRY_ASSIGN(std::vector<FreshSkill> fresh, agent_availability_fresh_read(engine, home));
  std::vector<std::string> out;
  out.reserve(fresh.size());
  for (FreshSkill& skill : fresh) out.push_back(std::move(skill.local_id));
  return out;
}

namespace {

// Whether an agent can report a link under the home resolved as `resolved_home`: with none, every
// reconcile finds nothing to record whatever the skill's folder.
bool agent_links_possible(const std::optional<Path>& resolved_home) {
  return resolved_home &&
         std::any_of(agent_table().begin(), agent_table().end(), [&](const AgentDescriptor* agent) {
           return agent->link_state_possible(*resolved_home);
         });
}

// What the agents' folders show of one fresh skill: the states of the agents that report it and
// the folder and name they link.
struct FreshAvailability {
  std::vector<AgentLinkState> states;
  std::vector<std::string> reporting;
  Path folder;
  std::string name;
  bool in_store = false;
};

// The availability to record for the skill, or none when there is nothing to record. `recorded`
// gives the skill's recorded folder; it is asked only once the metadata and the home allow a
// record, so a skill with choices never needs its row.
template <typename RecordedFolder>
Result<std::optional<FreshAvailability>, LibraryError> fresh_availability_find(
    const Path& home, const contracts::SkillMeta& meta, RecordedFolder&& recorded) {
  if (meta.agents || meta.active == false) return std::optional<FreshAvailability>();
  const auto resolved_home = resolved(home);
  if (!resolved_home) return std::optional<FreshAvailability>();
  const Path shared = canonicalize_lenient(shared_library_folder(home));
  // A redirected shared folder would make the agents' entries name another place.
  if (!path_components_equal(shared_library_folder(*resolved_home), shared)) {
    return std::optional<FreshAvailability>();
  }
  KESTROM_TRY_ASSIGN(const Path recorded_folder, recorded());
  const auto folder = resolved(recorded_folder);
  if (!folder) return std::optional<FreshAvailability>();

  FreshAvailability found;
  found.folder = *folder;
  found.in_store = path_components_equal(folder->parent_path(),
                                         canonicalize_lenient(personal_store_folder(home)));
  if (found.in_store) {
    if (!meta.install_name || meta.install_name->empty() ||
        !resolves_same(shared / *meta.install_name, *folder)) {
      return std::optional<FreshAvailability>();
    }
    found.name = *meta.install_name;
  } else if (path_components_equal(folder->parent_path(), shared)) {
    found.name = folder->filename().string();
    if (!contracts::is_valid_utf8(found.name)) return std::optional<FreshAvailability>();
  } else {
    return std::optional<FreshAvailability>();
  }

  for (const AgentDescriptor* agent : agent_table()) {
    if (auto state = agent->link_state(home, *resolved_home, *folder, found.name)) {
      found.states.push_back(std::move(*state));
      found.reporting.emplace_back(agent->id());
    }
  }
  if (found.states.empty()) return std::optional<FreshAvailability>();
  return std::optional<FreshAvailability>(std::move(found));
}

}  // namespace

Result<bool, LibraryError> agent_availability_reconcile(EngineState& engine, const Path& home,
                                                        std::string_view local_id) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), local_id));
  KESTROM_TRY_ASSIGN(std::optional<FreshAvailability> found,
                     fresh_availability_find(
                         home, meta, [&] { return skill_folder_path(engine.store(), local_id); }));
  if (!found) return false;

  Value choices = Value::object();
  choices.set(std::string(texts::kClaude), Value::boolean(false));
  // A configuration that cannot be read leaves Codex on: it has not switched the skill off.
  auto codex_off = codex_skill_entries_read(home, found->folder / "SKILL.md");
  choices.set(std::string(texts::kCodex), Value::boolean(!(codex_off && *codex_off)));
  for (const std::string& id : found->reporting) choices.set(id, Value::boolean(true));
  meta.agents = std::move(choices);
  KESTROM_TRY(claude_connect_step(
      engine, ClaudeConnect{std::move(found->states), found->folder,
                            found->in_store ? LinkRecording::Record : LinkRecording::Skip, home,
                            std::string(local_id), std::move(meta)}));
  return true;
}

bool agent_availability_unrecorded_settled(EngineState& engine, const Path& home) {
  // The same two looks as agent_availability_settled, which then settles every skill whose
  // record reads, and the defaults of a skill without a row always do.
  return journals_require_settled(engine) && !agent_links_possible(resolved(home));
}

Result<std::set<std::string, std::less<>>, LibraryError> agent_availability_settled(
    EngineState& engine, const Path& home, std::span<const FreshSkill> skills) {
  std::set<std::string, std::less<>> settled;
  // Unsettled journals make every reconcile fail; the caller meets that failure there.
  if (!journals_require_settled(engine)) return settled;
  // Nothing below changes a folder, link or file, so each is examined and read once.
  const platform::ResolutionMemo resolutions;
  const platform::FileReadMemo reads;
  // The agents are asked once rather than once per skill.
  const bool links_possible = agent_links_possible(resolved(home));
  for (const FreshSkill& skill : skills) {
    if (!skill.meta) continue;
    if (!links_possible) {
      settled.insert(skill.local_id);
      continue;
    }
    auto found = fresh_availability_find(home, *skill.meta, [&]() -> Result<Path, LibraryError> {
      return Path(skill.root) / skill.name;
    });
    if (found && !*found) settled.insert(skill.local_id);
  }
  return settled;
}

}  // namespace kestrom::core
