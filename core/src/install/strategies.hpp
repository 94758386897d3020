// Staging, verification and the strategies that put a staged bundle in place, with the
// rollback step every failure path shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "install/context.hpp"
#include "install/operation.hpp"
#include "install/recovery_plan.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::detail {

// The bundle an install puts in place: its manifest, and its bytes in memory only once a step
// needs them (the per-file strategy). An apply starts from the stored manifest alone: staging
// copies the stored files, and the staged digest proves them.
class InstallBundle {
 public:
  // The bytes are at hand (recovery loads the whole bundle).
  explicit InstallBundle(const contracts::Bundle& bundle) : given_(&bundle) {}
  // Only the stored manifest of `hash`, already proven to hash to it.
  InstallBundle(std::string hash, contracts::ValidatedManifest manifest)
      : hash_(std::move(hash)), manifest_(std::move(manifest)) {}

  const contracts::ValidatedManifest& manifest() const;
  // The bytes, loaded from the snapshot store on first use; a damaged snapshot gives its error.
  Result<const contracts::Bundle*, LibraryError> bytes(InstallContext& ctx);
  bool bytes_at_hand() const { return given_ != nullptr || loaded_.has_value(); }
  const std::string& hash() const { return hash_; }

 private:
  const contracts::Bundle* given_ = nullptr;
  std::string hash_;
  std::optional<contracts::ValidatedManifest> manifest_;
  std::optional<contracts::Bundle> loaded_;
};

// The tree digest a folder holding exactly the bundle has (executable bits counted, since the
// platform reports the real mode bit).
std::string bundle_tree_digest(const contracts::Bundle& bundle);
std::string bundle_tree_digest(const InstallBundle& bundle);

// Puts the bundle into txn/new (every file and folder flushed), then proves what was staged by
// tree digest: from the snapshot store's files by a kernel copy, or from the bytes at hand. A
// staged tree that differs because the snapshot is damaged reports the snapshot's error.
Result<void, LibraryError> install_stage_and_verify(InstallContext& ctx,
                                                    const platform::RootHandle& root,
                                                    const InstallOperation& operation,
                                                    InstallBundle& bundle);

// A failure of staging into `root` as the person is told it: when the disk refused a write (full,
// read-only), a sentence naming the folder and what lets the next install finish, the refusal
// kept; any other failure unchanged.
LibraryError install_staging_error(const platform::RootHandle& root, LibraryError error);

// The tree digest proof of install_stage_and_verify alone: txn/new holds exactly the bundle.
Result<void, LibraryError> install_staged_verify(InstallContext& ctx,
                                                 const platform::RootHandle& root,
                                                 const InstallOperation& operation,
                                                 InstallBundle& bundle);

// install_staged_verify's judgement of a digest of txn/new already taken (`measured`, as
// platform::destination_digest gives it), so the digests of many trees can be taken at once.
Result<void, LibraryError> install_staged_digest_judge(
    InstallContext& ctx,
    Result<std::optional<platform::DestinationReview>, platform::PlatformError> measured,
    InstallBundle& bundle);

// What install_recorded_strategy_run does once the exchange was refused as unsupported: records
// "two_step" and runs it (or the per-file strategies it hands over to); success leaves the
// operation "swapped", its renames flushed.
Result<void, LibraryError> install_two_step_recorded(InstallContext& ctx,
                                                     const platform::RootHandle& root,
                                                     InstallOperation& operation,
                                                     InstallBundle& bundle);

// Runs the strategy recorded with "swapping" ("fresh" without a prior version, else "exchange"),
// recording "two_step" when the exchange is refused as unsupported; success leaves the operation
// "swapped".
Result<void, LibraryError> install_recorded_strategy_run(InstallContext& ctx,
                                                         const platform::RootHandle& root,
                                                         InstallOperation& operation,
                                                         InstallBundle& bundle);

// The two per-file strategies, for a destination something holds open.
Result<void, LibraryError> install_per_file(InstallContext& ctx, const platform::RootHandle& root,
                                            InstallOperation& operation, InstallBundle& bundle);

// Proves a per-file replacement by digest and records "swapped", else "recovery_required".
Result<void, LibraryError> install_per_file_finish(InstallContext& ctx,
                                                   const platform::RootHandle& root,
                                                   InstallOperation& operation,
                                                   const InstallBundle& bundle);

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
