// The snapshot store. Durability order of a store:
//  1. every numbered file is written create-only into snapshots/.tmp-<uuid> (on a few threads);
//  2. the files and their temporary folder are flushed in one batch (a temporary folder is never
//     read, so none of these flushes needs another first; a batch of many files is one flush of
//     the file system, which opens only the folders the files were created in: every use of a
//     numbered file proves it by its size and digest), then the folder is renamed to
//     snapshots/<hash> (several bundles' files and temporary folders share the batch);
//  3. the snapshots folder is flushed, so the name is durable;
//  4. only then is the row inserted: a row never names a folder that a crash could lose. Inside
//     a transaction of the caller the row commits with it (a review commits it with its own
//     row).
// A store of several bundles together (snapshots_store_together) takes the same steps for all of
// them at once: every file of every bundle in one batch, the temporary folders flushed together
// and renamed, the snapshots folder flushed once, and then every row in one transaction.
// A store inside the caller's transaction whose bundles have no stored row yet
// (snapshots_store_flushing) names and records them before they are durable, and its flush runs
// while the caller goes on:
//  1'. the numbered files are written into the temporary folders, as in 1;
//  2'. each folder is renamed to snapshots/<hash> and its row written in the caller's
//      transaction, uncommitted: until it commits, no row on disk names the folder, and a folder
//      without a row is removed by the next store of its bundle, whatever its files hold;
//  3'. the files, the folders and the snapshots folder are flushed in one batch on a thread of
//      the store's own (none of these flushes needs another done first: nothing durable names any
//      of them);
//  4'. the caller's commit waits for that flush (SnapshotsFlushing::wait), so a committed row never
//      names a folder that a crash could lose. A bundle whose row is already stored is rewritten
//      in the order 1 to 4, since its row names the folder while it is rewritten.
// A store that fails removes the temporary folders it made and did not yet rename; a process
// killed inside a store leaves them, and the next open of the engine state sweeps them away
// (snapshot_temps_sweep: no store runs then, since the open holds the engine's lease).
// Each store reaches the entries of the snapshots folder through that folder's descriptor, opened
// once for the store with no link followed (as each walk from the state root would open it); the
// numbered files and every flush still name their paths below the state root.
// A store written ahead (snapshots_write_ahead) writes the numbered files as in 1', but into the
// folder made at once under its final name snapshots/<hash>, with no row and no flush: no row
// names it, and a folder without a row is removed by the next store of its bundle whatever its
// files hold, so it needs no temporary name to be whole once it has its final one (the rename
// of 2' is one folder operation less per bundle). A flush of the caller's other files, begun
// after they were written, covers them, and
// is reported (durable_mark) only once it has succeeded (one running while they were written
// does not: it writes back only what was dirty as it began). Then:
//  5'. a later store inside a transaction writes only the row of each such bundle still without
//      one and still the folder written: its files and name are durable already, so its row
//      commits with the caller's without waiting for any flush. Until a row commits, a crash
//      leaves a folder without a row, as after 2'.
//  6'. a bundle written ahead that no flush has been told durable for yet (the caller wrote it
//      while one of its flushes waited, and that flush succeeded) is taken as in 5', its files,
//      folder and the snapshots folder joining the flush of 3', which begins after they were
//      written: the caller's commit waits for it as in 4'. A flush that failed while they were
//      written may have met their write-back error, which a later one would not report again:
//      the caller hands such folders to no store.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/file_copy.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/folder_flush.hpp"
#include "kestrom/platform/root.hpp"
#include "snapshots/texts.hpp"

namespace kestrom::core {
namespace {

// A store's failure as the person is told it: the state's disk refusing a write names the state
// folder, as a refusal of the state database does.
template <typename T>
Result<T, LibraryError> said_of_state(const EngineState& state, Result<T, LibraryError> result) {
  if (result) return result;
  return unexpected(state_folder_refusal_said(state.path().string(), std::move(result).error()));
}

namespace text = snapshot_texts;

struct ManifestRow {
  SqlBlob manifest;
};
inline constexpr auto kManifestRow =
    sql_row_shape<ManifestRow>(sql_column("manifest", &ManifestRow::manifest));

struct ExistsRow {
  bool exists = false;
};
inline constexpr auto kExistsRow = sql_row_shape<ExistsRow>(
    sql_column("EXISTS (SELECT 1 FROM snapshots WHERE bundle_hash = ?1)", &ExistsRow::exists));

std::string snapshot_folder(std::string_view hash) {
  return std::string(kSnapshotsFolder) + "/" + std::string(hash);
}

// The snapshots folder, held for the operations of one store: each of them then names its entry
// from this descriptor instead of walking from the state root to the folder again. Opened with no
// link followed, as each of those walks would be.
Result<platform::RootHandle, LibraryError> snapshots_folder_open(EngineState& state) {
  return platform::root_open_below(state.root(), kSnapshotsFolder)
      .transform_error(library_error_from_platform);
}

// The manifest row, parsed and proven to hash to `hash`.
Result<contracts::ValidatedManifest, LibraryError> stored_manifest(EngineState& state,
                                                                   std::string_view hash) {
  KESTROM_TRY_ASSIGN(
      auto row,
      sql_row_query(state.store(), kManifestRow,
                    "SELECT manifest FROM snapshots WHERE bundle_hash = ?1", {SqlValue(hash)}));
  if (!row) return unexpected(LibraryError::internal(text::snapshot_missing(hash)));
  auto manifest = contracts::manifest_parse(row->manifest.bytes);
  if (!manifest) {
    return unexpected(LibraryError::internal(
        text::snapshot_manifest(contracts::bundle_error_message(manifest.error()))));
  }
  // A row holding some other valid manifest is damage, never a bundle to hand out: the caller
  // asked for this hash and installs what it gets.
  if (contracts::manifest_digest(*manifest) != hash) {
    return unexpected(LibraryError::internal(text::snapshot_damaged(hash)));
  }
  return std::move(*manifest);
}

// Whether the stored bundle of `hash` would load: its manifest is the one the hash names, and
// every numbered file has its entry's size and SHA-256. Each file is digested as it is read, on
// one of the pool's threads, so the check holds no copy of the bundle in memory. Since the
// manifest is the given bundle's own, equal digests mean equal bytes, SKILL.md's included.
bool stored_files_prove(EngineState& state, std::string_view hash, platform::WorkerPool& workers) {
  auto manifest = stored_manifest(state, hash);
  if (!manifest) return false;
  const auto& entries = manifest->files();
  const std::string folder = snapshot_folder(hash);
  std::vector<char> proven(entries.size(), 0);
  workers.run_each(entries.size(), [&](std::size_t n) {
    auto read = platform::file_digest_limited(state.root(), folder + "/" + std::to_string(n),
                                              entries[n].size);
    proven[n] = read && read->size == entries[n].size && read->sha256 == entries[n].sha256;
  });
  return std::all_of(proven.begin(), proven.end(), [](char p) { return p != 0; });
}

}  // namespace

Result<contracts::Bundle, LibraryError> snapshot_load(EngineState& state,
                                                      std::string_view bundle_hash) {
  platform::WorkerPool workers(platform::worker_helpers_default());
  return snapshot_load(state, bundle_hash, workers);
}

Result<contracts::Bundle, LibraryError> snapshot_load(EngineState& state,
                                                      std::string_view bundle_hash,
                                                      platform::WorkerPool& workers) {
  KESTROM_TRY_ASSIGN(auto manifest, stored_manifest(state, bundle_hash));
  return snapshot_files_load(state.root(), bundle_hash, std::move(manifest), workers);
}

Result<contracts::Bundle, LibraryError> snapshot_files_load(const platform::RootHandle& root,
                                                            std::string_view bundle_hash,
                                                            contracts::ValidatedManifest manifest,
                                                            platform::WorkerPool& workers) {
  const std::string folder = snapshot_folder(bundle_hash);
  std::vector<std::string> bytes;
  bytes.reserve(manifest.files().size());
  for (std::size_t n = 0; n < manifest.files().size(); ++n) {
    const auto& entry = manifest.files()[n];
    // The manifest's size is the cap: a grown or replaced file is refused before it is read.
    auto read = platform::read_file_limited(root, folder + "/" + std::to_string(n), entry.size);
    if (!read) {
      if (read.error().kind() == platform::PlatformErrorKind::Unsupported) {
        return unexpected(LibraryError::internal(text::snapshot_damaged(
            bundle_hash,
            contracts::bundle_error_message(contracts::BundleError::bytes_mismatch(entry.path)))));
      }
      return unexpected(
          LibraryError::internal(text::snapshot_read(bundle_hash, read.error().message())));
    }
    bytes.push_back(std::move(read->bytes));
  }
  auto bundle = contracts::bundle_assemble(
      std::move(manifest), std::move(bytes),
      [&workers](std::size_t count, const auto& task) { workers.run_each(count, task); });
  if (!bundle) {
    return unexpected(LibraryError::internal(
        text::snapshot_damaged(bundle_hash, contracts::bundle_error_message(bundle.error()))));
  }
  return std::move(*bundle);
}

namespace {

// The numbered files of a snapshot as copies to `target`, each at its manifest path with its
// mode; `files` views the names and paths held here.
struct SnapshotCopies {
  std::vector<std::string> names, paths;
  std::vector<platform::FileCopy> files;

  SnapshotCopies(const contracts::ValidatedManifest& manifest, std::string_view target) {
    const auto& entries = manifest.files();
    names.reserve(entries.size());
    paths.reserve(entries.size());
    files.reserve(entries.size());
    for (std::size_t n = 0; n < entries.size(); ++n) {
      names.push_back(std::to_string(n));
      paths.push_back(std::string(target) + "/" + entries[n].path);
    }
    for (std::size_t n = 0; n < entries.size(); ++n) {
      files.push_back({names[n], entries[n].size, paths[n], entries[n].executable});
    }
  }
  SnapshotCopies(const SnapshotCopies&) = delete;
  SnapshotCopies& operator=(const SnapshotCopies&) = delete;
};

// A failed copy of a snapshot's files, reported as a load reports a damaged or unreadable
// snapshot; a failure under the target is mapped from the platform's error.
LibraryError snapshot_copy_error(std::string_view bundle_hash,
                                 const contracts::ValidatedManifest& manifest,
                                 const platform::FileCopyFailure& failure) {
  if (failure.side == platform::CopySide::Target) {
    return library_error_from_platform(failure.error);
  }
  // The manifest's size is the cap: a grown or replaced file is damage, as a load reports it.
  if (failure.error.kind() == platform::PlatformErrorKind::Unsupported) {
    return LibraryError::internal(text::snapshot_damaged(
        bundle_hash, contracts::bundle_error_message(contracts::BundleError::bytes_mismatch(
                         manifest.files()[failure.index].path))));
  }
  return LibraryError::internal(text::snapshot_read(bundle_hash, failure.error.message()));
}

}  // namespace

Result<void, LibraryError> snapshot_copy_files(EngineState& state, std::string_view bundle_hash,
                                               const contracts::ValidatedManifest& manifest,
                                               const platform::RootHandle& root,
                                               std::string_view target,
                                               platform::WorkerPool& workers,
                                               platform::TargetFlush flush) {
  const SnapshotCopies copies(manifest, target);
  return platform::copy_new_files(state.root(), snapshot_folder(bundle_hash), copies.files, root,
                                  workers, flush)
      .transform_error([&](const platform::FileCopyFailure& failure) {
        return snapshot_copy_error(bundle_hash, manifest, failure);
      });
}

Result<std::vector<platform::CopiedFile>, LibraryError> snapshot_copy_files_digested(
    EngineState& state, std::string_view bundle_hash, const contracts::ValidatedManifest& manifest,
    const platform::RootHandle& root, std::string_view target, platform::WorkerPool& workers,
    platform::TargetFlush flush) {
  const SnapshotCopies copies(manifest, target);
  return platform::copy_new_files_digested(state.root(), snapshot_folder(bundle_hash), copies.files,
                                           root, workers, flush)
      .transform_error([&](const platform::FileCopyFailure& failure) {
        return snapshot_copy_error(bundle_hash, manifest, failure);
      });
}

Result<contracts::ValidatedManifest, LibraryError> snapshot_manifest_read(
    EngineState& state, std::string_view bundle_hash) {
  return stored_manifest(state, bundle_hash);
}

Result<void, LibraryError> snapshot_store(EngineState& state, const contracts::Bundle& bundle) {
  platform::WorkerPool workers(platform::worker_helpers_waiting(),
                               platform::worker_helpers_default());
  return snapshot_store(state, bundle, workers);
}

namespace {

// A bundle on its way into the store: its hash, final folder (below the state root), and the
// temporary folder's name in the snapshots folder.
struct SnapshotWrite {
  const contracts::Bundle* bundle = nullptr;
  std::string hash;
  std::string folder;
  bool row_stored = false;  // a row already names the folder being rewritten
  std::string temp_name;

  // The temporary folder below the state root.
  std::string temp() const { return snapshot_folder(temp_name); }
  // Where the numbered files are written: the temporary folder, or the final one when the write
  // has no temporary name.
  std::string written_in() const { return temp_name.empty() ? folder : temp(); }
};

// A new temporary folder's name in the snapshots folder, made there.
Result<std::string, LibraryError> snapshot_temp_create(EngineState& state,
                                                       const platform::RootHandle& snapshots) {
  std::string name =
      std::string(kSnapshotTempPrefix) + contracts::new_random_id(state.store().random());
  KESTROM_TRY(platform::create_dir(snapshots, name).transform_error(library_error_from_platform));
  return name;
}

// What a store of several bundles has to do: the bundles to write, and the hashes found proven.
// Until their folders have their final names, the temporary folders of the writes are this
// store's own: whatever way the store fails, they are removed when this is destroyed (a moved-from
// one holds no writes).
struct SnapshotsToStore {
  const platform::RootHandle* snapshots = nullptr;
  std::vector<SnapshotWrite> writes;
  std::vector<std::string> proven;
  bool temps_renamed = false;

  explicit SnapshotsToStore(const platform::RootHandle& held) : snapshots(&held) {}
  SnapshotsToStore(SnapshotsToStore&&) = default;
  SnapshotsToStore& operator=(SnapshotsToStore&&) = delete;
  ~SnapshotsToStore() {
    if (temps_renamed) return;
    // A temporary folder already renamed is gone from its name, so its removal finds nothing.
    for (const SnapshotWrite& write : writes) {
      if (!write.temp_name.empty()) (void)platform::remove_tree(*snapshots, write.temp_name);
    }
  }
};

// Gives each write's temporary folder its final name, in the held snapshots folder.
Result<void, LibraryError> snapshot_temps_rename(SnapshotsToStore& to_store) {
  for (const SnapshotWrite& write : to_store.writes) {
    KESTROM_TRY(platform::rename_entry(*to_store.snapshots, write.temp_name, write.hash,
                                       platform::RenameMode::Move)
                    .transform_error(library_error_from_platform));
  }
  to_store.temps_renamed = true;
  return {};
}

// Whether the bundle still needs writing; a folder left without a loadable row is removed, and
// the temporary folder made.
Result<std::optional<SnapshotWrite>, LibraryError> snapshot_write_begin(
    EngineState& state, const platform::RootHandle& snapshots, const contracts::Bundle& bundle,
    platform::WorkerPool& workers) {
  std::string hash = contracts::manifest_digest(bundle.manifest());
  auto& store = state.store();

  KESTROM_TRY_ASSIGN(
      auto exists,
      sql_row_query(store, kExistsRow, "SELECT " + sql_columns_text(kExistsRow), {SqlValue(hash)}));
  const bool row_exists = exists && exists->exists;
  // A stored bundle that still loads is left alone; anything else is rewritten from our bytes.
  if (row_exists && stored_files_prove(state, hash, workers)) return std::nullopt;

  KESTROM_TRY_ASSIGN(
      auto present,
      platform::entry_identity(snapshots, hash).transform_error(library_error_from_platform));
  if (present) {
    KESTROM_TRY(
        platform::remove_tree(snapshots, hash).transform_error(library_error_from_platform));
  }
  KESTROM_TRY_ASSIGN(std::string temp_name, snapshot_temp_create(state, snapshots));
  std::string folder = snapshot_folder(hash);
  return SnapshotWrite{&bundle, std::move(hash), std::move(folder), row_exists,
                       std::move(temp_name)};
}

// Step 1 of the order above for every write, together; the numbered files' paths.
Result<std::vector<std::string>, LibraryError> snapshot_files_write(
    EngineState& state, const std::vector<SnapshotWrite>& writes, platform::WorkerPool& workers) {
  const auto& root = state.root();
  // One batch: the files are written on the pool's threads, then flushed together, so one file
  // system commit covers many of them.
  std::vector<std::string> names;
  std::vector<platform::NewFile> files;
  for (const SnapshotWrite& write : writes) {
    const std::string folder = write.written_in();
    for (std::size_t n = 0; n < write.bundle->file_bytes().size(); ++n) {
      names.push_back(folder + "/" + std::to_string(n));
    }
  }
  files.reserve(names.size());
  std::size_t at = 0;
  for (const SnapshotWrite& write : writes) {
    for (const std::string& bytes : write.bundle->file_bytes()) {
      files.push_back({names[at++], bytes, false});
    }
  }
  // The flush that follows (2 or 3') covers exactly these files.
  if (auto written = platform::write_new_files(root, files, workers,
                                               platform::target_flush_by_caller(files.size()));
      !written) {
    return unexpected(library_error_from_platform(written.error().error));
  }
  return names;
}

// Step 4 of the order above: every write's row, inside the caller's transaction.
Result<void, LibraryError> snapshot_rows_write(StateStore& store,
                                               const std::vector<SnapshotWrite>& writes) {
  for (const SnapshotWrite& write : writes) {
    const std::string canonical = contracts::manifest_write_canonical(write.bundle->manifest());
    KESTROM_TRY(store.execute(
        "INSERT INTO snapshots (bundle_hash, manifest, created_at) VALUES (?1, ?2, ?3)\n"
        "ON CONFLICT (bundle_hash) DO NOTHING",
        {SqlValue(write.hash), SqlValue::blob(canonical), SqlValue(store.now_seconds())}));
    // A kept row is left as it was, unless its manifest is not the one its hash names: then no
    // load could ever succeed, and the only manifest that hash can stand for is this one.
    KESTROM_TRY(store.execute(
        "UPDATE snapshots SET manifest = ?2 WHERE bundle_hash = ?1 AND manifest IS NOT ?2",
        {SqlValue(write.hash), SqlValue::blob(canonical)}));
  }
  return {};
}

// Steps 1 to 4 of the order above for every write, together.
Result<void, LibraryError> snapshot_writes_finish(EngineState& state, SnapshotsToStore& to_store,
                                                  platform::WorkerPool& workers) {
  const std::vector<SnapshotWrite>& writes = to_store.writes;
  if (writes.empty()) return {};
  const auto& root = state.root();
  KESTROM_TRY_ASSIGN(const std::vector<std::string> names,
                     snapshot_files_write(state, writes, workers));
  // The numbered files' bytes and names are durable before each folder gets its final name: the
  // files and the temporary folders flushed in one batch, since until the rename nothing reads
  // them and none of these flushes needs another one done first.
  std::vector<std::string> temps;
  temps.reserve(writes.size());
  for (const SnapshotWrite& write : writes) temps.push_back(write.temp());
  KESTROM_TRY(platform::flush_created_files_and_dirs(root, names, temps, workers)
                  .transform_error(library_error_from_platform));
  KESTROM_TRY(snapshot_temps_rename(to_store));
  // The final names are durable before the rows name them.
  KESTROM_TRY(
      platform::flush_dir(root, kSnapshotsFolder).transform_error(library_error_from_platform));

  auto& store = state.store();
  const auto rows = [&] { return snapshot_rows_write(store, writes); };
  // One commit for all the rows, inside a transaction the caller holds when there is one.
  if (store.in_transaction()) return rows();
  return store.with_transaction(TransactionMode::Immediate, rows);
}

}  // namespace

Result<void, LibraryError> snapshot_store(EngineState& state, const contracts::Bundle& bundle,
                                          platform::WorkerPool& workers) {
  return said_of_state(state, [&]() -> Result<void, LibraryError> {
    KESTROM_TRY_ASSIGN(const platform::RootHandle snapshots, snapshots_folder_open(state));
    KESTROM_TRY_ASSIGN(auto write, snapshot_write_begin(state, snapshots, bundle, workers));
    if (!write) return {};
    SnapshotsToStore to_store(snapshots);
    to_store.writes.push_back(std::move(*write));
    return snapshot_writes_finish(state, to_store, workers);
  }());
}

Result<SnapshotsStored, LibraryError> snapshots_store_together(
    EngineState& state, std::span<const contracts::Bundle* const> bundles) {
  platform::WorkerPool workers(platform::worker_helpers_waiting(),
                               platform::worker_helpers_default());
  return snapshots_store_together(state, bundles, workers);
}

namespace {

Result<SnapshotsToStore, LibraryError> snapshots_to_store(
    EngineState& state, const platform::RootHandle& snapshots,
    std::span<const contracts::Bundle* const> bundles, platform::WorkerPool& workers) {
  SnapshotsToStore out(snapshots);
  auto& writes = out.writes;
  auto& proven = out.proven;
  for (const contracts::Bundle* bundle : bundles) {
    const std::string hash = contracts::manifest_digest(bundle->manifest());
    // A bundle given twice is written once.
    if (std::any_of(writes.begin(), writes.end(),
                    [&](const SnapshotWrite& write) { return write.hash == hash; }) ||
        std::find(proven.begin(), proven.end(), hash) != proven.end()) {
      continue;
    }
    KESTROM_TRY_ASSIGN(auto write, snapshot_write_begin(state, snapshots, *bundle, workers));
    if (write) {
      writes.push_back(std::move(*write));
    } else {
      proven.push_back(hash);
    }
  }
  return out;
}

// The folders as this store left them: a later folder under the same name is another one.
std::vector<SnapshotsStored::Entry> snapshot_entries_of(const platform::RootHandle& snapshots,
                                                        std::vector<std::string> hashes) {
  std::vector<SnapshotsStored::Entry> entries;
  for (std::string& hash : hashes) {
    auto identity = platform::entry_identity(snapshots, hash);
    if (identity && *identity) entries.push_back({std::move(hash), **identity});
  }
  return entries;
}

enum class SnapshotRow { Absent, Present };

// Whether the row of `hash` is as `row` says and the folder under its name is still `folder`;
// the folder is looked up as `path` under `root` (the state root, or the held snapshots folder).
bool snapshot_row_and_folder_are(EngineState& state, std::string_view hash,
                                 const platform::FileIdentity& folder, SnapshotRow row,
                                 const platform::RootHandle& root, std::string_view path) {
  auto exists = sql_row_query(state.store(), kExistsRow, "SELECT " + sql_columns_text(kExistsRow),
                              {SqlValue(hash)});
  if (!exists || !*exists || (*exists)->exists != (row == SnapshotRow::Present)) return false;
  auto identity = platform::entry_identity(root, path);
  return identity && *identity && **identity == folder;
}

// Whether a folder written ahead is one a row may now name: no row names its hash yet, and the
// folder under that name (in the held snapshots folder) is still the one written.
bool snapshot_still_as_written_ahead(EngineState& state, const platform::RootHandle& snapshots,
                                     const SnapshotsAhead::Entry& entry) {
  return snapshot_row_and_folder_are(state, entry.hash, entry.folder, SnapshotRow::Absent,
                                     snapshots, entry.hash);
}

}  // namespace

Result<SnapshotsStored, LibraryError> snapshots_store_together(
    EngineState& state, std::span<const contracts::Bundle* const> bundles,
    platform::WorkerPool& workers) {
  return said_of_state(state, [&]() -> Result<SnapshotsStored, LibraryError> {
    KESTROM_TRY_ASSIGN(const platform::RootHandle snapshots, snapshots_folder_open(state));
    KESTROM_TRY_ASSIGN(SnapshotsToStore to_store,
                       snapshots_to_store(state, snapshots, bundles, workers));
    KESTROM_TRY(snapshot_writes_finish(state, to_store, workers));
    for (const SnapshotWrite& write : to_store.writes) to_store.proven.push_back(write.hash);
    SnapshotsStored stored;
    stored.entries_ = snapshot_entries_of(snapshots, std::move(to_store.proven));
    return stored;
  }());
}

Result<SnapshotsStored, LibraryError> snapshots_store_flushing(
    EngineState& state, std::span<const contracts::Bundle* const> bundles,
    platform::WorkerPool& workers, SnapshotsFlushing& flushing, SnapshotsAhead* ahead) {
  return said_of_state(state, [&]() -> Result<SnapshotsStored, LibraryError> {
    auto& store = state.store();
    if (!store.in_transaction() || flushing.thread_.joinable()) {
      return snapshots_store_together(state, bundles, workers);
    }
    KESTROM_TRY_ASSIGN(const platform::RootHandle snapshots, snapshots_folder_open(state));
    // (5') The bundles written ahead and already durable need only their rows, and (6') those
    // written ahead and not yet flushed their rows and a place in this store's flush; the rest are
    // stored below. A bundle given twice is taken once.
    std::vector<SnapshotWrite> ahead_rows;
    std::vector<const contracts::Bundle*> rest;
    const bool ahead_durable = ahead != nullptr && ahead->durable();
    for (const contracts::Bundle* bundle : bundles) {
      if (ahead == nullptr) {
        rest.push_back(bundle);
        continue;
      }
      std::string hash = contracts::manifest_digest(bundle->manifest());
      if (std::any_of(ahead_rows.begin(), ahead_rows.end(),
                      [&](const SnapshotWrite& write) { return write.hash == hash; })) {
        continue;
      }
      const auto held =
          std::find_if(ahead->entries_.begin(), ahead->entries_.end(),
                       [&](const SnapshotsAhead::Entry& entry) { return entry.hash == hash; });
      if (held == ahead->entries_.end() ||
          !snapshot_still_as_written_ahead(state, snapshots, *held)) {
        rest.push_back(bundle);
        continue;
      }
      ahead->entries_.erase(held);
      ahead_rows.push_back(SnapshotWrite{bundle, hash, snapshot_folder(hash), false, {}});
    }
    KESTROM_TRY_ASSIGN(SnapshotsToStore to_store,
                       snapshots_to_store(state, snapshots, rest, workers));
    std::vector<SnapshotWrite>& writes = to_store.writes;
    const bool rewrites_stored = std::any_of(
        writes.begin(), writes.end(), [](const SnapshotWrite& write) { return write.row_stored; });
    std::vector<std::string> files, folders;
    const auto flushed_here = [&](const SnapshotWrite& write) {
      folders.push_back(write.folder);
      // The files as they are named now, in their folder's final name.
      for (std::size_t n = 0; n < write.bundle->file_bytes().size(); ++n) {
        files.push_back(write.folder + "/" + std::to_string(n));
      }
    };
    if (rewrites_stored) {
      KESTROM_TRY(snapshot_writes_finish(state, to_store, workers));
    } else if (!writes.empty()) {
      // (1') and (2') of the order above.
      KESTROM_TRY(snapshot_files_write(state, writes, workers));
      KESTROM_TRY(snapshot_temps_rename(to_store));
      for (const SnapshotWrite& write : writes) flushed_here(write);
    }
    // (6') Written ahead before this store began, so the flush begun below covers them.
    if (!ahead_durable) {
      for (const SnapshotWrite& write : ahead_rows) flushed_here(write);
    }
    if (!files.empty() || !folders.empty()) {
      folders.emplace_back(kSnapshotsFolder);  // the new names in it
      // (3') One batch, on a thread of the store's own with its own helpers: the caller's pool
      // stays free for what the caller does meanwhile. Begun before any row is written, so that
      // whatever rows the caller's transaction holds, its wait covers their files.
      const platform::RootHandle& root = state.root();
      flushing.thread_ =
          std::thread([&root, &flushing, files = std::move(files), folders = std::move(folders)] {
            platform::WorkerPool own(platform::worker_helpers_waiting(), 0);
            auto flushed = platform::flush_created_files_and_dirs(root, files, folders, own);
            if (!flushed) flushing.failed_ = library_error_from_platform(flushed.error());
          });
    }
    if (!rewrites_stored) KESTROM_TRY(snapshot_rows_write(store, writes));
    // Their files and names were made durable before this store began, or are in the flush the
    // caller's commit waits for: the rows may name them.
    KESTROM_TRY(snapshot_rows_write(store, ahead_rows));
    for (const SnapshotWrite& write : writes) to_store.proven.push_back(write.hash);
    for (const SnapshotWrite& write : ahead_rows) to_store.proven.push_back(write.hash);
    SnapshotsStored stored;
    stored.entries_ = snapshot_entries_of(snapshots, std::move(to_store.proven));
    return stored;
  }());
}

SnapshotsFlushing::~SnapshotsFlushing() {
  if (thread_.joinable()) thread_.join();
}

Result<void, LibraryError> SnapshotsFlushing::wait() {
  if (thread_.joinable()) thread_.join();
  if (failed_) return unexpected(*failed_);
  return {};
}

platform::FlushSet SnapshotsAhead::flush_set(EngineState& state) const {
  std::vector<std::string> files, folders;
  for (const Entry& entry : entries_) {
    std::string folder = snapshot_folder(entry.hash);
    for (std::size_t n = 0; n < entry.files; ++n) files.push_back(folder + "/" + std::to_string(n));
    folders.push_back(std::move(folder));
  }
  if (!entries_.empty()) folders.emplace_back(kSnapshotsFolder);  // the new names in it
  // Just created, and proven by size and digest wherever a snapshot file is used.
  return platform::FlushSet{&state.root(), std::move(files), std::move(folders),
                            platform::FlushedFiles::JustCreated};
}

void SnapshotsAhead::absorb(SnapshotsAhead other) {
  if (other.empty()) return;
  durable_ = (empty() || durable_) && other.durable_;
  std::move(other.entries_.begin(), other.entries_.end(), std::back_inserter(entries_));
}

Result<SnapshotsAhead, LibraryError> snapshots_write_ahead(
    EngineState& state, std::span<const contracts::Bundle* const> bundles,
    platform::WorkerPool& workers) {
  return said_of_state(state, [&]() -> Result<SnapshotsAhead, LibraryError> {
    auto& store = state.store();
    SnapshotsAhead ahead;
    if (bundles.empty()) return ahead;
    KESTROM_TRY_ASSIGN(const platform::RootHandle snapshots, snapshots_folder_open(state));
    std::vector<SnapshotWrite> writes;
    // A write ahead that fails removes the folders it made: no answer names them for a discard.
    struct MadeHere {
      const platform::RootHandle& snapshots;
      const std::vector<SnapshotWrite>& writes;
      bool answered = false;
      ~MadeHere() {
        if (answered) return;
        for (const SnapshotWrite& write : writes)
          (void)platform::remove_tree(snapshots, write.hash);
      }
    } made{snapshots, writes};
    for (const contracts::Bundle* bundle : bundles) {
      std::string hash = contracts::manifest_digest(bundle->manifest());
      if (std::any_of(writes.begin(), writes.end(),
                      [&](const SnapshotWrite& write) { return write.hash == hash; })) {
        continue;
      }
      // A stored bundle, or a folder of some earlier store, is its own store's to settle.
      KESTROM_TRY_ASSIGN(auto exists,
                         sql_row_query(store, kExistsRow, "SELECT " + sql_columns_text(kExistsRow),
                                       {SqlValue(hash)}));
      if (exists && exists->exists) continue;
      KESTROM_TRY_ASSIGN(
          auto present,
          platform::entry_identity(snapshots, hash).transform_error(library_error_from_platform));
      if (present) continue;
      // Under its final name at once, as the order above says why.
      KESTROM_TRY(
          platform::create_dir(snapshots, hash).transform_error(library_error_from_platform));
      std::string folder = snapshot_folder(hash);
      writes.push_back(SnapshotWrite{bundle, std::move(hash), std::move(folder), false, {}});
    }
    if (writes.empty()) return ahead;
    // (1') of the order above; the caller's flush covers them, so none is flushed here.
    KESTROM_TRY(snapshot_files_write(state, writes, workers));
    for (const SnapshotWrite& write : writes) {
      KESTROM_TRY_ASSIGN(auto identity, platform::entry_identity(snapshots, write.hash)
                                            .transform_error(library_error_from_platform));
      if (!identity) continue;  // gone at once: nothing to record
      ahead.entries_.push_back({write.hash, *identity, write.bundle->file_bytes().size()});
    }
    made.answered = true;
    return ahead;
  }());
}

void snapshots_ahead_discard(EngineState& state, SnapshotsAhead& ahead) {
  if (ahead.entries_.empty()) return;
  auto snapshots = snapshots_folder_open(state);
  // Without the folder there is nothing of these left to remove.
  if (snapshots) {
    for (const SnapshotsAhead::Entry& entry : ahead.entries_) {
      if (snapshot_still_as_written_ahead(state, *snapshots, entry)) {
        (void)platform::remove_tree(*snapshots, entry.hash);
      }
    }
  }
  ahead = SnapshotsAhead{};
}

bool snapshot_stored_here(EngineState& state, const SnapshotsStored& stored,
                          std::string_view bundle_hash) {
  const auto entry =
      std::find_if(stored.entries().begin(), stored.entries().end(),
                   [&](const SnapshotsStored::Entry& held) { return held.hash == bundle_hash; });
  if (entry == stored.entries().end()) return false;
  return snapshot_row_and_folder_are(state, bundle_hash, entry->folder, SnapshotRow::Present,
                                     state.root(), snapshot_folder(bundle_hash));
}

Result<void, LibraryError> snapshot_row_delete(EngineState& state, std::string_view bundle_hash) {
  return state.store().with_transaction(TransactionMode::Immediate, [&]() {
    return state.store().execute("DELETE FROM snapshots WHERE bundle_hash = ?1",
                                 {SqlValue(bundle_hash)});
  });
}

std::optional<std::int64_t> snapshot_saved_at(EngineState& state, std::string_view bundle_hash) {
  auto row = state.store().query_row("SELECT created_at FROM snapshots WHERE bundle_hash = ?1",
                                     {SqlValue(bundle_hash)});
  if (!row || !*row) return std::nullopt;
  auto created = (*row)->integer(0);
  if (!created) return std::nullopt;
  return *created;
}

}  // namespace kestrom::core
