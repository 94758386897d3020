// Folders flushed together. Each flush waits for the disk, and a disk that is given many at once
// merges them; so folders whose flushes need no order among themselves (siblings of one level of
// a tree) are flushed in one call, and a caller that needs an order makes one call per step.
#pragma once

#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::platform {

// flush_dir of every folder, on the pool's helpers at once (WorkKind::Waits). Every folder is
// flushed before success; on failure the error of the first failing folder in the given order.
Result<void, PlatformError> flush_dirs(const RootHandle& root,
                                       const std::vector<std::string>& paths, WorkerPool& workers);

}  // namespace kestrom::platform
