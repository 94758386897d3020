// A real engine state directory, a real destination folder and neighbours that store what an
// install needs (snapshots, roots, skills) in the real state database.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/context.hpp"
#include "install/operation.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/seams.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::install_test {

// The tests drive the engine's internals directly.
using namespace kestrom::core::detail;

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

// Every byte the same, so every id it makes is the same: tests can name a transaction folder
// before the apply that makes it.
class ConstantRandom final : public contracts::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0x5a;
  }
};

// One opened engine with its install context over the real neighbours.
struct Engine {
  Engine(const std::string& dir, const contracts::Clock* clock = nullptr,
         contracts::RandomSource* random = nullptr)
      : state(open(dir, clock, random)),
        session(InstallSession::open(state).value()),
        ctx(session->context()) {}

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
  std::unique_ptr<InstallSession> session;
  InstallContext& ctx;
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

// How an install replaces its destination: a fresh folder, one exchange, two renames (no
// exchange), or file by file (the destination cannot be moved aside).
enum class Strategy { Fresh, Exchange, TwoStep, PerFile };
inline constexpr const char* kStrategyNames[] = {"fresh", "exchange", "two_step", "per_file"};

// Platform seams that make the next install take `strategy`, kept until the next call.
inline void strategy_seams_install(Strategy strategy) {
  platform::PlatformSeams seams;
  seams.sleeper = [](std::chrono::milliseconds) {};
  if (strategy == Strategy::TwoStep || strategy == Strategy::PerFile) {
    seams.exchange_unsupported = true;
  }
  if (strategy == Strategy::PerFile) {
    // The destination cannot be moved aside, as when a program holds a file in it open.
    seams.fault = [](std::string_view op, std::string_view path) -> std::optional<int> {
      if (op == "rename" && path.starts_with("demo -> ") && path.ends_with("/old")) return EBUSY;
      return std::nullopt;
    };
  }
  static std::optional<platform::ScopedPlatformSeams> installed;
  installed.emplace(std::move(seams));
}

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
