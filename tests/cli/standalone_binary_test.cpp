// The standalone commands of the real binary: folder checks and the refusals that come before a
// state folder is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_run.hpp"
#include "test_files.hpp"

namespace kestrom::tests {
namespace {

using Args = std::vector<std::string>;

// 52 bytes: the demo skill.
class Standalone : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so folder names such as "s" can be reused without one
  // test seeing another's state.
  BinaryHome home;
};

TEST_F(Standalone, ValidateReportsTheBundle) {
  // Guards the literal 52 in the expectations below: if the demo skill's text changes, this fails
  // first and points at the cause.
  ASSERT_EQ(kDemoSkill.size(), 52u);
  const auto d = home.root() / "d";
  write_file(d / "SKILL.md", kDemoSkill);
  const BinaryRun run = home.run({"validate", d.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = run.out;
  EXPECT_TRUE(lines.starts_with("valid kestrom.bundle.v1: 1 file, 52 bytes\nbundle hash "))
      << lines;
  EXPECT_TRUE(
      lines.ends_with("\nnote: executable flags are the files' execute bits on this filesystem\n"))
      << lines;
  // Three newlines mean exactly the count line, the hash line and the note. The hash value itself
  // is not compared.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);

  const BinaryRun json = home.run({"validate", d.string(), "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The canonical manifest is JSON carried as a string inside the JSON reply, so its own quotes
  // arrive escaped with backslashes.
  EXPECT_NE(json.out.find("\"canonical\":\"{\\\"format\\\":\\\"kestrom.bundle.v1\\\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"ignored\":[]"), std::string::npos) << json.out;
  // The comma closes the number: "bytes":520 would not match.
  EXPECT_NE(json.out.find("\"bytes\":52,"), std::string::npos) << json.out;
}

TEST_F(Standalone, ValidateOfAMissingFolderIsAnInputError) {
  // The failure leaves standard output empty, so a script reading it never takes an error for a
  // report.
  const BinaryRun run = home.run({"validate", (home.root() / "none").string()});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(run.out.empty());
}

TEST_F(Standalone, DoctorChecksAFolderAsALibraryLocation) {
  const auto folder = home.root() / "library";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // Owner and group are those of the test process, which creates the folder; the mode is the one
  // set by chmod above.
  const std::string access =
      "owner " + std::to_string(::getuid()) + " group " + std::to_string(::getgid()) + " mode 0700";
  const BinaryRun run = home.run({"doctor", folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The filesystem type depends on the machine running the test, so the text is checked by its
  // start and end, and the JSON search below stops at the opening quote of that value.
  EXPECT_TRUE(run.out.starts_with("filesystem: ")) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nlibrary root: supported\naccess: " + access +
                                "\nexecutable bit on disk: true\n"))
      << run.out;
  // Four lines: filesystem, library root, access and executable bit. Together with the prefix and
  // suffix this rules out extra lines between them.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4);
  const BinaryRun json = home.run({"doctor", folder.string(), "--json"});
  EXPECT_NE(
      json.out.find(R"({"access":")" + access + R"(","executableBitOnDisk":true,"filesystem":")"),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("libraryRoot":"supported"})"), std::string::npos);

  const BinaryRun missing = home.run({"doctor", (home.root() / "none").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_FALSE(missing.err.empty());
}

TEST_F(Standalone, AFolderThisEngineMayNotServeIsRefusedBeforeItIsOpened) {
  const auto state = home.root() / "s";
  // A well-formed id of 64 hexadecimal digits that stands for an engine other than the binary
  // under test, so the selection below points elsewhere.
  const std::string other = "sha256:" + std::string(64, 'a');
  // A selection is written under the folder's config lock, which stays beside it.
  write_file(state / "config.lock", "");
  write_file(state / "runtime" / "selection.json",
             "{\n  \"build\": null,\n  \"executable\": \"/opt/other/kestrom\",\n"
             "  \"followInstalled\": false,\n  \"generation\": 1,\n  \"previous\": null,\n"
             "  \"runtimeId\": \"" +
                 other + "\",\n  \"schema\": 1,\n  \"selectedAt\": 1700000000\n}");
  const std::string want = "kestrom: not_selected: " + state.string() +
                           " is managed by its selected engine " + other +
                           " (/opt/other/kestrom); run this command with that engine, or use the "
                           "profile's commands (--profile-dir) so its host does the work\n";
  // Commands that read and commands that may write are both here, since the selection blocks them
  // alike: the same message, status 7 and nothing on standard output.
  const Args commands[] = {
      {"roots", "list", "--state", state.string()},
      {"recover", "--state", state.string()},
      {"status", "--state", state.string()},
      {"library", "scan", home.root().string(), "--state", state.string()},
  };
  for (const auto& arguments : commands) {
    const BinaryRun run = home.run(arguments);
    EXPECT_EQ(run.status, 7) << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.err, want);
    EXPECT_TRUE(run.out.empty());
  }
  // No database was made by any of the four commands, which shows that the refusal came before the
  // state was opened.
  EXPECT_FALSE(std::filesystem::exists(state / "state.sqlite3"));
}

TEST_F(Standalone, RefusalsComeBeforeTheStateFolderIsTouched) {
  const std::string state = (home.root() / "s").string();
  struct Case {
    Args arguments;
    std::string err;
  };
  // r, f, p, r1 and b need not exist: a wrong or missing option is reported before they are looked
  // up. The "ON" case shows that the value is case-sensitive.
  const Case cases[] = {
      {{"library", "set-executable", "r", "f", "p", "maybe", "--state", state},
       "kestrom: expected on or off, not maybe\n"},
      {{"library", "set-executable", "r", "f", "p", "ON", "--state", state},
       "kestrom: expected on or off, not ON\n"},
      {{"library", "export", "r", "f", "--state", state}, "kestrom: --to <dir> is required\n"},
      {{"roots", "rebind", "r1", "--state", state}, "kestrom: --path <dir> is required\n"},
      {{"install", "review", "b", "--state", state}, "kestrom: --into <dir> is required\n"},
  };
  for (const auto& c : cases) {
    const BinaryRun run = home.run(c.arguments);
    EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(run.status, 2);
    // Checked inside the loop so that a folder made by one case is blamed on that case, and so
    // each case starts with no state.
    EXPECT_FALSE(std::filesystem::exists(state));
  }
}

TEST_F(Standalone, EmptyStatesAndTheClaimOfAScan) {
  const std::string state = (home.root() / "s").string();
  const auto root = home.root() / "r";
  std::filesystem::create_directories(root);
  struct Case {
    Args arguments;
    std::string out;
  };
  // All cases share one state path and run in order. The `roots list` cases come first because
  // their text expects no state there, ahead of the scan and recovery commands.
  const Case cases[] = {
      // Nothing is there yet: a command that only reads creates nothing.
      {{"roots", "list", "--state", state},
       "There is no kestrom state at " + state + "; nothing was created.\n"},
      {{"roots", "list", "--state", state, "--json"},
       R"({"ok":true,"result":{"roots":[]},"schema":"kestrom.cli.preview.v0"})"
       "\n"},
      {{"library", "scan", root.string(), "--state", state}, "No skill folders.\n"},
      {{"recover", "--state", state}, "Nothing to recover.\n"},
      {{"recover", "--state", state, "--json"},
       R"({"ok":true,"result":{"recovered":[],"recoveryRequired":[]},)"
       R"("schema":"kestrom.cli.preview.v0"})"
       "\n"},
      {{"status", "--state", state}, "State " + state + "\n"},
      {{"status", "--state", state, "--json"},
       R"({"ok":true,"result":{"operations":[]},"schema":"kestrom.cli.preview.v0"})"
       "\n"},
      {{"library", "scan", root.string(), "--state", state, "--json"},
       R"({"ok":true,"result":{"skills":[]},"schema":"kestrom.cli.preview.v0"})"
       "\n"},
  };
  // Empty results are successes: each case exits 0, and the JSON forms give empty arrays rather
  // than leaving the keys out.
  for (const auto& c : cases) {
    const BinaryRun run = home.run(c.arguments);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.arguments) << run.err;
    EXPECT_EQ(run.status, 0);
  }
  // The scan claimed the root folder beside the profiles, and let it go when it ended.
  EXPECT_TRUE(std::filesystem::is_directory(home.local_app_data() / "kestrom" / ".claims"));
  // There is no fallback to a default state folder: without --state the command stops with status
  // 2.
  const BinaryRun without_state = home.run({"roots", "list"});
  EXPECT_EQ(without_state.err, "kestrom: this standalone command requires --state <dir>\n");
  EXPECT_EQ(without_state.status, 2);
}

}  // namespace
}  // namespace kestrom::tests
