// A real engine state directory and real library folders in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::testing {

namespace fs = std::filesystem;

// Gives each test its own base_ folder, with the engine state in base_/state and an empty library
// in base_/lib. They are siblings because registration refuses a root that contains the state
// directory or lies inside it.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this string must be writable and holds
    // the real name afterwards.
    std::string templ = (fs::temp_directory_path() / "kestrom-library-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // Resolves symbolic links in the temporary path, since tests compare paths as text.
    base_ = fs::canonical(templ);
    clock_.set_seconds(1'700'000'000);
    auto opened = engine_state_open(base_ / "state", EngineOpenOptions{&clock_, nullptr});
    ASSERT_TRUE(opened) << opened.error().display();
    state_.emplace(std::move(*opened));
    lib_ = base_ / "lib";
    fs::create_directories(lib_);
  }
  void TearDown() override {
    // The engine state must be gone before its directory is deleted below.
    state_.reset();
    // Cleanup errors are dropped, so they can't fail a test that passed.
    std::error_code ignored;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(base_, ignored);
  }

  EngineState& state() { return *state_; }
  StateStore& store() { return state_->store(); }

  static void write(const fs::path& path, const std::string& bytes, bool executable = false) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are out before the
    // mode is set.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
  }
  // A file that can't be opened reads as an empty string, just like an empty file.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A skill folder with a valid SKILL.md and the given extra files.
  fs::path make_skill(const fs::path& root, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    fs::path dir = root / name;
    write(dir / "SKILL.md", "---\nname: " + name + "\ndescription: test skill " + name + "\n---\n");
    for (const auto& [path, bytes] : extra) write(dir / path, bytes);
    return dir;
  }

  // Turns each cell into text so tests can compare whole tables: SQL NULL becomes NULL, integer 1
  // becomes "1". A failed query fails the test and gives no rows, so indexing the result needs a
  // query that succeeded.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto result = store().query_rows(sql);
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
    std::vector<std::vector<std::string>> out;
    if (!result) return out;
    for (const auto& row : *result) {
      std::vector<std::string> cells;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const auto& v = row[i];
        if (v.is_null()) {
          cells.push_back("NULL");
        } else if (v.type() == SqlValue::Type::Integer) {
          cells.push_back(std::to_string(v.integer()));
        } else {
          cells.push_back(v.bytes());
        }
      }
      out.push_back(std::move(cells));
    }
    return out;
  }
  // The identity events as "kind|subject|old|new" lines, oldest first.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r :
         rows("SELECT kind, subject, COALESCE(old_value, 'NULL'), COALESCE(new_value, 'NULL') "
              "FROM identity_events ORDER BY seq")) {
      out.push_back(r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3]);
    }
    return out;
  }

  // Opens the folder as a root just to read its identity, so it serves skill folders as well as
  // library roots.
  static std::string identity_text(const fs::path& path) {
    auto root = platform::root_open(path.string());
    EXPECT_TRUE(root);
    return root ? platform::file_identity_format(root->identity()) : "";
  }

  fs::path base_;
  fs::path lib_;
  contracts::ManualClock clock_;
  // Optional so that TearDown can destroy it early. The engine was given a pointer to clock_, so
  // it stays declared after the clock.
  std::optional<EngineState> state_;
};

}  // namespace kestrom::core::testing
