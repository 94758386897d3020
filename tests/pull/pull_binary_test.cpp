// `kestrom pull` as a container or a CI job runs it: the real binary, an environment holding only
// what the test gives, and the fake hosted service over HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "child_kill.hpp"
#include "pull_support.hpp"
#include "small_disk.hpp"

namespace kestrom::pull_test {
namespace {

// The unknown-agent refusal is matched against this text as it stands, so names, order and
// separators all count: a newly supported agent has to be added here at the place where the binary
// prints it.
constexpr const char* kAllAgents = "claude, codex, pi, antigravity, cursor, opencode, grok";

// Owns one fresh directory for the life of a fixture and deletes it with everything inside, so
// homes, logs and token files made below it need no cleanup of their own.
class TempFolder {
 public:
  // mkdtemp writes the chosen name over the six X characters, which is why the pattern is a
  // mutable string. A constructor cannot use ASSERT, so a failure aborts the run instead of
  // letting tests go on without a folder.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrom-pull-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Resolves links in the temporary path once, because the tests compare printed paths and link
    // targets letter for letter with paths built from this one.
    path_ = fs::canonical(pattern);
  }
  ~TempFolder() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a folder that
    // cannot be removed is left behind without failing the test.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own service, an empty
// home and a fresh token. A test arranges state through service_ and home_, runs the binary as a
// child process, then judges it by exit status, output and the files on disk.
class PullBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
    // service that did not start.
    ASSERT_FALSE(service_.address().empty());
    home_ = temp_.path() / "home";
    fs::create_directories(home_);
    // The token belongs to "owner", the same account under which the tests publish, so a plain
    // pull sees those skills.
    token_ = service_.token_mint("owner");
  }

  // The container's environment: HOME, PATH and what the test adds; no XDG or LOCALAPPDATA.
  KestromRunner::Environment environment(bool with_token = true) const {
    // This map is built from nothing rather than copied from the test's own environment, so a
    // developer's settings cannot change a result. The last entry is needed because the fake
    // service's address is a loopback one.
    KestromRunner::Environment env{{"HOME", home_.string()},
                                   {"PATH", "/usr/bin:/bin"},
                                   {"KESTROM_ALLOW_LOOPBACK_ISSUER", "1"}};
    // Without a token the variable is left out altogether, not set to an empty text.
    if (with_token) env["KESTROM_PULL_TOKEN"] = token_;
    return env;
  }
  // Runs a pull to its end with agent linking turned off, adding extra after the fixed arguments.
  // An empty env stands for the default environment, so a test that wants no token must pass
  // environment(false) rather than an empty map.
  PullRun pull(std::vector<std::string> extra = {}, KestromRunner::Environment env = {}) const {
    if (env.empty()) env = environment();
    // Tests that choose agents, or leave the choice to the binary, call KestromRunner::run
    // themselves, because "--agents none" is already part of this list.
    std::vector<std::string> arguments{"pull", "--issuer", service_.address(), "--agents", "none"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return KestromRunner::run(arguments, env);
  }
  // Computed from home_ at each call, so a test that assigns a new home_ moves this path, the
  // environment and later pulls together. The fixture does not create the folder.
  fs::path skills() const { return home_ / ".agents/skills"; }
  std::string skills_text() const { return skills().string(); }

  FakePullService service_;
  TempFolder temp_;
  fs::path home_;
  std::string token_;
};

// Each case goes through KestromRunner::run because one of them passes its own --agents. A missing
// token ends with status 8, while contradictory or unreadable arguments end with 2.
TEST_F(PullBinary, RefusalsComeBeforeAnyRequestAndTouchNothing) {
  struct Case {
    std::vector<std::string> arguments;
    bool with_token;
    int status;
    // Matched as a part of standard error, not the whole. The token file case stops after the
    // colon, which leaves the reason that follows it open.
    std::string message;
  };
  const std::vector<Case> cases = {
      {{},
       false,
       8,
       "No pull token provided. Set KESTROM_PULL_TOKEN, pass --token-file or --token-stdin, or "
       "pass --group <group-id> for a public group."},
      {{"--personal", "--group", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
       true,
       2,
       "Pass either --personal or --group <group-id>, not both."},
      {{"--agents", "claud"},
       true,
       2,
       std::string("Unknown agent 'claud'. Supported agents: ") + kAllAgents + "."},
      {{"--group", "not-a-uuid"}, true, 2, "--group expects a group UUID."},
      {{"--token-file", "/nonexistent/token"},
       true,
       2,
       "Could not read token file /nonexistent/token: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"pull", "--issuer", service_.address()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const PullRun run = KestromRunner::run(arguments, environment(c.with_token));
    EXPECT_EQ(run.status, c.status) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
    // The .agents folder itself must be missing: a refusal may not even create the lock, the state
    // file or an empty skills folder.
    EXPECT_FALSE(fs::exists(home_ / ".agents")) << c.message;
  }
  // Checked once after the loop, so it covers all the cases together. The token minted in SetUp
  // does not appear in this list, which is why it can be expected to be empty.
  EXPECT_TRUE(service_.request_paths().empty());

  // A loopback issuer only with the test switch.
  KestromRunner::Environment env = environment();
  env.erase("KESTROM_ALLOW_LOOPBACK_ISSUER");
  const PullRun refused = pull({}, env);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_FALSE(fs::exists(home_ / ".agents"));
}

// Pulls the same revision twice, then pins the state file byte by byte, so a change of key order,
// indentation or field names fails here.
TEST_F(PullBinary, FirstPullInstallsSecondFindsUnchangedAndTheStateFileIsExact) {
  const Published skill = service_.publish("owner", "My Skill", skill_files("my-skill", "Body\n"));
  const PullRun first = pull();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Pulled 1 skill (1 installed) into " + skills_text() + ".\n");
  const PullRun second = pull();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Pulled 1 skill (1 unchanged) into " + skills_text() + ".\n");

  const auto tree = tree_of(skills() / "my-skill");
  ASSERT_EQ(tree.size(), 1u);
  // tree_of maps each relative path to a kind letter and content: a file reads "f " plus its
  // bytes, and a directory reads "d". The size check above it proves that nothing else was placed
  // in the skill's folder.
  EXPECT_EQ(tree.at("SKILL.md"), "f " + skill_files("my-skill", "Body\n").at("SKILL.md"));

  std::ifstream in(home_ / ".agents/.kestrom-pull-state.json", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The digest is cut out of the file and put back into the expected text, so the comparison fixes
  // its length and place but not its value. With 63 characters the cut would take in the closing
  // quote, the expected text would then hold two quotes, and the comparison would fail.
  const std::string state = bytes.str();
  const std::string digest_key = "\"treeDigest\": \"";
  const auto at = state.find(digest_key);
  // Fatal, because the offset of the digest is computed from this position and would be
  // meaningless without a match.
  ASSERT_NE(at, std::string::npos);
  const std::string digest = state.substr(at + digest_key.size(), 64);
  // Keys stand in alphabetical order, indented by two spaces, with no newline at the end. The
  // scope key is the issuer address plus "#all", the entry key is "personal:" plus the skill id,
  // and links is empty because pull passes "--agents none".
  const std::string expected =
      "{\n  \"schema\": 1,\n  \"scopes\": {\n    \"" + service_.address() +
      "#all\": {\n      \"personal:" + skill.skill_id + "\": {\n        \"bundleHash\": \"" +
      skill.bundle_hash +
      "\",\n        \"folder\": \"my-skill\",\n        \"groupId\": null,\n        \"kind\": "
      "\"personal\",\n        \"links\": [],\n        \"revisionId\": \"" +
      skill.revision_id + "\",\n        \"skillId\": \"" + skill.skill_id +
      "\",\n        \"treeDigest\": \"" + digest + "\"\n      }\n    }\n  }\n}";
  EXPECT_EQ(state, expected);
  // is_empty throws for a path that does not exist, so this asks for a staging folder that remains
  // but holds nothing.
  EXPECT_TRUE(fs::is_empty(home_ / ".agents/skills/.kestrom-pull-tmp"));
}

// The hand edit is made between two revisions, so the second pull has both a reason to update and
// a reason to hold back.
TEST_F(PullBinary, LocalEditsAreSkippedUntilForced) {
  const Published skill = service_.publish("owner", "My Skill", skill_files("my-skill", "One\n"));
  ASSERT_EQ(pull().status, 0);
  write_file(skills() / "my-skill/SKILL.md", "edited by hand\n");
  // Passing the existing skill id publishes a new revision of that skill; without it a second
  // skill would be made.
  service_.publish("owner", "My Skill", skill_files("my-skill", "Two\n"), skill.skill_id);

  // Skipping is no failure: the status stays 0, the summary opens with "Pull complete" rather than
  // "Pulled", and the skipped folder is listed even without --verbose.
  const PullRun kept = pull();
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out,
            "Pull complete (1 skipped) in " + skills_text() +
                ".\n  skipped my-skill (existing local files; pass --force to replace)\n");
  EXPECT_EQ(tree_of(skills() / "my-skill").at("SKILL.md"), "f edited by hand\n");

  const PullRun forced = pull({"--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "Pulled 1 skill (1 updated) into " + skills_text() + ".\n");
  EXPECT_EQ(tree_of(skills() / "my-skill").at("SKILL.md"),
            "f " + skill_files("my-skill", "Two\n").at("SKILL.md"));
}

// The three pulls share one home and narrow the choice of agents step by step, so each depends on
// the links that the one before it left.
TEST_F(PullBinary, AgentLinksFollowTheChosenAgentsAndSparePeoplesFolders) {
  service_.publish("owner", "My Skill", skill_files("my-skill", "One\n"));
  service_.publish("owner", "Notes", skill_files("notes", "Two\n"));
  // A folder a person made under a pulled skill's name is never replaced.
  write_file(home_ / ".claude/skills/notes/SKILL.md", "mine\n");
  const fs::path claude = home_ / ".claude/skills/my-skill";
  const fs::path antigravity = home_ / ".gemini/config/skills/my-skill";

  // The list mixes case, blanks and a repeated name on purpose. " Claude " and "claude" must count
  // as one agent, so the summary names Claude once.
  const PullRun all = KestromRunner::run(
      {"pull", "--issuer", service_.address(), "--agents", " Claude , claude,antigravity "},
      environment());
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "Pulled 2 skills (2 installed) into " + skills_text() +
                         ".\nLinked for: Antigravity, Claude.\n");
  // read_symlink returns the stored target, so this checks that the link points straight at the
  // absolute path of the pulled folder, not merely that it leads there in the end.
  EXPECT_EQ(fs::read_symlink(claude), skills() / "my-skill");
  EXPECT_EQ(fs::read_symlink(antigravity), skills() / "my-skill");
  EXPECT_FALSE(fs::is_symlink(home_ / ".claude/skills/notes"));
  EXPECT_EQ(tree_of(home_ / ".claude/skills/notes").at("SKILL.md"), "f mine\n");

  // Antigravity dropped: its recorded link goes, Claude's stays.
  const PullRun claude_only = KestromRunner::run(
      {"pull", "--issuer", service_.address(), "--agents", "claude"}, environment());
  ASSERT_EQ(claude_only.status, 0) << claude_only.err;
  EXPECT_EQ(claude_only.out,
            "Pulled 2 skills (2 unchanged) into " + skills_text() + ".\nLinked for: Claude.\n");
  EXPECT_TRUE(fs::is_symlink(claude));
  // symlink_status does not follow the link, so a link left dangling would still count as existing
  // and fail this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(antigravity)));

  // codex is accepted and links nothing.
  const PullRun codex = KestromRunner::run(
      {"pull", "--issuer", service_.address(), "--agents", "codex"}, environment());
  ASSERT_EQ(codex.status, 0) << codex.err;
  EXPECT_EQ(codex.out, "Pulled 2 skills (2 unchanged) into " + skills_text() + ".\n");
  // Choosing codex alone drops Claude, so its recorded link is taken away although the skill
  // itself stays installed and unchanged.
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude)));
}

// Both skills leave the manifest in the same pull, and only one has a local change, so removal and
// keeping are seen side by side.
TEST_F(PullBinary, ASkillThatLeftTheManifestIsRemovedUnlessEdited) {
  const Published gone = service_.publish("owner", "Gone", skill_files("gone", "One\n"));
  const Published edited = service_.publish("owner", "Edited", skill_files("edited", "One\n"));
  ASSERT_EQ(pull().status, 0);
  // The pulled SKILL.md stays as it was; a file added beside it is enough to make the folder count
  // as edited.
  write_file(skills() / "edited/extra.md", "my notes\n");
  for (const Published& skill : {gone, edited}) {
    Value body = Value::object();
    body.set("skillId", Value::string(skill.skill_id));
    service_.control("removals", body);
  }
  const PullRun run = pull({"--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The two lines come in the order of the skills' keys.
  EXPECT_TRUE(run.out.starts_with("Pull complete (1 removed) in " + skills_text() + ".\n"))
      << run.out;
  // The line breaks on both sides make this match a whole line, so a longer line that merely
  // contains these words would not pass.
  EXPECT_NE(run.out.find("\n  removed gone\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  kept edited (removed upstream, but has local changes)\n"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(skills() / "gone"));
  EXPECT_EQ(tree_of(skills() / "edited").at("extra.md"), "f my notes\n");
  // The kept folder no longer counts as a pulled skill: a later pull reports nothing to pull and
  // does not mention the folder again.
  EXPECT_EQ(pull().out, "No skills to pull into " + skills_text() + ".\n");
}

// The refusal must give the .git directory as its reason, not local edits, because the advice for
// those is to pass --force and that flag is already given here.
TEST_F(PullBinary, ForceNeverReplacesAGitCheckoutEvenWithoutADigest) {
  service_.publish("owner", "My Skill", skill_files("my-skill", "One\n"));
  // A checkout whose link inside keeps any digest from being taken.
  write_file(skills() / "my-skill/.git/HEAD", "ref: refs/heads/main\n");
  write_file(skills() / "my-skill/SKILL.md", "mine\n");
  fs::create_directory_symlink("/usr", skills() / "my-skill/usr");
  // The snapshot spans the whole skills folder rather than the checkout alone, so anything left
  // beside the checkout would also show up as a difference.
  const auto before = tree_of(skills());
  const PullRun run = pull({"--force"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Pull complete (1 skipped) in " + skills_text() +
                         ".\n  skipped my-skill (contains a .git directory)\n");
  EXPECT_EQ(tree_of(skills()), before);
}

// A skills folder that is a file system of its own (a container's volume), read-only, then full:
// each pull ends with the status of an outside fault and a sentence naming that whole folder and
// what to do, placing nothing half; once the disk takes writes the next pull places the skill
// there, staged on that same disk, and leaves no staging behind.
TEST_F(PullBinary, ASkillsFolderOnItsOwnFullOrReadOnlyDiskSaysSoAndTheNextPullPlaces) {
  // At roughly 200,000 bytes the file needs real room when it is written, yet it fits on the small
  // disk once that disk is free again.
  service_.publish("owner", "My Skill",
                   skill_files("my-skill", "Body\n" + std::string(200000, 'b') + "\n"));
  tests::SmallDisk disk(skills(), "1m");
  // Mounting depends on the rights of the machine that runs the test, so a missing mount skips the
  // test instead of failing it.
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  using Refusing = tests::SmallDisk::Refusing;
  struct Case {
    Refusing how;
    // Ends at the opening bracket so that the detail behind it can differ between systems.
    std::string said;
  };
  for (const Case& c :
       {Case{Refusing::ReadOnly, skills_text() + " is on a disk mounted read-only, so the pull "
                                                 "stopped there ("},
        Case{Refusing::Full,
             "The disk that holds " + skills_text() + " is full, so the pull stopped there ("}}) {
    SCOPED_TRACE(c.said);
    ASSERT_TRUE(disk.refuse(c.how));
    const PullRun run = pull();
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Nothing was lost: "), std::string::npos) << run.err;
    // Checked after each refusal, so neither disk state may leave a partly written skill under its
    // final name.
    EXPECT_FALSE(fs::exists(skills() / "my-skill"));
  }
  // The disk is still refusing writes from the last case of the loop, so this has to come before
  // the pull that is expected to succeed.
  disk.free();
  const PullRun placed = pull();
  ASSERT_EQ(placed.status, 0) << placed.out << placed.err;
  const auto tree = tree_of(skills() / "my-skill");
  EXPECT_EQ(
      tree.at("SKILL.md"),
      "f " + skill_files("my-skill", "Body\n" + std::string(200000, 'b') + "\n").at("SKILL.md"));
  EXPECT_TRUE(fs::is_empty(skills() / ".kestrom-pull-tmp"));
}

// The link stands at the staging path before the first pull. Clearing or writing staging through
// it would reach a folder outside the home, so the pull has to stop instead.
TEST_F(PullBinary, AStagingFolderThatIsALinkIsRefusedAndItsTargetKept) {
  service_.publish("owner", "My Skill", skill_files("my-skill", "One\n"));
  const fs::path elsewhere = temp_.path() / "precious";
  write_file(elsewhere / "keep.txt", "keep me\n");
  fs::create_directories(home_ / ".agents/skills");
  fs::create_directory_symlink(elsewhere, home_ / ".agents/skills/.kestrom-pull-tmp");
  const PullRun run = pull();
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("is a link"), std::string::npos) << run.err;
  // The status alone would not prove that the target was left alone, so its content is compared
  // too.
  EXPECT_EQ(tree_of(elsewhere).at("keep.txt"), "f keep me\n");
}

// The same 401 answer is given to a pull without a token and to one with a token. Both end with
// status 8, but the advice differs: supply a token, or replace the rejected one.
TEST_F(PullBinary, UnauthorizedAnswersSayWhetherATokenWasSent) {
  const std::string group = service_.group_add("Public", true);
  service_.group_publish(group, "shared", skill_files("shared", "Shared\n"));
  Value fault = Value::object();
  fault.set("kind", Value::string("answer"));
  fault.set("path", Value::string("/pull/manifest"));
  fault.set("status", Value::integer(401));
  fault.set("code", Value::string("unauthenticated"));

  // A fault is used up by one request. It is therefore set again before the second pull, and the
  // third pull gets the real answer.
  service_.fault(fault);
  const PullRun without = pull({"--group", group}, environment(false));
  EXPECT_EQ(without.status, 8) << without.err;
  EXPECT_NE(without.err.find("asks for a pull token"), std::string::npos) << without.err;
  EXPECT_EQ(without.err.find("was rejected"), std::string::npos) << without.err;

  service_.fault(fault);
  const PullRun with = pull({"--group", group});
  EXPECT_EQ(with.status, 8) << with.err;
  EXPECT_NE(with.err.find("Pull token was rejected or expired. Create a new pull token on "),
            std::string::npos)
      << with.err;

  // Without a fault the public group pulls without any token.
  const PullRun open = pull({"--group", group}, environment(false));
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out, "Pulled 1 skill (1 installed) into " + skills_text() + ".\n");
}

// The steps run in a fixed order on one service and one wait log: the checks on request paths and
// on the whole log hold only because of what has or has not run before them.
TEST_F(PullBinary, ServiceFaults) {
  const Published skill = service_.publish("owner", "My Skill", skill_files("my-skill", "One\n"));
  const fs::path log = temp_.path() / "waits.log";
  KestromRunner::Environment env = environment();
  env["KESTROM_TEST_PULL_WAIT_LOG"] = log.string();

  // A manifest whose bundle hash is not the bundle's: refused before any file is asked for.
  const std::string wrong(64, 'a');
  std::string manifest = service_.manifest_text(token_);
  // The real manifest is altered in one place and otherwise stays valid. If the hash were not
  // found, replace would throw instead of quietly sending an unchanged manifest.
  manifest.replace(manifest.find(skill.bundle_hash), skill.bundle_hash.size(), wrong);
  Value body = Value::object();
  body.set("kind", Value::string("body"));
  body.set("path", Value::string("/pull/manifest"));
  body.set("status", Value::integer(200));
  body.set("body", Value::string(manifest));
  service_.fault(body);
  const PullRun mismatch = pull({}, env);
  EXPECT_EQ(mismatch.status, 5) << mismatch.err;
  EXPECT_NE(mismatch.err.find("Bundle manifest hash mismatch for my-skill: expected " + wrong +
                              ", got " + skill.bundle_hash),
            std::string::npos)
      << mismatch.err;
  // This is the first pull of the test, so the list holds nothing but its requests. After a
  // successful pull the same check would fail on that pull's file requests.
  for (const std::string& path : service_.request_paths()) {
    EXPECT_EQ(path.find("/files/"), std::string::npos) << path;
  }

  // A 429 with Retry-After: 3 waits 3 s before the next attempt.
  Value limited = Value::object();
  limited.set("kind", Value::string("answer"));
  limited.set("path", Value::string("/pull/manifest"));
  limited.set("status", Value::integer(429));
  limited.set("code", Value::string("rate_limited"));
  limited.set("retryable", Value::boolean(true));
  limited.set("retryAfterSeconds", Value::integer(3));
  limited.set("retryAfterHeader", Value::boolean(true));
  service_.fault(limited);
  const PullRun waited = pull({}, env);
  ASSERT_EQ(waited.status, 0) << waited.err;
  // Waits are logged in milliseconds, one per line. The earlier mismatch pull used the same log,
  // so this exact content also shows that it did not wait for a retry.
  EXPECT_EQ(tree_of(temp_.path()).at("waits.log"), "f 3000\n");

  // A 500 is tried once.
  Value broken = limited;
  broken.set("status", Value::integer(500));
  broken.set("code", Value::string("internal"));
  // Earlier pulls have already filled the list, so the single attempt is measured as a difference
  // from this count.
  const std::size_t before = service_.request_paths().size();
  service_.fault(broken);
  const PullRun failed = pull({}, env);
  EXPECT_EQ(failed.status, 5) << failed.err;
  EXPECT_NE(failed.err.find("kestrom.dev returned HTTP 500."), std::string::npos) << failed.err;
  EXPECT_EQ(service_.request_paths().size(), before + 1);
}

// Covers two separate kinds of second chance: repeated attempts at a failing request, and a new
// look at the manifest when a revision is gone.
TEST_F(PullBinary, NetworkFailuresAreRetriedOnTheScheduleAndGoneRevisionsFollowedOnce) {
  const Published skill = service_.publish("owner", "My Skill", skill_files("my-skill", "One\n"));
  const fs::path log = temp_.path() / "waits.log";
  KestromRunner::Environment env = environment();
  env["KESTROM_TEST_PULL_WAIT_LOG"] = log.string();
  Value redirect = Value::object();
  redirect.set("kind", Value::string("redirect"));
  redirect.set("path", Value::string("/pull/manifest"));
  redirect.set("location", Value::string("https://elsewhere.example/"));

  // Three refused redirects (network failures to the client), then the answer.
  for (int i = 0; i < 3; ++i) service_.fault(redirect);
  const PullRun recovered = pull({}, env);
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(tree_of(temp_.path()).at("waits.log"), "f 200\n600\n1500\n");

  // Four: the last failure's text.
  for (int i = 0; i < 4; ++i) service_.fault(redirect);
  const PullRun failed = pull({}, env);
  EXPECT_EQ(failed.status, 5) << failed.err;
  EXPECT_EQ(failed.err, "kestrom: Network error: the service redirected; redirects are refused\n");

  // A 410 on a file: the manifest is read again and the skill's revision followed once.
  const Published next =
      service_.publish("owner", "My Skill", skill_files("my-skill", "Two\n"), skill.skill_id);
  Value gone = Value::object();
  gone.set("kind", Value::string("answer"));
  // Aims at the first file of the new revision, so the manifests have already been read when the
  // 410 arrives. The fault is used up by then, and following the revision again succeeds.
  gone.set("path", Value::string("/pull/skills/" + skill.skill_id + "/revisions/" +
                                 next.revision_id + "/files/0"));
  gone.set("status", Value::integer(410));
  gone.set("code", Value::string("revision_not_current"));
  service_.fault(gone);
  const PullRun followed = pull({}, env);
  ASSERT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(followed.out, "Pulled 1 skill (1 updated) into " + skills_text() + ".\n");

  // Gone twice: the skill fails, the pull says so.
  const Published third =
      service_.publish("owner", "My Skill", skill_files("my-skill", "Three\n"), skill.skill_id);
  // Setting path again replaces the old one and keeps kind, status and code. This time the
  // revision's own manifest is gone, and two faults cover both the first try and the one allowed
  // repeat.
  gone.set("path", Value::string("/pull/skills/" + skill.skill_id + "/revisions/" +
                                 third.revision_id + "/manifest"));
  service_.fault(gone);
  service_.fault(gone);
  const PullRun changed = pull({}, env);
  EXPECT_EQ(changed.status, 5) << changed.err;
  EXPECT_EQ(changed.err,
            "kestrom: Pull finished with 1 failed skill (0 installed, 0 updated, 0 unchanged): A "
            "skill changed while pulling; run `kestrom pull` again.\n");
  // A failed update leaves the folder at the version that the last successful pull installed.
  EXPECT_EQ(tree_of(skills() / "my-skill").at("SKILL.md"),
            "f " + skill_files("my-skill", "Two\n").at("SKILL.md"));
}

TEST_F(PullBinary, AHeldLockWaitsFifteenSecondsThenGivesUpBusy) {
  service_.publish("owner", "My Skill", skill_files("my-skill", "One\n"));
  // The lock file lives in .agents, and open with O_CREAT makes the file but not its parent
  // folder.
  fs::create_directories(home_ / ".agents");
  const std::string lock_path = (home_ / ".agents/.kestrom-pull.lock").string();
  // flock ties the lock to this open file, so the child, which opens the file for itself, is shut
  // out. O_CLOEXEC keeps the descriptor from surviving into the started binary, where it would
  // hold the lock on after the close below.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock that is already taken fail the test at once instead of hanging it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const fs::path log = temp_.path() / "waits.log";
  KestromRunner::Environment env = environment();
  env["KESTROM_TEST_PULL_WAIT_LOG"] = log.string();
  const PullRun run = pull({}, env);
  ::close(fd);
  EXPECT_EQ(run.status, 5) << run.err;
  EXPECT_NE(run.err.find("Another `kestrom pull` is already running for this library home."),
            std::string::npos)
      << run.err;
  std::ifstream in(log);
  long total = 0, pause = 0, pauses = 0;
  while (in >> pause) {
    EXPECT_EQ(pause, 25);
    total += pause;
    ++pauses;
  }
  // Pauses of 25 ms add up to 15,000 after 600 of them; the upper bound leaves room for one more,
  // 15,025 after 601.
  EXPECT_GE(total, 15'000);
  EXPECT_LE(total, 15'025);
  EXPECT_FALSE(fs::exists(skills() / "my-skill"));

  // Once the holder is gone (a killed pull's lock goes with it) the next pull runs at once.
  const PullRun free = pull();
  EXPECT_EQ(free.status, 0) << free.err;
}

// Every entry the state file holds, in every scope; none without a file.
std::vector<Value> state_entries(const fs::path& agents) {
  std::vector<Value> entries;
  std::ifstream in(agents / ".kestrom-pull-state.json");
  if (!in) return entries;
  std::stringstream text;
  text << in.rdbuf();
  const Value state = json_of(text.str());
  const Value* scopes = state.find("scopes");
  // A state file without an object under scopes counts as holding no entries, so the callers need
  // no check of their own.
  if (scopes == nullptr || !scopes->is_object()) return entries;
  for (const auto& scope : scopes->as_object()) {
    if (!scope.value.is_object()) continue;
    for (const auto& entry : scope.value.as_object()) entries.push_back(entry.value);
  }
  return entries;
}

// The revision that the state file names for each skill id, in every scope.
std::map<std::string, std::string> state_revisions(const fs::path& agents) {
  std::map<std::string, std::string> revisions;
  for (const Value& entry : state_entries(agents)) {
    revisions[member_text(entry, "skillId")] = member_text(entry, "revisionId");
  }
  return revisions;
}

// Pulls that update every skill, killed at random moments: each folder is the old version or the
// new one, the state file never leads the folders (a revision it names is the one its folder
// holds), and the next pull finishes with nothing left over. KESTROM_PULL_KILL_RUNS (or
// CRASH_RUNS) sets the number of kills, 8 by default.
TEST_F(PullBinary, AKillAtAnyMomentLeavesEachFolderOldOrNewAndNoStaging) {
  constexpr int kSkills = 12;
  const int runs = tests::kill_runs("KESTROM_PULL_KILL_RUNS", 8);
  std::vector<Published> published;
  // Each skill's revision of each round (round 0 the first pull's).
  std::vector<std::map<std::string, int>> round_of(kSkills);
  for (int i = 0; i < kSkills; ++i) {
    Files files = skill_files("skill-" + std::to_string(i), "v0\n");
    // Each skill gets its own letter, a to l for the twelve, so content that ended up in the wrong
    // folder would be noticed.
    files["scripts/run.sh"] = std::string(40'000, 'a' + static_cast<char>(i));
    published.push_back(service_.publish("owner", "Skill " + std::to_string(i), files));
    round_of[i][published.back().revision_id] = 0;
  }
  // How long a pull that installs everything takes here, so the kills spread over one.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(pull().status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  // Must build for version 0 exactly what was published above, since round 1 compares against it.
  // Both files change with the version: run.sh grows by a byte each time, 40,003 bytes in round 3,
  // so a folder with one old and one new file matches neither version.
  auto version_of = [&](int i, int v) {
    Files files = skill_files("skill-" + std::to_string(i), "v" + std::to_string(v) + "\n");
    files["scripts/run.sh"] = std::string(40'000 + v, 'a' + static_cast<char>(i));
    return files;
  };
  // Writes a version in the form that tree_of returns, including the entry for the scripts
  // directory itself.
  auto expected_tree = [&](int i, int v) {
    std::map<std::string, std::string> tree;
    for (const auto& [path, bytes] : version_of(i, v)) tree[path] = "f " + bytes;
    tree["scripts"] = "d";
    return tree;
  };
  int mixed_rounds = 0;
  // The seed is fixed, but the delays are scaled by the measured span, so the kills still land at
  // different points from run to run.
  std::mt19937 random(20261217);
  for (int round = 1; round <= runs; ++round) {
    for (int i = 0; i < kSkills; ++i) {
      const Published next = service_.publish("owner", "Skill " + std::to_string(i),
                                              version_of(i, round), published[i].skill_id);
      round_of[i][next.revision_id] = round;
    }
    const int null_fd = ::open("/dev/null", O_WRONLY);
    // start returns while the child is still running, which run does not. Its output goes to
    // /dev/null because a killed pull's messages are not judged.
    const pid_t pid =
        KestromRunner::start({"pull", "--issuer", service_.address(), "--agents", "none"},
                             environment(), Input::Empty, "", null_fd, null_fd, {});
    ::close(null_fd);
    // The delay reaches to one and a half times the measured pull: a span of 200,000 us gives 0 to
    // 300,000, so some kills come after the work is done. The floor of 1000 us keeps a range when
    // the span is tiny.
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, std::max<long>(span * 3 / 2, 1000))(random)));
    ::kill(pid, SIGKILL);
    // Waits until the child is really gone before any folder is read, so nothing changes under the
    // checks. It also reaps a child that had finished before the kill.
    wait_status(pid);
    int new_folders = 0;
    for (int i = 0; i < kSkills; ++i) {
      const auto tree = tree_of(skills() / ("skill-" + std::to_string(i)));
      if (tree == expected_tree(i, round)) ++new_folders;
      for (const std::string& path : {std::string("SKILL.md"), std::string("scripts/run.sh")}) {
        ASSERT_TRUE(tree.contains(path)) << "round " << round << " skill " << i;
      }
      // The old version can only be that of the round before, because each round ends with a pull
      // that completes.
      EXPECT_TRUE(tree == expected_tree(i, round - 1) || tree == expected_tree(i, round))
          << "round " << round << " skill " << i;
      // The state may lag (name the old revision over a new folder), never lead: a new
      // revision it names is in its folder.
      const auto named = state_revisions(home_ / ".agents");
      // A skill that the state does not name is let through, since that is also a way of lagging
      // behind.
      if (const auto it = named.find(published[i].skill_id); it != named.end()) {
        ASSERT_TRUE(round_of[i].contains(it->second)) << "round " << round << " skill " << i;
        // In round 3, a state naming the round 2 revision over a version 3 folder passes; one
        // naming the round 3 revision over a version 2 folder fails.
        if (round_of[i].at(it->second) == round) {
          EXPECT_EQ(tree, expected_tree(i, round))
              << "round " << round << " skill " << i << ": the state leads its folder";
        }
      }
    }
    if (new_folders > 0 && new_folders < kSkills) ++mixed_rounds;
    const PullRun again = pull();
    ASSERT_EQ(again.status, 0) << again.err;
    for (int i = 0; i < kSkills; ++i) {
      EXPECT_EQ(tree_of(skills() / ("skill-" + std::to_string(i))), expected_tree(i, round));
    }
    EXPECT_TRUE(fs::is_empty(home_ / ".agents/skills/.kestrom-pull-tmp")) << "round " << round;
    const auto agents = tree_of(home_ / ".agents");
    for (const auto& [path, kind] : agents) {
      // These two patterns match leftover temporary or side copies of the state file; the real
      // .kestrom-pull-state.json contains neither.
      EXPECT_EQ(path.find(".kestrom-pull-state.tmp."), std::string::npos) << path;
      EXPECT_EQ(path.find(".kestrom-pull-state-"), std::string::npos) << path;
    }
  }
  // Not a condition of the test (timing varies), but worth seeing: kills that landed mid-pull.
  std::printf("kills that left some folders old and some new: %d of %d\n", mixed_rounds, runs);
}

// The folders that the state file names, in every scope.
std::vector<std::string> state_folders(const fs::path& agents) {
  std::vector<std::string> folders;
  for (const Value& entry : state_entries(agents)) folders.push_back(member_text(entry, "folder"));
  return folders;
}

// Pulls that remove skills which left the manifest, killed at random moments: each folder is
// left whole or gone (never half removed, never kept as if the person had changed it), the state
// file never names a folder that is not there, and the next pull finishes with nothing left over.
// KESTROM_PULL_KILL_RUNS or CRASH_RUNS (default 4) sets the number of kills.
TEST_F(PullBinary, AKilledRemovalLeavesEachFolderWholeOrGoneAndTheStateTrue) {
  constexpr int kSkills = 8;
  const int runs = tests::kill_runs("KESTROM_PULL_KILL_RUNS", 4);
  // Forty small notes plus SKILL.md make a removal take many steps, which gives a kill room to
  // land inside one.
  auto files_of = [](int i) {
    Files files = skill_files("skill-" + std::to_string(i), "v0\n");
    for (int f = 0; f < 40; ++f) {
      files["notes/part-" + std::to_string(f) + ".md"] = std::string(2'000, 'a' + (i + f) % 26);
    }
    return files;
  };
  // Seeded afresh on each run, so repeated runs try different moments.
  std::mt19937 random(std::random_device{}());
  long span = 0;
  int kills_with_leftover_folders = 0;
  // Round 0 only measures, so the default of 4 gives five rounds and four kills.
  for (int round = 0; round <= runs; ++round) {
    // skills(), environment() and pull() all read home_, so this one assignment gives the round an
    // empty home with no state from the round before.
    home_ = temp_.path() / ("home-" + std::to_string(round));
    fs::create_directories(home_);
    std::vector<Published> published;
    for (int i = 0; i < kSkills; ++i) {
      // No skill id is passed, so each round publishes new skills under the same folder names. The
      // earlier ones have already been taken out of the manifest.
      published.push_back(service_.publish("owner", "Skill " + std::to_string(i), files_of(i)));
    }
    ASSERT_EQ(pull().status, 0);
    // Taken from disk after a complete install; a folder that survives the kill must equal it file
    // for file.
    std::map<int, std::map<std::string, std::string>> installed;
    for (int i = 0; i < kSkills; ++i) {
      installed[i] = tree_of(skills() / ("skill-" + std::to_string(i)));
    }
    for (const Published& skill : published) {
      Value body = Value::object();
      body.set("skillId", Value::string(skill.skill_id));
      service_.control("removals", body);
    }
    if (round == 0) {
      // A whole removing pull, so that the kills spread over one.
      const auto started = std::chrono::steady_clock::now();
      ASSERT_EQ(pull().status, 0);
      span = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - started)
                 .count();
      continue;
    }
    const int null_fd = ::open("/dev/null", O_WRONLY);
    const pid_t pid =
        KestromRunner::start({"pull", "--issuer", service_.address(), "--agents", "none"},
                             environment(), Input::Empty, "", null_fd, null_fd, {});
    ::close(null_fd);
    // Reaches a fifth beyond the measured removal, for example 0 to 240,000 us for a span of
    // 200,000, so most delays fall within it.
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, std::max<long>(span * 6 / 5, 1000))(random)));
    ::kill(pid, SIGKILL);
    wait_status(pid);

    int left = 0;
    for (int i = 0; i < kSkills; ++i) {
      const fs::path folder = skills() / ("skill-" + std::to_string(i));
      if (!fs::exists(folder)) continue;
      ++left;
      EXPECT_EQ(tree_of(folder), installed[i]) << "round " << round << ": half removed " << i;
    }
    if (left > 0 && left < kSkills) ++kills_with_leftover_folders;
    // Checks one direction only: a folder may still be there after its entry is gone, but an entry
    // without its folder fails.
    for (const std::string& folder : state_folders(home_ / ".agents")) {
      EXPECT_TRUE(fs::exists(skills() / folder))
          << "round " << round << ": the state names " << folder << ", which is not there";
    }
    const PullRun again = pull({"--verbose"});
    ASSERT_EQ(again.status, 0) << again.err;
    // With --verbose a folder taken for edited is reported as kept. That word here would mean the
    // pull mistook the traces of its own killed run for a person's changes.
    EXPECT_EQ(again.out.find("kept"), std::string::npos) << "round " << round << ": " << again.out;
    EXPECT_TRUE(state_folders(home_ / ".agents").empty()) << "round " << round;
    EXPECT_TRUE(fs::is_empty(home_ / ".agents/skills/.kestrom-pull-tmp")) << "round " << round;
    for (const auto& [path, kind] : tree_of(home_ / ".agents")) {
      EXPECT_EQ(path.find(".kestrom-pull-state.tmp."), std::string::npos) << path;
      EXPECT_EQ(path.find(".kestrom-pull-state-"), std::string::npos) << path;
    }
    // EXPECT failures do not stop the loop, so this ends the test at the first bad round instead
    // of piling up later ones.
    if (HasFailure()) return;
  }
  std::printf("removal kills: %d rounds, %d left some folders (pull of %ld us)\n", runs,
              kills_with_leftover_folders, span);
}

TEST_F(PullBinary, InAContainersShapeOnlyTheAgentsFolderChanges) {
  service_.publish("owner", "My Skill", skill_files("my-skill", "One\n"));
  write_file(home_ / ".profile", "export A=1\n");
  // Besides being a file that must survive, this creates the .claude folder. The pull below names
  // no agents, and it links for Claude because that agent is present.
  write_file(home_ / ".claude/settings.json", "{}\n");
  const auto before = tree_of(home_);
  // Token from a file, standard input closed, no LOCALAPPDATA, no XDG variables.
  // The token file as a secret volume mounts it: a link to the real file.
  const fs::path token_file = temp_.path() / "token";
  // The trailing newline is part of the case: it has to be stripped for the token to be accepted.
  write_file(temp_.path() / "..data/token", token_ + "\n");
  fs::create_symlink(temp_.path() / "..data/token", token_file);
  // With the variable left out, the token can come only from the file here and only from standard
  // input in the last pull.
  KestromRunner::Environment env = environment(false);
  const PullRun run = KestromRunner::run(
      {"pull", "--issuer", service_.address(), "--token-file", token_file.string()}, env,
      Input::Closed, "", temp_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Pulled 1 skill (1 installed) into " + skills_text() + ".\nLinked for: Claude.\n");
  auto after = tree_of(home_);
  // Takes the permitted changes out of the second snapshot and compares the rest with the first,
  // so any other file added, changed or lost in the home shows up. erase returns the next
  // position, so both branches move the loop on.
  for (auto it = after.begin(); it != after.end();) {
    const bool ours = it->first.starts_with(".agents");
    // The one link made for the agent present here, in its own folder.
    const bool link = it->first == ".claude/skills" || it->first == ".claude/skills/my-skill";
    it = ours || link ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(fs::read_symlink(home_ / ".claude/skills/my-skill"), skills() / "my-skill");

  // The token from standard input works the same way.
  const PullRun from_stdin = KestromRunner::run(
      {"pull", "--issuer", service_.address(), "--token-stdin", "--agents", "none"}, env,
      Input::Text, token_ + "\n");
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, "Pulled 1 skill (1 unchanged) into " + skills_text() + ".\n");
  // The token may not be echoed on either stream, since the output of a CI job is commonly kept in
  // its log.
  EXPECT_EQ(from_stdin.out.find(token_), std::string::npos);
  EXPECT_EQ(from_stdin.err.find(token_), std::string::npos);
}

}  // namespace
}  // namespace kestrom::pull_test
