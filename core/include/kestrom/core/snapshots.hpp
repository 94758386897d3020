// The snapshot store: every reviewed or received bundle kept once, addressed by its bundle hash.
// The bytes live in `snapshots/<hash>/0..n-1` inside the engine state directory (numbered by
// manifest position, mode 0644: flags live in the manifest), the canonical manifest in one row of
// the `snapshots` table. The folder is always complete before its row exists.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/file_copy.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

class EngineState;
class SnapshotsFlushing;
class SnapshotsAhead;

// Makes sure the bundle is stored under manifest_digest of its manifest. A stored bundle that
// still loads costs one query and one load and writes nothing; a damaged one, or a folder left
// without its row, is rewritten from the given bytes.
Result<void, LibraryError> snapshot_store(EngineState& state, const contracts::Bundle& bundle);
// snapshot_store with the files written and proven on the caller's threads.
Result<void, LibraryError> snapshot_store(EngineState& state, const contracts::Bundle& bundle,
                                          platform::WorkerPool& workers);

// What one store in this process left: each bundle it wrote from its own proven bytes, or found
// stored and proved, with the identity of the snapshot folder as the store left it. Only the
// store makes one, so a digest it vouches for never comes from outside.
class SnapshotsStored {
 public:
  struct Entry {
    std::string hash;
    platform::FileIdentity folder;
    std::size_t files = 0;  // its numbered files, 0 to files - 1
  };
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  friend Result<SnapshotsStored, LibraryError> snapshots_store_together(
      EngineState& state, std::span<const contracts::Bundle* const> bundles,
      platform::WorkerPool& workers);
  friend Result<SnapshotsStored, LibraryError> snapshots_store_flushing(
      EngineState& state, std::span<const contracts::Bundle* const> bundles,
      platform::WorkerPool& workers, SnapshotsFlushing& flushing, SnapshotsAhead* ahead);
  std::vector<Entry> entries_;
};

// Snapshot folders written ahead of their rows, for bundles a later store will be given: each
// under its final name with every numbered file, none flushed and no row written. They join a
// flush the caller makes anyway (flush_set), which is told here once it has succeeded
// (durable_mark); from then on a store inside a transaction (snapshots_store_flushing) writes
// only the row of such a bundle, with nothing to flush. Given to that store before, they join its
// own flush, which its caller's commit waits for; that needs no flush of the caller's to have
// failed since they were written. Until a committed row names one, a crash leaves a folder without
// a row, which the next store of its bundle removes.
class SnapshotsAhead {
 public:
  struct Entry {
    std::string hash;
    platform::FileIdentity folder;
    std::size_t files = 0;  // its numbered files, 0 to files - 1
  };
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }
  // The files, their folders and the snapshots folder (their new names), under the state root,
  // of the folders not taken by a store yet.
  platform::FlushSet flush_set(EngineState& state) const;
  void durable_mark() noexcept { durable_ = true; }
  bool durable() const noexcept { return durable_; }
  // Takes in the folders of `other`, written ahead for the same later store: durable only when
  // both were.
  void absorb(SnapshotsAhead other);

 private:
  friend Result<SnapshotsAhead, LibraryError> snapshots_write_ahead(
      EngineState& state, std::span<const contracts::Bundle* const> bundles,
      platform::WorkerPool& workers);
  friend Result<SnapshotsStored, LibraryError> snapshots_store_flushing(
      EngineState& state, std::span<const contracts::Bundle* const> bundles,
      platform::WorkerPool& workers, SnapshotsFlushing& flushing, SnapshotsAhead* ahead);
  friend void snapshots_ahead_discard(EngineState& state, SnapshotsAhead& ahead);
  std::vector<Entry> entries_;
  bool durable_ = false;
};

// Writes ahead (as SnapshotsAhead says) each bundle that has no row and no folder in the store;
// any other is left to its store. A failure may leave temporary folders, which nothing reads.
Result<SnapshotsAhead, LibraryError> snapshots_write_ahead(
    EngineState& state, std::span<const contracts::Bundle* const> bundles,
    platform::WorkerPool& workers);

// Removes each folder of `ahead` that no row names and that is still the folder written, and
// empties `ahead`: what no store took is not left behind. Failures leave the folder to the next
// store of its bundle.
void snapshots_ahead_discard(EngineState& state, SnapshotsAhead& ahead);

// Snapshot folders written ahead, held while a run or a placement runs: what no store took is
// removed when the holder ends, so a folder written ahead outlives its holder only after a crash.
struct SnapshotsAheadHeld {
  explicit SnapshotsAheadHeld(EngineState& engine_in, SnapshotsAhead ahead_in = {})
      : engine(engine_in), ahead(std::move(ahead_in)) {}
  SnapshotsAheadHeld(const SnapshotsAheadHeld&) = delete;
  SnapshotsAheadHeld& operator=(const SnapshotsAheadHeld&) = delete;
  ~SnapshotsAheadHeld() { discard(); }
  void discard() { snapshots_ahead_discard(engine, ahead); }
  EngineState& engine;
  SnapshotsAhead ahead;
};

// snapshot_store of several bundles with their flushes and rows together: one batch of files,
// one flush of the snapshots folder, one transaction of rows. A failure may leave some of them
// stored.
Result<SnapshotsStored, LibraryError> snapshots_store_together(
    EngineState& state, std::span<const contracts::Bundle* const> bundles);
// snapshots_store_together with the files written, flushed and proven on the caller's threads.
Result<SnapshotsStored, LibraryError> snapshots_store_together(
    EngineState& state, std::span<const contracts::Bundle* const> bundles,
    platform::WorkerPool& workers);

// The flush of the files and folder names of a store that snapshots_store_flushing left running.
// The store's rows are in the caller's transaction, which must not commit before wait() has
// returned success; being destroyed waits too.
class SnapshotsFlushing {
 public:
  SnapshotsFlushing() = default;
  // Whether a flush was left running: the caller may work on other files while it waits.
  bool running() const noexcept { return thread_.joinable(); }
  SnapshotsFlushing(const SnapshotsFlushing&) = delete;
  SnapshotsFlushing& operator=(const SnapshotsFlushing&) = delete;
  ~SnapshotsFlushing();
  // The flush's outcome once it is done; success when nothing was left running.
  Result<void, LibraryError> wait();

 private:
  friend Result<SnapshotsStored, LibraryError> snapshots_store_flushing(
      EngineState& state, std::span<const contracts::Bundle* const> bundles,
      platform::WorkerPool& workers, SnapshotsFlushing& flushing, SnapshotsAhead* ahead);
  std::thread thread_;
  std::optional<LibraryError> failed_;  // written by thread_, read once it is joined
};

// snapshots_store_together inside the caller's transaction, returning while the new files are
// still being flushed: each new bundle's folder already has its final name and its row is written
// in the transaction, so the caller can go on (its reviews) while the disk works. Nothing names
// such a folder durably until the transaction commits, which waits for `flushing`: a crash before
// leaves folders without rows, which the next store of those bundles removes. Outside a
// transaction, or where a bundle's row is already stored, it is snapshots_store_together.
// A bundle that `ahead` holds, still as written and without a row, is taken out of `ahead` and
// gets its row: only its row when `ahead` is durable, else its files and folder join the flush.
Result<SnapshotsStored, LibraryError> snapshots_store_flushing(
    EngineState& state, std::span<const contracts::Bundle* const> bundles,
    platform::WorkerPool& workers, SnapshotsFlushing& flushing, SnapshotsAhead* ahead = nullptr);

// Whether the snapshot of `bundle_hash` is one that `stored` vouches for and is still as that
// store left it: its row present and its folder the very folder the store named. Then
// snapshot_store of that bundle would find it proven, so a caller may pass its files over
// without reading and hashing them again.
bool snapshot_stored_here(EngineState& state, const SnapshotsStored& stored,
                          std::string_view bundle_hash);
// The stored bundle of `bundle_hash`, proven against it: the stored manifest must hash to
// `bundle_hash`, and every file is read with its manifest size as the cap and proven by its
// size and SHA-256.
Result<contracts::Bundle, LibraryError> snapshot_load(EngineState& state,
                                                      std::string_view bundle_hash);
// snapshot_load with the files proven on the caller's threads.
Result<contracts::Bundle, LibraryError> snapshot_load(EngineState& state,
                                                      std::string_view bundle_hash,
                                                      platform::WorkerPool& workers);

// The files part of snapshot_load: the stored files of `bundle_hash` below the state root
// `root`, read with `manifest`'s sizes as caps and proven against it. It reads no row, so it may
// run on any thread while the store is used on another.
Result<contracts::Bundle, LibraryError> snapshot_files_load(const platform::RootHandle& root,
                                                            std::string_view bundle_hash,
                                                            contracts::ValidatedManifest manifest,
                                                            platform::WorkerPool& workers);

// Copies the stored files of `bundle_hash` into new files under `target` of `root` (each at its
// manifest path with its mode, create-only; the folders on the paths must exist), in the kernel
// and on the pool's threads, every file flushed (or, with TargetFlush::ByCaller or
// ByFileSystemFlush, left for the caller's flush of a whole batch). The snapshot folder is opened
// once. Nothing is hashed: the caller's digest of the copies proves them. A numbered file that
// cannot be opened gives "snapshot {}: {}", one larger than its manifest size "snapshot {} is
// damaged: {}", as a load reports them; a failure under the target is mapped from the platform's
// error.
Result<void, LibraryError> snapshot_copy_files(
    EngineState& state, std::string_view bundle_hash, const contracts::ValidatedManifest& manifest,
    const platform::RootHandle& root, std::string_view target, platform::WorkerPool& workers,
    platform::TargetFlush flush = platform::TargetFlush::EachFile);

// snapshot_copy_files that tells what each target received as it was copied (its size, SHA-256,
// mode and identity, in manifest order), so the caller can prove the copies without reading them
// back.
Result<std::vector<platform::CopiedFile>, LibraryError> snapshot_copy_files_digested(
    EngineState& state, std::string_view bundle_hash, const contracts::ValidatedManifest& manifest,
    const platform::RootHandle& root, std::string_view target, platform::WorkerPool& workers,
    platform::TargetFlush flush = platform::TargetFlush::EachFile);

// Only the stored manifest, validated and proven to hash to `bundle_hash`; no file is read.
Result<contracts::ValidatedManifest, LibraryError> snapshot_manifest_read(
    EngineState& state, std::string_view bundle_hash);

// Deletes the snapshot's row in a transaction of its own; the folder is not touched. Fails (and
// the row stays) while other rows still reference the snapshot.
// When the snapshot of the hash was stored (seconds since the epoch); none without its row or
// when the row cannot be read.
std::optional<std::int64_t> snapshot_saved_at(EngineState& state, std::string_view bundle_hash);

Result<void, LibraryError> snapshot_row_delete(EngineState& state, std::string_view bundle_hash);

}  // namespace kestrom::core
