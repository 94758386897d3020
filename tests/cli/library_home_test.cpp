// The library commands end to end in a home laid out as a person's: skills in the Claude, Codex
// and shared folders (some only as links), a Codex config.toml written by hand, and a real
// temporary host started by the first command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "binary_run.hpp"
#include "engine_open.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/host/endpoint.hpp"
#include "small_disk.hpp"
#include "state_integrity.hpp"
#include "test_files.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void make_skill(const fs::path& folder, const std::string& name) {
  write_file(folder / "SKILL.md", "---\nname: " + name + "\ndescription: Helps with " + name +
                                      ".\n---\n\n# " + name + "\n\nSteps for " + name + ".\n");
  write_file(folder / "scripts" / "run.sh", "#!/bin/sh\necho " + name + "\n", 0755);
  write_file(folder / "reference" / "deep" / "notes.md", "Notes on " + name + ".\n");
  write_file(folder / ".env.local", "TOKEN=private\n", 0600);
}

// Every entry under the folder: its kind, permission bits and content or link target.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto status = it->symlink_status();
    const std::string key = fs::relative(it->path(), root).string();
    const auto bits = std::to_string(static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status)) {
      out[key] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      out[key] = "dir " + bits;
    } else {
      out[key] = "file " + bits + " " + read_file(it->path());
    }
  }
  return out;
}

class LibraryHome : public ::testing::Test {
 protected:
  void SetUp() override {
    h = fs::weakly_canonical(home.root());
    for (const char* name : {"alpha", "beta", "gamma", "delta", "epsilon"}) {
      make_skill(h / ".agents/skills" / name, name);
    }
    for (const char* name : {"review", "writer", "planner", "summarize"}) {
      make_skill(h / ".claude/skills" / name, name);
    }
    for (const char* name : {"codegen", "tester", "linter"}) {
      make_skill(h / ".codex/skills" / name, name);
    }
    // Agents that see a shared skill through a link of their own.
    fs::create_directory_symlink(h / ".agents/skills/alpha", h / ".claude/skills/alpha");
    fs::create_directory_symlink("../../.agents/skills/beta", h / ".codex/skills/beta");
    config_before =
        "# Codex settings, kept by hand\r\nmodel = \"o4-mini\"\r\n\r\n"
        "[profiles.work]\nmodel = \"gpt-5\" # the work profile\n\n"
        "[[skills.config]]\r\npath = \"" +
        (h / ".codex/skills/linter").string() +
        "\"\r\nenabled = false\r\n\n"
        "[mcp_servers.docs]\ncommand = \"docs-server\"\nargs = [\"--port\", \"7\"]\n";
    write_file(config(), config_before);
  }
  void TearDown() override {
    (void)home.run({"rpc", "service.stop"});
    std::this_thread::sleep_for(100ms);
  }
  fs::path config() const { return h / ".codex/config.toml"; }
  std::map<std::string, std::string> agent_trees() const {
    std::map<std::string, std::string> out;
    for (const char* folder : {".agents", ".claude", ".codex", ".kestrom"}) {
      for (auto& [key, value] : tree_of(h / folder)) out[std::string(folder) + "/" + key] = value;
    }
    return out;
  }

  BinaryHome home;
  fs::path h;
  std::string config_before;
};

// The rows of the table whose first cell is the name.
std::vector<std::string> rows_named(const std::string& table, const std::string& name) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at < table.size()) {
    const auto end = table.find('\n', at);
    const std::string line = table.substr(at, end - at);
    if (line.starts_with(name + " ")) rows.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return rows;
}

TEST_F(LibraryHome, ListSwitchesAndActivationLeaveEveryOtherByteAsItWas) {
  const BinaryRun listed = home.run({"library", "list", "--issuer", kTestIssuer});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* name : {"alpha", "beta", "gamma", "delta", "epsilon", "review", "writer",
                           "planner", "summarize", "codegen", "tester", "linter"}) {
    EXPECT_EQ(rows_named(listed.out, name).size(), 1u) << name << "\n" << listed.out;
  }
  EXPECT_NE(listed.out.find("\n12 skills. Details"), std::string::npos) << listed.out;
  // Claude sees alpha through its link, Codex sees every shared skill; the agents' own folders
  // are theirs, not managed here.
  EXPECT_NE(rows_named(listed.out, "alpha")[0].find("Claude on, Codex on"), std::string::npos)
      << listed.out;
  EXPECT_NE(rows_named(listed.out, "gamma")[0].find("Claude off, Codex on"), std::string::npos)
      << listed.out;
  EXPECT_NE(rows_named(listed.out, "codegen")[0].find("Codex not managed"), std::string::npos)
      << listed.out;
  EXPECT_NE(rows_named(listed.out, "review")[0].find("Your library"), std::string::npos)
      << listed.out;

  const BinaryRun off = home.run({"library", "agent", "disable", "codex", "gamma"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Disabled Codex for gamma.\nRestart Codex.\n");
  // The new entry goes after the last one, in the file's own line ends; nothing else moves.
  const std::string entry_at = "enabled = false\r\n";
  const auto insert_at = config_before.find(entry_at) + entry_at.size();
  auto with_entry = [&](const std::string& value) {
    std::string text = config_before;
    text.insert(insert_at, "\r\n[[skills.config]]\r\npath = \"" +
                               (h / ".agents/skills/gamma/SKILL.md").string() +
                               "\"\r\nenabled = " + value + "\r\n");
    return text;
  };
  EXPECT_EQ(read_file(config()), with_entry("false"));
  // The switch's journal folders are in the host's state, the user's alone.
  const fs::path profile = home.local_app_data() / "kestrom" / "default";
  for (const char* folder : {"library", "library/journals"}) {
    EXPECT_EQ(static_cast<unsigned>(fs::status(profile / folder).permissions()), 0700u) << folder;
  }
  const BinaryRun shown = home.run({"library", "show", "gamma"});
  EXPECT_NE(shown.out.find("Codex off"), std::string::npos) << shown.out;

  const BinaryRun on = home.run({"library", "agent", "enable", "codex", "gamma"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Enabled Codex for gamma.\nRestart Codex.\n");
  const std::string enabled = read_file(config());
  EXPECT_TRUE(enabled == config_before || enabled == with_entry("true")) << enabled;
  EXPECT_NE(rows_named(home.run({"library", "list"}).out, "gamma")[0].find("Codex on"),
            std::string::npos);

  // A skill of the canonical store reaches the agents by links that activation makes.
  make_skill(h / ".kestrom/skills/journal-keeper", "journal-keeper");
  const BinaryRun first = home.run({"library", "enable", "journal-keeper"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto before = agent_trees();
  const BinaryRun deactivated = home.run({"library", "disable", "journal-keeper"});
  ASSERT_EQ(deactivated.status, 0) << deactivated.err;
  EXPECT_TRUE(deactivated.out.starts_with("Deactivated journal-keeper on this computer.\n"))
      << deactivated.out;
  EXPECT_NE(agent_trees(), before) << "the skill left the agents' folders";
  EXPECT_NE(rows_named(home.run({"library", "list"}).out, "journal-keeper")[0].find("inactive"),
            std::string::npos);
  const BinaryRun activated = home.run({"library", "enable", "journal-keeper"});
  ASSERT_EQ(activated.status, 0) << activated.err;
  EXPECT_EQ(agent_trees(), before);
  EXPECT_EQ(read_file(config()), enabled);
}

// Listings of the whole library and status snapshots asked while switches are made all answer,
// and the listing after each switch shows it; a Codex switch to on of a skill without an entry
// leaves config.toml byte for byte.
TEST_F(LibraryHome, SwitchesAmidListingsAndSnapshotsAllAnswerRight) {
  ASSERT_EQ(home.run({"library", "list", "--issuer", kTestIssuer}).status, 0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const BinaryRun listed = home.run({"library", "list", "--json"});
        const BinaryRun status = home.run({"status", "--json"});
        if (listed.status != 0 || listed.out.find("\"gamma\"") == std::string::npos ||
            status.status != 0 || status.out.find("\"ok\":true") == std::string::npos) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  const BinaryRun already_on = home.run({"library", "agent", "enable", "codex", "delta"});
  EXPECT_EQ(already_on.status, 0) << already_on.err;
  EXPECT_EQ(read_file(config()), config_before);
  for (int i = 0; i < 6; ++i) {
    const bool on = i % 2 == 1;
    const BinaryRun switched =
        home.run({"library", "agent", on ? "enable" : "disable", "codex", "gamma"});
    EXPECT_EQ(switched.status, 0) << switched.err;
    const auto rows = rows_named(home.run({"library", "list"}).out, "gamma");
    EXPECT_TRUE(rows.size() == 1 &&
                rows[0].find(on ? "Codex on" : "Codex off") != std::string::npos)
        << i;
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Several commands switching distinct skills for Codex at once: every one succeeds and says so,
// config.toml is byte for byte what the same switches made one after another leave (each skill's
// entry is in the file already, so the order they are made in does not matter), and the host's
// watched listing is the one a fresh full read gives.
TEST_F(LibraryHome, CodexSwitchesOfSeveralSkillsAtOnceAllLandAndTheListingFollows) {
  ASSERT_EQ(home.run({"library", "list", "--issuer", kTestIssuer}).status, 0);
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta", "epsilon"};
  std::map<bool, std::string> config_after;
  for (const bool on : {false, true}) {
    for (const std::string& name : names) {
      const BinaryRun one =
          home.run({"library", "agent", on ? "enable" : "disable", "codex", name});
      ASSERT_EQ(one.status, 0) << one.err;
    }
    config_after[on] = read_file(config());
  }
  ASSERT_NE(config_after[false], config_after[true]);
  for (int round = 0; round < 6; ++round) {
    const bool on = round % 2 == 1;
    std::vector<BinaryRun> runs(names.size());
    std::vector<std::thread> switchers;
    for (std::size_t i = 0; i < names.size(); ++i) {
      switchers.emplace_back([&, i] {
        runs[i] = home.run({"library", "agent", on ? "enable" : "disable", "codex", names[i]});
      });
    }
    for (auto& switcher : switchers) switcher.join();
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(runs[i].status, 0) << names[i] << ": " << runs[i].err;
    }
    EXPECT_EQ(read_file(config()), config_after[on]) << "round " << round;
    const std::string table = home.run({"library", "list"}).out;
    for (const std::string& name : names) {
      const auto rows = rows_named(table, name);
      EXPECT_TRUE(rows.size() == 1 &&
                  rows[0].find(on ? "Codex on" : "Codex off") != std::string::npos)
          << name << " in round " << round << "\n"
          << table;
    }
  }
  const auto skills_of = [&](const std::string& params) {
    const BinaryRun listed = home.run({"rpc", "library.list", params, "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const auto parsed = contracts::json::value_from_json(listed.out);
    EXPECT_TRUE(parsed) << listed.out;
    return parsed ? contracts::json::to_json(*parsed->find("result")->find("skills")) : "";
  };
  const std::string watched = skills_of(R"({"duplicateContentHashes":true,"watched":true})");
  EXPECT_EQ(watched, skills_of(R"({"duplicateContentHashes":true})"));
}

// The listing's entries come from the host in parts, members equal to their defaults left out and
// detail texts numbered; `library list --json` makes each whole as it writes it, and gives the
// bytes the whole listing `rpc` makes from the same reply gives, and its filters keep whole
// entries of it.
TEST_F(LibraryHome, ListJsonGivesTheWholeListingsBytesAndItsFiltersWholeEntries) {
  make_skill(h / ".kestrom/skills/journal-keeper", "journal-keeper");
  ASSERT_EQ(home.run({"library", "list", "--issuer", kTestIssuer}).status, 0);
  ASSERT_EQ(home.run({"library", "enable", "journal-keeper"}).status, 0);
  ASSERT_EQ(home.run({"library", "disable", "journal-keeper"}).status, 0);
  ASSERT_EQ(home.run({"library", "list"}).status, 0);
  const BinaryRun listed = home.run({"library", "list", "--json"});
  const BinaryRun whole = home.run(
      {"rpc", "library.list", R"({"duplicateContentHashes":true,"watched":true})", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(listed.out, whole.out);
  // Entries that left members out and entries that sent them.
  for (const char* member : {R"("active":false)", R"("active":true)", R"("plugin":null)",
                             R"("canToggleActive":true)", R"("warnings":[])"}) {
    EXPECT_NE(listed.out.find(member), std::string::npos) << member << "\n" << listed.out;
  }
  for (const std::vector<std::string>& filter :
       {std::vector<std::string>{"--agent", "codex"}, std::vector<std::string>{"--synced"}}) {
    std::vector<std::string> arguments = {"library", "list", "--json"};
    arguments.insert(arguments.end(), filter.begin(), filter.end());
    const BinaryRun filtered = home.run(arguments);
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    const auto parsed = contracts::json::value_from_json(filtered.out);
    ASSERT_TRUE(parsed) << filtered.out;
    const auto* skills = parsed->find("result")->find("skills");
    ASSERT_NE(skills, nullptr) << filtered.out;
    EXPECT_EQ(skills->as_array().empty(), filter.front() == "--synced") << filtered.out;
    for (const auto& entry : skills->as_array()) {
      EXPECT_NE(whole.out.find(contracts::json::to_json(entry)), std::string::npos)
          << contracts::json::to_json(entry);
    }
  }
}

// A skill in an agent's own folder is the person's to move: the switch is refused as their input,
// says why, and leaves every file as it was.
TEST_F(LibraryHome, ASwitchOfASkillInAnAgentsOwnFolderAsksForTheMoveFirst) {
  ASSERT_EQ(home.run({"library", "list", "--issuer", kTestIssuer}).status, 0);
  const auto before = agent_trees();
  const std::string config_then = read_file(config());
  const BinaryRun off = home.run({"library", "agent", "disable", "codex", "codegen"});
  EXPECT_EQ(off.status, 2) << off.err;
  EXPECT_EQ(off.err,
            "kestrom: move this skill into the shared library first; independent agent folders "
            "are not removed by availability controls\n");
  EXPECT_EQ(agent_trees(), before);
  EXPECT_EQ(read_file(config()), config_then);
}

// A Claude settings file that is a link to a file that is gone is the person's to repair: the
// switch says so and leaves every file as it was, the link included.
TEST_F(LibraryHome, ASettingsLinkToAMissingFileAsksForARepair) {
  fs::create_symlink(h / "dotfiles/claude-settings.json", h / ".claude/settings.json");
  // A listing first: the host then answers the switch with what it has examined already.
  ASSERT_EQ(home.run({"library", "list", "--issuer", kTestIssuer}).status, 0);
  const auto before = agent_trees();
  const BinaryRun off = home.run({"library", "agent", "disable", "claude", "gamma"});
  EXPECT_EQ(off.status, 6) << off.err;
  EXPECT_EQ(off.err,
            "kestrom: repair the linked agent settings file before changing availability\n");
  EXPECT_EQ(agent_trees(), before);
  EXPECT_FALSE(fs::exists(h / "dotfiles"));
}

TEST_F(LibraryHome, RecoveryShowsAChangeKilledMidwayAndSettlesIt) {
  ASSERT_EQ(home.run({"library", "list", "--issuer", kTestIssuer}).status, 0);
  ASSERT_EQ(home.run({"rpc", "service.stop"}).status, 0);
  const fs::path profile = fs::weakly_canonical(home.local_app_data() / "kestrom" / "default");
  const fs::path made = h / ".agents/skills/half-made";
  // The engine is free once the host has let go of its lock.
  for (int i = 0; i < 500; ++i) {
    auto held = host::host_lock_is_held(profile.string());
    if (held && !*held) break;
    std::this_thread::sleep_for(10ms);
  }
  // A change that dies right after its first step, as a killed process would leave it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto engine = testing::engine_open_or_abort(profile);
    auto journal = core::journal_begin(engine, "move half-made");
    if (!journal) ::_exit(3);
    if (!core::journal_create_dir(engine, *journal, made)) ::_exit(4);
    ::_exit(9);
  }
  EXPECT_EQ(binary_wait(child), 9);
  ASSERT_TRUE(fs::is_directory(made));

  const BinaryRun listed = home.run({"library", "recovery"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(" move half-made\n  " + made.string() + "\n"), std::string::npos)
      << listed.out;
  const BinaryRun run = home.run({"library", "recovery", "run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Recovery finished\n");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(home.run({"library", "recovery"}).out, "No interrupted library changes\n");
}

// A Codex switch while the home's disk is full, then while Codex's folder is read-only: each run
// ends with the status of an outside fault and a sentence that names the folder and what to do,
// leaves config.toml byte-equal and the state database whole; once the disk takes writes again the
// next switch finishes by itself, with no recovery to run and no journal or temporary left.
TEST(LibraryHomeDisk, ACodexSwitchOnAFullOrReadOnlyHomeSaysWhatToFreeAndTheNextRunFinishes) {
  BinaryHome home;
  SmallDisk disk(home.root(), "16m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  const fs::path h = fs::weakly_canonical(home.root());
  fs::create_directories(home.local_app_data());
  fs::create_directories(h / "run");
  make_skill(h / ".agents/skills/gamma", "gamma");
  const fs::path config = h / ".codex/config.toml";
  const std::string config_before = "# by hand\nmodel = \"o4-mini\"\n";
  write_file(config, config_before);
  ASSERT_EQ(home.run({"library", "list", "--issuer", kTestIssuer}).status, 0);
  const fs::path profile = home.local_app_data() / "kestrom" / "default";
  const std::vector<std::string> disable = {"library", "agent", "disable", "codex", "gamma"};
  {
    SCOPED_TRACE("full");
    disk.fill();
    const BinaryRun off = home.run(disable);
    EXPECT_EQ(off.status, 2) << off.out << off.err;
    EXPECT_NE(off.err.find(" is full"), std::string::npos) << off.err;
    EXPECT_NE(off.err.find(h.string() + "/"), std::string::npos) << off.err;
    EXPECT_NE(off.err.find("free some space on that disk and run the command again"),
              std::string::npos)
        << off.err;
    EXPECT_EQ(read_file(config), config_before);
    EXPECT_EQ(state_integrity_check(profile / "state.sqlite3"), "ok");
    disk.free();
  }
  {
    SCOPED_TRACE("read-only");
    ReadOnlyFolder codex(h / ".codex");
    ASSERT_TRUE(codex.read_only()) << codex.why_not();
    const BinaryRun off = home.run(disable);
    EXPECT_EQ(off.status, 2) << off.out << off.err;
    EXPECT_EQ(off.err, "kestrom: " + (h / ".codex").string() +
                           " is on a disk mounted read-only, so Codex's settings were left as they "
                           "were. Nothing was lost: make that disk writable and run the command "
                           "again.\n");
    EXPECT_EQ(read_file(config), config_before);
    EXPECT_EQ(state_integrity_check(profile / "state.sqlite3"), "ok");
  }
  const BinaryRun off = home.run(disable);
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(off.out, "Disabled Codex for gamma.\nRestart Codex.\n");
  EXPECT_EQ(read_file(config), config_before + "\n[[skills.config]]\npath = \"" +
                                   (h / ".agents/skills/gamma/SKILL.md").string() +
                                   "\"\nenabled = false\n");
  EXPECT_EQ(home.run({"library", "recovery"}).out, "No interrupted library changes\n");
  for (const auto& entry : fs::recursive_directory_iterator(profile / "library/journals")) {
    ADD_FAILURE() << "left in the journals: " << entry.path();
  }
  for (const auto& entry : fs::directory_iterator(h / ".codex")) {
    EXPECT_EQ(entry.path().filename(), "config.toml") << entry.path();
  }
  EXPECT_EQ(state_integrity_check(profile / "state.sqlite3"), "ok");
  (void)home.run({"rpc", "service.stop"});
  EXPECT_TRUE(host_lock_wait_free(profile));
}

}  // namespace
}  // namespace kestrom::tests
