// An add stopped after it placed new trees, as a killed install leaves one: its undo keeps what the
// trees hold. That undo runs in a process killed at a random moment (inside a commit, a move, the
// write of the kept items' listing), then once more to its end. Afterwards no journal is stored,
// the journal's folder holds exactly `kept` and `kept.json`, no temporary is left, and every file
// the trees held is in `kept`, byte for byte.
//
// KESTROM_JOURNAL_KEPT_KILL_RUNS or CRASH_RUNS (default 12) sets the number of kills.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "child_kill.hpp"
#include "journal_test_support.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using journal_test::read_text;
using journal_test::write_text;

constexpr int kTrees = 4;
constexpr int kFilesPerTree = 6;

std::string tree_file_text(int tree, int file) {
  return "tree " + std::to_string(tree) + " file " + std::to_string(file) + "\n" +
         std::string(200 * file, 'k');
}

// The add: a setting written (a backup), then new trees filled; it stops before completing.
int add_left_unfinished(const fs::path& state, const fs::path& home) {
  auto engine = engine_state_open(state);
  if (!engine) return 2;
  auto journal = journal_begin(*engine, "Add skill");
  if (!journal) return 3;
  if (!journal_write_file(*engine, *journal, home / "settings.json", "{\"after\": true}\n")) {
    return 4;
  }
  for (int tree = 0; tree < kTrees; ++tree) {
    const fs::path staging = home / (".kestrom-staging-" + std::to_string(tree));
    if (!journal_new_tree_begin(*engine, *journal, staging)) return 5;
    for (int file = 0; file < kFilesPerTree; ++file) {
      write_text(staging / ("part-" + std::to_string(file)), tree_file_text(tree, file));
    }
  }
  return 0;  // the process ends with the journal open, as a kill would leave it
}

// The recovery of the add; `ready` is called once the engine is open, as the undo begins.
template <class Ready>
int undo_all(const fs::path& state, const Ready& ready) {
  auto engine = engine_state_open(state);
  if (!engine) return 2;
  ready();
  return journals_undo_all(*engine) ? 0 : 3;
}

int undo_all(const fs::path& state) {
  return undo_all(state, [] {});
}

// How long the undo runs in a child, from its start to the child's end.
unsigned undo_span_micros(const fs::path& state) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::_exit(undo_all(state, [&] { (void)!::write(pipe_ends[1], "r", 1); }));
  }
  ::close(pipe_ends[1]);
  char byte = 0;
  (void)!::read(pipe_ends[0], &byte, 1);
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_ends[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return tests::micros_since(start);
}

// Runs `work` in a child process to its end; its exit code. The journal must not be opened in the
// test's own process, whose later undo would wait for it as for a change still running.
template <class Work>
int in_child(Work&& work) {
  const auto status = tests::child_killed_after(0, [&](const auto&) { return work(); });
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// Every file below `top` by its path relative to it.
std::map<std::string, std::string> files_below(const fs::path& top) {
  std::map<std::string, std::string> files;
  if (!fs::exists(top)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), top).string()] = read_text(entry);
  }
  return files;
}

TEST(JournalKeptKill, AKilledUndoThatKeepsTreesEndsWithTheKeptItemsAndTheirListing) {
  unsigned span_micros = 0;
  {
    journal_test::Workspace ws;
    write_text(ws.home() / "settings.json", "{\"before\": true}\n");
    ASSERT_EQ(in_child([&] { return add_left_unfinished(ws.state(), ws.home()); }), 0);
    span_micros = undo_span_micros(ws.state());
    ASSERT_GT(span_micros, 0u);
  }

  std::multiset<std::string> expected;
  for (int tree = 0; tree < kTrees; ++tree) {
    for (int file = 0; file < kFilesPerTree; ++file) expected.insert(tree_file_text(tree, file));
  }
  std::mt19937 random(std::random_device{}());
  int killed = 0;
  const int runs = tests::kill_runs("KESTROM_JOURNAL_KEPT_KILL_RUNS", 12);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    journal_test::Workspace ws;
    write_text(ws.home() / "settings.json", "{\"before\": true}\n");
    ASSERT_EQ(in_child([&] { return add_left_unfinished(ws.state(), ws.home()); }), 0);
    const auto status =
        tests::child_killed_after(tests::random_kill_delay(span_micros, random),
                                  [&](const auto& ready) { return undo_all(ws.state(), ready); });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
    if (WIFSIGNALED(*status)) ++killed;
    ASSERT_EQ(undo_all(ws.state()), 0);

    EngineState engine = ws.open();
    auto stored = journals_list(engine);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
    EXPECT_EQ(read_text(ws.home() / "settings.json"), "{\"before\": true}\n");
    const fs::path journals = ws.state() / "library" / "journals";
    std::size_t folders = 0;
    for (const auto& folder : fs::directory_iterator(journals)) {
      ++folders;
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
      }
      EXPECT_EQ(names, (std::set<std::string>{"kept", "kept.json"})) << folder.path();
      std::multiset<std::string> kept;
      for (const auto& [path, bytes] : files_below(folder.path() / "kept")) kept.insert(bytes);
      EXPECT_EQ(kept, expected);
      EXPECT_NE(read_text(folder.path() / "kept.json").find("\"done\": true"), std::string::npos);
    }
    EXPECT_EQ(folders, 1u);
    for (int tree = 0; tree < kTrees; ++tree) {
      EXPECT_FALSE(fs::exists(ws.home() / (".kestrom-staging-" + std::to_string(tree))));
    }
    if (HasFailure()) return;
  }
  std::printf("kept undo kills: %d runs, %d killed mid-undo, undo of %u us\n", runs, killed,
              span_micros);
}

}  // namespace
}  // namespace kestrom::core
