// Installs killed at random moments, as a person's computer loses power or kills a program: a
// child process applies a review and gets SIGKILL after a random delay over the whole operation
// (inside file writes and copies too, not only between durable steps); recovery runs in a new
// process that is itself killed now and then; a second recovery must change nothing. The folder
// must then hold exactly the old or the new tree, bytes and modes alike, and the other version
// must be kept whole, ignored names included. Every strategy is tried, the two-step and per-file
// ones through the platform's seams.
//
// KESTROM_INSTALL_KILL_RUNS (default 24, a third of it under a sanitizer, which adds nothing to
// what the kills prove: tests/support/child_kill.hpp) and KESTROM_INSTALL_KILL_FILES (default 16)
// set the size; a larger run is the soak: KESTROM_INSTALL_KILL_RUNS=400 ctest -R RandomKill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include "child_kill.hpp"
#include "install/recovery.hpp"
#include "install/review.hpp"
#include "install/strategies.hpp"
#include "install_fixture.hpp"
#include "kestrom/platform/seams.hpp"
#include "tree_snapshot.hpp"

namespace kestrom::core::install_test {
namespace {

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

void mode_set(const fs::path& path, unsigned mode) { ::chmod(path.c_str(), mode); }

// The person's folder before the install: private files and folders, scripts, an empty folder
// and a nested folder holding only a git repository and a .DS_Store, plus filler files.
void prior_tree_write(const fs::path& folder, int filler) {
  write_tree(folder, {{"SKILL.md", "---\nname: demo\ndescription: old\n---\nold body\n"},
                      {"shared.txt", "shared v1\n"},
                      {"same.txt", "unchanged in both versions\n"}});
  write_file(folder / "scripts/run.sh", "#!/bin/sh\necho old\n", true);
  write_file(folder / "scripts/private.sh", "#!/bin/sh\necho mine\n");
  mode_set(folder / "scripts/private.sh", 0700);
  write_file(folder / "private/key.pem", "secret key\n");
  mode_set(folder / "private/key.pem", 0600);
  mode_set(folder / "private", 0700);
  write_file(folder / "secret.txt", "only for me\n");
  mode_set(folder / "secret.txt", 0600);
  fs::create_directories(folder / "empty");
  write_file(folder / "nested/.git/HEAD", "ref: refs/heads/main\n");
  write_file(folder / "nested/.git/objects/ab/cdef", std::string(3000, 'g'));
  mode_set(folder / "nested/.git/objects/ab/cdef", 0444);
  write_file(folder / "nested/.DS_Store", "finder\n");
  for (int i = 0; i < filler; ++i) {
    write_file(folder / ("old/part" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
               std::string(2048 + 97 * i, static_cast<char>('a' + i % 26)));
  }
}

std::map<std::string, std::string> new_tree_files(int filler) {
  std::map<std::string, std::string> files{
      {"SKILL.md", "---\nname: demo\ndescription: new\n---\nnew body\n"},
      {"shared.txt", "shared v2\n"},
      {"same.txt", "unchanged in both versions\n"},
      {"notes/new.txt", "only in the new version\n"}};
  for (int i = 0; i < filler; ++i) {
    files["new/part" + std::to_string(i % 4) + "/g" + std::to_string(i) + ".txt"] =
        std::string(2048 + 89 * i, static_cast<char>('A' + i % 26));
  }
  return files;
}

void sleep_for_microseconds(long us) {
  struct timespec pause {
    us / 1000000, (us % 1000000) * 1000
  };
  while (::nanosleep(&pause, &pause) != 0) {
  }
}

// Runs `body` in a child; kills it after `delay_us` when given. True when the kill landed
// before the child finished.
bool child_run(const std::function<int()>& body, std::optional<long> delay_us) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  if (delay_us) {
    sleep_for_microseconds(*delay_us);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

long elapsed_us(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

struct Tally {
  int runs = 0;
  int killed_mid_apply = 0;
  int recoveries_killed = 0;
  int old_tree = 0;
  int new_tree = 0;
};

class RandomKillTest : public InstallTest {
 protected:
  // One run: a fresh base folder, a review, an apply killed after `delay_us` (none: to its end),
  // recovery until it finishes, a second recovery, and the checks. Returns how long the apply
  // ran when it was not killed.
  long run_once(Strategy strategy, std::optional<long> delay_us, std::mt19937& random,
                Tally& tally) {
    const int filler = env_count("KESTROM_INSTALL_KILL_FILES", 16);
    const bool has_prior = strategy != Strategy::Fresh;
    const std::string run_base = make_temp_dir(base);
    const std::string state = run_base + "/state";
    const std::string skills = run_base + "/skills";
    const fs::path destination = skills + "/demo";
    fs::create_directories(skills);
    if (has_prior) prior_tree_write(destination, filler);
    write_tree(run_base + "/src/demo", new_tree_files(filler));
    write_file(run_base + "/src/demo/bin/tool.sh", "#!/bin/sh\necho new\n", true);
    const auto prior = tree_snapshot(destination);
    std::string review_id;
    {
      Engine engine(state);
      auto review = review_create(engine.ctx, ReviewSource::skill_folder(run_base + "/src/demo"),
                                  skills, std::string("demo"));
      EXPECT_TRUE(review) << review.error().display();
      if (!review) return 0;
      review_id = review->review_id;
    }
    const TreeSnapshotOptions new_options{FolderModes::Ignored, FileTimes::Ignored};
    const auto wanted = tree_snapshot(run_base + "/src/demo", new_options);

    const auto started = std::chrono::steady_clock::now();
    const bool killed = child_run(
        [&] {
          strategy_seams_install(strategy);
          Engine engine(state);
          return review_apply(engine.ctx, review_id) ? 0 : 1;
        },
        delay_us);
    const long took = elapsed_us(started);
    if (killed) ++tally.killed_mid_apply;

    // Recovery in a new process, killed now and then; the last attempt runs to its end.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::optional<long> recovery_delay;
      if (attempt < 3 && random() % 3 == 0) {
        recovery_delay = static_cast<long>(random() % 20000);
      }
      const bool recovery_killed = child_run(
          [&] {
            Engine engine(state);
            return install_recover(engine.ctx) ? 0 : 1;
          },
          recovery_delay);
      if (!recovery_killed) break;
      ++tally.recoveries_killed;
    }

    Engine engine(state);
    // The folders an install changes (the database files are the engine's own business).
    auto places = [&] {
      return std::make_pair(tree_snapshot(skills), tree_snapshot(state + "/recovery"));
    };
    const auto before_second = places();
    auto second = install_recover(engine.ctx);
    EXPECT_TRUE(second) << second.error().display();
    if (second) {
      EXPECT_TRUE(second->empty()) << second->front().detail;
    }
    EXPECT_EQ(places(), before_second) << "the second recovery changed the disk";

    const std::string context =
        std::string(kStrategyNames[static_cast<int>(strategy)]) +
        (delay_us ? " killed at " + std::to_string(*delay_us) + " us" : std::string(" not killed"));
    // A kill before the intent was recorded leaves no operation, and nothing may have changed.
    auto ops = operations_list(engine.state.store()).value();
    EXPECT_LE(ops.size(), 1u) << context;
    if (ops.size() > 1) return took;
    if (!ops.empty()) {
      EXPECT_TRUE(phase_is_settled(ops[0].phase))
          << context << ": " << phase_text(ops[0].phase) << " " << ops[0].detail.value_or("");
    }
    // Nothing of the transaction is left in the person's folder.
    for (const auto& entry : fs::directory_iterator(skills)) {
      EXPECT_EQ(entry.path().filename(), "demo") << context << ": left " << entry.path();
    }
    // And nothing of it in the trash once a start has run.
    EXPECT_TRUE(fs::is_empty(state + "/trash")) << context;

    if (!ops.empty() && ops[0].phase == OperationPhase::Complete) {
      ++tally.new_tree;
      EXPECT_EQ(tree_snapshot(destination, new_options), wanted) << context;
      if (has_prior) {
        auto row = engine.state.store()
                       .query_row("SELECT location FROM retained WHERE op_id = ?1", {ops[0].op_id})
                       .value();
        EXPECT_TRUE(row) << context;
        // The prior version is kept whole: every entry, ignored names, modes and file times.
        if (row) {
          EXPECT_EQ(tree_snapshot(row->text(0).value()), prior) << context;
        }
      }
    } else {
      ++tally.old_tree;
      EXPECT_EQ(tree_snapshot(destination), prior) << context;
    }
    ++tally.runs;
    std::error_code ignored;
    fs::remove_all(run_base, ignored);
    return took;
  }
};

TEST_F(RandomKillTest, EveryStrategyComesBackOldOrNew) {
  const int runs = env_count("KESTROM_INSTALL_KILL_RUNS", tests::quick_kill_runs(24));
  std::mt19937 random(static_cast<unsigned>(env_count("KESTROM_INSTALL_KILL_SEED", 20261217)));
  Tally tally;
  long duration_us[4] = {};
  constexpr int kUncutApplies = 2;
  for (int s = 0; s < 4; ++s) {
    // Applies left to their end give the span the random kills are spread over: the quickest of
    // them, since a first apply on a cold or busy machine (a sanitizer's above all) can take
    // several times the later ones', and kills spread over it would all land after the end.
    long quickest = std::numeric_limits<long>::max();
    for (int k = 0; k < kUncutApplies; ++k) {
      quickest =
          std::min(quickest, run_once(static_cast<Strategy>(s), std::nullopt, random, tally));
    }
    duration_us[s] = std::max(1000L, quickest);
  }
  for (int i = 0; i < runs && !HasFailure(); ++i) {
    const auto strategy = static_cast<Strategy>(i % 4);
    const long span = duration_us[static_cast<int>(strategy)] * 6 / 5;
    run_once(strategy, static_cast<long>(random() % static_cast<unsigned long>(span)), random,
             tally);
  }
  std::printf(
      "random kills: %d runs, %d applies killed mid-operation, %d recoveries killed; "
      "outcomes: %d old tree, %d new tree\n",
      tally.runs, tally.killed_mid_apply, tally.recoveries_killed, tally.old_tree, tally.new_tree);
  EXPECT_EQ(tally.runs, runs + 4 * kUncutApplies);
  EXPECT_GT(tally.killed_mid_apply, 0);
}

// What a crash between a finish and the emptying of the trash leaves there: a transaction folder
// with private files, an empty folder, a nested repository and a link to a file outside.
void trash_leftover_write(const fs::path& trash, const fs::path& outside, int filler) {
  const fs::path left = trash / "left-by-an-earlier-install";
  write_file(left / "old/key.pem", "secret key\n");
  mode_set(left / "old/key.pem", 0600);
  mode_set(left / "old", 0700);
  fs::create_directories(left / "old/empty");
  write_file(left / "old/nested/.git/HEAD", "ref: refs/heads/main\n");
  for (int i = 0; i < filler; ++i) {
    write_file(left / ("old/part" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
               std::string(512, 'x'));
  }
  fs::create_symlink(outside, left / "old/outside-link");
}

// Kills from "swapped" on: through the finish (the prior version kept, txn renamed into the
// trash, the flushes, "complete") and the emptying of a trash an earlier install left full.
// After a later start the install is complete with the new tree (and the prior one kept whole),
// nothing of txn is left in the root, the trash is empty, and the file a link in the trash
// pointed to is untouched.
TEST_F(RandomKillTest, FinishAndTrashEmptyingGoForward) {
  const int runs = env_count("KESTROM_INSTALL_KILL_RUNS", tests::quick_kill_runs(24));
  const int filler = env_count("KESTROM_INSTALL_KILL_FILES", 16);
  std::mt19937 random(static_cast<unsigned>(env_count("KESTROM_INSTALL_KILL_SEED", 20261218)));
  unsigned span_micros = 1000;
  // Run 0 is left to its end and gives the span the kills are spread over.
  for (int run = 0; run <= runs && !HasFailure(); ++run) {
    const Strategy strategy = run % 2 == 0 ? Strategy::Exchange : Strategy::Fresh;
    const std::string run_base = make_temp_dir(base);
    const std::string state = run_base + "/state";
    const std::string skills = run_base + "/skills";
    const fs::path destination = skills + "/demo";
    const fs::path outside = run_base + "/outside.txt";
    fs::create_directories(skills);
    write_file(outside, "not the engine's\n");
    if (strategy == Strategy::Exchange) prior_tree_write(destination, filler);
    write_tree(run_base + "/src/demo", new_tree_files(filler));
    const auto prior = tree_snapshot(destination);
    const TreeSnapshotOptions new_options{FolderModes::Ignored, FileTimes::Ignored};
    const auto wanted = tree_snapshot(run_base + "/src/demo", new_options);
    std::string review_id;
    {
      Engine engine(state);
      auto review = review_create(engine.ctx, ReviewSource::skill_folder(run_base + "/src/demo"),
                                  skills, std::string("demo"));
      ASSERT_TRUE(review) << review.error().display();
      review_id = review->review_id;
    }
    trash_leftover_write(state + "/trash", outside, filler * 8);

    const unsigned delay = run == 0 ? 0 : tests::random_kill_delay(span_micros, random);
    std::chrono::steady_clock::time_point swapped_at;
    const auto apply = [&](const auto& ready) {
      strategy_seams_install(strategy);
      Engine engine(state);
      engine.ctx.hook = [&](std::string_view point) {
        if (point == install_point::kSwapped) ready();
      };
      return review_apply(engine.ctx, review_id) ? 0 : 31;
    };
    if (run == 0) {
      const int status = apply([&] { swapped_at = std::chrono::steady_clock::now(); });
      ASSERT_EQ(status, 0);
      span_micros = static_cast<unsigned>(std::max(1000L, elapsed_us(swapped_at)));
    } else {
      const auto status = tests::child_killed_after(delay, apply);
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
    }

    const std::string context = std::string(kStrategyNames[static_cast<int>(strategy)]) +
                                " killed " + std::to_string(delay) + " us after swapped";
    Engine engine(state);  // a later start
    auto recovered = install_recover(engine.ctx);
    ASSERT_TRUE(recovered) << recovered.error().display();
    auto ops = operations_list(engine.state.store()).value();
    ASSERT_EQ(ops.size(), 1u) << context;
    // From "swapped" on an install only goes forward.
    EXPECT_EQ(ops[0].phase, OperationPhase::Complete)
        << context << ": " << phase_text(ops[0].phase);
    EXPECT_EQ(tree_snapshot(destination, new_options), wanted) << context;
    if (strategy == Strategy::Exchange) {
      // The prior version is kept whole: every entry, ignored names, modes and file times.
      EXPECT_EQ(tree_snapshot(state + "/recovery/" + ops[0].op_id), prior) << context;
    }
    for (const auto& entry : fs::directory_iterator(skills)) {
      EXPECT_EQ(entry.path().filename(), "demo") << context << ": left " << entry.path();
    }
    EXPECT_TRUE(fs::is_empty(state + "/trash")) << context;
    EXPECT_EQ(read_file(outside), "not the engine's\n") << context;
    std::error_code ignored;
    fs::remove_all(run_base, ignored);
  }
  std::printf("kills after swapped: %d runs (span %u us)\n", runs, span_micros);
}

}  // namespace
}  // namespace kestrom::core::install_test
