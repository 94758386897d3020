// Finishing an install whose new version is in place: the prior version is preserved outside
// the destination and recorded, the transaction folder cleared, the skill recorded and the
// review marked applied. Starts from whatever phase the operation reached; moves nothing twice.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "install/context.hpp"
#include "install/operation.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

// "recovery/<op id>" in the engine state directory.
std::string retained_folder(std::string_view op_id);

// "trash/<op id>" in the engine state directory: where a finished install's txn goes.
std::string trash_entry(std::string_view op_id);

// "trash/empty-<op id>": where a fresh install's txn goes once its "new" is in place, holding
// nothing; a later batch takes it back as a transaction folder of its own (TrashEmptying).
std::string trash_empty_txn_entry(std::string_view op_id);

// "trash/ahead-<id>": a staging folder written ahead of its install (InstallTreesAhead), which
// no emptying of the trash during a batch takes; a start's emptying does.
std::string trash_tree_ahead_entry(std::string_view id);

// What a txn leaves with: nothing (a fresh install's, its "new" renamed into place), or what a
// prior version's install may still keep there.
enum class TxnHolds { Nothing, MaybeEntries };

// How txn left the destination root.
enum class TxnCleared {
  Absent,          // it was gone already
  Trashed,         // renamed into the engine's trash: the trash's listing must be flushed too
  RemovedInPlace,  // removed where it stood (the trash lies on another volume, or is missing)
};

// Takes txn out of the root without a flush: one rename into the trash where that is possible
// (a rename frees no blocks, so it never waits for the disk to discard them), else removed.
// An empty one goes to trash_empty_txn_entry, the others to trash_entry.
Result<TxnCleared, LibraryError> txn_clear_unflushed(const platform::RootHandle& state_root,
                                                     const platform::RootHandle& root,
                                                     const InstallOperation& operation,
                                                     TxnHolds holds);

// Removes every entry of the trash, links as links, never leaving the state directory. Nothing
// waits on it: an entry that cannot be removed now stays for the next start.
void install_trash_empty(const platform::RootHandle& state_root);

// Empties the trash of what it held when this was made, on a thread of its own beside the
// install that made it; waits for that thread when destroyed. Entries the install adds later
// stay for the next emptying. Up to `reusable` of the empty transaction folders it held are kept
// from the emptying for the install to take back as its own (reusable()): a folder renamed back
// costs no new inode, and one never removed leaves the file system's inode allocator nothing
// recently freed to step over in every later creation.
class TrashEmptying {
 public:
  explicit TrashEmptying(const platform::RootHandle& state_root, std::size_t reusable = 0);
  ~TrashEmptying();
  TrashEmptying(const TrashEmptying&) = delete;
  TrashEmptying& operator=(const TrashEmptying&) = delete;

  // The kept folders, below the state root.
  const std::vector<std::string>& reusable() const { return reusable_; }

 private:
  std::vector<std::string> reusable_;
  std::thread thread_;
};

Result<InstallOutcome, LibraryError> install_finish(InstallContext& ctx,
                                                    const platform::RootHandle& root,
                                                    InstallOperation& operation,
                                                    const contracts::ValidatedManifest& manifest);

}  // namespace kestrom::core::detail
