#include "posix/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"
#include "texts.hpp"

namespace kestrom::platform::detail {

namespace {

// A folder that was listed. It lives while subfolders of it wait on the stack (they hold it),
// or while it is the folder listed last.
struct WalkNode {
  UniqueFd fd;
  FileIdentity identity;
  std::string prefix;
  std::string key;
  std::size_t depth = 0;
  std::size_t waiting = 0;  // subfolders of it on the stack
};

struct PendingFolder {
  std::shared_ptr<WalkNode> parent;
  std::string name;
};

// The folders whose descriptors are kept for their waiting subfolders, shallowest first. Every
// one of them is an ancestor of the folder listed last, which is what lets ".." reach them again.
class OpenFolders {
 public:
  void keep(WalkNode* node, const WalkNode* last) {
    open_.push_back(node);
    while (open_.size() > kWalkOpenFolders && open_.front() != last) {
      open_.front()->fd.reset();
      open_.erase(open_.begin());
    }
  }
  void release(WalkNode* node) {
    node->fd.reset();
    open_.erase(std::remove(open_.begin(), open_.end(), node), open_.end());
  }

 private:
  std::vector<WalkNode*> open_;
};

}  // namespace

Result<int, int> open_ancestor(int fd, std::size_t levels) {
  // 1,000 levels are 3,000 bytes of "../", within the kernel's path limit.
  constexpr std::size_t kLevelsPerCall = 1000;
  UniqueFd held;
  int at = fd;
  while (levels > 0) {
    const std::size_t step = std::min(levels, kLevelsPerCall);
    std::string up;
    up.reserve(step * 3);
    for (std::size_t i = 0; i < step; ++i) up += i == 0 ? ".." : "/..";
    int next = ::openat(at, up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return unexpected(errno);
    held = UniqueFd(next);
    at = next;
    levels -= step;
  }
  if (!held) {
    int same = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (same < 0) return unexpected(errno);
    return same;
  }
  return held.release();
}

Result<FileIdentity, PlatformError> walk_folders(const RootHandle& root,
                                                 const std::vector<std::string>& top, WalkKeys keys,
                                                 const WalkVisitor& visit) {
  const std::string top_text = join_components(top);
  // The path of a folder under the root, for messages only.
  auto path_of = [&top_text](std::string_view prefix) {
    if (!prefix.empty()) prefix.remove_suffix(1);
    if (top_text.empty()) return std::string(prefix);
    if (prefix.empty()) return top_text;
    std::string out = top_text;
    out += '/';
    out += prefix;
    return out;
  };
  auto identity_of = [&](int fd, std::string_view prefix) -> Result<FileIdentity, PlatformError> {
    auto identity = identity_of_fd(fd);
    if (!identity) {
      return unexpected(
          PlatformError::from_cause(op::kIdentity, path_of(prefix), Cause::os(identity.error())));
    }
    return *identity;
  };

  std::vector<PendingFolder> stack;
  OpenFolders open;
  auto list_and_visit = [&](const std::shared_ptr<WalkNode>& node) -> Result<void, PlatformError> {
    // Each folder is listed once, right after the walk opened its descriptor.
    auto entries = read_dir_entries_just_opened(node->fd.get());
    if (!entries) {
      return unexpected(
          PlatformError::from_cause(op::kList, path_of(node->prefix), Cause::os(entries.error())));
    }
    sort_entries(*entries);
    const WalkFolder folder{node->fd.get(), node->prefix, node->key};
    for (ListEntry& entry : *entries) {
      KESTROM_TRY_ASSIGN(WalkVisit visit_next, visit(folder, entry));
      if (visit_next == WalkVisit::Enter) {
        stack.push_back(PendingFolder{node, std::move(entry.name)});
        ++node->waiting;
      }
    }
    return {};
  };

  auto first = std::make_shared<WalkNode>();
  {
    KESTROM_TRY_ASSIGN(DirFd dir, open_dir_chain(root, top, top.size(), DirAccess::Read));
    first->fd = std::move(dir.owned);
  }
  KESTROM_TRY_ASSIGN(first->identity, identity_of(first->fd.get(), ""));
  KESTROM_TRY(list_and_visit(first));
  std::shared_ptr<WalkNode> last = first;
  if (first->waiting > 0) open.keep(first.get(), last.get());

  while (!stack.empty()) {
    PendingFolder next = std::move(stack.back());
    stack.pop_back();
    WalkNode& parent = *next.parent;
    --parent.waiting;
    if (!parent.fd) {
      // Its descriptor was given up for depth: climb back to it from the folder listed last,
      // which lies below it, and make sure it is still the folder that was listed.
      auto up = open_ancestor(last->fd.get(), last->depth - parent.depth);
      if (!up) {
        return unexpected(
            PlatformError::from_cause(op::kOpen, path_of(parent.prefix), Cause::os(up.error())));
      }
      parent.fd = UniqueFd(*up);
      KESTROM_TRY_ASSIGN(FileIdentity now, identity_of(parent.fd.get(), parent.prefix));
      if (!(now == parent.identity)) {
        return unexpected(PlatformError::unsafe(
            platform_texts::folder_changed_during_walk(path_of(parent.prefix))));
      }
      if (parent.waiting > 0) open.keep(&parent, last.get());
    }
    auto child = std::make_shared<WalkNode>();
    child->prefix.reserve(parent.prefix.size() + next.name.size() + 1);
    child->prefix = parent.prefix;
    child->prefix += next.name;
    child->prefix += '/';
    if (next.name.size() > kMaxNameBytes) {
      return unexpected(
          PlatformError::io(op::kOpen, path_of(child->prefix), Cause::name_too_long()));
    }
    int fd = ::openat(parent.fd.get(), next.name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return unexpected(dir_open_error(parent.fd.get(), next.name, errno, path_of(child->prefix)));
    }
    child->fd = UniqueFd(fd);
    KESTROM_TRY_ASSIGN(child->identity, identity_of(fd, child->prefix));
    if (keys == WalkKeys::Kept) child->key = digest_child_key(parent.key, next.name);
    child->depth = parent.depth + 1;
    if (parent.waiting == 0) open.release(&parent);
    last = child;
    next.parent.reset();
    KESTROM_TRY(list_and_visit(child));
    if (child->waiting > 0) open.keep(child.get(), last.get());
  }
  return first->identity;
}

}  // namespace kestrom::platform::detail
