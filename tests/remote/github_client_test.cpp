// The GitHub client against the local GitHub over real HTTP: the two download roads, the import
// limits at their boundaries, refused redirects, rate limits, and the listing cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "github_fake.hpp"
#include "host_test_support.hpp"
#include "remote/github.hpp"
#include "remote/github_tree_fetch_client.hpp"

namespace kestrom::host {
namespace {

using github_fake::fake_sha;
using github_fake::FakeCommit;
using github_fake::FakeEntry;
using github_fake::GithubFake;
using testing::json_text;

// Drives the client's free functions directly, without handlers or a token store. Each test
// publishes a commit with load(), fetches a folder from it, then reads the fake's request log to
// see what was really sent.
class GithubClientTest : public ::testing::Test {
 protected:
  GithubClientTest() : bases_(fake_.api_base(), fake_.raw_base()) { github_tree_cache_clear(); }

  // Makes a new client for each call, so a request saved between two fetches can only be due to
  // the shared listing cache, not to something a client remembers.
  Result<GithubFolderListing, HostError> fetch(std::string_view folder,
                                               const std::optional<std::string>& token = {},
                                               std::string_view ref = "main") {
    return github_skill_tree_fetch(github_client_new(), repository_, folder, ref, token);
  }
  // Publishes the entries as a commit and moves main to it. Use a fresh number for each load in a
  // test: the cache key contains the commit, so a reused number could bring back the earlier
  // listing.
  void load(std::vector<FakeEntry> entries, unsigned commit = 1) {
    fake_.commit_add("owner/repo", fake_sha(commit), FakeCommit{std::move(entries)});
    fake_.ref_set("owner/repo", "main", fake_sha(commit));
  }
  // Counts file downloads on both roads, raw and contents. Requests that resolve a ref or list a
  // tree are left out, so zero means that no file's content was fetched.
  std::size_t downloads() const {
    const auto log = fake_.requests();
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const auto& r) {
      return r.path.starts_with("/raw/") || r.path.find("/contents/") != std::string::npos;
    }));
  }

  // Declared before bases_, which is built from its addresses.
  GithubFake fake_;
  ScopedGithubBases bases_;
  GithubRepository repository_{"owner", "repo"};
};

TEST_F(GithubClientTest, WithATokenFromTheContentsRouteWithoutOneFromRawTheSameListing) {
  // Of these six entries two should become files. The tree entry is only a folder, .git/config and
  // ._SKILL.md are ignored names, and README.md lies outside the chosen folder.
  load({{"skills/pdf/SKILL.md", "blob", "100644", "---\nname: pdf\n---\n"},
        {"skills/pdf/scripts", "tree", "040000", ""},
        {"skills/pdf/scripts/run.sh", "blob", "100755", "#!/bin/sh\n"},
        {"skills/pdf/.git/config", "blob", "100644", "x"},
        {"skills/pdf/._SKILL.md", "blob", "100644", "x"},
        {"README.md", "blob", "100644", "outside"}});
  fake_.token_add("tok-1", "octo");
  auto anonymous = fetch("skills/pdf");
  ASSERT_TRUE(anonymous) << anonymous.error().message;
  EXPECT_EQ(anonymous->commit, fake_sha(1));
  ASSERT_EQ(anonymous->files.size(), 2u);
  // Paths are relative to the chosen folder, and mode 100755 becomes the executable flag.
  EXPECT_EQ(anonymous->files[1], (GithubFile{"scripts/run.sh", "#!/bin/sh\n", true}));
  EXPECT_EQ(anonymous->skipped, (std::vector<std::string>{".git/config", "._SKILL.md"}));
  for (const auto& request : fake_.requests()) {
    EXPECT_EQ(request.authorization, "") << request.path;
  }
  // Two downloads for two files: the ignored entries are reported as skipped but never fetched.
  EXPECT_EQ(downloads(), 2u);

  // Empties the log so that the checks below see only the requests made with the token.
  fake_.requests_clear();
  auto with_token = fetch("skills/pdf", std::string("tok-1"));
  ASSERT_TRUE(with_token) << with_token.error().message;
  EXPECT_EQ(*with_token, *anonymous);
  const auto log = fake_.requests();
  // Without this flag the checks inside the if would pass unnoticed when no contents request was
  // made at all.
  bool contents_seen = false;
  for (const auto& request : log) {
    EXPECT_EQ(request.authorization, "Bearer tok-1") << request.path;
    EXPECT_FALSE(request.path.starts_with("/raw/")) << request.path;
    if (request.path.find("/contents/") != std::string::npos) {
      contents_seen = true;
      EXPECT_EQ(request.accept, "application/vnd.github.raw+json");
      // The file is asked for at the resolved commit and not at "main", so a branch that moves
      // during the fetch cannot mix files of two commits.
      EXPECT_EQ(request.query, "ref=" + fake_sha(1));
    }
  }
  EXPECT_TRUE(contents_seen);
}

TEST_F(GithubClientTest, AThousandFilesPassTheListingAndOneMoreIsRefusedBeforeAnyDownload) {
  std::vector<FakeEntry> entries;
  for (int i = 0; i < 1'001; ++i) {
    entries.push_back({"many/f" + std::to_string(i) + ".md", "blob", "100644", "x"});
  }
  load(entries, 2);
  auto refused = fetch("many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
  EXPECT_EQ(refused.error().message, "Choose a smaller skill folder (up to 1,000 files / 20 MB).");
  EXPECT_EQ(json_text(*refused.error().details), R"({"reason":"too_large"})");
  // The count is taken from the tree listing, so the refusal costs no download.
  EXPECT_EQ(downloads(), 0u);

  // Drops the last entry, leaving exactly 1,000, and publishes under a new commit number.
  entries.pop_back();
  load(entries, 3);
  auto passed = fetch("many");
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_EQ(passed->files.size(), 1'000u);
}

TEST_F(GithubClientTest, TwentyMillionBytesPassAndOneMoreIsRefused) {
  // Megabytes are decimal here: four files of 5,000,000 bytes make exactly 20,000,000, the largest
  // total that passes.
  const std::string five_million(5'000'000, 'z');
  std::vector<FakeEntry> entries;
  for (int i = 0; i < 4; ++i)
    entries.push_back({"big/f" + std::to_string(i), "blob", "100644", five_million});
  load(entries, 4);
  auto passed = fetch("big");
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_EQ(passed->files.size(), 4u);

  // One byte brings the total to 20,000,001. No single file is near the limit, so this is the
  // refusal for the sum, with a different text from the one for a single large file.
  entries.push_back({"big/one-more", "blob", "100644", "!"});
  load(entries, 5);
  auto refused = fetch("big");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This skill exceeds the 20 MB import limit.");
  EXPECT_EQ(json_text(*refused.error().details), R"({"reason":"too_large"})");
}

TEST_F(GithubClientTest, TheFolderRefusalsOfTheWalk) {
  struct Case {
    std::vector<FakeEntry> entries;
    std::string code;
    std::string message;
    std::string reason;  // empty: no detail
  };
  const std::string link_message =
      "Symlinks and submodules aren't supported. Choose a self-contained skill folder.";
  // Mode 120000 is a symbolic link and 160000 a submodule; both get the same refusal. In the
  // fourth case all entries have ignored names, so the folder counts as empty. The huge file holds
  // one byte of content beside a size of 20,000,001, so the listed size decides.
  const std::vector<Case> cases = {
      {{{"s/SKILL.md", "blob", "100644", "x"}, {"s/link", "blob", "120000", "target"}},
       "invalid_input",
       link_message,
       "link"},
      {{{"s/SKILL.md", "blob", "100644", "x"}, {"s/vendored", "commit", "160000", ""}},
       "invalid_input",
       link_message,
       "link"},
      {{{"s/a.md", "blob", "100644", "x"}, {"s/A.md", "blob", "100644", "y"}},
       "invalid_input",
       "A.md differs from another file only by case; it cannot be imported",
       "non_portable_name"},
      {{{"s/.DS_Store", "blob", "100644", "x"}, {"s/.git/HEAD", "blob", "100644", "y"}},
       "not_found",
       "That folder has no files at this commit.",
       ""},
      {{{"s/huge.bin", "blob", "100644", "x", 20'000'001}},
       "invalid_input",
       "Files over 20 MB aren't supported. Choose a smaller skill folder.",
       "too_large"},
      {{{"s/node_modules/x.js", "blob", "100644", "x"}},
       "invalid_input",
       "node_modules/x.js cannot be imported (ExcludedDirectory)",
       "non_portable_name"},
  };
  // Incremented before each load, so the six cases use commits 11 to 16 and none can meet the
  // listing of another.
  unsigned commit = 10;
  for (const auto& c : cases) {
    load(c.entries, ++commit);
    auto refused = fetch("s");
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    // Compares the optional details as text, with an empty string for a refusal that carries none.
    EXPECT_EQ(refused.error().details ? json_text(*refused.error().details) : "",
              c.reason.empty() ? "" : R"({"reason":")" + c.reason + R"("})");
  }
  // A link under an ignored name does not count.
  load({{"s/SKILL.md", "blob", "100644", "x"}, {"s/.git/link", "blob", "120000", "t"}}, 30);
  // The same kind of entry was refused above as s/link. Below .git it is passed over, so ignored
  // names are sorted out before the link rule applies.
  EXPECT_TRUE(fetch("s"));
  // A tree answer without "truncated" is refused like a truncated one.
  fake_.commit_add("owner/repo", fake_sha(31),
                   FakeCommit{{{"s/SKILL.md", "blob", "100644", "x"}}, false, true});
  fake_.ref_set("owner/repo", "main", fake_sha(31));
  auto truncated = fetch("s");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message,
            "GitHub truncated this repository's file list; import a local folder instead.");
}

TEST_F(GithubClientTest, ARedirectIsAnAnswerAndARateLimitSaysWhenToComeBack) {
  load({{"s/SKILL.md", "blob", "100644", "x"}}, 40);
  fake_.answer_next("/repos/owner/repo/commits/",
                    {301, {{"Location", fake_.api_base() + "/elsewhere"}}, "{}"});
  auto moved = fetch("s", std::string("tok-1"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "unavailable");
  EXPECT_EQ(moved.error().message,
            "GitHub request failed (HTTP 301); redirects are refused to protect credentials");
  EXPECT_TRUE(moved.error().retryable);
  // A single request means the redirect was not followed, so the token went nowhere but to the
  // address first asked.
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(
      std::any_of(log.begin(), log.end(), [](const auto& r) { return r.path == "/elsewhere"; }));

  // A remaining count of 0 turns the 403 into a rate limit, and the reset time is passed on
  // unchanged as retryNotBefore. The bare 403 further down, without these headers, is plain
  // "forbidden".
  fake_.answer_next(
      "/repos/owner/repo/commits/",
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1900000000"}}, "{}"});
  auto limited = fetch("s");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "rate_limited");
  EXPECT_EQ(json_text(*limited.error().details), R"({"retryNotBefore":1900000000})");
  fake_.answer_next("/repos/owner/repo/commits/", {403, {}, "{}"});
  auto forbidden = fetch("s");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().code, "forbidden");
  fake_.answer_next("/repos/owner/repo/commits/", {401, {}, "{}"});
  EXPECT_EQ(fetch("s", std::string("bad")).error().code, "unauthorized");
}

TEST_F(GithubClientTest, AListingFetchedWithOneTokenIsNeverServedToAnother) {
  load({{"s/SKILL.md", "blob", "100644", "x"}}, 50);
  // Counts tree listings in the whole log, so the expected numbers below grow from step to step: 1
  // after two fetches with token-a, 2 after token-b, 3 after the fetch without a token.
  const auto trees = [&] {
    const auto log = fake_.requests();
    return std::count_if(log.begin(), log.end(), [](const auto& r) {
      return r.path.find("/git/trees/") != std::string::npos;
    });
  };
  ASSERT_TRUE(fetch("s", std::string("token-a")));
  ASSERT_TRUE(fetch("s", std::string("token-a")));
  // The second fetch with the same token costs the ref resolution alone.
  EXPECT_EQ(trees(), 1);
  ASSERT_TRUE(fetch("s", std::string("token-b")));
  EXPECT_EQ(trees(), 2);
  ASSERT_TRUE(fetch("s"));
  EXPECT_EQ(trees(), 3);
  // Same repository, commit and folder: the token alone must make the keys differ.
  EXPECT_NE(github_tree_cache_key(repository_, fake_sha(50), "s", std::string("token-a")),
            github_tree_cache_key(repository_, fake_sha(50), "s", std::string("token-b")));
  // The parts are separated by zero bytes, so the length has to be given or the string would end
  // at the first one: 29 for the address, 5 for "c", "s" and the three separators, 5 for "false",
  // together 39.
  EXPECT_EQ(github_tree_cache_key(repository_, "c", "s", std::nullopt),
            std::string("https://github.com/owner/repo\0c\0s\0false", 39));
  // A moved branch is a new commit and a new entry.
  load({{"s/SKILL.md", "blob", "100644", "y"}}, 51);
  auto moved = fetch("s");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->files[0].bytes, "y");
}

// A base the environment names (for a program a test starts) never gets the token: whoever can
// set a person's environment must not collect their GitHub token with it.
TEST(GithubBasesFromTheEnvironment, NeverCarryTheToken) {
  // Uses no fixture, because ScopedGithubBases would set the bases itself and the environment's
  // values are what this test is about.
  GithubFake fake;
  fake.commit_add("owner/repo", fake_sha(60), FakeCommit{{{"s/SKILL.md", "blob", "100644", "x"}}});
  fake.ref_set("owner/repo", "main", fake_sha(60));
  ::setenv("KESTROM_TEST_GITHUB_API_BASE", fake.api_base().c_str(), 1);
  ::setenv("KESTROM_TEST_GITHUB_RAW_BASE", fake.raw_base().c_str(), 1);
  const GithubBases bases = github_bases_current();
  EXPECT_EQ(bases.api_base, fake.api_base());
  EXPECT_EQ(bases.token_use, GithubTokenUse::Withhold);
  // A listing served from the cache would send no tree or file requests, and the loop below would
  // have less to check.
  github_tree_cache_clear();
  auto listing = github_skill_tree_fetch(github_client_new(), {"owner", "repo"}, "s", "main",
                                         std::string("ghp_secret"));
  // The fetch is given a token and still succeeds without sending it; withholding is not an error.
  ASSERT_TRUE(listing) << listing.error().message;
  for (const auto& request : fake.requests()) {
    EXPECT_EQ(request.authorization, "") << request.path;
  }
  // Only loopback http counts; anything else leaves GitHub's own bases.
  ::setenv("KESTROM_TEST_GITHUB_API_BASE", "https://example.com", 1);
  EXPECT_EQ(github_bases_current().api_base, "https://api.github.com");
  ::unsetenv("KESTROM_TEST_GITHUB_API_BASE");
  ::unsetenv("KESTROM_TEST_GITHUB_RAW_BASE");
}

// The update review's door: the address as stored with a skill, and the folder's files by path
// at the commit, fetched with the stored token.
TEST_F(GithubClientTest, TheUpdateReviewsDoorFetchesWithTheStoredToken) {
  load({{"s/SKILL.md", "blob", "100644", "x"}, {"s/b/c.md", "blob", "100755", "y"}}, 70);
  fake_.token_add("tok-1", "octo");
  // The door gets a function for the token rather than the token itself, and that function may
  // also answer with an error or with no token.
  const auto door = github_tree_fetch_new(
      []() -> Result<std::optional<std::string>, HostError> { return std::string("tok-1"); });
  auto repository = door->github_repository_url_parse("https://github.com/owner/repo.git");
  ASSERT_TRUE(repository);
  EXPECT_EQ(repository->address, "https://github.com/owner/repo");
  // A leading slash is refused here, although the import review accepts one in its request: what
  // reaches this door should already be in the stored form.
  EXPECT_FALSE(door->github_folder_path_valid("/s"));
  auto tree = door->github_skill_tree_fetch(*repository, "s", "main");
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ(tree->commit, fake_sha(70));
  // Only path and content come through; the executable mode of b/c.md has no place in this map.
  EXPECT_EQ(tree->files, (std::map<std::string, std::string>{{"SKILL.md", "x"}, {"b/c.md", "y"}}));
  for (const auto& request : fake_.requests()) EXPECT_EQ(request.authorization, "Bearer tok-1");
}

TEST_F(GithubClientTest, TheUserLookupAnswersTheLogin) {
  fake_.token_add("tok-1", "octo");
  const GithubClient client = github_client_new();
  auto login = handle_github_token_set(client, "tok-1");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, "octo");
  EXPECT_EQ(handle_github_token_set(client, "nope").error().code, "unauthorized");
  // Status 200 is not enough: an account answer without a login is refused, so no token is
  // accepted with an unknown owner.
  fake_.answer_next("/user", {200, {}, R"({"id":1})"});
  EXPECT_EQ(handle_github_token_set(client, "tok-1").error().message, "GitHub returned no account");
}

}  // namespace
}  // namespace kestrom::host
