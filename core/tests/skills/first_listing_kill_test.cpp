// The first listing of a new library adopts every folder in one transaction: killed at a random
// moment in a child process (inside the skill files' reads, the batch or its commit as well as
// after it), the database holds either no adoption or all of them, each with its one identity
// event, and the next listing adopts what is missing, once per folder, touching no file.
//
// KESTROM_SKILL_KILL_RUNS=<n> runs more than the few that keep CI quick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "child_kill.hpp"
#include "kestrom/core/skills.hpp"
#include "skill_ops_test_support.hpp"

namespace kestrom::core {
namespace {

using skill_ops_test::Home;

constexpr int kSkills = 24;

int kill_runs() {
  if (const char* runs = std::getenv("KESTROM_SKILL_KILL_RUNS")) return std::atoi(runs);
  return 6;
}

// Skills as people keep them: a script, a private note, an empty folder and a nested .git.
void skills_write(Home& home) {
  for (int i = 0; i < kSkills; ++i) {
    const std::string folder = ".agents/skills/skill-" + std::to_string(i);
    home.write(folder + "/SKILL.md", skill_ops_test::demo_md("skill-" + std::to_string(i)));
    home.write(folder + "/scripts/run.sh", "#!/bin/sh\necho run\n", 0700);
    home.write(folder + "/notes/private.md", "mine\n", 0600);
    home.mkdirs(folder + "/empty");
    if (i % 10 == 0) home.write(folder + "/.git/HEAD", "ref: refs/heads/main\n");
  }
}

TEST(FirstListingKilled, AdoptionsAreAllOrNoneAndTheNextListingCompletesThem) {
  std::chrono::microseconds took{};
  {
    Home home;
    skills_write(home);
    const auto began = std::chrono::steady_clock::now();
    auto listed = managed_skills_list(home.engine(), home.path());
    ASSERT_TRUE(listed) << listed.error().display();
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 began);
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM skills"), kSkills);
  }
  std::mt19937 random(20261227);
  int none = 0;
  int all = 0;
  for (int run = 0; run < kill_runs(); ++run) {
    Home home;
    skills_write(home);
    const auto files = home.tree();
    home.close();
    const unsigned delay =
        tests::random_kill_delay(static_cast<unsigned>(took.count()) + 2000, random);
    const auto status = tests::child_killed_after(delay, [&](const auto& ready) {
      EngineOpenOptions options;
      options.clock = &home.clock();
      auto engine = engine_state_open(home.state(), options);
      if (!engine) return 2;
      ready();
      return managed_skills_list(*engine, home.path()) ? 0 : 3;
    });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
        << "child status " << *status;
    home.reopen();
    const auto adopted = home.count("SELECT COUNT(*) FROM skills");
    EXPECT_TRUE(adopted == 0 || adopted == kSkills) << "run " << run << ": " << adopted;
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM identity_events"), adopted) << "run " << run;
    (adopted == 0 ? none : all) += 1;
    auto listed = managed_skills_list(home.engine(), home.path());
    ASSERT_TRUE(listed) << listed.error().display();
    std::set<std::string> ids;
    for (const ManagedSkill& skill : listed->skills) {
      ASSERT_TRUE(skill.local_id) << skill.folder;
      ids.insert(*skill.local_id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSkills));
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM skills"), kSkills);
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM identity_events"), kSkills);
    EXPECT_EQ(home.tree(), files) << "a listing writes rows only";
  }
  std::printf("first listing killed %d times: none adopted %d, all adopted %d\n", kill_runs(), none,
              all);
}

}  // namespace
}  // namespace kestrom::core
