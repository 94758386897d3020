#include "install/git_checkout.hpp"

#include <git2.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "install/destination_name.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {
namespace {

struct GitLibrary {
  GitLibrary() { git_libgit2_init(); }
  ~GitLibrary() { git_libgit2_shutdown(); }
};

void ensure_git() { static GitLibrary library; }

template <typename T, void (*Free)(T*)>
struct GitDeleter {
  void operator()(T* p) const { Free(p); }
};
using Repository = std::unique_ptr<git_repository, GitDeleter<git_repository, git_repository_free>>;
using Index = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;
using Config = std::unique_ptr<git_config, GitDeleter<git_config, git_config_free>>;

// The canonical form of a folder path: the one a root opened at it has.
std::optional<std::string> canonical(const std::string& path) {
  auto opened = platform::root_open(path);
  if (!opened) return std::nullopt;
  return opened->path();
}

constexpr unsigned kSparseDirectoryMode = 040000;

}  // namespace

namespace detail {

bool git_tracks_folder(const std::string& absolute_folder) {
  ensure_git();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, absolute_folder.c_str(), 0, nullptr) != 0) return true;
  Repository repo(raw);

  const char* workdir = git_repository_workdir(repo.get());
  if (workdir == nullptr) return true;  // a bare repository: cannot show git leaves it alone
  auto work = canonical(workdir);
  if (!work) return true;

  const std::string& p = absolute_folder;
  if (p.size() <= work->size() || p.compare(0, work->size(), *work) != 0 ||
      p[work->size()] != '/') {
    return true;  // not below the work tree, or the work tree itself
  }
  std::string relative = p.substr(work->size() + 1);
  while (relative.ends_with('/')) relative.pop_back();
  if (relative.empty()) return true;

  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo.get()) != 0) return true;
  Index index(raw_index);

  int ignore_case = 0;
  git_config* raw_config = nullptr;
  if (git_repository_config_snapshot(&raw_config, repo.get()) == 0) {
    Config config(raw_config);
    if (git_config_get_bool(&ignore_case, config.get(), "core.ignoreCase") != 0) ignore_case = 0;
  }

  std::vector<GitIndexEntry> entries;
  const size_t count = git_index_entrycount(index.get());
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry == nullptr || entry->path == nullptr) continue;
    entries.push_back({entry->path, (entry->mode & 0170000) == kSparseDirectoryMode});
  }
  return index_tracks_folder(entries, relative,
                             ignore_case != 0 ? NameCase::Ignore : NameCase::Exact);
}

}  // namespace detail

}  // namespace kestrom::core
