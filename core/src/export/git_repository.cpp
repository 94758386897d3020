// Order of the repository's writes (a crash anywhere leaves only the export's staging folder,
// which the export command never renames into place):
// 1. git_repository_init_ext makes .git with HEAD naming an unborn branch.
// 2. Blobs, trees and commits go to an in-memory object store.
// 3. head_move_and_index_write packs them into .git/objects/pack (pack, then its index), then
//    points the branch at the last commit, then writes the index file.
#include "export/git_repository.hpp"

#include <git2.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "export/texts.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/os_cause.hpp"
#include "kestrom/platform/shared_library.hpp"

namespace kestrom::core {
namespace {

namespace texts = export_texts;

// libgit2's functions as the export uses them, loaded at the first export with git history.
struct ExportGitApi {
  decltype(&git_libgit2_init) libgit2_init = nullptr;
  decltype(&git_error_last) error_last = nullptr;
  decltype(&git_repository_init_options_init) init_options_init = nullptr;
  decltype(&git_repository_init_ext) repository_init_ext = nullptr;
  decltype(&git_repository_free) repository_free = nullptr;
  decltype(&git_repository_odb) repository_odb = nullptr;
  decltype(&git_odb_free) odb_free = nullptr;
  decltype(&git_odb_add_backend) odb_add_backend = nullptr;
  decltype(&git_odb_write_pack) odb_write_pack = nullptr;
  decltype(&git_mempack_new) mempack_new = nullptr;
  decltype(&git_mempack_dump) mempack_dump = nullptr;
  decltype(&git_buf_dispose) buf_dispose = nullptr;
  decltype(&git_blob_create_from_buffer) blob_create_from_buffer = nullptr;
  decltype(&git_odb_write) odb_write = nullptr;
  decltype(&git_tree_lookup) tree_lookup = nullptr;
  decltype(&git_tree_free) tree_free = nullptr;
  decltype(&git_commit_lookup) commit_lookup = nullptr;
  decltype(&git_commit_free) commit_free = nullptr;
  decltype(&git_commit_create) commit_create = nullptr;
  decltype(&git_signature_new) signature_new = nullptr;
  decltype(&git_signature_free) signature_free = nullptr;
  decltype(&git_reference_lookup) reference_lookup = nullptr;
  decltype(&git_reference_symbolic_target) reference_symbolic_target = nullptr;
  decltype(&git_reference_create) reference_create = nullptr;
  decltype(&git_reference_free) reference_free = nullptr;
  decltype(&git_repository_index) repository_index = nullptr;
  decltype(&git_index_read_tree) index_read_tree = nullptr;
  decltype(&git_index_write) index_write = nullptr;
  decltype(&git_index_free) index_free = nullptr;
  decltype(&git_config_open_default) config_open_default = nullptr;
  decltype(&git_config_get_string_buf) config_get_string_buf = nullptr;
  decltype(&git_config_free) config_free = nullptr;
};

const ExportGitApi* export_git_api() {
  static const ExportGitApi* const api = []() -> const ExportGitApi* {
    auto library = platform::SharedLibrary::open(KESTROM_LIBGIT2_SONAME);
    if (!library) return nullptr;
    static ExportGitApi loaded;
    bool complete = true;
    const auto load = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>((*library)->symbol(name));
      complete = complete && slot != nullptr;
    };
    load(loaded.libgit2_init, "git_libgit2_init");
    load(loaded.error_last, "git_error_last");
    load(loaded.init_options_init, "git_repository_init_options_init");
    load(loaded.repository_init_ext, "git_repository_init_ext");
    load(loaded.repository_free, "git_repository_free");
    load(loaded.repository_odb, "git_repository_odb");
    load(loaded.odb_free, "git_odb_free");
    load(loaded.odb_add_backend, "git_odb_add_backend");
    load(loaded.odb_write_pack, "git_odb_write_pack");
    load(loaded.mempack_new, "git_mempack_new");
    load(loaded.mempack_dump, "git_mempack_dump");
    load(loaded.buf_dispose, "git_buf_dispose");
    load(loaded.blob_create_from_buffer, "git_blob_create_from_buffer");
    load(loaded.odb_write, "git_odb_write");
    load(loaded.tree_lookup, "git_tree_lookup");
    load(loaded.tree_free, "git_tree_free");
    load(loaded.commit_lookup, "git_commit_lookup");
    load(loaded.commit_free, "git_commit_free");
    load(loaded.commit_create, "git_commit_create");
    load(loaded.signature_new, "git_signature_new");
    load(loaded.signature_free, "git_signature_free");
    load(loaded.reference_lookup, "git_reference_lookup");
    load(loaded.reference_symbolic_target, "git_reference_symbolic_target");
    load(loaded.reference_create, "git_reference_create");
    load(loaded.reference_free, "git_reference_free");
    load(loaded.repository_index, "git_repository_index");
    load(loaded.index_read_tree, "git_index_read_tree");
    load(loaded.index_write, "git_index_write");
    load(loaded.index_free, "git_index_free");
    load(loaded.config_open_default, "git_config_open_default");
    load(loaded.config_get_string_buf, "git_config_get_string_buf");
    load(loaded.config_free, "git_config_free");
    if (!complete) return nullptr;
    // Never shut down: the library stays loaded, and its state with it, to the end.
    loaded.libgit2_init();
    return &loaded;
  }();
  return api;
}

template <typename T>
struct GitFree {
  void (*release)(T*) = nullptr;
  void operator()(T* value) const {
    if (value != nullptr) release(value);
  }
};
template <typename T>
using GitHeld = std::unique_ptr<T, GitFree<T>>;

git_oid oid_of(const GitObjectId& id) {
  git_oid out;
  std::memcpy(out.id, id.bytes.data(), id.bytes.size());
  return out;
}

GitObjectId id_of(const git_oid& oid) {
  GitObjectId out;
  std::memcpy(out.bytes.data(), oid.id, out.bytes.size());
  return out;
}

}  // namespace

LibraryError export_git_error(std::string_view text, const platform::Cause& cause) {
  // libgit2 says only that a system call failed (GIT_ERROR_OS); the system's error code says which.
  if (cause.is_not_found() || platform::cause_is_permission_denied(cause)) {
    return LibraryError::input(texts::git_repository_input(text));
  }
  return LibraryError::internal(texts::git_repository_internal(text));
}

namespace {

// The failure libgit2 reports now, read before any other call can replace it.
LibraryError last_git_error(const ExportGitApi& git) {
  const platform::Cause os = platform::last_os_error_cause();
  const git_error* error = git.error_last();
  const std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  const bool from_system = error != nullptr && error->klass == GIT_ERROR_OS;
  return export_git_error(text, from_system ? os : platform::Cause::os(0));
}

// The branch a new repository starts on: the person's init.defaultBranch, else "main" (libgit2's
// own default would be "master").
std::string default_branch(const ExportGitApi& git) {
  std::string branch(texts::kDefaultBranch);
  git_config* raw = nullptr;
  if (git.config_open_default(&raw) != 0) return branch;
  const GitHeld<git_config> config(raw, {git.config_free});
  git_buf value = GIT_BUF_INIT;
  if (git.config_get_string_buf(&value, config.get(), "init.defaultBranch") == 0) {
    if (value.size > 0) branch.assign(value.ptr, value.size);
    git.buf_dispose(&value);
  }
  return branch;
}

}  // namespace

struct ExportRepository::Parts {
  const ExportGitApi* git = nullptr;
  GitHeld<git_repository> repository;
  GitHeld<git_odb> odb;
  // Owned by the object database once added.
  git_odb_backend* mempack = nullptr;
};

ExportRepository::ExportRepository(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ExportRepository::~ExportRepository() = default;

Result<std::unique_ptr<ExportRepository>, LibraryError> ExportRepository::create(
    const std::string& folder) {
  const ExportGitApi* git = export_git_api();
  if (git == nullptr) {
    return unexpected(LibraryError::internal(texts::git_repository_internal(texts::kNoLibgit2)));
  }
  auto parts = std::make_unique<Parts>();
  parts->git = git;
  git_repository_init_options options;
  git->init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  const std::string branch = default_branch(*git);
  options.initial_head = branch.c_str();
  options.flags = GIT_REPOSITORY_INIT_NO_REINIT | GIT_REPOSITORY_INIT_MKDIR;
  git_repository* raw = nullptr;
  if (git->repository_init_ext(&raw, folder.c_str(), &options) != 0) {
    return unexpected(last_git_error(*git));
  }
  parts->repository = GitHeld<git_repository>(raw, {git->repository_free});
  git_odb* odb = nullptr;
  if (git->repository_odb(&odb, raw) != 0) return unexpected(last_git_error(*git));
  parts->odb = GitHeld<git_odb>(odb, {git->odb_free});
  if (git->mempack_new(&parts->mempack) != 0) return unexpected(last_git_error(*git));
  // Above the loose-object store: every write goes to memory until the pack is written.
  if (git->odb_add_backend(odb, parts->mempack, 1000) != 0) {
    return unexpected(last_git_error(*git));
  }
  return std::unique_ptr<ExportRepository>(new ExportRepository(std::move(parts)));
}

Result<GitObjectId, LibraryError> ExportRepository::blob_store(std::string_view bytes) {
  const ExportGitApi& git = *parts_->git;
  git_oid oid;
  if (git.blob_create_from_buffer(&oid, parts_->repository.get(), bytes.data(), bytes.size()) !=
      0) {
    return unexpected(last_git_error(git));
  }
  return id_of(oid);
}

Result<GitObjectId, LibraryError> ExportRepository::tree_store(std::span<const GitTreeItem> items) {
  const ExportGitApi& git = *parts_->git;
  // Git's tree order: names by bytes, a folder's name as if it ended in '/'.
  std::vector<const GitTreeItem*> sorted;
  sorted.reserve(items.size());
  for (const GitTreeItem& item : items) sorted.push_back(&item);
  const auto sort_key = [](const GitTreeItem& item) {
    std::string key(item.name);
    if (item.mode == kGitFolderMode) key.push_back('/');
    return key;
  };
  std::sort(sorted.begin(), sorted.end(), [&](const GitTreeItem* a, const GitTreeItem* b) {
    return sort_key(*a) < sort_key(*b);
  });
  // The tree object's own bytes: "{octal mode} {name}\0{20-byte id}" per entry. Written here
  // rather than through libgit2's tree builder, which looks every entry up again.
  std::string bytes;
  bytes.reserve(items.size() * 48);
  for (const GitTreeItem* item : sorted) {
    bytes += item->mode == kGitFolderMode ? "40000" : fmt::format("{:o}", item->mode);
    bytes.push_back(' ');
    bytes += item->name;
    bytes.push_back('\0');
    bytes.append(reinterpret_cast<const char*>(item->id.bytes.data()), item->id.bytes.size());
  }
  git_oid written;
  if (git.odb_write(&written, parts_->odb.get(), bytes.data(), bytes.size(), GIT_OBJECT_TREE) !=
      0) {
    return unexpected(last_git_error(git));
  }
  return id_of(written);
}

Result<GitObjectId, LibraryError> ExportRepository::commit_store(
    const std::optional<GitObjectId>& parent, const GitObjectId& tree, std::int64_t time,
    std::string_view message) {
  const ExportGitApi& git = *parts_->git;
  git_repository* repository = parts_->repository.get();
  const git_oid tree_oid = oid_of(tree);
  git_tree* raw_tree = nullptr;
  if (git.tree_lookup(&raw_tree, repository, &tree_oid) != 0) {
    return unexpected(last_git_error(git));
  }
  const GitHeld<git_tree> tree_object(raw_tree, {git.tree_free});
  GitHeld<git_commit> parent_object(nullptr, {git.commit_free});
  if (parent) {
    const git_oid parent_oid = oid_of(*parent);
    git_commit* raw_parent = nullptr;
    if (git.commit_lookup(&raw_parent, repository, &parent_oid) != 0) {
      return unexpected(last_git_error(git));
    }
    parent_object.reset(raw_parent);
  }
  git_signature* raw_signature = nullptr;
  const std::string email(product::kExportEmail);
  const std::string name(product::kName);
  if (git.signature_new(&raw_signature, name.c_str(), email.c_str(), time, 0) != 0) {
    return unexpected(last_git_error(git));
  }
  const GitHeld<git_signature> signature(raw_signature, {git.signature_free});
  const std::string text(message);
  const git_commit* parents[1] = {parent_object.get()};
  git_oid written;
  if (git.commit_create(&written, repository, nullptr, signature.get(), signature.get(), nullptr,
                        text.c_str(), tree_object.get(), parent ? 1 : 0, parents) != 0) {
    return unexpected(last_git_error(git));
  }
  return id_of(written);
}

Result<void, LibraryError> ExportRepository::head_move_and_index_write(const GitObjectId& commit,
                                                                       const GitObjectId& tree) {
  const ExportGitApi& git = *parts_->git;
  git_repository* repository = parts_->repository.get();
  {
    // (3) The pack and its index, written by libgit2's indexer under .git/objects/pack.
    git_buf pack = GIT_BUF_INIT;
    if (git.mempack_dump(&pack, repository, parts_->mempack) != 0) {
      return unexpected(last_git_error(git));
    }
    struct PackHeld {
      const ExportGitApi& git;
      git_buf& pack;
      ~PackHeld() { git.buf_dispose(&pack); }
    } pack_held{git, pack};
    git_odb_writepack* writer = nullptr;
    if (git.odb_write_pack(&writer, parts_->odb.get(), nullptr, nullptr) != 0) {
      return unexpected(last_git_error(git));
    }
    struct WriterHeld {
      git_odb_writepack* writer;
      ~WriterHeld() { writer->free(writer); }
    } writer_held{writer};
    git_indexer_progress progress{};
    if (writer->append(writer, pack.ptr, pack.size, &progress) != 0 ||
        writer->commit(writer, &progress) != 0) {
      return unexpected(last_git_error(git));
    }
  }
  {
    // The branch HEAD names, created at the last commit: HEAD is unborn until now.
    git_reference* raw_head = nullptr;
    if (git.reference_lookup(&raw_head, repository, "HEAD") != 0) {
      return unexpected(last_git_error(git));
    }
    const GitHeld<git_reference> head(raw_head, {git.reference_free});
    const char* branch = git.reference_symbolic_target(head.get());
    if (branch == nullptr) {
      return unexpected(
          LibraryError::internal(texts::git_repository_internal(texts::kHeadNotSymbolic)));
    }
    const git_oid target = oid_of(commit);
    git_reference* raw_branch = nullptr;
    if (git.reference_create(&raw_branch, repository, branch, &target, 0,
                             texts::kExportReflogMessage.data()) != 0) {
      return unexpected(last_git_error(git));
    }
    git.reference_free(raw_branch);
  }
  const git_oid tree_oid = oid_of(tree);
  git_tree* raw_tree = nullptr;
  if (git.tree_lookup(&raw_tree, repository, &tree_oid) != 0) {
    return unexpected(last_git_error(git));
  }
  const GitHeld<git_tree> tree_object(raw_tree, {git.tree_free});
  git_index* raw_index = nullptr;
  if (git.repository_index(&raw_index, repository) != 0) return unexpected(last_git_error(git));
  const GitHeld<git_index> index(raw_index, {git.index_free});
  if (git.index_read_tree(index.get(), tree_object.get()) != 0 ||
      git.index_write(index.get()) != 0) {
    return unexpected(last_git_error(git));
  }
  return {};
}

}  // namespace kestrom::core
