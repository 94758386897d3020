/*
 * Checks the entry point that decides whether a command line belongs to the lifecycle and, if so,
 * answers it. Each argument list goes to lifecycle_command_run, which returns a LifecycleOutcome:
 * not mine, an output with text and JSON, or an input error. The tests cover which lines are
 * claimed, the exact version and help texts, the order in which refusals are reported, and the
 * parsing of service verbs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/lifecycle/front.hpp"
#include "source_commit.hpp"

namespace kestrom::lifecycle {
namespace {

using Args = std::vector<std::string>;
using tests::source_commit;

// Being claimed means the lifecycle answers, not that it accepts: `self uninstall now --help` is
// claimed here, yet the same words with -h are refused further down. In `--profile service` the
// word is consumed as the option's value, so no command is left. A plain `self uninstall` is left
// to others, while its help is claimed.
TEST(Front, ClaimsOnlyItsCommandLines) {
  struct Case {
    Args arguments;
    bool claimed;
  };
  const Case cases[] = {
      {{"--version"}, true},
      {{"-V"}, true},
      {{"--version", "--json"}, true},
      {{"--json", "-V"}, true},
      {{"--version", "--verbose"}, false},
      {{"--profile", "work", "service", "status"}, true},
      {{"--profile", "service"}, false},
      {{"service"}, true},
      {{"self"}, true},
      {{"self", "uninstall"}, false},
      {{"self", "uninstall", "-h"}, true},
      {{"self", "uninstall", "now", "--help"}, true},
      {{"doctor"}, true},
      {{"doctor", "--offline", "--json"}, true},
      {{"doctor", "/some/path"}, false},
      {{}, false},
      {{"sync", "once"}, false},
      {{"version"}, false},
      {{"--profile-dir", "/p", "doctor"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lifecycle_command(c.arguments), c.claimed)
        << ::testing::PrintToString(c.arguments);
    // Both entry points must agree on each row. This call carries out the claimed line rather than
    // only classifying it, so keep that in mind when adding rows.
    EXPECT_EQ(std::holds_alternative<LifecycleNotMine>(lifecycle_command_run(c.arguments)),
              !c.claimed);
  }
}

// Asking for the wrong alternative yields marker text instead of throwing, so a mismatch appears
// as a readable string difference and the remaining checks still run.
std::string output_text(const LifecycleOutcome& outcome) {
  const auto* output = std::get_if<LifecycleOutput>(&outcome);
  return output == nullptr ? std::string("<not an output>") : output->text;
}

std::string failure_message(const LifecycleOutcome& outcome) {
  const auto* error = std::get_if<core::LibraryError>(&outcome);
  return error == nullptr ? std::string("<not a failure>") : error->message();
}

// The commit is looked up, but version and target are literals, and the doctor test repeats the
// version; a release bump has to change both places.
TEST(Front, VersionLineAndObject) {
  const LifecycleOutput version = lifecycle_version_output();
  const std::string commit = source_commit();
  EXPECT_EQ(version.text,
            "kestrom 0.2.36 (x86_64-unknown-linux-gnu, commit " + commit + ", preview)\n");
  EXPECT_EQ(contracts::json::to_json(version.json),
            R"({"commit":")" + commit +
                R"(","preview":true,"target":"x86_64-unknown-linux-gnu","version":"0.2.36"})");
  // Text and JSON travel together in the output, so --json does not alter the text.
  EXPECT_EQ(output_text(lifecycle_command_run({"--json", "-V"})), version.text);
}

TEST(Front, HelpTextsAndSummaries) {
  const std::string service_help = output_text(lifecycle_command_run({"service", "--help"}));
  const std::string summary = output_text(lifecycle_command_run({"service"}));
  EXPECT_TRUE(service_help.starts_with("Background sync keeps your chosen skills up to date."));
  EXPECT_TRUE(service_help.ends_with(
      "Options: --profile <name>, --profile-dir <dir>, --verbose, --json\n"));
  EXPECT_TRUE(summary.ends_with("\n\nMore: kestrom service --help\n"));
  // The closing line "More: kestrom service --help\n" is 29 characters long. Cutting it off leaves
  // the summary up to and including the blank line, which must be an exact prefix of the full
  // help.
  EXPECT_EQ(summary.substr(0, summary.size() - 29), service_help.substr(0, summary.size() - 29));
  for (const Args& a : {Args{"service", "help"}, Args{"service", "stop", "--help"},
                        Args{"service", "stop", "help"}}) {
    EXPECT_EQ(output_text(lifecycle_command_run(a)), service_help);
  }
  EXPECT_TRUE(output_text(lifecycle_command_run({"self"})).starts_with("Manage your Kestrom"));
  EXPECT_TRUE(output_text(lifecycle_command_run({"self", "uninstall", "-h"}))
                  .ends_with("Homebrew installs finish with: brew uninstall kestrom\n"));
  EXPECT_TRUE(output_text(lifecycle_command_run({"doctor", "--help"}))
                  .starts_with("Check this computer without changing anything.\n"));
  // The outcome needs a name here because get_if returns a pointer into it, which is used until
  // the end of the test.
  const LifecycleOutcome self_help = lifecycle_command_run({"self"});
  const auto* help = std::get_if<LifecycleOutput>(&self_help);
  ASSERT_NE(help, nullptr);
  ASSERT_NE(help->json.find("usage"), nullptr);
  EXPECT_EQ(help->json.find("usage")->as_string(), help->text);
}

// Refusals are checked in a fixed order, with options before words. Thus `service frobnicate -x`
// reports -x, although the word is unknown too. A lone "-" counts as an option, and -V is not
// accepted once a command word is present.
TEST(Front, RefusalsComeInTheirOrder) {
  struct Case {
    Args arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"service", "help", "help"}, "unknown service command. Run `kestrom service --help`."},
      {{"service", "frobnicate"}, "unknown service command. Run `kestrom service --help`."},
      {{"service", "--verbose", "supervise", "serve"},
       "unknown service command. Run `kestrom service --help`."},
      {{"self", "uninstall", "now", "-h"}, "unknown self command. Run `kestrom self --help`."},
      {{"self", "update"}, "unknown self command. Run `kestrom self --help`."},
      // Options before words: an unknown word and an unknown option report the option.
      {{"service", "frobnicate", "-x"}, "unknown option -x"},
      {{"doctor", "-x"}, "unknown option -x"},
      {{"doctor", "-"}, "unknown option -"},
      {{"service", "status", "-V"}, "unknown option -V"},
      {{"service", "status", "--profile"}, "--profile needs a value"},
      {{"service", "status", "--profile-dir"}, "--profile-dir needs a value"},
      {{"service", "status", "--profile", "Work"},
       "profile 'Work' must be 1-32 lowercase letters, digits or '-'"},
      {{"service", "status", "--profile-dir", "relative"},
       "--profile-dir must be an absolute path"},
  };
  for (const auto& c : cases) {
    const LifecycleOutcome outcome = lifecycle_command_run(c.arguments);
    EXPECT_EQ(failure_message(outcome), c.message) << ::testing::PrintToString(c.arguments);
    const auto* error = std::get_if<core::LibraryError>(&outcome);
    // A missing error was already reported by the message check above; this guard only prevents a
    // null dereference.
    if (error != nullptr) {
      EXPECT_EQ(error->kind(), core::LibraryErrorKind::Input);
    }
  }
}

TEST(Front, DoctorIsAnsweredByTheFront) {
  // The service verbs and the supervisor are tested with the real binary (service_binary_test);
  // the doctor only reads, so it runs here against this process's own environment.
  for (const Args& a :
       {Args{"doctor", "--yes", "--offline"}, Args{"doctor", "--offline", "--json"}}) {
    const LifecycleOutcome outcome = lifecycle_command_run(a);
    const auto* output = std::get_if<LifecycleOutput>(&outcome);
    ASSERT_NE(output, nullptr) << ::testing::PrintToString(a);
    EXPECT_TRUE(output->text.starts_with("kestrom 0.2.36 (preview) on ")) << output->text;
    ASSERT_NE(output->json.find("network"), nullptr);
    // With --offline the "network" member is still present but holds an empty array, so readers of
    // the JSON can rely on finding it.
    EXPECT_TRUE(output->json.find("network")->as_array().empty());
  }
}

TEST(Front, ServiceVerbWords) {
  // Each word must survive parsing and printing unchanged. Matching is case-sensitive, and
  // "supervise" is not a verb.
  for (std::string_view word :
       {"install", "start", "stop", "restart", "uninstall", "enable", "disable", "status"}) {
    const auto verb = service_verb_parse(word);
    ASSERT_TRUE(verb.has_value());
    EXPECT_EQ(service_verb_word(*verb), word);
  }
  EXPECT_FALSE(service_verb_parse("Status").has_value());
  EXPECT_FALSE(service_verb_parse("supervise").has_value());
}

}  // namespace
}  // namespace kestrom::lifecycle
