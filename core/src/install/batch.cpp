// A batch of installs: the reviews of one placement run applied together.
//
// Each member keeps the operation record of a single apply (its row, phases and events, its
// transaction folder beside its destination), so the settle guard and every reader of the records
// see nothing new. A member over a prior version passes through a single apply's phases, its row
// saying at every moment what a single apply's would say at the same point of its order. A member
// with no prior version has nothing to retain and nothing at its destination to lose, and skips
// "staged" and "swapping": its "intent" names the strategy "fresh", and recovery decides such an
// "intent" by digests. What the batch saves is the waiting: the records of one step are one
// commit for all members, and the flushes of all members' files and names are given to the disk
// at once where a single apply waits for each folder of each install.
//
// Durability order of a batch (each record is one committed transaction for every member still
// in the batch; a flush named before a record completes before the record is written):
//  1. Every member is checked as a single apply checks it (review open and unexpired, the
//     reviewed root, the destination as reviewed and not in a git checkout, its transaction
//     folder free); a member that fails leaves the batch with nothing recorded.
//  2. "intent" of every member: before any entry is made under a root, so recovery knows which
//     transaction folders may exist. A member with no prior version is written with the strategy
//     "fresh". A caller with records of its own (the placements' reviews and intents) has them
//     written in its open transaction, and the one commit stores both.
//  3. The members are staged in chunks, in order (two for a large batch, one for a small one:
//     staging_chunks says why). Each member's txn/new is made (txn, folders, then the snapshot's
//     files copied, each hashed as it is copied, or the bundle's bytes written and hashed where the
//     caller holds the reviewed bundle in memory; the members of a chunk on several threads at
//     once) without a flush per file; then the chunk's flush makes its staged files and names
//     durable (batch_members_durable): the files and the folders in one set, not the files
//     first, since until a member's next record recovery removes txn whatever of it survived (a
//     fresh "intent"'s too, unless its bundle is in place, which only a rename after every
//     chunk's flush succeeded puts there), so no flush of the set needs another done first. The
//     next chunk is staged while that flush waits: a flush writes back only what was dirty as it
//     began, so it does not cover the next chunk, whose own flush, begun once all of it is
//     written, does. The caller's own files written by then (the snapshots of a placement run's
//     next bundles, written while the chunk before the last one is flushed, once the last one is
//     staged, or after the staging when there is one chunk) join the last chunk's flush, and are
//     told durable once it has succeeded: nothing durable names them before. The caller's work
//     given to run while that flush waits writes files the flush does not cover; nothing here names
//     them, and the caller joins them to a later flush of its own (a later batch's, or its next
//     snapshot store's) before anything durable does. A chunk's flush that fails stops the batch
//     before any rename (6) and any record of the step: every member is left in its "intent", and
//     recovery rolls each back (no bundle is in place), the members of the chunks flushed before it
//     included. The chunk staged while it ran needs a flush of its own that succeeds before it
//     counts as durable (one that failed may have met its write-back error, which a later flush
//     would not report again): it never gets one, since recovery removes its txn, and none of the
//     caller's files is told durable. Then each staged tree is proven by its digest, the one its
//     copies took (read back only when the copy could not tell), taken while the last flush waits
//     and judged once it has succeeded. A member whose staging fails is rolled back alone once its
//     chunk is staged, as a single apply rolls back. A member placed fresh takes as its txn an
//     empty one an earlier batch left in the trash (9), renamed back rather than made: to recovery
//     it is the empty folder a creation makes, flushed with the root as a made one is, and one
//     rename leaves it in the trash or in the root, never in neither; the trash it left is the next
//     start's to empty either way. A member placed fresh whose bundle has a tree the caller wrote
//     ahead (InstallTreesAhead: txn/new and its files made as this step makes them, unflushed, in
//     the trash, which no emptying during a batch takes) takes it in as its txn by one rename,
//     once its "intent" is committed: to recovery it is a staged txn like any other, and one
//     rename leaves it in the trash or in the root. Its files were written before the roots were
//     opened, so its chunk's flush gives the state root first (opened with the engine, before
//     them): the flush of their file system reports the write-back errors met since. The caller
//     hands on no tree once a flush of its own has failed since the tree was written.
//  4. Each member's root and destination are checked again, before any record of the step.
//  5. For the members with a prior version, one commit: "staged" of every staged one, and
//     "swapping" with the strategy "exchange" of each whose checks held, before any destination
//     changes. The two records of a single apply share it: recovery rolls back an operation in
//     "intent" without a strategy exactly as one in "staged" (nothing outside txn has changed),
//     so a crash before the commit leaves what a crash before "staged" leaves, and one after it
//     what a crash after "swapping" leaves. A batch whose members are all placed fresh makes no
//     commit here. Then a member whose checks failed is rolled back alone (from "staged", or from
//     its fresh "intent"), as a single apply is.
//  6. The renames of each member. An exchange refused as unsupported goes on as a single apply's
//     two-step strategy, with its own flushes and "swapped"; a failed rename rolls that member
//     back alone. A fresh rename needs no record before it: it only gives a name to a tree made
//     durable in (3), at a destination that held nothing and that a rename never replaces, and
//     recovery takes the bundle in place for that rename.
//  7. When a member was renamed over a prior version, the flush of the batch makes the renames
//     durable (each txn and the root); then "swapped" of every such member. A batch whose members
//     were all placed fresh leaves its renames to the flushes of (9), which make every txn's and
//     root's change durable anyway: until its last commit each member's row says "intent" with
//     the strategy "fresh", and recovery decides it by digests whichever of its renames a crash
//     kept (the bundle in place: forward, as the rename came after (3)'s flush succeeded; nothing
//     at the destination: nothing was installed, and the placement is rolled back to be made
//     again, even with txn/new whole, since the row does not prove that flush succeeded; a
//     folder at the destination that is not the bundle: the person's, left as it is, and txn
//     removed).
//  8. A member with a prior version is finished alone (install_finish: the prior version moved
//     to recovery/<op> and flushed, "retained", txn removed and flushed, "complete").
//  9. Every other member (renamed into place with no prior version, so nothing to retain) has
//     its txn, empty now, renamed into the engine's trash as "empty-<op>" (removed in place where
//     the trash lies on another volume); the trash folder is flushed (with each txn moved there,
//     which lost "new", when (7) left the renames unflushed), then the flush of the batch makes
//     the txns' absence and the new names durable (the roots); then "swapped", "retained", the
//     skill rows, the applied reviews and "complete" of all of them in one commit, with what the
//     caller records of their outcomes (the sync partition, for the placements), so a crash leaves
//     both records or neither. The records are written in their transaction while those two
//     flushes run, in their order, on a thread of their own; the commit waits for them, and a
//     flush that fails rolls the transaction back, so nothing of it is stored before the flushes
//     have succeeded, as when the records were written after them. A batch whose members all go
//     in fresh writes those records earlier still, in the same kind of uncommitted transaction,
//     while the last chunk's flush of (3) waits: nothing commits it before this commit, which
//     keeps it only when the members it names are exactly the ones renamed into place (else it is
//     rolled back and the records are written here), and a member rolled back on the way drops it
//     first, so no rollback's own commit stores it. Until it, their rows say
//     "intent" with the strategy "fresh", and recovery finds each bundle in place by its digest and
//     finishes it forward, txn or no txn, as it finishes one whose row says "retained". A caller
//     whose own flushed commit follows may have this commit not wait for the disk
//     (complete_losable_in_power_cut): a power cut that loses it leaves those same rows, with
//     every flush before it done, so recovery finishes each member forward as after a stop just
//     before it; nothing of the batch's after it writes outside the engine's own folders.
// 10. The trash is emptied on a thread of its own while a later batch runs (what it held when that
//     batch began, but for the empty txns that batch takes back in (3)), and by every start;
//     nothing is recorded about it and nothing is flushed for it: whatever a crash leaves there
//     is the next start's to remove.
//
// The flush of the batch: the fsyncs of every file the step wrote and of every folder it
// changed and the root, issued together on the workers and waited for once; a step that wrote
// many files (staging a batch of 13 or more skills of 10 files) is made durable by one syncfs of
// the root's file system instead (platform/src/posix/flush_many.cpp), which then took about a
// third of the time of its fsyncs, and each chunk of such a staging by a syncfs of its own, the
// kind its files were written for (flush_file_sets_part_while), even below that count; the staged
// files are then not opened again, only the folders
// they were created in (the digests their copies took prove every one of them). A small
// batch keeps the fsyncs: syncfs also waits for every other program's unwritten data on that file
// system, and placing 6 skills took 36 to 44 ms with the fsyncs and 54 to 650 ms with syncfs while
// other builds wrote to the same disk.
#include "install/batch.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "install/finish.hpp"
#include "install/operation.hpp"
#include "install/paths.hpp"
#include "install/recovery.hpp"
#include "install/review.hpp"
#include "install/strategies.hpp"
#include "install/texts.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/file_copy.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/private_files.hpp"

namespace kestrom::core::detail {
namespace {

namespace text = install_texts;

// Where a member stands in the batch.
enum class MemberState {
  Active,            // goes on with the batch's next step
  Refused,           // staged, then failed the checks before the swap: rolled back after "staged"
  RenamedFresh,      // renamed into place, no prior version
  RenamedOverPrior,  // exchanged with its prior version, which is now txn/old
  SwappedAlone,      // swapped by a strategy of its own, which recorded "swapped" itself
  Left,              // its outcome is decided
};

struct BatchMember {
  std::size_t index = 0;  // position among the given reviews
  PreparedApply apply;
  MemberState state = MemberState::Active;
  // What staging made below the root, for the per-entry flush: folders below txn/new, files.
  std::vector<std::string> folders;
  std::vector<std::string> files;
  // The caller's bundle in memory, with the stored snapshot's manifest: staged from its bytes.
  const contracts::Bundle* in_memory = nullptr;
  // What each staged file received as it was copied or written, when the copy could tell.
  std::optional<std::vector<platform::CopiedFile>> copied;
  // The staged tree's digest with the identities it read, which the renames into place keep.
  std::optional<platform::DestinationReviewWithFiles> staged;
  // An empty transaction folder in the trash (below the state root) taken back as txn, if any.
  std::string reused_txn;
  // A tree the caller wrote ahead for this bundle, taken back as txn with "new" whole, if any.
  InstallTreesAhead::Tree* ahead = nullptr;
};

using Outcomes = std::vector<std::optional<Result<InstallOutcome, LibraryError>>>;

std::string batch_new_path(const InstallOperation& op) { return install_path_join(op.txn, "new"); }
std::string batch_old_path(const InstallOperation& op) { return install_path_join(op.txn, "old"); }

class Batch {
 public:
  Batch(InstallContext& ctx, std::size_t count) : ctx_(ctx), outcomes_(count) {}

  InstallContext& ctx() { return ctx_; }
  std::vector<BatchMember>& members() { return members_; }
  Outcomes& outcomes() { return outcomes_; }

  void leave(BatchMember& member, Result<InstallOutcome, LibraryError> outcome) {
    outcomes_[member.index] = std::move(outcome);
    member.state = MemberState::Left;
  }

  // The single apply's rollback step for one member; its own failure is the member's outcome.
  // It writes rows of its own: the records written ahead (9) are dropped first, so it never
  // writes inside their transaction, and (9) writes them again for the members still placed.
  void roll_back(BatchMember& member, std::string detail, LibraryError error) {
    records_ahead_drop();
    auto rolled = install_rollback(ctx_, member.apply.root, member.apply.op, std::move(detail));
    if (!rolled) return leave(member, unexpected(std::move(rolled).error()));
    leave(member, unexpected(std::move(error)));
  }

  // The records of (9) written while the last staging flush waits, uncommitted, and the members
  // they are of; none when they were not written or were dropped.
  std::optional<Transaction> records_ahead;
  std::vector<const BatchMember*> records_ahead_of;
  void records_ahead_drop() {
    if (!records_ahead) return;
    records_ahead->rollback();
    records_ahead.reset();
    records_ahead_of.clear();
  }

  std::vector<InstallOperation*> operations_in(MemberState state) {
    std::vector<InstallOperation*> out;
    for (auto& member : members_) {
      if (member.state == state) out.push_back(&member.apply.op);
    }
    return out;
  }

  // One opened root per distinct root path among the members still in the batch.
  std::vector<const platform::RootHandle*> distinct_roots() {
    std::map<std::string, const platform::RootHandle*> roots;
    for (const auto& member : members_) {
      if (member.state != MemberState::Left) {
        roots.emplace(member.apply.root.path(), &member.apply.root);
      }
    }
    std::vector<const platform::RootHandle*> out;
    for (const auto& [path, root] : roots) out.push_back(root);
    return out;
  }

 private:
  InstallContext& ctx_;
  std::vector<BatchMember> members_;
  Outcomes outcomes_;
};

// Which of a batch's flushes is made: each makes durable what its step changed.
enum class BatchDurable { Staged, Renamed, TxnRemoved };

// The flush of the batch for one step. A failure stops the batch: nothing after it may be
// recorded. The flushes of a step need no order among themselves: until the record that follows
// them, recovery rolls the members back (before "staged", and a fresh "intent" whose bundle is
// not in place) or decides by digests (after "swapping"), and neither relies on any of them. So
// every file and every folder of the step, with its root, is flushed in one set given at once, and
// the disk merges what it is given.
// The caller's `joined` sets are flushed with them, and its `meanwhile` work runs while the
// flush waits (not covered by it).
// A flush of (3)'s chunks covers only the chunk's `members`, and takes the flush kind of the whole
// staging's `step_files`; the others cover every member still in the batch.
Result<void, LibraryError> batch_members_durable(Batch& batch, BatchDurable step,
                                                 const std::vector<const BatchMember*>& members_in,
                                                 std::vector<platform::FlushSet> joined,
                                                 const std::function<void()>& meanwhile,
                                                 std::size_t step_files) {
  std::map<std::string, std::vector<const BatchMember*>> by_root;
  for (const BatchMember* member : members_in) by_root[member->apply.root.path()].push_back(member);
  // Every root's set, and the caller's, in one flush: roots on one file system share its flush.
  // The caller's first: a file system's flush reports the write-back errors met since the first
  // root given for it was opened, and the caller's files (the snapshots a placement run wrote
  // ahead, some during the flush before this one) may have been written before the batch opened
  // its roots; the caller's root (the state root) was opened before any of them.
  std::vector<platform::FlushSet> sets = std::move(joined);
  // A tree written ahead was written before these roots were opened: the state root, opened
  // with the engine before it, goes first, so the flush of its file system reports the
  // write-back errors met since (the caller hands on no tree after a failed flush).
  const bool any_ahead = std::any_of(members_in.begin(), members_in.end(), [](const auto* member) {
    return member->ahead != nullptr && member->ahead->moved;
  });
  if (step == BatchDurable::Staged && any_ahead) {
    sets.insert(sets.begin(), platform::FlushSet{&batch.ctx().state_root, {}, {}});
  }
  for (const auto& [path, members] : by_root) {
    platform::FlushSet& set = sets.emplace_back();
    set.root = &members.front()->apply.root;
    // The staged files were created by this batch, and the digests their copies took prove them.
    set.files_are = platform::FlushedFiles::JustCreated;
    std::vector<std::string>& files = set.files;
    std::vector<std::string>& folders = set.folders;
    for (const BatchMember* member : members) {
      if (step == BatchDurable::Staged) {
        files.insert(files.end(), member->files.begin(), member->files.end());
        folders.insert(folders.end(), member->folders.begin(), member->folders.end());
        folders.push_back(batch_new_path(member->apply.op));
      }
      // The txn of a renamed member lost "new" (and may have gained "old").
      if (step != BatchDurable::TxnRemoved) folders.push_back(member->apply.op.txn);
    }
    folders.emplace_back();  // the root: the new names, renames or removals in it
  }
  return platform::flush_file_sets_part_while(sets, step_files, batch.ctx().workers, meanwhile)
      .transform_error(library_error_from_platform);
}

Result<void, LibraryError> batch_durable(Batch& batch, BatchDurable step) {
  std::vector<const BatchMember*> members;
  for (const auto& member : batch.members()) {
    if (member.state != MemberState::Left) members.push_back(&member);
  }
  return batch_members_durable(batch, step, members, {}, {}, 0);
}

// The members of step 3 in the chunks they are staged in, in order, each holding about the same
// count of files. A large batch (one whose staged files are made durable by a flush of the file
// system) is staged in two chunks, the second while the first one's flush waits for the disk, so
// that its staging, work for the cores, is hidden behind that wait. Two: placing 25 skills of 10
// files (a placement run of the receive), the staging and its flushes took 38 ms (median) in two
// chunks against 45 in one, and in a busier run 47 in two, 51 in one and 60 in three (each flush
// of the file system also commits its journal, whatever it writes); a first chunk of a third or
// of two thirds of the files lost to halves. A small batch keeps its fsyncs, in one chunk.
// `files` is the count of the files the active members' staging writes (a tree written ahead is
// renamed in whole, not written: its files are not counted), and `flush` the kind of flush such
// a count is written for; a batch staged mostly from trees written ahead has little to hide.
std::vector<std::vector<std::size_t>> staging_chunks(Batch& batch, std::size_t files,
                                                     platform::TargetFlush flush) {
  constexpr std::size_t kLargeBatchChunks = 2;
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < batch.members().size(); ++i) {
    if (batch.members()[i].state == MemberState::Active) active.push_back(i);
  }
  const std::size_t count = std::min(
      active.size(), flush == platform::TargetFlush::ByFileSystemFlush ? kLargeBatchChunks : 1);
  std::vector<std::vector<std::size_t>> chunks(count);
  std::size_t taken = 0;
  std::size_t k = 0;
  for (std::size_t i : active) {
    // On to the next chunk once this one holds its share of the files.
    if (k + 1 < count && taken * count >= files * (k + 1)) ++k;
    chunks[k].push_back(i);
    if (batch.members()[i].ahead == nullptr) {
      taken += batch.members()[i].apply.bundle.manifest().files().size();
    }
  }
  return chunks;
}

// Step 3 for one member, without a flush: txn, txn/new and the folders on the bundle's paths,
// then the snapshot's files copied into them, written as the batch's flush of them all
// (`flush`) wants them.
Result<void, LibraryError> batch_member_stage(InstallContext& ctx, BatchMember& member,
                                              platform::TargetFlush flush) {
  const platform::RootHandle& root = member.apply.root;
  const InstallOperation& op = member.apply.op;
  const InstallBundle& bundle = member.apply.bundle;
  const std::string staged = batch_new_path(op);
  // A tree written ahead for this bundle comes in whole, "new" and every file in it: made as the
  // staging below makes them, in the state directory, which only the user can enter. Where it
  // cannot (another volume, gone) the files are written here as for any member.
  if (member.ahead != nullptr) {
    if (platform::move_entry(ctx.state_root, member.ahead->path, root, op.txn)) {
      member.ahead->moved = true;
    } else {
      member.ahead = nullptr;
    }
  }
  const bool ahead = member.ahead != nullptr;
  // The staging folder is the engine's own, then the trash's: the user's alone from the start.
  // An empty one an earlier batch put in the trash is renamed back (made by private_dir_create,
  // and kept since in the state directory); where that cannot be (another volume, gone) one is
  // made.
  if (!ahead && (member.reused_txn.empty() ||
                 !platform::move_entry(ctx.state_root, member.reused_txn, root, op.txn))) {
    KESTROM_TRY(
        platform::private_dir_create(root, op.txn).transform_error(library_error_from_platform));
  }
  if (!ahead) {
    KESTROM_TRY(platform::create_dir(root, staged).transform_error(library_error_from_platform));
  }
  for (const std::string& prefix : install_manifest_folders(bundle.manifest().files())) {
    std::string folder = install_path_join(staged, prefix);
    if (!ahead) {
      KESTROM_TRY(platform::create_dir(root, folder).transform_error(library_error_from_platform));
    }
    member.folders.push_back(std::move(folder));
  }
  for (const auto& entry : bundle.manifest().files()) {
    member.files.push_back(install_path_join(staged, entry.path));
  }
  // What each file received as the tree was written: the same files, renamed in with it.
  if (ahead) {
    member.copied = member.ahead->copied;
    return {};
  }
  if (member.in_memory == nullptr) {
    KESTROM_TRY_ASSIGN(member.copied, ctx.neighbours.snapshot_copy_files_digested_unflushed(
                                          bundle.hash(), bundle.manifest(), root, staged, flush));
    return {};
  }
  // The bytes the caller holds: each was proven against this same manifest (its size and
  // SHA-256) when the bundle was made, and a bundle never changes after, so each file's digest is
  // its entry's, not hashed once more; its size and mode come from the file written. The staged
  // digest proves the files as the copy's would, without opening and reading the snapshot's
  // numbered files again. The snapshot is proven wherever it is used.
  const auto& entries = bundle.manifest().files();
  const auto& bytes = member.in_memory->file_bytes();
  std::vector<platform::NewFile> files;
  files.reserve(entries.size());
  for (std::size_t n = 0; n < entries.size(); ++n) {
    files.push_back({member.files[n], bytes[n], entries[n].executable, entries[n].sha256});
  }
  auto written = platform::write_new_files_digested(root, files, ctx.workers, flush);
  if (!written) return unexpected(library_error_from_platform(written.error().error));
  member.copied = std::move(*written);
  return {};
}

// The staged tree's review from what its copies wrote, with no walk of it: the digest a walk of
// txn/new would take, since this batch made txn/new, every folder in it and every file,
// create-only, inside a txn that only the user can enter, and the copies hashed the bytes each file
// received. The top folder's identity is read; none when txn/new is gone.
Result<std::optional<platform::DestinationReviewWithFiles>, platform::PlatformError>
staged_review_from_copies(const BatchMember& member) {
  const auto& manifest = member.apply.bundle.manifest().files();
  const std::vector<platform::CopiedFile>& copied = *member.copied;
  KESTROM_TRY_ASSIGN(auto identity,
                     platform::entry_identity(member.apply.root, batch_new_path(member.apply.op)));
  if (!identity) return std::optional<platform::DestinationReviewWithFiles>();
  platform::DestinationReviewWithFiles staged;
  staged.review.identity = *identity;
  std::vector<contracts::WireEntry> written;
  written.reserve(manifest.size());
  staged.files.reserve(manifest.size());
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    written.push_back({manifest[i].path, copied[i].size, copied[i].sha256, copied[i].executable});
    staged.files.push_back({manifest[i].path, copied[i].identity});
    ++staged.review.file_count;
    staged.review.total_bytes += copied[i].size;
  }
  staged.review.digest = platform::manifest_tree_digest(written, platform::ExecutableBits::Counted);
  return std::optional<platform::DestinationReviewWithFiles>(std::move(staged));
}

// Step 6 for one member.
void batch_member_swap(Batch& batch, BatchMember& member) {
  InstallContext& ctx = batch.ctx();
  const platform::RootHandle& root = member.apply.root;
  InstallOperation& op = member.apply.op;
  if (!op.prior_digest) {
    auto renamed =
        platform::rename_entry(root, batch_new_path(op), op.name, platform::RenameMode::Move);
    if (!renamed) {
      const auto& e = renamed.error();
      return batch.roll_back(member, text::install_rename_failed(e.message()),
                             install_in_use_error(root, op, library_error_from_platform(e)));
    }
    ctx.at(install_point::kFreshRenamed);
    member.state = MemberState::RenamedFresh;
    return;
  }
  auto exchanged =
      platform::rename_entry(root, batch_new_path(op), op.name, platform::RenameMode::Exchange);
  if (exchanged) {
    // The destination holds the bundle; txn/new now holds the prior version.
    ctx.at(install_point::kExchanged);
    auto named = platform::rename_entry(root, batch_new_path(op), batch_old_path(op),
                                        platform::RenameMode::Move);
    if (!named) return batch.leave(member, unexpected(library_error_from_platform(named.error())));
    ctx.at(install_point::kExchangeOldNamed);
    member.state = MemberState::RenamedOverPrior;
    return;
  }
  const auto& e = exchanged.error();
  if (e.kind() == platform::PlatformErrorKind::Unsupported) {
    auto swapped = install_two_step_recorded(ctx, root, op, member.apply.bundle);
    if (!swapped) return batch.leave(member, unexpected(std::move(swapped).error()));
    member.state = MemberState::SwappedAlone;
    return;
  }
  batch.roll_back(member, text::exchange_failed(e.message()), library_error_from_platform(e));
}

// Whether step 7 flushed the renames of the members placed fresh, or left them to step 9.
enum class FreshRenames { Flushed, Unflushed };

// The records of step 9 for one member placed fresh: "swapped" and "retained" (nothing to keep),
// its skill rows, its applied review and "complete". `staged` holds the identities the staged
// tree's digest read (txn/new is renamed into place whole), when the copies told them.
Result<void, LibraryError> fresh_member_records_write(
    InstallContext& ctx, BatchMember& member, std::string_view root_id,
    const std::optional<platform::DestinationReviewWithFiles>& staged) {
  InstallOperation& op = member.apply.op;
  const OperationPhase fresh_phases[] = {OperationPhase::Swapped, OperationPhase::Retained};
  InstallOperation* const swapped_op[] = {&op};
  KESTROM_TRY(operation_phases_write(ctx.store, swapped_op, fresh_phases, std::nullopt));
  KESTROM_TRY(staged ? ctx.neighbours.skill_record_installed_from_digest(
                           ctx.store, member.apply.root, root_id, op.name,
                           member.apply.bundle.manifest(), op.bundle_hash, *staged)
                     : ctx.neighbours.skill_record_installed(
                           ctx.store, member.apply.root, root_id, op.name,
                           member.apply.bundle.manifest(), op.bundle_hash));
  KESTROM_TRY(ctx.store.execute("UPDATE reviews SET state = 'applied' WHERE review_id = ?1",
                                {op.review_id}));
  return operation_phase_write(ctx.store, op.op_id, OperationPhase::Complete, std::nullopt);
}

// The ids of the roots of `members`, by path: bound (inside the open transaction, when there is
// one) before any skill row names them.
Result<std::map<std::string, std::string>, LibraryError> member_root_ids(
    InstallContext& ctx, const std::vector<const BatchMember*>& members) {
  std::map<std::string, std::string> root_ids;
  for (const BatchMember* member : members) {
    const platform::RootHandle& root = member->apply.root;
    if (root_ids.contains(root.path())) continue;
    KESTROM_TRY_ASSIGN(auto root_id, ctx.neighbours.root_bind(root, std::nullopt));
    root_ids.emplace(root.path(), std::move(root_id));
  }
  return root_ids;
}

// A staged tree's digest as step 3 takes it: from what the copies wrote, else by a walk.
using StagedMeasure =
    Result<std::optional<platform::DestinationReviewWithFiles>, platform::PlatformError>;

// Step 9's records, written ahead while the last staging flush waits for the disk, where the
// cores are idle: in a transaction of their own, left open. Nothing commits it before (9), which
// commits it once its flushes have succeeded, and only when the members it names are exactly the
// ones renamed into place; otherwise it is rolled back and (9) writes their records as it would
// have. Only a batch whose members all go in fresh with their staged digests taken, inside no
// transaction of the caller's and with no records of the caller's to join: nothing else writes a
// row until (9) then, but for a rollback of a member, which drops these first.
void fresh_records_ahead_write(Batch& batch, const BatchCommits& commits,
                               const std::vector<std::optional<StagedMeasure>>& measured) {
  InstallContext& ctx = batch.ctx();
  if (commits.with_complete || ctx.store.in_transaction()) return;
  std::vector<BatchMember*> members;
  for (std::size_t i = 0; i < batch.members().size(); ++i) {
    BatchMember& member = batch.members()[i];
    if (member.state == MemberState::Left) continue;
    const bool measured_whole = measured[i] && *measured[i] && **measured[i];
    if (member.state != MemberState::Active || member.apply.op.prior_digest || !measured_whole) {
      return;
    }
    members.push_back(&member);
  }
  if (members.empty()) return;
  std::optional<CommitLosableInPowerCut> unflushed;
  if (commits.complete_losable_in_power_cut) unflushed.emplace(ctx.store);
  auto begun = ctx.store.begin(TransactionMode::Deferred);
  if (!begun) return;
  batch.records_ahead.emplace(std::move(*begun));
  const auto written = [&]() -> Result<void, LibraryError> {
    KESTROM_TRY_ASSIGN(const auto root_ids, member_root_ids(ctx, {members.begin(), members.end()}));
    for (BatchMember* member : members) {
      const std::size_t i = static_cast<std::size_t>(member - batch.members().data());
      KESTROM_TRY(fresh_member_records_write(ctx, *member, root_ids.at(member->apply.root.path()),
                                             **measured[i]));
    }
    return {};
  }();
  // A failure here is no failure of the batch: (9) writes them again and meets it there.
  if (!written) return batch.records_ahead_drop();
  batch.records_ahead_of.assign(members.begin(), members.end());
}

// Step 9: the members renamed into place without a prior version, finished together.
Result<void, LibraryError> batch_finish_fresh(Batch& batch, const BatchCommits& commits,
                                              FreshRenames renames) {
  InstallContext& ctx = batch.ctx();
  std::vector<BatchMember*> fresh;
  for (auto& member : batch.members()) {
    if (member.state == MemberState::RenamedFresh) fresh.push_back(&member);
  }
  // At once: a removal in place (no trash on that volume) waits for the disk to discard the
  // blocks it frees, on a file system that discards them.
  std::vector<std::optional<LibraryError>> failures(fresh.size());
  std::vector<char> trashed(fresh.size(), 0);
  ctx.workers.run_each(
      fresh.size(),
      [&](std::size_t i) {
        // It held only "new", now in place: empty, for a later batch to take back.
        auto cleared = txn_clear_unflushed(ctx.state_root, fresh[i]->apply.root, fresh[i]->apply.op,
                                           TxnHolds::Nothing);
        if (!cleared) {
          failures[i] = std::move(cleared).error();
        } else {
          trashed[i] = *cleared == TxnCleared::Trashed;
        }
      },
      platform::WorkKind::Waits);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    // Its row says "intent" with the strategy "fresh" and the bundle in place: recovery finishes
    // it forward.
    if (failures[i]) batch.leave(*fresh[i], unexpected(std::move(*failures[i])));
  }
  std::vector<const BatchMember*> placed;
  for (const auto& member : batch.members()) {
    if (member.state == MemberState::RenamedFresh) placed.push_back(&member);
  }
  // The records written ahead stand for exactly the members renamed into place, or for none.
  if (batch.records_ahead_of != placed) batch.records_ahead_drop();
  if (placed.empty()) return {};
  const bool any_trashed = std::find(trashed.begin(), trashed.end(), 1) != trashed.end();
  // The flushes run on a thread of their own while this one writes the records below in their
  // transaction, which commits only once they have succeeded: until then nothing of it is
  // stored, and a failed flush rolls it back.
  const auto flushes = [&]() -> Result<void, LibraryError> {
    if (any_trashed) {
      // Their names in the trash are durable before their names in the roots go, so a crash
      // never leaves a folder without a name. A txn whose rename of "new" was not flushed in (7)
      // is flushed with the trash, so the trash never names the installed folder after a crash:
      // the next start would empty it. Fsyncs, not a flush of the file system: 25 emptied txns
      // and the trash took 3.4 to 9.3 ms (median 4.4) on a disk other programs were writing to,
      // one syncfs 4.3 to 66 ms (median 8.7), since it also waits for their data; the txns
      // flushed before their move into the trash, the trash alone after it, took no less.
      std::vector<std::string> trash_folders{std::string(kTrashFolder)};
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (trashed[i] && renames == FreshRenames::Unflushed) {
          trash_folders.push_back(trash_empty_txn_entry(fresh[i]->apply.op.op_id));
        }
      }
      KESTROM_TRY(platform::flush_files_and_dirs(ctx.state_root, {}, trash_folders, ctx.workers)
                      .transform_error(library_error_from_platform));
    }
    // Every txn is gone from its root for good, and every new name there durable, before
    // "complete" says the installs left nothing behind.
    return batch_durable(batch, BatchDurable::TxnRemoved);
  };

  std::optional<Transaction> ahead = std::exchange(batch.records_ahead, std::nullopt);
  batch.records_ahead_of.clear();
  std::map<std::string, std::string> root_ids;
  if (!ahead) {
    KESTROM_TRY_ASSIGN(root_ids, member_root_ids(ctx, placed));
  }
  std::optional<Result<void, LibraryError>> flushed;
  std::thread flushing([&] { flushed = flushes(); });
  // Joined on every way out: the thread uses this frame.
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{flushing};
  // "swapped" and "retained" (nothing to keep), the skill rows, the applied reviews and "complete"
  // of every member commit together, with the caller's record of them: (9) of the order above.
  const auto records = [&]() -> Result<void, LibraryError> {
    if (!ahead) {
      for (auto& member : batch.members()) {
        if (member.state != MemberState::RenamedFresh) continue;
        KESTROM_TRY(fresh_member_records_write(ctx, member, root_ids.at(member.apply.root.path()),
                                               member.staged));
      }
    }
    if (commits.with_complete) {
      std::vector<std::size_t> completing;
      for (const auto& member : batch.members()) {
        if (member.state == MemberState::RenamedFresh) completing.push_back(member.index);
      }
      KESTROM_TRY(commits.with_complete(completing));
    }
    // The flushes have succeeded before the commit.
    flushing.join();
    KESTROM_TRY(std::move(*flushed));
    ctx.at(install_point::kTxnCleared);
    return {};
  };
  if (ahead) {
    if (auto done = records(); !done) {
      ahead->rollback();
      return done;
    }
    KESTROM_TRY(ahead->commit());
  } else {
    std::optional<CommitLosableInPowerCut> unflushed;
    if (commits.complete_losable_in_power_cut) unflushed.emplace(ctx.store);
    KESTROM_TRY(ctx.store.with_transaction(TransactionMode::Deferred, records));
  }
  ctx.at(install_point::kComplete);
  for (auto& member : batch.members()) {
    if (member.state != MemberState::RenamedFresh) continue;
    InstallOperation& op = member.apply.op;
    op.phase = OperationPhase::Complete;
    batch.leave(member,
                InstallOutcome{op.op_id, install_path_join(member.apply.root.path(), op.name),
                               op.bundle_hash, std::nullopt});
  }
  return {};
}

}  // namespace

Result<std::vector<Result<InstallOutcome, LibraryError>>, LibraryError> review_apply_batch(
    InstallContext& ctx, std::span<const std::string> review_ids, const BatchCommits& commits) {
  // Inside the caller's transaction the caller has settled them: a settle commits on its own.
  if (!commits.intents_commit) KESTROM_TRY(install_operations_settle(ctx));
  KESTROM_TRY(ctx.neighbours.require_settled(ctx.store));
  Batch batch(ctx, review_ids.size());

  // (1) The checks of a single apply.
  for (std::size_t i = 0; i < review_ids.size(); ++i) {
    auto prepared = review_apply_prepare(ctx, review_ids[i]);
    if (!prepared) {
      batch.outcomes()[i] = unexpected(std::move(prepared).error());
      continue;
    }
    const contracts::Bundle* in_memory =
        commits.bundle_in_memory ? commits.bundle_in_memory(i) : nullptr;
    // Only the bundle the review's snapshot stores: the staged digest is judged against it.
    if (in_memory != nullptr && !(in_memory->manifest() == prepared->bundle.manifest())) {
      in_memory = nullptr;
    }
    batch.members().push_back(BatchMember{i,
                                          std::move(*prepared),
                                          MemberState::Active,
                                          {},
                                          {},
                                          in_memory,
                                          std::nullopt,
                                          std::nullopt,
                                          {}});
  }

  // What earlier batches put in the trash goes beside this one, not before it; the empty
  // transaction folders among it are taken back as the fresh members' own, one each.
  // A member placed fresh takes a tree the caller wrote ahead for its bundle, if there is one;
  // the others take back the empty transaction folders.
  std::vector<BatchMember*> fresh;
  for (auto& member : batch.members()) {
    if (member.apply.op.prior_digest) continue;
    if (commits.trees_ahead != nullptr) {
      member.ahead = commits.trees_ahead->claim(member.apply.op.bundle_hash);
    }
    if (member.ahead == nullptr) fresh.push_back(&member);
  }
  const TrashEmptying trash_emptying(ctx.state_root, fresh.size());
  for (std::size_t i = 0; i < trash_emptying.reusable().size(); ++i) {
    fresh[i]->reused_txn = trash_emptying.reusable()[i];
  }

  // (2) Every intent before anything is made under a root; in the caller's commit when it has one.
  // A member with no prior version is written with the strategy it takes, "fresh": its next
  // record is its last, and recovery decides its "intent" by digests.
  for (auto& member : batch.members()) {
    if (!member.apply.op.prior_digest) member.apply.op.strategy = InstallStrategy::Fresh;
  }
  if (commits.intents_commit) {
    KESTROM_TRY(install_intents_write(ctx.store, batch.operations_in(MemberState::Active)));
    KESTROM_TRY(commits.intents_commit());
  } else {
    KESTROM_TRY(install_intents_record(ctx.store, batch.operations_in(MemberState::Active)));
  }
  ctx.at(install_point::kIntent);

  // (3) Staged unflushed in chunks, each chunk's flush waiting for the disk while the next chunk
  // is staged; then proven.
  // The members of a chunk at once, each on one thread: the kernel's work of making inodes and
  // copying runs on many cores, in many folders. Only files are touched here; the records wait.
  std::vector<std::optional<LibraryError>> stage_failures(batch.members().size());
  // The flushes of the chunks together cover every staged file of every member, and each takes
  // the kind of flush the whole count was written for.
  std::size_t staged_files = 0;
  std::size_t written_files = 0;
  for (const auto& member : batch.members()) {
    if (member.state == MemberState::Active) {
      staged_files += member.apply.bundle.manifest().files().size();
      if (member.ahead == nullptr) written_files += member.apply.bundle.manifest().files().size();
    }
  }
  const platform::TargetFlush staged_flush = platform::target_flush_by_caller(staged_files);
  const std::vector<std::vector<std::size_t>> chunks =
      staging_chunks(batch, written_files, platform::target_flush_by_caller(written_files));
  const auto chunk_stage = [&](const std::vector<std::size_t>& chunk) {
    ctx.workers.run_each(
        chunk.size(),
        [&](std::size_t c) {
          if (auto staged = batch_member_stage(ctx, batch.members()[chunk[c]], staged_flush);
              !staged) {
            stage_failures[chunk[c]] = std::move(staged).error();
          }
        },
        platform::WorkKind::Waits);
  };
  // Rolled back on the batch's thread once the chunk is staged, as a single apply rolls back.
  const auto chunk_failures_roll_back = [&](const std::vector<std::size_t>& chunk) {
    for (std::size_t i : chunk) {
      if (!stage_failures[i]) continue;
      LibraryError e =
          install_staging_error(batch.members()[i].apply.root, std::move(*stage_failures[i]));
      std::string detail = text::staging_failed(e.display());
      batch.roll_back(batch.members()[i], std::move(detail), std::move(e));
    }
  };
  // The staged trees' digests: from what the copies wrote, else taken at once by walks, each on
  // one thread. Each keeps the identities of the files, so the skill records need no stat of
  // them. Taking them changes nothing on disk, so they are taken while the last flush waits.
  std::vector<std::optional<StagedMeasure>> measured(batch.members().size());
  bool staged_measured = false;
  const auto staged_measure = [&] {
    if (staged_measured) return;
    staged_measured = true;
    ctx.workers.run_each(
        batch.members().size(),
        [&](std::size_t i) {
          const BatchMember& member = batch.members()[i];
          if (member.state != MemberState::Active) return;
          measured[i] = member.copied
                            ? staged_review_from_copies(member)
                            : platform::destination_digest_with_file_identities(
                                  member.apply.root, batch_new_path(member.apply.op), ctx.workers);
        },
        platform::WorkKind::Waits);
  };
  // The caller's files that join the last chunk's flush: written before it begins, they are
  // durable after it. What the caller writes while it waits is not; the caller has a later flush
  // cover it.
  std::optional<std::vector<platform::FlushSet>> joined;
  const auto joined_write = [&] {
    if (!joined)
      joined = commits.staged_flush_joined ? commits.staged_flush_joined()
                                           : std::vector<platform::FlushSet>();
  };
  if (!chunks.empty()) chunk_stage(chunks.front());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    chunk_failures_roll_back(chunks[k]);
    std::vector<const BatchMember*> staged;
    for (std::size_t i : chunks[k]) {
      if (batch.members()[i].state == MemberState::Active) staged.push_back(&batch.members()[i]);
    }
    if (k + 1 < chunks.size()) {
      // The next chunk is staged while this one's flush waits. That flush writes back only what
      // was dirty as it began, so it does not cover the next chunk: the next chunk's own does.
      // Before the last chunk's flush the caller's files are written in the same wait, once that
      // chunk is staged: they too are covered by the last flush alone, begun after them.
      const std::function<void()> next_chunk_stage = [&] {
        chunk_stage(chunks[k + 1]);
        if (k + 2 == chunks.size()) joined_write();
      };
      if (staged.empty()) {
        next_chunk_stage();
      } else {
        KESTROM_TRY(batch_members_durable(batch, BatchDurable::Staged, staged, {}, next_chunk_stage,
                                          staged_files));
      }
      continue;
    }
    // Files of the caller's written for a flush that never comes are never told durable: the
    // caller removes them.
    if (batch.operations_in(MemberState::Active).empty()) break;
    joined_write();
    const std::function<void()> meanwhile = [&] {
      staged_measure();
      fresh_records_ahead_write(batch, commits, measured);
      if (commits.staged_flush_meanwhile) commits.staged_flush_meanwhile();
    };
    KESTROM_TRY(batch_members_durable(batch, BatchDurable::Staged, staged, std::move(*joined),
                                      meanwhile, staged_files));
    if (commits.staged_flush_done) commits.staged_flush_done();
  }
  // The staged trees' digests, judged in order after: taken once every chunk is staged, while the
  // last chunk's flush waits, judged once it has succeeded.
  staged_measure();
  for (std::size_t i = 0; i < batch.members().size(); ++i) {
    BatchMember& member = batch.members()[i];
    if (member.state != MemberState::Active || !measured[i]) continue;
    Result<std::optional<platform::DestinationReview>, platform::PlatformError> review =
        std::optional<platform::DestinationReview>();
    if (!*measured[i]) {
      review = unexpected(std::move(*measured[i]).error());
    } else if (**measured[i]) {
      member.staged = std::move(***measured[i]);
      review = std::optional<platform::DestinationReview>(member.staged->review);
    }
    if (auto proven = install_staged_digest_judge(ctx, std::move(review), member.apply.bundle);
        !proven) {
      LibraryError e = std::move(proven).error();
      std::string detail = text::staging_failed(e.display());
      batch.roll_back(member, std::move(detail), std::move(e));
    }
  }
  // The staged trees are whole and durable; nothing is recorded of them yet.
  ctx.at(install_point::kStaged);

  // (4) The checks just before the destinations change; a member that fails them waits for its
  // "staged" to be rolled back.
  struct Refusal {
    BatchMember* member;
    std::string detail;
    LibraryError error;
  };
  std::vector<Refusal> refusals;
  const auto refuse = [&](BatchMember& member, std::string detail, LibraryError error) {
    member.state = MemberState::Refused;
    refusals.push_back({&member, std::move(detail), std::move(error)});
  };
  for (auto& member : batch.members()) {
    if (member.state != MemberState::Active) continue;
    InstallOperation& op = member.apply.op;
    if (auto v = platform::root_verify(member.apply.root); !v) {
      LibraryError e = library_error_from_platform(v.error());
      std::string detail = text::revalidation_failed(e.display());
      refuse(member, std::move(detail), std::move(e));
      continue;
    }
    auto still = destination_still_as_reviewed(ctx.workers, member.apply.root, op.name,
                                               op.prior_digest, op.prior_identity);
    if (!still) {
      LibraryError e = std::move(still).error();
      std::string detail = text::revalidation_failed(e.display());
      refuse(member, std::move(detail), std::move(e));
    } else if (!*still) {
      refuse(member, std::string(text::kChangedBeforeApply),
             LibraryError::conflict(std::string(text::kChangedAfterReview)));
    }
  }
  // (5) "staged" of every staged member with a prior version and "swapping" of the ones going on,
  // in one commit; from "swapping" on their destinations may change, each strategy recorded
  // before it touches anything. A member placed fresh records nothing here: its "intent" already
  // names its strategy.
  const auto over_prior = [](std::vector<InstallOperation*> ops) {
    std::erase_if(ops, [](const InstallOperation* op) { return !op->prior_digest; });
    return ops;
  };
  const std::vector<InstallOperation*> swapping_ops =
      over_prior(batch.operations_in(MemberState::Active));
  std::vector<InstallOperation*> staged_ops = swapping_ops;
  const std::vector<InstallOperation*> refused_ops =
      over_prior(batch.operations_in(MemberState::Refused));
  staged_ops.insert(staged_ops.end(), refused_ops.begin(), refused_ops.end());
  const OperationPhase staged_phase[] = {OperationPhase::Staged};
  const OperationPhase swapping_phase[] = {OperationPhase::Swapping};
  if (!staged_ops.empty()) {
    KESTROM_TRY(
        ctx.store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
          KESTROM_TRY(operation_phases_write(ctx.store, staged_ops, staged_phase, std::nullopt));
          return operation_phases_write(ctx.store, swapping_ops, swapping_phase,
                                        InstallStrategy::Exchange);
        }));
    operation_phases_note(staged_ops, staged_phase, std::nullopt);
    operation_phases_note(swapping_ops, swapping_phase, InstallStrategy::Exchange);
  }
  ctx.at(install_point::kSwapping);
  ctx.at(install_point::kStrategy);
  for (Refusal& refusal : refusals) {
    batch.roll_back(*refusal.member, std::move(refusal.detail), std::move(refusal.error));
  }

  // (6) The renames.
  for (auto& member : batch.members()) {
    if (member.state == MemberState::Active) batch_member_swap(batch, member);
  }
  // (7) The renames durable when a prior version was exchanged, then "swapped" of the members
  // with a prior version to keep; the others' flushes and records wait for (9).
  const bool renamed_over_prior = !batch.operations_in(MemberState::RenamedOverPrior).empty();
  const bool renamed =
      renamed_over_prior || !batch.operations_in(MemberState::RenamedFresh).empty();
  // Only a prior version's "swapped" needs the renames durable now: the fresh members' are made
  // durable by the flushes of (9), before anything records them, one flush fewer per batch.
  if (renamed_over_prior) KESTROM_TRY(batch_durable(batch, BatchDurable::Renamed));
  const OperationPhase swapped_phase[] = {OperationPhase::Swapped};
  KESTROM_TRY(operation_phases_set(ctx.store, batch.operations_in(MemberState::RenamedOverPrior),
                                   swapped_phase, std::nullopt));
  if (renamed) {
    ctx.at(install_point::kSwapped);
    ctx.at(install_point::kRetained);
  }

  // (8) A prior version is kept by the single apply's finish.
  for (auto& member : batch.members()) {
    if (member.state != MemberState::RenamedOverPrior &&
        member.state != MemberState::SwappedAlone) {
      continue;
    }
    batch.leave(member, install_finish(ctx, member.apply.root, member.apply.op,
                                       member.apply.bundle.manifest()));
  }
  // (9) The rest together.
  KESTROM_TRY(batch_finish_fresh(
      batch, commits, renamed_over_prior ? FreshRenames::Flushed : FreshRenames::Unflushed));

  std::vector<Result<InstallOutcome, LibraryError>> out;
  out.reserve(batch.outcomes().size());
  for (auto& outcome : batch.outcomes()) {
    if (!outcome) {
      // Every member leaves the batch with an outcome; this marks a fault of the batch itself.
      out.push_back(unexpected(LibraryError::internal(std::string(text::kBatchMemberUnsettled))));
      continue;
    }
    out.push_back(std::move(*outcome));
  }
  return out;
}

}  // namespace kestrom::core::detail
