// Staging folders written ahead of their installs (InstallTreesAhead in session.hpp). Each tree
// is made as a batch's staging makes txn/new: the top folder private to the user, every folder and
// file create-only, each file hashed as it is written; only where it lies differs, in the engine's
// trash until a batch renames it into a root after the member's "intent" is committed.
#include <string>
#include <utility>
#include <vector>

#include "install/context.hpp"
#include "install/finish.hpp"
#include "install/paths.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core::detail {

namespace {

// The tree of one bundle at `path` below the state root: "new" and every folder on the bundle's
// paths, then its files written from the bundle's bytes, none flushed (the batch's staging flush
// covers them). Whatever of it a failure leaves is removed again.
bool tree_write(InstallContext& ctx, const std::string& path, const contracts::Bundle& bundle,
                std::vector<platform::CopiedFile>& copied) {
  const platform::RootHandle& state_root = ctx.state_root;
  const auto made = [&]() -> bool {
    if (!platform::private_dir_create(state_root, path)) return false;
    const std::string staged = install_path_join(path, "new");
    if (!platform::create_dir(state_root, staged)) return false;
    const auto& entries = bundle.manifest().files();
    for (const std::string& prefix : install_manifest_folders(entries)) {
      if (!platform::create_dir(state_root, install_path_join(staged, prefix))) return false;
    }
    // The paths live here: a NewFile only points at its path.
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& entry : entries) paths.push_back(install_path_join(staged, entry.path));
    std::vector<platform::NewFile> files;
    files.reserve(entries.size());
    for (std::size_t n = 0; n < entries.size(); ++n) {
      // Proven against its entry when the bundle was made: the entry's digest is the bytes'.
      files.push_back({paths[n], bundle.file_bytes()[n], entries[n].executable, entries[n].sha256});
    }
    // Written as a large batch's staging writes them: no write-back started per file, since the
    // batch's flush of the file system, or the flushes before it, write them back together.
    auto written = platform::write_new_files_digested(state_root, files, ctx.workers,
                                                      platform::TargetFlush::ByFileSystemFlush);
    if (!written) return false;
    copied = std::move(*written);
    return true;
  }();
  if (!made) (void)platform::remove_tree(state_root, path);
  return made;
}

}  // namespace

void InstallTreesAhead::write(std::span<const contracts::Bundle* const> bundles) {
  InstallContext& ctx = session_.context();
  std::vector<Tree> written(bundles.size());
  // The names are drawn here: the store's random source is the calling thread's.
  for (Tree& tree : written) {
    tree.path = trash_tree_ahead_entry(contracts::new_random_id(ctx.store.random()));
  }
  std::vector<char> made(bundles.size(), 0);
  ctx.workers.run_each(
      bundles.size(),
      [&](std::size_t i) {
        written[i].bundle_hash = contracts::manifest_digest(bundles[i]->manifest());
        made[i] = tree_write(ctx, written[i].path, *bundles[i], written[i].copied);
      },
      platform::WorkKind::Waits);
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    if (made[i]) trees_.push_back(std::move(written[i]));
  }
}

void InstallTreesAhead::discard() {
  if (trees_.empty()) return;
  const platform::RootHandle& state_root = session_.context().state_root;
  for (const Tree& tree : trees_) {
    if (tree.moved) continue;
    // Into the trash proper by one rename, which the next emptying takes; removed here only when
    // that cannot be.
    const std::string plain = install_path_join(
        kTrashFolder, contracts::new_random_id(session_.context().store.random()));
    if (!platform::move_entry(state_root, tree.path, state_root, plain)) {
      (void)platform::remove_tree(state_root, tree.path);
    }
  }
  trees_.clear();
}

InstallTreesAhead::Tree* InstallTreesAhead::claim(std::string_view bundle_hash) {
  for (Tree& tree : trees_) {
    if (tree.claimed || tree.bundle_hash != bundle_hash) continue;
    tree.claimed = true;
    return &tree;
  }
  return nullptr;
}

}  // namespace kestrom::core::detail
