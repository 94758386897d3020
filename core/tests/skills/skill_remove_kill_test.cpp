// Adding, removing, restoring and renaming a skill and switching it for Claude and Codex (one
// skill, runs of many skills, and one-skill switches of several skills made together, each run
// landing in one journal), each
// killed at a random moment in a child process (inside a copy, a flush or a database commit as
// well as between steps), then recovered: the home must come back exactly as it was before the
// change or exactly as the finished change leaves it, bytes, modes and link targets alike (the
// Codex config.toml too, in a home without one and in one a person wrote), and the rows and the
// removed area must agree with the folders.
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

#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/agent_steps.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "skill_ops_test_support.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using skill_ops_test::Home;
using skill_ops_test::text_request;
using Tree = std::map<std::string, std::string>;

enum class Op {
  Add,
  Remove,
  Restore,
  Rename,
  CodexOff,
  CodexOn,
  ClaudeCodexOff,
  BulkCodexOff,
  BulkCodexOffMany,
  BulkClaudeOffMany,
  CodexOneSkillSwitchesTogether
};

// The skills beside "demo" that a run of switches of many skills switches too.
constexpr int kManySkills = 12;

// A Codex config.toml as people keep theirs: comments, CRLF lines, an entry of their own first,
// another table after the entries, and no final line ending.
constexpr std::string_view kPersonsConfig =
    "# my Codex\r\nmodel = \"o3\"  # fast\r\n\r\n[[skills.config]]\r\n"
    "path = \"~/.agents/skills/mine\"\r\nenabled = false\r\n\r\n[mcp_servers.docs]\r\n"
    "command = \"npx\"\r\nargs = [\"-y\", \"docs\"]";

// The skill "demo" linked for Claude and Codex, off for Codex (but for an add and the switches
// that start on); for a restore, already removed.
struct Prepared {
  std::string local_id;
  std::string removed_id;
  std::vector<std::string> many_ids;  // of "demo-0", "demo-1", ...
};

bool codex_starts_on(Op op) {
  return op == Op::CodexOff || op == Op::ClaudeCodexOff || op == Op::BulkCodexOff ||
         op == Op::BulkCodexOffMany || op == Op::CodexOneSkillSwitchesTogether;
}

Prepared prepare(Home& home, Op op, bool persons_config) {
  if (persons_config) home.write(".codex/config.toml", std::string(kPersonsConfig));
  Prepared p;
  if (op == Op::Add) return p;
  auto added =
      skill_add(home.engine(), home.path(), text_request("demo", true, codex_starts_on(op)));
  if (!added) std::abort();
  p.local_id = added->local_id;
  const bool many = op == Op::BulkCodexOffMany || op == Op::BulkClaudeOffMany ||
                    op == Op::CodexOneSkillSwitchesTogether;
  for (int i = 0; many && i < kManySkills; ++i) {
    const std::string name = "demo-" + std::to_string(i);
    auto other = skill_add(home.engine(), home.path(), text_request(name, true, true));
    if (!other) std::abort();
    p.many_ids.push_back(other->local_id);
  }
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
    case Op::CodexOff:
      return skill_one_agent_switch_set(engine, home, p.local_id, "codex", AgentSwitch::Off)
          .has_value();
    case Op::CodexOn:
      return skill_one_agent_switch_set(engine, home, p.local_id, "codex", AgentSwitch::On)
          .has_value();
    case Op::ClaudeCodexOff:
      return skill_claude_and_codex_switches_set(engine, home, p.local_id, AgentSwitch::Off,
                                                 AgentSwitch::Off)
          .has_value();
    case Op::BulkCodexOff:
    case Op::BulkCodexOffMany: {
      auto done = agent_availability_set_all(engine, home, "codex", AgentSwitch::Off);
      return done && done->skipped.empty();
    }
    case Op::BulkClaudeOffMany: {
      auto done = agent_availability_set_all(engine, home, "claude", AgentSwitch::Off);
      return done && done->skipped.empty();
    }
    case Op::CodexOneSkillSwitchesTogether: {
      // Switches of four skills, one of them on already, made as one.
      const ManagedSkillLookupsFromOneListing one_listing(engine, home);
      CodexOneSkillSwitches switches(home);
      for (const auto& [id, to] : {std::pair{p.local_id, AgentSwitch::Off},
                                   {p.many_ids[0], AgentSwitch::Off},
                                   {p.many_ids[3], AgentSwitch::On},
                                   {p.many_ids[5], AgentSwitch::Off}}) {
        auto held = switches.hold(engine, id, to);
        if (!held || *held != CodexOneSkillSwitches::Held::Yes) return false;
      }
      return switches.make(engine).has_value();
    }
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
    out[path] = what;
  }
  return out;
}

// What the rows say, without the ids that differ from home to home, and how many folders the
// removed area holds.
std::string rows_of(Home& home) {
  std::string out;
  for (const char* counted :
       {"SELECT COUNT(*) FROM skills", "SELECT COUNT(*) FROM removed_skills",
        "SELECT COUNT(*) FROM skills WHERE name = 'demo-two'", "SELECT COUNT(*) FROM roots"}) {
    out += std::to_string(home.count(counted)) + " ";
  }
  auto metas = home.store().query_rows("SELECT document FROM skill_meta ORDER BY document");
  if (metas) {
    for (const auto& row : *metas) out += row.text(0).value_or("?") + " ";
  }
  std::error_code ignored;
  std::size_t removed_folders = 0;
  for (auto it = fs::directory_iterator(home.removed_area(), ignored);
       it != fs::directory_iterator(); ++it) {
    ++removed_folders;
  }
  return out + "removed folders " + std::to_string(removed_folders);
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

int remove_kill_runs() {
  if (const char* runs = std::getenv("KESTROM_SKILL_KILL_RUNS")) return std::atoi(runs);
  return 6;
}

TEST(SkillOpsKilled, EveryKillEndsOnTheOldOrTheNewSide) {
  const std::pair<Op, const char*> ops[] = {
      {Op::Add, "add"},
      {Op::Remove, "remove"},
      {Op::Restore, "restore"},
      {Op::Rename, "rename"},
      {Op::CodexOff, "Codex off"},
      {Op::CodexOn, "Codex on"},
      {Op::ClaudeCodexOff, "Claude and Codex off"},
      {Op::BulkCodexOff, "bulk Codex off"},
      {Op::BulkCodexOffMany, "bulk Codex off of 13 skills"},
      {Op::BulkClaudeOffMany, "bulk Claude off of 13 skills"},
      {Op::CodexOneSkillSwitchesTogether, "one-skill Codex switches of 4 skills together"}};
  std::mt19937 random(20261217);
  for (const bool persons_config : {false, true}) {
    for (const auto& [op, name] : ops) {
      const std::string label =
          std::string(name) + (persons_config ? ", a person's config.toml" : ", no config.toml");
      // The two sides, from one clean run: its duration also bounds the kill delays.
      Tree old_side;
      Tree new_side;
      std::string old_rows;
      std::string new_rows;
      std::chrono::microseconds took{};
      {
        Home home;
        const Prepared p = prepare(home, op, persons_config);
        old_side = normalized(home);
        old_rows = rows_of(home);
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(run_op(home.engine(), home.path(), op, p)) << label;
        took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - began);
        new_side = normalized(home);
        new_rows = rows_of(home);
        ASSERT_NE(old_side, new_side) << label;
      }
      std::map<std::string, int> outcomes;
      for (int run = 0; run < remove_kill_runs(); ++run) {
        Home home;
        const Prepared p = prepare(home, op, persons_config);
        home.close();
        std::uniform_int_distribution<std::int64_t> delay(0, took.count() * 3 / 2 + 200);
        run_child(home, op, p, std::chrono::microseconds(delay(random)));
        home.reopen();
        auto undone = journals_undo_all(home.engine());
        ASSERT_TRUE(undone) << label << ": " << undone.error();
        const Tree now = normalized(home);
        const std::string side = now == old_side ? "old" : now == new_side ? "new" : "torn";
        EXPECT_NE(side, "torn") << label << " run " << run << ": "
                                << tree_difference(old_side, now);
        const std::string rows = rows_of(home);
        EXPECT_EQ(rows, side == "old" ? old_rows : new_rows) << label << " run " << run;
        EXPECT_EQ(home.count("SELECT COUNT(*) FROM file_journals"), 0);
        // A second recovery finds nothing more to do.
        auto again = journals_undo_all(home.engine());
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->empty());
        EXPECT_EQ(normalized(home), now);
        ++outcomes[side];
      }
      std::printf("%s killed %d times: old %d, new %d\n", label.c_str(), remove_kill_runs(),
                  outcomes["old"], outcomes["new"]);
    }
  }
}

}  // namespace
}  // namespace kestrom::core
