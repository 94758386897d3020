// The thread's resolution memo. A path is resolved the way the system's realpath does it, one
// component at a time from "/", but each entry (a folder whose own path holds no link, plus one
// name) is examined once per scope: lstat tells what it is, and a link's target is resolved
// once, relative to the folder that holds it. The causes match realpath's: ENOENT for a missing
// component, ENOTDIR for a name after something that is not a folder (and for a trailing "/", "."
// or ".." after one), ELOOP past the system's limit of links in one resolution.
#include "kestrom/platform/resolution_memo.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrom/contracts/text_hash.hpp"
#include "posix/internal.hpp"
#include "resolution_memo.hpp"

namespace kestrom::platform {

namespace detail {

// Keys and remembered paths are views of text kept in the memo's own arena, which is given back
// whole when the scope ends: a listing remembers tens of thousands of paths, and freeing each
// one cost more than finding it. Looked up by the path as a view: a question answered from
// memory makes no copy of its path.
template <typename V>
using MemoMap = std::pmr::unordered_map<std::string_view, V, contracts::TextHash>;

// The small members first and together, so that an answer takes 48 bytes rather than 56: a
// listing keeps tens of thousands.
struct MemoResolved {
  int error = 0;      // errno, or 0
  unsigned mode = 0;  // of the final entry, never a link
  // What lstat told of an entry that is no link (its path is the entry's own).
  std::uint32_t owner = 0;
  bool under_read_memo = false;  // examined while a read memo was open, which nothing changes
  // The entry itself is a link: the answer is its target's, and says nothing of the entry's own
  // lstat (a link that leads nowhere still stands there).
  bool is_link = false;
  std::string_view path;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
};
static_assert(sizeof(MemoResolved) <= 48);

// Text that lives as long as the arena.
inline std::string_view memo_keep(std::pmr::memory_resource& arena, std::string_view text) {
  if (text.empty()) return {};
  char* kept = static_cast<char*>(arena.allocate(text.size(), 1));
  std::memcpy(kept, text.data(), text.size());
  return {kept, text.size()};
}

// Answers by path in one open-addressed table: a listing asks tens of thousands of questions
// whose answers are spread over memory, and each probe of a node-based map costs several cache
// misses (bucket, node, key). Here a question reads one slot, then the answer with its path
// text beside it. Answers are never removed and stay where they are as the table grows. The slots
// alone live outside the arena, so that each grown table frees the one it replaces: kept in the
// arena, every smaller table stayed until the scope ended, about as much again as the last.
class MemoTable {
 public:
  explicit MemoTable(std::pmr::memory_resource& arena) : arena_(arena), slots_(1024) {}

  const MemoResolved* find(std::string_view path) const {
    const Node* node = find_node(path);
    return node == nullptr ? nullptr : &node->answer;
  }

  // The table's own text of `path`, if it holds it.
  std::optional<std::string_view> key_of(std::string_view path) const {
    const Node* node = find_node(path);
    return node == nullptr ? std::nullopt : std::optional<std::string_view>(node->path);
  }

  // `path` is not in the table yet and lives as long as the arena.
  const MemoResolved& add(std::string_view path, const MemoResolved& answer) {
    Node* node = static_cast<Node*>(arena_.allocate(sizeof(Node), alignof(Node)));
    new (node) Node{path, answer};
    return add_node(*node);
  }

  // Answers `path` here with the very answer `other` holds for it, if it holds one: no copy.
  // `path` is not in this table yet, and `other` shares this table's arena.
  const MemoResolved* add_shared(const MemoTable& other, std::string_view path) {
    const Node* node = other.find_node(path);
    return node == nullptr ? nullptr : &add_node(*node);
  }

 private:
  struct Node {
    std::string_view path;
    MemoResolved answer;
  };
  struct Slot {
    std::size_t hash = 0;
    const Node* node = nullptr;
  };

  const Node* find_node(std::string_view path) const {
    const std::size_t hash = contracts::TextHash{}(path);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.node == nullptr) return nullptr;
      if (slot.hash == hash && slot.node->path == path) return slot.node;
    }
  }
  const MemoResolved& add_node(const Node& node) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(Slot{contracts::TextHash{}(node.path), &node});
    ++size_;
    return node.answer;
  }

  std::size_t mask() const { return slots_.size() - 1; }
  void place(const Slot& slot) {
    std::size_t at = slot.hash & mask();
    while (slots_[at].node != nullptr) at = (at + 1) & mask();
    slots_[at] = slot;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.node != nullptr) place(slot);
    }
  }

  std::pmr::memory_resource& arena_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace detail

namespace {

// The size every memo's arena asks for first; later blocks grow from it.
constexpr std::size_t kMemoFirstBlockBytes = std::size_t{1} << 16;

// The blocks of the memos' arenas, kept from one scope to the next for any thread: a host lists
// the library again and again, on connection threads that come and go, and arenas taken afresh
// from the system paid each time for the zeroing of every page they wrote. A kept block of the
// first size, which the many short scopes of a listing's runs take again and again, is given
// back with MADV_FREE: the kernel takes its pages when memory runs short, and until it does the
// next scope writes into them without a fault. A larger block, grown by a scope that lasts a
// whole listing, is given back with MADV_DONTNEED: its pages leave the resident set at once, so
// that a listing's records and entries, made after its walk, do not stand on top of them, and
// the next listing's few faults for them cost far less than that. Blocks are matched by size,
// which repeats from scope to scope: each arena asks for the same growing sizes in turn.
class KeptArenaBlocks final : public std::pmr::memory_resource {
 public:
  // Never destroyed: a scope on another thread may end after the program's static objects.
  static KeptArenaBlocks& shared() {
    static KeptArenaBlocks* const blocks = new KeptArenaBlocks;
    return *blocks;
  }

  void release_all() {
    std::lock_guard held(lock_);
    for (const Kept& block : kept_) ::munmap(block.at, block.size);
    kept_.clear();
    kept_bytes_ = 0;
  }

 private:
  // At most this much is kept, enough for the memos of a listing of several thousand skills.
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
  struct Kept {
    void* at;
    std::size_t size;
  };

  static std::size_t page_rounded(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
  }

  void* do_allocate(std::size_t bytes, std::size_t /*alignment: a page's at least*/) override {
    const std::size_t size = page_rounded(bytes);
    {
      std::lock_guard held(lock_);
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].size != size) continue;
        void* at = kept_[i].at;
        kept_[i] = kept_.back();
        kept_.pop_back();
        kept_bytes_ -= size;
        return at;
      }
    }
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    return at;
  }

  void do_deallocate(void* at, std::size_t bytes, std::size_t /*alignment*/) override {
    const std::size_t size = page_rounded(bytes);
    {
      std::lock_guard held(lock_);
      const int advice = size <= kMemoFirstBlockBytes ? MADV_FREE : MADV_DONTNEED;
      if (kept_bytes_ + size <= kKeptBytes && ::madvise(at, size, advice) == 0) {
        kept_.push_back(Kept{at, size});
        kept_bytes_ += size;
        return;
      }
    }
    ::munmap(at, size);
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::mutex lock_;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

namespace detail {
void memo_kept_blocks_release() { KeptArenaBlocks::shared().release_all(); }
}  // namespace detail

struct ResolutionMemo::Memory {
  std::pmr::monotonic_buffer_resource arena{kMemoFirstBlockBytes, &KeptArenaBlocks::shared()};
  detail::MemoTable entries{arena};
  // Whole paths as asked, so a path asked again (every probe asks of the same SKILL.md) costs one
  // lookup rather than one per component.
  detail::MemoTable asked{arena};
  // An entry's lstat answers path_entry_details only inside the read memo it was examined under:
  // once that one closes, the files may change (a switch writes the file a listing examined), and
  // a later read memo inside this scope examines them afresh.
  bool read_memo_closed = false;

  std::string_view keep(std::string_view text) { return detail::memo_keep(arena, text); }

  // This memo's text of `path`, if it was asked or examined.
  std::optional<std::string_view> kept_text_of(std::string_view path) const {
    if (auto key = asked.key_of(path)) return key;
    return entries.key_of(path);
  }
};

namespace {

using Resolved = detail::MemoResolved;

// The limit glibc's realpath applies to the links of one resolution.
constexpr int kMaxLinks = 40;

}  // namespace

namespace {

thread_local ResolutionMemo::Memory* active_memory = nullptr;
thread_local std::uint64_t active_scope_id = 0;
thread_local std::uint64_t scopes_opened = 0;

bool read_memo_open();

std::string_view parent_of(std::string_view folder) {
  const std::size_t slash = folder.find_last_of('/');
  return slash == 0 || slash == std::string_view::npos ? std::string_view("/")
                                                       : folder.substr(0, slash);
}

Resolved memo_failure(int error) {
  Resolved out;
  out.error = error;
  return out;
}

Resolved memo_rest_walk(ResolutionMemo::Memory& memory, std::string_view base,
                        std::string_view rest, int& links);

// One entry: a folder that holds no link on its way, and a name in it.
Resolved examine(ResolutionMemo::Memory& memory, const std::string& entry, int& links) {
  if (const Resolved* found = memory.entries.find(entry)) return *found;
  struct stat st;
  Resolved out;
  const std::string_view kept = memory.keep(entry);
  if (::lstat(entry.c_str(), &st) != 0) {
    out = memo_failure(errno);
  } else if (!S_ISLNK(st.st_mode)) {
    out.mode = static_cast<unsigned>(st.st_mode);
    out.owner = static_cast<std::uint32_t>(st.st_uid);
    out.path = kept;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  } else if (++links > kMaxLinks) {
    // Depends on the links met before this one: not remembered.
    return memo_failure(ELOOP);
  } else {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(entry.c_str(), target, sizeof target);
    if (length < 0) {
      out = memo_failure(errno);
    } else if (static_cast<std::size_t>(length) >= sizeof target) {
      out = memo_failure(ENAMETOOLONG);
    } else {
      const std::string_view text(target, static_cast<std::size_t>(length));
      out = memo_rest_walk(memory, text.starts_with('/') ? std::string_view("/") : parent_of(kept),
                           text, links);
      if (out.error == ELOOP) return out;
    }
    out.is_link = true;
  }
  out.under_read_memo = read_memo_open();
  memory.entries.add(kept, out);
  return out;
}

// The rest of a path, taken component by component from a folder already resolved; `base` lives
// as long as the memo ("/" or a remembered path).
Resolved memo_rest_walk(ResolutionMemo::Memory& memory, std::string_view base,
                        std::string_view rest, int& links) {
  Resolved current;
  current.mode = S_IFDIR;
  current.path = base;
  std::string entry;
  std::size_t at = 0;
  while (at < rest.size()) {
    std::size_t slash = rest.find('/', at);
    if (slash == std::string_view::npos) slash = rest.size();
    const std::string_view name = rest.substr(at, slash - at);
    at = slash + 1;
    if (name.empty()) continue;
    // Whatever follows a name needs that name to be a folder, "." and ".." included.
    if (!S_ISDIR(current.mode)) return memo_failure(ENOTDIR);
    if (name == ".") continue;
    if (name == "..") {
      current.path = parent_of(current.path);
      continue;
    }
    entry.assign(current.path == "/" ? std::string_view() : current.path);
    entry += '/';
    entry.append(name);
    current = examine(memory, entry, links);
    if (current.error != 0) return current;
  }
  if (rest.ends_with('/') && !S_ISDIR(current.mode)) return memo_failure(ENOTDIR);
  return current;
}

// An absolute path as asked. Most paths asked in one pass are a name inside a folder asked
// before (each skill's SKILL.md, the files looked for beside it): the folder's answer is taken
// from what was asked and only the last name examined.
const Resolved& memo_asked(ResolutionMemo::Memory& memory, std::string_view path) {
  if (const Resolved* found = memory.asked.find(path)) return *found;
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = path.substr(slash + 1);
  const std::string_view folder = path.substr(0, slash);
  Resolved out;
  if (slash == 0 || name.empty() || name == "." || name == ".." || folder.ends_with('/')) {
    int links = 0;
    out = memo_rest_walk(memory, "/", path, links);
  } else {
    // Answers stay where they are as the table grows, so the folder's answer is read in place.
    const Resolved& parent = memo_asked(memory, folder);
    if (parent.error != 0) {
      out = parent;
    } else if (!S_ISDIR(parent.mode)) {
      out = memo_failure(ENOTDIR);
    } else {
      std::string entry;
      entry.reserve(parent.path.size() + 1 + name.size());
      if (parent.path != "/") entry.append(parent.path);
      entry += '/';
      entry.append(name);
      int links = 0;
      out = examine(memory, entry, links);
      // A path whose folder holds no link is the entry examined, whose answer is this one:
      // most paths asked, present or absent, are answered by that same node, with no copy.
      if (entry == path) {
        if (const Resolved* shared = memory.asked.add_shared(memory.entries, path)) return *shared;
      }
    }
  }
  // Most paths asked hold no link: their answer is their own text, kept already by the entry
  // examined, which serves as the key too.
  const std::string_view key = out.error == 0 && out.path == path ? out.path : memory.keep(path);
  return memory.asked.add(key, out);
}

// None when there is no memo, or the path is one it leaves to the system. The answer lives in
// the memo as long as the scope does.
const Resolved* memo_walk(std::string_view path) {
  if (active_memory == nullptr || !path.starts_with('/') || path.size() >= PATH_MAX ||
      path.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  return &memo_asked(*active_memory, path);
}

}  // namespace

struct FileReadMemo::Memory {
  std::pmr::monotonic_buffer_resource arena{kMemoFirstBlockBytes, &KeptArenaBlocks::shared()};
  detail::MemoMap<ReadResult> files{&arena};
  detail::MemoMap<std::optional<PathEntryDetails>> details{&arena};
  // The resolution memo open when this one opened, which therefore outlives it (scopes nest),
  // and its scope's id, new for each scope, so that a later one at the same address is not it.
  const ResolutionMemo::Memory* resolutions = active_memory;
  std::uint64_t resolutions_scope = active_scope_id;

  // One text per path: the paths read or examined are mostly ones the resolution memo was asked
  // already, whose text it keeps; a listing remembers thousands.
  std::string_view keep(std::string_view path) {
    if (resolutions != nullptr && resolutions_scope == active_scope_id) {
      if (auto kept = resolutions->kept_text_of(path)) return *kept;
    }
    return detail::memo_keep(arena, path);
  }

  // The resolution memo whose texts the keys share is closing first (scopes that do not nest):
  // every key takes a text of its own, so that none points into that memo's freed arena.
  void texts_owned() {
    resolutions = nullptr;
    detail::MemoMap<ReadResult> own_files{&arena};
    for (auto& [path, read] : files) own_files.emplace(detail::memo_keep(arena, path), read);
    files.swap(own_files);
    detail::MemoMap<std::optional<PathEntryDetails>> own_details{&arena};
    for (auto& [path, found] : details) own_details.emplace(detail::memo_keep(arena, path), found);
    details.swap(own_details);
  }
};

namespace {

thread_local FileReadMemo::Memory* active_reads = nullptr;

bool read_memo_open() { return active_reads != nullptr; }

}  // namespace

FileReadMemo::FileReadMemo() {
  if (active_reads != nullptr) return;
  owned_ = std::make_unique<Memory>();
  active_reads = owned_.get();
}

FileReadMemo::~FileReadMemo() {
  if (owned_ == nullptr) return;
  active_reads = nullptr;
  if (active_memory != nullptr) active_memory->read_memo_closed = true;
}

ResolutionMemo::ResolutionMemo() {
  if (active_memory != nullptr) return;
  owned_ = std::make_unique<Memory>();
  active_memory = owned_.get();
  active_scope_id = ++scopes_opened;
}

ResolutionMemo::~ResolutionMemo() {
  if (owned_ != nullptr) {
    if (active_reads != nullptr && active_reads->resolutions == owned_.get()) {
      active_reads->texts_owned();
    }
    active_memory = nullptr;
    active_scope_id = 0;
  }
}

std::uint64_t resolution_memo_scope_id() { return active_scope_id; }

bool file_read_remembered(std::string_view path, std::uint64_t limit) {
  if (active_reads == nullptr) return false;
  const auto found = active_reads->files.find(path);
  return found != active_reads->files.end() && found->second.bytes.size() <= limit;
}

namespace detail {

std::optional<Result<std::string, Cause>> memo_resolve(std::string_view path) {
  const Resolved* resolved = memo_walk(path);
  if (resolved == nullptr) return std::nullopt;
  if (resolved->error != 0)
    return Result<std::string, Cause>(unexpected(Cause::os(resolved->error)));
  return Result<std::string, Cause>(std::string(resolved->path));
}

std::optional<bool> memo_resolves(std::string_view path) {
  const Resolved* resolved = memo_walk(path);
  if (resolved == nullptr) return std::nullopt;
  return resolved->error == 0;
}

bool memo_kind_following(std::string_view path, std::optional<EntryKind>& kind) {
  const Resolved* resolved = memo_walk(path);
  if (resolved == nullptr) return false;
  kind.reset();
  // "/" has no final name for path_entry_details to examine, so the checks without a memo find
  // nothing there; they answer the same here.
  if (resolved->error == 0 && resolved->path != "/") kind = kind_from_mode(resolved->mode);
  return true;
}

std::optional<ReadResult> memo_file_read(std::string_view path, std::uint64_t limit) {
  if (active_reads == nullptr) return std::nullopt;
  const auto found = active_reads->files.find(path);
  if (found == active_reads->files.end() || found->second.bytes.size() > limit) return std::nullopt;
  return found->second;
}

void memo_file_remember(std::string_view path, const ReadResult& read) {
  if (active_reads == nullptr) return;
  if (auto found = active_reads->files.find(path); found != active_reads->files.end()) {
    found->second = read;
  } else {
    active_reads->files.emplace(active_reads->keep(path), read);
  }
}

std::optional<std::optional<PathEntryDetails>> memo_details(std::string_view path) {
  if (active_reads == nullptr) return std::nullopt;
  if (const auto found = active_reads->details.find(path); found != active_reads->details.end()) {
    return found->second;
  }
  // An entry the resolution memo examined itself, by this very path: its lstat is what
  // path_entry_details would find, the scope promising that nothing it examines changes.
  if (active_memory == nullptr || active_memory->read_memo_closed) return std::nullopt;
  const Resolved* examined = active_memory->entries.find(path);
  if (examined == nullptr) return std::nullopt;
  const Resolved& entry = *examined;
  if (!entry.under_read_memo || entry.is_link) return std::nullopt;
  if (entry.error == ENOENT) return std::optional<PathEntryDetails>();
  if (entry.error != 0 || entry.path != path) return std::nullopt;  // a failure, or a link
  PathEntryDetails details;
  details.kind = kind_from_mode(entry.mode);
  details.symbolic_link = false;
  details.mode = entry.mode & 07777;
  details.owner = entry.owner;
  details.size = entry.size;
  details.modified_ms = entry.modified_ms;
  return std::optional<PathEntryDetails>(details);
}

void memo_details_remember(std::string_view path, const std::optional<PathEntryDetails>& found) {
  if (active_reads == nullptr) return;
  if (auto at = active_reads->details.find(path); at != active_reads->details.end()) {
    at->second = found;
  } else {
    active_reads->details.emplace(active_reads->keep(path), found);
  }
}

}  // namespace detail

}  // namespace kestrom::platform
