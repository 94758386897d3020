// The flushes of many files or folders at once (file_flush.hpp, folder_flush.hpp).
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/folder_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"

namespace kestrom::platform {

namespace {

// The files of one flush batch with the folders holding them, each folder opened once on the
// calling thread: a batch of hundreds of files in a few folders then costs an open and an fsync
// per file, not a walk from the root for each.
class FileFlushes {
 public:
  FileFlushes(const RootHandle& root, const std::vector<std::string>& paths) {
    files_.reserve(paths.size());
    for (const std::string& path : paths) {
      File file;
      auto comps = relative_path_components(path);
      if (!comps) {
        file.failed = std::move(comps.error());
      } else if (comps->empty()) {
        file.failed = PlatformError::from_cause(op::kFlush, std::string(path), Cause::os(EISDIR));
      } else {
        file.text = detail::join_components(*comps);
        file.name = comps->back();
        const std::string folder = detail::join_components(*comps, comps->size() - 1);
        auto at = folders_.find(folder);
        if (at == folders_.end()) {
          at = folders_
                   .emplace(folder, detail::open_dir_chain(root, *comps, comps->size() - 1,
                                                           detail::DirAccess::Path))
                   .first;
        }
        file.folder = &at->second;
      }
      files_.push_back(std::move(file));
    }
  }

  std::size_t size() const { return files_.size(); }

  // fsync of the i-th file, opened by its name in its folder (never through a link).
  Result<void, PlatformError> flush(std::size_t i) const {
    const File& file = files_[i];
    if (file.failed) return unexpected(*file.failed);
    if (!*file.folder) return unexpected(file.folder->error());
    // O_NONBLOCK: a fifo put in a file's place never blocks the open.
    detail::UniqueFd fd(::openat((*file.folder)->fd, file.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
      return unexpected(PlatformError::from_cause(op::kFlush, file.text, Cause::os(errno)));
    }
    return {};
  }

 private:
  struct File {
    std::optional<PlatformError> failed;
    std::string text;  // the path as messages show it
    std::string name;
    const Result<detail::DirFd, PlatformError>* folder = nullptr;
  };
  std::map<std::string, Result<detail::DirFd, PlatformError>> folders_;
  std::vector<File> files_;
};

}  // namespace

Result<void, PlatformError> flush_files_and_dirs(const RootHandle& root,
                                                 const std::vector<std::string>& files,
                                                 const std::vector<std::string>& folders,
                                                 WorkerPool& workers) {
  const FileFlushes flushes(root, files);
  std::vector<std::optional<PlatformError>> errors(files.size() + folders.size());
  workers.run_each(
      errors.size(),
      [&](std::size_t i) {
        auto flushed =
            i < files.size() ? flushes.flush(i) : flush_dir(root, folders[i - files.size()]);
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
  return flush_files_and_dirs(root, paths, {}, workers);
}

Result<void, PlatformError> flush_dirs(const RootHandle& root,
                                       const std::vector<std::string>& paths, WorkerPool& workers) {
  return flush_files_and_dirs(root, {}, paths, workers);
}

}  // namespace kestrom::platform
