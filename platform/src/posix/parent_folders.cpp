/*
 * Turns each path into an entry that names its file and points at its already opened parent
 * folder. Paths with the same parent share one map slot, so a failed open is stored too and not
 * retried for the next path.
 */
#include "posix/parent_folders.hpp"

#include "kestrom/platform/relative_path.hpp"

namespace kestrom::platform::detail {

void ParentFolders::add(const RootHandle& root, std::string_view path) {
  Entry entry;
  auto comps = relative_path_components(path);
  if (!comps) {
    entry.failed = std::move(comps.error());
  } else if (comps->empty()) {
    entry.root_itself = true;
    entry.text = std::string(path);
  } else {
    entry.text = join_components(*comps);
    entry.name = comps->back();
    // For "a/b/c" the folder is "a/b" and the name "c".
    std::string folder = join_components(*comps, comps->size() - 1);
    auto at = folders_.find(folder);
    if (at == folders_.end()) {
      std::optional<DirFd> on_mount;
      if (opening_ == ParentOpening::OnRootMountFirst) {
        on_mount = open_dir_chain_on_root_mount(root, *comps, comps->size() - 1, DirAccess::Path);
      }
      if (on_mount) {
        on_root_mount_.insert(on_mount->fd);
        at = folders_.emplace(std::move(folder), std::move(*on_mount)).first;
      } else {
        at = folders_.emplace(std::move(folder), open_parent(root, *comps)).first;
      }
    }
    // Map nodes stay put as later paths are added, so this pointer stays valid.
    entry.folder = &at->second;
  }
  entries_.push_back(std::move(entry));
}

}  // namespace kestrom::platform::detail
