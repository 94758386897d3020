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
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// One outcome per review, in the given order: the installed folder, or the error that stopped
// that review alone (it was refused before anything was recorded, or rolled back, or left for
// recovery as a single apply leaves it). The error of the whole call is one that stopped the
// batch: interrupted installs may then be left, which the next recovery settles.
//
Result<std::vector<Result<InstallOutcome, LibraryError>>, LibraryError> review_apply_batch(
    InstallContext& ctx, std::span<const std::string> review_ids, const BatchCommits& commits = {});

}  // namespace kestrom::core::detail
