// Removing a skill keeps it: its folder moves to <state>/library/removed/<removed id>/skill and one
// `removed_skills` row keeps everything a restore needs. The journal "Remove skill" runs, each step
// stored before it acts:
//   1. the removal folder is created;
//   2. the skill folder is renamed into it (the archive folder "skill");
//   3. each kept agent link is removed, its target recorded;
//   4. one database step inserts the removal row and deletes the skill's rows; its undo deletes
//      the removal row and puts the rows back from the snapshot taken before the journal began;
//   5. the personal connection record is deleted (journaled). The metadata row stays, so a
//      restore gives back the same local id with its metadata.
// Sync's cleanup archive runs the same journal; after step 2 it hashes the archived folder again
// (a write that slipped in before the move undoes it), and its database step 4 also stores the
// sync state without the skill, so a kill leaves the folder in place with the skill still mapped,
// or whole in the removed area with the mapping gone.
#include <limits>
#include <string>
#include <utility>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/skills/rows.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skill_ops.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace {

struct RemovalPlan {
  std::string local_id;
  Path folder;
  Path removal_folder;
  Path archive;
  contracts::RemovedSkill document;
  std::string document_text;
  std::string identity_text;
  std::vector<Sql> undo;
  // Sync's cleanup: the archive must still hold this bundle, and these statements join step 4.
  std::optional<std::string> expected_hash;
  std::vector<Sql> extra_forward;
  std::vector<Sql> extra_undo;
};

Result<void, LibraryError> removal_folder_unchanged(EngineState& engine, const RemovalPlan& plan,
                                                    const Path& folder) {
  if (!plan.expected_hash) return {};
  auto read =
      skill_folder_bundle(engine, folder.parent_path().string(), folder.filename().string());
  if (!read || contracts::manifest_digest(read->bundle.manifest()) != *plan.expected_hash) {
    return unexpected(LibraryError::conflict(texts::changed_during_removal(plan.folder.string())));
  }
  return {};
}

Result<void, LibraryError> remove_steps(EngineState& engine, Journal& journal,
                                        const RemovalPlan& plan) {
  KESTROM_TRY(journal_create_dir(engine, journal, plan.removal_folder));
  KESTROM_TRY(journal_rename(engine, journal, plan.folder, plan.archive));
  KESTROM_TRY(removal_folder_unchanged(engine, plan, plan.archive));
  for (const auto& [link, target] : plan.document.links) {
    (void)target;
    KESTROM_TRY(journal_remove_link(engine, journal, link));
  }
  const json::Value id = json::Value::string(plan.local_id);
  std::vector<Sql> forward{
      journal_sql_new(
          std::string(skills_rows::kInsertRemovedSkill),
          {json::Value::string(plan.document.removed_id), json::Value::string(plan.document_text),
           json::Value::string(plan.identity_text),
           json::Value::integer(plan.document.removed_at)}),
      library_rows::skill_files_delete_sql(id),
      library_rows::skill_delete_sql(id),
  };
  for (const Sql& sql : plan.extra_forward) forward.push_back(sql);
  std::vector<Sql> undo = plan.extra_undo;
  for (const Sql& sql : plan.undo) undo.push_back(sql);
  KESTROM_TRY(journal_db_step(engine, journal, forward, undo));
  return personal_agent_connection_write(engine, journal, plan.local_id, std::nullopt);
}

// Everything the journal needs, read before it begins so a refusal leaves nothing behind.
Result<RemovalPlan, LibraryError> removal_plan_build(EngineState& engine, const Path& home,
                                                     std::string_view local_id,
                                                     std::string_view name,
                                                     std::span<const Path> candidate_links,
                                                     contracts::CleanupReason reason) {
  StateStore& store = engine.store();
  RemovalPlan plan;
  plan.local_id = std::string(local_id);
  KESTROM_TRY_ASSIGN(plan.folder, skill_folder_path(store, local_id));
  const Path canonical = platform::path_resolved_or_given(plan.folder.native());

  // Only links that lead to this skill and stand in an agent's folder are ever removed.
  std::vector<Path> candidates = skill_agent_links_keep(home, candidate_links, canonical);
  KESTROM_TRY_ASSIGN(auto connection, personal_agent_connection_read(engine, local_id));
  if (connection) {
    for (const contracts::AgentLink& recorded : connection->links) {
      if (!platform::path_is_link(recorded.link.native()) ||
          !link_resolves_to(recorded.link, canonical))
        continue;
      bool listed = false;
      for (const Path& c : candidates) listed = listed || path_components_equal(c, recorded.link);
      if (!listed) candidates.push_back(recorded.link);
    }
  }

  contracts::RemovedSkill& document = plan.document;
  document.removed_id = contracts::new_random_id(store.random());
  document.removed_at = store.now_seconds();
  document.name = std::string(name);
  document.original = plan.folder;
  document.links = removal_links(candidates);
  document.local_id = plan.local_id;
  document.reason = reason;
  auto document_text = contracts::removed_skill_to_json(document);
  if (!document_text) return unexpected(LibraryError::internal(document_text.error()));
  plan.document_text = std::move(*document_text);

  plan.removal_folder = library_area_folders(engine.path()).removed / document.removed_id;
  plan.archive = plan.removal_folder / texts::kArchivedFolderName;

  KESTROM_TRY_ASSIGN(json::Value identity, skill_record_read(store, local_id));
  plan.identity_text = json::to_json(identity);
  plan.undo.push_back(journal_sql_new(std::string(skills_rows::kDeleteRemovedSkill),
                                      {json::Value::string(document.removed_id)}));
  for (Sql& sql : skill_record_restore_sql(identity, store.now_seconds())) {
    plan.undo.push_back(std::move(sql));
  }
  return plan;
}

Result<contracts::RemovedSkill, LibraryError> removal_run(EngineState& engine, RemovalPlan plan) {
  KESTROM_TRY_ASSIGN(Journal journal, journal_begin(engine, texts::kRemoveSkillTitle));
  if (auto done = remove_steps(engine, journal, plan); !done) {
    return unexpected(journal_abort(engine, std::move(journal), done.error()));
  }
  KESTROM_TRY(journal_complete(engine, std::move(journal)));
  return std::move(plan.document);
}

}  // namespace

Result<contracts::RemovedSkill, LibraryError> skill_remove(EngineState& engine, const Path& home,
                                                           std::string_view local_id,
                                                           std::string_view name,
                                                           std::span<const Path> candidate_links) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(RemovalPlan plan,
                     removal_plan_build(engine, home, local_id, name, candidate_links,
                                        contracts::CleanupReason::Manual));
  return removal_run(engine, std::move(plan));
}

Result<contracts::RemovedSkill, LibraryError> cleanup_folder_archive(
    EngineState& engine, const CleanupArchiveRequest& request) {
  KESTROM_TRY(journals_require_settled(engine));
  const Path& folder = request.folder;
  if (!folder.has_parent_path() || !folder.has_filename() || folder.parent_path() == folder) {
    return unexpected(LibraryError::input(std::string(texts::kFolderNeedsParent)));
  }
  KESTROM_TRY_ASSIGN(auto review, folder_review(folder.parent_path(), folder.filename().string()));
  if (!review) {
    return unexpected(LibraryError::conflict(texts::changed_during_removal(folder.string())));
  }
  if (review->in_git_checkout) {
    return unexpected(
        LibraryError::refused(refusal::kGitCheckout, texts::not_archived_in_git(folder.string())));
  }
  KESTROM_TRY_ASSIGN(RemovalPlan plan,
                     removal_plan_build(engine, request.home.value_or(Path()), request.local_id,
                                        request.display_name, {}, request.reason));
  // The record must still place the skill where the caller looked.
  if (!path_components_equal(plan.folder, folder)) {
    return unexpected(LibraryError::conflict(texts::changed_during_removal(folder.string())));
  }
  plan.document.cloud_skill_id = request.skill_id;
  auto document_text = contracts::removed_skill_to_json(plan.document);
  if (!document_text) return unexpected(LibraryError::internal(document_text.error()));
  plan.document_text = std::move(*document_text);
  plan.expected_hash = request.expected_hash;
  plan.extra_forward = request.forward;
  plan.extra_undo = request.undo;
  KESTROM_TRY(removal_folder_unchanged(engine, plan, plan.folder));
  return removal_run(engine, std::move(plan));
}

Result<std::vector<contracts::RemovedSkill>, LibraryError> removed_skills_list(
    EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto rows, engine.store().query_rows(skills_rows::kSelectRemovedDocuments));
  std::vector<std::string> documents;
  for (const SqlRow& row : rows) {
    // A row whose document is not text is left out like one that does not read.
    if (auto text = row.text(0)) documents.push_back(std::move(*text));
  }
  return removed_skills_read(documents);
}

Result<std::size_t, LibraryError> removed_skills_prune(EngineState& engine, std::int64_t now) {
  KESTROM_TRY_ASSIGN(auto journals, journals_list(engine));
  // Never while a change is unfinished: its undo may still need a removal folder.
  if (!journals.empty()) return std::size_t{0};
  const std::int64_t cutoff =
      now < std::numeric_limits<std::int64_t>::min() + texts::kPruneAgeSeconds
          ? std::numeric_limits<std::int64_t>::min()
          : now - texts::kPruneAgeSeconds;
  StateStore& store = engine.store();
  KESTROM_TRY_ASSIGN(auto rows, store.query_rows(skills_rows::kSelectPrunable,
                                                 {SqlValue(cutoff), SqlValue(texts::kPruneBatch)}));
  const Path removed_area = library_area_folders(engine.path()).removed;
  std::size_t pruned = 0;
  for (const SqlRow& row : rows) {
    auto removed_id = row.text(0);
    auto text = row.text(1);
    if (!removed_id || !text) continue;
    auto document = contracts::removed_skill_from_json(*text);
    if (!document || !document->reason || *document->reason == contracts::CleanupReason::Manual) {
      continue;
    }
    const std::string& id = *removed_id;
    // The id names a folder inside the removed area: nothing that could lead out of it.
    if (id.empty() || id == "." || id.find('\0') != std::string::npos ||
        id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
        id.find("..") != std::string::npos) {
      continue;
    }
    if (auto gone = platform::path_remove_tree((removed_area / id).native());
        !gone && !gone.error().is_not_found()) {
      continue;  // kept for a later run
    }
    KESTROM_TRY(store.execute(skills_rows::kDeleteRemovedSkill, {SqlValue(id)}));
    ++pruned;
  }
  return pruned;
}

}  // namespace kestrom::core
