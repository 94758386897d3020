// Commits that compare only the `cloud` and `mappings` entries their steps changed. A placement
// run changes a few mappings and cloud records of a thousand between two commits; comparing
// every entry at each commit made each one cost the library's size. The steps that change those
// entries note their keys instead, and the commit compares only those. Nothing changed is ever
// left unwritten, by these rules:
//   1. a record of notes is opened only where the loaded document is untouched since a commit
//      stored it (its count of changes proves it), so the last written document, entry for
//      entry, is where the notes start from;
//   2. every commit closes the record, a plain one too, and so does any replacement of the
//      document (a reload after a failure): a commit of noted entries with no open record, or
//      with a document replaced since it was opened, compares every entry as a plain commit does;
//   3. between the opening and the commit of noted entries, the only changes to those two maps
//      are the placement's own, each noted where it is made: the intent of a placement, its
//      outcome (which notes its cloud record too), and the dropping of uncommitted intents; the
//      run's first commit (the shared folder's state) and the plans for vacant folders change
//      none. A step in between that changes entries it cannot name (linking an existing folder,
//      a merged apply's settlement, a copy's outcome) closes the record. An enrollment's apply
//      opens its own record after its sync_begin and notes the mappings it drops and the one it
//      adds (its queue is compared whole, and it changes no cloud record);
//   4. tests set `partition_entries_noted_checked` (every test process runs with
//      KESTROM_CHECK_PARTITION_NOTES=1, which sets it for each context, the hosts and command
//      lines the tests start too), and then every commit of noted entries also compares every
//      entry and fails when one that was not noted changed;
//   5. a queue step notes its queue and its stored answers too: a record opened for a queue step
//      compares only the noted operations of the queue (each checked by id where it stood, the
//      queue compared whole where one moved) and only the noted answers. Between its opening and
//      its commit the step changes only the marks or steps of its own operation and of the
//      uploads marked with it (send/queue_drain.cpp, point 8) and stores their answers, each
//      noted where it is made. An accepted upload that settles no conflict notes,
//      before its bookkeeping, its skill's cloud record and mapping, its operation and every key
//      of it and of the skill's retained operations: those are all it changes besides the queue,
//      which it compares whole, having lost the operation. An acknowledgement's answer notes its
//      operation: it changes the queue, which loses it, and the highest sequence acknowledged,
//      no entry of the maps. Any other answer that changes more (a change accepted, the last
//      step of an operation) is committed with the record closed;
//   6. the run's other steps note what they change the same way, each opening its record as it
//      begins and closing it as it ends (PartitionEntriesNotingScope): the reconcile notes each
//      skill's mapping before anything of it may change (its queue and answers compared whole),
//      a change page notes the cloud records it brings and each mapping their application changed
//      (a page that fetches a group's transfers closes the record), a received revision's apply
//      its intent's and outcome's mapping and record, the acknowledgement its new operation,
//      and the run's bookkeeping nothing, since it changes none of the maps or the queue. The
//      steps between them read the document in place, or, where they reach it for change and
//      prove they changed nothing (a page with nothing new, a reconcile that ends as the last
//      commit wrote it, a placement pass with nothing to place), give it back as the one stored
//      (partition_unchanged_by_step, which the tests check against every entry too), so the
//      next step's record may open.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

enum class PartitionEntryMap : std::uint8_t { Cloud, Mappings, Queue, Receipts };

// Opens the record of notes when the loaded document is untouched since the last commit; leaves
// it closed otherwise.
void partition_entries_noting_begin(SyncContext& context);
// The same for a queue step, whose record notes the queue and the stored answers too (rule 5).
void partition_entries_noting_begin_of_queue_step(SyncContext& context);
// Notes a key whose entry the caller changes, adds or drops; nothing without an open record.
void partition_entry_noted(SyncContext& context, PartitionEntryMap map, std::string_view key);
// Closes the record: the caller changes entries it does not name.
void partition_entries_noting_end(SyncContext& context);

// Closes the record when the scope ends, however it ends: a step that opens one leaves none open
// for its caller, whose later changes would go unnoted.
class PartitionEntriesNotingScope {
 public:
  explicit PartitionEntriesNotingScope(SyncContext& context) : context_(context) {}
  PartitionEntriesNotingScope(const PartitionEntriesNotingScope&) = delete;
  PartitionEntriesNotingScope& operator=(const PartitionEntriesNotingScope&) = delete;
  ~PartitionEntriesNotingScope() { partition_entries_noting_end(context_); }

 private:
  SyncContext& context_;
};

// sync_commit comparing only the noted entries of `cloud` and `mappings` while the record is
// open and the document not replaced since; sync_commit itself otherwise.
Result<void, SyncError> sync_commit_of_noted_entries(SyncContext& context);

}  // namespace kestrom::core
