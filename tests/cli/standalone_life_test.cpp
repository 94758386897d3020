// A whole local life through the real binary, as a person's shell drives it: a bundle folder is
// validated, a library root is added by adopting the skill already in it, scanned, and a reviewed
// bundle is installed over that skill while the install process is killed with SIGKILL at a
// random moment. `kestrom recover` must then leave the skill folder whole, holding exactly the
// old or the new version (every path, its bytes and its permission bits, read with plain system
// calls), keep the other version whole when the new one went in, leave nothing else in the root,
// and have nothing left to do on a second run.
//
// KESTROM_CLI_KILL_RUNS (default 6) sets the number of killed rounds; the soak runs many more.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "binary_run.hpp"
#include "test_files.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> kind, mode and bytes

int kill_rounds() {
  const char* text = std::getenv("KESTROM_CLI_KILL_RUNS");
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : 6;
}

std::string mode_text(const struct stat& st) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return buffer;
}

std::string file_bytes(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Every entry below `folder` (the folder itself as "."), by opendir, lstat and read.
void tree_walk(const std::string& folder, const std::string& relative, Tree& into) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return;
  into[relative] = "d " + mode_text(st);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    const std::string rel = relative == "." ? name : relative + "/" + name;
    struct stat child {};
    ::lstat(path.c_str(), &child);
    if (S_ISDIR(child.st_mode)) {
      tree_walk(path, rel, into);
    } else if (S_ISREG(child.st_mode)) {
      into[rel] = "f " + mode_text(child) + " " + file_bytes(path);
    } else {
      into[rel] = "special";
    }
  }
  ::closedir(dir);
}

Tree tree_of(const fs::path& folder) {
  Tree tree;
  tree_walk(folder.string(), ".", tree);
  return tree;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The skill a person already has: private notes, a script, an empty folder.
void old_version_write(const fs::path& folder) {
  write_file(folder / "SKILL.md", "---\nname: demo\ndescription: The old demo.\n---\nold\n", 0644);
  write_file(folder / "notes.txt", "my private notes\n", 0600);
  write_file(folder / "scripts" / "old.sh", "#!/bin/sh\necho old\n", 0755);
  fs::create_directories(folder / "drafts");
  ::chmod((folder / "drafts").c_str(), 0700);
}

// The new version: enough files that applying it takes a while, some of them executable.
void new_bundle_write(const fs::path& folder) {
  std::mt19937 bytes_random(7);
  write_file(folder / "SKILL.md", "---\nname: demo\ndescription: The new demo.\n---\nnew\n", 0644);
  for (int i = 0; i < 240; ++i) {
    std::string bytes(1024 + bytes_random() % 30000, '\0');
    for (auto& c : bytes) c = static_cast<char>('a' + bytes_random() % 26);
    const bool script = i % 10 == 0;
    write_file(folder / ("part" + std::to_string(i % 6)) /
                   ("f" + std::to_string(i) + (script ? ".sh" : ".txt")),
               bytes, script ? 0755 : 0644);
  }
  write_file(folder / ".DS_Store", "not part of the bundle", 0644);
}

class StandaloneLife : public ::testing::Test {
 protected:
  BinaryRun kestrom(std::vector<std::string> arguments, const fs::path& state) const {
    arguments.push_back("--state");
    arguments.push_back(state.string());
    return home.run(arguments);
  }

  // A fresh root holding the old skill, adopted (which records the root), scanned and reviewed.
  // Returns the review id.
  std::string round_prepare(const fs::path& root, const fs::path& state) const {
    old_version_write(root / "demo");
    const BinaryRun adopt = kestrom({"library", "adopt", root.string(), "demo"}, state);
    EXPECT_EQ(adopt.status, 0) << adopt.err;
    const BinaryRun scan = kestrom({"library", "scan", root.string(), "--json"}, state);
    EXPECT_NE(scan.out.find(R"("state":"present")"), std::string::npos) << scan.out << scan.err;
    const BinaryRun review = kestrom(
        {"install", "review", bundle.string(), "--into", root.string(), "--name", "demo", "--json"},
        state);
    EXPECT_EQ(review.status, 0) << review.err;
    EXPECT_NE(review.out.find(R"("action":"replace")"), std::string::npos);
    return json_text(review.out, "reviewId");
  }

  BinaryHome home;
  fs::path bundle = home.root() / "bundle";
};

TEST_F(StandaloneLife, InstallKilledAtRandomMomentsIsRecoveredWhole) {
  new_bundle_write(bundle);
  const BinaryRun validate = home.run({"validate", bundle.string()});
  ASSERT_EQ(validate.status, 0) << validate.err;
  EXPECT_TRUE(validate.out.starts_with("valid kestrom.bundle.v1: 241 files, ")) << validate.out;
  EXPECT_NE(validate.out.find("\nnot part of the bundle: .DS_Store\n"), std::string::npos);

  const fs::path reference = home.root() / "reference";
  old_version_write(reference);
  const Tree old_tree = tree_of(reference);

  // A first round runs to its end: it shows what the new version looks like on disk, checked
  // against the bundle's own files, and how long an apply takes here.
  Tree new_tree;
  std::chrono::microseconds apply_time{};
  {
    const fs::path root = home.root() / "round-full" / "skills";
    const fs::path state = home.root() / "round-full" / "state";
    const std::string review = round_prepare(root, state);
    const auto start = std::chrono::steady_clock::now();
    const BinaryRun apply = kestrom({"install", "apply", review}, state);
    apply_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(apply.status, 0) << apply.err;
    new_tree = tree_of(root / "demo");
    Tree from_bundle = tree_of(bundle);
    from_bundle.erase(".DS_Store");
    ASSERT_EQ(new_tree.size(), from_bundle.size());
    for (const auto& [path, line] : from_bundle) {
      if (line.starts_with("d ")) continue;  // folder modes are the engine's
      EXPECT_EQ(new_tree[path], line) << path;
    }
  }
  ASSERT_NE(new_tree, old_tree);

  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  // Half the kills anywhere in the apply, half near its end, where the folder is swapped.
  const long whole = apply_time.count();
  std::uniform_int_distribution<long> anywhere(0, whole * 6 / 5);
  std::uniform_int_distribution<long> near_the_end(whole * 3 / 5, whole * 6 / 5);
  std::map<std::string, int> landed;
  int killed = 0;
  int came_out_new = 0;
  const int rounds = kill_rounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const fs::path root = home.root() / ("round-" + std::to_string(round)) / "skills";
    const fs::path state = home.root() / ("round-" + std::to_string(round)) / "state";
    const std::string review = round_prepare(root, state);
    ASSERT_FALSE(review.empty());

    const int pid = home.start({"install", "apply", review, "--state", state.string()});
    const long wait = round % 2 == 0 ? anywhere(random) : near_the_end(random);
    std::this_thread::sleep_for(std::chrono::microseconds(wait));
    ::kill(pid, SIGKILL);
    const int status = binary_wait(pid);
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
    if (status != 0) ++killed;

    const BinaryRun recover = kestrom({"recover"}, state);
    // "<op>: <from> -> <to> (<detail>)": where the kill landed, counted for the summary.
    const auto colon = recover.out.find(": ");
    ++landed[colon == std::string::npos
                 ? std::string("nothing to recover")
                 : recover.out.substr(colon + 2, recover.out.find(" (") - colon - 2)];
    ASSERT_EQ(recover.status, 0) << recover.out << recover.err;
    const Tree found = tree_of(root / "demo");
    const bool is_old = found == old_tree;
    const bool is_new = found == new_tree;
    ASSERT_TRUE(is_old || is_new) << "the skill folder holds neither version";
    EXPECT_EQ(names_in(root), std::vector<std::string>{"demo"});

    // The operation is settled; when the new version went in, the old one is kept whole.
    const BinaryRun listed = kestrom({"status", "--json"}, state);
    const std::string phase = json_text(listed.out, "phase");
    if (is_new) {
      ++came_out_new;
      EXPECT_EQ(phase, "complete") << listed.out;
      const fs::path kept = state / "recovery" / json_text(listed.out, "operationId");
      EXPECT_EQ(tree_of(kept), old_tree);
    } else {
      EXPECT_TRUE(phase.empty() || phase == "rolled_back") << listed.out;
    }
    EXPECT_EQ(kestrom({"recover"}, state).out, "Nothing to recover.\n");
    const BinaryRun scan = kestrom({"library", "scan", root.string(), "--json"}, state);
    EXPECT_NE(scan.out.find(R"("state":"present")"), std::string::npos) << scan.out;
  }
  std::string outcomes;
  for (const auto& [what, count] : landed) outcomes += "; " + what + ": " + std::to_string(count);
  std::printf("standalone life runs: %d rounds, %d killed, %d came out new%s\n", rounds, killed,
              came_out_new, outcomes.c_str());
}

}  // namespace
}  // namespace kestrom::tests
