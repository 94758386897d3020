// The command line as people and scripts meet it: the real binary, its streams and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_run.hpp"
#include "source_commit.hpp"

namespace kestrom::tests {
namespace {

using Args = std::vector<std::string>;

// The escape sequences are spelled out here instead of being taken from the program, so a colour
// that changes there makes a test fail.
const std::string kRed = "\x1b[31m";
const std::string kCyan = "\x1b[36m";
const std::string kYellow = "\x1b[33m";
const std::string kReset = "\x1b[0m";

// std::filesystem::is_empty throws when the folder does not exist, so the tests that call this
// rely on the home having its data folder from the start. A missing folder is a failed test, not
// an empty one.
bool folder_is_empty(const std::filesystem::path& folder) {
  return std::filesystem::is_empty(folder);
}

// GoogleTest builds a new fixture for every TEST_F, while the runs inside one test share the same
// home. Files left by one run are therefore there for the next run of that test.
class Binary : public ::testing::Test {
 protected:
  BinaryHome home;
};

TEST_F(Binary, VersionForms) {
  // The commit is asked for when the test runs, so the expected text needs no edit after a commit.
  // The version and the target are literals and have to be changed by hand.
  const std::string commit = source_commit();
  const std::string lifecycle_line =
      "kestrom 0.2.36 (x86_64-unknown-linux-gnu, commit " + commit + ", preview)\n";
  // The comparison is byte for byte, so the order of the keys, the lack of spaces and the single
  // newline at the end are all part of what scripts can rely on.
  const std::string lifecycle_json = R"({"ok":true,"result":{"commit":")" + commit +
                                     R"(","preview":true,"target":"x86_64-unknown-linux-gnu",)"
                                     R"("version":"0.2.36"},"schema":"kestrom.cli.preview.v0"})"
                                     "\n";
  struct Case {
    Args arguments;
    std::string out;
  };
  // The word `version` and the option `--version` give different answers: only the option names
  // target and commit. With the option, `--json` may stand before or after it.
  const Case cases[] = {
      {{"version"}, "kestrom 0.2.36 (engine preview)\n"},
      {{"--json", "version"},
       R"({"ok":true,"result":{"preview":true,"version":"0.2.36"},"schema":"kestrom.cli.preview.v0"})"
       "\n"},
      {{"--version"}, lifecycle_line},
      {{"-V"}, lifecycle_line},
      {{"--version", "--json"}, lifecycle_json},
      {{"--json", "-V"}, lifecycle_json},
  };
  for (const auto& c : cases) {
    const BinaryRun run = home.run(c.arguments);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

TEST_F(Binary, VersionWithAnotherOptionIsAParserFailure) {
  const BinaryRun run = home.run({"--version", "--verbose"});
  // Together with an option other than --json, --version loses its special meaning and reaches the
  // ordinary parser, which does not know it. That is why the message names --version and not
  // --verbose.
  EXPECT_EQ(run.err, "kestrom: unknown option --version\n");
  EXPECT_EQ(run.status, 2);
}

TEST_F(Binary, JsonUsageErrorIsOneEnvelopeOnStandardOutput) {
  const BinaryRun run = home.run({"--json", "--name"});
  EXPECT_EQ(run.out,
            R"({"error":{"code":"invalid_input","host":null,"message":"--name needs a value",)"
            R"("recorded":null},"ok":false,"schema":"kestrom.cli.preview.v0"})"
            "\n");
  // In a JSON run the error belongs on standard output, so a script has one stream to parse.
  // Standard error has to stay empty, even though the status is still that of a usage error.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 2);
  // "--json" as an option's value still makes the run a JSON run.
  const BinaryRun value = home.run({"sync", "enroll", "--display-name", "--json"});
  // Only the start is compared, which leaves the wording of the message free. What matters is that
  // an envelope comes out at all.
  EXPECT_TRUE(value.out.starts_with(R"({"error":{"code":"invalid_input")")) << value.out;
  EXPECT_EQ(value.err, "");
}

TEST_F(Binary, TokensAndOptionValuesAreNeverEchoed) {
  const std::string refusal =
      "kestrom: Do not pass pull tokens on the command line. Use KESTROM_PULL_TOKEN, --token-file "
      "<path> or --token-stdin.\n";
  // The three forms are a value joined by "=", a value as the next word after a command, and a
  // JSON run. The last one reports on standard output, so both streams are searched for the value.
  for (const Args& a :
       {Args{"--token=abc"}, Args{"pull", "--token", "abc"}, Args{"--json", "--token=abc"}}) {
    const BinaryRun run = home.run(a);
    EXPECT_EQ(run.out.find("abc"), std::string::npos);
    EXPECT_EQ(run.err.find("abc"), std::string::npos);
    EXPECT_EQ(run.status, 2);
  }
  EXPECT_EQ(home.run({"--token=abc"}).err, refusal);
  // For an unknown option the name is kept as a help to the reader, and what follows "=" is
  // replaced: --name=x is shown as --name=<redacted>.
  EXPECT_EQ(home.run({"--name=x"}).err, "kestrom: unknown option --name=<redacted>\n");
  // Here the token stands where a command word is expected, and the message about an unknown
  // command quotes such words. A word like `frobnicate` is quoted as typed, but one shaped like a
  // token is replaced, while `sync` before it stays readable.
  const BinaryRun token_word = home.run({"sync", "kestrom_pull_0123456789abcdef"});
  EXPECT_EQ(token_word.err.find("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token_word.err.find("\"kestrom sync <redacted>\""), std::string::npos);
}

TEST_F(Binary, UnknownAndMisusedCommandsStartNoHost) {
  // Two different mistakes: a word that is no command, and a known command without its argument.
  // The first points to the help of the group, `kestrom sync --help`, the second to the help of
  // the command itself.
  const BinaryRun unknown = home.run({"sync", "frobnicate"});
  EXPECT_EQ(unknown.err,
            "kestrom: there is no command \"kestrom sync frobnicate\". Run `kestrom sync --help` "
            "for help.\n");
  EXPECT_EQ(unknown.status, 2);
  const BinaryRun usage = home.run({"sync", "history"});
  EXPECT_EQ(
      usage.err,
      "kestrom: Usage: kestrom sync history <skill-id>. Details: kestrom sync history --help\n");
  EXPECT_EQ(usage.status, 2);
  // No profile folder, no host.lock, no host.log: nothing was started for either.
  EXPECT_TRUE(folder_is_empty(home.local_app_data()));
}

TEST_F(Binary, HelpBannerAndFullListing) {
  const BinaryRun banner = home.run({"help"});
  EXPECT_TRUE(banner.out.starts_with(
      "kestrom keeps your AI agent skills in sync across your computers.\n\nGet started:\n"));
  EXPECT_EQ(banner.status, 0);
  // No arguments, `help` and `-h` have to give the same bytes, so the banner's text is checked
  // once and the others are compared with it.
  EXPECT_EQ(home.run({}).out, banner.out);
  EXPECT_EQ(home.run({"-h"}).out, banner.out);

  const BinaryRun all = home.run({"help", "all"});
  EXPECT_EQ(all.status, 0);
  std::size_t rows = 0;
  // A row counts only where a line begins with two spaces and the program's name, so the name
  // inside a description adds nothing. Searching on from at + 1 steps past the newline just found
  // and cannot skip the next row, which has a newline of its own.
  for (auto at = all.out.find("\n  kestrom "); at != std::string::npos;
       at = all.out.find("\n  kestrom ", at + 1)) {
    ++rows;
  }
  // 106 rows of the command table and the 5 lines of the installation block.
  EXPECT_EQ(rows, 106u + 5u);
  // The heading is followed directly by its first row, so the newline that ends the heading is
  // also the one the count above needs for that row.
  EXPECT_NE(all.out.find("\nInstallation:\n  kestrom --version\n"), std::string::npos);

  const BinaryRun json = home.run({"--json", "help"});
  EXPECT_TRUE(json.out.starts_with(R"({"ok":true,"result":{"usage":"kestrom keeps your AI agent)"));
  EXPECT_TRUE(json.out.ends_with(R"("},"schema":"kestrom.cli.preview.v0"})"
                                 "\n"));
}

TEST_F(Binary, ServiceFront) {
  const BinaryRun summary = home.run({"service"});
  EXPECT_TRUE(summary.out.starts_with("Background sync keeps your chosen skills up to date."));
  EXPECT_TRUE(summary.out.ends_with("\nMore: kestrom service --help\n"));
  EXPECT_EQ(summary.status, 0);
  // `service` has its own front with its own wording: a second `help` is taken as an unknown
  // service command, not as a request for help.
  const BinaryRun help_help = home.run({"service", "help", "help"});
  EXPECT_EQ(help_help.err, "kestrom: unknown service command. Run `kestrom service --help`.\n");
  EXPECT_EQ(help_help.status, 2);
  const BinaryRun profile = home.run({"service", "status", "--profile", "Work"});
  // "Work" has an allowed length, so it is the capital W alone that is refused. Names are not
  // turned into lowercase for the caller.
  EXPECT_EQ(profile.err, "kestrom: profile 'Work' must be 1-32 lowercase letters, digits or '-'\n");
  EXPECT_EQ(profile.status, 2);
  const BinaryRun no_home =
      home.run({"service", "status"}, OutputTarget::Pipes, {.set = {}, .unset = {"HOME"}});
  EXPECT_EQ(no_home.err, "kestrom: the home folder is not set\n");
  EXPECT_EQ(no_home.status, 2);
  // Help never needs the environment.
  const BinaryRun help_without_home =
      home.run({"service", "--help"}, OutputTarget::Pipes, {.set = {}, .unset = {"HOME"}});
  EXPECT_EQ(help_without_home.status, 0);
  EXPECT_TRUE(help_without_home.out.starts_with("Background sync keeps"));
}

TEST_F(Binary, GuidedCommandsOffATerminalRefuseBeforeAnyHost) {
  for (const Args& a : {Args{"sync", "add"}, Args{"onboard"}}) {
    const BinaryRun run = home.run(a);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(a) << run.err;
    // The text begins with a space because the words before it differ between the two commands.
    EXPECT_NE(run.err.find(" needs an interactive terminal (no --json)."), std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(folder_is_empty(home.local_app_data()));
}

TEST_F(Binary, DispatcherRefusalsComeBeforeAnyHost) {
  struct Case {
    Args arguments;
    std::string err;
  };
  // Most of these rows use an option that exists but belongs to another command, so the answer
  // explains where it belongs instead of calling it unknown. `reset --json` expects an empty
  // standard error because its refusal goes into the JSON envelope, which is looked at after the
  // loop.
  const Case cases[] = {
      {{"runtime", "status", "--use-installed"},
       "kestrom: --use-installed and --expect-runtime are only for runtime ensure\n"},
      {{"runtime", "ensure", "--use-installed", "--fresh-start"},
       "kestrom: --fresh-start and --remove-binary are only for self uninstall\n"},
      {{"pull", "--fresh-start"},
       "kestrom: --fresh-start and --remove-binary are only for self uninstall\n"},
      {{"reset", "--json"}, ""},
      {{"devices", "--state", "/tmp/x"},
       "kestrom: --state selects a local engine directory; account and sync commands use "
       "--profile-dir\n"},
      {{"sync", "once", "--passphrase-fd", "3"},
       "kestrom: --passphrase-fd is only for auth unlock\n"},
      {{"serve", "--temporary", "--supervised"},
       "kestrom: --supervised is not for temporary hosts\n"},
      {{"runtime", "frobnicate"},
       "kestrom: there is no command \"kestrom runtime frobnicate\". Run `kestrom runtime --help` "
       "for help.\n"},
  };
  for (const auto& c : cases) {
    const BinaryRun run = home.run(c.arguments);
    EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(run.status, 2);
  }
  EXPECT_NE(
      home.run({"reset", "--json"}).out.find("reset asks for confirmation; it has no --json mode"),
      std::string::npos);
  EXPECT_TRUE(folder_is_empty(home.local_app_data()));
}

TEST_F(Binary, ColourOnlyOnATerminal) {
  // On a terminal the error line is looked for in `out`, although the same message is found in
  // `err` when the streams are pipes.
  const BinaryRun terminal = home.run({"--name=x"}, OutputTarget::Terminal);
  EXPECT_NE(terminal.out.find(kRed + "kestrom: unknown option --name=<redacted>" + kReset),
            std::string::npos)
      << terminal.out;
  EXPECT_EQ(terminal.status, 2);
  const BinaryRun help = home.run({"help"}, OutputTarget::Terminal);
  EXPECT_TRUE(help.out.starts_with(kCyan + "kestrom keeps your AI agent skills")) << help.out;
  EXPECT_NE(help.out.find(kCyan + "Get started:" + kReset), std::string::npos);
  // The terminal turns each newline into "\r\n", so the expected row ends that way. No escape
  // sequence may stand before or inside it.
  EXPECT_NE(help.out.find("\n  kestrom onboard         Set up private sync\r\n"), std::string::npos)
      << "rows of a help text are plain";
  // A bare `kestrom` on a terminal of a profile that is set up shows the banner; JSON is written
  // as it is, never styled.
  const std::filesystem::path profile = home.local_app_data() / "kestrom" / "default";
  std::filesystem::create_directories(profile);
  // Opening the stream is what creates the file. It stays empty, and its presence is enough for
  // this check.
  std::ofstream(profile / "state.sqlite3").flush();
  EXPECT_EQ(home.run({}, OutputTarget::Terminal).out, help.out);
  // The profile is taken away again so that the runs below start from a home without one.
  std::filesystem::remove_all(home.local_app_data() / "kestrom");
  const BinaryRun json = home.run({"--json"}, OutputTarget::Terminal);
  EXPECT_TRUE(json.out.starts_with(R"({"ok":true,"result":{"usage":"kestrom keeps)")) << json.out;

  // Each setting has to switch colour off by itself. NO_COLOR is given an empty value here, so
  // being set is what counts, not what it holds.
  const BinaryEnvironment opt_outs[] = {
      {.set = {{"NO_COLOR", ""}}, .unset = {}},
      {.set = {{"TERM", "dumb"}}, .unset = {}},
      {.set = {{"CLICOLOR", "0"}}, .unset = {}},
  };
  for (const auto& environment : opt_outs) {
    const BinaryRun plain = home.run({"--name=x"}, OutputTarget::Terminal, environment);
    // This looks for the escape character itself, so a sequence of another kind would be noticed
    // as well as a colour.
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("kestrom: unknown option --name=<redacted>"), std::string::npos);
  }
  const BinaryRun no_term =
      home.run({"--name=x"}, OutputTarget::Terminal, {.set = {}, .unset = {"TERM"}});
  // A missing TERM is not treated like TERM=dumb: the terminal still gets its colours.
  EXPECT_NE(no_term.out.find(kRed), std::string::npos);
  // Forcing colour never reaches a stream that is not a terminal.
  const BinaryRun forced =
      home.run({"--name=x"}, OutputTarget::Pipes, {.set = {{"CLICOLOR_FORCE", "1"}}, .unset = {}});
  EXPECT_EQ(forced.err.find('\x1b'), std::string::npos);
}

TEST_F(Binary, TextFromOutsideCannotDriveTheTerminal) {
  const BinaryRun run = home.run({"sync", "\x1b[2J\u202eevil\t"}, OutputTarget::Terminal);
  EXPECT_NE(run.out.find("\"kestrom sync \\u{1b}[2J\\u{202e}evil\\t\""), std::string::npos)
      << run.out;
  // The error line is coloured on a terminal, so escape characters as such are expected. Only the
  // sequence that came from the argument must be absent.
  EXPECT_EQ(run.out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(run.out.find("\u202e"), std::string::npos);
}

TEST_F(Binary, ClosedReaderIsSilentAndKeepsTheStatus) {
  // This is the case of a reader that stops early, as in a pipe to `head`. Death by SIGPIPE or a
  // complaint about the failed write would show up in the status or on standard error.
  const BinaryRun help = home.run({"help", "all"}, OutputTarget::ClosedPipe);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  const BinaryRun failing = home.run({"--json", "--name"}, OutputTarget::ClosedPipe);
  EXPECT_EQ(failing.err, "");
  // The envelope could not be delivered, yet the usage error keeps its status 2, and it is not
  // repeated on standard error.
  EXPECT_EQ(failing.status, 2);
}

// Any other failed write of the output is an internal failure, with its status and its words,
// whether the run printed text or its JSON envelope.
TEST_F(Binary, OtherWriteFailuresAreInternalFailures) {
  // One run prints text and one prints JSON. The message is expected on standard error for both,
  // because standard output is the stream that just failed.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"help", "all"}, std::vector<std::string>{"version", "--json"}}) {
    const BinaryRun run = home.run(arguments, OutputTarget::FullDevice);
    // A full device changes the status to 1, unlike a closed reader, which leaves it as it was. A
    // script that saves the output can so tell that the file is incomplete.
    EXPECT_EQ(run.status, 1) << arguments[0];
    EXPECT_TRUE(run.err.starts_with("kestrom: something went wrong: write CLI output: "))
        << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kestrom::tests
