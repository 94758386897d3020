/*
 * Checks how the command line answers help requests and refuses malformed commands, by comparing
 * the exact text a user would see. Arguments pass through `parse_command_line` and `render_help`,
 * whose answer is help output, a failure, or "not help", meaning the command may run. Small
 * helpers at the top unwrap those three outcomes, so a test reads as arguments in, text out. Some
 * tests walk the command table itself and build arguments from its rows, while others pin the
 * wording and row counts of listings, which have to change together with the table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "help/help.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {
namespace {

using Args = std::vector<std::string>;

// Callers pass only arguments that the parser accepts, because the parsed line is dereferenced
// right after the check. Parse failures are therefore outside what these tests can look at.
HelpAnswer help_of(const Args& arguments) {
  auto line = parse_command_line(arguments);
  EXPECT_TRUE(line.has_value()) << ::testing::PrintToString(arguments);
  return render_help(*line);
}

// Besides returning the text, this checks that the structured value repeats it under "usage", so
// tests that go through here also cover what the JSON form is built from.
std::string help_text_of(const Args& arguments) {
  HelpAnswer answer = help_of(arguments);
  auto* output = std::get_if<CommandOutput>(&answer);
  // The marker is returned instead of failing here, so the caller's comparison fails and shows it
  // beside the expected text.
  if (output == nullptr) return "<no help output>";
  EXPECT_EQ(output->value.find("usage")->as_string(), output->text);
  return output->text;
}

// Failures have to be of the Input kind. The marker for a missing failure begins with "<", and
// tests that don't care about the wording rely on that: a result not starting with "<" means some
// failure was reported.
std::string help_failure_of(const Args& arguments) {
  HelpAnswer answer = help_of(arguments);
  auto* error = std::get_if<core::LibraryError>(&answer);
  if (error == nullptr) return "<no failure>";
  EXPECT_EQ(error->kind(), core::LibraryErrorKind::Input);
  return error->message();
}

// True when the arguments are neither a help request nor a usage error, so it doubles as the check
// that a command line passes the usage rules.
bool is_not_help(const Args& arguments) {
  return std::holds_alternative<HelpNotHelp>(help_of(arguments));
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". Needles in the listing tests begin with a line break, which makes this a count
// of lines with a given start.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// These totals tie in with the full listing below, where 26 everyday and 80 advanced rows make up
// the 106. Adding or removing a command means changing the numbers in both tests.
TEST(Help, TablesHoldTheirRows) {
  EXPECT_EQ(command_table().size(), 106u);
  EXPECT_EQ(everyday_table().size(), 26u);
  EXPECT_EQ(group_table().size(), 8u);
}

// A well-formed id, which every id argument takes.
const std::string kAnId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A row's name words followed by a well-formed id in each required positional place; the
// placeholders of those places (without a literal word beside one, as in "<to>|local").
struct RowWords {
  Args words;
  // Index in `words` of the first positional argument, equal to the number of words in the name.
  // Placeholder i belongs to `words[first_argument + i]`, which holds because both lists grow
  // together.
  std::size_t first_argument = 0;
  std::vector<std::string> placeholders;
};
RowWords row_words_with_ids(const CommandRow& row) {
  RowWords out;
  const std::string name(row.name);
  // For "sync history" the first pass pushes "sync" and moves to position 5; the second finds no
  // space, pushes the rest and sets the position to npos, which ends the loop.
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::size_t space = name.find(' ', at);
    out.words.push_back(name.substr(at, space == std::string::npos ? space : space - at));
    at = space == std::string::npos ? space : space + 1;
  }
  out.first_argument = out.words.size();
  const std::string usage(row.usage);
  for (std::size_t at = 0; at < usage.size();) {
    std::size_t space = usage.find(' ', at);
    if (space == std::string::npos) space = usage.size();
    const std::string word = usage.substr(at, space - at);
    // Reading stops at the first option, since the usage is split on spaces alone: "[--profile
    // <name>]" would become two words, and "<name>]" would be taken for a required argument.
    if (word.starts_with("-") || word.starts_with("[--")) break;
    // Optional places are skipped but reading goes on. For "<method> [<json-params>] [--list]" one
    // id is added, for "<method>"; the second word is passed over and the third ends the loop.
    if (!word.starts_with("[")) {
      out.words.push_back(kAnId);
      // Without a bar, `find` gives npos and the whole word is kept.
      out.placeholders.push_back(word.substr(0, word.find('|')));
    }
    at = space + 1;
  }
  return out;
}

// The dispatcher runs the row the words name: each row's name with its required positional words
// passes the usage check and names that row, never a longer one beside it.
TEST(Help, EveryRowIsTheOneItsWordsReach) {
  for (const auto& row : command_table()) {
    const Args words = row_words_with_ids(row).words;
    // A full id fits the required places whether they take ids or plain text, so one filler value
    // serves the whole table.
    EXPECT_TRUE(is_not_help(words)) << row.name;
    // Addresses are compared, not contents, so the lookup has to return the very row in the table;
    // a different row with similar text would fail.
    EXPECT_EQ(command_row_of_words(words), &row) << row.name;
  }
}

// Every command refuses a name, an id or any other text that is not UTF-8 in each of its required
// places, naming that place; only the places of paths keep their bytes for the command.
TEST(Help, EveryCommandNamesTheArgumentThatIsNotUtf8) {
  const std::set<std::string> paths = {"<dir>",  "<root>",       "<folder>",
                                       "<path>", "<bundle-dir>", "<executable>"};
  // Counted so that the test can't pass by skipping everything, for instance if the placeholders
  // were no longer recognised.
  std::size_t refused = 0;
  for (const auto& row : command_table()) {
    const RowWords given = row_words_with_ids(row);
    const auto& placeholders = given.placeholders;
    for (std::size_t i = 0; i < placeholders.size(); ++i) {
      // Required words that are literals rather than placeholders are left alone too, as they
      // don't begin with "<".
      if (paths.contains(placeholders[i]) || !placeholders[i].starts_with("<")) continue;
      Args hostile = given.words;
      // The byte 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it here, so the
      // text is invalid. The other places keep their valid ids, which leaves one argument to
      // blame.
      hostile[given.first_argument + i] = "caf\xe9";
      EXPECT_EQ(help_failure_of(hostile), "the argument " + placeholders[i] + " of `kestrom " +
                                              std::string(row.name) + "` is not valid UTF-8");
      ++refused;
    }
  }
  EXPECT_GT(refused, 60u);
}

TEST(Help, BannerForEveryFormOfPlainHelp) {
  const std::string banner = help_banner_text();
  EXPECT_TRUE(banner.starts_with(
      "kestrom keeps your AI agent skills in sync across your computers.\n\nGet started:\n"));
  EXPECT_TRUE(banner.ends_with(
      "Help: kestrom <command> --help | kestrom help all\nGuide: https://kestrom.dev/docs/cli\n"));
  for (const Args& a : {Args{"help"}, Args{"--help"}, Args{"-h"}})
    EXPECT_EQ(help_text_of(a), banner);
  // No arguments at all is not a help request, unlike the three spellings above.
  EXPECT_TRUE(is_not_help({}));
}

TEST(Help, FullListingHoldsEveryRowOnce) {
  const std::string all = help_text_of({"help", "all"});
  const std::size_t everyday_at = all.find("\nEveryday:\n");
  const std::size_t advanced_at = all.find("\nAdvanced:\n");
  const std::size_t options_at = all.find("\nOptions:\n");
  ASSERT_TRUE(all.starts_with("Kestrom commands\n"));
  // Order is asserted before slicing. A missing "Everyday" or "Advanced" heading gives npos, which
  // is less than nothing, so the test stops here instead of passing npos to `substr` as a start.
  ASSERT_LT(everyday_at, advanced_at);
  ASSERT_LT(advanced_at, options_at);
  const std::string everyday = all.substr(everyday_at, advanced_at - everyday_at);
  const std::string advanced = all.substr(advanced_at, options_at - advanced_at);
  EXPECT_EQ(count_of(everyday, "\n  kestrom "), 26u);
  EXPECT_EQ(count_of(advanced, "\n  kestrom "), 80u);
  for (const auto& row : command_table()) {
    // The line break and four spaces at the end close the form, so a row can't match a longer one
    // that starts the same: "sync history <skill-id>" must be followed by its description. Rows
    // without a usage get no trailing space.
    const std::string form = "\n  kestrom " + std::string(row.name) +
                             (row.usage.empty() ? "" : " " + std::string(row.usage)) + "\n    ";
    EXPECT_EQ(count_of(all, form), 1u) << row.name;
  }
  EXPECT_NE(all.find("\n  kestrom auth logout\n    Sign out on this computer. You'll be told if "
                     "kestrom.dev couldn't be reached.\n"),
            std::string::npos);
  EXPECT_TRUE(all.ends_with(
      "\nDetails: kestrom self --help | kestrom service --help | kestrom doctor --help\n"));
  EXPECT_NE(all.find("\n\nInstallation:\n  kestrom --version\n  kestrom doctor [--profile <name>]"),
            std::string::npos);
  // "all" means the full listing only when it stands alone; with another word after it, both are
  // looked up as a command name.
  EXPECT_EQ(help_failure_of({"help", "all", "extra"}),
            "there is no command \"kestrom all extra\". Run `kestrom help` for help.");
}

TEST(Help, GroupListings) {
  const std::string sync = help_text_of({"sync"});
  EXPECT_TRUE(sync.starts_with("Keep your skills in sync across your computers.\n\n"));
  // The bare group name gives a short list of 7 rows and points to `--help`, which gives 25 below.
  // The closing line differs as well: "More" for the short form, "Details" for the full one.
  EXPECT_EQ(count_of(sync, "\n  kestrom sync "), 7u);
  EXPECT_NE(sync.find("\n  kestrom sync conflicts   See versions that need a decision\n"),
            std::string::npos);
  EXPECT_TRUE(sync.ends_with("\n\nMore: kestrom sync --help\n"));

  const std::string sync_full = help_text_of({"sync", "--help"});
  EXPECT_EQ(count_of(sync_full, "\n  kestrom sync "), 25u);
  EXPECT_TRUE(sync_full.ends_with("\n\nDetails: kestrom sync <command> --help\n"));

  const std::string github = help_text_of({"github"});
  EXPECT_EQ(count_of(github, "\n  kestrom github token "), 3u);
  EXPECT_NE(
      github.find("\n  kestrom github token status   Show whether a GitHub token is stored\n"),
      std::string::npos);
  // This group has no shorter form, so its bare name already ends with the "Details" line.
  EXPECT_TRUE(github.ends_with("\n\nDetails: kestrom github <command> --help\n"));

  const std::string agent = help_text_of({"library", "agent"});
  EXPECT_EQ(count_of(agent, "\n  kestrom library agent "), 2u);
  EXPECT_TRUE(agent.ends_with("\n\nDetails: kestrom library agent <command> --help\n"));

  // `--help` is needed here because `settings` alone is a command that runs, as a later test
  // checks.
  const std::string settings = help_text_of({"settings", "--help"});
  EXPECT_TRUE(
      settings.starts_with("Manage sync settings for your account and this computer.\n\n"
                           "  kestrom settings\n"));
  // The needle has no trailing space, so the row for bare `kestrom settings` is counted too.
  EXPECT_EQ(count_of(settings, "\n  kestrom settings"), 3u);

  // "sync history" is both a command and the start of longer ones such as "sync history remove",
  // so its help lists the related rows instead of describing a single command.
  const std::string history = help_text_of({"sync", "history", "--help"});
  EXPECT_TRUE(history.starts_with("kestrom sync history\n\n  kestrom sync history <skill-id>\n"));
  EXPECT_NE(history.find("  kestrom sync history remove <skill-id> <revision-id> [--yes]\n"),
            std::string::npos);
}

// The last lines depend on what the command accepts: profile options with `--json`, profile
// options with a note that it is interactive, or `--json` alone.
TEST(Help, SingleCommandHelpAndItsOptionsLine) {
  EXPECT_EQ(help_text_of({"sync", "once", "--help"}),
            "Sync now and show the result.\n\nUsage: kestrom sync once\n\nOptions: --profile "
            "<name>, --profile-dir <dir>, --json\nHelp: kestrom help all\n");
  EXPECT_TRUE(help_text_of({"reset", "--help"})
                  .ends_with("\nOptions: --profile <name>, --profile-dir <dir> (interactive; no "
                             "--json)\nHelp: kestrom help all\n"));
  EXPECT_TRUE(help_text_of({"roots", "list", "--help"})
                  .ends_with("\nOutput: --json\nHelp: kestrom help all\n"));
  EXPECT_TRUE(help_text_of({"status", "--help"})
                  .ends_with("\nOptions: --profile <name>, --profile-dir <dir>, --json\nHelp: "
                             "kestrom help all\n"));
  // The path after the topic doesn't get in the way: help is still found for `doctor`, and the
  // usage shows the placeholder.
  EXPECT_TRUE(
      help_text_of({"help", "doctor", "/some/path"})
          .ends_with("\nUsage: kestrom doctor <path>\n\nOutput: --json\nHelp: kestrom help all\n"));
}

TEST(Help, HelpRequestsByWordPosition) {
  // Expected values sit in parentheses because the preprocessor would otherwise split the macro's
  // arguments at commas inside the braces.
  EXPECT_EQ(help_request_topic({"status", "help"}, false), (Args{"status"}));
  EXPECT_EQ(help_request_topic({"sync", "help", "status"}, false), (Args{"sync", "status"}));
  EXPECT_EQ(help_request_topic({"apply", "help"}, false), (Args{"apply"}));
  // Here "help" is kept as an ordinary argument, so the result is empty and the command goes ahead
  // with that word; `rpc help` is treated the same way.
  EXPECT_EQ(help_request_topic({"library", "show", "help"}, false), std::nullopt);
  EXPECT_EQ(help_request_topic({"rpc", "help"}, false), std::nullopt);
  EXPECT_EQ(help_request_topic({"service", "stop", "help"}, false), (Args{"service", "stop"}));
  EXPECT_EQ(help_request_topic({"help", "sync"}, true), (Args{"sync"}));
  // An empty topic and no topic are different answers: the first asks for general help, the second
  // says that help wasn't requested.
  EXPECT_EQ(help_request_topic({}, true), (Args{}));
  EXPECT_EQ(help_request_topic({}, false), std::nullopt);
  EXPECT_TRUE(is_not_help({"library", "show", "help"}));
  EXPECT_TRUE(is_not_help({"rpc", "--list"}));
  EXPECT_TRUE(is_not_help({"settings"}));
}

TEST(Help, UsageChecksAndUnknownWords) {
  EXPECT_EQ(help_failure_of({"sync", "history"}),
            "Usage: kestrom sync history <skill-id>. Details: kestrom sync history --help");
  // The hint follows the longest part that was understood: an unknown word after `sync` points to
  // that group's help, while an unknown first word points to general help.
  EXPECT_EQ(help_failure_of({"sync", "frobnicate"}),
            "there is no command \"kestrom sync frobnicate\". Run `kestrom sync --help` for help.");
  EXPECT_EQ(help_failure_of({"help", "frobnicate"}),
            "there is no command \"kestrom frobnicate\". Run `kestrom help` for help.");
  EXPECT_EQ(help_failure_of({"rpc"}),
            "Usage: kestrom rpc <method> [<json-params>] [--list]. Details: kestrom rpc --help");
  EXPECT_TRUE(is_not_help({"groups", "connect", kAnId, "all"}));
  // Only the presence of a failure is checked, through the "<no failure>" marker. Leaving out the
  // second argument is refused, while the line above passes with it.
  EXPECT_FALSE(help_failure_of({"groups", "connect", kAnId}).starts_with("<"));
  EXPECT_TRUE(is_not_help({"sync", "compare", "s", "a", "local"}));
  // Too many arguments get the same usage text as too few: `sync compare` takes at most three, and
  // this passes four.
  EXPECT_EQ(help_failure_of({"sync", "compare", "s", "a", "b", "c"}),
            "Usage: kestrom sync compare <skill> [<from>] [<to>|local]. Details: kestrom sync "
            "compare --help");
  EXPECT_TRUE(is_not_help({"library", "set-executable", "r", "f", "p", "on"}));
  EXPECT_TRUE(is_not_help({"profile", "library-home", "--reset"}));
  // The command takes no positional argument in the accepted call above, yet it can't be given
  // bare: `--reset` is enough to satisfy the check.
  EXPECT_FALSE(help_failure_of({"profile", "library-home"}).starts_with("<"));
  EXPECT_TRUE(is_not_help({"pull"}));
  EXPECT_FALSE(help_failure_of({"pull", "x"}).starts_with("<"));
}

// An argument that cannot go into a request is refused where arguments are read, naming it: a
// text that is not UTF-8, and a name or a part of an id where the command sends an id. Paths keep
// their bytes for the command to judge, and the ids of a state folder are the command's own.
TEST(Help, ArgumentsThatCannotGoIntoARequestAreRefusedByName) {
  const std::string not_utf8 = "caf\xe9";
  EXPECT_EQ(help_failure_of({"library", "disable", not_utf8}),
            "the argument <name-or-id> of `kestrom library disable` is not valid UTF-8");
  // The first argument is a valid id, so the message has to name the second place.
  EXPECT_EQ(help_failure_of({"groups", "connect", kAnId, not_utf8}),
            "the argument <agents> of `kestrom groups connect` is not valid UTF-8");
  EXPECT_EQ(help_failure_of({"sync", "history", "docx"}),
            "the argument <skill-id> of `kestrom sync history` takes a full id (such as "
            "0b6c1a52-4f0e-4c1b-9a57-2d3e8f1a6b7c), not a name or a part of one; `kestrom sync "
            "status --json` shows each synced skill's \"skillId\"");
  // The first eight digits of an id are refused like a name would be. The end of the message
  // depends on the kind of id and names the command that lists such ids.
  EXPECT_EQ(help_failure_of({"sync", "restore", kAnId, "4806834e"}),
            "the argument <revision-id> of `kestrom sync restore` takes a full id (such as "
            "0b6c1a52-4f0e-4c1b-9a57-2d3e8f1a6b7c), not a name or a part of one; `kestrom sync "
            "history <skill-id>` shows each version's id");
  EXPECT_EQ(help_failure_of({"groups", "history", kAnId, "Docs"}),
            "the argument <skill-id> of `kestrom groups history` takes a full id (such as "
            "0b6c1a52-4f0e-4c1b-9a57-2d3e8f1a6b7c), not a name or a part of one; `kestrom groups "
            "following --json` shows each group skill's \"skillId\"");
  EXPECT_TRUE(help_failure_of({"groups", "follow", "Team"})
                  .ends_with("`kestrom groups list` shows each group's id"));
  // The literal is split because a hex escape takes in all hex digits after it, and "d" is one.
  // Written together, the escape would be read as 0xFFD instead of the byte 0xFF followed by a
  // letter.
  EXPECT_TRUE(is_not_help({"sync", "export",
                           "/tmp/ba\xff"
                           "d"}));
  // Short forms pass in these three calls: a local id with a state folder, a skill name with a
  // version number, and a device name.
  EXPECT_TRUE(is_not_help({"library", "rebind", "local-7", "--state", "/s"}));
  EXPECT_TRUE(is_not_help({"sync", "compare", "notes", "1", "local"}));
  EXPECT_TRUE(is_not_help({"devices", "revoke", "laptop"}));
}

TEST(Help, LifecycleTopicsGoToTheLifecycleFront) {
  // Only the openings are compared, but `help_text_of` still requires the "usage" value to match
  // the text for these topics.
  EXPECT_TRUE(help_text_of({"help", "service"}).starts_with("Background sync keeps"));
  EXPECT_TRUE(help_text_of({"help", "doctor"}).starts_with("Check this computer"));
  EXPECT_TRUE(help_text_of({"help", "self", "uninstall"}).starts_with("Uninstall Kestrom."));
}

TEST(Help, HintsAndEverydayNames) {
  EXPECT_EQ(help_hint_for({"sync", "x"}), "kestrom sync --help");
  EXPECT_EQ(help_hint_for({"nothing"}), "kestrom help");
  EXPECT_TRUE(is_everyday_command("version"));
  // A name can be a valid command, as `sync history` is, without being an everyday one.
  EXPECT_FALSE(is_everyday_command("sync history"));
}

}  // namespace
}  // namespace kestrom::cli
