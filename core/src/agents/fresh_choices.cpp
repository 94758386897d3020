// Choices of freshly installed personal skills: the sync run lists the skills it placed that
// have no recorded choices yet, and records for each one what the agents' folders already show,
// linking it where an agent's folder has room for it.
#include "agents/texts.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/agent_steps.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "library/rows.hpp"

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

Result<std::vector<std::string>, LibraryError> agent_availability_view(EngineState& engine,
                                                                       const Path& home) {
  KESTROM_TRY_ASSIGN(const std::string shared,
                     path_to_text(canonicalize_lenient(shared_library_folder(home))));
  KESTROM_TRY_ASSIGN(const std::string store,
                     path_to_text(canonicalize_lenient(personal_store_folder(home))));
  // Fresh installs that completed under one of the two folders, never adopted or rebound.
  const SqlValue params[] = {shared, store, identity_event::kSkillAdopted,
                             identity_event::kSkillRebound};
  KESTROM_TRY_ASSIGN(auto rows, library_rows::fresh_installed_skills_read(engine.store(), params));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    KESTROM_TRY_ASSIGN(std::string local_id, row.text(0));
    KESTROM_TRY_ASSIGN(std::optional<std::string> document, row.optional_text(1));
    // Only a readable record with an `agents` member holds choices; even an empty object does.
    if (document) {
      auto meta = contracts::skill_meta_from_json(*document);
      if (meta && meta->agents) continue;
    }
    out.push_back(std::move(local_id));
  }
  return out;
}

Result<bool, LibraryError> agent_availability_reconcile(EngineState& engine, const Path& home,
                                                        std::string_view local_id) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), local_id));
  if (meta.agents || meta.active == false) return false;
  const auto resolved_home = resolved(home);
  if (!resolved_home) return false;
  const Path shared = canonicalize_lenient(shared_library_folder(home));
  // A redirected shared folder would make the agents' entries name another place.
  if (!path_components_equal(shared_library_folder(*resolved_home), shared)) return false;
  KESTROM_TRY_ASSIGN(const Path recorded, skill_folder_path(engine.store(), local_id));
  const auto folder = resolved(recorded);
  if (!folder) return false;

  const bool in_store = path_components_equal(folder->parent_path(),
                                              canonicalize_lenient(personal_store_folder(home)));
  std::string name;
  if (in_store) {
    if (!meta.install_name || meta.install_name->empty() ||
        !resolves_same(shared / *meta.install_name, *folder)) {
      return false;
    }
    name = *meta.install_name;
  } else if (path_components_equal(folder->parent_path(), shared)) {
    name = folder->filename().string();
    if (!contracts::is_valid_utf8(name)) return false;
  } else {
    return false;
  }

  std::vector<AgentLinkState> states;
  std::vector<std::string> reporting;
  for (const AgentDescriptor* agent : agent_table()) {
    if (auto state = agent->link_state(home, *resolved_home, *folder, name)) {
      states.push_back(std::move(*state));
      reporting.emplace_back(agent->id());
    }
  }
  if (states.empty()) return false;

  Value choices = Value::object();
  choices.set(std::string(texts::kClaude), Value::boolean(false));
  // A configuration that cannot be read leaves Codex on: it has not switched the skill off.
  auto codex_off = codex_skill_entries_read(home, *folder / "SKILL.md");
  choices.set(std::string(texts::kCodex), Value::boolean(!(codex_off && *codex_off)));
  for (const std::string& id : reporting) choices.set(id, Value::boolean(true));
  meta.agents = std::move(choices);
  KESTROM_TRY(claude_connect_step(
      engine, ClaudeConnect{std::move(states), *folder,
                            in_store ? LinkRecording::Record : LinkRecording::Skip, home,
                            std::string(local_id), std::move(meta)}));
  return true;
}

}  // namespace kestrom::core
