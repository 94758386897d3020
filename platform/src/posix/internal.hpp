// Shared pieces of the POSIX layer: owned descriptors, statx, the no-follow directory walk, the
// portability name check and the busy-entry retry.
#pragma once

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::platform::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A directory descriptor that is either borrowed (the root's own) or owned.
struct DirFd {
  int fd = -1;
  UniqueFd owned;
};

// Names longer than this are refused before any system call (NAME_MAX of every Linux file system).
inline constexpr std::size_t kMaxNameBytes = 255;

// The identity of an open descriptor (statx, no link followed); errno on failure.
Result<FileIdentity, int> identity_of_fd(int fd);

// An Io or InUse error gives up its cause; any other error becomes a cause carrying its message.
Cause platform_error_into_cause(const PlatformError& error);

// The components joined with '/': the path text shown in messages.
std::string join_components(const std::vector<std::string>& components, std::size_t count);
std::string join_components(const std::vector<std::string>& components);

// statx relative to a directory; 0 or errno.
int statx_at(int dirfd, const char* name, int flags, struct statx* out);
FileIdentity identity_from_statx(const struct statx& sx);
EntryKind kind_from_mode(unsigned mode);

// What a directory descriptor of open_dir_chain is for: `Read` gives a descriptor of its own that
// can list and fsync (never the root's, whose read offset other threads share); `Path` an O_PATH
// descriptor (or the root's own) that serves as the parent of *at() calls.
enum class DirAccess { Path, Read };

// Opens the directory named by the first `count` components without following a link, from the
// root's descriptor. Errors: Unsafe "<prefix> is a symbolic link" / "<prefix> is not a
// directory", or Io "open" with the prefix.
Result<DirFd, PlatformError> open_dir_chain(const RootHandle& root,
                                            const std::vector<std::string>& components,
                                            std::size_t count, DirAccess access);

// open_dir_chain that never leaves the mount of the root's descriptor, so a folder it opens lies
// on the root's file system; none when it cannot open that way (a mount on the way, any failure,
// a kernel without openat2), and the caller then opens with open_dir_chain, which names a fault.
std::optional<DirFd> open_dir_chain_on_root_mount(const RootHandle& root,
                                                  const std::vector<std::string>& components,
                                                  std::size_t count, DirAccess access);

// The error of an openat of the directory `name` in `parentfd` that failed with `err`: Unsafe
// "<path> is a symbolic link" for a link, "<path> is not a directory" for another kind, else
// Io "open" with the path.
PlatformError dir_open_error(int parentfd, const std::string& name, int err, std::string path);

// Whether walks try openat2 first; tests clear it to run the component walk that serves kernels
// without openat2.
void set_openat2_enabled(bool enabled);

// openat2 of a path with no link followed anywhere on it (RESOLVE_NO_SYMLINKS); -1 with errno
// ENOSYS where the kernel lacks openat2 or tests turned it off.
int open_without_links(int dirfd, const std::string& path, int flags);

// The parent directory of the entry and the entry's name; Unsafe "empty relative path" for the
// root itself.
Result<DirFd, PlatformError> open_parent(const RootHandle& root,
                                         const std::vector<std::string>& components);

// Names a Windows computer of the same account could not hold (reserved device stems, a trailing
// dot or blank) are refused when created, so a library stays portable.
std::optional<PlatformError> check_portable_name(std::string_view name);

// One attempt of a retried operation: success, a cause (retried when busy), or an error that
// ends the operation as it is.
using AttemptFailure = std::variant<Cause, PlatformError>;
using Attempt = std::function<std::optional<AttemptFailure>()>;

// Runs the attempt up to nine times while it fails busy, pausing 10 ms doubling in between;
// exhausted: InUse; any other cause: the error built from the label, path text and cause.
// The path text is put together only when a fault seam or a failure needs it.
using PathTextSource = std::function<std::string()>;
Result<void, PlatformError> retry_busy(std::string_view op, const PathTextSource& path_text,
                                       const Attempt& attempt);
Result<void, PlatformError> retry_busy(std::string_view op, const std::string& path_text,
                                       const Attempt& attempt);

// Starts writing the file's dirty pages to disk without waiting (sync_file_range with
// SYNC_FILE_RANGE_WRITE); a hint, whose failure the later fsync reports.
void write_back_start(int fd);

// A second descriptor of an open file or folder (close-on-exec); errno on failure.
Result<UniqueFd, int> duplicate_fd(int fd);

// Lists a directory descriptor: every name but "." and "..", with its kind, unsorted.
// errno on failure.
// At most `limit` entries are read, in the folder's own order.
Result<std::vector<ListEntry>, int> read_dir_entries(
    int dirfd, std::size_t limit = std::numeric_limits<std::size_t>::max());
// read_dir_entries of a descriptor just opened and not read yet, which stands at the folder's
// start already: no rewind first.
Result<std::vector<ListEntry>, int> read_dir_entries_just_opened(int dirfd);
void sort_entries(std::vector<ListEntry>& entries);

// The path text of a file in messages, put together only when a message needs it: the top
// folder under the root (may be empty), the prefix below it ("" or "a/b/") and the name.
struct PathText {
  std::string_view top;
  std::string_view prefix;
  std::string_view name;
  std::string str() const;
};
// Reads a regular file opened relative to `dirfd` within `limit`, with the checks of
// read_file_limited; `path_text` names it in errors. `sink` receives the bytes in pieces when
// given (nothing is kept then); else the bytes go into the result.
struct FileReadOptions {
  std::uint64_t limit = 0;
  HardLinks hard_links = HardLinks::Allowed;
  std::function<void(std::string_view)> sink;
};
// The opening half of read_file_at: the regular file opened (no link followed, a fifo never
// blocking) and its statx, within `limit` and the hard-link rule, with read_file_at's errors.
struct OpenedFile {
  UniqueFd fd;
  struct statx stat;
};
Result<OpenedFile, PlatformError> open_regular_at(int dirfd, const std::string& name,
                                                  const PathText& path_text, std::uint64_t limit,
                                                  HardLinks hard_links);
// The reading half of read_file_at, of a file open_regular_at opened; safe on any thread.
Result<ReadResult, PlatformError> read_opened(const OpenedFile& opened, const PathText& path_text,
                                              const FileReadOptions& options,
                                              std::uint64_t* size_out = nullptr);
Result<ReadResult, PlatformError> read_file_at(int dirfd, const std::string& name,
                                               const PathText& path_text,
                                               const FileReadOptions& options,
                                               std::uint64_t* size_out = nullptr);
// read_file_at of a whole path opened in one call, with the same open flags (links before the
// last name followed, the last never): none when that open fails, which the caller then reports
// through read_file_at in its words; otherwise what read_file_at gives for the file opened.
std::optional<Result<ReadResult, PlatformError>> read_file_whole_path(
    const std::string& path, const PathText& path_text, const FileReadOptions& options);

// Unmaps the memos' kept arena blocks (resolution_memo.cpp): an idle process gives them back
// rather than keep them for a next scope that may not come soon.
void memo_kept_blocks_release();

}  // namespace kestrom::platform::detail
