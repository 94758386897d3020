// Materializing personal store skills: an active store skill's folder moves into the shared
// library under its install name, the links that pointed into the store follow it, and every row
// that names the old place (its `skills` row, its bindings in each account's sync partition, the
// removed-skill records) is rewritten in the same journal, so an undo puts all of it back.
//
// Before the journal the only changes are the creation of the shared library folder and its
// registration as a library root; every refusal comes before anything else.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/install/rows.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/activation.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/skills/rows.hpp"
#include "kestrom/core/skills/shared_texts.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/rows.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace {

// The store folder of the skill as the rows name it: the store's text and the folder's name.
struct StorePlace {
  // Moves personal store skills into the shared library, one journal for each skill.
  // personal_store_materialize walks the inventory and calls store_skill_materialize, which runs
  // the refusals, prepares the destination, records the folder's identity and digest, collects the
  // links and row statements, and hands them to skill_materialize_step in one input. The store's
  // text and the folder's name travel together as a StorePlace, because reviews, operations and
  // sync bindings are matched by exactly that pair. The statements come as forward and undo lists
  // that must describe the same rows.
  std::string store_text;
  std::string folder_name;
};

json::Value text_value(std::string_view text) { return json::Value::string(std::string(text)); }

struct StoredPartition {
  std::string issuer;
  contracts::Partition partition;
};

// One unreadable partition fails the whole load. Skipping it could leave a binding on the old
// place after the folder has moved.
Result<std::vector<StoredPartition>, LibraryError> partitions_load(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto rows, sync_rows::partition_issuer_rows_read(store));
  std::vector<StoredPartition> out;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string issuer, row.text(0));
    KESTROM_TRY_ASSIGN(std::string document, row.blob(1));
    auto loaded = partition_bounds_check(document, issuer, std::nullopt);
    if (!loaded) {
      return unexpected(LibraryError::recovery_required(
          texts::partition_unreadable(sync_error_display(loaded.error()))));
    }
    out.push_back({std::move(issuer), std::move(*loaded)});
  }
  return out;
}

// Refuses the move while other work still refers to the old place: an open review, a pending
// operation, or a sync change not yet applied. It runs before the shared folder is created, so a
// refusal leaves the disk as it was.
Result<void, LibraryError> materialize_refusals_check(EngineState& engine,
                                                      std::string_view local_id,
                                                      const StorePlace& place) {
  StateStore& store = engine.store();
  KESTROM_TRY_ASSIGN(auto reviews, install_rows::reviews_open_count_read(store, place.store_text,
                                                                         place.folder_name));
  // A query without a row counts as zero.
  if (reviews && *reviews->integer(0) > 0) {
    return unexpected(LibraryError::conflict(std::string(texts::kOpenReview)));
  }
  KESTROM_TRY_ASSIGN(auto operations, install_rows::operations_pending_count_read(
                                          store, place.store_text, place.folder_name));
  if (operations && *operations->integer(0) > 0) {
    return unexpected(LibraryError::conflict(std::string(texts::kPendingOperation)));
  }
  KESTROM_TRY_ASSIGN(auto partitions, partitions_load(store));
  for (const StoredPartition& stored : partitions) {
    for (const auto& [key, mapping] : stored.partition.mappings) {
      // A mapping with nothing pending does not block the move; materialize_db_statements rewrites
      // its binding instead.
      if (!mapping.pending_apply) continue;
      const bool bound_here = mapping.local && mapping.local->local_id == local_id;
      const bool applying_here = mapping.pending_apply->root == place.store_text &&
                                 mapping.pending_apply->name == place.folder_name;
      // Either match is enough. A pending change may target this folder before any local skill is
      // bound to it, and a bound skill may have a change pending under another place.
      if (bound_here || applying_here) {
        return unexpected(LibraryError::conflict(std::string(texts::kSyncInProgress)));
      }
    }
  }
  return {};
}

struct DbStatements {
  std::vector<Sql> forward;
  std::vector<Sql> undo;
};

// Pairs each row change with the statement that reverses it, over the skill row, the sync
// partitions and the removed-skill records. A rewrite added to one list only would be lost on
// undo, or undone without having been made.
Result<DbStatements, LibraryError> materialize_db_statements(
    EngineState& engine, std::string_view local_id, std::string_view old_root_id,
    const StorePlace& place, std::string_view new_root_id, std::string_view shared_text,
    std::string_view install_name) {
  StateStore& store = engine.store();
  // A clock before the epoch is stored as 0. The same time goes into the forward and the undo
  // statement.
  const json::Value now = json::Value::integer(std::max<std::int64_t>(store.now_seconds(), 0));
  const json::Value id = text_value(local_id);
  DbStatements out;
  out.forward.push_back(
      library_rows::skill_repoint_sql(id, text_value(new_root_id), text_value(install_name), now));
  // For a store folder `notes-1` installed as `notes`, the forward statement sets the shared root
  // and `notes`, and this one sets the old root and `notes-1` again.
  out.undo.push_back(library_rows::skill_repoint_sql(id, text_value(old_root_id),
                                                     text_value(place.folder_name), now));

  KESTROM_TRY_ASSIGN(auto partitions, partitions_load(store));
  for (StoredPartition& stored : partitions) {
    bool changed = false;
    for (auto& [key, mapping] : stored.partition.mappings) {
      // The id, the root and the name must all match. A binding of the same skill that names some
      // other place is left alone.
      if (!mapping.local || mapping.local->local_id != local_id ||
          mapping.local->root != place.store_text || mapping.local->name != place.folder_name) {
        continue;
      }
      mapping.local->root = std::string(shared_text);
      mapping.local->name = std::string(install_name);
      changed = true;
    }
    // A partition without a matching binding is not saved, so it adds no statement to the journal.
    if (!changed) continue;
    auto step = partition_save(store, stored.partition);
    if (!step) {
      return unexpected(LibraryError::recovery_required(
          texts::partition_unsaved(sync_error_display(step.error()))));
    }
    // Saving a partition gives one forward statement but may give several for the undo.
    out.forward.push_back(std::move(step->forward));
    for (Sql& undo : step->undo) out.undo.push_back(std::move(undo));
  }

  // Removed-skill records hold the whole folder as one text, so both places are joined here and
  // compared as strings, not as resolved paths.
  const std::string old_folder = (Path(place.store_text) / place.folder_name).string();
  const std::string new_folder = (Path(std::string(shared_text)) / install_name).string();
  KESTROM_TRY_ASSIGN(auto removed, skills_rows::removed_skill_rows_read(store));
  for (const SqlRow& row : removed) {
    KESTROM_TRY_ASSIGN(std::string removed_id, row.text(0));
    KESTROM_TRY_ASSIGN(std::string document, row.text(1));
    auto value = json::value_from_json(document);
    // A document that does not read is left as it is.
    if (!value || !value->is_object()) continue;
    const json::Value* original = value->find(texts::kOriginalKey);
    if (original == nullptr || !original->is_string() || original->as_string() != old_folder) {
      continue;
    }
    value->set(std::string(texts::kOriginalKey), text_value(new_folder));
    out.forward.push_back(skills_rows::removed_skill_document_update_sql(
        text_value(removed_id), text_value(json::to_json(*value))));
    // The undo carries the document text as it was read, not a new serialization, so the stored
    // bytes come back unchanged.
    out.undo.push_back(skills_rows::removed_skill_document_update_sql(text_value(removed_id),
                                                                      text_value(document)));
  }
  return out;
}

// Two paths are one place when their canonical parents joined with their names are equal.
Path place_key(const Path& path) {
  // A path such as `/` or a bare name cannot be split into parent and name, so it is resolved
  // whole.
  if (!path.has_parent_path() || !path.has_filename()) return canonicalize_lenient(path);
  // The last name is not followed. Every collected link ends at the same skill folder, so
  // following it would give them all one key and only one would be kept. If `b` links to `a`, then
  // `a/notes` and `b/notes` share a key and count once.
  return canonicalize_lenient(path.parent_path()) / path.filename();
}

// Gathers the links that must follow the folder from three sources: the recorded connection, the
// locations the inventory found, and the agent folders under the install name. The sources may
// overlap, so they are filtered and made unique in one pass at the end.
Result<std::vector<Path>, LibraryError> materialize_link_collect(
    EngineState& engine, const Path& home, const ManagedSkill& entry, std::string_view local_id,
    const Path& shared, const Path& dest, std::string_view install_name) {
  std::vector<Path> candidates;
  KESTROM_TRY_ASSIGN(auto connection, personal_agent_connection_read(engine, local_id));
  if (connection) {
    for (const contracts::AgentLink& link : connection->links) candidates.push_back(link.link);
  }
  for (const std::string& location : entry.locations) {
    // The skill's own folder is what moves; it is not a link to be changed.
    if (!path_components_equal(location, entry.folder)) candidates.push_back(location);
  }
  for (const AgentDescriptor* agent : agent_table()) {
    const auto folder = agent->symlink_folder(home);
    // In an agent folder that is the shared library, the install name is the destination itself.
    if (folder && !path_components_equal(canonicalize_lenient(*folder), shared)) {
      candidates.push_back(*folder / install_name);
    }
  }
  std::vector<Path> out;
  // Starting with the destination keeps it out of the result. A link already standing there is
  // handled through `input.destination`, and listing it here as well would change one place twice.
  std::vector<Path> keys{place_key(dest)};
  for (const Path& candidate : candidates) {
    // A real folder, or a link that ends elsewhere, is not this skill's link and stays untouched,
    // even when it was recorded as one.
    if (!platform::path_is_link(candidate.native()) || !link_resolves_to(candidate, entry.folder))
      continue;
    Path key = place_key(candidate);
    bool seen = false;
    for (const Path& k : keys) seen = seen || path_components_equal(k, key);
    if (seen) continue;
    keys.push_back(std::move(key));
    // The path is kept as it was first spelled; the resolved key serves only to find repeats.
    out.push_back(candidate);
  }
  return out;
}

}  // namespace

// The order matters: questions that can refuse come first, then the shared folder and its root,
// then the facts about the source, and the journal step last. The result is what that step
// returns.
Result<Path, LibraryError> store_skill_materialize(EngineState& engine, const Path& home,
                                                   std::string_view local_id) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(ManagedSkill entry, managed_skill_get(engine, home, local_id));
  // Only a skill that nothing else manages and whose folder lies in the canonical store may be
  // moved.
  if (entry.managed != "none" || !in_canonical_store(home, entry.folder)) {
    return unexpected(LibraryError::input(std::string(texts::kNotInStore)));
  }
  const std::string id = entry.local_id.value_or(std::string(local_id));
  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), id));
  const std::string install_name = install_name_for(meta, entry.name);
  KESTROM_TRY(reserved_name_check(install_name));

  const Path store = canonicalize_lenient(personal_store_folder(home));
  KESTROM_TRY_ASSIGN(std::string store_text, path_to_text(store));
  const std::string folder_name = Path(entry.folder).filename().native();
  // The name is stored as text and joined to the store path, so it has to be one real component in
  // valid UTF-8. `..` would lead out of the store.
  if (folder_name.empty() || folder_name == "." || folder_name == ".." ||
      !contracts::is_valid_utf8(folder_name)) {
    return unexpected(LibraryError::input(std::string(texts::kInvalidStoreFolderName)));
  }
  const StorePlace place{store_text, folder_name};
  KESTROM_TRY(materialize_refusals_check(engine, id, place));

  if (auto made = platform::path_create_dirs(shared_library_folder(home).native()); !made) {
    return unexpected(LibraryError::internal(texts::shared_library_failed(made.error().message())));
  }
  // Resolved after the folder has been created, so the path used from here on describes a folder
  // that exists.
  const Path shared = canonicalize_lenient(shared_library_folder(home));
  const Path dest = shared / install_name;
  // A link at the destination that already leads to this skill is no clash; the step is told to
  // expect it through DestinationEntry::OwnLink.
  const bool own_link = resolves_same(dest, entry.folder);
  if (platform::path_exists(dest.native()) && !own_link) {
    return unexpected(
        LibraryError::name_taken(texts::materialize_destination_taken(dest.string(), entry.name)));
  }
  // Names that differ only in case would be one folder on some file systems, so `Notes` in the
  // library blocks an install as `notes` although the exact path is free. The one entry allowed is
  // the skill's own link at exactly the destination.
  if (auto found = folder_entry_by_name_ci(shared, install_name);
      found && !(own_link && path_components_equal(*found, dest))) {
    return unexpected(
        LibraryError::name_taken(texts::materialize_name_folds(found->string(), install_name)));
  }
  KESTROM_TRY_ASSIGN(auto root_row, library_rows::skill_root_id_read(engine.store(), id));
  if (!root_row) return unexpected(internal_error_from_sql(skills_texts::unknown_skill(id)));
  // The old root is read now because the undo statement needs it to point the skill row back.
  KESTROM_TRY_ASSIGN(std::string old_root_id, root_row->text(0));
  KESTROM_TRY_ASSIGN(std::string shared_text, path_to_text(shared));
  KESTROM_TRY_ASSIGN(RootRecord shared_root, library_root_add(engine, shared_text));

  std::optional<platform::FileIdentity> identity;
  {
    KESTROM_TRY_ASSIGN(
        auto root,
        platform::root_open(store.native()).transform_error(library_error_from_platform));
    // The identity is taken by name inside the opened store and travels with the digest below as
    // the expected state, so the step knows which folder was examined here.
    KESTROM_TRY_ASSIGN(
        identity,
        platform::entry_identity(root, folder_name).transform_error(library_error_from_platform));
  }
  // The inventory listed the folder, but it may have gone since. An empty identity is that case
  // and is reported as a conflict.
  if (!identity) {
    return unexpected(LibraryError::conflict(texts::folder_missing(entry.folder)));
  }
  KESTROM_TRY_ASSIGN(auto bundle, skill_folder_bundle(engine, store_text, folder_name));

  KESTROM_TRY_ASSIGN(std::vector<Path> links,
                     materialize_link_collect(engine, home, entry, id, shared, dest, install_name));
  KESTROM_TRY_ASSIGN(DbStatements statements,
                     materialize_db_statements(engine, id, old_root_id, place, shared_root.root_id,
                                               shared_text, install_name));
  MaterializeStepInput input;
  input.dest = dest;
  input.dest_holder = shared;
  input.dest_name = install_name;
  input.source = store / folder_name;
  input.destination = own_link ? DestinationEntry::OwnLink : DestinationEntry::Empty;
  input.expected_identity = *identity;
  input.expected_hash = contracts::manifest_digest(bundle.bundle.manifest());
  input.agent_links = std::move(links);
  input.forward = std::move(statements.forward);
  input.undo = std::move(statements.undo);
  input.local_id = id;
  input.meta = std::move(meta);
  // A shared-library skill is named by its folder; `active` keeps its value.
  input.meta.install_name.reset();
  return skill_materialize_step(engine, input);
}

// Fails as a whole only when the inventory cannot be listed. After that a skill's error becomes an
// entry in `skipped`, so a caller has to look at the report and not just at success.
Result<MaterializeReport, LibraryError> personal_store_materialize(EngineState& engine,
                                                                   const Path& home) {
  KESTROM_TRY_ASSIGN(ManagedSkillInventory inventory, managed_skills_list(engine, home));
  MaterializeReport report;
  for (const ManagedSkill& skill : inventory.skills) {
    if (skill.managed != "none" || !in_canonical_store(home, skill.folder)) continue;
    if (!skill.active) {
      // An inactive skill stays in the store and is only counted.
      ++report.inactive_remaining;
      continue;
    }
    // Without a local id there is no record to repoint, so the skill is neither moved nor listed.
    if (!skill.local_id) continue;
    // Each skill is its own journal: one failure never stops the others.
    auto done = store_skill_materialize(engine, home, *skill.local_id);
    if (done) {
      report.materialized.push_back({*skill.local_id, skill.name, *done});
    } else {
      report.skipped.push_back({*skill.local_id, skill.name, done.error().display()});
    }
  }
  return report;
}

}  // namespace kestrom::core
