// The parsers of repository addresses, folders, refs and shared skill links.
#include <gtest/gtest.h>

#include "remote/github.hpp"

namespace kestrom::host {
namespace {

constexpr const char* kRepositoryOnly =
    "Use the repository URL only, and enter its skill folder separately.";
constexpr const char* kExample =
    "Enter a repository URL such as https://github.com/owner/repository.";
constexpr const char* kOwner = "Enter a valid GitHub owner and repository.";

TEST(GithubLinks, RepositoryAddressesGiveOwnerAndNameOrTheirOwnRefusal) {
  struct Case {
    const char* text;
    const char* refusal;  // null: owner/repo
  };
  const Case cases[] = {
      {"owner/repo", nullptr},
      {"  owner/repo\n", nullptr},
      {"https://github.com/owner/repo/", nullptr},
      {"https://github.com/owner/repo.git", nullptr},
      {"https://github.com/owner/repo.git//", nullptr},
      {"https://github.com/owner/repo/tree/main/skills/a", kRepositoryOnly},
      {"owner/repo#readme", kRepositoryOnly},
      {"owner/repo?tab=1", kRepositoryOnly},
      {"git@github.com/owner", kRepositoryOnly},
      {"owner", kRepositoryOnly},
      {"http://github.com/owner/repo", kExample},
      {"https://gitlab.com/owner/repo", kExample},
      {"owner/.git", kOwner},
      // One ".git" is dropped: what is left must not end in another.
      {"owner/.git.git", kOwner},
      {"https://github.com/owner/repo.git.git", kOwner},
      {"owner/..", kOwner},
      {"own er/repo", kOwner},
      {"owner/a.git", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = github_repository_url_parse(c.text);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(parsed->owner, "owner") << c.text;
      EXPECT_EQ(parsed->name, std::string(c.text) == "owner/a.git" ? "a" : "repo") << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().code, "invalid_input");
      EXPECT_EQ(parsed.error().message, c.refusal) << c.text;
    }
  }
}

TEST(GithubLinks, FoldersAndRefsAtTheirBoundaries) {
  // 1,024 bytes of valid segments: ten of 100 and one of 14, joined by ten slashes.
  std::string folder;
  for (int i = 0; i < 10; ++i) folder += std::string(100, 'a') + "/";
  folder += std::string(14, 'b');
  ASSERT_EQ(folder.size(), 1024u);
  EXPECT_TRUE(github_folder_path_valid(folder));
  EXPECT_FALSE(github_folder_path_valid(folder + "c"));
  EXPECT_TRUE(github_folder_path_valid(""));
  EXPECT_FALSE(github_folder_path_valid(std::string(101, 'a')));
  for (const char* bad : {"/a", "a/", "a//b", "a/../b", "a b", "."}) {
    EXPECT_FALSE(github_folder_path_valid(bad)) << bad;
  }
  EXPECT_TRUE(github_ref_valid("HEAD"));
  EXPECT_TRUE(github_ref_valid("v1.2_rc-3"));
  EXPECT_TRUE(github_ref_valid(std::string(128, 'a')));
  for (const std::string& bad : {std::string("release/1.0"), std::string("a..b"),
                                 std::string("-main"), std::string(129, 'a'), std::string()}) {
    EXPECT_FALSE(github_ref_valid(bad)) << bad;
  }
}

TEST(GithubLinks, SharedSkillLinksDecodeTheirValuesAndRefuseEverythingElseAlike) {
  const auto link = handle_review_shared_skill_link(
      "kestrom://skill?ref=main&folder=skills%2Fpdf+tools&v=1&repository=https%3A%2F%2Fgithub.com"
      "%2Fowner%2Frepo");
  // A folder with a space is not a plain folder, so that link is refused; the same with a dash.
  EXPECT_FALSE(link);
  const auto plain = handle_review_shared_skill_link(
      "kestrom://skill?ref=main&folder=skills%2Fpdf-tools&v=1&repository=https://github.com/"
      "owner/repo");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->repository, (GithubRepository{"owner", "repo"}));
  EXPECT_EQ(plain->folder, "skills/pdf-tools");
  EXPECT_EQ(plain->ref, "main");

  const std::string refusal =
      "This skill link isn't supported. Open its publisher's SKILL.md on kestrom.dev and try "
      "again.";
  const std::string base = "kestrom://skill?v=1&repository=https://github.com/owner/repo&ref=main";
  for (const std::string& bad : std::vector<std::string>{
           base + "&folder=a&extra=1",   // a fifth parameter
           base + "&folder=a&folder=b",  // a parameter twice
           "kestrom://skill?v=2&repository=https://github.com/owner/repo&ref=main&folder=",
           "kestrom://skill?v=1&repository=https://github.com/owner/repo.git&ref=main&folder=",
           "Kestrom://skill?v=1&repository=https://github.com/owner/repo&ref=main&folder=",
           base + "&folder=a#top",  // a fragment
           base + "&folder=a&",     // an empty piece
           base + "&folder=%4",     // '%' and one character at the end
           base + "&folder=%ZZ",
           base + "&folder=%FF",  // not UTF-8
           base + "&folder=" + std::string(4'097, 'a'),
       }) {
    const auto refused = handle_review_shared_skill_link(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, "invalid_input");
    EXPECT_EQ(refused.error().message, refusal) << bad;
  }
  EXPECT_EQ(skill_link_value_decode("%+A"), std::optional<std::string>("\x0A"));
  EXPECT_EQ(skill_link_value_decode("a+b%2Fc"), std::optional<std::string>("a b/c"));
  EXPECT_EQ(skill_link_value_decode("%+"), std::nullopt);
  // "%+A" reads as the number +A, the byte 0x0A: a line feed, which no folder may hold; the same
  // link with "%41" is the folder "A".
  EXPECT_FALSE(handle_review_shared_skill_link(base + "&folder=%+A"));
  const auto letter = handle_review_shared_skill_link(base + "&folder=%41");
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->folder, "A");
  // The root folder is the empty value.
  const auto root = handle_review_shared_skill_link(base + "&folder=");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->folder, "");
}

TEST(GithubLinks, PathsArePercentEncodedSegmentBySegment) {
  EXPECT_EQ(github_path_encode("skills/a b/ü~x.md"), "skills/a%20b/%C3%BC~x.md");
  EXPECT_EQ(github_path_encode("a+b/c#d"), "a%2Bb/c%23d");
}

}  // namespace
}  // namespace kestrom::host
