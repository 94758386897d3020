// Adding, removing, restoring and renaming a skill, each killed at a random moment in a child
// process (inside a copy, a flush or a database commit as well as between steps), then recovered:
// the home must come back exactly as it was before the change or exactly as the finished change
// leaves it, bytes, modes and link targets alike, and the rows must agree with the folders.
//
// KESTROM_SKILL_KILL_RUNS=<n> runs more than the few that keep CI quick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "skill_ops_test_support.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using skill_ops_test::Home;
using skill_ops_test::text_request;
using Tree = std::map<std::string, std::string>;

enum class Op { Add, Remove, Restore, Rename };

// The skill "demo" linked for Claude and Codex, off for Codex (but for an add); for a restore,
// already removed.
struct Prepared {
  std::string local_id;
  std::string removed_id;
};

Prepared prepare(Home& home, Op op) {
  Prepared p;
  if (op == Op::Add) return p;
  auto added = skill_add(home.engine(), home.path(), text_request("demo", true, false));
  if (!added) std::abort();
  p.local_id = added->local_id;
  if (op == Op::Restore) {
    const std::vector<fs::path> links{home / ".claude/skills/demo", home / ".codex/skills/demo"};
    auto removed = skill_remove(home.engine(), home.path(), p.local_id, "demo", links);
    if (!removed) std::abort();
    p.removed_id = removed->removed_id;
  }
  return p;
}

bool run_op(EngineState& engine, const fs::path& home, Op op, const Prepared& p) {
  const std::vector<fs::path> links{home / ".claude/skills/demo", home / ".codex/skills/demo"};
  switch (op) {
    case Op::Add:
      return skill_add(engine, home, text_request("demo", true, false)).has_value();
    case Op::Remove:
      return skill_remove(engine, home, p.local_id, "demo", links).has_value();
    case Op::Restore:
      return removed_skill_restore(engine, p.removed_id).has_value();
    case Op::Rename:
      return skill_rename(engine, home, p.local_id, "Demo Two", links).has_value();
  }
  return false;
}

// The tree with the home's own path written as {H}, so trees of two homes compare.
Tree normalized(const Home& home) {
  Tree out;
  const std::string h = home.path().string();
  for (auto [path, what] : home.tree()) {
    for (auto at = what.find(h); at != std::string::npos; at = what.find(h, at)) {
      what.replace(at, h.size(), "{H}");
    }
    // Undoing a Codex entry in a config.toml that did not exist leaves the file empty rather
    // than removing it; Codex reads an empty file as no file.
    if (path == ".codex/config.toml" && what.ends_with(" file ")) continue;
    out[path] = what;
  }
  return out;
}

// Which of the two sides the rows say the skill is on.
std::string rows_side(Home& home, Op op) {
  const auto skills = home.count("SELECT COUNT(*) FROM skills");
  const auto removed = home.count("SELECT COUNT(*) FROM removed_skills");
  const auto renamed = home.count("SELECT COUNT(*) FROM skills WHERE name = 'demo-two'");
  const auto roots = home.count("SELECT COUNT(*) FROM roots");
  switch (op) {
    case Op::Add:
      // The library root row the add created goes with it.
      return skills == 0 && roots == 0 ? "old" : skills == 1 && roots == 1 ? "new" : "torn";
    case Op::Remove:
      return skills == 1 && removed == 0 ? "old" : skills == 0 && removed == 1 ? "new" : "torn";
    case Op::Restore:
      return skills == 0 && removed == 1 ? "old" : skills == 1 && removed == 0 ? "new" : "torn";
    case Op::Rename:
      return skills == 1 && renamed == 0 ? "old" : skills == 1 && renamed == 1 ? "new" : "torn";
  }
  return "torn";
}

// The entries that differ, for the failure message.
std::string tree_difference(const Tree& expected, const Tree& actual) {
  std::string out;
  for (const auto& [path, what] : expected) {
    auto it = actual.find(path);
    if (it == actual.end())
      out += "\n  gone: " + path + " " + what;
    else if (it->second != what)
      out += "\n  changed: " + path + " " + what + " -> " + it->second;
  }
  for (const auto& [path, what] : actual) {
    if (!expected.count(path)) out += "\n  new: " + path + " " + what;
  }
  return out;
}

enum class ChildEnd { Finished, Killed };

ChildEnd run_child(Home& home, Op op, const Prepared& p, std::chrono::microseconds delay) {
  int started[2];
  if (::pipe(started) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(started[0]);
    EngineOpenOptions options;
    options.clock = &home.clock();
    auto engine = engine_state_open(home.state(), options);
    if (!engine) ::_exit(2);
    (void)::write(started[1], "s", 1);
    ::_exit(run_op(*engine, home.path(), op, p) ? 0 : 3);
  }
  ::close(started[1]);
  char byte = 0;
  (void)::read(started[0], &byte, 1);
  ::close(started[0]);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Killed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return ChildEnd::Finished;
}

int kill_runs() {
  if (const char* runs = std::getenv("KESTROM_SKILL_KILL_RUNS")) return std::atoi(runs);
  return 6;
}

TEST(SkillOpsKilled, EveryKillEndsOnTheOldOrTheNewSide) {
  const std::pair<Op, const char*> ops[] = {
      {Op::Add, "add"}, {Op::Remove, "remove"}, {Op::Restore, "restore"}, {Op::Rename, "rename"}};
  std::mt19937 random(20261217);
  for (const auto& [op, label] : ops) {
    // The two sides, from one clean run: its duration also bounds the kill delays.
    Tree old_side;
    Tree new_side;
    std::chrono::microseconds took{};
    {
      Home home;
      const Prepared p = prepare(home, op);
      old_side = normalized(home);
      const auto began = std::chrono::steady_clock::now();
      ASSERT_TRUE(run_op(home.engine(), home.path(), op, p)) << label;
      took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - began);
      new_side = normalized(home);
      ASSERT_NE(old_side, new_side) << label;
    }
    std::map<std::string, int> outcomes;
    for (int run = 0; run < kill_runs(); ++run) {
      Home home;
      const Prepared p = prepare(home, op);
      home.close();
      std::uniform_int_distribution<std::int64_t> delay(0, took.count() * 3 / 2 + 200);
      run_child(home, op, p, std::chrono::microseconds(delay(random)));
      home.reopen();
      auto undone = journals_undo_all(home.engine());
      ASSERT_TRUE(undone) << label << ": " << undone.error();
      const Tree now = normalized(home);
      const std::string side = now == old_side ? "old" : now == new_side ? "new" : "torn";
      EXPECT_NE(side, "torn") << label << " run " << run << ": " << tree_difference(old_side, now);
      EXPECT_EQ(rows_side(home, op), side) << label << " run " << run;
      EXPECT_EQ(home.count("SELECT COUNT(*) FROM file_journals"), 0);
      // A second recovery finds nothing more to do.
      auto again = journals_undo_all(home.engine());
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->empty());
      EXPECT_EQ(normalized(home), now);
      ++outcomes[side];
    }
    std::printf("%s killed %d times: old %d, new %d\n", label, kill_runs(), outcomes["old"],
                outcomes["new"]);
  }
}

}  // namespace
}  // namespace kestrom::core
