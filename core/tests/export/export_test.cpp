// The export over a real state folder: the index of an empty signed-out library byte for byte,
// the refusals of unsuitable targets, an account's history as a git repository that plain git
// reads, and a killed export that never leaves a half repository under the chosen name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "child_kill.hpp"
#include "export/texts.hpp"
#include "export/writer.hpp"
#include "harness.hpp"
#include "kestrom/contracts/stored/export_index.hpp"
#include "kestrom/core/export.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "small_disk.hpp"
#include "sync/sync_fixture.hpp"
#include "sync/sync_internal.hpp"
#include "two_computers.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;

// The fake service's clock, moved on by hand so that revisions have distinct times.
struct SteppedClock final : contracts::Clock {
  // Read by the service through a pointer, so a plain assignment between uploads changes the time
  // of the next one.
  std::int64_t seconds = 1'600'000'000;
  std::int64_t now_seconds() const override { return seconds; }
  std::int64_t now_millis() const override { return seconds * 1000; }
};

// git, run in `folder` with the person's configuration left out.
std::string git_output(const fs::path& folder, const std::string& arguments,
                       int* status = nullptr) {
  // The && keeps git from running in the wrong folder when cd fails. Arguments reach the shell as
  // they are, so callers can use quotes and wildcards, as the verify-pack call does. Errors are
  // joined to the output, so a check for empty output also shows that git complained of nothing.
  const std::string command = "cd '" + folder.string() +
                              "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git " +
                              arguments + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // When the shell can't be started the output is empty and the status stays as the caller set it.
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose waits for the command to end and returns a wait status, not an exit code. A command
  // ended by a signal has no exit code and is reported as -1.
  const int ended = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
  return out;
}

// A profile whose HOME holds no git configuration, signed out unless a test signs it in.
struct ExportHome {
  // The body runs after the members below are built, so the workspace's home exists by then. The
  // variables are set for the whole process and stay set after the test.
  ExportHome() {
    ::setenv("HOME", ws.home().c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    context.home = fs::canonical(ws.home());
  }
  // The order of these members matters: later ones are built from earlier ones, from the workspace
  // through the engine and the service to the context, and they are destroyed in reverse.
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  sync_test::CountingRandom ids;
  SteppedClock service_clock;
  // The service gets pointers to the clock and the id source, so both have to be declared before
  // it and outlive it.
  fake_service::FakeService service{
      fake_service::FakeServiceOptions{.clock = &service_clock, .random = &ids}};
  fake_service::FakeAccount account = service.account_add("Ada", "laptop");
  std::shared_ptr<fake_service::FakeServiceTransport> transport =
      std::make_shared<fake_service::FakeServiceTransport>(service);
  std::shared_ptr<fake_service::FakeServiceCredentials> credentials =
      std::make_shared<fake_service::FakeServiceCredentials>(service, account);
  sync_test::FixedSyncClock clock;
  SyncContext context{
      SyncContextParts{engine, std::string(sync_test::kIssuer), transport, credentials, clock}};

  // The folder isn't created here. It lies directly in the workspace's root, which is why the
  // tests look there for staging folders left behind.
  fs::path target() const { return ws.root.path() / "e"; }

  // Has to come before sync_begin when a test wants the account's partition, as
  // account_history_put does.
  void sign_in() {
    context.identity = contracts::Account{account.account_id, account.device_id};
    context.paused = false;
  }
};

TEST(Export, EmptySignedOutLibraryWritesTheIndexByteForByte) {
  ExportHome home;
  auto report = export_library(home.context, home.target().string(), ExportGit::Without);
  ASSERT_TRUE(report) << report.error();
  // The text ends at the closing brace without a newline, and an empty skill list stays on one
  // line.
  const std::string expected =
      "{\n"
      "  \"format\": \"kestrom.export.v1\",\n"
      "  \"exportedAt\": \"2023-11-14T22:13:20Z\",\n"
      "  \"history\": {\n"
      "    \"source\": \"local\",\n"
      "    \"notes\": [\n"
      "      \"You're signed out, so history from your account was not fetched. Only what this "
      "computer holds is included. Sign in and export again to include it.\"\n"
      "    ]\n"
      "  },\n"
      "  \"skills\": []\n"
      "}";
  EXPECT_EQ(journal_test::read_text(home.target() / "kestrom-export.json"), expected);
  EXPECT_EQ(report->skills, 0u);
  EXPECT_EQ(report->revisions, 0u);
  // No value, not zero: without git there is no repository whose commits could be counted.
  EXPECT_EQ(report->commits, std::nullopt);
  EXPECT_EQ(report->notes, report->index.history.notes);
  // Ties the exportedAt text above to the fixed clock's second, 1'700'000'000.
  EXPECT_EQ(export_time_text(1'700'000'000), "2023-11-14T22:13:20Z");
  // Nothing but the export is left beside it: the staging folder took the target's name.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(home.ws.root.path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::count_if(beside.begin(), beside.end(),
                          [](const std::string& name) { return name.starts_with(".kestrom"); }),
            0);
}

TEST(Export, TimeTexts) {
  EXPECT_EQ(export_time_text(0), "1970-01-01T00:00:00Z");
  // The parser wants two-digit fields, a closing Z and digits in the fraction, which it drops.
  // Ranges are checked field by field, not against the month: month 13 and hour 24 are refused,
  // but day 31 of February and second 60 are taken and carried over. February 2024 has 29 days, so
  // the 31st becomes 2 March, and 23:59:60 on that day becomes the start of 3 March.
  const struct {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2024-01-02T03:04:05Z", 1'704'164'645},     {"2024-01-02T03:04:05.123Z", 1'704'164'645},
      {"2024-02-31T00:00:00Z", 1'709'337'600},  // read as 2024-03-02
      {"2024-02-31T23:59:60Z", 1'709'424'000},     {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-02T03:04:05+00:00", std::nullopt}, {"2024-1-02T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05.1aZ", std::nullopt},   {"2024-01-02T24:00:00Z", std::nullopt},
  };
  for (const auto& row : cases) EXPECT_EQ(export_time_parse(row.text), row.seconds) << row.text;
}

TEST(Export, FolderNamesNeverCollide) {
  // Shared by the calls below, so their order matters: each result is added to the set and blocks
  // that name for the calls after it.
  std::set<std::string> used;
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  EXPECT_EQ(export_folder_name(std::nullopt, "Notes", a, used), "notes");
  // A folder already named as the second skill's longer name: the name is looked up again.
  EXPECT_EQ(export_folder_name(std::string("notes-bbbbbbbb"), "x", a, used), "notes-bbbbbbbb");
  // "notes" is taken, so the first eight characters of the id are added; "notes-bbbbbbbb" is taken
  // as well, so a counter starting at 2 follows.
  EXPECT_EQ(export_folder_name(std::nullopt, "Notes", b, used), "notes-bbbbbbbb-2");
  // Nothing in "!!" can be used in a folder name, so the id stands in for it.
  EXPECT_EQ(export_folder_name(std::nullopt, "!!", b, used), b);
  // A given folder name that starts with a dot is turned down, and the id is used directly,
  // without trying the display name "x".
  EXPECT_EQ(export_folder_name(std::string(".hidden"), "x", a, used), a);
  // The empty name falls back to the id, which the line before took, so the usual ending is added
  // even to the id itself.
  EXPECT_EQ(export_folder_name(std::nullopt, "", a, used), a + "-aaaaaaaa");
  EXPECT_EQ(used.size(), 6u);
}

TEST(Export, UnsuitableTargetsAreRefusedBeforeAnythingIsWritten) {
  ExportHome home;
  const fs::path root = home.ws.root.path();
  journal_test::write_text(root / "full" / "a.txt", "a");
  // The upper-case spelling checks that .git is found whatever its case. The folder isn't empty
  // either, so the expected message also shows that the checkout test comes before the emptiness
  // test.
  fs::create_directories(root / "checkout" / ".GIT");
  journal_test::write_text(root / "file", "x");
  fs::create_directories(root / "empty");
  // The link leads to an empty folder, which would be a suitable target if links were followed.
  fs::create_directory_symlink(root / "empty", root / "link-to-folder");
  fs::create_symlink(root / "file", root / "link-to-file");
  fs::create_directories(root / "lib");
  // A folder counts as a library root once the engine has it on record, so this has to come before
  // the exports below.
  ASSERT_TRUE(library_root_add(home.engine, (root / "lib").string()));

  // The reason is empty where the refusal has no code of its own. Messages repeat the target as it
  // was given but show the library root or state folder in its canonical form, so the expected
  // texts resolve that part.
  const struct {
    std::string target;
    std::string message;
    std::string reason;
  } cases[] = {
      {(root / "full").string(),
       (root / "full").string() + " isn't empty. Choose an empty or new folder.", ""},
      {(root / "checkout").string(),
       (root / "checkout").string() +
           " is a git checkout. kestrom never writes into a folder containing .git",
       "git_checkout"},
      {(root / "file").string(), (root / "file").string() + " is not a folder", ""},
      // A link is named as one, whatever it points at: it is never followed.
      {(root / "link-to-folder").string(),
       (root / "link-to-folder").string() +
           " is a symbolic link, which kestrom does not follow. Choose an empty or new folder.",
       ""},
      {(root / "link-to-file").string(),
       (root / "link-to-file").string() +
           " is a symbolic link, which kestrom does not follow. Choose an empty or new folder.",
       ""},
      {"relative/e", "the export folder must be an absolute path", ""},
      {(root / "lib" / "new").string(),
       (root / "lib" / "new").string() + " is inside a skills library root (" +
           fs::canonical(root / "lib").string() + "). Choose a folder outside your skills library.",
       "inside_library"},
      {(home.ws.state() / "x").string(),
       (home.ws.state() / "x").string() + " is inside kestrom's own state (" +
           fs::canonical(home.ws.state()).string() +
           "). Choose a folder outside your skills library.",
       "inside_library"},
  };
  for (const auto& row : cases) {
    auto refused = export_library(home.context, row.target, ExportGit::With);
    ASSERT_FALSE(refused) << row.target;
    // The pointer is null for an error of another kind, so it is checked before the message is
    // read.
    const LibraryError* error = refused.error().library_error();
    ASSERT_NE(error, nullptr) << refused.error();
    EXPECT_EQ(error->message(), row.message);
    EXPECT_EQ(error->reason(), row.reason);
  }
  // A missing parent: the system's text, then the advice.
  auto missing = export_library(home.context, (root / "no" / "e").string(), ExportGit::Without);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().library_error(), nullptr);
  EXPECT_TRUE(missing.error().library_error()->message().starts_with((root / "no" / "e").string()));
  EXPECT_TRUE(
      missing.error().library_error()->message().ends_with(". Choose a folder you can write to."));
  EXPECT_FALSE(fs::exists(root / "no"));
  EXPECT_FALSE(fs::exists(root / "lib" / "new"));
  // An iterator on an empty folder equals the end iterator, so false here means that the folder's
  // file is still there.
  EXPECT_EQ(fs::directory_iterator(root / "full") == fs::directory_iterator(), false);
}

// Three skills of four revisions each, uploaded one revision at a time a minute apart, known to
// the account's partition.
std::vector<std::string> account_history_put(ExportHome& home) {
  fake_service::FakeCredentialSource source(home.account.access_token);
  fake_service::FakeClient client(home.service, source);
  std::vector<std::string> skills;
  std::map<std::string, std::string> last_revision;
  for (int i = 0; i < 3; ++i) skills.push_back(contracts::new_random_id());
  // Versions are the outer loop, so the skills' revisions interleave in time. Upload n, counted
  // from 0, happens at 1'600'000'000 + 60 * (n + 1) seconds, which the history test relies on.
  for (int version = 0; version < 4; ++version) {
    for (int i = 0; i < 3; ++i) {
      home.service_clock.seconds += 60;
      const std::string name = "Skill " + std::string(1, char('A' + i));
      fake_service::FakeSkillFiles files{{"SKILL.md", "---\nname: s" + std::to_string(i) +
                                                          "\ndescription: d\n---\nv" +
                                                          std::to_string(version) + "\n"}};
      // Odd versions have the script and even ones don't, so the file comes, goes and comes back
      // along the history. The same condition marks it as executable in the upload.
      if (version % 2 == 1) files.emplace_back("scripts/run.sh", "#!/bin/sh\necho " + name + "\n");
      const std::string revision = contracts::new_random_id();
      // An upload builds on the skill's revision before it: version 0 has none and passes no
      // value, and later ones pass the id kept in last_revision.
      auto uploaded = fake_service::fake_upload_skill(
          client, skills[i], revision, version,
          version == 0 ? std::nullopt : std::optional<std::string>(last_revision[skills[i]]), files,
          name,
          version % 2 == 1 ? std::set<std::string>{"scripts/run.sh"} : std::set<std::string>{});
      // EXPECT, not ASSERT: a failing ASSERT returns without a value, which a function returning
      // the ids can't do.
      EXPECT_EQ(uploaded.status, 200) << uploaded.body;
      last_revision[skills[i]] = revision;
    }
  }
  home.sign_in();
  EXPECT_TRUE(sync_begin(home.context));
  // The skills are fetched and put in the partition by hand, between sync_begin and sync_commit,
  // so the export finds them without a full sync having run.
  for (const std::string& id : skills) {
    auto skill = cloud_skill_get(home.context, "/skills/" + id);
    EXPECT_TRUE(skill);
    if (skill) home.context.partition->cloud.emplace(id, *skill);
  }
  EXPECT_TRUE(sync_commit(home.context));
  return skills;
}

TEST(Export, AccountHistoryBecomesOneCommitPerRevisionInTimeOrder) {
  ExportHome home;
  account_history_put(home);
  auto report = export_library(home.context, home.target().string(), ExportGit::With);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->skills, 3u);
  EXPECT_EQ(report->revisions, 12u);
  // Twelve revisions, from three skills of four each, and a last commit for the library's current
  // state.
  EXPECT_EQ(report->commits, std::optional<std::uint64_t>(13));
  EXPECT_TRUE(report->notes.empty());

  const fs::path dir = home.target();
  const std::string log = git_output(dir, "log --reverse --format='%an|%ad|%s' --date=raw");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    // git ends the last line with a newline too, so the loop stops at the end of the text without
    // adding an empty line. Without a newline, the rest of the text would be taken as the line.
    lines.push_back(log.substr(at, end - at));
    at = end == std::string::npos ? log.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 13u) << log;
  // Round by round: A, B, C, each a minute after the one before.
  for (int n = 0; n < 12; ++n) {
    // For n = 4 this gives 1'600'000'300 and the letter B: the second round's second upload.
    const std::string time = std::to_string(1'600'000'000 + 60 * (n + 1));
    EXPECT_TRUE(lines[n].starts_with("kestrom|" + time + " +0000|Skill " +
                                     std::string(1, char('A' + n % 3)) + ": revision "))
        << lines[n];
  }
  int status = 0;
  const std::string last = git_output(dir, "log -1 --format='%an|%ad|%B' --date=raw", &status);
  // The closing commit takes its time from the export's own clock, not from the service's, so it
  // comes after the revisions. The second newline at the end is added by git log.
  EXPECT_EQ(last,
            "kestrom|1700000000 +0000|Current state of the synced library\n\n"
            "Exported by kestrom at 2023-11-14T22:13:20Z.\n\n");
  // Empty output means that the working files, git's index and the last commit agree, so a person
  // who opens the export sees no changes.
  EXPECT_EQ(git_output(dir, "status --porcelain", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(git_output(dir, "ls-tree HEAD kestrom-export.json").substr(0, 12), "100644 blob ");
  git_output(dir, "fsck --strict", &status);
  EXPECT_EQ(status, 0) << git_output(dir, "fsck --strict");
  EXPECT_EQ(git_output(dir, "symbolic-ref HEAD"), "refs/heads/main\n");
  // A revision with the script shows it executable in its commit.
  EXPECT_EQ(git_output(dir, "ls-tree -r HEAD~5 skills").find("100755 blob") != std::string::npos,
            true);
}

TEST(Export, AKilledExportLeavesNoHalfRepositoryUnderTheChosenName) {
  ExportHome home;
  account_history_put(home);
  // A fixed seed repeats the same random sequence, though the delays still depend on the time
  // measured below.
  std::mt19937 random(69);
  // One export timed first (after one that loads the git library), so that the kills spread over
  // the whole of one, and a few land after it.
  ASSERT_TRUE(
      export_library(home.context, (home.ws.root.path() / "warm").string(), ExportGit::With));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      export_library(home.context, (home.ws.root.path() / "timed").string(), ExportGit::With));
  const auto span = tests::micros_since(started);
  const int runs = tests::kill_runs("EXPORT_KILL_RUNS", 6);
  int complete = 0;
  for (int run = 0; run < runs; ++run) {
    // Each run has a name of its own, so what an earlier run finished can't make this target
    // unsuitable or pass for this run's result.
    const fs::path target = home.ws.root.path() / ("k" + std::to_string(run));
    const auto status =
        tests::child_killed_after(tests::random_kill_delay(span, random), [&](const auto& ready) {
          ready();
          return export_library(home.context, target.string(), ExportGit::With) ? 0 : 1;
        });
    ASSERT_TRUE(status);
    // A missing or an empty folder is a fair result of an early kill; the checks below are for a
    // target that holds something.
    if (!fs::exists(target)) continue;
    if (fs::directory_iterator(target) == fs::directory_iterator()) continue;
    // Whatever stands under the name is the whole export.
    int code = 0;
    git_output(target, "fsck --strict", &code);
    EXPECT_EQ(code, 0) << target;
    EXPECT_EQ(git_output(target, "status --porcelain"), "") << target;
    // The full count of 13 rules out a valid repository that stops partway through the history,
    // which fsck alone would accept.
    EXPECT_EQ(git_output(target, "rev-list --count HEAD"), "13\n") << target;
    ++complete;
  }
  // Recorded, not asserted, because how many runs finish before the kill depends on the machine's
  // speed.
  RecordProperty("complete", complete);
}

TEST(Export, AFailureAfterSomeSkillsRemovesEverythingItWrote) {
  ExportHome home;
  std::vector<std::string> skills = account_history_put(home);
  // The export goes through the skills by id, so sorting tells which one comes last.
  std::sort(skills.begin(), skills.end());
  // The last skill's history answers a body that is not a revision page: the export stops there,
  // after the first two skills' folders were written.
  home.service.fault_body_queue("GET", "/skills/" + skills[2] + "/revisions", 200, "[]");
  auto failed = export_library(home.context, home.target().string(), ExportGit::With);
  ASSERT_FALSE(failed);
  EXPECT_EQ(sync_error_code(failed.error()), "protocol_violation") << failed.error();
  EXPECT_FALSE(fs::exists(home.target()));
  for (const auto& entry : fs::directory_iterator(home.ws.root.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrom")) << entry.path();
  }
  // An existing empty target stays, empty.
  fs::create_directories(home.target());
  // Queued again for the second export, which this time starts with a target that was there before
  // it and so isn't the export's to remove.
  home.service.fault_body_queue("GET", "/skills/" + skills[2] + "/revisions", 200, "[]");
  ASSERT_FALSE(export_library(home.context, home.target().string(), ExportGit::Without));
  EXPECT_TRUE(fs::is_empty(home.target()));
}

// An export onto a disk that is read-only, then full: each says so in a sentence that names the
// target and what to do, as the person's fault to mend, and leaves neither the target nor a
// staging folder; once the disk takes writes again the export is whole.
TEST(Export, AFullOrReadOnlyDiskNamesTheTargetAndLeavesNothing) {
  ExportHome home;
  account_history_put(home);
  const fs::path folder = home.ws.root.path() / "disk";
  tests::SmallDisk disk(folder, "1m");
  // Mounting can need rights that the test run lacks, so the test is skipped there, not failed.
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  const fs::path target = folder / "e";
  struct Case {
    std::string_view label;
    std::string said;
  };
  // Read-only comes first, while the disk is still empty; the filler can be written only after
  // writing is allowed again.
  for (const Case& c :
       {Case{"read-only", target.string() + " is on a disk mounted read-only, so nothing was "
                                            "exported there ("},
        Case{"full", "The disk that holds " + target.string() +
                         " is full, so nothing was exported there ("}}) {
    SCOPED_TRACE(c.label);
    if (c.label == "read-only") {
      ASSERT_TRUE(disk.read_only(true));
    } else {
      ASSERT_TRUE(disk.read_only(false));
      disk.fill();
    }
    auto failed = export_library(home.context, target.string(), ExportGit::With);
    ASSERT_FALSE(failed);
    const LibraryError* local = failed.error().library_error();
    ASSERT_NE(local, nullptr) << failed.error();
    EXPECT_EQ(local->kind(), LibraryErrorKind::Input) << *local;
    // The start and the end are compared separately, which leaves the detail between them free to
    // differ.
    EXPECT_TRUE(local->message().starts_with(c.said)) << *local;
    EXPECT_TRUE(local->message().ends_with(", and export again.")) << *local;
    // In the read-only round the folder has to be empty; in the full round the filler is the one
    // entry allowed.
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path(), disk.filler()) << entry.path();
    }
  }
  disk.free();
  auto report = export_library(home.context, target.string(), ExportGit::With);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->revisions, 12u);
  // Starts at -1 so that a git that couldn't be started doesn't pass for a success.
  int status = -1;
  git_output(target, "fsck", &status);
  EXPECT_EQ(status, 0);
}

TEST(Export, AnUnreachableHistoryIsANoteAndAPendingApplyRefusesEverything) {
  ExportHome home;
  std::vector<std::string> skills = account_history_put(home);
  std::sort(skills.begin(), skills.end());
  // Sorted first, this skill is also the first in the index, so the notes below can be looked up
  // at position 0.
  home.service.fault_queue(sync_test::fault_at("/skills/" + skills[0] + "/revisions", 503));
  auto report = export_library(home.context, home.target().string(), ExportGit::Without);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->index.skills.size(), 3u);
  EXPECT_EQ(
      report->index.skills[0].notes,
      std::vector<std::string>{"history from your account could not be fetched: unavailable"});
  EXPECT_TRUE(report->index.skills[0].revisions.empty());
  // The report's note has the skill's name in front, since it is read apart from the skill's entry
  // in the index, where the name isn't repeated.
  EXPECT_EQ(report->notes, std::vector<std::string>{
                               report->index.skills[0].display_name +
                               ": history from your account could not be fetched: unavailable"});
  // The unreachable skill's four revisions are missing from the twelve, and the other two skills
  // still give four each.
  EXPECT_EQ(report->revisions, 8u);

  // An apply left unfinished in the partition: nothing is written, not even the folder.
  ASSERT_TRUE(sync_begin(home.context));
  // The mapping is created here if there is none. An empty pending apply is enough: its presence,
  // not its content, makes the export refuse.
  contracts::SkillState& state = home.context.partition->mappings[skills[1]];
  state.cloud_id = skills[1];
  state.pending_apply = contracts::PendingApply{};
  ASSERT_TRUE(sync_commit(home.context));
  // A fresh name, because the first export filled the usual target and that alone would be a
  // reason to refuse.
  const fs::path other = home.ws.root.path() / "other";
  auto refused = export_library(home.context, other.string(), ExportGit::With);
  ASSERT_FALSE(refused);
  EXPECT_EQ(sync_error_code(refused.error()), "recovery_required");
  EXPECT_EQ(refused.error().message(),
            "An interrupted sync apply needs recovery before export. No source files or state were "
            "changed.");
  EXPECT_FALSE(fs::exists(other));
}

TEST(Export, TreeBuildRefusesAPathWrittenTwiceOrBelowAFile) {
  ExportHome home;
  const fs::path folder = home.ws.root.path() / "repo";
  fs::create_directories(folder);
  auto repository = ExportRepository::create(folder.string(), folder.string());
  ASSERT_TRUE(repository) << repository.error();
  const GitObjectId blob = (*repository)->blob_store("x");
  // Messages name the last part of the path, not the whole. In the first row b is already a file
  // when c needs it as a folder; in the second b is already a folder when a file of that name
  // arrives. The third row shows that the same content doesn't excuse a repeated path.
  const struct {
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {{"a/b", "a/b/c"}, "c: a file is in the way"},
      {{"a/b/c", "a/b"}, "b: written twice"},
      {{"a/b", "a/b"}, "b: written twice"},
  };
  for (const auto& row : cases) {
    std::vector<ExportTreeFile> files;
    for (const std::string& path : row.paths) files.push_back({path, blob, false});
    auto built = export_tree_build(**repository, files);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), row.message);
  }
}

// A history's trees as one pack: a large tree that each commit changes in one place (one
// entry's blob, a run of entries added in its middle, its first entry taken away), as each
// commit of an export changes one skill's folder, beyond the deepest chain of changes git keeps.
// git reads every version back, checks every object and finds no chain deeper than 50.
TEST(Export, ALongLineOfTreesIsOnePackOfBoundedChangesThatGitReadsBack) {
  ExportHome home;
  const fs::path folder = home.ws.root.path() / "repo";
  fs::create_directories(folder);
  auto writer = export_writer_open(folder.string(), folder.string(), ExportGit::With);
  ASSERT_TRUE(writer) << writer.error();
  ExportRepository& repository = *writer->repository;
  // The map keeps the names in byte order, the order git requires of a tree's files, and the
  // zero-padded numbers make it the numeric order too.
  std::map<std::string, GitObjectId> files;
  const GitObjectId same = repository.blob_store("same");
  for (int i = 0; i < 2000; ++i) files.emplace(fmt::format("f{:04}", i), same);
  // Carried from one tree_store_after call to the next, so a tree can be stored as a change of the
  // one before; it must stay the same object for the whole loop.
  GitTreeLine line;
  std::optional<GitObjectId> parent;
  GitObjectId tree;
  std::vector<std::size_t> entries;
  constexpr int kVersions = 120;
  for (int version = 0; version < kVersions; ++version) {
    if (version % 3 == 1) {
      // Forty entries after one in the middle: an insert of well over 127 bytes.
      for (int j = 0; j < 40; ++j) {
        // In version 1 the names start with "f1001-01-", so they sort between f1001 and f1002. One
        // insert in git's pack format holds at most 127 bytes, so the run needs several.
        files.emplace(fmt::format("f{:04}-{:02}-{:02}", 1000 + version, version, j), same);
      }
    } else if (version % 5 == 4) {
      // The branch above wins when both match, as for version 4, so the first removal is in
      // version 9. It shifts the tree's very beginning, where a change can't start by copying from
      // the first byte.
      files.erase(files.begin());
    } else {
      // The remainder keeps the position inside the map, which never falls below 1500 entries:
      // version 2 changes entry 26, and version 117 wraps from 1521 to 21.
      auto at = std::next(files.begin(), version * 13 % 1500);
      at->second = repository.blob_store(fmt::format("version {}", version));
    }
    std::vector<GitTreeItem> items;
    for (const auto& [name, id] : files) items.push_back({name, id, kGitFileMode});
    // Kept for the check below: 2000 for version 0, 2040 for version 1 and 2080 for version 4.
    entries.push_back(items.size());
    tree = repository.tree_store_after(items, line);
    // The first commit gets no parent and so becomes the root; after that, each commit becomes the
    // parent of the next.
    parent = repository.commit_store(parent, tree, 1'700'000'000 + version,
                                     fmt::format("version {}\n", version));
  }
  // Takes the last commit and its tree, which have to belong together: the commit is where HEAD
  // ends up, and the tree is what git's index is written from.
  ASSERT_TRUE(repository.pack_write_head_move_and_index_write(*parent, tree, *writer->workers));

  int status = 0;
  git_output(folder, "fsck --strict --no-dangling", &status);
  EXPECT_EQ(status, 0) << git_output(folder, "fsck --strict");
  // Both ends of the history, the first inserts, and the versions on either side of 50, where a
  // chain has to end and a new one start.
  const std::vector<int> probes = {0, 1, 2, 4, 49, 50, 51, 100, kVersions - 1};
  for (const int version : probes) {
    const std::string at = "HEAD~" + std::to_string(kVersions - 1 - version);
    const std::string listed = git_output(folder, "ls-tree " + at);
    // The tree has no folders, so ls-tree prints one line for each entry, and the newlines give
    // the count.
    EXPECT_EQ(static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')),
              entries[version])
        << version;
    EXPECT_EQ(git_output(folder, "log -1 --format=%B " + at),
              fmt::format("version {}\n\n", version));
  }
  // One pack, its trees mostly changes, none deeper than git's own default.
  const std::string packs = git_output(folder, "count-objects -v");
  EXPECT_NE(packs.find("packs: 1\n"), std::string::npos) << packs;
  // In this listing "count" is the number of loose objects, so zero means that everything is in
  // the pack.
  EXPECT_NE(packs.find("count: 0\n"), std::string::npos) << packs;
  const std::string verified =
      git_output(folder, "verify-pack -v .git/objects/pack/*.idx", &status);
  EXPECT_EQ(status, 0) << verified;
  std::size_t deepest = 0;
  std::size_t changes = 0;
  for (std::size_t at = verified.find("chain length = "); at != std::string::npos;
       at = verified.find("chain length = ", at + 1)) {
    // The text searched for is 15 characters long. In a line such as "chain length = 7: 3
    // objects", stoul reads 7 and stops at the colon, and the number after the colon is how many
    // objects have that depth.
    const std::size_t depth = std::stoul(verified.substr(at + 15));
    const std::size_t colon = verified.find(": ", at);
    deepest = std::max(deepest, depth);
    changes += std::stoul(verified.substr(colon + 2));
  }
  // Exactly 50 shows that the limit is reached as well as kept; shallower chains would pass a mere
  // upper bound.
  EXPECT_EQ(deepest, 50U) << verified;
  // If the 120 trees form one line with chains of at most 50, three of them have to be stored
  // whole and 117 can be changes, so more than 100 leaves some room.
  EXPECT_GT(changes, 100U) << verified;
}

}  // namespace
}  // namespace kestrom::core
