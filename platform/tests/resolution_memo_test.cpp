// The resolution memo answers exactly as the system's realpath does, for every shape of path a
// listing meets: links relative and absolute, chains, dangling links, loops, files used as
// folders, "." and "..", and it keeps answering so for paths asked again.
#include "kestrom/platform/resolution_memo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

struct Answers {
  std::string resolved;  // or the errno as text
  bool exists = false;
  bool folder = false;
  bool file = false;
  friend bool operator==(const Answers&, const Answers&) = default;
  friend void PrintTo(const Answers& a, std::ostream* out) {
    *out << a.resolved << " exists " << a.exists << " folder " << a.folder << " file " << a.file;
  }
};

Answers answers_for(const std::string& path) {
  Answers out;
  auto canonical = canonical_path_of(path);
  out.resolved = canonical ? *canonical : "errno " + std::to_string(canonical.error().code());
  auto resolved = path_resolve(path);
  EXPECT_EQ(resolved.has_value(), canonical.has_value()) << path;
  if (resolved && canonical) {
    EXPECT_EQ(*resolved, *canonical) << path;
  }
  out.exists = path_exists_following(path);
  out.folder = path_is_folder_following(path);
  out.file = path_is_file_following(path);
  return out;
}

TEST(ResolutionMemo, AnswersAsTheSystemDoesForEveryShapeOfPath) {
  TempFolder tmp;
  const std::string& base = tmp.path();
  tmp.write("lib/alpha/SKILL.md", "alpha");
  tmp.mkdirs("lib/beta/scripts");
  tmp.write("lib/beta/SKILL.md", "beta");
  tmp.mkdirs("agent");
  tmp.symlink("../lib", "agent/skills");            // relative link to a folder
  tmp.symlink(base + "/lib/alpha", "agent/alpha");  // absolute link
  tmp.symlink("skills", "agent/chain");             // a link to a link
  tmp.symlink("missing", "agent/dangling");
  tmp.symlink("loop-b", "agent/loop-a");
  tmp.symlink("loop-a", "agent/loop-b");
  tmp.symlink("../lib/alpha/SKILL.md", "agent/file-link");
  tmp.symlink(".", "agent/self");

  const std::vector<std::string> relative = {
      "lib",
      "lib/alpha/SKILL.md",
      "lib/alpha/SKILL.md/",
      "lib/alpha/SKILL.md/.",
      "lib/alpha/SKILL.md/..",
      "lib/alpha/SKILL.md/more",
      "lib//alpha/./SKILL.md",
      "lib/beta/scripts/../SKILL.md",
      "lib/absent",
      "lib/absent/SKILL.md",
      "agent/skills",
      "agent/skills/",
      "agent/skills/alpha/SKILL.md",
      "agent/skills/../agent/alpha",
      "agent/alpha/SKILL.md",
      "agent/alpha/..",
      "agent/chain/beta/scripts",
      "agent/chain/beta/scripts/../..",
      "agent/dangling",
      "agent/dangling/SKILL.md",
      "agent/loop-a",
      "agent/loop-b/x",
      "agent/file-link",
      "agent/file-link/",
      "agent/self/self/self/skills/alpha",
      "../../../../../../../..",
  };
  std::vector<Answers> system;
  for (const std::string& path : relative) system.push_back(answers_for(base + "/" + path));
  {
    const ResolutionMemo memo;
    // Twice: the second round answers from what the first one learnt.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < relative.size(); ++i) {
        EXPECT_EQ(answers_for(base + "/" + relative[i]), system[i])
            << relative[i] << " in round " << round;
      }
    }
    const ResolutionMemo nested;
    EXPECT_EQ(answers_for(base + "/" + relative[10]), system[10]);
  }
  // Closed, the scope leaves the system's own answers: a link changed now is seen.
  ASSERT_EQ(::unlink((base + "/agent/dangling").c_str()), 0);
  tmp.symlink("../lib/beta", "agent/dangling");
  EXPECT_EQ(*path_resolve(base + "/agent/dangling"), base + "/lib/beta");
}

TEST(FileReadMemo, RemembersWholeReadsAndDetailsOnlyWhileOpen) {
  TempFolder tmp;
  const std::string file = tmp.path() + "/SKILL.md";
  const std::string absent = tmp.path() + "/absent.md";
  tmp.write("SKILL.md", "first");
  {
    const FileReadMemo memo;
    EXPECT_EQ(path_read_file_limited(file, 100)->bytes, "first");
    EXPECT_FALSE(path_read_file_limited(absent, 100));
    EXPECT_EQ((*path_entry_details(file))->size, 5u);
    tmp.write("SKILL.md", "second!");
    tmp.write("absent.md", "now here");
    EXPECT_EQ(path_read_file_limited(file, 100)->bytes, "first");
    EXPECT_EQ((*path_entry_details(file))->size, 5u);
    // A failure is asked again; a limit below the remembered size reads again, and refuses.
    EXPECT_EQ(path_read_file_limited(absent, 100)->bytes, "now here");
    EXPECT_FALSE(path_read_file_limited(file, 4));
    const FileReadMemo nested;
    EXPECT_EQ(path_read_file_limited(file, 100)->bytes, "first");
  }
  EXPECT_EQ(path_read_file_limited(file, 100)->bytes, "second!");
  EXPECT_EQ((*path_entry_details(file))->size, 7u);
}

// A read memo that outlives the resolution memo it opened inside keeps what it remembered, under
// its own texts of the paths: the closed memo's memory is reused by the next scope.
TEST(FileReadMemo, OutlivingTheResolutionMemoItOpenedInsideKeepsItsPaths) {
  TempFolder tmp;
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".md";
    tmp.write(name, "text " + std::to_string(i));
    paths.push_back(tmp.path() + "/" + name);
  }
  std::optional<ResolutionMemo> resolutions;
  resolutions.emplace();
  for (const std::string& path : paths) ASSERT_TRUE(path_resolve(path));
  {
    const FileReadMemo reads;
    for (const std::string& path : paths) ASSERT_TRUE(path_read_file_limited(path, 100));
    resolutions.reset();
    // Another scope writes other paths into the memory the closed one gave back.
    const ResolutionMemo later;
    for (int i = 0; i < 64; ++i) (void)path_resolve(tmp.path() + "/other-" + std::to_string(i));
    for (int i = 0; i < 64; ++i) tmp.write("file-" + std::to_string(i) + ".md", "changed");
    for (int i = 0; i < 64; ++i) {
      auto read = path_read_file_limited(paths[i], 100);
      ASSERT_TRUE(read) << paths[i];
      EXPECT_EQ(read->bytes, "text " + std::to_string(i)) << paths[i];
    }
  }
}

// Scopes reuse the memory that earlier ones gave back, on whatever thread they run: two threads
// at once, round after round, each remember thousands of paths and file texts (several blocks of
// memory each). Each file is changed on disk after its first read, so a scope that lost what it
// remembered (memory shared with the other scope, or a block given back while in use) would read
// the new text.
TEST(FileReadMemo, ScopesOnThreadsThatComeAndGoKeepWhatEachRemembered) {
  TempFolder tmp;
  constexpr int kFiles = 1500;
  const auto relative = [](int worker, int i) {
    return "w" + std::to_string(worker) + "/skill-" + std::to_string(i) + "/SKILL.md";
  };
  const auto text = [](int worker, int round, int i) {
    return "worker " + std::to_string(worker) + " round " + std::to_string(round) + " file " +
           std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), '.');
  };
  for (int round = 0; round < 3; ++round) {
    for (int worker = 0; worker < 2; ++worker) {
      for (int i = 0; i < kFiles; ++i) tmp.write(relative(worker, i), text(worker, round, i));
    }
    std::vector<std::string> faults(2);
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 2; ++worker) {
      workers.emplace_back([&, worker] {
        const ResolutionMemo resolutions;
        const FileReadMemo reads;
        for (int pass = 0; pass < 2; ++pass) {
          for (int i = 0; i < kFiles; ++i) {
            const std::string path = tmp.path() + "/" + relative(worker, i);
            // Half the files resolved first, so that what the read memo remembers of them is
            // keyed by the resolution memo's text of their path.
            if (i % 2 == 1) (void)path_resolve(path);
            auto read = path_read_file_limited(path, 4096);
            auto resolved = path_resolve(path);
            if (!read || read->bytes != text(worker, round, i) || !resolved || *resolved != path) {
              faults[worker] = path + " in round " + std::to_string(round);
              return;
            }
            if (pass == 0) tmp.write(relative(worker, i), "changed since it was read");
          }
        }
      });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(faults[0], "");
    EXPECT_EQ(faults[1], "");
  }
}

TEST(FileReadMemo, DetailsOfEntriesTheResolutionExaminedMatchTheSystems) {
  TempFolder tmp;
  tmp.write("lib/alpha/SKILL.md", "alpha", 0600);
  tmp.symlink("lib/alpha", "link");
  // A link that leads nowhere is an entry all the same (an agent's settings file linked to a
  // file that is gone), not an absent one.
  tmp.symlink("lib/gone.json", "dangling");
  tmp.symlink("lib/absent/deeper.json", "dangling-deeper");
  const std::vector<std::string> paths = {
      tmp.path() + "/lib/alpha",      tmp.path() + "/lib/alpha/SKILL.md", tmp.path() + "/link",
      tmp.path() + "/link/SKILL.md",  tmp.path() + "/lib/absent",         tmp.path() + "/dangling",
      tmp.path() + "/dangling-deeper"};
  std::vector<std::optional<PathEntryDetails>> system;
  for (const std::string& path : paths) system.push_back(*path_entry_details(path));
  const ResolutionMemo resolutions;
  const FileReadMemo reads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    (void)path_resolve(paths[i]);
    const auto found = *path_entry_details(paths[i]);
    ASSERT_EQ(found.has_value(), system[i].has_value()) << paths[i];
    if (!found) continue;
    EXPECT_EQ(found->kind, system[i]->kind) << paths[i];
    EXPECT_EQ(found->symbolic_link, system[i]->symbolic_link) << paths[i];
    EXPECT_EQ(found->mode, system[i]->mode) << paths[i];
    EXPECT_EQ(found->owner, system[i]->owner) << paths[i];
    EXPECT_EQ(found->size, system[i]->size) << paths[i];
    EXPECT_EQ(found->modified_ms, system[i]->modified_ms) << paths[i];
  }
}

// A resolution scope that outlives a read memo (a listing inside a switch, the switch's write,
// then another listing) answers the next read memo's details with what the file system holds
// now, not with the lstat the first one saw.
TEST(FileReadMemo, NextReadMemoInsideOneResolutionScopeSeesFilesChangedBetween) {
  TempFolder tmp;
  tmp.write("config.toml", "first");
  const std::string file = tmp.path() + "/config.toml";
  const ResolutionMemo resolutions;
  {
    const FileReadMemo reads;
    (void)path_resolve(file);
    EXPECT_EQ((*path_entry_details(file))->size, 5u);
  }
  tmp.write("config.toml", "second!");
  const FileReadMemo reads;
  (void)path_resolve(file);
  EXPECT_EQ((*path_entry_details(file))->size, 7u);
  EXPECT_EQ(path_read_file_limited(file, 100)->bytes, "second!");
}

}  // namespace
}  // namespace kestrom::platform
