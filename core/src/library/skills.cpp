#include "kestrom/core/library/skills.hpp"

#include <algorithm>
#include <set>

#include "kestrom/core/install.hpp"
#include "kestrom/core/library/roots.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"
#include "library/common.hpp"
#include "library/roots_internal.hpp"
#include "library/texts.hpp"

namespace kestrom::core {

using manage_detail::identity_text_matches;
using manage_internal::resolve_flags;

namespace {

Result<platform::RootHandle, LibraryError> open_root(std::string_view root_path) {
  auto root = platform::root_open(root_path);
  if (!root) {
    return unexpected(LibraryError::input(texts::with_cause(root_path, root.error().message())));
  }
  return std::move(*root);
}

Result<std::optional<platform::FileIdentity>, LibraryError> identity_of(
    const platform::RootHandle& root, std::string_view name) {
  auto id = platform::entry_identity(root, name);
  if (!id) return unexpected(library_error_from_platform(id.error()));
  return std::move(*id);
}

// The content of a folder as a bundle hash, with the flags and file views it was built with.
struct ReadContent {
  std::vector<platform::SkillFile> files;
  std::vector<bool> flags;
  std::vector<SkillFileView> views;
  std::string hash;
};

Result<ReadContent, LibraryError> content_of(std::vector<platform::SkillFile> files,
                                             const std::vector<SkillFileRecord>& records,
                                             bool allow_path_matches) {
  ReadContent content;
  content.flags = resolve_flags(files, records, allow_path_matches, &content.views);
  auto bundle = bundle_from_entries(files, content.flags);
  if (!bundle) return unexpected(std::move(bundle).error());
  content.hash = contracts::manifest_digest(bundle->manifest());
  content.files = std::move(files);
  return content;
}

// Rows equal in content, whatever order the database returned them in.
bool same_records(std::vector<SkillFileRecord> a, std::vector<SkillFileRecord> b) {
  auto by_path = [](const SkillFileRecord& x, const SkillFileRecord& y) { return x.path < y.path; };
  std::sort(a.begin(), a.end(), by_path);
  std::sort(b.begin(), b.end(), by_path);
  return a == b;
}

// The skill row of one folder name of the root (a direct look-up: a root may hold thousands).
Result<std::optional<SkillRow>, LibraryError> row_named(EngineState& state,
                                                        std::string_view root_id,
                                                        std::string_view name) {
  auto row = state.store().query_row(
      "SELECT local_id, name, identity, bundle_hash FROM skills WHERE root_id = ?1 AND name = ?2",
      {SqlValue(root_id), SqlValue(name)});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<SkillRow>();
  auto local_id = (*row)->text(0);
  auto found = (*row)->text(1);
  auto identity = (*row)->text(2);
  auto hash = (*row)->optional_text(3);
  if (!local_id) return unexpected(std::move(local_id).error());
  if (!found) return unexpected(std::move(found).error());
  if (!identity) return unexpected(std::move(identity).error());
  if (!hash) return unexpected(std::move(hash).error());
  return std::optional<SkillRow>(
      SkillRow{std::move(*local_id), std::move(*found), std::move(*identity), std::move(*hash)});
}

bool bytes_less(const SkillScanEntry& a, const SkillScanEntry& b) {
  return std::lexicographical_compare(
      a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

}  // namespace

Result<std::vector<SkillFileRecord>, LibraryError> skill_file_records(EngineState& state,
                                                                      std::string_view local_id) {
  return manage_internal::skill_file_records(state.store(), local_id);
}

Result<std::vector<SkillScanEntry>, LibraryError> library_scan(EngineState& state,
                                                               std::string_view root_path) {
  auto root = open_root(root_path);
  if (!root) return unexpected(std::move(root).error());
  auto root_id = root_lookup_checked(state, *root);
  if (!root_id) return unexpected(std::move(root_id).error());
  auto& store = state.store();

  auto listing = platform::list_dir(*root, "");
  if (!listing) return unexpected(library_error_from_platform(listing.error()));
  std::vector<std::string> candidates;
  for (const auto& entry : *listing) {
    if (entry.kind != platform::EntryKind::Directory) continue;
    if (!manage_detail::is_valid_utf8(entry.name)) continue;
    auto has = folder_has_skill_md(*root, entry.name);
    if (!has) return unexpected(std::move(has).error());
    if (*has) candidates.push_back(entry.name);
  }

  std::vector<SkillRow> rows;
  if (*root_id) {
    auto recorded = skills_of_root(state, **root_id);
    if (!recorded) return unexpected(std::move(recorded).error());
    rows = std::move(*recorded);
  }
  std::set<std::string> claimed;
  std::vector<SkillScanEntry> entries;
  entries.reserve(rows.size() + candidates.size());
  using K = SkillScanState::Kind;

  for (const auto& row : rows) {
    SkillScanEntry entry;
    entry.name = row.name;
    entry.local_id = row.local_id;
    entry.recorded_bundle_hash = row.bundle_hash;
    auto present = identity_of(*root, row.name);
    if (!present) return unexpected(std::move(present).error());
    std::optional<platform::FileIdentity> folder = *present;

    if (row.identity == unknown_identity_text()) {
      entry.state = SkillScanState::of(folder ? K::NeedsRebind : K::Missing);
      if (folder) claimed.insert(row.name);
      entries.push_back(std::move(entry));
      continue;
    }
    auto recorded = platform::file_identity_parse(row.identity);
    if (folder && recorded && platform::file_identity_equal(*recorded, *folder)) {
      entry.state = SkillScanState::of(K::Present);
      claimed.insert(row.name);
    } else {
      std::optional<std::string> renamed;
      if (recorded) {
        for (const auto& candidate : candidates) {
          if (claimed.count(candidate)) continue;
          auto id = identity_of(*root, candidate);
          if (!id) return unexpected(std::move(id).error());
          if (*id && platform::file_identity_equal(**id, *recorded)) {
            renamed = candidate;
            folder = *id;
            break;
          }
        }
      }
      if (renamed) {
        auto moved =
            store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
              if (auto r = store.execute(
                      "UPDATE skills SET name = ?2, updated_at = ?3 WHERE local_id = ?1",
                      {SqlValue(row.local_id), SqlValue(*renamed), SqlValue(store.now_seconds())});
                  !r) {
                return r;
              }
              return identity_event_record(store, row.local_id, identity_event::kSkillRenamed,
                                           row.name, *renamed);
            });
        if (!moved) return unexpected(std::move(moved).error());
        entry.state = SkillScanState::renamed_from(row.name);
        entry.name = *renamed;
        claimed.insert(*renamed);
      } else {
        entry.state = SkillScanState::of(folder ? K::Replaced : K::Missing);
        if (folder) claimed.insert(row.name);
        entries.push_back(std::move(entry));
        continue;
      }
    }

    // Present or renamed: read the content and refresh the file witnesses.
    auto records = manage_internal::skill_file_records(store, row.local_id);
    if (!records) return unexpected(std::move(records).error());
    auto files = platform::read_skill_files(*root, entry.name);
    if (!files) {
      entry.note = texts::not_portable(files.error().message());
      entries.push_back(std::move(entry));
      continue;
    }
    auto content = content_of(std::move(files->files), *records, true);
    if (!content) return unexpected(std::move(content).error());
    if (entry.state.kind == K::Present && (!row.bundle_hash || *row.bundle_hash != content->hash)) {
      entry.state = SkillScanState::of(K::Modified);
    }
    auto again = identity_of(*root, entry.name);
    if (!again) return unexpected(std::move(again).error());
    auto capture = skill_files_capture(*again ? **again : *folder, content->files, content->flags);
    // Rows that would be written back unchanged are left alone: a scan of an unchanged library
    // writes nothing.
    if (!same_records(capture.files, *records)) {
      auto refreshed = store.with_transaction(TransactionMode::Deferred, [&] {
        return skill_files_replace(store, row.local_id, capture.files);
      });
      if (!refreshed) return unexpected(std::move(refreshed).error());
    }
    entry.bundle_hash = content->hash;
    entry.files = std::move(content->views);
    entries.push_back(std::move(entry));
  }

  for (const auto& candidate : candidates) {
    if (claimed.count(candidate)) continue;
    SkillScanEntry entry;
    entry.name = candidate;
    entry.state = SkillScanState::of(K::Unadopted);
    auto files = platform::read_skill_files(*root, candidate);
    if (!files) {
      entry.note = texts::not_portable(files.error().message());
    } else {
      auto content = content_of(std::move(files->files), {}, false);
      if (!content) return unexpected(std::move(content).error());
      entry.bundle_hash = content->hash;
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), bytes_less);
  return entries;
}

Result<SkillScanEntry, LibraryError> skill_adopt(EngineState& state, std::string_view root_path,
                                                 std::string_view folder_name) {
  if (auto r = operations_require_settled(state.store()); !r) {
    return unexpected(std::move(r).error());
  }
  auto root = open_root(root_path);
  if (!root) return unexpected(std::move(root).error());
  auto has = folder_has_skill_md(*root, folder_name);
  if (!has) return unexpected(std::move(has).error());
  if (!*has) {
    return unexpected(LibraryError::input(
        texts::not_a_skill_folder(root->path() + "/" + std::string(folder_name))));
  }
  auto root_id = root_bind(state, *root, kRootKindLibrary);
  if (!root_id) return unexpected(std::move(root_id).error());
  auto existing = row_named(state, *root_id, folder_name);
  if (!existing) return unexpected(std::move(existing).error());
  if (*existing) return unexpected(LibraryError::conflict(texts::already_adopted(folder_name)));
  auto folder = identity_of(*root, folder_name);
  if (!folder) return unexpected(std::move(folder).error());
  if (!*folder) return unexpected(LibraryError::input(texts::disappeared(folder_name)));

  SkillScanEntry entry;
  entry.name = std::string(folder_name);
  entry.state = SkillScanState::of(SkillScanState::Kind::Present);
  SkillCapture capture;
  auto files = platform::read_skill_files(*root, folder_name);
  if (files) {
    auto content = content_of(std::move(files->files), {}, false);
    if (!content) return unexpected(std::move(content).error());
    capture = skill_files_capture(**folder, content->files, content->flags);
    entry.bundle_hash = content->hash;
    entry.files = std::move(content->views);
  } else {
    capture.identity = platform::file_identity_format(**folder);
    entry.note = texts::not_portable(files.error().message());
  }
  entry.recorded_bundle_hash = entry.bundle_hash;

  auto& store = state.store();
  auto local_id =
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<std::string, LibraryError> {
        auto id = skill_record_upsert(store, *root_id, folder_name, capture, entry.bundle_hash,
                                      kOriginAdopted);
        if (!id) return id;
        if (auto r = identity_event_record(store, *id, identity_event::kSkillAdopted, std::nullopt,
                                           capture.identity);
            !r) {
          return unexpected(std::move(r).error());
        }
        return id;
      });
  if (!local_id) return unexpected(std::move(local_id).error());
  entry.local_id = std::move(*local_id);
  return entry;
}

Result<SkillScanEntry, LibraryError> skill_rebind(EngineState& state, std::string_view local_id) {
  if (auto r = operations_require_settled(state.store()); !r) {
    return unexpected(std::move(r).error());
  }
  auto& store = state.store();
  auto row = store.query_row(
      "SELECT s.name, r.path, r.identity FROM skills s JOIN roots r USING (root_id) WHERE "
      "s.local_id = ?1",
      {SqlValue(local_id)});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(LibraryError::input(texts::unknown_skill(local_id)));
  auto name = (*row)->text(0);
  auto root_path = (*row)->text(1);
  auto root_identity = (*row)->text(2);
  if (!name) return unexpected(std::move(name).error());
  if (!root_path) return unexpected(std::move(root_path).error());
  if (!root_identity) return unexpected(std::move(root_identity).error());

  auto root = platform::root_open(*root_path);
  if (!root) {
    return unexpected(
        LibraryError::conflict(texts::with_cause(*root_path, root.error().message())));
  }
  if (!identity_text_matches(root->identity(), *root_identity)) {
    return unexpected(LibraryError::conflict(texts::root_replaced_rebind_first(*root_path)));
  }
  auto folder = identity_of(*root, *name);
  if (!folder) return unexpected(std::move(folder).error());
  if (!*folder) return unexpected(LibraryError::conflict(texts::not_in_root(*name, *root_path)));
  auto records = manage_internal::skill_file_records(store, local_id);
  if (!records) return unexpected(std::move(records).error());
  auto files = platform::read_skill_files(*root, *name);
  if (!files) return unexpected(library_error_from_platform(files.error()));
  auto content = content_of(std::move(files->files), *records, true);
  if (!content) return unexpected(std::move(content).error());
  auto capture = skill_files_capture(**folder, content->files, content->flags);

  auto written =
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        if (auto r = store.execute("UPDATE skills SET identity = ?2, bundle_hash = ?3, updated_at "
                                   "= ?4 WHERE local_id = ?1",
                                   {SqlValue(local_id), SqlValue(capture.identity),
                                    SqlValue(content->hash), SqlValue(store.now_seconds())});
            !r) {
          return r;
        }
        if (auto r = skill_files_replace(store, local_id, capture.files); !r) return r;
        return identity_event_record(store, local_id, identity_event::kSkillRebound, std::nullopt,
                                     capture.identity);
      });
  if (!written) return unexpected(std::move(written).error());

  SkillScanEntry entry;
  entry.name = std::move(*name);
  entry.files = std::move(content->views);
  entry.local_id = std::string(local_id);
  entry.bundle_hash = content->hash;
  entry.recorded_bundle_hash = content->hash;
  entry.state = SkillScanState::of(SkillScanState::Kind::Present);
  return entry;
}

Result<ExecutableChange, LibraryError> skill_set_executable(EngineState& state,
                                                            std::string_view root_path,
                                                            std::string_view folder_name,
                                                            std::string_view file_path, bool on) {
  if (auto r = operations_require_settled(state.store()); !r) {
    return unexpected(std::move(r).error());
  }
  auto root = open_root(root_path);
  if (!root) return unexpected(std::move(root).error());
  auto root_id = root_lookup_checked(state, *root);
  if (!root_id) return unexpected(std::move(root_id).error());
  if (!*root_id) return unexpected(LibraryError::input(texts::no_recorded_skills(root->path())));
  auto row = row_named(state, **root_id, folder_name);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(LibraryError::input(texts::no_local_identity(folder_name)));
  const SkillRow skill = std::move(**row);

  auto folder = identity_of(*root, folder_name);
  if (!folder) return unexpected(std::move(folder).error());
  if (!*folder || skill.identity == unknown_identity_text() ||
      !identity_text_matches(**folder, skill.identity)) {
    return unexpected(LibraryError::conflict(texts::not_the_recorded_folder(folder_name)));
  }
  auto& store = state.store();
  auto records = manage_internal::skill_file_records(store, skill.local_id);
  if (!records) return unexpected(std::move(records).error());
  auto files = platform::read_skill_files(*root, folder_name);
  if (!files) return unexpected(library_error_from_platform(files.error()));
  auto before = content_of(std::move(files->files), *records, true);
  if (!before) return unexpected(std::move(before).error());
  const bool is_file =
      std::any_of(before->files.begin(), before->files.end(),
                  [&](const platform::SkillFile& f) { return f.path == file_path; });
  if (!is_file)
    return unexpected(LibraryError::input(texts::not_a_file_of(file_path, folder_name)));

  const std::string target = std::string(folder_name) + "/" + std::string(file_path);
  if (auto r = platform::set_executable(*root, target, on); !r) {
    return unexpected(library_error_from_platform(r.error()));
  }

  auto reread = platform::read_skill_files(*root, folder_name);
  if (!reread) return unexpected(library_error_from_platform(reread.error()));
  ReadContent after;
  after.flags = resolve_flags(reread->files, *records, true);
  for (std::size_t i = 0; i < reread->files.size(); ++i) {
    if (reread->files[i].path == file_path) after.flags[i] = on;
  }
  auto bundle = bundle_from_entries(reread->files, after.flags);
  if (!bundle) return unexpected(std::move(bundle).error());
  after.hash = contracts::manifest_digest(bundle->manifest());

  auto again = identity_of(*root, folder_name);
  if (!again) return unexpected(std::move(again).error());
  if (!*again) return unexpected(LibraryError::conflict(texts::disappeared(folder_name)));
  auto capture = skill_files_capture(**again, reread->files, after.flags);
  auto written =
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        if (auto r = skill_files_replace(store, skill.local_id, capture.files); !r) return r;
        return identity_event_record(store, skill.local_id, identity_event::kExecutableSet,
                                     std::string(file_path), std::string(on ? "on" : "off"));
      });
  if (!written) return unexpected(std::move(written).error());
  return ExecutableChange{before->hash, after.hash};
}

Result<SkillFolderBundle, LibraryError> skill_folder_bundle(EngineState& state,
                                                            std::string_view root_path,
                                                            std::string_view folder_name) {
  auto root = open_root(root_path);
  if (!root) return unexpected(std::move(root).error());
  auto root_id = root_lookup_checked(state, *root);
  if (!root_id) return unexpected(std::move(root_id).error());
  std::vector<SkillFileRecord> records;
  if (*root_id) {
    auto row = row_named(state, **root_id, folder_name);
    if (!row) return unexpected(std::move(row).error());
    if (*row && (*row)->identity != unknown_identity_text()) {
      auto recorded = manage_internal::skill_file_records(state.store(), (*row)->local_id);
      if (!recorded) return unexpected(std::move(recorded).error());
      records = std::move(*recorded);
    }
  }
  auto tree = platform::read_skill_tree(*root, folder_name);
  if (!tree) return unexpected(skill_read_error_from_platform(tree.error()));
  auto flags = resolve_flags(tree->files, records, true);
  auto bundle = bundle_from_entries(tree->files, flags);
  if (!bundle) return unexpected(std::move(bundle).error());
  return SkillFolderBundle{std::move(*bundle), std::move(tree->skipped)};
}

Result<contracts::Bundle, LibraryError> skill_folder_bundle_only(EngineState& state,
                                                                 std::string_view root_path,
                                                                 std::string_view folder_name) {
  auto read = skill_folder_bundle(state, root_path, folder_name);
  if (!read) return unexpected(std::move(read).error());
  return std::move(read->bundle);
}

Result<contracts::Bundle, LibraryError> skill_folder_export(
    EngineState& state, std::string_view root_path, std::string_view folder_name,
    const std::filesystem::path& destination) {
  auto bundle = skill_folder_bundle_only(state, root_path, folder_name);
  if (!bundle) return unexpected(std::move(bundle).error());
  if (auto r = bundle_write_folder(*bundle, destination); !r) {
    return unexpected(std::move(r).error());
  }
  return std::move(*bundle);
}

SkillCapture skill_capture_lenient(const platform::RootHandle& root, std::string_view folder_name,
                                   const std::vector<contracts::WireEntry>& entries) {
  SkillCapture capture;
  auto folder = platform::entry_identity(root, folder_name);
  const bool folder_known = folder && *folder;
  capture.identity = folder_known ? platform::file_identity_format(**folder)
                                  : std::string(unknown_identity_text());
  // The folder was just proven to hold exactly these files, so only their identities are
  // wanted: a stat of each, never a read of its bytes.
  capture.files.reserve(entries.size());
  const std::string prefix = std::string(folder_name) + "/";
  for (const auto& e : entries) {
    std::string identity(unknown_identity_text());
    if (folder_known) {
      auto file = platform::entry_identity(root, prefix + e.path);
      if (file && *file) identity = platform::file_identity_format(**file);
    }
    capture.files.push_back({e.path, std::move(identity), e.executable});
  }
  std::sort(capture.files.begin(), capture.files.end(),
            [](const SkillFileRecord& a, const SkillFileRecord& b) { return a.path < b.path; });
  return capture;
}

}  // namespace kestrom::core
