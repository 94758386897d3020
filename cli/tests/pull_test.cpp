// The pull's decisions and its folder install, in process: the token form, the retry pauses, the
// manifest rules, the folder names, the state file's reader, and the install by exchange and by
// the two-step replace that only the fault-injection seam reaches on Linux.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/platform/seams.hpp"
#include "kestrom/platform/tree.hpp"
#include "pull/pull.hpp"

namespace kestrom::cli::pull {
namespace pull_unit {

namespace fs = std::filesystem;
using contracts::json::Value;

// A well-formed token has 56 characters: the 13 of the prefix and 43 after it.
std::string valid_token() { return "kestrom_pull_" + std::string(43, 'A'); }

TEST(PullToken, FormIsCheckedAfterTrimming) {
  const std::string good = valid_token();
  struct Case {
    std::string text;
    bool accepted;
  };
  // White space around the token is trimmed, including the no-break space written as two bytes.
  // Cutting at 55 makes the token one character short, and an added "A" makes it one too long. The
  // prefix is case-sensitive. The row with the dot has the right length and fails on the character
  // alone.
  const Case cases[] = {
      {good, true},
      {good + "\n", true},
      {"  " + good + "\t\r\n", true},
      {"\xC2\xA0" + good, true},
      {good.substr(0, 55), false},
      {good + "A", false},
      {"Kestrom_pull_" + std::string(43, 'A'), false},
      {"kestrom_pull_." + std::string(42, 'A'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The secret is built from its own copy, so c.text is still there for the failure message.
    auto checked = pull_token_check(SecretText(std::string(c.text)));
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    if (checked) {
      EXPECT_EQ(checked->text(), good);
    } else {
      EXPECT_EQ(checked.error().message(),
                "Invalid pull token format. Create a read-only pull token on kestrom.dev/account.");
    }
  }
}

TEST(PullToken, AMovedSecretLeavesNothingBehind) {
  SecretText first(valid_token());
  // The standard leaves a moved-from std::string with unspecified content, so a short secret could
  // stay in it. SecretText must leave the source empty, and wipe must empty the target as well.
  SecretText second(std::move(first));
  EXPECT_TRUE(first.text().empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(second.text(), valid_token());
  second.wipe();
  EXPECT_TRUE(second.text().empty());
}

TEST(PullRetry, RetryAfterIsWholeSecondsCappedAtTenElseTheSchedule) {
  using std::chrono::milliseconds;
  struct Case {
    int attempt;
    std::optional<std::string> header;
    milliseconds pause;
  };
  // Attempts count from zero, and the schedule seen here is 200, 600 and 1500 ms. A header in
  // whole seconds replaces it: 120 is cut to 10 seconds, and 0 means no pause, not "no header". A
  // negative number, a fraction, a date or a number too large to hold falls back to the schedule,
  // so "2.5" on attempt 1 gives 600 ms.
  const Case cases[] = {
      {0, "3", milliseconds(3000)},
      {0, "120", milliseconds(10'000)},
      {1, "0", milliseconds(0)},
      {0, "+5", milliseconds(5000)},
      {0, " 7 ", milliseconds(7000)},
      {0, "-1", milliseconds(200)},
      {1, "2.5", milliseconds(600)},
      {2, "Wed, 21 Oct 2026 07:28:00 GMT", milliseconds(1500)},
      {0, std::nullopt, milliseconds(200)},
      {2, std::nullopt, milliseconds(1500)},
      {0, "99999999999999999999999", milliseconds(200)},
  };
  for (const Case& c : cases) {
    // A missing header is passed as a null pointer. Otherwise the pointer leads into the case
    // itself, which outlives the call.
    EXPECT_EQ(pull_retry_delay(c.attempt, c.header ? &*c.header : nullptr), c.pause)
        << c.header.value_or("(none)");
  }
}

// The result is dereferenced without a check, so only text that is valid JSON may be passed.
Value parsed(const std::string& text) { return *contracts::json::value_from_json(text); }

TEST(PullManifest, ItemsNamesAndRefusals) {
  const std::string skill = "3F2504E0-4F89-71D3-9A0C-0305E82C3301";
  const std::string revision = "6ecf2630-a3d8-4dc8-b993-2508b037128f";
  const std::string group = "800f94e6-6c1f-4385-aef9-2dd5431fc72b";
  // Builds a manifest with one personal skill. The hash is inserted as raw JSON, which is why the
  // default carries its own quotes and passing "1" produces a number.
  auto personal = [&](std::string name, std::string id, std::string hash = "\"h\"") {
    return "{\"personal\":[{\"skillId\":\"" + id + "\",\"displayName\":\"" + name +
           "\",\"revisionId\":\"" + revision + "\",\"bundleHash\":" + hash + "}]}";
  };
  auto items = pull_manifest_parse(parsed(personal("My Skill!", skill)));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // The folder name comes from the display name: lower case, a hyphen for the space, and no
  // trailing mark. The key keeps the id exactly as it was written.
  EXPECT_EQ((*items)[0].install_name, "my-skill");
  EXPECT_EQ((*items)[0].key, "personal:" + skill);
  // No character of "!!!" can be used, so the name is "skill-" and the first eight characters of
  // the id.
  EXPECT_EQ(pull_manifest_parse(parsed(personal("!!!", skill)))->at(0).install_name,
            "skill-3F2504E0");

  // A section that is missing, null or of the wrong type counts as empty, and so does a document
  // that is not an object. Only a malformed entry inside a section is an error.
  for (const std::string doc : {"{}", "[]", "\"x\"", "{\"personal\":null,\"groups\":{}}"}) {
    EXPECT_TRUE(pull_manifest_parse(parsed(doc))->empty()) << doc;
  }
  struct Refusal {
    std::string doc;
    std::string message;
  };
  // The first hash is a number instead of text. The second id differs from the good one in a
  // single character, the version digit of the UUID, which is 0 instead of 7. The third id is one
  // character short. The first group has a valid id but no list of skills. The install name ".git"
  // is refused outright, whereas a personal display name is turned into a usable folder name.
  const Refusal refusals[] = {
      {personal("a", skill, "1"), "Malformed personal skill in pull manifest."},
      {personal("a", "3F2504E0-4F89-01D3-9A0C-0305E82C3301"),
       "Malformed skill or revision id in pull manifest."},
      {personal("a", skill.substr(1)), "Malformed skill or revision id in pull manifest."},
      {"{\"groups\":[{\"groupId\":\"" + group + "\",\"name\":\"G\"}]}",
       "Malformed group in pull manifest."},
      {"{\"groups\":[{\"groupId\":\"g\",\"name\":\"G\",\"skills\":[]}]}",
       "Malformed group id in pull manifest."},
      {"{\"groups\":[{\"groupId\":\"" + group + "\",\"name\":\"G\",\"skills\":[{\"skillId\":\"" +
           skill + "\",\"installName\":\".git\",\"revisionId\":\"" + revision +
           "\",\"bundleHash\":\"h\"}]}]}",
       "Invalid group skill install name: .git"},
  };
  for (const Refusal& r : refusals) {
    auto refused = pull_manifest_parse(parsed(r.doc));
    ASSERT_FALSE(refused) << r.doc;
    EXPECT_EQ(refused.error().message(), r.message);
    // A bad manifest is reported as Internal, not as an input error.
    EXPECT_EQ(refused.error().kind(), core::LibraryErrorKind::Internal);
  }
}

TEST(PullNames, CollisionsGetSuffixesAndEarlierFoldersStay) {
  auto item = [](std::string key, std::string skill_id, std::string name) {
    return PullItem{std::move(key), std::move(skill_id), std::move(name), "r", "h", {}, {},
                    "personal"};
  };
  // "Notes" and "notes" would be one folder on a file system that ignores case, so they collide.
  // The first keeps its name and the second gets the first six characters of its skill id, 123456.
  std::vector<PullItem> items{item("personal:a", "abcdef12-0000", "Notes"),
                              item("personal:b", "123456ab-cdef", "notes"),
                              item("personal:c", "c", "tools")};
  PullState state;
  // The state already records a folder for this key in scope "s". That folder is kept even though
  // the plain name "tools" is free.
  state.scopes["s"]["personal:c"].folder = "tools-2";
  pull_folders_assign(items, state, "s");
  EXPECT_EQ(items[0].install_name, "Notes");
  EXPECT_EQ(items[1].install_name, "notes-123456");
  EXPECT_EQ(items[2].install_name, "tools-2");

  // The base is shortened, never the suffix: 57 characters, a hyphen and 6 more make 64.
  const std::string long_base(70, 'x');
  const std::string cut = pull_folder_name_with_suffix(long_base, "abcdef");
  EXPECT_EQ(cut, std::string(57, 'x') + "-abcdef");
  // ".." leaves nothing usable and becomes "skill". Hyphens at the end of a base are removed
  // before the suffix is joined, so "a--" does not become "a---2".
  EXPECT_EQ(pull_folder_name_with_suffix("..", "abcdef"), "skill-abcdef");
  EXPECT_EQ(pull_folder_name_with_suffix("a--", "2"), "a-2");
}

TEST(PullStateFile, ReaderWarnsAndDropsWhatItCannotUse) {
  struct Case {
    std::string text;
    std::optional<std::string> warning;
    std::size_t entries;
  };
  // The list of links holds a number among the names. The reader drops the number and keeps the
  // entry with "a" and "b".
  const std::string entry =
      "{\"kind\":\"personal\",\"skillId\":\"s\",\"folder\":\"f\",\"revisionId\":\"r\","
      "\"bundleHash\":\"b\",\"treeDigest\":\"t\",\"links\":[1,\"a\",\"b\"]}";
  const std::string unreadable =
      "  warning: pull state file was unreadable; existing matching folders will be adopted";
  const std::string schema =
      "  warning: unrecognized pull state schema; existing matching folders will be adopted";
  // The first text is not JSON at all. The schema must be the integer 1, so 1.0 and "1" are both
  // unrecognized and nothing is read from them. An entry whose folder is ".." is dropped without a
  // warning, and its valid neighbour stays.
  const Case cases[] = {
      {"}", unreadable, 0},
      {"{\"schema\":1.0,\"scopes\":{}}", schema, 0},
      {"{\"schema\":\"1\",\"scopes\":{}}", schema, 0},
      {"{\"schema\":1,\"scopes\":{\"x\":{\"k\":" + entry + "}}}", std::nullopt, 1},
      {"{\"schema\":1,\"scopes\":{\"x\":{\"k\":" + entry + ",\"bad\":{\"folder\":\"..\"}}}}",
       std::nullopt, 1},
  };
  for (const Case& c : cases) {
    PullStateRead read = pull_state_from_text(c.text);
    EXPECT_EQ(read.warning, c.warning) << c.text;
    // Entries are summed over all scopes, so one filed under a wrong scope would still be counted;
    // the check on the links below looks at its exact place.
    std::size_t count = 0;
    for (const auto& [scope, entries] : read.state.scopes) count += entries.size();
    EXPECT_EQ(count, c.entries) << c.text;
    if (c.entries == 1) {
      EXPECT_EQ(read.state.scopes["x"]["k"].links, (std::vector<std::string>{"a", "b"}));
    }
  }
  // Another scope's entry is found when this scope has none.
  PullState state;
  state.scopes["i#all"]["personal:x"].folder = "x";
  // Naming the scope creates it empty, so the lookup meets a scope that exists but lacks the key,
  // and has to go on to the other one.
  state.scopes["i#personal"];
  ASSERT_NE(pull_state_find_entry(state, "personal:x", "i#personal"), nullptr);
  EXPECT_EQ(pull_state_find_entry(state, "personal:y", "i#personal"), nullptr);
}

// ---- the install ---------------------------------------------------------------------------

class PullInstall : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs this writable string, and
    // `pattern` holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "kestrom-pull-unit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    // The target and the staging folder share one parent and so one file system, which a rename or
    // an exchange between them requires.
    fs::create_directories(base_ / "skills");
    fs::create_directories(base_ / "tmp");
  }
  // GoogleTest also runs this after a failed ASSERT, so a test that stops early leaves no folder
  // behind.
  void TearDown() override { fs::remove_all(base_); }

  // Only the body differs between calls, which is enough to give each bundle another content. The
  // scripts cover nested folders and both values of the executable flag.
  static contracts::Bundle bundle_of(const std::string& body) {
    std::vector<contracts::BundleFile> files{
        {"SKILL.md", "---\nname: s\ndescription: d\n---\n" + body, false},
        {"scripts/a/run.sh", "#!/bin/sh\n", true},
        {"scripts/b.sh", "echo\n", false}};
    return *contracts::bundle_from_files(std::move(files));
  }
  // A file that cannot be opened reads as empty text, so the comparisons with expected content
  // fail instead of passing by accident.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path base_;
  platform::WorkerPool workers_{2, 1};
};

TEST_P(PullInstall, ReplacesAnUntouchedFolderAndLeavesAnEditedOne) {
  const bool exchange_unsupported = GetParam();
  platform::PlatformSeams seams;
  seams.exchange_unsupported = exchange_unsupported;
  // The seams apply while this object lives, so it is a named variable declared before the first
  // install. As a temporary it would be gone by the next line.
  platform::ScopedPlatformSeams scoped(seams);
  auto skills = *platform::root_open((base_ / "skills").string());
  auto tmp = *platform::root_open((base_ / "tmp").string());

  auto first = pull_install_folder(tmp, skills, "s", bundle_of("one\n"), std::nullopt,
                                   PullForce::No, workers_);
  ASSERT_TRUE(first) << first.error().message();
  // The digest describes the tree as it was installed. Passing it to the next call lets that call
  // tell an untouched folder from an edited one.
  const std::string digest = std::get<PullInstalled>(*first).tree_digest;
  // The mode is compared as a whole, rwxr-xr-x, so an extra bit fails just as a missing one does.
  EXPECT_TRUE(fs::status(base_ / "skills/s/scripts/a/run.sh").permissions() ==
              (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
               fs::perms::others_read | fs::perms::others_exec));

  // The folder still matches the digest, so it is replaced without force. An empty tmp afterwards
  // shows that both the staged copy and the old tree are gone.
  auto second =
      pull_install_folder(tmp, skills, "s", bundle_of("two\n"), digest, PullForce::No, workers_);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(std::holds_alternative<PullInstalled>(*second));
  EXPECT_NE(read(base_ / "skills/s/SKILL.md").find("two"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));

  // An edit since: left alone without --force, no staging left behind.
  std::ofstream(base_ / "skills/s/SKILL.md") << "mine\n";
  auto edited =
      pull_install_folder(tmp, skills, "s", bundle_of("three\n"),
                          std::get<PullInstalled>(*second).tree_digest, PullForce::No, workers_);
  // Declining to replace is a successful result that holds another alternative, not an error.
  // Callers have to look at the variant before they treat the folder as installed.
  ASSERT_TRUE(edited);
  EXPECT_TRUE(std::holds_alternative<PullChangedDuringDownload>(*edited));
  EXPECT_EQ(read(base_ / "skills/s/SKILL.md"), "mine\n");
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));

  // With force no digest is needed: the edited folder is replaced although nothing says what it
  // should contain.
  auto forced = pull_install_folder(tmp, skills, "s", bundle_of("four\n"), std::nullopt,
                                    PullForce::Yes, workers_);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(std::holds_alternative<PullInstalled>(*forced));
  EXPECT_NE(read(base_ / "skills/s/SKILL.md").find("four"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
}

TEST_P(PullInstall, AForcedLinkIsReplacedWithoutTouchingItsTarget) {
  platform::PlatformSeams seams;
  seams.exchange_unsupported = GetParam();
  platform::ScopedPlatformSeams scoped(seams);
  fs::create_directories(base_ / "elsewhere");
  std::ofstream(base_ / "elsewhere/keep.txt") << "keep\n";
  // The install name is taken by a link to a folder outside `skills`, so anything that follows the
  // link would touch keep.txt.
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "skills/s");
  auto skills = *platform::root_open((base_ / "skills").string());
  auto tmp = *platform::root_open((base_ / "tmp").string());
  // No digest is given, and without force the link is reported as a change and stays in place.
  auto kept = pull_install_folder(tmp, skills, "s", bundle_of("one\n"), std::nullopt, PullForce::No,
                                  workers_);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::holds_alternative<PullChangedDuringDownload>(*kept));
  auto forced = pull_install_folder(tmp, skills, "s", bundle_of("one\n"), std::nullopt,
                                    PullForce::Yes, workers_);
  ASSERT_TRUE(forced) << forced.error().message();
  // The link itself has to go and a real folder take its place. The bundle would also be readable
  // through a link, so the existence of SKILL.md alone would not prove this.
  EXPECT_FALSE(fs::is_symlink(base_ / "skills/s"));
  EXPECT_TRUE(fs::exists(base_ / "skills/s/SKILL.md"));
  EXPECT_EQ(read(base_ / "elsewhere/keep.txt"), "keep\n");
}

// Each test of the fixture runs twice: false leaves the exchange available, true makes it
// unsupported and forces the two-step replace. The lambda puts the route into the test name, so a
// failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(ExchangeAndTwoStep, PullInstall, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TwoStep" : "Exchange"; });

}  // namespace pull_unit
}  // namespace kestrom::cli::pull
