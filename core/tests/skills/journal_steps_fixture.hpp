// A home folder and engine for the tests of the journaled step bodies, with the witnesses the
// callers of the step bodies read before they run them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core::steps_test {

using Path = std::filesystem::path;
namespace fs = std::filesystem;

class StepsFixture : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  Path home = fs::canonical(ws.home());

  // A skill folder the way a person keeps one: SKILL.md, a private note, a script and an empty
  // folder.
  Path skill_at(const Path& folder, const std::string& name = "demo") {
    journal_test::write_text(folder / "SKILL.md",
                             "---\nname: " + name + "\ndescription: does things\n---\nbody\n");
    journal_test::write_text(folder / "notes.md", "private\n");
    ::chmod((folder / "notes.md").c_str(), 0600);
    journal_test::write_text(folder / "scripts/run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((folder / "scripts/run.sh").c_str(), 0755);
    fs::create_directories(folder / "assets");
    return folder;
  }

  platform::FileIdentity identity_of(const Path& path) {
    auto root = platform::root_open(path.parent_path().native());
    EXPECT_TRUE(root);
    auto identity = platform::entry_identity(*root, path.filename().native());
    EXPECT_TRUE(identity && *identity);
    return **identity;
  }

  std::string hash_of(const Path& folder) {
    auto read =
        skill_folder_bundle(engine, folder.parent_path().string(), folder.filename().string());
    EXPECT_TRUE(read) << read.error();
    return contracts::manifest_digest(read->bundle.manifest());
  }

  std::string adopt(const Path& folder) {
    auto id = skill_record_for_folder(engine, folder);
    EXPECT_TRUE(id) << id.error();
    return *id;
  }

  // The rows of the tables the step bodies touch, as text, to compare before and after.
  std::string rows() {
    std::string out;
    for (const char* query :
         {"SELECT local_id || '|' || root_id || '|' || name FROM skills ORDER BY local_id",
          "SELECT local_id || '|' || path FROM skill_files ORDER BY local_id, path",
          "SELECT root_id || '|' || path FROM roots ORDER BY path",
          "SELECT local_id || '|' || document FROM skill_meta ORDER BY local_id",
          "SELECT local_id || '|' || document FROM personal_agent_connections ORDER BY local_id",
          "SELECT owner || '|' || document FROM group_agent_connections ORDER BY owner",
          "SELECT removed_id || '|' || document FROM removed_skills ORDER BY removed_id",
          "SELECT CAST(COUNT(*) AS TEXT) FROM file_journals"}) {
      auto listed = engine.store().query_rows(query);
      EXPECT_TRUE(listed) << query;
      for (const SqlRow& row : *listed) out += *row.text(0) + "\n";
      out += "--\n";
    }
    return out;
  }

  // Every entry below home with its kind, link target and permission bits.
  std::string tree() {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
         ++it) {
      const auto status = it->symlink_status();
      std::string line = it->path().lexically_relative(home).string();
      if (fs::is_symlink(status)) {
        line += " -> " + fs::read_symlink(it->path()).string();
      } else {
        line += " " + std::to_string(static_cast<int>(status.permissions()) & 07777);
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }

  // Fails the journal document's store once it would hold `steps` steps, so the change stops
  // right after its (steps - 1)th step. The undo only ever stores shorter documents.
  void fail_when_steps_reach(std::size_t steps) {
    ASSERT_TRUE(engine.store().execute("DROP TRIGGER IF EXISTS temp.fail_step"));
    ASSERT_TRUE(engine.store().execute(
        "CREATE TEMP TRIGGER fail_step BEFORE UPDATE ON main.file_journals WHEN "
        "json_array_length(NEW.document, '$.steps') = " +
        std::to_string(steps) + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  }
  // Fails the journal's completion: the change is then in place with its journal still stored,
  // as after a crash just before the end, and recovery must undo it.
  void fail_completion() {
    ASSERT_TRUE(engine.store().execute(
        "CREATE TEMP TRIGGER fail_done BEFORE DELETE ON main.file_journals BEGIN SELECT "
        "RAISE(ABORT, 'injected failure'); END"));
  }
  void stop_failing() {
    ASSERT_TRUE(engine.store().execute("DROP TRIGGER IF EXISTS temp.fail_step"));
    ASSERT_TRUE(engine.store().execute("DROP TRIGGER IF EXISTS temp.fail_done"));
  }
};

}  // namespace kestrom::core::steps_test
