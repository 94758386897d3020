#include <algorithm>
#include <map>
#include <set>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/roots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/tree.hpp"
#include "kestrom/platform/workers.hpp"
#include "library/common.hpp"
#include "library/scan_steps.hpp"
#include "library/texts.hpp"

namespace kestrom::core {

using detail::library_entry_identity;
using detail::library_flags_resolve;
using detail::library_identity_text_matches;
using detail::library_root_open;
using detail::PathMatches;
using detail::SkillRow;

namespace {

// The content of a folder as a bundle hash, with the flags and file views it was built with.
struct ReadContent {
  std::vector<platform::SkillFile> files;
  std::vector<bool> flags;
  std::vector<SkillFileView> views;
  std::string hash;
};

Result<ReadContent, LibraryError> content_from_files(std::vector<platform::SkillFile> files,
                                                     const std::vector<SkillFileRecord>& records,
                                                     PathMatches path_matches) {
  ReadContent content;
  content.flags = library_flags_resolve(files, records, path_matches, &content.views);
  KESTROM_TRY_ASSIGN(auto bundle, bundle_from_entries(files, content.flags));
  content.hash = contracts::manifest_digest(bundle.manifest());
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

bool bytes_less(const SkillScanEntry& a, const SkillScanEntry& b) {
  return std::lexicographical_compare(
      a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// One scan of a root: the folders that may be skills, and those a recorded row already claimed.
struct ScanRun {
  StateStore& store;
  const platform::RootHandle& root;
  std::vector<std::string> candidates;
  std::set<std::string> claimed;
};

// The top-level directories of the root (never links) with a valid UTF-8 name and a SKILL.md,
// in listing order; the links among the entries that lead to such a folder go to `links`.
Result<std::vector<std::string>, LibraryError> scan_candidate_folders(
    const platform::RootHandle& root, std::vector<std::string>& links) {
  KESTROM_TRY_ASSIGN(auto listing,
                     platform::list_dir(root, "").transform_error(library_error_from_platform));
  std::vector<std::string> candidates;
  for (const auto& entry : listing) {
    if (entry.kind == platform::EntryKind::Special && contracts::is_valid_utf8(entry.name) &&
        !entry.name.starts_with('.')) {
      const std::string at = root.path() + "/" + entry.name;
      if (platform::path_is_link(at) && platform::path_is_file_following(at + "/SKILL.md")) {
        links.push_back(entry.name);
      }
      continue;
    }
    if (entry.kind != platform::EntryKind::Directory) continue;
    if (!contracts::is_valid_utf8(entry.name)) continue;
    KESTROM_TRY_ASSIGN(bool has, folder_has_skill_md(root, entry.name));
    if (has) candidates.push_back(entry.name);
  }
  return candidates;
}

// Records that the row's folder now has another name, in a transaction of its own.
Result<void, LibraryError> scan_rename_record(StateStore& store, const SkillRow& row,
                                              std::string_view new_name) {
  return store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
    KESTROM_TRY(
        store.execute("UPDATE skills SET name = ?2, updated_at = ?3 WHERE local_id = ?1",
                      {SqlValue(row.local_id), SqlValue(new_name), SqlValue(store.now_seconds())}));
    return identity_event_record(store, row.local_id, identity_event::kSkillRenamed, row.name,
                                 std::string(new_name));
  });
}

// Reads a present or renamed skill's content into its entry and rewrites its file witnesses
// when they changed. `folder` is the identity found earlier in the scan, used when the folder is
// gone by the time its witnesses are captured.
Result<void, LibraryError> scan_refresh_witnesses(ScanRun& run, const SkillRow& row,
                                                  const platform::FileIdentity& folder,
                                                  SkillScanEntry& entry) {
  KESTROM_TRY_ASSIGN(auto records, detail::skill_file_records(run.store, row.local_id));
  auto files = platform::read_skill_files(run.root, entry.name);
  if (!files) {
    entry.note = library_texts::not_portable(files.error().message());
    return {};
  }
  // A folder that no bundle can hold (a path nested too deep, say) is noted like an unreadable
  // one: the rest of the root is still scanned.
  auto read = content_from_files(std::move(files->files), records, PathMatches::Allowed);
  if (!read) {
    entry.note = library_texts::not_portable(read.error().message());
    return {};
  }
  ReadContent content = std::move(*read);
  if (entry.state.kind == SkillScanState::Kind::Present &&
      (!row.bundle_hash || *row.bundle_hash != content.hash)) {
    entry.state = SkillScanState::of(SkillScanState::Kind::Modified);
  }
  KESTROM_TRY_ASSIGN(auto again, library_entry_identity(run.root, entry.name));
  auto capture = skill_files_capture(again ? *again : folder, content.files, content.flags);
  // Rows that would be written back unchanged are left alone: a scan of an unchanged library
  // writes nothing.
  if (!same_records(capture.files, records)) {
    KESTROM_TRY(run.store.with_transaction(TransactionMode::Deferred, [&] {
      return skill_files_replace(run.store, row.local_id, capture.files);
    }));
  }
  entry.bundle_hash = content.hash;
  entry.files = std::move(content.views);
  return {};
}

// One recorded row: classify it by the entry of its name, follow a rename, then refresh the
// witnesses of a skill still found.
Result<SkillScanEntry, LibraryError> scan_recorded_row(ScanRun& run, const SkillRow& row) {
  SkillScanEntry entry;
  entry.name = row.name;
  entry.local_id = row.local_id;
  entry.recorded_bundle_hash = row.bundle_hash;
  KESTROM_TRY_ASSIGN(auto folder, library_entry_identity(run.root, row.name));

  auto row_class = detail::scan_classify_recorded_row(row.identity, folder);
  if (row_class == detail::RecordedRowClass::FollowRename) {
    auto recorded = platform::file_identity_parse(row.identity);
    KESTROM_TRY_ASSIGN(auto renamed,
                       detail::scan_rename_find(*recorded, run.candidates, run.claimed,
                                                [&](std::string_view name) {
                                                  return library_entry_identity(run.root, name);
                                                }));
    if (renamed) {
      KESTROM_TRY(scan_rename_record(run.store, row, renamed->name));
      entry.state = SkillScanState::renamed_from(row.name);
      entry.name = renamed->name;
      run.claimed.insert(renamed->name);
      KESTROM_TRY(scan_refresh_witnesses(run, row, renamed->identity, entry));
      return entry;
    }
    row_class = detail::scan_classify_unrenamed_row(folder);
  }
  entry.state = detail::scan_state_of_class(row_class);
  if (folder) run.claimed.insert(row.name);
  if (row_class == detail::RecordedRowClass::Present) {
    KESTROM_TRY(scan_refresh_witnesses(run, row, *folder, entry));
  }
  return entry;
}

// A folder with SKILL.md that no row claimed: reported with its content's hash, recorded never.
Result<SkillScanEntry, LibraryError> scan_unadopted(const platform::RootHandle& root,
                                                    const std::string& candidate) {
  SkillScanEntry entry;
  entry.name = candidate;
  entry.state = SkillScanState::of(SkillScanState::Kind::Unadopted);
  auto files = platform::read_skill_files(root, candidate);
  if (!files) {
    entry.note = library_texts::not_portable(files.error().message());
    return entry;
  }
  auto content = content_from_files(std::move(files->files), {}, PathMatches::NotAllowed);
  if (!content) {
    entry.note = library_texts::not_portable(content.error().message());
    return entry;
  }
  entry.bundle_hash = content->hash;
  return entry;
}

// A link at the top of the root that leads to a skill folder: left out, and said so, since a
// person who keeps skills in a repository and links them here would otherwise see them vanish.
SkillScanEntry scan_left_out_link(const std::string& name) {
  SkillScanEntry entry;
  entry.name = name;
  entry.state = SkillScanState::of(SkillScanState::Kind::Unadopted);
  entry.note = library_texts::link_left_out(name);
  return entry;
}

}  // namespace

Result<std::vector<SkillScanEntry>, LibraryError> library_scan(EngineState& state,
                                                               std::string_view root_path) {
  KESTROM_TRY_ASSIGN(auto root, library_root_open(root_path));
  KESTROM_TRY_ASSIGN(auto root_id, detail::root_lookup_checked(state, root));
  std::vector<std::string> links;
  KESTROM_TRY_ASSIGN(auto candidates, scan_candidate_folders(root, links));
  std::vector<SkillRow> rows;
  if (root_id) {
    KESTROM_TRY_ASSIGN(rows, detail::skills_of_root(state, *root_id));
  }
  ScanRun run{state.store(), root, std::move(candidates), {}};
  std::vector<SkillScanEntry> entries;
  entries.reserve(rows.size() + run.candidates.size());
  for (const auto& row : rows) {
    KESTROM_TRY_ASSIGN(auto entry, scan_recorded_row(run, row));
    entries.push_back(std::move(entry));
  }
  for (const auto& candidate : run.candidates) {
    if (run.claimed.count(candidate)) continue;
    KESTROM_TRY_ASSIGN(auto entry, scan_unadopted(root, candidate));
    entries.push_back(std::move(entry));
  }
  for (const auto& link : links) {
    // A recorded skill whose folder became a link is reported by its row already.
    const bool recorded = std::any_of(rows.begin(), rows.end(),
                                      [&](const SkillRow& row) { return row.name == link; });
    if (!recorded && !run.claimed.count(link)) entries.push_back(scan_left_out_link(link));
  }
  std::stable_sort(entries.begin(), entries.end(), bytes_less);
  return entries;
}

namespace {

// What an adoption reads from disk, in skill_adopt's order, up to the first failure: the root,
// whether the folder holds its own SKILL.md, the folder's identity, its files and what they give
// (a bundle hash and the record's witnesses, or the note of why no bundle can hold them). It
// writes nothing, so many folders are read at once and then recorded one after another.
struct AdoptionRead {
  Result<platform::RootHandle, LibraryError> root = unexpected(LibraryError::internal(""));
  Result<bool, LibraryError> has_skill_md = false;
  Result<std::optional<platform::FileIdentity>, LibraryError> folder = std::nullopt;
  SkillCapture capture;
  std::optional<std::string> bundle_hash;
  std::vector<SkillFileView> files;
  std::optional<std::string> note;
};

AdoptionRead adoption_read(std::string_view root_path, std::string_view folder_name) {
  AdoptionRead read;
  read.root = library_root_open(root_path);
  if (!read.root) return read;
  const platform::RootHandle& root = *read.root;
  read.has_skill_md = folder_has_skill_md(root, folder_name);
  if (!read.has_skill_md || !*read.has_skill_md) return read;
  read.folder = library_entry_identity(root, folder_name);
  if (!read.folder || !*read.folder) return read;
  auto files = platform::read_skill_files(root, folder_name);
  auto content = files ? content_from_files(std::move(files->files), {}, PathMatches::NotAllowed)
                       : Result<ReadContent, LibraryError>(
                             unexpected(LibraryError::input(files.error().message())));
  if (content) {
    read.capture = skill_files_capture(**read.folder, content->files, content->flags);
    read.bundle_hash = content->hash;
    read.files = std::move(content->views);
  } else {
    // Recorded all the same, as a scan notes it: what no bundle can hold is not portable.
    read.capture.identity = platform::file_identity_format(**read.folder);
    read.note = library_texts::not_portable(content.error().message());
  }
  return read;
}

// The adoption of a folder from what was read of it, with skill_adopt's refusals in its order.
Result<SkillScanEntry, LibraryError> adoption_record(EngineState& state,
                                                     std::string_view folder_name,
                                                     AdoptionRead read) {
  KESTROM_TRY(operations_require_settled(state.store()));
  // A name that is no UTF-8 text could be stored, but every later read of the root's records
  // would fail on it.
  if (!contracts::is_valid_utf8(folder_name)) {
    return unexpected(LibraryError::input(
        library_texts::folder_name_not_utf8(contracts::utf8_lossy(folder_name))));
  }
  KESTROM_TRY_ASSIGN(auto root, std::move(read.root));
  KESTROM_TRY_ASSIGN(bool has, std::move(read.has_skill_md));
  if (!has) {
    const std::string folder = root.path() + "/" + std::string(folder_name);
    // A linked SKILL.md is no skill file of the folder's own: it is named, so the person sees why.
    if (platform::path_is_link(folder + "/SKILL.md")) {
      return unexpected(LibraryError::input(library_texts::skill_md_is_link(folder)));
    }
    return unexpected(LibraryError::input(library_texts::not_a_skill_folder(folder)));
  }
  KESTROM_TRY_ASSIGN(auto root_id, root_bind(state, root, kRootKindLibrary));
  KESTROM_TRY_ASSIGN(auto existing, detail::skill_row_named(state, root_id, folder_name));
  if (existing) {
    return unexpected(LibraryError::conflict(library_texts::already_adopted(folder_name)));
  }
  KESTROM_TRY_ASSIGN(auto folder, std::move(read.folder));
  if (!folder) return unexpected(LibraryError::input(library_texts::disappeared(folder_name)));

  SkillScanEntry entry;
  entry.name = std::string(folder_name);
  entry.state = SkillScanState::of(SkillScanState::Kind::Present);
  entry.bundle_hash = std::move(read.bundle_hash);
  entry.files = std::move(read.files);
  entry.note = std::move(read.note);
  entry.recorded_bundle_hash = entry.bundle_hash;
  const SkillCapture& capture = read.capture;

  auto& store = state.store();
  const auto record = [&]() -> Result<std::string, LibraryError> {
    KESTROM_TRY_ASSIGN(auto id, skill_record_upsert(store, root_id, folder_name, capture,
                                                    entry.bundle_hash, kOriginAdopted));
    KESTROM_TRY(identity_event_record(store, id, identity_event::kSkillAdopted, std::nullopt,
                                      capture.identity));
    return id;
  };
  if (!store.in_transaction()) {
    KESTROM_TRY_ASSIGN(entry.local_id, store.with_transaction(TransactionMode::Deferred, record));
    return entry;
  }
  // Inside the caller's transaction (a listing adopting many folders at once) the adoption is a
  // savepoint of it: a failed one takes back only its own rows, and the caller's commit makes the
  // rest durable together.
  KESTROM_TRY(store.execute("SAVEPOINT skill_adopt"));
  auto id = record();
  if (!id) {
    (void)store.execute("ROLLBACK TO skill_adopt");
    (void)store.execute("RELEASE skill_adopt");
    return unexpected(std::move(id.error()));
  }
  KESTROM_TRY(store.execute("RELEASE skill_adopt"));
  entry.local_id = std::move(*id);
  return entry;
}

}  // namespace

Result<SkillScanEntry, LibraryError> skill_adopt(EngineState& state, std::string_view root_path,
                                                 std::string_view folder_name) {
  return adoption_record(state, folder_name, adoption_read(root_path, folder_name));
}

std::vector<Result<SkillScanEntry, LibraryError>> skills_adopt_each(
    EngineState& state, const std::vector<std::pair<std::string, std::string>>& places,
    platform::WorkerPool& workers) {
  std::vector<std::optional<AdoptionRead>> reads(places.size());
  workers.run_each(places.size(), [&](std::size_t i) {
    reads[i].emplace(adoption_read(places[i].first, places[i].second));
  });
  std::vector<Result<SkillScanEntry, LibraryError>> out;
  out.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    out.push_back(adoption_record(state, places[i].second, std::move(*reads[i])));
  }
  return out;
}

namespace {

struct SkillRootRow {
  std::string name;
  std::string root_path;
  std::string root_identity;
};
inline constexpr auto kSkillRootRow = sql_row_shape<SkillRootRow>(
    sql_column("s.name", &SkillRootRow::name), sql_column("r.path", &SkillRootRow::root_path),
    sql_column("r.identity", &SkillRootRow::root_identity));

}  // namespace

Result<SkillScanEntry, LibraryError> skill_rebind(EngineState& state, std::string_view local_id) {
  auto& store = state.store();
  KESTROM_TRY(operations_require_settled(store));
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kSkillRootRow,
                                             "SELECT " + sql_columns_text(kSkillRootRow) +
                                                 " FROM skills s JOIN roots r USING (root_id) "
                                                 "WHERE s.local_id = ?1",
                                             {SqlValue(local_id)}));
  if (!row) return unexpected(LibraryError::input(library_texts::unknown_skill(local_id)));

  KESTROM_TRY_ASSIGN(auto root,
                     platform::root_open(row->root_path)
                         .transform_error([&](const platform::PlatformError& error) {
                           return LibraryError::conflict(
                               library_texts::folder_unopenable(row->root_path, error.message()));
                         }));
  if (!library_identity_text_matches(root.identity(), row->root_identity)) {
    return unexpected(
        LibraryError::conflict(library_texts::root_replaced_rebind_first(row->root_path)));
  }
  KESTROM_TRY_ASSIGN(auto folder, library_entry_identity(root, row->name));
  if (!folder) {
    return unexpected(
        LibraryError::conflict(library_texts::not_in_root(row->name, row->root_path)));
  }
  KESTROM_TRY_ASSIGN(auto records, detail::skill_file_records(store, local_id));
  KESTROM_TRY_ASSIGN(
      auto files,
      platform::read_skill_files(root, row->name).transform_error(library_error_from_platform));
  KESTROM_TRY_ASSIGN(auto content,
                     content_from_files(std::move(files.files), records, PathMatches::Allowed));
  auto capture = skill_files_capture(*folder, content.files, content.flags);

  KESTROM_TRY(
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        KESTROM_TRY(
            store.execute("UPDATE skills SET identity = ?2, bundle_hash = ?3, updated_at = ?4 "
                          "WHERE local_id = ?1",
                          {SqlValue(local_id), SqlValue(capture.identity), SqlValue(content.hash),
                           SqlValue(store.now_seconds())}));
        KESTROM_TRY(skill_files_replace(store, local_id, capture.files));
        return identity_event_record(store, local_id, identity_event::kSkillRebound, std::nullopt,
                                     capture.identity);
      }));

  SkillScanEntry entry;
  entry.name = std::move(row->name);
  entry.files = std::move(content.views);
  entry.local_id = std::string(local_id);
  entry.bundle_hash = content.hash;
  entry.recorded_bundle_hash = content.hash;
  entry.state = SkillScanState::of(SkillScanState::Kind::Present);
  return entry;
}

Result<ExecutableChange, LibraryError> skill_set_executable(EngineState& state,
                                                            std::string_view root_path,
                                                            std::string_view folder_name,
                                                            std::string_view file_path,
                                                            ExecutableBit bit) {
  auto& store = state.store();
  KESTROM_TRY(operations_require_settled(store));
  KESTROM_TRY_ASSIGN(auto root, library_root_open(root_path));
  KESTROM_TRY_ASSIGN(auto root_id, detail::root_lookup_checked(state, root));
  if (!root_id) {
    return unexpected(LibraryError::input(library_texts::no_recorded_skills(root.path())));
  }
  KESTROM_TRY_ASSIGN(auto row, detail::skill_row_named(state, *root_id, folder_name));
  if (!row) return unexpected(LibraryError::input(library_texts::no_local_identity(folder_name)));
  const SkillRow skill = std::move(*row);

  KESTROM_TRY_ASSIGN(auto folder, library_entry_identity(root, folder_name));
  if (!folder || skill.identity == unknown_identity_text() ||
      !library_identity_text_matches(*folder, skill.identity)) {
    return unexpected(LibraryError::conflict(library_texts::not_the_recorded_folder(folder_name)));
  }
  KESTROM_TRY_ASSIGN(auto records, detail::skill_file_records(store, skill.local_id));
  KESTROM_TRY_ASSIGN(
      auto files,
      platform::read_skill_files(root, folder_name).transform_error(library_error_from_platform));
  KESTROM_TRY_ASSIGN(auto before,
                     content_from_files(std::move(files.files), records, PathMatches::Allowed));
  const bool is_file =
      std::any_of(before.files.begin(), before.files.end(),
                  [&](const platform::SkillFile& f) { return f.path == file_path; });
  if (!is_file) {
    return unexpected(LibraryError::input(library_texts::not_a_file_of(file_path, folder_name)));
  }

  const bool executable = bit == ExecutableBit::On;
  const std::string target = std::string(folder_name) + "/" + std::string(file_path);
  KESTROM_TRY(
      platform::set_executable(root, target, bit).transform_error(library_error_from_platform));

  KESTROM_TRY_ASSIGN(
      auto reread,
      platform::read_skill_files(root, folder_name).transform_error(library_error_from_platform));
  std::vector<bool> flags = library_flags_resolve(reread.files, records, PathMatches::Allowed);
  for (std::size_t i = 0; i < reread.files.size(); ++i) {
    if (reread.files[i].path == file_path) flags[i] = executable;
  }
  KESTROM_TRY_ASSIGN(auto bundle, bundle_from_entries(reread.files, flags));
  std::string hash_after = contracts::manifest_digest(bundle.manifest());

  KESTROM_TRY_ASSIGN(auto again, library_entry_identity(root, folder_name));
  if (!again) return unexpected(LibraryError::conflict(library_texts::disappeared(folder_name)));
  auto capture = skill_files_capture(*again, reread.files, flags);
  KESTROM_TRY(
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        KESTROM_TRY(skill_files_replace(store, skill.local_id, capture.files));
        return identity_event_record(
            store, skill.local_id, identity_event::kExecutableSet, std::string(file_path),
            std::string(executable ? library_texts::kExecutableOn : library_texts::kExecutableOff));
      }));
  return ExecutableChange{before.hash, std::move(hash_after)};
}

Result<SkillFolderBundle, LibraryError> skill_folder_bundle(EngineState& state,
                                                            std::string_view root_path,
                                                            std::string_view folder_name) {
  KESTROM_TRY_ASSIGN(auto root, library_root_open(root_path));
  return detail::skill_folder_bundle_in(state, root, folder_name);
}

namespace {

// The recorded files of the folder, whose flags the read takes where the disk gives none, under
// the root's recorded id (root_lookup_checked).
Result<std::vector<SkillFileRecord>, LibraryError> folder_file_records_read(
    EngineState& state, const std::optional<std::string>& root_id, std::string_view folder_name) {
  std::vector<SkillFileRecord> records;
  if (root_id && detail::executable_flags_need_records()) {
    KESTROM_TRY_ASSIGN(auto row, detail::skill_row_named(state, *root_id, folder_name));
    if (row && row->identity != unknown_identity_text()) {
      KESTROM_TRY_ASSIGN(records, detail::skill_file_records(state.store(), row->local_id));
    }
  }
  return records;
}

// The tree as a bundle; touches no state, so it runs on any thread.
Result<SkillFolderBundle, LibraryError> folder_tree_bundle_read(
    const platform::RootHandle& root, std::string_view folder_name,
    const std::vector<SkillFileRecord>& records) {
  KESTROM_TRY_ASSIGN(
      auto tree,
      platform::read_skill_tree(root, folder_name).transform_error(skill_read_error_from_platform));
  auto flags = library_flags_resolve(tree.files, records, PathMatches::Allowed);
  KESTROM_TRY_ASSIGN(auto bundle, bundle_from_entries(tree.files, flags));
  return SkillFolderBundle{std::move(bundle), std::move(tree.skipped), std::move(tree.directories),
                           tree.identity};
}

}  // namespace

Result<SkillFolderBundle, LibraryError> detail::skill_folder_bundle_in(
    EngineState& state, const platform::RootHandle& root, std::string_view folder_name) {
  KESTROM_TRY_ASSIGN(const auto root_id, detail::root_lookup_checked(state, root));
  KESTROM_TRY_ASSIGN(const auto records, folder_file_records_read(state, root_id, folder_name));
  return folder_tree_bundle_read(root, folder_name, records);
}

std::vector<Result<std::vector<SkillFileRecord>, LibraryError>> detail::skill_folder_records_in(
    EngineState& state, std::span<const SkillFolderAsked> asked) {
  // Each root is looked up once for the batch, and the file rows of all its folders are read
  // with one statement: the rows do not change while it reads.
  using RecordsByName = std::map<std::string, std::vector<SkillFileRecord>, std::less<>>;
  struct RootRows {
    std::vector<std::string> names;
    Result<RecordsByName, LibraryError> records = RecordsByName{};
  };
  std::map<const platform::RootHandle*, Result<std::optional<std::string>, LibraryError>> root_ids;
  std::map<const platform::RootHandle*, RootRows> root_rows;
  for (const SkillFolderAsked& folder : asked) {
    if (!root_ids.contains(folder.root)) {
      root_ids.emplace(folder.root, detail::root_lookup_checked(state, *folder.root));
    }
    root_rows[folder.root].names.push_back(folder.name);
  }
  for (auto& [root, rows] : root_rows) {
    const auto& root_id = root_ids.at(root);
    // An unrecorded root has no file rows; a failed look-up fails each of its folders below.
    if (root_id && *root_id && executable_flags_need_records()) {
      rows.records = skill_file_records_of_names(state, **root_id, rows.names);
    }
  }
  std::vector<Result<std::vector<SkillFileRecord>, LibraryError>> records;
  records.reserve(asked.size());
  for (const SkillFolderAsked& folder : asked) {
    const auto& root_id = root_ids.at(folder.root);
    const auto& rows = root_rows.at(folder.root).records;
    // The root's failure is each of its folders' failure.
    records.push_back(root_id.and_then([&](const std::optional<std::string>&) {
      return rows.transform([&](const RecordsByName& by_name) {
        const auto found = by_name.find(folder.name);
        return found == by_name.end() ? std::vector<SkillFileRecord>{} : found->second;
      });
    }));
  }
  return records;
}

Result<SkillFolderBundle, LibraryError> detail::skill_folder_tree_read(
    const platform::RootHandle& root, std::string_view folder_name,
    const Result<std::vector<SkillFileRecord>, LibraryError>& records) {
  if (!records) return unexpected(records.error());
  return folder_tree_bundle_read(root, folder_name, *records);
}

Result<contracts::Bundle, LibraryError> skill_folder_bundle_only(EngineState& state,
                                                                 std::string_view root_path,
                                                                 std::string_view folder_name) {
  return skill_folder_bundle(state, root_path, folder_name).transform([](SkillFolderBundle read) {
    return std::move(read.bundle);
  });
}

namespace {

// "out/" names the new folder "out". Left as it is, the empty last component would make the
// writer look for a parent "out" that does not exist yet, and refuse the new folder as existing.
std::filesystem::path export_destination_without_trailing_separators(
    const std::filesystem::path& destination) {
  std::string text = destination.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Result<contracts::Bundle, LibraryError> skill_folder_export(
    EngineState& state, std::string_view root_path, std::string_view folder_name,
    const std::filesystem::path& destination) {
  KESTROM_TRY_ASSIGN(auto root, library_root_open(root_path));
  // A folder named by mistake is the person's input, said as adopt says it, not a failed read.
  KESTROM_TRY_ASSIGN(const bool has, folder_has_skill_md(root, folder_name));
  if (!has) {
    return unexpected(LibraryError::input(
        library_texts::not_a_skill_folder(root.path() + "/" + std::string(folder_name))));
  }
  KESTROM_TRY_ASSIGN(auto read, detail::skill_folder_bundle_in(state, root, folder_name));
  contracts::Bundle bundle = std::move(read.bundle);
  KESTROM_TRY(
      bundle_write_folder(bundle, export_destination_without_trailing_separators(destination)));
  return bundle;
}

namespace {

// The capture's file records, one per entry with its identity ("-" where none is known), sorted
// by path.
void capture_files_fill(SkillCapture& capture, const std::vector<contracts::WireEntry>& entries,
                        const std::vector<std::optional<platform::FileIdentity>>& identities) {
  capture.files.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string identity = identities[i] ? platform::file_identity_format(*identities[i])
                                         : std::string(unknown_identity_text());
    capture.files.push_back({e.path, std::move(identity), e.executable});
  }
  std::sort(capture.files.begin(), capture.files.end(),
            [](const SkillFileRecord& a, const SkillFileRecord& b) { return a.path < b.path; });
}

}  // namespace

SkillCapture skill_capture_lenient(const platform::RootHandle& root, std::string_view folder_name,
                                   const std::vector<contracts::WireEntry>& entries) {
  SkillCapture capture;
  auto folder = platform::entry_identity(root, folder_name);
  const bool folder_known = folder && *folder;
  capture.identity = folder_known ? platform::file_identity_format(**folder)
                                  : std::string(unknown_identity_text());
  // The folder was just proven to hold exactly these files, so only their identities are
  // wanted: a stat of each, never a read of its bytes, with each folder on the way opened once.
  std::vector<std::optional<platform::FileIdentity>> identities(entries.size());
  if (folder_known) {
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    const std::string prefix = std::string(folder_name) + "/";
    for (const auto& e : entries) paths.push_back(prefix + e.path);
    auto found = platform::entry_identities(root, paths);
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i]) identities[i] = *found[i];
    }
  }
  capture_files_fill(capture, entries, identities);
  return capture;
}

SkillCapture skill_capture_of_identities(const platform::FileIdentity& folder,
                                         const std::vector<contracts::WireEntry>& entries,
                                         const std::vector<platform::DigestedFileIdentity>& files) {
  SkillCapture capture;
  capture.identity = platform::file_identity_format(folder);
  std::vector<const platform::DigestedFileIdentity*> by_path;
  by_path.reserve(files.size());
  for (const auto& file : files) by_path.push_back(&file);
  const auto path_less = [](const platform::DigestedFileIdentity* a,
                            const platform::DigestedFileIdentity* b) { return a->path < b->path; };
  std::sort(by_path.begin(), by_path.end(), path_less);
  std::vector<std::optional<platform::FileIdentity>> identities(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const platform::DigestedFileIdentity wanted{entries[i].path, {}};
    const auto found = std::lower_bound(by_path.begin(), by_path.end(), &wanted, path_less);
    if (found != by_path.end() && (*found)->path == entries[i].path) {
      identities[i] = (*found)->identity;
    }
  }
  capture_files_fill(capture, entries, identities);
  return capture;
}

}  // namespace kestrom::core
