// A materialization killed in a child process right after it stored each of its file steps, then
// recovered in this process: the store skill comes back exactly as it was, folder, links, private
// bits and rows alike. A run that is not killed leaves the materialized skill, which recovery
// leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "journal/test_seams.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/activation.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the lines are sorted and two listings of equal trees
// compare equal. Links are recorded by their target and, since the iterator does not follow them
// by default, a linked folder gives one line instead of its contents. An empty folder still gets a
// line.
std::string tree_of(const Path& home) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    const auto status = it->symlink_status();
    std::string line = it->path().lexically_relative(home).string();
    if (fs::is_symlink(status)) {
      line += " -> " + fs::read_symlink(it->path()).string();
    } else {
      // The mode is printed in decimal: a private file of mode 0600 shows as 384, followed by its
      // text.
      line += " " + std::to_string(static_cast<int>(status.permissions()) & 07777);
      if (fs::is_regular_file(status)) line += " " + journal_test::read_text(it->path());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::string rows_of(EngineState& engine) {
  std::string out;
  // The "--" after each query marks which table a row came from. The journal count comes last, so
  // a journal left behind by recovery also breaks the comparison.
  for (const char* query :
       {"SELECT s.local_id || '|' || r.path || '|' || s.name FROM skills s JOIN roots r USING "
        "(root_id)",
        "SELECT local_id || '|' || document FROM skill_meta",
        "SELECT local_id || '|' || document FROM personal_agent_connections",
        "SELECT CAST(COUNT(*) AS TEXT) FROM file_journals"}) {
    auto listed = engine.store().query_rows(query);
    for (const SqlRow& row : *listed) out += *row.text(0) + "\n";
    out += "--\n";
  }
  return out;
}

TEST(MaterializeKill, KilledAfterEachFileStepRecoversTheStoreSkill) {
  // Each round builds a new workspace and kills one step later, until a round finishes without
  // being killed; the limit of 40 turns an endless loop into a failure.
  for (std::size_t kill_at = 1;; ++kill_at) {
    SCOPED_TRACE(kill_at);
    ASSERT_LT(kill_at, 40u);
    journal_test::Workspace ws;
    const Path home = fs::canonical(ws.home());
    const Path folder = home / ".kestrom/skills/s-1";
    std::string id;
    std::string files;
    std::string rows;
    {
      // This engine lives only in the inner block, so it is closed before the fork and the child
      // opens one of its own.
      EngineState engine = ws.open();
      fs::create_directories(home / ".claude/skills");
      fs::create_directories(home / ".agents/skills");
      ASSERT_TRUE(library_root_add(engine, (home / ".agents/skills").string()));
      write_text(folder / "SKILL.md", "---\nname: demo\ndescription: does things\n---\n");
      write_text(folder / "notes.md", "private\n");
      ::chmod((folder / "notes.md").c_str(), 0600);
      write_text(folder / "bin/run.sh", "#!/bin/sh\n");
      ::chmod((folder / "bin/run.sh").c_str(), 0755);
      fs::create_directories(folder / "empty");
      id = *skill_record_for_folder(engine, folder);
      ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
      files = tree_of(home);
      rows = rows_of(engine);
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto engine = engine_state_open(ws.state());
      if (!engine) ::_exit(3);
      // Ending with _exit inside the hook skips destructors and error handling, so nothing in the
      // child can undo the steps. The hook is set after the fork and so does not exist in the
      // recovering process.
      detail::journal_set_stored_hook([kill_at](const JournalRecord& record) {
        if (record.steps.size() == kill_at) ::_exit(9);
      });
      ::_exit(store_skill_materialize(*engine, home, id) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    // Codes 3 (the state did not open) and 4 (the materialization returned an error) fail here; 9
    // means the hook fired.
    ASSERT_TRUE(code == 9 || code == 0) << code;

    EngineState engine = ws.open();
    ASSERT_TRUE(journals_undo_all(engine));
    if (code == 9) {
      EXPECT_EQ(tree_of(home), files);
      EXPECT_EQ(rows_of(engine), rows);
      continue;
    }
    // Not killed: the materialized skill stays as it is after recovery.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / ".agents/skills/demo")));
    EXPECT_EQ(fs::read_symlink(home / ".claude/skills/demo"), home / ".agents/skills/demo");
    // Finishing in round 4 or later proves that at least three kill points were hit and recovered.
    EXPECT_GT(kill_at, 3u);
    return;
  }
}

}  // namespace
}  // namespace kestrom::core
