// The Claude and Codex switch of one skill together. Everything is read and decided first; only
// the journaled step at the end changes anything.
#include <utility>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/agents/names.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
using Path = std::filesystem::path;
using contracts::json::Value;

namespace {

constexpr std::string_view kClaudeSkills = agents_texts::kClaudeSkills;
constexpr std::string_view kSkillMd = "SKILL.md";

bool on(AgentSwitch to) { return to == AgentSwitch::On; }

// "claude" and "codex" take the wanted states; every other recorded choice stays as it was.
Value choices_with_claude_and_codex(const std::optional<Value>& recorded, AgentSwitch claude,
                                    AgentSwitch codex) {
  // A recorded value that is missing or not an object is replaced by an empty map. For example,
  // {"claude":false,"x":true} with Claude on and Codex off becomes
  // {"claude":true,"codex":false,"x":true}.
  Value choices = recorded && recorded->is_object() ? *recorded : Value::object();
  choices.set("claude", Value::boolean(on(claude)));
  choices.set("codex", Value::boolean(on(codex)));
  return choices;
}

}  // namespace

// Each check returns before the journal begins, so a refusal here needs no undo. The step at the
// end checks the Claude link again before removing it, because the disk can change in between.
Result<void, LibraryError> skill_claude_and_codex_switches_set(EngineState& engine,
                                                               const Path& home,
                                                               std::string_view local_id,
                                                               AgentSwitch claude,
                                                               AgentSwitch codex) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(const Path folder, skill_folder_path(engine.store(), local_id));
  auto canonical = platform::canonical_path_of(folder.native());
  if (!canonical) {
    return unexpected(LibraryError::conflict(texts::skill_moved(canonical.error().text())));
  }
  const Path target(*canonical);
  KESTROM_TRY_ASSIGN(const ManagedSkill skill, managed_skill_get(engine, home, local_id));
  // Only a skill in the shared library or the personal store can be switched, and one in the store
  // must also be active.
  const bool in_store = in_personal_store(home, target);
  if (!in_shared_library(home, target) && !in_store) {
    return unexpected(LibraryError::input(std::string(texts::kMoveIntoSharedLibrary)));
  }
  if (in_store && !skill.active) {
    return unexpected(LibraryError::unsupported(std::string(texts::kActivateBeforeSwitching)));
  }
  KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, skill));
  const Path claude_folder = home / Path(kClaudeSkills);
  const Path claude_link = claude_folder / link_name;
  // This path goes through the shared library rather than the canonical target, so for a skill
  // kept in the personal store the Codex entry names the shared link and not the store folder.
  const Path shared_skill_md = shared_library_folder(home) / link_name / Path(kSkillMd);
  // An empty result makes the step skip the Codex write. The step tests only whether a text is
  // present and passes the wanted state on to the writer.
  KESTROM_TRY_ASSIGN(std::optional<std::string> codex_text,
                     codex_config_update(home, shared_skill_md,
                                         on(codex) ? CodexEntryState::On : CodexEntryState::Off));

  // The canonical form cannot be had when nothing stands at the link, so points_here is false
  // then; it is therefore only used together with present.
  auto link_canonical = platform::canonical_path_of(claude_link.native());
  const bool points_here = link_canonical && path_components_equal(Path(*link_canonical), target);
  std::vector<Path> link_folders = link_target_resolve(claude_folder, link_name);
  bool aliased = false;
  // When a folder above is itself a link, the entry seen through it may look like a plain folder.
  // The step splits such folders first, so this case must not be refused as an independent folder
  // below.
  for (const Path& f : link_folders) aliased = aliased || platform::path_is_link(f.native());
  const bool present = platform::path_exists(claude_link.native());
  if (present && !points_here) {
    return unexpected(LibraryError::conflict(std::string(texts::kClaudeHasOtherSkill)));
  }
  // Switching off removes a link. A real folder in Claude's own directory is not one, and removing
  // it would delete the skill's files.
  if (!on(claude) && present && !aliased && !platform::path_is_link(claude_link.native())) {
    return unexpected(LibraryError::conflict(std::string(texts::kIndependentClaudeFolder)));
  }
  KESTROM_TRY_ASSIGN(std::vector<AgentSettingsFile> edits,
                     claude_override_follow(home, skill, claude));
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), local_id));
  meta.agents = choices_with_claude_and_codex(meta.agents, claude, codex);

  // The members are filled by position, so this order must match the declaration of
  // ScopedAgentAvailability.
  ScopedAgentAvailability inputs{std::move(edits),      claude,         codex,
                                 claude_link,           target,         std::move(link_folders),
                                 std::move(codex_text), home,           shared_skill_md,
                                 std::string(local_id), std::move(meta)};
  return scoped_agent_availability_step(engine, inputs);
}

}  // namespace kestrom::core
