// The GitHub methods of the engine handlers over a real engine and the local GitHub: the token's
// status, set and clear, and the import review with the stored source record it keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "dispatch_fixture.hpp"
#include "github_fake.hpp"
#include "kestrom/core/agents.hpp"
#include "remote/github.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;
using github_fake::fake_sha;
using github_fake::FakeCommit;
using github_fake::FakeEntry;
using github_fake::GithubFake;

// A store the test keeps hold of, handed to the handlers as the profile's "github" store.
class SharedStore final : public CredentialStore {
 public:
  // Wraps by reference, so each handle the opener gives out reads and writes the same record, and
  // a test can look at that record directly after a call.
  explicit SharedStore(CredentialStore& inner) : inner_(inner) {}
  Result<std::optional<SecretBytes>, CredentialStoreState> load() override { return inner_.load(); }
  Result<void, CredentialStoreState> save(std::string_view payload) override {
    return inner_.save(payload);
  }
  Result<void, CredentialStoreState> delete_record() override { return inner_.delete_record(); }
  std::string_view backend_name() const override { return inner_.backend_name(); }
  Result<void, CredentialStoreState> set_passphrase(std::string_view p, PassphraseUse u) override {
    return inner_.set_passphrase(p, u);
  }
  // exists and is_unlocked give fixed answers where the other methods forward. The handlers are
  // thus told that there is a store and that it is not unlocked, whatever the inner store would
  // say.
  bool exists() const override { return true; }
  bool is_unlocked() const override { return false; }
  bool is_platform() const override { return inner_.is_platform(); }
  Result<void, CredentialStoreState> reset() override { return inner_.reset(); }

 private:
  CredentialStore& inner_;
};

// Runs the engine handlers against the local GitHub and an in-memory token store. Tests reach them
// in two ways: token methods by name through ok and refusal, import reviews through review()
// below.
class GithubArms : public DispatchFixture {
 protected:
  // The listing cache is shared by the whole process, so it is cleared here; otherwise a listing
  // fetched by an earlier test could answer in place of the fake.
  GithubArms() : bases_(fake_.api_base(), fake_.raw_base()) {
    github_tree_cache_clear();
    EngineHandlersOptions options;
    options.context = profile_.context();
    options.signed_in = [this] { return signed_in_; };
    options.wall_clock = &wall_clock_;
    // The lock lets handlers write log lines from more than one thread.
    options.log = [this](const std::string& line) {
      const std::lock_guard guard(log_lock_);
      log_.push_back(line);
    };
    // The flag is read when the opener runs, not when the fixture is built, so a test can still
    // switch to the unavailable store in its first line.
    options.secret_store_open = [this](std::string_view) -> std::unique_ptr<CredentialStore> {
      if (vault_profile_) return std::make_unique<UnavailableCredentialStore>();
      return std::make_unique<SharedStore>(store_);
    };
    // The options are moved away here, so each one has to be set above this line.
    handlers_ = std::make_unique<EngineHandlers>(std::move(options));
    // Two known tokens for one account: one of 512 bytes, the greatest length accepted, and a
    // short one. A token not added here, such as ghp_wrong, is rejected by the fake.
    fake_.token_add(std::string(512, 't'), "octo");
    fake_.token_add("ghp_secret", "octo");
  }

  // Calls the handler directly and hands back the Result, so a test can look at the answer or the
  // error without deciding beforehand which it expects.
  Result<Value, HostError> review(std::string_view method, std::string_view params) {
    return handlers_->github_import_review(*state_, method, json_of(params));
  }
  // Goes from the answer's reviewToken to the review the handlers keep under it. The answer must
  // carry that field, as it is dereferenced unchecked; null means no pending review, or one of
  // another kind.
  const GitHubImportReview* stored_review(const Value& answer) {
    const auto* pending = handlers_->reviews().review_find(answer.find("reviewToken")->as_string());
    return pending == nullptr ? nullptr : std::get_if<GitHubImportReview>(&pending->review);
  }

  // Must stay declared before bases_, whose constructor takes the addresses this server listens
  // on. The reverse order of destruction also ends the override before the server goes away.
  GithubFake fake_;
  ScopedGithubBases bases_;
  MemoryCredentialStore store_;
  bool vault_profile_ = false;
};

TEST_F(GithubArms, ATokenIsCheckedAtGitHubStoredTrimmedAndNeverShown) {
  EXPECT_EQ(json_text(ok("github.token.status")), R"({"stored":false})");
  // 513 bytes after trimming: refused before anything is sent.
  const HostError long_token =
      refusal("github.token.set", R"({"token":")" + std::string(513, 't') + R"("})");
  EXPECT_EQ(long_token.code, "invalid_input");
  EXPECT_EQ(long_token.message, "Enter a valid GitHub token.");
  // A space and the control character U+0085 both stand inside the token, where trimming cannot
  // remove them, so the token itself has to be refused.
  for (const char* bad : {R"({"token":"ghp in side"})", R"({"token":"ghp\u0085x"})"}) {
    EXPECT_EQ(refusal("github.token.set", bad).message, "Enter a valid GitHub token.") << bad;
  }
  // An empty token is reported as a missing parameter, with a text of its own.
  EXPECT_EQ(refusal("github.token.set", R"({"token":""})").message, "token is required");
  // Four refusals so far and an empty request log: the shape of a token is judged locally, before
  // GitHub is asked.
  EXPECT_TRUE(fake_.requests().empty());
  // 512 bytes are looked up.
  EXPECT_EQ(json_text(ok("github.token.set", R"({"token":")" + std::string(512, 't') + R"("})")),
            R"({"login":"octo","stored":true})");
  EXPECT_EQ(fake_.requests().size(), 1u);

  const HostError rejected = refusal("github.token.set", R"({"token":"ghp_wrong"})");
  EXPECT_EQ(rejected.code, "unauthorized");
  EXPECT_EQ(rejected.message, "GitHub rejected this token.");
  // A refused token leaves the earlier record.
  EXPECT_EQ(store_.stored_copy(), std::optional<std::string>(R"({"login":"octo","token":")" +
                                                             std::string(512, 't') + R"("})"));

  // Drains the events up to here. The set of the 512-byte token succeeded too, and its event would
  // otherwise upset the count of two below.
  events();
  const Value set = ok("github.token.set", R"({"token":"  ghp_secret\n"})");
  EXPECT_EQ(json_text(set), R"({"login":"octo","stored":true})");
  EXPECT_EQ(store_.stored_copy(),
            std::optional<std::string>(R"({"login":"octo","token":"ghp_secret"})"));
  EXPECT_EQ(json_text(ok("github.token.status")), R"({"login":"octo","stored":true})");
  EXPECT_EQ(json_text(ok("github.token.clear")), R"({"stored":false})");
  // One event for the set and one for the clear; the status call between them emits nothing.
  const auto emitted = events();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0], R"(status.changed {"domains":["library"],"reason":"github.token.set"})");
  EXPECT_EQ(emitted[1], R"(status.changed {"domains":["library"],"reason":"github.token.clear"})");
  for (const auto& line : log_) EXPECT_EQ(line.find("ghp_secret"), std::string::npos) << line;
  EXPECT_EQ(json_text(ok("github.token.status")), R"({"stored":false})");

  // Records kept by someone else: without a login, and not JSON at all.
  ASSERT_TRUE(store_.save(R"({"token":"x"})"));
  // A missing login is answered as null, while stored stays true. That differs from an empty
  // store, whose answer has no login field at all.
  EXPECT_EQ(json_text(ok("github.token.status")), R"({"login":null,"stored":true})");
  ASSERT_TRUE(store_.save("not json"));
  // A record that cannot be parsed counts as no token and not as an error.
  EXPECT_EQ(json_text(ok("github.token.status")), R"({"stored":false})");
}

TEST_F(GithubArms, APassphraseVaultProfileKeepsNoToken) {
  vault_profile_ = true;
  // Reading the status from a store that is unavailable is no failure: it answers that nothing is
  // stored. Only the attempt to keep a token, next, is refused.
  EXPECT_EQ(json_text(ok("github.token.status")), R"({"stored":false})");
  const HostError refused = refusal("github.token.set", R"({"token":"ghp_secret"})");
  EXPECT_EQ(refused.code, "unsupported");
  EXPECT_TRUE(refused.message.starts_with("the GitHub token could not be stored: "))
      << refused.message;
  // The message continues with text about the failed save, so it is checked for the token as well.
  EXPECT_EQ(refused.message.find("ghp_secret"), std::string::npos);
  // The one request is the account lookup. The token is checked at GitHub first and saved
  // afterwards, so a store that cannot save shows itself only after that request.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(GithubArms, WithoutASecretServiceNoTokenIsKeptAndAPublicImportGoesOn) {
  fake_.commit_add(
      "owner/repo", fake_sha(9),
      FakeCommit{{{"SKILL.md", "blob", "100644", "---\nname: r\ndescription: d\n---\n"}}});
  // The review below names neither folder nor ref. It therefore reads the repository's root at
  // HEAD, which is why SKILL.md lies at the top and HEAD has to be set.
  fake_.ref_set("owner/repo", "HEAD", fake_sha(9));
  store_.load_failure_set(
      CredentialStoreState{CredentialStoreState::Kind::Absent, "no session bus"});
  EXPECT_EQ(json_text(ok("github.token.status")), R"({"stored":false})");
  auto imported = review("review.importGitHub", R"({"repository":"owner/repo","agents":[]})");
  ASSERT_TRUE(imported) << imported.error().message;
  // With the store absent the review goes on without a token, and the answer says so.
  EXPECT_FALSE(imported->find("authenticated")->as_bool());
  // A store that is there but cannot be read is still an error: a kept token may be in it.
  store_.load_failure_set(CredentialStoreState{CredentialStoreState::Kind::Locked, "locked"});
  const HostError locked = refusal("github.token.status");
  EXPECT_EQ(locked.code, "secure_storage");
  EXPECT_TRUE(locked.message.starts_with("the GitHub token could not be read: ")) << locked.message;
}

TEST_F(GithubArms, AnImportReviewKeepsAGithubSourceSoTheSkillCanBeUpdated) {
  // The front matter says "other" while the folder is "pdf". The destination and install_name
  // checks below show that the folder gives the name when the request has none.
  fake_.commit_add("owner/repo", fake_sha(7),
                   FakeCommit{{{"skills/pdf/SKILL.md", "blob", "100644",
                                "---\nname: other\ndescription: d\n---\nbody\n"},
                               {"skills/pdf/run.sh", "blob", "100755", "#!/bin/sh\n"}}});
  fake_.ref_set("owner/repo", "main", fake_sha(7));
  const std::string params =
      R"({"repository":"https://github.com/owner/repo.git","folder":"/skills/pdf/","ref":"main","agents":["codex"]})";
  // The request spells things loosely: ".git" on the address and slashes around the folder. The
  // origin and the stored source below hold the normal form, without either.
  auto answer = review("review.importGitHub", params);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->find("kind")->as_string(), "importGitHub");
  EXPECT_EQ(json_text(*answer->find("agents")), R"(["codex"])");
  EXPECT_FALSE(answer->find("authenticated")->as_bool());
  EXPECT_EQ(answer->find("commit")->as_string(), fake_sha(7));
  EXPECT_EQ(answer->find("origin")->as_string(),
            "https://github.com/owner/repo/tree/main/skills/pdf");
  EXPECT_EQ(answer->find("destination")->as_string(),
            (core::shared_library_folder(home_.path()) / "pdf").string());
  // The answer is what the caller sees; this is the review the handlers hold under its token, with
  // the source record that an update will later start from.
  const GitHubImportReview* kept = stored_review(*answer);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->install_name, "pdf");
  EXPECT_TRUE(kept->codex);
  // The source record names its kind: the update review tracks only "github" sources.
  EXPECT_EQ(
      json_text(kept->source),
      R"({"commit":")" + fake_sha(7) +
          R"(","folder":"skills/pdf","kind":"github","ref":"main","repository":"https://github.com/owner/repo","source":"https://github.com/owner/repo/tree/main/skills/pdf"})");

  // The same folder through a shared link differs in its kind alone; a stale expected commit
  // is refused.
  auto linked = review(
      "review.sharedSkillLink",
      R"({"link":"kestrom://skill?v=1&repository=https://github.com/owner/repo&folder=skills/pdf&ref=main","agents":[]})");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->find("kind")->as_string(), "sharedSkillLink");
  // Both roads must list the same files, so a shared link shows a person just what a direct import
  // of that folder would.
  EXPECT_EQ(json_text(*linked->find("files")), json_text(*answer->find("files")));
  // The fake's main is at commit 7 while the caller expects 6, so the review stops and names the
  // commit the ref has now.
  auto stale = review(
      "review.importGitHub",
      R"({"repository":"owner/repo","folder":"skills/pdf","agents":[],"ref":"main","expectedCommit":")" +
          fake_sha(6) + R"("})");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "review_stale");
  EXPECT_EQ(stale.error().message, "main now points at " + fake_sha(7) + "; review the new commit");
  // A folder path with a ref that names a branch with a slash is no plain ref.
  auto slash = review("review.importGitHub",
                      R"({"repository":"owner/repo","ref":"release/1.0","agents":[]})");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message, "Use a plain folder path and a branch, tag or commit.");
}

TEST_F(GithubArms, TheImportReviewRefusesAFolderWithoutSkillMdAndATakenName) {
  // Folder "a" does contain a SKILL.md, but one level down: seen from the chosen folder its path
  // is notes/SKILL.md, which does not count as a root file.
  fake_.commit_add(
      "owner/repo", fake_sha(8),
      FakeCommit{{{"a/notes/SKILL.md", "blob", "100644", "---\nname: a\n---\n"},
                  {"c/SKILL.md", "blob", "100644", "---\nname: c\ndescription: d\n---\n"}}});
  fake_.ref_set("owner/repo", "HEAD", fake_sha(8));
  // The bundle's own rule comes first, and names the missing file.
  auto no_skill =
      review("review.importGitHub", R"({"repository":"owner/repo","folder":"a","agents":[]})");
  ASSERT_FALSE(no_skill);
  EXPECT_EQ(no_skill.error().code, "invalid_input");
  EXPECT_EQ(no_skill.error().message,
            "this folder cannot be imported: a bundle must contain a root SKILL.md");
  // Anything at the destination takes the name, a broken link too.
  std::filesystem::create_directories(core::shared_library_folder(home_.path()));
  // The target does not exist, so a check that follows links, as std::filesystem::exists does,
  // would call the name free. The refusal shows that the link itself is noticed.
  std::filesystem::create_symlink("/nowhere", core::shared_library_folder(home_.path()) / "c");
  auto taken =
      review("review.importGitHub", R"({"repository":"owner/repo","folder":"c","agents":[]})");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "name_taken");
  EXPECT_EQ(taken.error().message, "c already exists; choose another name");
  // Another name is free.
  EXPECT_TRUE(review("review.importGitHub",
                     R"({"repository":"owner/repo","folder":"c","name":"Other C","agents":[]})"));
  // The listing passes up to 1,000 files; the bundle's own limits then speak with their texts.
  std::vector<FakeEntry> many{
      {"m/SKILL.md", "blob", "100644", "---\nname: m\ndescription: d\n---\n"}};
  // With SKILL.md this makes 301 files, well under the listing's 1,000, so the refusal can only
  // come from the bundle.
  for (int i = 0; i < 300; ++i) many.push_back({"m/f" + std::to_string(i), "blob", "100644", "x"});
  fake_.commit_add("owner/repo", fake_sha(81), FakeCommit{many});
  fake_.ref_set("owner/repo", "HEAD", fake_sha(81));
  auto too_many =
      review("review.importGitHub", R"({"repository":"owner/repo","folder":"m","agents":[]})");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().code, "invalid_input");
  EXPECT_TRUE(too_many.error().message.starts_with("this folder cannot be imported: "))
      << too_many.error().message;
  // Only the prefix and the presence of some reason after it are checked, which leaves the bundle
  // free to word its limits.
  EXPECT_GT(too_many.error().message.size(),
            std::string("this folder cannot be imported: ").size());
}

// A repository as people publish them: many skill folders with scripts, nested folders, a large
// file and a README outside any skill. Each chosen folder's review carries exactly its files,
// bytes and modes; reviewing writes nothing.
TEST_F(GithubArms, ARepositoryAsPeoplePublishThem) {
  std::vector<FakeEntry> entries{{"README.md", "blob", "100644", "# skills\n"},
                                 {"LICENSE", "blob", "100644", "MIT\n"}};
  const std::string mebibyte(1 << 20, 'm');
  for (int i = 0; i < 20; ++i) {
    const std::string folder = "skills/skill-" + std::to_string(i);
    // A tree entry stands for the folder itself. It must not turn up as a file in the bundles
    // compared below.
    entries.push_back({folder, "tree", "040000", ""});
    entries.push_back({folder + "/SKILL.md", "blob", "100644",
                       "---\nname: skill-" + std::to_string(i) + "\ndescription: d\n---\n"});
    entries.push_back({folder + "/scripts/run.sh", "blob", "100755",
                       "#!/bin/sh\necho " + std::to_string(i) + "\n"});
    entries.push_back({folder + "/reference/deep/notes.md", "blob", "100644", "notes\n"});
    // Skills 0, 5, 10 and 15 get the extra mebibyte.
    if (i % 5 == 0) entries.push_back({folder + "/assets/model.bin", "blob", "100644", mebibyte});
  }
  fake_.commit_add("people/skills", fake_sha(9), FakeCommit{entries});
  fake_.ref_set("people/skills", "HEAD", fake_sha(9));
  const auto library = core::shared_library_folder(home_.path());
  // Counts every file and folder under the home directory; the same count at the end shows that
  // the reviews left nothing behind, wherever it might have been put.
  const auto before = std::distance(std::filesystem::recursive_directory_iterator(home_.path()),
                                    std::filesystem::recursive_directory_iterator());
  // 0 and 15 carry the large file and 7 does not, so both shapes of folder are reviewed.
  for (const int i : {0, 7, 15}) {
    const std::string name = "skill-" + std::to_string(i);
    auto answer =
        review("review.importGitHub", R"({"repository":"people/skills","folder":"skills/)" + name +
                                          R"(","agents":["claude"]})");
    ASSERT_TRUE(answer) << answer.error().message;
    const GitHubImportReview* kept = stored_review(*answer);
    ASSERT_NE(kept, nullptr);
    std::vector<std::tuple<std::string, std::string, bool>> got;
    const auto& files = kept->bundle.manifest().files();
    // The manifest's files and file_bytes() run in parallel: index f means the same file in both.
    for (std::size_t f = 0; f < files.size(); ++f) {
      got.emplace_back(files[f].path, kept->bundle.file_bytes()[f], files[f].executable);
    }
    // The comparison depends on order. The files come sorted by path in byte order, where the
    // capital S of SKILL.md precedes the lower-case names.
    std::vector<std::tuple<std::string, std::string, bool>> expected{
        {"SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n", false},
        {"reference/deep/notes.md", "notes\n", false},
        {"scripts/run.sh", "#!/bin/sh\necho " + std::to_string(i) + "\n", true}};
    // "assets" sorts after SKILL.md and before "reference", hence index 1.
    if (i % 5 == 0) expected.insert(expected.begin() + 1, {"assets/model.bin", mebibyte, false});
    EXPECT_EQ(got, expected) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(library / "skill-0"));
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(home_.path()),
                          std::filesystem::recursive_directory_iterator()),
            before);
}

}  // namespace
}  // namespace kestrom::host::testing
