#include "kestrom/core/snapshots/snapshot_store.hpp"

#include <string>
#include <vector>

#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "library/texts.hpp"

namespace kestrom::core {
namespace {

std::string snapshot_folder(std::string_view hash) {
  return std::string(kSnapshotsFolder) + "/" + std::string(hash);
}

// The manifest row, parsed; none when no row is stored for the hash.
Result<contracts::ValidatedManifest, LibraryError> stored_manifest(EngineState& state,
                                                                   std::string_view hash) {
  auto row = state.store().query_row("SELECT manifest FROM snapshots WHERE bundle_hash = ?1",
                                     {SqlValue(hash)});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(LibraryError::internal(library_texts::snapshot_missing(hash)));
  auto bytes = (*row)->blob(0);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto manifest = contracts::manifest_parse(*bytes);
  if (!manifest) {
    return unexpected(LibraryError::internal(
        library_texts::snapshot_manifest(contracts::bundle_error_message(manifest.error()))));
  }
  // A row holding some other valid manifest is damage, never a bundle to hand out: the caller
  // asked for this hash and installs what it gets.
  if (contracts::manifest_digest(*manifest) != hash) {
    return unexpected(LibraryError::internal(library_texts::snapshot_damaged(hash)));
  }
  return std::move(*manifest);
}

Result<void, LibraryError> from_platform(Result<void, platform::PlatformError> done) {
  if (!done) return unexpected(library_error_from_platform(done.error()));
  return {};
}

}  // namespace

Result<contracts::Bundle, LibraryError> snapshot_load(EngineState& state,
                                                      std::string_view bundle_hash) {
  auto manifest = stored_manifest(state, bundle_hash);
  if (!manifest) return unexpected(std::move(manifest).error());

  const auto& root = state.root();
  const std::string folder = snapshot_folder(bundle_hash);
  std::vector<std::string> bytes;
  bytes.reserve(manifest->files().size());
  for (std::size_t n = 0; n < manifest->files().size(); ++n) {
    const auto& entry = manifest->files()[n];
    // The manifest's size is the cap: a grown or replaced file is refused before it is read.
    auto read = platform::read_file_limited(root, folder + "/" + std::to_string(n), entry.size);
    if (!read) {
      if (read.error().kind() == platform::PlatformErrorKind::Unsupported) {
        return unexpected(LibraryError::internal(library_texts::snapshot_damaged(
            bundle_hash,
            contracts::bundle_error_message(contracts::BundleError::bytes_mismatch(entry.path)))));
      }
      return unexpected(LibraryError::internal(
          library_texts::snapshot_read(bundle_hash, read.error().message())));
    }
    bytes.push_back(std::move(read->bytes));
  }
  auto bundle = contracts::bundle_assemble(std::move(*manifest), std::move(bytes));
  if (!bundle) {
    return unexpected(LibraryError::internal(library_texts::snapshot_damaged(
        bundle_hash, contracts::bundle_error_message(bundle.error()))));
  }
  return std::move(*bundle);
}

Result<contracts::ValidatedManifest, LibraryError> snapshot_manifest_read(
    EngineState& state, std::string_view bundle_hash) {
  return stored_manifest(state, bundle_hash);
}

Result<void, LibraryError> snapshot_store(EngineState& state, const contracts::Bundle& bundle) {
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  auto& store = state.store();

  auto exists = store.query_row("SELECT EXISTS (SELECT 1 FROM snapshots WHERE bundle_hash = ?1)",
                                {SqlValue(hash)});
  if (!exists) return unexpected(std::move(exists).error());
  bool row_exists = false;
  if (*exists) {
    auto flag = (*exists)->integer(0);
    if (!flag) return unexpected(std::move(flag).error());
    row_exists = *flag != 0;
  }
  // A stored bundle that still loads is left alone; anything else is rewritten from our bytes.
  if (row_exists && snapshot_load(state, hash)) return {};

  const auto& root = state.root();
  const std::string folder = snapshot_folder(hash);
  auto present = platform::entry_identity(root, folder);
  if (!present) return unexpected(library_error_from_platform(present.error()));
  if (*present) {
    if (auto r = from_platform(platform::remove_tree(root, folder)); !r) return r;
  }

  const std::string temp =
      std::string(kSnapshotsFolder) + "/.tmp-" + contracts::new_random_id(store.random());
  if (auto r = from_platform(platform::create_dir(root, temp)); !r) return r;
  const auto& files = bundle.file_bytes();
  for (std::size_t n = 0; n < files.size(); ++n) {
    auto r = from_platform(
        platform::write_new_file_mode(root, temp + "/" + std::to_string(n), files[n], false));
    if (!r) return r;
  }
  if (auto r = from_platform(platform::flush_dir(root, temp)); !r) return r;
  if (auto r = from_platform(platform::rename_entry(root, temp, folder, false)); !r) return r;
  if (auto r = from_platform(platform::flush_dir(root, kSnapshotsFolder)); !r) return r;

  const std::string canonical = contracts::manifest_write_canonical(bundle.manifest());
  if (auto r = store.execute(
          "INSERT INTO snapshots (bundle_hash, manifest, created_at) VALUES (?1, ?2, ?3)\n"
          "ON CONFLICT (bundle_hash) DO NOTHING",
          {SqlValue(hash), SqlValue::blob(canonical), SqlValue(store.now_seconds())});
      !r) {
    return r;
  }
  // A kept row is left as it was, unless its manifest is not the one its hash names: then no
  // load could ever succeed, and the only manifest that hash can stand for is this one.
  return store.execute(
      "UPDATE snapshots SET manifest = ?2 WHERE bundle_hash = ?1 AND manifest IS NOT ?2",
      {SqlValue(hash), SqlValue::blob(canonical)});
}

}  // namespace kestrom::core
