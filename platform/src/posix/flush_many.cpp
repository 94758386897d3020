// The flushes of many files or folders at once (file_flush.hpp, folder_flush.hpp).
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/folder_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"

namespace kestrom::platform {

namespace {

Result<void, PlatformError> flush_one_file(const RootHandle& root, std::string_view path) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) {
    return unexpected(PlatformError::from_cause(op::kFlush, std::string(path), Cause::os(EISDIR)));
  }
  KESTROM_TRY_ASSIGN(
      auto parent, detail::open_dir_chain(root, comps, comps.size() - 1, detail::DirAccess::Path));
  // O_NONBLOCK: a fifo put in a file's place never blocks the open.
  detail::UniqueFd file(::openat(parent.fd, comps.back().c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0 || ::fsync(file.get()) != 0) {
    return unexpected(
        PlatformError::from_cause(op::kFlush, detail::join_components(comps), Cause::os(errno)));
  }
  return {};
}

// Every flush on the pool's helpers at once; the first failure in the given order.
template <typename FlushOne>
Result<void, PlatformError> flush_each_at_once(const std::vector<std::string>& paths,
                                               WorkerPool& workers, const FlushOne& flush_one) {
  std::vector<std::optional<PlatformError>> errors(paths.size());
  workers.run_each(
      paths.size(),
      [&](std::size_t i) {
        if (auto flushed = flush_one(paths[i]); !flushed) errors[i] = flushed.error();
      },
      WorkKind::Waits);
  for (auto& error : errors) {
    if (error) return unexpected(std::move(*error));
  }
  return {};
}

}  // namespace

Result<void, PlatformError> flush_files_and_dirs(const RootHandle& root,
                                                 const std::vector<std::string>& files,
                                                 const std::vector<std::string>& folders,
                                                 WorkerPool& workers) {
  std::vector<std::optional<PlatformError>> errors(files.size() + folders.size());
  workers.run_each(
      errors.size(),
      [&](std::size_t i) {
        auto flushed = i < files.size() ? flush_one_file(root, files[i])
                                        : flush_dir(root, folders[i - files.size()]);
        if (!flushed) errors[i] = flushed.error();
      },
      WorkKind::Waits);
  for (auto& error : errors) {
    if (error) return unexpected(std::move(*error));
  }
  return {};
}

Result<void, PlatformError> flush_files(const RootHandle& root,
                                        const std::vector<std::string>& paths,
                                        WorkerPool& workers) {
  return flush_each_at_once(paths, workers,
                            [&](const std::string& path) { return flush_one_file(root, path); });
}

Result<void, PlatformError> flush_dirs(const RootHandle& root,
                                       const std::vector<std::string>& paths, WorkerPool& workers) {
  return flush_each_at_once(paths, workers,
                            [&](const std::string& path) { return flush_dir(root, path); });
}

}  // namespace kestrom::platform
