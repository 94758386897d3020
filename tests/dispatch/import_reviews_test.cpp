// The import and update reviews and their application through operation.apply, over the fixture
// home and a real engine: a folder imported byte for byte with its modes, the folders that are
// refused and why, a planted key that must be confirmed, an update from a local folder and from
// GitHub (through a fake of the GitHub client, which checks that the engine is free while it
// fetches), a GitHub import updated afterwards, the hosted import with a metadata write that
// fails, a group personal copy, and an apply killed at random moments.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>
#include <variant>

#include "child_kill.hpp"
#include "dispatch_fixture.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/host/github_tree_fetch.hpp"
#include "kestrom/host/group_personal_copy.hpp"
#include "kestrom/host/public_inspections.hpp"

namespace kestrom::host::testing {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using Tree = std::map<std::string, std::string>;

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

// GitHub as the update review sees it: one repository of skill folders, answered from memory.
class FakeGitHub final : public GitHubTreeFetch {
 public:
  explicit FakeGitHub(HostState*& state) : state_(state) {}

  Result<GitHubRepository, HostError> github_repository_url_parse(std::string_view text) override {
    std::string_view rest = text;
    if (rest.starts_with("https://github.com/")) rest.remove_prefix(19);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      return unexpected(host_error("invalid_input", "Enter a GitHub repository."));
    }
    GitHubRepository out{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)),
                         ""};
    out.address = "https://github.com/" + out.owner + "/" + out.name;
    return out;
  }
  bool github_folder_path_valid(std::string_view folder) override {
    return folder.size() <= 1024 && folder.find("..") == std::string_view::npos;
  }
  Result<GitHubSkillTree, HostError> github_skill_tree_fetch(const GitHubRepository& repository,
                                                             std::string_view folder,
                                                             std::string_view ref) override {
    ++fetches;
    fetched.push_back(repository.address + " " + std::string(folder) + "@" + std::string(ref));
    // The engine is free while GitHub is asked.
    if (state_->engine_lock.try_lock()) {
      engine_free_during_fetch = true;
      state_->engine_lock.unlock();
    }
    auto found = folders.find(std::string(folder));
    if (found == folders.end()) return unexpected(host_error("not_found", "no such folder"));
    return GitHubSkillTree{std::string(kCommit), found->second};
  }

  std::map<std::string, Tree> folders;
  std::vector<std::string> fetched;
  int fetches = 0;
  bool engine_free_during_fetch = false;

 private:
  HostState*& state_;
};

class FakeGroupCopies final : public GroupPersonalCopies {
 public:
  Result<GroupPersonalCopy, HostError> group_personal_copy_apply(
      core::EngineState&, const fs::path& home, const GroupPersonalCopyRequest& request) override {
    seen = request.name;
    return GroupPersonalCopy{"local-copy", home / ".agents/skills" / request.name};
  }
  std::string seen;
};

std::string skill_md(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(name) +
         " does things\n---\n# " + std::string(name) + "\n";
}

// Every file below the folder with its bytes and its permission bits.
Tree imported_tree_of(const fs::path& folder) {
  Tree out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const std::string relative = entry.path().lexically_relative(folder).string();
    if (entry.is_directory()) {
      out[relative + "/"] = std::to_string(st.st_mode & 07777);
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    // The executable bit travels with a skill; the other bits are the library's own.
    out[relative] = std::string((st.st_mode & 0100) != 0 ? "x:" : "-:") +
                    std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The public catalogue's finished inspections: one, of a small release.
class FakeInspections final : public PublicInspections {
 public:
  Result<std::optional<ConfirmedInspection>, HostError> public_inspection_confirm(
      std::string_view inspection_id) override {
    if (inspection_id != "inspection-1") return std::optional<ConfirmedInspection>();
    std::vector<contracts::BundleFile> files{{"SKILL.md", skill_md("public"), false},
                                             {"a.md", "a\n", false}};
    Value release = Value::object();
    release.set("publicationId", Value::string("pub-1"));
    release.set("releaseId", Value::string("rel-1"));
    Value publisher = Value::object();
    publisher.set("displayName", Value::string("Ann"));
    publisher.set("profileUrl", Value::string("https://example.test/ann"));
    release.set("publisher", std::move(publisher));
    return std::optional<ConfirmedInspection>(ConfirmedInspection{
        std::move(*contracts::bundle_from_files(std::move(files))), std::move(release)});
  }
};

class ImportReviews : public DispatchFixture {
 protected:
  ImportReviews() {
    EngineHandlersOptions options;
    options.context = profile_.context();
    options.signed_in = [this] { return signed_in_; };
    options.wall_clock = &wall_clock_;
    options.log = [this](const std::string& line) {
      const std::lock_guard guard(log_lock_);
      log_.push_back(line);
    };
    options.github_trees = github_;
    options.group_copies = copies_;
    options.public_inspections = std::make_shared<FakeInspections>();
    handlers_ = std::make_unique<EngineHandlers>(std::move(options));
    state_ptr_ = state_.get();
  }

  std::string source_folder() const { return (home_.path() / "work/tool").string(); }
  // A skill folder as people keep one: a script, a nested folder, a private note.
  void source_write() {
    home_.write("work/tool/SKILL.md", skill_md("tool"), 0644);
    home_.write("work/tool/scripts/run.sh", "#!/bin/sh\necho run\n", 0755);
    home_.write("work/tool/docs/deep/notes.md", "notes\n", 0600);
  }
  std::string import_params(std::string_view extra = "") {
    return R"({"path":")" + source_folder() + R"(","agents":["claude"])" + std::string(extra) + "}";
  }
  std::string apply_params(const Value& review, std::string_view extra = "") {
    return R"({"reviewToken":")" + std::string(review.find("reviewToken")->as_string()) + "\"" +
           std::string(extra) + "}";
  }
  // The listing id of the skill in the shared library folder `name`.
  std::string listed_id(std::string_view name) {
    const auto listing = ok("library.list");
    for (const auto& skill : listing.find("skills")->as_array()) {
      if (fs::path(std::string(skill.find("folder")->as_string())).filename() == name) {
        return std::string(skill.find("id")->as_string());
      }
    }
    ADD_FAILURE() << "no skill folder " << name;
    return {};
  }
  Result<Value, HostError> update(std::string_view params) {
    return handlers_->handle_review_update(*state_, json_of(params));
  }
  Value update_ok(std::string_view params) {
    auto answer = update(params);
    EXPECT_TRUE(answer.has_value())
        << params << ": " << answer.error().code << " " << answer.error().message;
    return answer ? *answer : Value::object();
  }
  std::string issue(ReviewKind review) {
    return handlers_->reviews()
        .review_issue(*state_, std::nullopt, wall_clock_, std::move(review))
        .token;
  }
  contracts::Bundle bundle_of(const Tree& files) {
    std::vector<contracts::BundleFile> list;
    for (const auto& [path, bytes] : files) list.push_back({path, bytes, false});
    return std::move(*contracts::bundle_from_files(std::move(list)));
  }
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((state_dir() / "state.sqlite3").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  std::shared_ptr<FakeGitHub> github_ = std::make_shared<FakeGitHub>(state_ptr_);
  std::shared_ptr<FakeGroupCopies> copies_ = std::make_shared<FakeGroupCopies>();
  HostState* state_ptr_ = nullptr;
};

TEST_F(ImportReviews, AFolderIsReviewedAndImportedByteForByteWithItsModes) {
  source_write();
  const Value review = ok("review.importFolder", import_params(R"(,"name":"My Tool")"));
  EXPECT_EQ(review.find("kind")->as_string(), "importFolder");
  EXPECT_EQ(json_text(*review.find("agents")), R"(["claude"])");
  EXPECT_EQ(review.find("destination")->as_string(), (home_.shared() / "my-tool").string());
  EXPECT_EQ(review.find("files")->as_array().size(), 3u);
  EXPECT_EQ(review.find("sensitive"), nullptr);
  EXPECT_FALSE(fs::exists(home_.shared() / "my-tool"));
  EXPECT_TRUE(events().empty());

  const Value applied = ok("operation.apply", apply_params(review));
  const fs::path installed = home_.shared() / "my-tool";
  EXPECT_EQ(applied.find("installed")->as_string(), installed.string());
  const std::string token(review.find("reviewToken")->as_string());
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"(operation.updated {"kind":"importFolder","operationId":")" + token +
              R"(","phase":"started"})",
          R"(operation.updated {"code":null,"kind":"importFolder","operationId":")" + token +
              R"(","phase":"completed"})",
          R"(status.changed {"domains":["sync","library","groups","operations"],"reason":"operation.apply"})"}));
  // The files land as they were, their modes with them; SKILL.md now carries the install name.
  Tree want = imported_tree_of(home_.path() / "work/tool");
  want["SKILL.md"] = "-:---\nname: my-tool\ndescription: tool does things\n---\n# tool\n";
  Tree got = imported_tree_of(installed);
  // Folders the import made are the library's own; only the files and their bits are compared.
  std::erase_if(got, [](const auto& entry) { return entry.first.ends_with("/"); });
  std::erase_if(want, [](const auto& entry) { return entry.first.ends_with("/"); });
  EXPECT_EQ(got, want);
  // The stored source can be tracked by an update.
  const Value entry_now = entry("my-tool");
  EXPECT_EQ(json_text(*entry_now.find("source")->find("kind")), R"("folder")");
}

TEST_F(ImportReviews, FoldersThatCannotBeImportedAreRefusedWithTheirReason) {
  home_.write("work/nomd/README.md", "x\n");
  home_.write("work/lower/skill.md", skill_md("lower"));
  home_.write("work/deep/sub/SKILL.md", skill_md("deep"));
  home_.write("work/latin/SKILL.md", "---\nname: caf\xe9\ndescription: d\n---\n");
  home_.write("work/taken/SKILL.md", skill_md("alpha"));
  home_.skill("work/punct", "punct");
  const std::string shared = home_.shared().string();
  const auto no_skill_md = [&](const std::string& folder) {
    return (home_.path() / folder).string() + ": a bundle must contain a root SKILL.md";
  };
  const struct {
    std::string path;
    std::string extra;
    std::string code;
    std::string message;
  } cases[] = {
      // The bundle reader refuses these first, naming the folder and the file.
      {"work/nomd", "", "invalid_input", no_skill_md("work/nomd")},
      {"work/lower", "", "invalid_input", no_skill_md("work/lower")},
      {"work/deep", "", "invalid_input", no_skill_md("work/deep")},
      {"work/taken", R"(,"name":"alpha")", "name_taken",
       "alpha already exists; choose another name"},
      {"work/punct", R"(,"name":"?!")", "invalid_input",
       "enter a name containing letters or numbers"},
      {".agents/skills/alpha", "", "invalid_input",
       shared + "/alpha is already in the shared library; it needs no import"},
  };
  for (const auto& c : cases) {
    const std::string params =
        R"({"path":")" + (home_.path() / c.path).string() + R"(","agents":[])" + c.extra + "}";
    const HostError error = refusal("review.importFolder", params);
    EXPECT_EQ(error.code, c.code) << c.path;
    EXPECT_EQ(error.message, c.message) << c.path;
  }
  // A SKILL.md that is not UTF-8: the bundle reader refuses it first, and the answer names the
  // folder and the file.
  const HostError latin =
      refusal("review.importFolder",
              R"({"path":")" + (home_.path() / "work/latin").string() + R"(","agents":[]})");
  EXPECT_EQ(latin.code, "invalid_input");
  EXPECT_TRUE(latin.message.starts_with((home_.path() / "work/latin").string() + ": "))
      << latin.message;
  EXPECT_NE(latin.message.find("SKILL.md"), std::string::npos) << latin.message;
  // A folder a followed group's collection owns is refused, for an import and an update alike.
  ASSERT_TRUE(
      engine_->store().execute(kestrom::testing::FixtureHome::kPlacementRowSql,
                               {core::SqlValue(home_.group_folder().string()), core::SqlValue(1)}));
  const std::string delta = (home_.group_folder() / "delta").string();
  const std::string group_text =
      "this folder is part of a group collection; make a personal copy with "
      "review.groupPersonalCopy";
  EXPECT_EQ(refusal("review.importFolder", R"({"path":")" + delta + R"(","agents":[]})").message,
            group_text);
  EXPECT_EQ(update(R"({"id":")" + listed_id("alpha") + R"(","source":{"path":")" + delta + R"("}})")
                .error()
                .message,
            group_text);
  EXPECT_EQ(refusal("review.importFolder", R"({"path":"work/x","agents":[]})").message,
            "path must be an absolute path");
  EXPECT_EQ(refusal("review.importFolder",
                    R"({"path":")" + (home_.path() / "work/punct").string() + R"("})")
                .message,
            R"(agents is required (["claude", "codex"]))");
  EXPECT_TRUE(events().empty());
}

TEST_F(ImportReviews, APlantedKeyShowsInTheReviewAndTheApplyAsksForConfirmation) {
  const std::string kKeyLine = "MIIEowIBAAKCAQEA7vJ0dJ1mzZ3pQ8cS2m1nR4yK9tG5hQx7Lw3Pq0sVb6NcE2fRa";
  source_write();
  home_.write("work/tool/deploy/setup.md",
              "Deploy with this key:\n-----BEGIN RSA PRIVATE KEY-----\n" + kKeyLine + "\n" +
                  kKeyLine + "\n" + kKeyLine + "\n-----END RSA PRIVATE KEY-----\n",
              0600);
  const Value review = ok("review.importFolder", import_params());
  ASSERT_NE(review.find("sensitive"), nullptr);
  const std::string shown = json_text(*review.find("sensitive"));
  EXPECT_NE(shown.find("deploy/setup.md"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kKeyLine), std::string::npos);

  for (const char* unconfirmed :
       {"", R"(,"confirmSensitive":false)", R"(,"confirmSensitive":"true")"}) {
    const HostError error = refusal("operation.apply", apply_params(review, unconfirmed));
    EXPECT_EQ(error.code, "confirmation_required");
    EXPECT_NE(error.message.find("confirmSensitive"), std::string::npos);
  }
  // Nothing started, and the token still stands for the person to confirm.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(home_.shared() / "tool"));
  ok("operation.apply", apply_params(review, R"(,"confirmSensitive":true)"));
  EXPECT_TRUE(fs::exists(home_.shared() / "tool/deploy/setup.md"));
}

TEST_F(ImportReviews, AnImportedFolderIsUpdatedFromItsSourceAndTheChoicesAreChecked) {
  source_write();
  ok("operation.apply", apply_params(ok("review.importFolder", import_params())));
  // Upstream changes after the import: one file edited, one added.
  home_.write("work/tool/scripts/run.sh", "#!/bin/sh\necho run faster\n", 0755);
  home_.write("work/tool/extra.md", "extra\n", 0644);
  home_.write("work/tool/other.md", "other\n", 0644);
  const std::string id = listed_id("tool");
  const Value review = update_ok(R"({"id":")" + id + R"("})");
  EXPECT_EQ(review.find("kind")->as_string(), "update");
  EXPECT_TRUE(review.find("upstreamCommit")->is_null());
  EXPECT_EQ(json_text(*review.find("source")),
            R"({"kind":"folder","path":")" + source_folder() + R"("})");
  std::vector<std::string> offered;
  for (const auto& change : review.find("changes")->as_array()) {
    offered.emplace_back(change.find("path")->as_string());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"extra.md", "other.md", "scripts/run.sh"}));
  // The review names each side of a file.
  EXPECT_EQ(ok("review.read", apply_params(review, R"(,"path":"upstream/extra.md")"))
                .find("text")
                ->as_string(),
            "extra\n");
  EXPECT_EQ(refusal("review.read", apply_params(review, R"(,"path":"extra.md")")).message,
            "use local/<path>, upstream/<path> or base/<path>");
  EXPECT_EQ(refusal("review.read", apply_params(review, R"(,"path":"local/extra.md")")).message,
            "no file local/extra.md in this review");

  // A bad merged entry fails before any change, and uses the token up.
  const Tree before = imported_tree_of(home_.shared() / "tool");
  for (const auto& [merged, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"x":5})", "merged files are {text} or {base64}"},
           {R"({"extra.md":{"base64":"%%"}})", "merged base64 is not valid"}}) {
    const Value again = update_ok(R"({"id":")" + id + R"("})");
    events();
    EXPECT_EQ(refusal("operation.apply", apply_params(again, R"(,"merged":)" + merged)).message,
              message);
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(imported_tree_of(home_.shared() / "tool"), before);
  }
  // "useUpstream" takes the strings only; "merged" text is written as given.
  const Value chosen = update_ok(R"({"id":")" + id + R"("})");
  const Value applied =
      ok("operation.apply",
         apply_params(chosen, R"(,"useUpstream":["scripts/run.sh",1,"extra.md"],)"
                              R"("merged":{"other.md":{"text":"mine\n","base64":"eA=="}})"));
  EXPECT_EQ(json_text(*applied.find("applied")), R"(["extra.md","other.md","scripts/run.sh"])");
  EXPECT_EQ(home_.read(".agents/skills/tool/scripts/run.sh"), "#!/bin/sh\necho run faster\n");
  EXPECT_EQ(home_.mode(".agents/skills/tool/scripts/run.sh") & 0777, 0755u);
  EXPECT_EQ(home_.read(".agents/skills/tool/other.md"), "mine\n");
}

TEST_F(ImportReviews, TheUpdateReviewChecksItsEntryAndTheSourceOrder) {
  EXPECT_EQ(update("{}").error().message, "id is required");
  EXPECT_EQ(update(R"({"id":"nope"})").error().message, "no skill nope");
  // The fixture's personal skill has no tracked upstream.
  const HostError untracked = update(R"({"id":")" + listed_id("alpha") + R"("})").error();
  EXPECT_EQ(untracked.code, "invalid_input");
  EXPECT_EQ(untracked.message,
            "This skill has no tracked upstream. Enter its source in Review Upstream Changes.");
  EXPECT_EQ(json_text(*untracked.details), R"({"reason":"no_source"})");
  EXPECT_EQ(github_->fetches, 0);

  const std::string alpha = listed_id("alpha");
  // A source whose members have other types falls back: a path that is no text to the stored
  // source, a repository that is no text to the path.
  EXPECT_EQ(update(R"({"id":")" + alpha + R"(","source":{"path":5}})").error().details,
            untracked.details);
  EXPECT_EQ(update(R"({"id":")" + alpha + R"(","source":{"repository":7,"path":"/no/such"}})")
                .error()
                .message,
            "/no/such is not a folder");
  // A request's repository wins over its path; a bad ref is refused before any fetch.
  for (const char* ref : {"release/1.0", "-x", "a..b"}) {
    const HostError bad =
        update(R"({"id":")" + alpha + R"(","source":{"repository":"o/r","path":"/tmp","ref":")" +
               ref + R"("}})")
            .error();
    EXPECT_EQ(bad.message, "the tracked folder or ref is not valid") << ref;
  }
  EXPECT_EQ(github_->fetches, 0);
  const HostError missing =
      update(R"({"id":")" + alpha + R"(","source":{"repository":"o/r","folder":"/gone/"}})")
          .error();
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(json_text(*missing.details), R"({"sourceKind":"github"})");
  EXPECT_EQ(github_->fetched.back(), "https://github.com/o/r gone@HEAD");
  EXPECT_TRUE(github_->engine_free_during_fetch);
  // A path that is not a folder.
  const HostError not_folder =
      update(R"({"id":")" + alpha + R"(","source":{"path":"/nowhere/at/all"}})").error();
  EXPECT_EQ(not_folder.code, "not_found");
  EXPECT_EQ(not_folder.message, "/nowhere/at/all is not a folder");
  EXPECT_EQ(json_text(*not_folder.details), R"({"sourceKind":"folder"})");
  // A folder inside a group's collection is refused before anything is read.
  EXPECT_TRUE(events().empty());
}

TEST_F(ImportReviews, AGitHubImportIsAppliedAndThenUpdatedFromItsRepository) {
  const Tree fetched{{"SKILL.md", skill_md("fetched")}, {"lib/a.md", "one\n"}};
  // The record exactly as the GitHub import review describes it: no "kind".
  Value source = Value::object();
  source.set("commit", Value::string("1111111111111111111111111111111111111111"));
  source.set("folder", Value::string("skills/fetched"));
  source.set("ref", Value::string("main"));
  source.set("repository", Value::string("https://github.com/o/r"));
  source.set("source", Value::string("https://github.com/o/r/tree/main/skills/fetched"));
  const std::string token = issue(
      GitHubImportReview{"fetched", source, "sharedSkillLink", bundle_of(fetched), true, false});
  const Value applied = ok("operation.apply", R"({"reviewToken":")" + token + R"("})");
  EXPECT_EQ(applied.find("installed")->as_string(), (home_.shared() / "fetched").string());
  EXPECT_NE(events().front().find(R"("kind":"sharedSkillLink")"), std::string::npos);
  EXPECT_EQ(home_.read(".agents/skills/fetched/lib/a.md"), "one\n");

  github_->folders["skills/fetched"] = {{"SKILL.md", skill_md("fetched")}, {"lib/a.md", "two\n"}};
  const std::string id = listed_id("fetched");
  const Value review = update_ok(R"({"id":")" + id + R"("})");
  EXPECT_EQ(review.find("upstreamCommit")->as_string(), kCommit);
  EXPECT_EQ(
      json_text(*review.find("source")),
      R"({"folder":"skills/fetched","kind":"github","ref":"main","repository":"https://github.com/o/r"})");
  EXPECT_TRUE(github_->engine_free_during_fetch);
  ok("operation.apply", apply_params(review, R"(,"useUpstream":["lib/a.md"])"));
  EXPECT_EQ(home_.read(".agents/skills/fetched/lib/a.md"), "two\n");
  // The source now says its kind and its commit, and the next update finds it again.
  const Value stored = *entry("fetched").find("source");
  EXPECT_EQ(stored.find("kind")->as_string(), "github");
  EXPECT_EQ(stored.find("commit")->as_string(), kCommit);
  EXPECT_TRUE(update(R"({"id":")" + id + R"("})").has_value());
}

TEST_F(ImportReviews, ASourceNamedInTheRequestIsKeptWithItsKindForTheNextUpdate) {
  const std::string alpha = listed_id("alpha");
  github_->folders["skills/alpha"] = {
      {"SKILL.md", skill_md("alpha")}, {"notes.md", "private notes\n"}, {"extra.md", "extra\n"}};
  const Value review = update_ok(
      R"({"id":")" + alpha +
      R"(","source":{"repository":"https://github.com/o/r","folder":"/skills/alpha/","ref":""}})");
  EXPECT_EQ(github_->fetched.back(), "https://github.com/o/r skills/alpha@HEAD");
  EXPECT_EQ(review.find("upstreamCommit")->as_string(), kCommit);
  EXPECT_FALSE(review.find("personalCopy")->as_bool());
  ok("operation.apply", apply_params(review, R"(,"useUpstream":["extra.md"])"));
  EXPECT_EQ(home_.read(".agents/skills/alpha/extra.md"), "extra\n");
  const Value stored = *entry("alpha").find("source");
  EXPECT_EQ(stored.find("kind")->as_string(), "github");
  EXPECT_EQ(stored.find("source")->as_string(), "https://github.com/o/r/tree/HEAD/skills/alpha");
  // The next update needs no source: the stored one is tracked.
  ASSERT_TRUE(update(R"({"id":")" + alpha + R"("})").has_value());
  EXPECT_EQ(github_->fetches, 2);

  // A plugin's skill belongs to its owner.
  const HostError managed = update(R"({"id":")" + listed_id("lint") + R"("})").error();
  EXPECT_EQ(managed.message, "update managed skills through their owner, or make a personal copy");
  EXPECT_EQ(json_text(*managed.details), R"({"reason":"managed"})");

  // A copy of a plugin's skill tracks the plugin's installed copy, without a fetch.
  const Value lint = entry("lint");
  const std::string selector(lint.find("plugin")->find("id")->as_string());
  Value of = Value::object();
  of.set("folder", Value::string("lint"));
  of.set("kind", Value::string("plugin"));
  of.set("selector", Value::string(selector));
  Value duplicate = Value::object();
  duplicate.set("duplicateOf", Value::string(std::string(lint.find("id")->as_string())));
  duplicate.set("of", std::move(of));
  const std::string beta_local(entry("beta").find("localId")->as_string());
  ASSERT_TRUE(core::skill_meta_upsert(*engine_, beta_local, std::move(duplicate)));
  const Value copied = update_ok(R"({"id":")" + listed_id("beta") + R"("})");
  EXPECT_EQ(copied.find("source")->find("kind")->as_string(), "plugin");
  EXPECT_EQ(copied.find("source")->find("selector")->as_string(), selector);
  EXPECT_EQ(copied.find("source")->find("path")->as_string(),
            std::string(lint.find("folder")->as_string()));
  EXPECT_TRUE(copied.find("upstreamCommit")->is_null());
  EXPECT_EQ(github_->fetches, 2);
}

TEST_F(ImportReviews, AHostedImportReportsAProvenanceItCouldNotRecord) {
  const std::string shared = home_.shared().string();
  const auto hosted = [&](std::string_view inspection, std::string_view root,
                          std::string_view name) {
    return R"({"inspectionId":")" + std::string(inspection) + R"(","root":")" + std::string(root) +
           R"(","name":")" + std::string(name) + R"("})";
  };
  const struct {
    std::string params;
    std::string code;
    std::string message;
  } refusals[] = {
      {hosted("inspection-2", shared, "public"), "invalid_input", "finish the inspection first"},
      {hosted("inspection-1", shared, "a/b"), "invalid_input",
       "the folder name must be a single plain name"},
      {hosted("inspection-1", shared, ".."), "invalid_input",
       "the folder name must be a single plain name"},
      {hosted("inspection-1", shared, "alpha"), "name_taken",
       "alpha already exists; choose another name"},
      {hosted("inspection-1", "/tmp", "public"), "invalid_input",
       "/tmp is outside this profile's library home " + home_.path().string() +
           "; change it with `kestrom profile library-home <dir>`"},
  };
  for (const auto& r : refusals) {
    const HostError error = refusal("review.hostedImport", r.params);
    EXPECT_EQ(error.code, r.code) << r.params;
    EXPECT_EQ(error.message, r.message) << r.params;
  }
  const auto make_review = [&](const std::string& name) {
    const Value review = ok("review.hostedImport", hosted("inspection-1", shared, name));
    EXPECT_EQ(review.find("kind")->as_string(), "hostedImport");
    EXPECT_EQ(review.find("destination")->as_string(), shared + "/" + name);
    EXPECT_EQ(review.find("release")->find("releaseId")->as_string(), "rel-1");
    EXPECT_FALSE(fs::exists(home_.shared() / name));
    return std::string(review.find("reviewToken")->as_string());
  };
  const Value first = ok("operation.apply", R"({"reviewToken":")" + make_review("public") + "\"}");
  EXPECT_EQ(first.find("installed")->as_string(), (home_.shared() / "public").string());
  EXPECT_EQ(first.find("publicationId")->as_string(), "pub-1");
  EXPECT_EQ(first.find("warnings"), nullptr);
  const Value stored = *entry("public").find("source");
  EXPECT_EQ(stored.find("source")->as_string(), "kestrom public skill");
  EXPECT_EQ(stored.find("publisher")->as_string(), "Ann");

  // The metadata write fails: the skill is installed all the same, and the answer says so.
  exec_sql(
      "CREATE TRIGGER refuse_meta BEFORE INSERT ON skill_meta BEGIN "
      "SELECT RAISE(ABORT, 'refused by the test'); END;"
      "CREATE TRIGGER refuse_meta_update BEFORE UPDATE ON skill_meta BEGIN "
      "SELECT RAISE(ABORT, 'refused by the test'); END;");
  const std::string token = make_review("second");
  events();
  const Value second = ok("operation.apply", R"({"reviewToken":")" + token + "\"}");
  EXPECT_TRUE(fs::exists(home_.shared() / "second/a.md"));
  ASSERT_NE(second.find("warnings"), nullptr);
  EXPECT_TRUE(
      second.find("warnings")
          ->as_array()[0]
          .as_string()
          .starts_with("The skill was installed, but where it came from could not be recorded: "));
  EXPECT_NE(events()[1].find(R"("phase":"completed")"), std::string::npos);
  const std::lock_guard guard(log_lock_);
  EXPECT_NE(log_.back().find("hosted import provenance not recorded"), std::string::npos);
}

TEST_F(ImportReviews, EveryKindGoesThroughOneApplyWithItsEvents) {
  // A group personal copy goes to the groups side with what was reviewed.
  GroupPersonalCopyRequest request{"g", "c", "s", "copy", Value::object(), true, true};
  const std::string copy = issue(GroupPersonalCopyReview{request});
  const Value copied = ok("operation.apply", R"({"reviewToken":")" + copy + "\"}");
  EXPECT_EQ(copied.find("id")->as_string(), "local-copy");
  EXPECT_EQ(copies_->seen, "copy");
  // "choice" is read exactly: "Account" is not "account". The token is used up all the same.
  events();
  const std::string publish = issue(HostedPublishReview{});
  EXPECT_EQ(refusal("operation.apply", R"({"reviewToken":")" + publish + "\"}").code,
            "invalid_input");
  const auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].find(R"("code":"invalid_input")"), std::string::npos);
  EXPECT_NE(seen[1].find(R"("phase":"failed")"), std::string::npos);
  EXPECT_EQ(
      seen[2],
      R"(status.changed {"domains":["sync","library","groups","operations"],"reason":"operation.apply"})");
  // Without a groups side the copy is refused, with both events and the status change.
  EngineHandlersOptions bare;
  bare.context = profile_.context();
  handlers_ = std::make_unique<EngineHandlers>(std::move(bare));
  const std::string orphan = issue(GroupPersonalCopyReview{request});
  EXPECT_EQ(refusal("operation.apply", R"({"reviewToken":")" + orphan + "\"}").code, "unsupported");
}

// Each of the fourteen kinds reaches its own application through the one apply, which tells
// subscribers that it started and how it ended under the kind's name, and then what may have
// changed, whether the application succeeded or not.
TEST_F(ImportReviews, EachOfTheFourteenKindsIsAppliedUnderItsNameWithTheSameEvents) {
  const contracts::Bundle bundle = bundle_of({{"SKILL.md", "---\nname: k\ndescription: d\n---\n"}});
  GroupPersonalCopyRequest request{"g", "c", "s", "copy", Value::object(), true, true};
  const std::vector<std::pair<std::string, ReviewKind>> kinds = [&] {
    std::vector<std::pair<std::string, ReviewKind>> out;
    out.emplace_back("rootRebind", RootRebindReview{});
    out.emplace_back("setupRepair", SetupRepairReview{});
    out.emplace_back("hostedPublish", HostedPublishReview{});
    out.emplace_back("edit",
                     SyncEditReview{"s", core::SyncUploadReview{"", "", {}, bundle, {}, {}, 0}});
    out.emplace_back("enroll",
                     SyncEnrollReview{core::SyncUploadReview{"", "", {}, bundle, {}, {}, 0}});
    out.emplace_back("conflict",
                     SyncConflictReview{core::ConflictReview{
                         {}, {}, {}, bundle, bundle, std::nullopt, std::nullopt, Value()}});
    out.emplace_back("install",
                     SyncInstallReview{core::ApplyPlan{
                         {}, "", "", bundle, {}, "", std::nullopt, std::nullopt, std::nullopt}});
    out.emplace_back("recoveryCopy",
                     SyncRecoveryCopyReview{core::RecoveryCopyReview{"", bundle, {}, "", {}, {}}});
    out.emplace_back("deviceRecovery", SyncDeviceRecoveryReview{});
    out.emplace_back("groupPersonalCopy", GroupPersonalCopyReview{request});
    out.emplace_back("sharedSkillLink", GitHubImportReview{"linked", Value::object(),
                                                           "sharedSkillLink", bundle, true, false});
    out.emplace_back("update", UpdateReview{});
    out.emplace_back("importFolder",
                     ImportFolderReview{home_.path() / "nowhere", "k", bundle, true, false, {}});
    out.emplace_back("hostedImport", HostedImportReview{});
    return out;
  }();
  ASSERT_EQ(kinds.size(), std::variant_size_v<ReviewKind>);
  for (const auto& [name, review] : kinds) {
    const std::string token = issue(review);
    events();
    const auto applied = call("operation.apply", R"({"reviewToken":")" + token + "\"}");
    const auto seen = events();
    ASSERT_EQ(seen.size(), name == "deviceRecovery" ? 4u : 3u) << name;
    EXPECT_EQ(seen[0], R"(operation.updated {"kind":")" + name + R"(","operationId":")" + token +
                           R"(","phase":"started"})");
    const std::string code = applied ? "null" : "\"" + applied.error().code + "\"";
    const std::string phase = applied ? "completed" : "failed";
    EXPECT_EQ(seen[1], R"(operation.updated {"code":)" + code + R"(,"kind":")" + name +
                           R"(","operationId":")" + token + R"(","phase":")" + phase + "\"}")
        << name;
    EXPECT_EQ(
        seen[2],
        R"(status.changed {"domains":["sync","library","groups","operations"],"reason":"operation.apply"})")
        << name;
    if (name == "deviceRecovery") {
      EXPECT_TRUE(seen[3].starts_with("auth.changed ")) << seen[3];
    }
    // The token is used up either way.
    EXPECT_EQ(refusal("operation.apply", R"({"reviewToken":")" + token + "\"}").code,
              "review_stale")
        << name;
  }
}

TEST_F(ImportReviews, AConflictChoiceIsReadExactlyAndItsTokenIsUsedUpByARefusal) {
  for (const char* choice : {R"(,"choice":"Account")", R"(,"choice":"CANDIDATE")",
                             R"(,"choice":"account ")", R"(,"choice":5)", ""}) {
    const contracts::Bundle both = bundle_of({{"SKILL.md", "---\nname: c\ndescription: d\n---\n"}});
    const std::string token = issue(SyncConflictReview{
        core::ConflictReview{{}, {}, {}, both, both, std::nullopt, std::nullopt, Value()}});
    events();
    const HostError error =
        refusal("operation.apply", R"({"reviewToken":")" + token + "\"" + choice + "}");
    EXPECT_EQ(error.code, "invalid_input") << choice;
    EXPECT_EQ(error.message, "Choose candidate or account.") << choice;
    const auto seen = events();
    ASSERT_EQ(seen.size(), 3u) << choice;
    EXPECT_NE(seen[0].find(R"("phase":"started")"), std::string::npos);
    EXPECT_NE(seen[1].find(R"("phase":"failed")"), std::string::npos);
    EXPECT_EQ(
        seen[2],
        R"(status.changed {"domains":["sync","library","groups","operations"],"reason":"operation.apply"})");
    const HostError again =
        refusal("operation.apply", R"({"reviewToken":")" + token + R"(","choice":"account"})");
    EXPECT_EQ(again.code, "review_stale");
    EXPECT_EQ(again.message, "unknown or already used review; review again");
  }
}

// An apply killed at any moment leaves the library as it was or as the apply leaves it, once
// the next host has recovered.
TEST_F(ImportReviews, AnApplyKilledAtRandomLeavesTheLibraryOldOrNew) {
  source_write();
  for (int i = 0; i < 40; ++i) {
    home_.write("work/tool/bulk/file-" + std::to_string(i) + ".md", std::string(20'000, 'b'));
  }
  std::mt19937 random(74);
  const int runs = kestrom::tests::kill_runs("KESTROM_APPLY_KILL_RUNS", 6);
  std::set<std::string> outcomes;
  for (int run = 0; run < runs; ++run) {
    const Tree old_tree = imported_tree_of(home_.shared());
    const std::string name = "tool-" + std::to_string(run);
    engine_close();
    const auto status = kestrom::tests::child_killed_after(
        kestrom::tests::random_kill_delay(30'000, random), [&](const auto& ready) {
          engine_open();
          const Value review = ok("review.importFolder",
                                  import_params(R"(,"name":"tool-)" + std::to_string(run) + "\""));
          ready();
          return call("operation.apply", apply_params(review)).has_value() ? 0 : 1;
        });
    ASSERT_TRUE(status.has_value());
    engine_open();
    ok("recovery.run");
    const Tree now = imported_tree_of(home_.shared());
    if (now == old_tree) {
      outcomes.insert("old");
      continue;
    }
    // Everything else in the library is as it was; the new folder holds the whole import.
    Tree others = now;
    std::erase_if(others, [&](const auto& entry) { return entry.first.starts_with(name); });
    EXPECT_EQ(others, old_tree) << "run " << run;
    Tree want = imported_tree_of(home_.path() / "work/tool");
    Tree got = imported_tree_of(home_.shared() / name);
    std::erase_if(got, [](const auto& entry) { return entry.first.ends_with("/"); });
    std::erase_if(want, [](const auto& entry) { return entry.first.ends_with("/"); });
    want.erase("SKILL.md");
    ASSERT_TRUE(got.contains("SKILL.md")) << "run " << run;
    EXPECT_NE(got["SKILL.md"].find("name: " + name), std::string::npos);
    got.erase("SKILL.md");
    EXPECT_EQ(got, want) << "run " << run;
    outcomes.insert("new");
  }
  EXPECT_FALSE(outcomes.empty());
}

}  // namespace
}  // namespace kestrom::host::testing
