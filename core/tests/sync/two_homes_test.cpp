// Two library homes of one account on one machine, each with its own state folder, converge
// through the fake service by calling sync_run in turn: a new skill, edits on either side, a
// script's executable bit and the skill's deletion reach the other, and once both are in step a
// further run of each changes nothing on the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "install/context.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/platform/file_watch.hpp"
#include "kestrom/platform/tree.hpp"
#include "sync/library_lookups.hpp"
#include "sync/queued_changes.hpp"
#include "sync_fixture.hpp"
#include "two_computers.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using sync_test::folder_tree_of;
using sync_test::TreeModes;

struct LibraryHome {
  LibraryHome(fake_service::FakeService& service, fake_service::FakeAccount signed_in,
              fake_service::FakeSyncClock& shared)
      : shared_clock(shared),
        clock(shared),
        account(std::move(signed_in)),
        transport(std::make_shared<fake_service::FakeServiceTransport>(service)),
        credentials(std::make_shared<fake_service::FakeServiceCredentials>(service, account)) {
    context.identity = contracts::Account{account.account_id, account.device_id};
    context.paused = false;
    context.home = home;
    context.started = true;
  }

  Result<void, SyncError> run() {
    shared_clock.advance_millis(120'000);
    return sync_run(context, SyncTrigger::Manual);
  }

  // The service and both homes read one clock.
  fake_service::FakeSyncClock& shared_clock;
  fake_service::FakeSyncClockSeam clock;
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  fs::path home = fs::canonical(ws.home());
  fake_service::FakeAccount account;
  std::shared_ptr<fake_service::FakeServiceTransport> transport;
  std::shared_ptr<fake_service::FakeServiceCredentials> credentials;
  SyncContext context{
      SyncContextParts{engine, std::string(sync_test::kIssuer), transport, credentials, clock}};
};

// One service with its clock and ids, and two homes A and B of one account on it.
struct TwoHomesOfOneAccount {
  sync_test::CountingRandom ids;
  fake_service::FakeSyncClock time;
  fake_service::FakeService service{
      fake_service::FakeServiceOptions{.clock = &time, .random = &ids}};
  LibraryHome a{service, service.account_add("Ada", "home A"), time};
  LibraryHome b{service, service.device_add(a.account.account_id, "home B"), time};
};

// The account's transfer list, read to its end and holding nothing of this computer's.
class TwoHomesTransfersRead final : public TransferList {
 public:
  Result<bool, SyncError> transfers_fetch(SyncContext& context) override {
    context.transfers_complete = true;
    return true;
  }
};

std::size_t changing_requests(const fake_service::FakeService& service) {
  std::size_t count = 0;
  for (const auto& request : service.requests()) count += request.method != "GET";
  return count;
}

// The skill already written to A's library folder `name`, added to sync there; its account id.
std::string library_skill_add(LibraryHome& a, const std::string& name) {
  const fs::path library = a.home / "library";
  EXPECT_TRUE(skill_adopt(a.engine, library.string(), name));
  auto local_id = skill_local_id_by_path(a.engine, library, name);
  EXPECT_TRUE(local_id && *local_id);
  if (!local_id || !*local_id) return {};
  const std::string skill_id = contracts::new_random_id();
  auto read = mapped_skill_read(a.engine, {**local_id, library.string(), name});
  EXPECT_TRUE(read);
  if (!read) return {};
  contracts::SkillState& mapping = a.context.partition->mappings[skill_id];
  mapping.cloud_id = skill_id;
  mapping.local = contracts::LocalBinding{**local_id, library.string(), name};
  mapping.enabled = true;
  contracts::Metadata metadata;
  metadata.display_name = name == "demo" ? "Demo" : name;
  metadata.description = "the shared skill";
  EXPECT_TRUE(bundle_snapshot_save(a.context, skill_id, read->bundle, std::nullopt, metadata));
  EXPECT_TRUE(sync_commit(a.context));
  return skill_id;
}

// A skill "demo" with a script, written to A's library and added to sync there; its account id.
std::string demo_skill_add(LibraryHome& a) {
  const fs::path folder = a.home / "library" / "demo";
  journal_test::write_text(folder / "SKILL.md",
                           "---\nname: demo\ndescription: the shared skill\n---\nFirst.\n");
  journal_test::write_text(folder / "scripts" / "run.sh", "#!/bin/sh\necho demo\n");
  return library_skill_add(a, "demo");
}

// Counts the updates of the stored partition row from here on.
void partition_writes_count(LibraryHome& home) {
  StateStore& store = home.engine.store();
  ASSERT_TRUE(store.execute("CREATE TEMP TABLE partition_writes (n INTEGER NOT NULL)"));
  ASSERT_TRUE(store.execute("INSERT INTO partition_writes VALUES (0)"));
  ASSERT_TRUE(
      store.execute("CREATE TEMP TRIGGER partition_writes_count AFTER UPDATE ON "
                    "main.sync_partitions BEGIN UPDATE partition_writes SET n = n + 1; END"));
}

std::int64_t partition_writes(LibraryHome& home) {
  auto row = home.engine.store().query_row("SELECT n FROM partition_writes");
  if (!row || !*row) return -1;
  auto n = (*row)->integer(0);
  return n ? *n : -1;
}

TEST(TwoHomes, ConvergeThroughTheServiceByTakingTurns) {
  TwoHomesOfOneAccount homes;
  fake_service::FakeService& service = homes.service;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  auto first_a = a.run();
  ASSERT_TRUE(first_a) << first_a.error();
  auto first_b = b.run();
  ASSERT_TRUE(first_b) << first_b.error();

  // A's person adds a skill of A's library to sync.
  const fs::path library = a.home / "library";
  const fs::path folder = library / "demo";
  std::string skill_id;
  ASSERT_NO_FATAL_FAILURE(skill_id = demo_skill_add(a));
  auto sent = a.run();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(a.context.partition->queue.empty() ||
              a.context.partition->queue.front().kind == contracts::OperationKind::Ack);
  auto received = b.run();
  ASSERT_TRUE(received) << received.error();
  const fs::path b_folder = b.home / ".agents" / "skills" / "demo";
  ASSERT_TRUE(fs::exists(b_folder));
  EXPECT_EQ(folder_tree_of(b_folder, TreeModes::Executable),
            folder_tree_of(folder, TreeModes::Executable));

  // An edit on A reaches B.
  journal_test::write_text(folder / "SKILL.md",
                           "---\nname: demo\ndescription: the shared skill\n---\nSecond.\n");
  ASSERT_TRUE(a.run());
  auto second = b.run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(folder_tree_of(b_folder, TreeModes::Executable),
            folder_tree_of(folder, TreeModes::Executable));

  // An edit on B and a script made executable there reach A.
  journal_test::write_text(b_folder / "SKILL.md",
                           "---\nname: demo\ndescription: the shared skill\n---\nThird.\n");
  fs::permissions(b_folder / "scripts" / "run.sh", fs::perms(0755));
  auto third = b.run();
  ASSERT_TRUE(third) << third.error();
  auto back = a.run();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(folder_tree_of(folder, TreeModes::Executable),
            folder_tree_of(b_folder, TreeModes::Executable));
  EXPECT_TRUE(journal_test::read_text(folder / "SKILL.md").ends_with("Third.\n"));

  // In step, a further run of each changes nothing on the service.
  ASSERT_TRUE(b.run());
  ASSERT_TRUE(a.run());
  service.requests_clear();
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  EXPECT_EQ(changing_requests(service), 0u);

  // A copy in a git checkout is never written: it is marked, and a later run without the
  // checkout brings it up to date.
  fs::create_directory(b_folder / ".git");
  journal_test::write_text(folder / "SKILL.md",
                           "---\nname: demo\ndescription: the shared skill\n---\nFourth.\n");
  ASSERT_TRUE(a.run());
  auto in_git = b.run();
  ASSERT_TRUE(in_git) << in_git.error();
  const contracts::SkillState& marked = b.context.partition->mappings.at(skill_id);
  EXPECT_EQ(marked.failure_code, "git_checkout");
  EXPECT_EQ(marked.failure_detail,
            "This skill is in a git checkout; update it with git. Changes from your other devices "
            "aren't applied here.");
  EXPECT_TRUE(journal_test::read_text(b_folder / "SKILL.md").ends_with("Third.\n"));
  fs::remove(b_folder / ".git");
  auto outside = b.run();
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(b.context.partition->mappings.at(skill_id).failure_code, std::nullopt);
  EXPECT_TRUE(journal_test::read_text(b_folder / "SKILL.md").ends_with("Fourth.\n"));

  // The skill's removal from the account reaches B.
  auto deleted = sync_skill_delete(a.context, skill_id);
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  EXPECT_NE(b.context.partition->cloud.at(skill_id).state, "active");
  EXPECT_EQ(b.context.partition->mappings.at(skill_id).status,
            contracts::SkillStatus::CloudDeleted);

  // Once the service's transfer list says no group took it, B's unchanged copy is archived.
  const auto b_tree = folder_tree_of(b_folder, TreeModes::Executable);
  fake_service::FakeCredentialSource person(b.account.access_token);
  fake_service::FakeClient settings(service, person);
  ASSERT_EQ(
      settings.send("PUT", "/sync/preferences", R"({"removeDeletedFromComputers":true})").status,
      200);
  ASSERT_TRUE(setting_put(b.engine, kSettingRemoveDeletedFromComputers,
                          contracts::json::Value::boolean(true)));
  TwoHomesTransfersRead transfers;
  b.context.group_sync_enabled = true;
  b.context.transfer_list = &transfers;
  auto cleaned = b.run();
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(b.context.deletion_cleanup_count, 1u);
  EXPECT_FALSE(fs::exists(b_folder));
  EXPECT_FALSE(b.context.partition->mappings.contains(skill_id));
  auto removed = removed_skills_list(b.engine);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  const fs::path archived =
      library_area_folders(b.ws.state()).removed / removed->front().removed_id / "skill";
  EXPECT_EQ(folder_tree_of(archived, TreeModes::Executable), b_tree);
}

std::size_t skill_record_reads(const fake_service::FakeService& service,
                               const std::string& skill_id) {
  std::size_t count = 0;
  for (const auto& request : service.requests()) {
    count += request.method == "GET" && request.path == "/skills/" + skill_id;
  }
  return count;
}

TEST(TwoHomes, AnUploadsOwnEventReadsNoRecordAndTheOtherHomesEditIsRead) {
  TwoHomesOfOneAccount homes;
  fake_service::FakeService& service = homes.service;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  std::string skill_id;
  ASSERT_NO_FATAL_FAILURE(skill_id = demo_skill_add(a));
  service.requests_clear();
  auto sent = a.run();
  ASSERT_TRUE(sent) << sent.error();
  auto again = a.run();
  ASSERT_TRUE(again) << again.error();
  // The upload's answer gave the record its event tells of; the event still moved the cursor.
  EXPECT_EQ(skill_record_reads(service, skill_id), 0u);
  ASSERT_EQ(a.context.partition->cloud.at(skill_id).version, 1);
  const std::optional<std::string> cursor = a.context.partition->cursor;
  ASSERT_TRUE(a.context.partition->last_sequence.has_value());

  ASSERT_TRUE(b.run());
  const fs::path b_folder = b.home / ".agents" / "skills" / "demo";
  journal_test::write_text(b_folder / "SKILL.md",
                           "---\nname: demo\ndescription: the shared skill\n---\nFrom B.\n");
  ASSERT_TRUE(b.run());
  service.requests_clear();
  auto received = a.run();
  ASSERT_TRUE(received) << received.error();
  // Another computer's change is at a version A does not hold: its record is read.
  EXPECT_EQ(skill_record_reads(service, skill_id), 1u);
  EXPECT_EQ(a.context.partition->cloud.at(skill_id).version, 2);
  EXPECT_NE(a.context.partition->cursor, cursor);
  EXPECT_TRUE(
      journal_test::read_text(a.home / "library" / "demo" / "SKILL.md").ends_with("From B.\n"));
}

TEST(TwoHomes, ARunThatLeftPlacementsForLaterComesBackInASecond) {
  sync_test::CountingRandom ids;
  fake_service::FakeSyncClock time;
  fake_service::FakeService service{
      fake_service::FakeServiceOptions{.clock = &time, .random = &ids}};
  LibraryHome b(service, service.account_add("Ada", "home B"), time);
  fake_service::FakeCredentialSource uploader(b.account.access_token);
  fake_service::FakeClient client(service, uploader);
  for (std::uint32_t i = 0; i <= kPlacementsPerRun; ++i) {
    const std::string name = "skill-" + std::to_string(100 + i);
    auto uploaded = fake_service::fake_upload_skill(
        client, contracts::new_random_id(), contracts::new_random_id(), 0, std::nullopt,
        {{"SKILL.md", "---\nname: " + name + "\ndescription: one of many\n---\n"}}, name);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  }
  auto first = b.run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(b.context.next_automatic_run, time.millis + 1000);
  auto second = b.run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(b.context.next_automatic_run, time.millis + 60'000);
  EXPECT_EQ(b.context.partition->mappings.size(), kPlacementsPerRun + 1);
}

// A run whose drain stops at the step budget is not a failure: it books success, comes back a
// second later without a retry wait, and the next run sends the rest, which the other home then
// receives whole.
TEST(TwoHomes, ARunThatLeftQueueStepsForLaterComesBackInASecond) {
  TwoHomesOfOneAccount homes;
  fake_service::FakeSyncClock& time = homes.time;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  // Five skills of 250 files: more steps than one drain prepares.
  std::vector<std::string> skill_ids;
  const std::vector<std::string> names = {"many-a", "many-b", "many-c", "many-d", "many-e"};
  for (const std::string& name : names) {
    const fs::path folder = a.home / "library" / name;
    journal_test::write_text(folder / "SKILL.md",
                             "---\nname: " + name + "\ndescription: many files\n---\n");
    for (int i = 1; i < 250; ++i) {
      journal_test::write_text(folder / "notes" / (std::to_string(i) + ".md"), name + " note\n");
    }
    ASSERT_NO_FATAL_FAILURE(skill_ids.push_back(library_skill_add(a, name)));
  }
  // Every commit of noted entries (each step's first) is also compared whole, and fails on an
  // entry that changed without a note.
  a.context.partition_entries_noted_checked = true;
  auto first = a.run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(a.context.queue_left);
  EXPECT_TRUE(sync_state_overview(a.context).more_work);
  EXPECT_EQ(a.context.next_automatic_run, time.millis + 1000);
  EXPECT_EQ(a.context.partition->retry_not_before, std::nullopt);
  EXPECT_EQ(a.context.retry_count, 0u);
  EXPECT_EQ(a.context.last_failure_code, std::nullopt);
  EXPECT_FALSE(a.context.partition->queue.empty());

  auto second = a.run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(a.context.queue_left);
  EXPECT_FALSE(sync_state_overview(a.context).more_work);
  EXPECT_EQ(a.context.next_automatic_run, time.millis + 60'000);
  for (const auto& op : a.context.partition->queue) {
    EXPECT_EQ(op.kind, contracts::OperationKind::Ack) << op.id;
  }
  auto received = b.run();
  ASSERT_TRUE(received) << received.error();
  for (const std::string& name : names) {
    EXPECT_EQ(folder_tree_of(b.home / ".agents" / "skills" / name, TreeModes::Executable),
              folder_tree_of(a.home / "library" / name, TreeModes::Executable))
        << name;
  }
}

// The bytes this process has read so far, from any file (the kernel's count of its reads).
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// A skill "big" of four notes of 900 KB written to `folder`, each small enough for the
// sensitive-content scan to read whole; the notes' text.
std::string big_skill_write(const fs::path& folder) {
  journal_test::write_text(folder / "SKILL.md", "---\nname: big\ndescription: a big note\n---\n");
  const std::string note_line = "A line of the long note.\n";
  std::string note;
  while (note.size() < 900'000) note += note_line;
  for (const char* name : {"long.md", "longer.md", "longest.md", "last.md"}) {
    journal_test::write_text(folder / "notes" / name, note);
  }
  return note;
}

// A run over a skill whose files show the stats they had when last hashed reads none of them;
// any change of a file changes its change time, so an edit that keeps the size and puts the
// modification time back is still read, sent and received.
TEST(TwoHomes, AnIdleRunReadsNoFileOfASettledSkillAndAnEditKeepingSizeAndTimeIsStillSent) {
  TwoHomesOfOneAccount homes;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  const fs::path folder = a.home / "library" / "big";
  const std::string note = big_skill_write(folder);
  ASSERT_NO_FATAL_FAILURE(library_skill_add(a, "big"));
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  // Past the grain of the file system's time stamps, then one run that reads and records.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(a.run());

  const std::uint64_t before = bytes_read_by_process();
  auto idle = a.run();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_LT(bytes_read_by_process() - before, 2 * note.size());

  const fs::path long_note = folder / "notes" / "long.md";
  const auto modified = fs::last_write_time(long_note);
  std::string edited = note;
  edited.replace(0, 6, "Edited");
  journal_test::write_text(long_note, edited);
  fs::last_write_time(long_note, modified);
  ASSERT_EQ(fs::file_size(long_note), note.size());
  auto sent = a.run();
  ASSERT_TRUE(sent) << sent.error();
  auto received = b.run();
  ASSERT_TRUE(received) << received.error();
  // Compared whole: a difference of 3 MB texts is no message to print.
  EXPECT_TRUE(folder_tree_of(b.home / ".agents" / "skills" / "big", TreeModes::Executable) ==
              folder_tree_of(folder, TreeModes::Executable));
  std::ifstream copy(b.home / ".agents" / "skills" / "big" / "notes" / "long.md");
  std::string copied((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copied.substr(0, 20), edited.substr(0, 20));
}

// A file watcher that hears only what the test tells it; every watch and settle succeeds.
class ToldWatcher final : public platform::FileWatcher {
 public:
  explicit ToldWatcher(platform::FileWatchCallback callback) : callback_(std::move(callback)) {}
  Result<void, platform::FileWatchError> watch(std::string_view, platform::WatchDepth) override {
    return {};
  }
  Result<void, platform::FileWatchError> unwatch(std::string_view) override { return {}; }
  std::size_t system_watch_count() const override { return 0; }
  Result<void, platform::FileWatchError> settle(std::chrono::milliseconds) override { return {}; }
  void tell(const platform::FileWatchMessage& message) { callback_(message); }

 private:
  platform::FileWatchCallback callback_;
};

// A watch whose watcher hears only what the test tells it, through `told` once a run made it.
std::shared_ptr<SyncFolderWatch> told_watch(ToldWatcher*& told) {
  return std::make_shared<SyncFolderWatch>(
      [&told](platform::FileWatchCallback callback)
          -> Result<std::unique_ptr<platform::FileWatcher>, platform::FileWatchError> {
        auto made = std::make_unique<ToldWatcher>(std::move(callback));
        told = made.get();
        return made;
      });
}

// One run a second after the last, inside the watch's ten minutes.
Result<void, SyncError> run_soon(LibraryHome& home) {
  home.shared_clock.advance_millis(1'000);
  return sync_run(home.context, SyncTrigger::Manual);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With a folder watch a run looks only at the folders the watch heard a change in: an edit it
// did not hear (nor one in a sibling whose name begins with the folder's) stays unsent, one it
// heard is sent; lost events, and the full look every ten minutes, make a run look at every
// folder, so the edits they cover are sent too.
TEST(TwoHomes,
     AWatchedRunLooksOnlyAtTheFoldersItHeardOfAndAtEveryFolderAfterLostEventsOrTenMinutes) {
  TwoHomesOfOneAccount homes;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  ASSERT_NO_FATAL_FAILURE(demo_skill_add(a));
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  ToldWatcher* told = nullptr;
  a.context.folder_watch = told_watch(told);
  // Past the grain of the time stamps: the first watched run looks, reads and records.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(run_soon(a));
  ASSERT_NE(told, nullptr);
  const fs::path folder = a.home / "library" / "demo";
  const fs::path received = b.home / ".agents" / "skills" / "demo" / "SKILL.md";
  const auto edit_and_send = [&](const std::string& line,
                                 const std::optional<platform::FileWatchMessage>& heard) {
    std::ofstream(folder / "SKILL.md", std::ios::app) << line;
    if (heard) told->tell(*heard);
    auto sent = run_soon(a);
    ASSERT_TRUE(sent) << sent.error();
    auto taken = run_soon(b);
    ASSERT_TRUE(taken) << taken.error();
  };
  const auto heard_at = [](const fs::path& path) {
    return platform::FileWatchMessage{
        platform::FileWatchEvent{platform::FileWatchKind::Modify, {path.string()}, false}};
  };

  ASSERT_NO_FATAL_FAILURE(
      edit_and_send("Unheard.\n", heard_at(a.home / "library" / "demo-b" / "SKILL.md")));
  EXPECT_EQ(file_text(received).find("Unheard."), std::string::npos) << file_text(received);

  ASSERT_NO_FATAL_FAILURE(edit_and_send("Heard.\n", heard_at(folder / "SKILL.md")));
  EXPECT_NE(file_text(received).find("Unheard.\nHeard.\n"), std::string::npos)
      << file_text(received);

  // A change heard at the root stands for a change in every folder under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(run_soon(a));
  ASSERT_NO_FATAL_FAILURE(edit_and_send("Root.\n", heard_at(a.home / "library")));
  EXPECT_NE(file_text(received).find("Heard.\nRoot.\n"), std::string::npos) << file_text(received);

  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(run_soon(a));
  ASSERT_NO_FATAL_FAILURE(
      edit_and_send("Lost.\n", platform::FileWatchMessage{platform::FileWatchEvent{{}, {}, true}}));
  EXPECT_NE(file_text(received).find("Root.\nLost.\n"), std::string::npos) << file_text(received);

  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(run_soon(a));
  ASSERT_NO_FATAL_FAILURE(edit_and_send("Unheard again.\n", std::nullopt));
  EXPECT_EQ(file_text(received).find("Unheard again."), std::string::npos);
  a.shared_clock.advance_millis(600'000);
  ASSERT_TRUE(run_soon(a));
  ASSERT_TRUE(run_soon(b));
  EXPECT_NE(file_text(received).find("Lost.\nUnheard again.\n"), std::string::npos)
      << file_text(received);
}

// Under the system's own watcher, edits made behind the runs' back reach the other home as a
// full look would send them: one that keeps the size and puts the modification time back, a
// file in a new folder, that folder removed, a script made executable.
TEST(TwoHomes, EditsBehindAWatchedRunsBackReachTheOtherHomeAsAFullLookWouldSendThem) {
  TwoHomesOfOneAccount homes;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  a.context.folder_watch = std::make_shared<SyncFolderWatch>();
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  ASSERT_NO_FATAL_FAILURE(demo_skill_add(a));
  ASSERT_TRUE(run_soon(a));
  ASSERT_TRUE(run_soon(b));
  const fs::path folder = a.home / "library" / "demo";
  const fs::path copy = b.home / ".agents" / "skills" / "demo";
  const std::vector<std::pair<std::string, std::function<void()>>> edits = {
      {"same size and time",
       [&] {
         const fs::path script = folder / "scripts" / "run.sh";
         const auto modified = fs::last_write_time(script);
         journal_test::write_text(script, "#!/bin/sh\necho DEMO\n");
         fs::last_write_time(script, modified);
       }},
      {"file in a new folder",
       [&] { journal_test::write_text(folder / "references" / "more.md", "More.\n"); }},
      {"folder removed", [&] { fs::remove_all(folder / "references"); }},
      {"made executable",
       [&] {
         journal_test::write_text(folder / "scripts" / "other.sh", "#!/bin/sh\n");
         ASSERT_TRUE(run_soon(a));
         std::this_thread::sleep_for(std::chrono::milliseconds(150));
         ASSERT_TRUE(run_soon(a));
         // Every executable bit, as the other home writes an executable file.
         fs::permissions(folder / "scripts" / "other.sh",
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::add);
       }},
  };
  for (const auto& [name, edit] : edits) {
    // Past the grain of the time stamps, a run that reads and records what it sees, so the
    // watch stands for the folder until the edit.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(run_soon(a)) << name;
    ASSERT_TRUE(run_soon(a)) << name;
    edit();
    auto sent = run_soon(a);
    ASSERT_TRUE(sent) << name << ": " << sent.error();
    auto taken = run_soon(b);
    ASSERT_TRUE(taken) << name << ": " << taken.error();
    EXPECT_TRUE(folder_tree_of(copy, TreeModes::Executable) ==
                folder_tree_of(folder, TreeModes::Executable))
        << name;
  }
  EXPECT_EQ(file_text(copy / "scripts" / "run.sh"), "#!/bin/sh\necho DEMO\n");
}

// The folders of every mapped skill of A, as trees, against B's copies.
void copies_match(LibraryHome& a, LibraryHome& b, const std::vector<std::string>& names,
                  std::string_view after) {
  for (const std::string& name : names) {
    EXPECT_TRUE(folder_tree_of(b.home / ".agents" / "skills" / name, TreeModes::Executable) ==
                folder_tree_of(a.home / "library" / name, TreeModes::Executable))
        << after << ": " << name;
  }
}

// Under the system's own watcher, a settled skill is passed over by the reconcile, and the runs
// after changes made behind their back (an edit, a new file, a removed one, a renamed one, a
// link) visit only what changed, and leave A as a run that visits every skill would: that run,
// made right after under the check that fails on any settled skill its visit changes, succeeds,
// and B receives what A holds. A new watch, as a restarted host has, and lost events make a run
// visit every skill, so an edit no watch heard is sent then.
TEST(TwoHomes, ASettledSkillIsPassedOverAndEveryChangeBehindTheRunsBackIsStillSent) {
  TwoHomesOfOneAccount homes;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  a.context.folder_watch = std::make_shared<SyncFolderWatch>();
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  const std::vector<std::string> names = {"alpha", "beta", "demo", "gamma"};
  for (const std::string& name : names) {
    if (name == "demo") {
      ASSERT_NO_FATAL_FAILURE(demo_skill_add(a));
      continue;
    }
    const fs::path folder = a.home / "library" / name;
    journal_test::write_text(folder / "SKILL.md",
                             "---\nname: " + name + "\ndescription: one of four\n---\nText.\n");
    journal_test::write_text(folder / "notes" / "a.md", "A note of " + name + ".\n");
    ASSERT_NO_FATAL_FAILURE(library_skill_add(a, name));
  }
  const auto checked_run = [&](LibraryHome& home) {
    home.context.partition_entries_noted_checked = true;
    auto ran = run_soon(home);
    home.context.partition_entries_noted_checked = false;
    return ran;
  };
  // A visits every skill until each is settled: past the grain of the time stamps, a look that
  // records, and one the watch stands for.
  const auto settle = [&](std::string_view after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(run_soon(a)) << after;
    ASSERT_TRUE(run_soon(b)) << after;
  };
  a.context.partition_entries_noted_checked = false;
  ASSERT_NO_FATAL_FAILURE(settle("the first upload"));
  ASSERT_TRUE(run_soon(a));
  EXPECT_EQ(a.context.reconcile_passed_over, names.size());
  EXPECT_EQ(a.context.reconcile_visited, 0U);
  ASSERT_NO_FATAL_FAILURE(copies_match(a, b, names, "the first upload"));

  const fs::path library = a.home / "library";
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"edit",
       [&] { std::ofstream(library / "beta" / "notes" / "a.md", std::ios::app) << "More.\n"; }},
      {"new file", [&] { journal_test::write_text(library / "alpha" / "notes" / "b.md", "B.\n"); }},
      {"removed file", [&] { fs::remove(library / "alpha" / "notes" / "a.md"); }},
      {"renamed file",
       [&] {
         fs::rename(library / "gamma" / "notes" / "a.md", library / "gamma" / "notes" / "c.md");
       }},
      {"script made executable",
       [&] {
         fs::permissions(library / "demo" / "SKILL.md",
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::add);
       }},
  };
  for (const auto& [name, change] : changes) {
    ASSERT_NO_FATAL_FAILURE(settle(name));
    change();
    auto sent = run_soon(a);
    ASSERT_TRUE(sent) << name << ": " << sent.error();
    EXPECT_EQ(a.context.reconcile_visited, 1U) << name;
    auto checked = checked_run(a);
    ASSERT_TRUE(checked) << name << ": " << checked.error();
    ASSERT_TRUE(run_soon(b)) << name;
    ASSERT_NO_FATAL_FAILURE(copies_match(a, b, names, name));
  }

  // A link in a skill's folder fails its read there as a visit of every skill would, and its
  // removal clears the failure.
  const auto failure_of = [&](const std::string& name) {
    for (const auto& [id, mapping] : a.context.partition->mappings) {
      if (mapping.local && mapping.local->name == name) return mapping.failure_code;
    }
    return std::optional<std::string>("no such skill");
  };
  ASSERT_NO_FATAL_FAILURE(settle("before the link"));
  fs::create_symlink("a.md", library / "beta" / "notes" / "link.md");
  ASSERT_TRUE(run_soon(a));
  ASSERT_TRUE(checked_run(a));
  EXPECT_TRUE(failure_of("beta").has_value());
  fs::remove(library / "beta" / "notes" / "link.md");
  ASSERT_TRUE(run_soon(a));
  ASSERT_TRUE(checked_run(a));
  EXPECT_EQ(failure_of("beta"), std::nullopt);

  // An edit no watch hears: a new watch stands for nothing it did not see begin, as after a
  // restart of the host; events lost stand for every folder.
  ToldWatcher* told = nullptr;
  a.context.folder_watch = told_watch(told);
  ASSERT_NO_FATAL_FAILURE(settle("a new watch"));
  ASSERT_TRUE(run_soon(a));
  EXPECT_EQ(a.context.reconcile_passed_over, names.size());
  std::ofstream(library / "gamma" / "SKILL.md", std::ios::app) << "Unheard.\n";
  a.context.folder_watch = told_watch(told);
  ASSERT_TRUE(run_soon(a));
  EXPECT_EQ(a.context.reconcile_visited, names.size());
  ASSERT_TRUE(run_soon(b));
  ASSERT_NO_FATAL_FAILURE(copies_match(a, b, names, "a restart"));

  ASSERT_NO_FATAL_FAILURE(settle("before lost events"));
  ASSERT_TRUE(run_soon(a));
  EXPECT_EQ(a.context.reconcile_passed_over, names.size());
  std::ofstream(library / "alpha" / "SKILL.md", std::ios::app) << "Unheard too.\n";
  told->tell(platform::FileWatchMessage{platform::FileWatchEvent{{}, {}, true}});
  ASSERT_TRUE(run_soon(a));
  EXPECT_EQ(a.context.reconcile_visited, names.size());
  ASSERT_TRUE(run_soon(b));
  ASSERT_NO_FATAL_FAILURE(copies_match(a, b, names, "lost events"));
}

// The run that uploads a skill whose files settled before its reconcile reads them once: the
// accepted upload takes the stats that read recorded for the uploaded bundle instead of a second
// read. An edit after that read still leaves the skill to be sent again, and B receives it.
TEST(TwoHomes, AnUploadReadsItsSettledFolderOnceAndAnEditAfterItsReadIsStillSent) {
  TwoHomesOfOneAccount homes;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  const fs::path folder = a.home / "library" / "big";
  const std::string note = big_skill_write(folder);
  // Past the grain of the file system's time stamps, so that the reconcile records its read.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_NO_FATAL_FAILURE(library_skill_add(a, "big"));
  const std::uint64_t before = bytes_read_by_process();
  auto uploaded = a.run();
  ASSERT_TRUE(uploaded) << uploaded.error();
  // The reconcile's read and the upload's load of its stored snapshot; a read of the folder again
  // would be a third.
  EXPECT_LT(bytes_read_by_process() - before, 2 * 4 * note.size() + note.size());
  ASSERT_TRUE(a.context.partition->queue.empty());
  const auto mapping = [&] { return a.context.partition->mappings.begin()->second; };
  EXPECT_EQ(mapping().status, contracts::SkillStatus::Installed);

  // Settled again, read by the run that queues the edit; a second edit lands while that upload
  // runs, after the read.
  const fs::path long_note = folder / "notes" / "long.md";
  journal_test::write_text(long_note, "First edit.\n" + note);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  a.transport->after_answer = [&](const HostedRequest& request) {
    if (request.method == "POST" && request.path == "/uploads") {
      journal_test::write_text(long_note, "Second edit.\n" + note);
      a.transport->after_answer = nullptr;
    }
  };
  auto first_edit = a.run();
  ASSERT_TRUE(first_edit) << first_edit.error();
  ASSERT_EQ(a.transport->after_answer, nullptr);
  EXPECT_EQ(mapping().status, contracts::SkillStatus::Pending);
  ASSERT_TRUE(a.run());
  EXPECT_EQ(mapping().status, contracts::SkillStatus::Installed);
  ASSERT_TRUE(b.run());
  std::ifstream copy(b.home / ".agents" / "skills" / "big" / "notes" / "long.md");
  std::string copied((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copied.substr(0, 13), "Second edit.\n");
}

// A placed folder's stats are recorded for the bytes placed only when nothing changed it since it
// was put in place: an edit made right after its rename, keeping the size and putting the
// modification time back, is still read by the next run, sent, and received by the other home.
TEST(TwoHomes, AnEditJustAfterAPlacementKeepingSizeAndTimeIsStillSentBack) {
  TwoHomesOfOneAccount homes;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  const std::string note = big_skill_write(a.home / "library" / "big");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_NO_FATAL_FAILURE(library_skill_add(a, "big"));
  ASSERT_TRUE(a.run());
  const fs::path placed = b.home / ".agents" / "skills" / "big" / "notes" / "long.md";
  std::string edited = note;
  edited.front() = 'B';
  b.context.install_hook = [&](std::string_view at) {
    if (at != detail::install_point::kFreshRenamed) return;
    const auto modified = fs::last_write_time(placed);
    journal_test::write_text(placed, edited);
    fs::last_write_time(placed, modified);
  };
  auto received = b.run();
  b.context.install_hook = nullptr;
  ASSERT_TRUE(received) << received.error();
  ASSERT_EQ(file_text(placed), edited);
  // Past the grain of the time stamps, as a run a while later would look.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(b.run());
  ASSERT_TRUE(b.run());
  ASSERT_TRUE(a.run());
  EXPECT_EQ(file_text(a.home / "library" / "big" / "notes" / "long.md"), edited);
}

// Idle runs skip the writes that would store the same document again; a run after a real change
// (an edit here, a change received from the other home, a failure booked with back-off) still
// stores it.
TEST(TwoHomes, AnIdleRunWritesOnlyItsBookkeepingAndEveryChangeIsStored) {
  TwoHomesOfOneAccount homes;
  fake_service::FakeSyncClock& time = homes.time;
  fake_service::FakeService& service = homes.service;
  LibraryHome& a = homes.a;
  LibraryHome& b = homes.b;
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  std::string skill_id;
  ASSERT_NO_FATAL_FAILURE(skill_id = demo_skill_add(a));
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  const fs::path b_folder = b.home / ".agents" / "skills" / "demo";
  ASSERT_TRUE(fs::exists(b_folder));
  for (int settle = 0; settle < 2; ++settle) {
    ASSERT_TRUE(a.run());
    ASSERT_TRUE(b.run());
  }
  const auto stored_of = [](LibraryHome& home) {
    auto loaded = partition_load_or_new(home.engine, sync_test::kIssuer, *home.context.identity,
                                        PartitionStoreDocuments{});
    if (!loaded) std::abort();
    return std::move(*loaded);
  };
  ASSERT_NO_FATAL_FAILURE(partition_writes_count(b));

  // Nothing changed: only the run's completion time is stored, and no request changes anything.
  service.requests_clear();
  ASSERT_TRUE(b.run());
  EXPECT_EQ(partition_writes(b), 1);
  EXPECT_EQ(changing_requests(service), 0u);
  EXPECT_EQ(stored_of(b).last_completed_at, time.millis);
  EXPECT_EQ(stored_of(b), *b.context.partition);

  // An edit here is queued, sent and stored.
  journal_test::write_text(b_folder / "SKILL.md",
                           "---\nname: demo\ndescription: the shared skill\n---\nEdited on B.\n");
  const std::int64_t before_edit = partition_writes(b);
  auto edited = b.run();
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_GT(partition_writes(b), before_edit + 1);
  auto read = mapped_skill_read(b.engine, *b.context.partition->mappings.at(skill_id).local);
  ASSERT_TRUE(read) << read.error();
  const contracts::Partition after_edit = stored_of(b);
  EXPECT_EQ(after_edit.mappings.at(skill_id).local_hash,
            contracts::manifest_digest(read->bundle.manifest()));
  EXPECT_EQ(after_edit.mappings.at(skill_id).base.version, 2);
  EXPECT_EQ(after_edit, *b.context.partition);

  // A change received from A is applied and stored.
  ASSERT_TRUE(a.run());
  journal_test::write_text(a.home / "library" / "demo" / "SKILL.md",
                           "---\nname: demo\ndescription: the shared skill\n---\nEdited on A.\n");
  ASSERT_TRUE(a.run());
  auto received = b.run();
  ASSERT_TRUE(received) << received.error();
  EXPECT_TRUE(journal_test::read_text(b_folder / "SKILL.md").ends_with("Edited on A.\n"));
  const contracts::Partition after_receive = stored_of(b);
  EXPECT_EQ(after_receive.cloud.at(skill_id).version, 3);
  EXPECT_EQ(after_receive.mappings.at(skill_id).installed_revision_id,
            after_receive.cloud.at(skill_id).current_revision_id);
  EXPECT_EQ(after_receive, *b.context.partition);

  // A failure books its back-off, and the next success clears it.
  service.fault_queue(sync_test::fault_at("/sync/changes", 503, ""));
  ASSERT_FALSE(b.run());
  const contracts::Partition booked = stored_of(b);
  EXPECT_EQ(booked.retry_count, 1u);
  ASSERT_TRUE(booked.retry_not_before.has_value());
  EXPECT_GT(*booked.retry_not_before, time.millis);
  ASSERT_TRUE(b.run());
  const contracts::Partition cleared = stored_of(b);
  EXPECT_EQ(cleared.retry_count, 0u);
  EXPECT_EQ(cleared.retry_not_before, std::nullopt);
  EXPECT_EQ(cleared, *b.context.partition);
}

// A computer that took its cursor from a snapshot and has read no event since has no sequence
// to compare: once the service confirmed its cursor, later runs do not acknowledge it again, and
// a new cursor is acknowledged.
TEST(TwoHomes, AConfirmedCursorIsNotAcknowledgedAgain) {
  sync_test::CountingRandom ids;
  fake_service::FakeSyncClock time;
  fake_service::FakeService service{
      fake_service::FakeServiceOptions{.clock = &time, .random = &ids}};
  LibraryHome b(service, service.account_add("Ada", "home B"), time);
  const auto acknowledgements = [&] {
    std::size_t count = 0;
    for (const auto& request : service.requests()) count += request.path == "/sync/ack";
    return count;
  };
  ASSERT_TRUE(b.run());
  EXPECT_EQ(acknowledgements(), 1u);
  EXPECT_EQ(b.context.partition->last_sequence, std::nullopt);
  service.requests_clear();
  ASSERT_TRUE(b.run());
  EXPECT_EQ(changing_requests(service), 0u);

  LibraryHome a(service, service.device_add(b.account.account_id, "home A"), time);
  ASSERT_TRUE(a.run());
  ASSERT_NO_FATAL_FAILURE(demo_skill_add(a));
  ASSERT_TRUE(a.run());
  service.requests_clear();
  ASSERT_TRUE(b.run());
  EXPECT_EQ(acknowledgements(), 1u);
}

}  // namespace
}  // namespace kestrom::core
