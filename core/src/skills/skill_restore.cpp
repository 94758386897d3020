// Restoring a removed skill puts its folder back at its original path. Every check runs before
// the journal "Restore removed skill", whose steps run in this order, each stored before it acts:
//   1. the original path's parent is created when missing;
//   2. the archive folder is renamed back to the original path (never over an entry that
//      appeared since the checks), and the removal folder, empty now, is removed as a step of
//      its own, so that no kill leaves it behind in the removed area;
//   3. Codex is switched off again for a group skill that was off for Codex;
//   4. the recorded links are made again;
//   5. an empty database step records the undo of what follows: the re-created rows go and the
//      removal row comes back as it was;
//   6. the skill's rows are written (the same local id for a personal skill, a new adoption for
//      a group skill), and for a store skill its personal connection;
//   7. the removal row is deleted.
#include <limits>
#include <string>
#include <utility>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/skills/rows.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"
#include "skills/skill_ops.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace {

struct RestorePlan {
  std::string removed_id;
  std::string document_text;
  std::string identity_text;
  std::int64_t removed_at = 0;
  contracts::RemovedSkill document;
  json::Value identity;
  std::string identity_local_id;
  Path removal_folder;
  Path archive;
  bool codex_off = false;
};

const json::Value* skill_member(const json::Value& identity, std::string_view key) {
  const json::Value* skill = identity.is_object() ? identity.find("skill") : nullptr;
  if (skill == nullptr || !skill->is_object()) return nullptr;
  return skill->find(key);
}

SqlValue text_or_null(const json::Value* value) {
  if (value != nullptr && value->is_string()) return SqlValue(value->as_string());
  return SqlValue();
}

std::optional<std::int64_t> integer_of(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->as_i64();
}

// The skill's row and file rows as the snapshot had them, bound to the folder's present root
// and witness. A plain insert: an existing row with that local id fails rather than being
// replaced.
Result<void, LibraryError> removed_skill_identity_restore(EngineState& engine, const Path& folder,
                                                          const json::Value& identity) {
  const json::Value* local_id = skill_member(identity, "localId");
  if (local_id == nullptr || !local_id->is_string()) {
    return unexpected(LibraryError::internal(std::string(texts::kRemovedIdentity)));
  }
  const Path parent = folder.parent_path();
  KESTROM_TRY_ASSIGN(
      auto root, platform::root_open(parent.native()).transform_error(library_error_from_platform));
  KESTROM_TRY_ASSIGN(std::string root_id, root_bind(engine, root, kRootKindLibrary));
  std::string name = folder.filename().string();
  if (!contracts::is_valid_utf8(name)) name.clear();
  KESTROM_TRY_ASSIGN(
      auto witness,
      platform::entry_identity(root, name).transform_error(library_error_from_platform));
  const std::string witness_text =
      witness ? platform::file_identity_format(*witness) : std::string(unknown_identity_text());

  StateStore& store = engine.store();
  const std::int64_t now = store.now_seconds();
  const json::Value* origin = skill_member(identity, "origin");
  return store.with_transaction(TransactionMode::Immediate, [&]() -> Result<void, LibraryError> {
    const std::string origin_text = origin != nullptr && origin->is_string()
                                        ? std::string(origin->as_string())
                                        : std::string(texts::kOriginAdopted);
    const SqlValue row[] = {
        SqlValue(local_id->as_string()),
        SqlValue(root_id),
        SqlValue(name),
        SqlValue(witness_text),
        text_or_null(skill_member(identity, "bundleHash")),
        SqlValue(origin_text),
        text_or_null(skill_member(identity, "cloudSkillId")),
        SqlValue(integer_of(skill_member(identity, "createdAt")).value_or(now)),
        SqlValue(now),
    };
    KESTROM_TRY(library_rows::skill_restored_insert(store, row));
    const json::Value* files = identity.find("files");
    if (files == nullptr || !files->is_array()) return {};
    for (const json::Value& file : files->as_array()) {
      if (!file.is_object()) continue;
      const json::Value* path = file.find("path");
      const auto executable = integer_of(file.find("executable"));
      const SqlValue values[] = {
          SqlValue(local_id->as_string()),
          text_or_null(path),
          text_or_null(file.find("identity")),
          executable ? SqlValue(*executable) : SqlValue(),
      };
      KESTROM_TRY(library_rows::skill_file_restored_insert(store, values));
    }
    return {};
  });
}

Result<void, LibraryError> skill_rows_restore(EngineState& engine, Journal& journal,
                                              const RestorePlan& plan) {
  const contracts::RemovedSkill& document = plan.document;
  const Path& original = document.original;
  if (!document.local_id) {
    const Path parent = original.parent_path();
    if (parent.empty() || parent == original) {
      return unexpected(LibraryError::input(std::string(texts::kRestoreParent)));
    }
    const std::string name = original.filename().string();
    if (name.empty() || !contracts::is_valid_utf8(name)) {
      return unexpected(LibraryError::input(std::string(texts::kRestoreName)));
    }
    KESTROM_TRY_ASSIGN(std::string parent_text, path_to_text(parent));
    KESTROM_TRY(
        journal_db_step(engine, journal, {}, detail::skill_rows_delete_sql(parent_text, name)));
    KESTROM_TRY(skill_record_for_folder(engine, original));
    return {};
  }
  KESTROM_TRY(removed_skill_identity_restore(engine, original, plan.identity));
  if (document.links.empty()) return {};
  KESTROM_TRY_ASSIGN(auto meta, skill_meta_read(engine.store(), *document.local_id));
  if (!meta.install_name) return {};
  contracts::PersonalConnection connection;
  for (const auto& [link, target] : document.links) {
    if (platform::path_is_link(link.native()) &&
        link_resolves_to(link, platform::path_resolved_or_given(original.native()))) {
      connection.links.push_back(link_object_witness(link, target));
    }
  }
  return personal_agent_connection_write(engine, journal, *document.local_id, connection);
}

Result<void, LibraryError> restore_steps(EngineState& engine, Journal& journal,
                                         const RestorePlan& plan) {
  const contracts::RemovedSkill& document = plan.document;
  const Path& original = document.original;
  const Path parent = original.has_parent_path() ? original.parent_path() : original;
  KESTROM_TRY(journal_create_dir(engine, journal, parent));
  KESTROM_TRY(journal_rename(engine, journal, plan.archive, original));
  // Something else in the removal folder (put there by hand) keeps it, as it was before.
  if (auto listed = platform::path_list_dir(plan.removal_folder.native());
      listed && listed->empty()) {
    KESTROM_TRY(journal_remove_dir(engine, journal, plan.removal_folder));
  }
  if (plan.codex_off) {
    KESTROM_TRY(codex_config_write_with_backup(engine, journal, document.group_restore->home,
                                               original / texts::kSkillMdName,
                                               CodexEntryState::Off));
  }
  for (const auto& [link, target] : document.links) {
    KESTROM_TRY(journal_make_link(engine, journal, target, link));
  }
  const json::Value id = json::Value::string(plan.identity_local_id);
  KESTROM_TRY(journal_db_step(
      engine, journal, {},
      {library_rows::skill_files_delete_sql(id), library_rows::skill_delete_sql(id),
       journal_sql_new(
           std::string(skills_rows::kInsertOrReplaceRemoved),
           {json::Value::string(plan.removed_id), json::Value::string(plan.document_text),
            json::Value::string(plan.identity_text), json::Value::integer(plan.removed_at)})}));
  KESTROM_TRY(skill_rows_restore(engine, journal, plan));
  return journal_db_step(engine, journal,
                         {journal_sql_new(std::string(skills_rows::kDeleteRemovedSkill),
                                          {json::Value::string(plan.removed_id)})},
                         {});
}

}  // namespace

Result<Path, LibraryError> removed_skill_restore(EngineState& engine, std::string_view removed_id) {
  KESTROM_TRY(journals_require_settled(engine));
  StateStore& store = engine.store();
  RestorePlan plan;
  plan.removed_id = std::string(removed_id);
  KESTROM_TRY_ASSIGN(auto row,
                     store.query_row(skills_rows::kSelectRemoved, {SqlValue(removed_id)}));
  if (!row) return unexpected(LibraryError::input(std::string(texts::kUnknownRemovedSkill)));
  KESTROM_TRY_ASSIGN(plan.document_text, row->text(0));
  KESTROM_TRY_ASSIGN(plan.identity_text, row->text(1));
  plan.removed_at = (*row)[2].integer();
  auto document = contracts::removed_skill_from_json(plan.document_text);
  if (!document) return unexpected(internal_error_from_json(document.error().display()));
  plan.document = std::move(*document);
  const contracts::RemovedSkill& doc = plan.document;

  plan.removal_folder = library_area_folders(engine.path()).removed / plan.removed_id;
  plan.archive = plan.removal_folder / texts::kArchivedFolderName;

  // Nothing is put back over an entry that appeared since the removal.
  if (platform::path_exists(doc.original.native())) {
    return unexpected(LibraryError::conflict(texts::cannot_restore_exists(doc.original.string())));
  }
  for (const auto& [link, target] : doc.links) {
    (void)target;
    if (platform::path_exists(link.native())) {
      return unexpected(LibraryError::conflict(texts::cannot_restore_exists(link.string())));
    }
  }
  if (!doc.local_id) KESTROM_TRY(personal_owner_conflict_check(store, doc.original));
  if (doc.group_restore && !choices_codex(doc.group_restore->agents.agents) &&
      platform::path_exists(codex_home_folder(doc.group_restore->home).native())) {
    KESTROM_TRY(codex_config_switch_check(
        doc.group_restore->home, doc.original / texts::kSkillMdName, CodexEntryState::Off));
    plan.codex_off = true;
  }
  auto identity = json::value_from_json(plan.identity_text);
  plan.identity = identity ? std::move(*identity) : json::Value();
  const json::Value* id = skill_member(plan.identity, "localId");
  plan.identity_local_id = id != nullptr && id->is_string() ? id->as_string() : std::string();

  KESTROM_TRY_ASSIGN(Journal journal, journal_begin(engine, texts::kRestoreRemovedTitle));
  if (auto done = restore_steps(engine, journal, plan); !done) {
    return unexpected(journal_abort(engine, std::move(journal), done.error()));
  }
  KESTROM_TRY(journal_complete(engine, std::move(journal)));
  return doc.original;
}

}  // namespace kestrom::core
