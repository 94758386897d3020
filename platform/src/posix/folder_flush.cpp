/*
 * Flushes a batch of folders through the worker pool and reports the failure that stands earliest
 * in the list, whichever task met it first.
 */
#include "kestrom/platform/folder_flush.hpp"

#include <optional>

#include "kestrom/platform/entry.hpp"

namespace kestrom::platform {

Result<void, PlatformError> flush_dirs(const RootHandle& root,
                                       const std::vector<std::string>& paths, WorkerPool& workers) {
  // One slot per path lets each task write its own element without a lock.
  std::vector<std::optional<PlatformError>> errors(paths.size());
  workers.run_each(
      paths.size(),
      [&](std::size_t i) {
        if (auto flushed = flush_dir(root, paths[i]); !flushed) errors[i] = flushed.error();
      },
      WorkKind::Waits);
  for (auto& error : errors) {
    if (error) return unexpected(std::move(*error));
  }
  return {};
}

}  // namespace kestrom::platform
