// A real engine state directory, a real destination folder and neighbours that store what an
// install needs (snapshots, roots, skills) in the real state database.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/install/context.hpp"
#include "kestrom/core/install/operation.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::install_test {

namespace fs = std::filesystem;

inline std::string make_temp_dir(const std::string& base = "") {
  std::string pattern =
      (base.empty() ? fs::temp_directory_path().string() : base) + "/kestrom-install-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = ::mkdtemp(buffer.data());
  EXPECT_NE(made, nullptr);
  return fs::canonical(made).string();
}

inline void write_file(const fs::path& path, const std::string& bytes, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder's tree digest as the platform measures it; none when nothing is there.
inline std::optional<std::string> folder_digest(const fs::path& folder) {
  auto root = platform::root_open(folder.parent_path().string());
  if (!root) return std::nullopt;
  auto d = platform::destination_digest(*root, folder.filename().string());
  if (!d || !*d) return std::nullopt;
  return (*d)->digest;
}

inline contracts::Bundle make_bundle(const std::map<std::string, std::string>& files) {
  std::vector<contracts::BundleFile> list;
  for (const auto& [path, bytes] : files) list.push_back({path, bytes, false});
  auto bundle = contracts::bundle_from_files(std::move(list));
  EXPECT_TRUE(bundle.has_value());
  return std::move(*bundle);
}

inline void write_tree(const fs::path& folder, const std::map<std::string, std::string>& files) {
  fs::create_directories(folder);
  for (const auto& [path, bytes] : files) write_file(folder / path, bytes);
}

// Stores snapshots, roots and skills in the state database the way the library records do,
// enough for the install engine's own tests.
class TestNeighbours final : public InstallNeighbours {
 public:
  explicit TestNeighbours(const platform::RootHandle& state_root) : state_root_(state_root) {}

  Result<void, LibraryError> require_settled(StateStore& store) override {
    auto ops = operations_select(store, OperationFilter::Unsettled);
    if (!ops) return unexpected(ops.error());
    if (ops->empty()) return {};
    std::string ids;
    for (const auto& op : *ops) ids += (ids.empty() ? "" : ", ") + op.op_id;
    return unexpected(
        LibraryError::recovery_required("operations need attention before new changes: " + ids));
  }

  Result<void, LibraryError> snapshot_store(const contracts::Bundle& bundle) override {
    const std::string hash = contracts::manifest_digest(bundle.manifest());
    store_
        ->execute(
            "INSERT OR IGNORE INTO snapshots (bundle_hash, manifest, created_at) "
            "VALUES (?1, ?2, 0)",
            {hash, SqlValue::blob(contracts::manifest_write_canonical(bundle.manifest()))})
        .value();
    stored().insert_or_assign(hash, bundle);
    const fs::path folder = fs::path(state_root_.path()) / "snapshots" / hash;
    if (!fs::exists(folder)) {
      for (size_t i = 0; i < bundle.file_bytes().size(); ++i) {
        write_file(folder / std::to_string(i), bundle.file_bytes()[i]);
      }
    }
    return {};
  }

  Result<contracts::Bundle, LibraryError> snapshot_load(std::string_view hash) override {
    // Bundles stored by this process or the one it was forked from.
    if (auto it = stored().find(std::string(hash)); it != stored().end()) return it->second;
    auto row = store_->query_row("SELECT manifest FROM snapshots WHERE bundle_hash = ?1", {hash});
    if (!row || !*row) return unexpected(LibraryError::internal("no snapshot"));
    auto manifest = contracts::manifest_parse((*row)->blob(0).value());
    if (!manifest) return unexpected(LibraryError::internal("bad snapshot"));
    std::vector<std::string> files;
    const fs::path folder = fs::path(state_root_.path()) / "snapshots" / std::string(hash);
    for (size_t i = 0; i < manifest->files().size(); ++i) {
      files.push_back(read_file(folder / std::to_string(i)));
    }
    auto bundle = contracts::bundle_assemble(std::move(*manifest), std::move(files));
    if (!bundle) return unexpected(LibraryError::internal("damaged snapshot"));
    return std::move(*bundle);
  }

  Result<std::string, LibraryError> root_bind(const platform::RootHandle& root,
                                              const std::optional<std::string>&) override {
    auto r = store_->execute(
        "INSERT OR IGNORE INTO roots (root_id, path, identity, bound_at) VALUES (?1, ?1, ?2, 0)",
        {root.path(), platform::file_identity_format(root.identity())});
    if (!r) return unexpected(r.error());
    ++binds;
    return root.path();
  }

  Result<void, LibraryError> skill_record_installed(StateStore& store, const platform::RootHandle&,
                                                    std::string_view root_id, std::string_view name,
                                                    const contracts::Bundle&,
                                                    std::string_view bundle_hash) override {
    return store.execute(
        "INSERT INTO skills (local_id, root_id, name, identity, bundle_hash, origin, created_at, "
        "updated_at) VALUES (?1 || '/' || ?2, ?1, ?2, '-', ?3, 'installed', 0, 0) "
        "ON CONFLICT (root_id, name) DO UPDATE SET bundle_hash = excluded.bundle_hash",
        {root_id, name, bundle_hash});
  }

  Result<std::optional<std::vector<KeptItem>>, LibraryError> journal_keep_current(
      const std::string&, const std::string&) override {
    return std::optional<std::vector<KeptItem>>{};
  }

  void attach(StateStore& store) { store_ = &store; }
  int binds = 0;

 private:
  const platform::RootHandle& state_root_;
  StateStore* store_ = nullptr;
  static std::map<std::string, contracts::Bundle>& stored() {
    static std::map<std::string, contracts::Bundle> bundles;
    return bundles;
  }
};

// Every byte the same, so every id it makes is the same: tests can name a transaction folder
// before the apply that makes it.
class ConstantRandom final : public contracts::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0x5a;
  }
};

// One opened engine with its install context.
struct Engine {
  Engine(const std::string& dir, const contracts::Clock* clock = nullptr,
         contracts::RandomSource* random = nullptr)
      : state(open(dir, clock, random)),
        state_root(platform::root_open(dir).value()),
        neighbours(state_root),
        ctx{state, state.store(), state_root, neighbours, {}} {
    neighbours.attach(state.store());
  }

  static EngineState open(const std::string& dir, const contracts::Clock* clock,
                          contracts::RandomSource* random) {
    EngineOpenOptions options;
    options.clock = clock;
    options.random = random;
    auto opened = engine_state_open(dir, options);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    return std::move(*opened);
  }

  EngineState state;
  platform::RootHandle state_root;
  TestNeighbours neighbours;
  InstallContext ctx;
};

// A state directory and a destination root side by side in one temporary folder.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = make_temp_dir();
    state_dir = base + "/state";
    dest_root = base + "/skills";
    source_root = base + "/sources";
    fs::create_directories(dest_root);
    fs::create_directories(source_root);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // A skill folder under the sources folder, to review from.
  std::string source_folder(const std::string& name,
                            const std::map<std::string, std::string>& files) {
    const std::string folder = source_root + "/" + name;
    fs::remove_all(folder);
    write_tree(folder, files);
    return folder;
  }

  std::string base, state_dir, dest_root, source_root;
};

inline const std::map<std::string, std::string> kPrior{
    {"SKILL.md", "---\nname: demo\ndescription: old\n---\nold body\n"},
    {"notes/old.txt", "only in the old version\n"},
    {"shared.txt", "shared v1\n"},
};
inline const std::map<std::string, std::string> kNew{
    {"SKILL.md", "---\nname: demo\ndescription: new\n---\nnew body\n"},
    {"notes/new.txt", "only in the new version\n"},
    {"shared.txt", "shared v2\n"},
};

}  // namespace kestrom::core::install_test
