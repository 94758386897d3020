// The apply of a reviewed setup plan and the destination check it shares with the skill move.
#include "kestrom/core/setup/skill_move.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library/rows.hpp"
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
using Path = std::filesystem::path;

// Looks only at the engine's records, so the caller tests the disk itself. The place is keyed by
// parent text and folder name: /lib/notes is looked up as "/lib" and "notes". A path without a
// file name, such as /lib/, or a name that is not UTF-8 is refused as bad input before the lookup.
Result<void, LibraryError> destination_record_check(EngineState& engine, const Path& destination) {
  const std::string name = destination.has_filename() ? destination.filename().native() : "";
  if (!destination.has_parent_path() || name.empty() || !contracts::is_valid_utf8(name)) {
    return unexpected(LibraryError::input(texts::not_a_skill_folder(destination.string())));
  }
  KESTROM_TRY_ASSIGN(const std::string parent, path_to_text(destination.parent_path()));
  KESTROM_TRY_ASSIGN(auto row, library_rows::skill_id_at_place_read(engine.store(), parent, name));
  // No row means that no recorded skill holds the place.
  if (!row) return {};
  KESTROM_TRY_ASSIGN(std::string local_id, row->text(0));
  return unexpected(
      LibraryError::name_taken(texts::still_recorded(destination.string(), local_id)));
}

// All checks run before library_setup_step, so a failed one returns with no action of the plan
// started.
Result<void, LibraryError> library_setup_run(EngineState& engine, const Path& home,
                                             const SetupPlan& plan) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(const SetupFolderWitnesses current, setup_folder_witnesses(home));
  for (const auto& [path, witness] : plan.folders) {
    // A folder that is missing from the new reading counts as changed, just like one with another
    // witness.
    auto now = current.find(path);
    if (now == current.end() || now->second != witness) {
      return unexpected(LibraryError::conflict(texts::changed_since_review(path.string())));
    }
  }
  ReviewedMoves reviewed;
  for (const auto& [path, witness] : plan.sources) {
    KESTROM_TRY_ASSIGN(const std::string now, folder_witness(path));
    if (now != witness) {
      return unexpected(LibraryError::conflict(texts::replaced_since_review(path.string())));
    }
    // The record is read after the witness matched, so it is taken for the folder that was
    // reviewed.
    KESTROM_TRY_ASSIGN(reviewed[path], skill_record_for_folder(engine, path));
  }
  for (const auto& action : plan.actions) {
    if (const auto* move = std::get_if<contracts::SetupMove>(&action)) {
      const std::string name = move->to.filename().native();
      // The second test finds an entry whose spelling differs, such as "Notes" when the move wants
      // "notes", which an exact path test can miss.
      if (platform::path_exists(move->to.native()) ||
          folder_entry_by_name_ci(move->to.parent_path(), name).has_value()) {
        return unexpected(
            LibraryError::name_taken(texts::exists_perhaps_spelled_differently(move->to.string())));
      }
      KESTROM_TRY(destination_record_check(engine, move->to));
    } else if (const auto* availability = std::get_if<contracts::SetupAvailability>(&action)) {
      // Only turning Codex off needs the configuration check; an action that leaves Codex on
      // passes here.
      if (!availability->agents.codex) {
        KESTROM_TRY(codex_config_switch_check(home, availability->folder / "SKILL.md",
                                              CodexEntryState::Off));
      }
    }
  }
  LibrarySetupStepInput input{plan.actions, std::move(reviewed), home};
  return library_setup_step(engine, input);
}

}  // namespace kestrom::core
