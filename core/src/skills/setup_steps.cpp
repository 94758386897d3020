// The journaled step bodies of the library setup and of skill moves, and the journaled move of a
// skill folder with its `skills` row that both use.
//
// Order of skill_rows_relocate, inside the caller's journal:
// 1. the new parent's missing folders are created, then the folder is renamed (both journaled);
// 2. when the new parent has no `roots` row yet, a database step with no statements records the
//    undo that takes a row for it away again, before root_bind may insert one: an interruption
//    right after the insert still finds the undo;
// 3. the parent is bound as a library root;
// 4. one database step repoints the `skills` row, its undo pointing it back.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/skills/store_steps_frame.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;
using detail::journaled_step;

namespace {

Result<void, LibraryError> unlink_action(EngineState& engine, Journal& journal, const Path& link) {
  auto details = platform::path_entry_details(link.native());
  if (!details || !*details || !(*details)->symbolic_link) {
    return unexpected(LibraryError::conflict(texts::expected_link_at(link.string())));
  }
  return journal_remove_link(engine, journal, link);
}

}  // namespace

Result<void, LibraryError> skill_rows_relocate(EngineState& engine, Journal& journal,
                                               std::string_view local_id, const Path& from,
                                               const Path& to) {
  const Path parent = to.parent_path();
  if (parent.empty() || parent == to) {
    return unexpected(LibraryError::input(std::string(texts::kNeedsParent)));
  }
  const std::string name = to.filename().native();
  if (name.empty() || name == "." || name == ".." || !contracts::is_valid_utf8(name)) {
    return unexpected(LibraryError::input(std::string(texts::kInvalidFolderName)));
  }
  KESTROM_TRY(journal_create_dir(engine, journal, parent));
  KESTROM_TRY(journal_rename(engine, journal, from, to));
  KESTROM_TRY_ASSIGN(std::string parent_text, path_to_text(parent));

  StateStore& store = engine.store();
  KESTROM_TRY_ASSIGN(auto place, library_rows::skill_root_and_name_read(store, local_id));
  if (!place) return unexpected(internal_error_from_sql(texts::unknown_skill(local_id)));
  KESTROM_TRY_ASSIGN(std::string old_root, place->text(0));
  KESTROM_TRY_ASSIGN(std::string old_name, place->text(1));

  KESTROM_TRY_ASSIGN(auto existing, library_rows::root_id_at_path_read(store, parent_text));
  if (!existing) {
    // (2) Recorded before the row can exist.
    KESTROM_TRY(journal_db_step(engine, journal, {},
                                {library_rows::root_unused_delete_sql(text_value(parent_text))}));
  }
  std::string new_root;
  {
    KESTROM_TRY_ASSIGN(
        auto root,
        platform::root_open(parent.native()).transform_error(library_error_from_platform));
    KESTROM_TRY_ASSIGN(new_root, root_bind(engine, root, kRootKindLibrary));
  }
  const json::Value id = text_value(local_id);
  const json::Value now = json::Value::integer(store.now_seconds());
  return journal_db_step(
      engine, journal,
      {library_rows::skill_repoint_sql(id, text_value(new_root), text_value(name), now)},
      {library_rows::skill_repoint_sql(id, text_value(old_root), text_value(old_name), now)});
}

Result<SkillMoveStepResult, LibraryError> skill_move_step(EngineState& engine,
                                                          SkillMoveStepInput input) {
  return journaled_step<SkillMoveStepResult>(
      engine, texts::kTitleMoveSkill,
      [&](Journal& journal) -> Result<SkillMoveStepResult, LibraryError> {
        // A settings file that changed since it was read fails the move here.
        for (AgentSettingsFile& edit : input.settings_edits) {
          KESTROM_TRY(agent_settings_write(std::move(edit), engine, journal));
        }
        KESTROM_TRY(skill_rows_relocate(engine, journal, input.local_id, input.from, input.to));
        SkillMoveStepResult result{input.to, {}};
        // The old path stays usable as a link to the new folder.
        KESTROM_TRY(journal_make_link(engine, journal, input.to, input.from));
        result.links.push_back(input.from);
        if (input.claude == ClaudeLink::Make) {
          KESTROM_TRY(journal_make_link(engine, journal, input.to, input.claude_path));
          result.links.push_back(input.claude_path);
        }
        if (input.codex == CodexOffEntry::Write) {
          KESTROM_TRY(codex_config_write_with_backup(
              engine, journal, input.home, input.to / texts::kSkillMdName, CodexEntryState::Off));
        }
        if (input.write_meta == MetaWrite::Write) {
          KESTROM_TRY(skill_meta_write(engine, journal, input.local_id, input.meta));
        }
        return result;
      });
}

Result<void, LibraryError> library_setup_step(EngineState& engine,
                                              const LibrarySetupStepInput& input) {
  return journaled_step<void>(
      engine, texts::kTitleLibrarySetup, [&](Journal& journal) -> Result<void, LibraryError> {
        // The destinations of this run's moves, for the availability actions that follow them.
        ReviewedMoves moved;
        for (const contracts::SetupAction& action : input.actions) {
          if (const auto* directory = std::get_if<contracts::SetupDirectory>(&action)) {
            KESTROM_TRY(journal_create_dir(engine, journal, directory->path));
          } else if (const auto* link = std::get_if<contracts::SetupLink>(&action)) {
            KESTROM_TRY(journal_make_link(engine, journal, link->target, link->link));
          } else if (const auto* unlink = std::get_if<contracts::SetupUnlink>(&action)) {
            KESTROM_TRY(unlink_action(engine, journal, unlink->link));
          } else if (const auto* move = std::get_if<contracts::SetupMove>(&action)) {
            auto reviewed = input.reviewed_moves.find(move->from);
            if (reviewed == input.reviewed_moves.end()) {
              return unexpected(LibraryError::internal(std::string(texts::kUnreviewedMove)));
            }
            KESTROM_TRY(
                skill_rows_relocate(engine, journal, reviewed->second, move->from, move->to));
            moved[move->to] = reviewed->second;
          } else if (const auto* availability =
                         std::get_if<contracts::SetupAvailability>(&action)) {
            std::string local_id;
            if (auto found = moved.find(availability->folder); found != moved.end()) {
              local_id = found->second;
            } else {
              KESTROM_TRY_ASSIGN(local_id, skill_record_for_folder(engine, availability->folder));
            }
            if (!availability->agents.codex) {
              KESTROM_TRY(codex_config_write_with_backup(engine, journal, input.home,
                                                         availability->folder / texts::kSkillMdName,
                                                         CodexEntryState::Off));
            }
            KESTROM_TRY_ASSIGN(auto meta, skill_meta_read(engine.store(), local_id));
            meta.agents = contracts::agents_to_value(availability->agents);
            KESTROM_TRY(skill_meta_write(engine, journal, local_id, meta));
          }
        }
        return Result<void, LibraryError>{};
      });
}

}  // namespace kestrom::core
