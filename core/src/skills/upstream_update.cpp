// The second stage of an update from upstream: the chosen changes of a preview applied to the
// skill's folder as one file journal.
//
// Order of an update:
//   1. every check runs before the journal begins: the folder still matches the preview, every
//      chosen path was offered, the new tree has a readable SKILL.md with front matter and no
//      two paths that differ only by case, and every target is a portable path through folders;
//   2. per chosen path, in byte order: the old spelling is removed, then the file is written or
//      removed (each a journal step, stored before the file changes), and folders a removal
//      emptied are removed up to the skill folder;
//   3. the SkillMeta with the new baseline is the journal's last step, so an undo puts the old
//      baseline back together with the old files.
#include <algorithm>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/upstream.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;

namespace {

using Path = std::filesystem::path;

json::Value baseline_json(const FileMap& upstream) {
  json::Value out = json::Value::object();
  for (const auto& [path, bytes] : upstream) {
    out.set(path, json::Value::string(contracts::base64_encode(bytes)));
  }
  return out;
}

// The provenance after the update. With "replace" the new source replaces the old one, keeping
// only the old personal-copy mark; without it the given members are set over the old ones.
json::Value source_updated(const std::optional<json::Value>& old_source, const json::Value& source,
                           std::int64_t now) {
  if (const json::Value* replace = source.find(texts::kReplaceKey)) {
    json::Value out = replace->is_object() ? *replace : json::Value::object();
    if (old_source && old_source->is_object()) {
      if (const json::Value* copy = old_source->find(texts::kPersonalCopyKey)) {
        out.set(std::string(texts::kPersonalCopyKey), *copy);
      }
    }
    out.set(std::string(texts::kImportedAtKey), json::Value::integer(now));
    return out;
  }
  json::Value out = old_source && old_source->is_object() ? *old_source : json::Value::object();
  if (source.is_object()) {
    for (const json::Member& member : source.as_object()) out.set(member.name, member.value);
  }
  return out;
}

}  // namespace

Result<Path, LibraryError> update_target_check(const Path& folder, std::string_view path) {
  if (auto issue = portable_path_issue(path)) return unexpected(std::move(*issue));
  Path reached = folder;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    reached /= std::string(path.substr(start, slash - start));
    auto seen = platform::path_entry_details(reached.native());
    if (seen && seen->has_value()) {
      const platform::PathEntryDetails& entry = **seen;
      // A fifo or device is never written through either.
      if (entry.symbolic_link || entry.kind == platform::EntryKind::Special) {
        return unexpected(refused(texts::kReasonLink, texts::passes_through_link(path)));
      }
      if (!last && entry.kind != platform::EntryKind::Directory) {
        return unexpected(
            refused(texts::kReasonFileFolderSwap, texts::file_where_folder_needed(path)));
      }
      if (last && entry.kind == platform::EntryKind::Directory) {
        return unexpected(
            refused(texts::kReasonFileFolderSwap, texts::folder_where_file_needed(path)));
      }
    }
    if (last) return folder / std::string(path);
    start = slash + 1;
  }
}

Result<std::vector<std::string>, LibraryError> skill_update_from_upstream(
    EngineState& engine, const UpdatePreview& preview, std::set<std::string> use_upstream,
    FileMap merged, std::optional<json::Value> source) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(const Path folder, skill_folder_path(engine.store(), preview.skill));
  KESTROM_TRY_ASSIGN(const bool managed, in_active_placement(engine.store(), folder));
  if (managed) {
    return unexpected(refused(texts::kReasonManaged, std::string(texts::kManagedNotUpdated)));
  }
  KESTROM_TRY_ASSIGN(const FileMap now_local, update_tree_files(folder));
  if (now_local != preview.local) {
    return unexpected(LibraryError::conflict(std::string(texts::kChangedAfterPreview)));
  }

  std::map<std::string, UpdateChange> offered;
  for (const UpdateChange& change : preview.changes) offered.emplace(change.path, change);
  std::set<std::string> chosen = std::move(use_upstream);
  for (const auto& [path, bytes] : merged) chosen.insert(path);
  const bool replaces =
      source && source->is_object() && source->find(texts::kReplaceKey) != nullptr;
  if (chosen.empty() && !replaces) {
    return unexpected(LibraryError::input(std::string(texts::kChooseOfferedPaths)));
  }
  for (const std::string& path : chosen) {
    if (!offered.contains(path)) {
      return unexpected(LibraryError::input(std::string(texts::kChooseOfferedPaths)));
    }
  }

  FileMap new_tree = preview.local;
  for (const std::string& path : chosen) {
    const UpdateChange& change = offered.at(path);
    if (change.local_path) new_tree.erase(*change.local_path);
    if (auto it = merged.find(path); it != merged.end()) {
      new_tree[path] = it->second;
    } else if (auto up = preview.upstream.find(path); up != preview.upstream.end()) {
      new_tree[path] = up->second;
    } else {
      new_tree.erase(path);
    }
  }
  KESTROM_TRY(
      update_tree_skill_check(new_tree, texts::kUpdateRemovesSkillMd, texts::beside_case_twin));
  for (const std::string& path : chosen) {
    KESTROM_TRY(update_target_check(folder, path));
    if (const auto& old = offered.at(path).local_path) {
      KESTROM_TRY(update_target_check(folder, *old));
    }
  }

  KESTROM_TRY_ASSIGN(contracts::SkillMeta meta, skill_meta_read(engine.store(), preview.skill));
  meta.baseline = baseline_json(preview.upstream);
  if (source) meta.source = source_updated(meta.source, *source, engine.store().now_seconds());

  KESTROM_TRY(skill_update_step(engine, chosen, offered, folder, new_tree, preview.skill, meta));
  return std::vector<std::string>(chosen.begin(), chosen.end());
}

Result<void, LibraryError> skill_update_step(EngineState& engine,
                                             const std::set<std::string>& chosen,
                                             const std::map<std::string, UpdateChange>& offered,
                                             const Path& folder, const FileMap& new_tree,
                                             std::string_view local_id,
                                             const contracts::SkillMeta& meta) {
  KESTROM_TRY_ASSIGN(Journal journal, journal_begin(engine, texts::kUpdateJournalTitle));
  auto body = [&]() -> Result<void, LibraryError> {
    for (const std::string& path : chosen) {
      const UpdateChange& change = offered.at(path);
      if (change.local_path) {
        KESTROM_TRY_ASSIGN(const Path old, update_target_check(folder, *change.local_path));
        KESTROM_TRY(journal_remove_file(engine, journal, old));
      }
      // The checks are made again here: the folder may have changed since the preview.
      KESTROM_TRY_ASSIGN(const Path target, update_target_check(folder, path));
      if (!change.local && !change.local_path && platform::path_exists(target.native())) {
        return unexpected(LibraryError::conflict(texts::exists_under_other_spelling(path)));
      }
      if (auto it = new_tree.find(path); it != new_tree.end()) {
        if (target.parent_path() != folder) {
          KESTROM_TRY(journal_create_dir(engine, journal, target.parent_path()));
        }
        KESTROM_TRY(journal_write_file(engine, journal, target, it->second));
        continue;
      }
      if (platform::path_resolve(target.native())) {
        KESTROM_TRY(journal_remove_file(engine, journal, target));
      }
      // Folders the removal left empty go too, up to (never including) the skill folder.
      for (Path dir = target.parent_path(); dir != folder && path_starts_with(dir, folder);
           dir = dir.parent_path()) {
        auto entries = platform::path_list_dir(dir.native());
        if (!entries || !entries->empty()) break;
        if (auto removed = journal_remove_dir(engine, journal, dir); !removed) {
          return unexpected(
              LibraryError::internal(texts::path_error(dir.string(), removed.error().message())));
        }
      }
    }
    return skill_meta_write(engine, journal, local_id, meta);
  };
  if (auto done = body(); !done)
    return unexpected(journal_abort(engine, std::move(journal), done.error()));
  return journal_complete(engine, std::move(journal));
}

}  // namespace kestrom::core
