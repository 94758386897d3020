// Install reviews: before a bundle goes into a folder, record exactly what is there now, store
// the bundle, and keep the review applicable for one hour; and applying them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "install/context.hpp"
#include "install/operation.hpp"
#include "install/strategies.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

Result<InstallReview, LibraryError> review_create_for_root_kind(
    InstallContext& ctx, const ReviewSource& source, const std::string& destination_root,
    const std::optional<std::string>& name, const std::optional<std::string>& root_kind);

// review_create_for_root_kind of each request, in order, all in one database transaction: the
// rows of each review are the ones it writes alone, and a refused review's are kept as a single
// review keeps them. A snapshot that `stored` (when given) vouches for is not read and hashed
// again. The error of the whole call (the transaction could not begin or commit, or a failure
// ended it) leaves none of the batch's rows.
Result<std::vector<Result<InstallReview, LibraryError>>, LibraryError> review_create_batch(
    InstallContext& ctx, std::span<const ReviewRequest> requests,
    const SnapshotsStored* stored = nullptr);

Result<InstallReview, LibraryError> review_create(InstallContext& ctx, const ReviewSource& source,
                                                  const std::string& destination_root,
                                                  const std::optional<std::string>& name);

// An apply checked and ready for its intent: the review is open and unexpired, its root is the
// reviewed folder, its destination is as reviewed and no git checkout, and its transaction folder
// is free. Nothing is recorded or made yet.
struct PreparedApply {
  platform::RootHandle root;
  InstallOperation op;
  InstallBundle bundle;
};
Result<PreparedApply, LibraryError> review_apply_prepare(InstallContext& ctx,
                                                         const std::string& review_id);

// Applies an open, unexpired review whose destination is still as reviewed.
Result<InstallOutcome, LibraryError> review_apply(InstallContext& ctx,
                                                  const std::string& review_id);

Result<platform::RootHandle, LibraryError> review_root_reopen(const std::string& root_path,
                                                              const std::string& root_identity);

Result<bool, LibraryError> destination_still_as_reviewed(
    platform::WorkerPool& workers, const platform::RootHandle& root, const std::string& name,
    const std::optional<std::string>& prior_digest,
    const std::optional<std::string>& prior_identity);

}  // namespace kestrom::core::detail
