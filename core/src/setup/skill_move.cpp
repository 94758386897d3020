// One skill's move into the shared library: the checks, in the order the person meets them, then
// the "Move skill" journal.
#include "kestrom/core/setup/skill_move.hpp"
#include "kestrom/core/agents/names.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace {

// Both keys are written even when false, so a switched-off agent is recorded as a choice and not
// left out.
json::Value agents_value(const contracts::Agents& flags) {
  json::Value agents = json::Value::object();
  agents.set("claude", json::Value::boolean(flags.claude));
  agents.set("codex", json::Value::boolean(flags.codex));
  return agents;
}

// `canonical` must already be resolved, since only `path` is resolved here. A path that cannot be
// resolved counts as no match.
bool resolves_to(const Path& path, const Path& canonical) {
  auto resolved = platform::path_resolve(path.native());
  return resolved && path_components_equal(Path(*resolved), canonical);
}

}  // namespace

// Each refusal returns at once, so the order of the checks decides which message the person gets
// when several apply. The later part gathers choices and texts into one input, and skill_move_step
// receives it only after every check has passed.
Result<SkillMoveResult, LibraryError> skill_move(EngineState& engine, const Path& home,
                                                 std::string_view local_id,
                                                 std::string_view destination_name,
                                                 AgentDefaults defaults) {
  KESTROM_TRY(journals_require_settled(engine));
  const std::string folder_name = slugify_name(destination_name);
  // An empty name would make the destination the shared library folder itself.
  if (folder_name.empty()) {
    return unexpected(LibraryError::input(std::string(texts::kDestinationNameEmpty)));
  }
  KESTROM_TRY(reserved_name_check(folder_name));
  KESTROM_TRY_ASSIGN(const Path folder, skill_folder_path(engine.store(), local_id));
  auto resolved = platform::path_resolve(folder.native());
  if (!resolved) return unexpected(stale_error_skill_moved(resolved.error().message()));
  const Path canonical(*resolved);
  // The test needs the unresolved `folder`: `canonical` has its links followed and would never
  // show one.
  if (platform::path_is_link(folder.native())) {
    return unexpected(LibraryError::input(std::string(texts::kSkillIsALink)));
  }
  const Path shared = canonicalize_lenient(home / kSharedRelative);
  const Path destination = shared / folder_name;
  // Looked up without regard to case and used twice. With "PDF-Tools" on disk and "pdf-tools"
  // wanted, the entry means "already there" if it resolves to this skill; otherwise, where the
  // disk tells case apart, the exact path is free and the later case check refuses it.
  const auto same_name = folder_entry_by_name_ci(shared, folder_name);
  // The skill's own place is "already there", before any refusal of a taken name.
  if ((same_name && resolves_to(*same_name, canonical)) ||
      path_components_equal(destination, canonical) ||
      (platform::path_exists(destination.native()) && resolves_to(destination, canonical))) {
    return unexpected(LibraryError::input(texts::already_there(canonical.string())));
  }
  // Equal paths were answered above, so this catches a destination strictly below the skill:
  // moving /h/a to /h/a/lib/b would put the folder inside itself.
  if (path_starts_with(destination, canonical)) {
    return unexpected(LibraryError::input(std::string(texts::kMoveInsideItself)));
  }
  if (platform::path_exists(destination.native())) {
    return unexpected(LibraryError::name_taken(texts::destination_exists(destination.string())));
  }
  if (same_name) {
    return unexpected(
        LibraryError::name_taken(texts::differs_only_by_case(same_name->string(), folder_name)));
  }
  const Path claude_link = home / kClaudeRelative / folder_name;
  const bool claude_entry = platform::path_exists(claude_link.native());
  // An entry that already leads to this skill is accepted, and `claude_entry` then keeps a second
  // link from being requested below.
  if (claude_entry &&
      !path_components_equal(platform::path_resolved_or_given(claude_link.native()), canonical)) {
    return unexpected(LibraryError::name_taken(
        texts::claude_has_different_skill(folder_name, claude_link.string())));
  }
  KESTROM_TRY_ASSIGN(const bool managed, in_active_placement(engine.store(), destination));
  if (managed) return unexpected(LibraryError::input(std::string(texts::kInsideManagedCollection)));
  KESTROM_TRY(destination_record_check(engine, destination));

  // Choices already recorded for the skill win; the caller's defaults count only when there are
  // none.
  const contracts::Agents flags = recorded_agent_choices(engine, canonical)
                                      .value_or(contracts::Agents{defaults.claude, defaults.codex});
  bool codex_edit = false;
  // Asked about SKILL.md at the destination, where the file will be after the move. A returned
  // text means an off entry has to be written; no text leaves the step at Skip.
  if (!flags.codex) {
    KESTROM_TRY_ASSIGN(auto text,
                       codex_config_update(home, destination / "SKILL.md", CodexEntryState::Off));
    codex_edit = text.has_value();
  }
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), local_id));
  // Must be read before the next line fills `meta.agents`; afterwards it would always be false and
  // the choices would never be written.
  const bool agents_absent = !meta.agents.has_value();
  meta.agents = agents_value(flags);
  // When Claude's skills folder is the shared library itself, the link's path and the destination
  // are the same place, so no link can be made there.
  const bool claude_is_library =
      path_components_equal(canonicalize_lenient(claude_link.parent_path()), shared);
  // Read from the present folder, because nothing is at the destination yet.
  auto skill_md =
      platform::path_read_file_limited((canonical / "SKILL.md").native(), kJournalReadLimit);
  if (!skill_md) return unexpected(input_error_from_io(skill_md.error().message()));
  KESTROM_TRY_ASSIGN(auto parts, skill_md_parse(skill_md->bytes));
  const std::vector<Path> extra{claude_link};
  KESTROM_TRY_ASSIGN(auto carry_over, library_destination_check(home, canonical, destination,
                                                                parts.name, parts.name, extra));

  SkillMoveStepInput input;
  input.settings_edits = std::move(carry_over);
  input.local_id = std::string(local_id);
  input.from = canonical;
  input.to = destination;
  // A link is made only if Claude is on, nothing holds the name and its folder is separate from
  // the library. With Claude on but its folder being the library, the result is Skip.
  input.claude =
      flags.claude && !claude_entry && !claude_is_library ? ClaudeLink::Make : ClaudeLink::Skip;
  input.claude_path = claude_link;
  input.codex = codex_edit ? CodexOffEntry::Write : CodexOffEntry::Skip;
  input.home = home;
  // `meta.agents` was replaced in memory in either case, but it is marked for writing only when
  // the skill had no agents value before.
  input.write_meta = agents_absent ? MetaWrite::Write : MetaWrite::Skip;
  input.meta = std::move(meta);
  KESTROM_TRY_ASSIGN(auto moved, skill_move_step(engine, std::move(input)));
  return SkillMoveResult{moved.folder, moved.links};
}

}  // namespace kestrom::core
