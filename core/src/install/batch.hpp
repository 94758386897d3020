// Applying several install reviews together: the placements of one sync run. Each review is
// checked, staged, swapped and finished as a single apply does it, under its own operation
// record, but the records and flushes of one step are made once for the whole batch. The
// durability order is stated at the top of batch.cpp.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "install/context.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// One outcome per review, in the given order: the installed folder, or the error that stopped
// that review alone (it was refused before anything was recorded, or rolled back, or left for
// recovery as a single apply leaves it). The error of the whole call is one that stopped the
// batch: interrupted installs may then be left, which the next recovery settles.
//
// `commits` lets the caller's records share the batch's commits:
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
};
Result<std::vector<Result<InstallOutcome, LibraryError>>, LibraryError> review_apply_batch(
    InstallContext& ctx, std::span<const std::string> review_ids, const BatchCommits& commits = {});

}  // namespace kestrom::core::detail
