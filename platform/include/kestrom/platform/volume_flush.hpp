// Making many new entries durable at once. A batch of installs writes hundreds of files and
// folders; a flush of each, one after another, waits for the disk hundreds of times. These give
// the disk the whole batch in one request.
#pragma once

#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::platform {

// Every change written so far on the file system that holds the root (file bytes, new names,
// renames, removals) made durable by one syncfs of the root's folder. On Linux syncfs reports a
// write-back error of that file system since the last call.
Result<void, PlatformError> volume_flush(const RootHandle& root);

// fsync of every listed regular file (never through a link), on the pool's helpers at once
// (WorkKind::Waits). Every file is flushed before success; on failure the error of the first
// failing file in the given order.
Result<void, PlatformError> flush_files(const RootHandle& root,
                                        const std::vector<std::string>& paths,
                                        WorkerPool& workers);

}  // namespace kestrom::platform
