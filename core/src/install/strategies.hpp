// Staging, verification and the strategies that put a staged bundle in place, with the
// rollback step every failure path shares.
#pragma once

#include <string>
#include <string_view>

#include "install/context.hpp"
#include "install/operation.hpp"
#include "install/recovery_plan.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

// The tree digest a folder holding exactly the bundle has (executable bits counted, since the
// platform reports the real mode bit).
std::string bundle_tree_digest(const contracts::Bundle& bundle);

// Writes the bundle into txn/new (every file and folder flushed), then proves what was written
// by tree digest.
Result<void, LibraryError> install_stage_and_verify(InstallContext& ctx,
                                                    const platform::RootHandle& root,
                                                    const InstallOperation& operation,
                                                    const contracts::Bundle& bundle);

// Chooses, records and runs the strategy; success leaves the operation "swapped".
Result<void, LibraryError> install_strategy_run(InstallContext& ctx,
                                                const platform::RootHandle& root,
                                                InstallOperation& operation,
                                                const contracts::Bundle& bundle);

// The two per-file strategies, for a destination something holds open.
Result<void, LibraryError> install_per_file(InstallContext& ctx, const platform::RootHandle& root,
                                            InstallOperation& operation,
                                            const contracts::Bundle& bundle);

// Proves a per-file replacement by digest and records "swapped", else "recovery_required".
Result<void, LibraryError> install_per_file_finish(InstallContext& ctx,
                                                   const platform::RootHandle& root,
                                                   InstallOperation& operation,
                                                   const contracts::Bundle& bundle);

// Removes the transaction folder and records "rolled_back" with `detail` when the prior version
// is provably in place; otherwise removes nothing and records "recovery_required".
Result<void, LibraryError> install_rollback(InstallContext& ctx, const platform::RootHandle& root,
                                            InstallOperation& operation, std::string detail);

// A Busy error reworded to name the programs that hold the destination's files.
LibraryError install_in_use_error(const platform::RootHandle& root,
                                  const InstallOperation& operation, LibraryError error);

PlacementClass destination_classify(platform::WorkerPool& workers, const platform::RootHandle& root,
                                    std::string_view bundle_digest,
                                    const std::optional<std::string>& prior_digest,
                                    std::string_view path);

}  // namespace kestrom::core::detail
