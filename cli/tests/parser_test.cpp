/*
 * Checks how an argument list becomes a command line of words, flags and typed values, or a single
 * input error. Most tests are tables that run through parse_failure, which turns a success into
 * "<parsed>" so that one string comparison covers both outcomes. They cover what each option
 * accepts as a value, which commands an option belongs to and what a message must not repeat. The
 * last tests take the result further, to the error for an unknown command, the host options and
 * absolute paths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse/command_line.hpp"

namespace kestrom::cli {
namespace {

using Args = std::vector<std::string>;

// Every failure that passes through here is also checked to be of the Input kind, so the tables
// need to compare only the message.
std::string parse_failure(const Args& arguments) {
  auto line = parse_command_line(arguments);
  if (line) return "<parsed>";
  EXPECT_EQ(line.error().kind(), core::LibraryErrorKind::Input);
  return line.error().message();
}

TEST(Parser, NoArgumentsGiveTheDefaults) {
  auto line = parse_command_line({});
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->words.empty());
  EXPECT_EQ(line->profile, "default");
  // state and name are tested for presence, not content: an empty value given by the user would
  // count as set.
  EXPECT_FALSE(line->json || line->help || line->state || line->name);
}

TEST(Parser, ValueOptionsTakeTheNextArgumentVerbatim) {
  // "--jsonish" only begins like an option of the program, so it is accepted as the value of
  // --name and does not switch on json. "-x" is likewise taken as the value of --into.
  auto line = parse_command_line({"sync", "keep-both", "op", "--name", "--jsonish", "--into", "-x",
                                  "--display-name", "a", "--display-name", "b"});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->name, "--jsonish");
  EXPECT_FALSE(line->json);
  EXPECT_EQ(line->into, "-x");
  EXPECT_EQ(line->display_name, "b");  // the later value wins
  EXPECT_EQ(line->words, (Args{"sync", "keep-both", "op"}));
}

TEST(Parser, WordsAndFlags) {
  auto line = parse_command_line({"-x", "-", "", "-h", "--verbose", "--help"});
  ASSERT_TRUE(line.has_value());
  // An unknown argument with a single dash, a lone dash and an empty argument are all words. Only
  // unknown arguments with two dashes are refused.
  EXPECT_EQ(line->words, (Args{"-x", "-", ""}));
  EXPECT_TRUE(line->help);
  EXPECT_TRUE(line->verbose);
}

TEST(Parser, ValueRules) {
  struct Case {
    Args arguments;
    std::string failure;  // empty: parses
  };
  // The session may be empty, but the cursor must be an unsigned 64-bit number, with a plus sign
  // allowed. 18446744073709551616 is 2^64, one too many, while 18446744073709551615 still fits a
  // generation. The descriptor is a signed 32-bit number, so -2147483648 parses and 2147483648
  // does not. The whole text has to be a number, which rules out "1x", and "+-3" has one sign too
  // many.
  const Case cases[] = {
      {{"events", "--since", ":42"}, ""},
      {{"events", "--since", "s:+7"}, ""},
      {{"events", "--since", "abc"}, "--since is <session>:<cursor>"},
      {{"events", "--since", "s:"}, "--since is <session>:<cursor>"},
      {{"events", "--since", "s:+"}, "--since is <session>:<cursor>"},
      {{"events", "--since", "s:18446744073709551616"}, "--since is <session>:<cursor>"},
      {{"runtime", "return", "--wait-seconds", "-1"}, "--wait-seconds needs a number"},
      {{"runtime", "return", "--wait-seconds", ""}, "--wait-seconds needs a number"},
      {{"runtime", "return", "--wait-seconds", "1x"}, "--wait-seconds needs a number"},
      {{"runtime", "ensure", "--expect-generation", "18446744073709551615"}, ""},
      {{"runtime", "ensure", "--expect-generation", "18446744073709551616"},
       "--expect-generation needs a number"},
      {{"auth", "unlock", "--passphrase-fd", "-1"}, ""},
      {{"auth", "unlock", "--passphrase-fd", "-2147483648"}, ""},
      {{"auth", "unlock", "--passphrase-fd", "2147483648"}, "--passphrase-fd takes a number"},
      {{"auth", "unlock", "--passphrase-fd", "-"}, "--passphrase-fd takes a number"},
      {{"auth", "unlock", "--passphrase-fd", "+-3"}, "--passphrase-fd takes a number"},
      {{"--name"}, "--name needs a value"},
      {{"status", "--state"}, "--state needs a value"},
      // One of the program's own options is never taken as a value.
      {{"status", "--state", "--json"}, "--state needs a value"},
      {{"sync", "keep-both", "op", "--name", "--json"}, "--name needs a value"},
      {{"install", "review", "b", "--into", "--state", "s"}, "--into needs a value"},
      {{"sync", "enroll", "--display-name", "-h"}, "--display-name needs a value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_failure(c.arguments), c.failure.empty() ? "<parsed>" : c.failure)
        << ::testing::PrintToString(c.arguments);
  }
  // The table shows only that these texts parse; here the values are checked. The plus sign is
  // dropped and the cursor is 7.
  auto since = parse_command_line({"events", "--since", "s:+7"});
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(since->since, (EventsSince{"s", 7}));
  auto fd = parse_command_line({"auth", "unlock", "--passphrase-fd", "-1"});
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(fd->passphrase_fd, -1);
}

TEST(Parser, TokensAreNeverShown) {
  const std::string refusal =
      "Do not pass pull tokens on the command line. Use KESTROM_PULL_TOKEN, --token-file <path> "
      "or --token-stdin.";
  // Both spellings get advice on how to pass a token instead of the plain "unknown option" error,
  // and neither message repeats the value.
  EXPECT_EQ(parse_failure({"--token=abc"}), refusal);
  EXPECT_EQ(parse_failure({"pull", "--token", "abc"}), refusal);
  // Options take their value from the next argument only, so even a known name followed by "=" is
  // unknown. The name is shown and everything after the "=" is hidden.
  EXPECT_EQ(parse_failure({"--token-file=x"}), "unknown option --token-file=<redacted>");
  EXPECT_EQ(parse_failure({"--name=x"}), "unknown option --name=<redacted>");
  // There is no "=" to cut at here. The token prefix inside the text is enough to hide the whole
  // option.
  EXPECT_EQ(parse_failure({"--xkestrom_pull_abcdef"}), "unknown option <redacted>");
  // A bare "--" does not end the options; it is refused like any unknown one.
  EXPECT_EQ(parse_failure({"--"}), "unknown option --");
  EXPECT_EQ(parse_failure({"--version", "--json"}), "unknown option --version");
}

TEST(Parser, ResetIsAWordOnlyAfterProfileLibraryHome) {
  auto line = parse_command_line({"profile", "library-home", "--reset"});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->words, (Args{"profile", "library-home", "--reset"}));
  // "--reset" is kept as a word but is not a path, so there is no library home argument.
  EXPECT_EQ(library_home_argument(line->words), std::nullopt);
  EXPECT_EQ(library_home_argument({"profile", "library-home", "/x"}), "/x");
  // Order matters: at this point the two words that make --reset acceptable have not been read
  // yet.
  EXPECT_EQ(parse_failure({"--reset", "profile", "library-home"}), "unknown option --reset");
}

TEST(Parser, OptionScopes) {
  const std::string all =
      "--all is only available for `kestrom devices` and `kestrom library agent enable|disable`";
  const std::string pull =
      "--token-file, --token-stdin, --personal, --group and --force are only for `kestrom pull`";
  const std::string list = "--synced and --agent are only available for `kestrom library list`";
  const std::string rpc = "--list is only available for `kestrom rpc`";
  struct Case {
    Args arguments;
    std::string failure;
  };
  // --all with `library agent enable` needs an agent after it, so "enable claude --all" passes and
  // "enable --all" is refused. --list is the reverse: it stands with `rpc` alone, and a method
  // name such as "x" makes it an error. The word "help" lifts the scope rules just as --help does.
  const Case cases[] = {
      {{"devices", "--all"}, ""},
      {{"library", "agent", "enable", "claude", "--all"}, ""},
      {{"library", "agent", "disable", "claude", "x", "--all"}, ""},
      {{"library", "agent", "enable", "--all"}, all},
      {{"sync", "once", "--all"}, all},
      {{"pull", "--force"}, ""},
      {{"sync", "once", "--force"}, pull},
      {{"sync", "--token-stdin"}, pull},
      {{"pull", "--synced"}, list},
      {{"library", "list", "--agent", "claude", "--synced"}, ""},
      {{"rpc", "--list"}, ""},
      {{"rpc", "x", "--list"}, rpc},
      // A help request skips the scope rules, but not the failures of the options themselves.
      {{"sync", "once", "--all", "--help"}, ""},
      {{"sync", "once", "--all", "help"}, ""},
      {{"--help", "--bogus"}, "unknown option --bogus"},
      {{"--help", "--wait-seconds", "x"}, "--wait-seconds needs a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_failure(c.arguments), c.failure.empty() ? "<parsed>" : c.failure)
        << ::testing::PrintToString(c.arguments);
  }
}

TEST(Parser, UnknownCommandNamesTheWordsAndAHint) {
  // "sync" is a known command, so the hint points to its own help. An unknown first word gets the
  // general help.
  EXPECT_EQ(unknown_command_error({"sync", "frobnicate"}).message(),
            "there is no command \"kestrom sync frobnicate\". Run `kestrom sync --help` for help.");
  EXPECT_EQ(unknown_command_error({"frobnicate"}).message(),
            "there is no command \"kestrom frobnicate\". Run `kestrom help` for help.");
  // Words are hidden by the same rule as options: one that looks like a token disappears whole,
  // and "--a=b" loses only the part after the "=".
  EXPECT_EQ(unknown_command_error({"sync", "kestrom_pull_secret", "--a=b"}).message(),
            "there is no command \"kestrom sync <redacted> --a=<redacted>\". Run `kestrom sync "
            "--help` for help.");
}

TEST(Parser, HostOptionsAndAbsolutePaths) {
  auto line =
      parse_command_line({"--profile", "w", "--profile-dir", "/p", "--issuer", "https://x"});
  ASSERT_TRUE(line.has_value());
  const HostOptions options = host_options_from_command(*line);
  EXPECT_EQ(options.profile, "w");
  EXPECT_EQ(options.profile_dir, "/p");
  EXPECT_EQ(options.issuer, "https://x");
  // An option that was not given stays absent and is not filled with a default here.
  EXPECT_FALSE(options.library_home.has_value());
  EXPECT_EQ(absolute_path_arg("/abs/x").value(), "/abs/x");
  // A relative path is completed from the working directory, which differs between runs, so only
  // the two ends of the result are compared.
  const auto relative = absolute_path_arg("rel/x");
  ASSERT_TRUE(relative.has_value());
  EXPECT_TRUE(relative->starts_with("/"));
  EXPECT_TRUE(relative->ends_with("/rel/x"));
}

}  // namespace
}  // namespace kestrom::cli
