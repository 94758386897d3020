// The folders holding a set of paths below a root, each opened once (O_PATH, no link followed):
// a batch of files in a few folders then costs one walk per folder, not one per file.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"
#include "posix/internal.hpp"

namespace kestrom::platform::detail {

// How ParentFolders opens each folder: as open_parent does, or first without leaving the root's
// mount, which proves the folder lies on the root's file system when it succeeds.
enum class ParentOpening { Plain, OnRootMountFirst };

class ParentFolders {
 public:
  // One of the given paths: its parsing failure, or its name in its opened parent folder.
  struct Entry {
    std::optional<PlatformError> failed;  // the path is not a valid relative path
    bool root_itself = false;             // the path names the root: it has no parent
    std::string text;                     // the path as messages show it (as given for the root)
    std::string name;
    const Result<DirFd, PlatformError>* folder = nullptr;
  };

  // Opens, on the calling thread, each distinct parent folder of `paths` once; the entries may
  // then be read from any thread while this object lives.
  template <typename Paths>
  ParentFolders(const RootHandle& root, const Paths& paths,
                ParentOpening opening = ParentOpening::Plain)
      : opening_(opening) {
    entries_.reserve(paths.size());
    for (const auto& path : paths) add(root, path);
  }

  ParentFolders(const ParentFolders&) = delete;
  ParentFolders& operator=(const ParentFolders&) = delete;

  std::size_t size() const { return entries_.size(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  // The opened folder whose path (as join_components writes it) is `text`, or null when no given
  // path lies directly in it.
  const Result<DirFd, PlatformError>* folder_opened(const std::string& text) const {
    const auto at = folders_.find(text);
    return at == folders_.end() ? nullptr : &at->second;
  }
  // Whether the opened folder `fd` was opened without leaving the root's mount
  // (ParentOpening::OnRootMountFirst): it lies on the root's file system.
  bool on_root_mount(int fd) const { return on_root_mount_.contains(fd); }

 private:
  void add(const RootHandle& root, std::string_view path);

  ParentOpening opening_;
  std::map<std::string, Result<DirFd, PlatformError>> folders_;
  std::set<int> on_root_mount_;
  std::vector<Entry> entries_;
};

}  // namespace kestrom::platform::detail
