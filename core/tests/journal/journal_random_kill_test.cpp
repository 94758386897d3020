// A long journal killed at a random moment (anywhere: inside a file write, a copy, a database
// commit, not only between durable steps), then recovered in a new process that is itself killed
// now and then, then recovered once more: the person's folder must come back exactly as it was
// before the change or exactly as the finished change left it, bytes and permission bits alike,
// and the last recovery must change nothing.
//
// The runs here keep CI quick; KESTROM_JOURNAL_KILL_RUNS=<n> runs more, e.g.
//   KESTROM_JOURNAL_KILL_RUNS=400 ctest -R journal.JournalRandomKill --output-on-failure
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "journal_test_support.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using journal_test::write_text;

constexpr std::size_t kJournalSteps = 118;
constexpr int kDefaultRuns = 24;

// Folders on memory when the machine has them: the runs measure kill timing, not disk flushes.
fs::path fast_base() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fast_base() / "kestrom-journal-kill-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_with_mode(const fs::path& path, const std::string& bytes, fs::perms mode) {
  write_text(path, bytes);
  fs::permissions(path, mode);
}

// A skill library as a person's computer holds one: private files, scripts, an empty folder and
// a folder holding only a nested git repository and a .DS_Store.
void make_fixture(const fs::path& home) {
  const fs::path lib = home / "lib";
  const fs::perms modes[] = {fs::perms(0600), fs::perms(0644), fs::perms(0700), fs::perms(0755)};
  for (int i = 0; i < 40; ++i) {
    fs::path file = lib / ("skill-" + std::to_string(i % 5)) / ("file-" + std::to_string(i));
    write_with_mode(file, "original " + std::to_string(i) + std::string(64 * (i % 7), 'x'),
                    modes[i % 4]);
  }
  fs::create_directories(lib / "empty");
  write_text(lib / "nested" / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_text(lib / "nested" / ".git" / "objects" / "ab" / "cdef", "blob");
  write_text(lib / "nested" / ".DS_Store", "finder");
  fs::permissions(lib / "skill-1", fs::perms(0700));
}

// The change: 118 steps of every common kind over the fixture.
Result<void, LibraryError> long_change(EngineState& engine, Journal& journal,
                                       const fs::path& home) {
  const fs::path lib = home / "lib";
  KESTROM_TRY(journal_create_dir(engine, journal, home / "out" / "deep"));  // 2 steps
  for (int i = 0; i < 40; ++i) {                                            // 40 steps
    fs::path file = lib / ("skill-" + std::to_string(i % 5)) / ("file-" + std::to_string(i));
    KESTROM_TRY(journal_write_file(engine, journal, file, "changed " + std::to_string(i)));
  }
  for (int i = 0; i < 40; i += 2) {  // 20 steps
    fs::path file = lib / ("skill-" + std::to_string(i % 5)) / ("file-" + std::to_string(i));
    KESTROM_TRY(journal_remove_file(engine, journal, file));
  }
  for (int i = 0; i < 51; ++i) {  // 51 steps
    KESTROM_TRY(journal_write_file(engine, journal,
                                   home / "out" / "deep" / ("new-" + std::to_string(i)),
                                   std::string(128 * (i % 5), 'n')));
  }
  KESTROM_TRY(journal_remove_dir(engine, journal, lib / "empty"));                     // 1 step
  KESTROM_TRY(journal_rename(engine, journal, lib / "nested", lib / "nested-moved"));  // 1 step
  return journal_make_link(engine, journal, lib, home / "agent" / "skills" / "lib");   // 3 steps
}

// An independent digest of the folder: every path with its kind, permission bits and bytes (or
// link target), links never followed.
std::string folder_digest(const fs::path& top) {
  std::map<std::string, std::string> lines;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      line += "link " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += "dir";
    } else {
      line += "file " + contracts::sha256_hex(journal_test::read_text(p));
    }
    lines[fs::relative(p, top).string()] = line;
  }
  std::string all;
  for (const auto& [path, line] : lines) all += path + " " + line + "\n";
  return all;
}

enum class ChildEnd { Finished, Killed };

// The child tells the parent through this pipe when the operation under test begins, so the
// random delay is spent on the operation (journal_begin included), not on starting a process.
int g_started_pipe = -1;
void tell_started() {
  if (g_started_pipe >= 0) (void)::write(g_started_pipe, "s", 1);
}

// Runs `body` in a child process; kills it `delay` after it began its operation, unless it ends
// first.
template <typename Body>
ChildEnd run_child(Body body, std::optional<std::chrono::microseconds> delay,
                   std::chrono::microseconds* ran_for = nullptr) {
  int started[2];
  if (::pipe(started) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(started[0]);
    g_started_pipe = started[1];
    ::_exit(body());
  }
  ::close(started[1]);
  char byte = 0;
  // A child that ends before it begins closes the pipe, which ends the wait too.
  (void)::read(started[0], &byte, 1);
  ::close(started[0]);
  const auto began = std::chrono::steady_clock::now();
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  if (ran_for != nullptr) {
    *ran_for = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Killed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status << " (exit " << WEXITSTATUS(status) << ")";
  return ChildEnd::Finished;
}

int change_in_child(const fs::path& state, const fs::path& home) {
  auto engine = engine_state_open(state);
  if (!engine) return 2;
  tell_started();
  auto journal = journal_begin(*engine, "Library setup");
  if (!journal) return 3;
  if (!long_change(*engine, *journal, home)) return 4;
  if (journal->record.steps.size() != kJournalSteps) return 5;
  if (!journal_complete(*engine, std::move(*journal))) return 6;
  return 0;
}

int recovery_in_child(const fs::path& state) {
  auto engine = engine_state_open(state);
  if (!engine) return 2;
  tell_started();
  auto lines = journals_undo_all(*engine);
  if (!lines) {
    std::fprintf(stderr, "recovery failed: %s\n", lines.error().display().c_str());
    return 3;
  }
  return 0;
}

std::size_t stored_journals(const fs::path& state) {
  auto engine = engine_state_open(state);
  if (!engine) std::abort();
  auto listed = journals_list(*engine);
  if (!listed) std::abort();
  return listed->size();
}

int kill_runs() {
  if (const char* runs = std::getenv("KESTROM_JOURNAL_KILL_RUNS")) return std::atoi(runs);
  return kDefaultRuns;
}

TEST(JournalRandomKill, EveryKillEndsInTheOldOrTheNewTreeAndASecondRecoveryChangesNothing) {
  // The old and the new tree, and how long one whole change takes.
  std::string old_tree;
  std::string new_tree;
  std::chrono::microseconds whole{0};
  {
    Scratch scratch;
    const fs::path home = scratch.path() / "home";
    make_fixture(home);
    old_tree = folder_digest(home);
    ASSERT_EQ(run_child([&] { return change_in_child(scratch.path() / "state", home); },
                        std::nullopt, &whole),
              ChildEnd::Finished);
    new_tree = folder_digest(home);
  }
  ASSERT_NE(old_tree, new_tree);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Over the whole operation and a little past its end.
  std::uniform_int_distribution<long> change_delay(0, whole.count() * 11 / 10);
  std::map<std::string, int> outcomes;
  int killed_mid_change = 0;
  int killed_recoveries = 0;
  const int runs = kill_runs();
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Scratch scratch;
    const fs::path home = scratch.path() / "home";
    const fs::path state = scratch.path() / "state";
    make_fixture(home);
    run_child([&] { return change_in_child(state, home); },
              std::chrono::microseconds(change_delay(random)));
    if (HasFailure()) return;
    const bool interrupted = stored_journals(state) > 0;
    if (interrupted) ++killed_mid_change;

    // Recovery in a new process, itself killed now and then.
    if (run % 3 == 1) {
      std::uniform_int_distribution<long> recovery_delay(0, whole.count() / 2);
      if (run_child([&] { return recovery_in_child(state); },
                    std::chrono::microseconds(recovery_delay(random))) == ChildEnd::Killed) {
        ++killed_recoveries;
      }
    }
    ASSERT_EQ(run_child([&] { return recovery_in_child(state); }, std::nullopt),
              ChildEnd::Finished);
    EXPECT_EQ(stored_journals(state), 0u);
    const std::string after = folder_digest(home);
    const bool is_old = after == old_tree;
    const bool is_new = after == new_tree;
    EXPECT_TRUE(is_old || is_new) << "the folder is neither the old nor the new tree:\n" << after;
    // An interrupted change is always undone.
    if (interrupted) {
      EXPECT_TRUE(is_old);
    }
    ++outcomes[is_old ? "old" : is_new ? "new" : "other"];

    // A second recovery finds nothing to do and changes nothing.
    ASSERT_EQ(run_child([&] { return recovery_in_child(state); }, std::nullopt),
              ChildEnd::Finished);
    EXPECT_EQ(folder_digest(home), after);
    if (HasFailure()) return;
  }
  std::printf(
      "journal random kills: %d runs, %d killed mid-change, %d recoveries killed; outcomes: old "
      "%d, new %d, other %d\n",
      runs, killed_mid_change, killed_recoveries, outcomes["old"], outcomes["new"],
      outcomes["other"]);
  RecordProperty("runs", runs);
  RecordProperty("killed_mid_change", killed_mid_change);
  EXPECT_EQ(outcomes["other"], 0);
}

}  // namespace
}  // namespace kestrom::core
