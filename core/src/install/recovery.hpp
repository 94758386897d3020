// Settling interrupted installs from what is on disk, and the person's way out of a state that
// recovery refused to guess.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "install/context.hpp"
#include "install/operation.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// Settles every unsettled operation, oldest first: finishes it forward, rolls it back, or, when
// tree digests prove nothing, records "recovery_required" and removes nothing.
Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_operations_settle(
    InstallContext& ctx);

// What a start does: install_operations_settle, then the trash emptied (what a crash after a
// finish left there, and what earlier installs left for later).
Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_recover(InstallContext& ctx);

// Keeps what is at `path` now for the interrupted install (or file journal) `id`, puts every
// other copy aside and settles the change. Never changes the destination folder.
Result<std::vector<KeptItem>, LibraryError> recovery_keep_current(InstallContext& ctx,
                                                                  const std::string& id,
                                                                  const std::string& path);

// The pure steps of keeping the current state of an install, tested by table.

// Where the other copies of the install lie before anything is moved: the transaction folder in
// the destination root, the retained folder in the state directory, both (refused: a person
// must look), or neither.
enum class KeptCopies { None, InTransactionFolder, InRetainedFolder, InBoth };
KeptCopies kept_copies_classify(bool transaction_folder_exists, bool retained_folder_exists);

// How the waiting operation is settled once its copies are put aside: "complete" with the
// applied review when the folder holds exactly the reviewed bundle, else "rolled_back".
struct KeepCurrentSettlement {
  OperationPhase phase = OperationPhase::RolledBack;
  bool records_installed_skill = false;
  std::string detail;
};
KeepCurrentSettlement keep_current_settlement(bool folder_matches_bundle,
                                              const std::optional<std::string>& location);

// The waiting operation `id` among those that wait for a person, if `path` is its folder.
// none: no such operation; the text: the folder it waits for is another one.
struct WaitingOperationMatch {
  const InstallOperation* operation = nullptr;
  bool path_matches = false;
};
WaitingOperationMatch waiting_operation_find(const std::vector<InstallOperation>& waiting,
                                             std::string_view id, std::string_view path);

}  // namespace kestrom::core::detail
