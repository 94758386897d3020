// The listing of the fixture home with agent files that name its skills: its whole output, record
// by record, against the recorded one, and a second listing after edits between the two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace kestrom::core {
namespace {

using kestrom::testing::FixtureHome;
namespace fs = std::filesystem;

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Runs `run` with this thread, and the threads it starts, on one core only: a listing on two
// cores or fewer takes the SKILL.md files Pi's discovery read instead of reading them itself.
template <typename Run>
void on_one_core(const Run& run) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  run();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

class FixtureListing : public ::testing::Test {
 protected:
  FixtureHome home;
  EngineState engine =
      kestrom::testing::engine_open_or_abort(home / ".local/state/kestrom/default");

  FixtureListing() {
    // Agents' files as a person's computer holds them once some skills were switched.
    home.write(".claude/settings.json",
               R"({"skillOverrides":{"alpha":"off","gamma":"on"},"enabledPlugins":{}})"
               "\n");
    home.write(".codex/config.toml", "model = \"gpt\"\n\n[[skills.config]]\npath = \"" +
                                         (home.shared() / "beta/SKILL.md").string() +
                                         "\"\nenabled = false\n");
    home.write(
        ".pi/agent/settings.json",
        R"({"packages":["git:github.com/example/pi-tools"],"skills":["-~/.agents/skills/beta"]})"
        "\n");
    home.link((home / "nowhere").string(), ".agents/skills/dangling");
    if (!engine.store().execute(FixtureHome::kPlacementRowSql,
                                {SqlValue(home.group_folder().string()), SqlValue(1)})) {
      std::abort();
    }
    times_fix();
  }

  // Fixed times, so that the records' "modified" is part of what is compared.
  void times_fix() {
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (entry.path().filename() != "SKILL.md" || entry.is_symlink()) continue;
      const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 250'000'000}};
      if (::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        std::abort();
      }
    }
  }

  // Every record and warning as JSON lines, with the home folder and the local ids (new for each
  // database) named by placeholders.
  std::string listed_text() {
    auto listed = managed_skills_list(engine, home.path());
    EXPECT_TRUE(listed) << listed.error().display();
    if (!listed) return {};
    std::string out;
    std::map<std::string, std::string> ids;
    for (const ManagedSkill& skill : listed->skills) {
      if (skill.local_id) ids.emplace(*skill.local_id, "@ID" + std::to_string(ids.size()) + "@");
      out += contracts::json::to_json(managed_skill_json(skill)) + "\n";
    }
    for (const std::string& warning : listed->warnings) out += "warning: " + warning + "\n";
    for (const auto& [id, name] : ids) out = replaced_all(std::move(out), id, name);
    return replaced_all(std::move(out), home.path().string(), "@HOME@");
  }
};

TEST_F(FixtureListing, OutputIsTheRecordedOneOnEveryListing) {
  const fs::path golden = fs::path(KESTROM_SOURCE_DIR) / "core/tests/skills/golden/listing.txt";
  // Out of Pi's sight: Pi refuses a skill without front matter, unknown for every skill then.
  home.write(".codex/skills/plain/SKILL.md", "no front matter here\n", 0600);
  times_fix();
  const std::string first = listed_text();
  if (const char* out = std::getenv("KESTROM_LISTING_GOLDEN_OUT")) {
    std::ofstream(out, std::ios::binary) << first;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  EXPECT_EQ(first, std::string(std::istreambuf_iterator<char>(in), {}));
  // The second listing adopts nothing and finds the same, on one core as on every core.
  EXPECT_EQ(listed_text(), first);
  on_one_core([&] { EXPECT_EQ(listed_text(), first); });
}

// What one listing remembers of files and folders is gone for the next: edits between the two
// are seen, on one core (where the listing's own thread reads Codex's config) as on every core.
TEST_F(FixtureListing, EditsBetweenListingsAreSeen) {
  const auto states = [&]() {
    auto listed = managed_skills_list(engine, home.path());
    EXPECT_TRUE(listed) << listed.error().display();
    std::map<std::string, std::string> out;
    if (!listed) return out;
    for (const ManagedSkill& skill : listed->skills) {
      out[skill.name] = skill.summary;
      for (const auto& [agent, availability] : skill.agent_availability) {
        out[skill.name + " " + agent] = availability.state;
      }
    }
    return out;
  };
  const auto before = states();
  EXPECT_EQ(before.at("alpha"), "alpha does things");
  EXPECT_EQ(before.at("alpha claude"), "off");
  EXPECT_EQ(before.at("alpha pi"), "on");
  EXPECT_EQ(before.at("beta claude"), "on");
  EXPECT_EQ(before.at("beta codex"), "off");
  EXPECT_EQ(before.at("beta pi"), "off");
  on_one_core([&] { EXPECT_EQ(states(), before); });
  home.write(".claude/settings.json", R"({"skillOverrides":{"beta":"off"}})"
                                      "\n");
  home.write(".codex/config.toml", "model = \"gpt\"\n");
  home.write(
      ".pi/agent/settings.json",
      R"({"packages":["git:github.com/example/pi-tools"],"skills":["-~/.agents/skills/alpha"]})"
      "\n");
  home.write(".agents/skills/alpha/SKILL.md",
             "---\nname: alpha\ndescription: alpha does new things\n---\n# alpha\n", 0644);
  const auto after = states();
  EXPECT_EQ(after.at("alpha"), "alpha does new things");
  EXPECT_EQ(after.at("alpha claude"), "on");
  EXPECT_EQ(after.at("alpha pi"), "off");
  EXPECT_EQ(after.at("beta claude"), "off");
  EXPECT_EQ(after.at("beta codex"), "on");
  EXPECT_EQ(after.at("beta pi"), "on");
  on_one_core([&] { EXPECT_EQ(states(), after); });
}

// Each record reads as its SKILL.md does on its own, whether Pi's discovery read the file before
// the listing (alpha, beta), read it and stopped there for want of front matter (beta-plain), or
// stopped before reaching it (gamma, read by the listing itself); on two cores or fewer the
// listing takes what the discovery read, with more it reads every file itself.
TEST_F(FixtureListing, RecordsReadAsTheirFilesWhoeverReadThem) {
  home.write(".agents/skills/beta-plain/SKILL.md", "no front matter here\n", 0644);
  const auto check = [&](const char* cores) {
    SCOPED_TRACE(cores);
    auto listed = managed_skills_list(engine, home.path());
    ASSERT_TRUE(listed) << listed.error().display();
    std::map<std::string, std::string> seen;
    for (const ManagedSkill& skill : listed->skills) {
      auto own = skill_description_summary(skill.skill_file);
      ASSERT_TRUE(own) << skill.skill_file;
      EXPECT_EQ(skill.revision, own->sha256) << skill.skill_file;
      EXPECT_EQ(skill.name, own->name) << skill.skill_file;
      EXPECT_EQ(skill.summary, own->description) << skill.skill_file;
      EXPECT_EQ(skill.modified, static_cast<std::uint64_t>(own->modified)) << skill.skill_file;
      seen[skill.name] = skill.summary;
      if (skill.name == "gamma") {
        EXPECT_EQ(skill.agent_availability.at("pi").state, "unknown");
      }
    }
    EXPECT_EQ(seen.at("beta-plain"), "No description yet");
    EXPECT_EQ(seen.at("gamma"), "gamma does things");
  };
  check("every core");
  on_one_core([&] { check("one core"); });
}

// The order of folders in a listing is that of their components, whichever way it is computed.
TEST(PathComponentsOrder, AgreesWithTheComponentsOfEveryShapeOfPath) {
  const char* const paths[] = {
      "/", "/a", "/a/", "/a/b", "/a/b/", "/a!", "/a-b", "/a/.", "/a/./b", "/a//b", "//a", "/ab",
      "a", "a/b", "!", "/\xff", "/a\xff", "/a/\x01", "/a//z", "/a/c", "/a//", "/a/b//c", "/a/d",
      "/a/b/", "",
      // Long shared leading text, with the difference on each side of
      // an eight-byte boundary.
      "/home/person/.agents/skills/alpha", "/home/person/.agents/skills/alpha-b",
      "/home/person/.agents/skills/alpha/x", "/home/person/.agents//skills/alpha",
      "/home/person/.agents/skills//alpha", "/home/person/.agents/skills/alph",
      "/home/person/.agents/skills/alpha/"};
  const auto reference = [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  };
  for (const char* a : paths) {
    for (const char* b : paths) {
      EXPECT_EQ(PathComponentsLess{}(a, b), reference(a, b)) << a << " < " << b;
    }
  }
}

}  // namespace
}  // namespace kestrom::core
