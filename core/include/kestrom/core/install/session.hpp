// An install context opened once over an engine, for a caller that reviews and applies many
// installs in a row (a sync run's placements): the state directory opened as a root, and the
// snapshot store, library roots, skill records and journals as neighbours, with the threads every
// digest pass hashes on. Each call is the install area's own operation of the same name on it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/file_copy.hpp"
#include "kestrom/platform/file_flush.hpp"

namespace kestrom::contracts {
class Bundle;
}  // namespace kestrom::contracts

namespace kestrom::platform {
class WorkerPool;
}  // namespace kestrom::platform

namespace kestrom::core {
class EngineState;
class SnapshotsStored;
}  // namespace kestrom::core

namespace kestrom::core::detail {

struct InstallContext;
class InstallNeighbours;
class InstallSession;

// Staging folders of installs placed fresh, written ahead of their batch while the caller waits
// for something else (a placement run's snapshot flush): each "trash/ahead-<id>" in the engine's
// state directory holds "new" with one bundle's files, written from its bytes and hashed as
// written, none flushed and nothing recorded. A crash leaves only what the next start empties with
// the trash; no batch's emptying of the trash takes one meanwhile. A batch given the holder
// (BatchCommits::trees_ahead) takes one in as the transaction folder of a member placed fresh with
// that bundle, by one rename once the member's "intent" is committed, in place of writing its
// files; the batch's staging flush makes it durable with the rest. Only while no flush since they
// were written has failed: a failed flush may have met their write-back error, which a later one
// would not report again (discard). What no batch took goes to the trash proper when the holder
// ends.
class InstallTreesAhead {
 public:
  struct Tree {
    std::string path;  // below the state root
    std::string bundle_hash;
    std::vector<platform::CopiedFile> copied;  // what each file received, in manifest order
    bool claimed = false;                      // by a member of a batch
    bool moved = false;                        // renamed into a root as that member's txn
  };

  explicit InstallTreesAhead(InstallSession& session) : session_(session) {}
  ~InstallTreesAhead() { discard(); }
  InstallTreesAhead(const InstallTreesAhead&) = delete;
  InstallTreesAhead& operator=(const InstallTreesAhead&) = delete;

  // A tree of each bundle, on the session's workers; one that cannot be written is left out, and
  // its member's staging writes the files itself.
  void write(std::span<const contracts::Bundle* const> bundles);
  // Every tree not renamed into a root goes to the trash proper, and none is handed on.
  void discard();
  // A tree of that bundle hash that no member claimed yet, now claimed; null when there is none.
  Tree* claim(std::string_view bundle_hash);

 private:
  InstallSession& session_;
  std::deque<Tree> trees_;  // addresses stay put as trees are added
};

// One review of a batch: the arguments of review_create_for_root_kind.
struct ReviewRequest {
  ReviewSource source;
  std::string destination_root;
  std::optional<std::string> name;
  std::optional<std::string> root_kind;
};

// What lets the caller's records share the commits of review_apply_batch:
struct BatchCommits {
  // When given, the batch is called inside the caller's open transaction, begun after the caller
  // settled the install operations: the "intent" records join it, and this commits it before
  // anything is made under a root. A batch that stops before it leaves the transaction open,
  // for the caller to roll back.
  std::function<Result<void, LibraryError>()> intents_commit;
  // When given, runs inside the transaction of the batch's last commit (the "complete" records
  // of the members placed without a prior version), after those records are written, with those
  // members' positions among the reviews: what the caller writes there of their outcomes commits
  // with them or not at all. Its failure rolls that commit back and stops the batch.
  std::function<Result<void, LibraryError>(std::span<const std::size_t>)> with_complete;
  // When given, asked once, before the flush that makes the last of the staged files durable (a
  // large batch is staged and flushed in chunks: then while the chunk before is flushed, once the
  // last one is staged; else after the staging), for files and folders of the caller's that the
  // same flush then makes durable too (written by then, and named by nothing durable until
  // `staged_flush_done`). It may use the session's workers.
  std::function<std::vector<platform::FlushSet>()> staged_flush_joined;
  // When given, told once that flush has succeeded (after every earlier chunk's did), so what
  // `staged_flush_joined` gave is durable.
  std::function<void()> staged_flush_done;
  // When given, run once on the batch's thread while that flush waits for the disk (it may use the
  // session's workers): what it writes is not covered by that flush, which writes back only what
  // was dirty as it began. It runs whenever that flush is made, before `staged_flush_done`, and
  // when the flush fails too.
  std::function<void()> staged_flush_meanwhile;
  // When given, the bundle of the review at that position among the batch's reviews, as the
  // caller holds it in memory (or null): staging writes its bytes instead of copying the stored
  // snapshot's files, when its manifest is the one the review's snapshot stores.
  std::function<const contracts::Bundle*(std::size_t review_index)> bundle_in_memory;
  // When set, the batch's last commit (the records of the members placed without a prior version,
  // step 9) does not wait for the disk: for a caller whose own next flushed commit follows before
  // anything leans on those records. A power cut before that commit is on the disk leaves each
  // such member's "intent" with its bundle in place, which recovery finishes forward by its
  // digest, as after a stop just before the commit.
  bool complete_losable_in_power_cut = false;
  // When given, trees written ahead for the members placed fresh: a member whose bundle has one
  // takes it in as its transaction folder instead of writing the files (see InstallTreesAhead).
  InstallTreesAhead* trees_ahead = nullptr;
};

class InstallSession {
 public:
  static Result<std::unique_ptr<InstallSession>, LibraryError> open(EngineState& engine);
  ~InstallSession();
  InstallContext& context() { return *context_; }

  // Test-only: called at each named point of an install (none in production).
  void hook_set(std::function<void(std::string_view point)> hook);
  platform::WorkerPool& workers() { return *workers_; }

  Result<InstallReview, LibraryError> review_create_for_root_kind(
      const ReviewSource& source, const std::string& destination_root,
      const std::optional<std::string>& name, const std::optional<std::string>& root_kind);
  // The requests' reviews in one transaction; a snapshot `stored` vouches for is not read again.
  Result<std::vector<Result<InstallReview, LibraryError>>, LibraryError> review_create_batch(
      std::span<const ReviewRequest> requests, const SnapshotsStored* stored);
  Result<InstallOutcome, LibraryError> review_apply(const std::string& review_id);
  // One outcome per review, in order; see review_apply_batch in the install area.
  Result<std::vector<Result<InstallOutcome, LibraryError>>, LibraryError> review_apply_batch(
      std::span<const std::string> review_ids, const BatchCommits& commits);
  // Settles every unsettled install operation, oldest first.
  Result<std::vector<InstallRecoveryOutcome>, LibraryError> operations_settle();

 private:
  InstallSession() = default;
  // Declared first so it outlives the neighbours and the context that use it.
  std::unique_ptr<platform::WorkerPool> workers_;
  std::unique_ptr<InstallNeighbours> neighbours_;
  std::unique_ptr<InstallContext> context_;
};

}  // namespace kestrom::core::detail
