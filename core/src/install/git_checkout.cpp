#include "install/git_checkout.hpp"

#include <git2.h>

#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "install/destination_name.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/shared_library.hpp"

namespace kestrom::core {
namespace {

// libgit2, opened at the first git question. Linked into the program it would be loaded, with
// what it pulls in (Kerberos, GSSAPI, TLS, ssh, PCRE), by every command at start, for the one
// question of the install guards. It stays open to the end of the process.
struct GitApi {
  decltype(&git_libgit2_init) libgit2_init = nullptr;
  decltype(&git_repository_open_ext) repository_open_ext = nullptr;
  decltype(&git_repository_free) repository_free = nullptr;
  decltype(&git_repository_workdir) repository_workdir = nullptr;
  decltype(&git_repository_index) repository_index = nullptr;
  decltype(&git_index_free) index_free = nullptr;
  decltype(&git_repository_config_snapshot) repository_config_snapshot = nullptr;
  decltype(&git_config_free) config_free = nullptr;
  decltype(&git_config_get_bool) config_get_bool = nullptr;
  decltype(&git_index_entrycount) index_entrycount = nullptr;
  decltype(&git_index_get_byindex) index_get_byindex = nullptr;
};

// None when the library or one of its functions is missing.
const GitApi* git_api() {
  static const GitApi* const api = []() -> const GitApi* {
    auto library = platform::SharedLibrary::open(KESTROM_LIBGIT2_SONAME);
    if (!library) return nullptr;
    static GitApi loaded;
    bool complete = true;
    const auto load = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>((*library)->symbol(name));
      complete = complete && slot != nullptr;
    };
    load(loaded.libgit2_init, "git_libgit2_init");
    load(loaded.repository_open_ext, "git_repository_open_ext");
    load(loaded.repository_free, "git_repository_free");
    load(loaded.repository_workdir, "git_repository_workdir");
    load(loaded.repository_index, "git_repository_index");
    load(loaded.index_free, "git_index_free");
    load(loaded.repository_config_snapshot, "git_repository_config_snapshot");
    load(loaded.config_free, "git_config_free");
    load(loaded.config_get_bool, "git_config_get_bool");
    load(loaded.index_entrycount, "git_index_entrycount");
    load(loaded.index_get_byindex, "git_index_get_byindex");
    if (!complete) return nullptr;
    // Never shut down: the library stays loaded, and its state with it, to the end.
    loaded.libgit2_init();
    return &loaded;
  }();
  return api;
}

template <typename T>
using GitOwned = std::unique_ptr<T, void (*)(T*)>;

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
  const GitApi* git = git_api();
  // Without the library the answer cannot show that git leaves the folder alone.
  if (git == nullptr) return true;
  git_repository* raw = nullptr;
  if (git->repository_open_ext(&raw, absolute_folder.c_str(), 0, nullptr) != 0) return true;
  const GitOwned<git_repository> repo(raw, git->repository_free);

  const char* workdir = git->repository_workdir(repo.get());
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
  if (git->repository_index(&raw_index, repo.get()) != 0) return true;
  const GitOwned<git_index> index(raw_index, git->index_free);

  int ignore_case = 0;
  git_config* raw_config = nullptr;
  if (git->repository_config_snapshot(&raw_config, repo.get()) == 0) {
    const GitOwned<git_config> config(raw_config, git->config_free);
    if (git->config_get_bool(&ignore_case, config.get(), "core.ignoreCase") != 0) ignore_case = 0;
  }

  std::vector<GitIndexEntry> entries;
  const size_t count = git->index_entrycount(index.get());
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git->index_get_byindex(index.get(), i);
    if (entry == nullptr || entry->path == nullptr) continue;
    entries.push_back({entry->path, (entry->mode & 0170000) == kSparseDirectoryMode});
  }
  return index_tracks_folder(entries, relative,
                             ignore_case != 0 ? NameCase::Ignore : NameCase::Exact);
}

}  // namespace detail

}  // namespace kestrom::core
