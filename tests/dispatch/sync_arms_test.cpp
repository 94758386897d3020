// The personal-sync methods over a real sync context: this computer's engine state and library
// home in a temporary folder, signed in to the in-process fake service as the second device of an
// account whose first device uploads through the service's own API. Each method is called as its
// arm calls it, with the request's params.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "child_kill.hpp"
#include "dispatch_fixture.hpp"
#include "engine_open.hpp"
#include "fake_transport.hpp"
#include "host_test_support.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "service/sync_methods.hpp"
#include "test_files.hpp"
#include "two_computers.hpp"

namespace kestrom::host::testing {
namespace {

namespace fs = std::filesystem;
using contracts::SkillStatus;
using contracts::json::Value;

constexpr std::string_view kIssuer = "https://kestrom.example";
const fake_service::FakeSkillFiles kFirst = {
    {"SKILL.md", "---\nname: demo\ndescription: the shared skill\n---\nFirst.\n"},
    {"notes.md", "notes\n"}};

struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrom-sync-arms-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = fs::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// This computer, and the account's other device that uploads through the service's API.
struct SyncArmsHome {
  // A folder of its own, or one that outlives this home (a kill test opens it again).
  explicit SyncArmsHome(const fs::path* shared = nullptr)
      : owned(shared != nullptr ? std::nullopt : std::make_optional<TempFolder>()),
        dir(shared != nullptr ? *shared : owned->path) {
    sync.identity = contracts::Account{here.account_id, here.device_id};
    sync.paused = false;
    sync.home = home;
    sync.started = true;
  }

  // The other device makes the skill; this computer receives it into its shared library.
  void skill_received() {
    skill_id = other.new_id();
    first_revision = other.new_id();
    ASSERT_EQ(
        fake_upload_skill(other, skill_id, first_revision, 0, std::nullopt, kFirst, "Demo").status,
        200);
    run();
    const auto& mapping = sync.partition->mappings.at(skill_id);
    ASSERT_TRUE(mapping.local.has_value());
    folder = fs::path(mapping.local->root) / mapping.local->name;
    ASSERT_TRUE(fs::exists(folder / "SKILL.md"));
  }
  // A revision of the other device on `base_version`/`base`; its finalize's status.
  int other_upload(const std::string& revision, std::int64_t base_version, const std::string& base,
                   fake_service::FakeSkillFiles files) {
    return fake_upload_skill(other, skill_id, revision, base_version, base, files, "Demo").status;
  }
  void run() {
    time.advance_millis(120'000);
    auto ran = core::sync_run(sync, core::SyncTrigger::Manual);
    ASSERT_TRUE(ran) << ran.error();
  }
  std::optional<core::SyncExclusionReason> exclusion() {
    auto reason = core::sync_exclusion_reason(sync, kIssuer, here.account_id, skill_id);
    EXPECT_TRUE(reason);
    return reason ? *reason : std::nullopt;
  }
  const contracts::SkillState& mapping() { return sync.partition->mappings.at(skill_id); }

  // Only a home of its own makes a folder: the kill test's child never runs its destructor.
  std::optional<TempFolder> owned;
  const fs::path dir;
  fs::path home = dir / "home";
  fake_service::FakeSeededRandom ids{70};
  fake_service::FakeSyncClock time;
  fake_service::FakeService service{
      fake_service::FakeServiceOptions{.clock = &time, .random = &ids}};
  fake_service::FakeAccount first_device = service.account_add("Ada", "laptop");
  fake_service::FakeAccount here = service.device_add(first_device.account_id, "desktop");
  fake_service::FakeCredentialSource other_credentials{first_device.access_token};
  fake_service::FakeClient other{
      [this](const fake_service::FakeRequest& request) { return service.handle(request); },
      other_credentials, ids};
  core::EngineState engine = [this] {
    fs::create_directories(home);
    return kestrom::testing::engine_open_or_abort(dir / "state");
  }();
  std::shared_ptr<fake_service::FakeServiceTransport> transport =
      std::make_shared<fake_service::FakeServiceTransport>(service);
  std::shared_ptr<fake_service::FakeServiceCredentials> credentials =
      std::make_shared<fake_service::FakeServiceCredentials>(service, here);
  fake_service::FakeSyncClockSeam clock{time};
  core::SyncContext sync{
      core::SyncContextParts{engine, std::string(kIssuer), transport, credentials, clock}};
  std::string skill_id;
  std::string first_revision;
  fs::path folder;
};

Value params(SyncArmsHome& home, std::string_view extra = "") {
  std::string text = R"({"skillId":")" + home.skill_id + "\"";
  if (!extra.empty()) text += "," + std::string(extra);
  return json_of(text + "}");
}

std::string refusal(const SyncAnswer& answer) {
  EXPECT_FALSE(answer) << (answer ? json_text(*answer) : "");
  return answer ? "" : answer.error().code + " " + answer.error().message;
}

std::string ok(const SyncAnswer& answer) {
  EXPECT_TRUE(answer) << answer.error().code << " " << answer.error().message;
  return answer ? json_text(*answer) : "";
}

TEST(SyncArms, SwitchesCheckTheirParameterAndAnswerOneFlag) {
  SyncArmsHome home;
  ASSERT_NO_FATAL_FAILURE(home.skill_received());
  EXPECT_EQ(refusal(sync_stop_method(home.sync, json_of("{}"))),
            "invalid_input skillId is required");
  EXPECT_EQ(refusal(sync_include_method(home.sync, json_of(R"({"skillId":7})"))),
            "invalid_input skillId is required");
  EXPECT_EQ(refusal(sync_retain_method(home.sync, json_of(R"({"operationId":""})"))),
            "invalid_input operationId is required");
  // Only the exact words choose the fresh-start form.
  EXPECT_EQ(refusal(sync_retain_method(
                home.sync, json_of(R"({"operationId":"op","forFreshStart":"KeptCopy"})"))),
            "invalid_input forFreshStart is dontSend or keptCopy");
  EXPECT_EQ(refusal(sync_stop_method(
                home.sync, json_of(R"({"skillId":"c0ffee00-0000-4000-8000-00000000dead"})"))),
            "local_conflict not synced here");

  EXPECT_EQ(ok(sync_stop_method(home.sync, params(home))), R"({"stopped":true})");
  EXPECT_EQ(home.exclusion(), core::SyncExclusionReason::Stopped);
  EXPECT_EQ(home.mapping().status, SkillStatus::Stopped);
  EXPECT_EQ(ok(sync_include_method(home.sync, params(home))), R"({"included":true})");
  EXPECT_EQ(home.exclusion(), std::nullopt);
  EXPECT_EQ(home.mapping().status, SkillStatus::Installed);
}

TEST(SyncArms, QueuedChangesFindTheAccountSkillFirst) {
  SyncArmsHome home;
  ASSERT_NO_FATAL_FAILURE(home.skill_received());
  // The unknown skill is reported before the missing display name.
  EXPECT_EQ(refusal(sync_rename_method(
                home.sync, json_of(R"({"skillId":"c0ffee00-0000-4000-8000-00000000dead"})"))),
            "invalid_input unknown cloud skill; sync first");
  EXPECT_EQ(refusal(sync_rename_method(home.sync, params(home))),
            "invalid_input displayName is required");

  // A description that is no string keeps the account's.
  auto renamed =
      sync_rename_method(home.sync, params(home, R"("displayName":"Better","description":5)"));
  ASSERT_TRUE(renamed) << renamed.error().message;
  const std::string operation_id(renamed->find("operationId")->as_string());
  const auto& queued = home.sync.partition->queue.back();
  EXPECT_EQ(queued.id, operation_id);
  ASSERT_TRUE(queued.metadata.has_value());
  EXPECT_EQ(queued.metadata->display_name, "Better");
  EXPECT_EQ(queued.metadata->description, "a skill of the scenario");
}

TEST(SyncArms, HistoryComparesAndReadsVersionsDownloadingEachOnce) {
  SyncArmsHome home;
  ASSERT_NO_FATAL_FAILURE(home.skill_received());
  const std::string second = home.other.new_id();
  fake_service::FakeSkillFiles edited = kFirst;
  edited.push_back({"scripts/run.sh", "#!/bin/sh\n"});
  ASSERT_EQ(home.other_upload(second, 1, home.first_revision, edited), 200);

  // A cursor that is no string asks for the first page, removed revisions included.
  auto history = sync_history_method(home.sync, params(home, R"("cursor":7)"));
  ASSERT_TRUE(history) << history.error().message;
  EXPECT_EQ(history->find("revisions")->as_array().size(), 2u);
  EXPECT_TRUE(history->find("removed")->is_array());
  EXPECT_TRUE(history->find("nextCursor")->is_null());

  // Without `from` and `to`: this computer's synced revision against its own copy.
  EXPECT_EQ(json_text(*sync_compare_method(home.sync, params(home))->find("changes")), "[]");
  tests::write_file(home.folder / "notes.md", "notes, edited here\n");
  auto local = sync_compare_method(home.sync, params(home));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->find("to")->as_string(), "local");
  EXPECT_EQ(local->find("from")->as_string(), home.first_revision);
  EXPECT_EQ(json_text(*local->find("changes")),
            R"([{"change":"changed","fromSize":6,"path":"notes.md","toSize":19}])");

  // Two account revisions: the new script is added; the second look downloads nothing.
  const std::string both = R"("from":")" + home.first_revision + R"(","to":")" + second + "\"";
  auto compared = sync_compare_method(home.sync, params(home, both));
  ASSERT_TRUE(compared) << compared.error().message;
  EXPECT_EQ(json_text(*compared->find("changes")),
            R"([{"change":"added","fromSize":null,"path":"scripts/run.sh","toSize":10}])");
  const int sends = home.transport->sends();
  auto files =
      sync_revision_read_method(home.sync, params(home, R"("revisionId":")" + second + "\""));
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(home.transport->sends(), sends);
  EXPECT_EQ(files->find("files")->as_array().size(), 3u);
  EXPECT_EQ(files->find("totalBytes")->as_u64(), 10u + kFirst[0].second.size() + 6u);
  auto window = sync_revision_read_method(
      home.sync, params(home, R"("revisionId":")" + second + R"(","path":"scripts/run.sh")"));
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(window->find("text")->as_string(), "#!/bin/sh\n");
  EXPECT_EQ(home.transport->sends(), sends);
  // Reading the first revision replaces the cached one.
  ASSERT_TRUE(sync_revision_read_method(
      home.sync, params(home, R"("revisionId":")" + home.first_revision + "\"")));
  EXPECT_GT(home.transport->sends(), sends);
  EXPECT_EQ(home.sync.revision_bundle_cache->revision_id, home.first_revision);

  EXPECT_EQ(refusal(sync_compare_method(home.sync, params(home, R"("to":"")"))),
            "invalid_input to is required");
}

TEST(SyncArms, RevisionRemovalNeedsThePermanentConfirmationFirst) {
  SyncArmsHome home;
  const int sends = home.transport->sends();
  for (const char* text :
       {"{}", R"({"permanent":"true","skillId":"x","revisionId":"y"})", R"({"permanent":false})"}) {
    EXPECT_EQ(refusal(sync_revision_remove_method(home.sync, json_of(text))),
              "confirmation_required this removes the version for good and it cannot be "
              "restored; confirm with permanent")
        << text;
  }
  EXPECT_EQ(home.transport->sends(), sends);
}

TEST(SyncArms, ConflictsListAndResolveAConflictMadeOnTheOtherDevice) {
  SyncArmsHome home;
  ASSERT_NO_FATAL_FAILURE(home.skill_received());
  ASSERT_EQ(home.other_upload(home.other.new_id(), 1, home.first_revision, kFirst), 200);
  fake_service::FakeSkillFiles stale = kFirst;
  stale[1].second = "notes from an older base\n";
  home.other_upload(home.other.new_id(), 1, home.first_revision, stale);
  ASSERT_NO_FATAL_FAILURE(home.run());

  auto conflicts = sync_conflicts_method(home.sync, params(home));
  ASSERT_TRUE(conflicts) << conflicts.error().message;
  ASSERT_EQ(conflicts->find("conflicts")->as_array().size(), 1u);
  const std::string conflict_id(
      conflicts->find("conflicts")->as_array()[0].find("conflictId")->as_string());
  // Its review shows the versions, and reads a file of one under that version's name.
  const std::string ids = R"("conflictId":")" + conflict_id + "\"";
  auto review = review_conflict_prepare(home.sync, params(home, ids));
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ(review->result.find("kind")->as_string(), "conflict");
  EXPECT_EQ(review->result.find("link"), nullptr);
  EXPECT_TRUE(review->result.find("versions")->find("local")->is_array());
  EXPECT_EQ(json_text(*review->result.find("changes")),
            R"([{"change":"changed","fromSize":6,"path":"notes.md","toSize":25}])");
  auto window = review_file_read(review->review, json_of(R"({"path":"candidate/notes.md"})"));
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(window->find("text")->as_string(), "notes from an older base\n");
  EXPECT_EQ(window->find("path")->as_string(), "candidate/notes.md");
  for (const char* path : {R"({"path":"notes.md"})", R"({"path":"base/notes.md"})"}) {
    EXPECT_EQ(refusal(review_file_read(review->review, json_of(path))).substr(0, 22),
              "invalid_input no file ")
        << path;
  }

  auto resolved = sync_resolve_method(home.sync, params(home, ids));
  ASSERT_TRUE(resolved) << resolved.error().message;
  ASSERT_NO_FATAL_FAILURE(home.run());
  const std::string after = ok(sync_conflicts_method(home.sync, params(home)));
  EXPECT_EQ(after.find(R"("status":"unresolved")"), std::string::npos) << after;
}

TEST(SyncArms, ReviewsCheckFirstAndStoreWhatTheyShow) {
  SyncArmsHome home;
  ASSERT_NO_FATAL_FAILURE(home.skill_received());
  EXPECT_EQ(refusal(review_edit_prepare(
                        home.sync, json_of(R"({"skillId":"c0ffee00-0000-4000-8000-00000000dead"})"))
                        .transform([](auto&& issue) { return issue.result; })),
            "invalid_input this skill has no synced folder here");
  // A localId that is no string falls back to root and name.
  EXPECT_EQ(refusal(review_enroll_prepare(home.sync, home.home, json_of(R"({"localId":5})"))
                        .transform([](auto&& issue) { return issue.result; })),
            "invalid_input root is required");
  EXPECT_EQ(refusal(review_install_prepare(home.sync, home.home,
                                           json_of(R"({"root":"/etc","skillId":"x","name":"y"})"))
                        .transform([](auto&& issue) { return issue.result; }))
                .substr(0, 19),
            "invalid_input /etc ");

  auto edit = review_edit_prepare(home.sync, params(home));
  ASSERT_TRUE(edit) << edit.error().message;
  EXPECT_EQ(edit->result.find("description")->as_string(),
            "Upload exactly these files as the next version of this skill.");
  EXPECT_EQ(edit->result.find("metadata")->find("displayName")->as_string(), "Demo");
  EXPECT_EQ(edit->result.find("sensitive"), nullptr);
  EXPECT_EQ(review_kind_name(edit->review), "edit");

  const fs::path root = home.folder.parent_path();
  auto install =
      review_install_prepare(home.sync, home.home,
                             json_of(R"({"root":")" + root.string() + R"(","skillId":")" +
                                     home.skill_id + R"(","name":"copy"})"));
  ASSERT_TRUE(install) << install.error().message;
  EXPECT_TRUE(install->result.find("replaces")->is_null());
  EXPECT_EQ(install->result.find("destination")->as_string(), (root / "copy").string());
  EXPECT_EQ(install->result.find("revisionId")->as_string(), home.first_revision);
  auto window = review_file_read(install->review, json_of(R"({"path":"SKILL.md"})"));
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(window->find("text")->as_string(), kFirst[0].second);
  // A review writes nothing.
  EXPECT_FALSE(fs::exists(root / "copy"));

  // A folder of the library's root is adopted and reviewed for its first upload.
  tests::write_file(root / "fresh" / "SKILL.md", tests::kDemoSkill);
  tests::write_file(root / "fresh" / "run.sh", "#!/bin/sh\n", 0755);
  auto enroll = review_enroll_prepare(
      home.sync, home.home, json_of(R"({"root":")" + root.string() + R"(","name":"fresh"})"));
  ASSERT_TRUE(enroll) << enroll.error().message;
  EXPECT_EQ(review_kind_name(enroll->review), "enroll");
  EXPECT_EQ(enroll->result.find("metadata")->find("displayName")->as_string(), "fresh");
  EXPECT_EQ(enroll->result.find("description")->as_string().substr(0, 20), "Upload all 2 files (");
  EXPECT_TRUE(enroll->result.find("files")->as_array()[1].find("executable")->as_bool());
}

TEST(SyncArms, RemoveLocalExcludesBlocksAndRemovesOnlyThatSkill) {
  SyncArmsHome home;
  ASSERT_NO_FATAL_FAILURE(home.skill_received());
  EXPECT_EQ(
      refusal(sync_remove_local_method(
          home.sync, home.home, json_of(R"({"skillId":"c0ffee00-0000-4000-8000-00000000dead"})"))),
      "invalid_input no local folder syncs this skill");
  // Two queued changes of the skill, and one of another.
  ASSERT_TRUE(sync_rename_method(home.sync, params(home, R"("displayName":"One")")));
  contracts::PendingOperation again = home.sync.partition->queue.back();
  again.id = "again";
  home.sync.partition->queue.push_back(again);
  contracts::PendingOperation unrelated = again;
  unrelated.id = "unrelated";
  unrelated.skill_id = "c0ffee00-0000-4000-8000-0000000000ff";
  home.sync.partition->queue.push_back(unrelated);
  ASSERT_TRUE(core::sync_commit(home.sync));

  auto removed = sync_remove_local_method(home.sync, home.home, params(home));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->find("removed")->as_string(), home.folder.string());
  EXPECT_FALSE(removed->find("removedId")->as_string().empty());
  EXPECT_FALSE(fs::exists(home.folder));
  EXPECT_EQ(home.exclusion(), core::SyncExclusionReason::Removed);
  ASSERT_TRUE(core::sync_begin(home.sync));
  EXPECT_EQ(home.mapping().status, SkillStatus::RemovedLocally);
  EXPECT_FALSE(home.mapping().enabled);
  for (const auto& operation : home.sync.partition->queue) {
    EXPECT_EQ(operation.blocked.value_or(""),
              operation.skill_id == home.skill_id ? "removed_locally" : "")
        << operation.id;
  }
}

TEST(SyncArms, RemoveLocalThatFailsLeavesNoExclusionBehind) {
  SyncArmsHome home;
  ASSERT_NO_FATAL_FAILURE(home.skill_received());
  // A skill the partition does not know changes nothing.
  auto unknown = handle_sync_remove_local(
      home.sync, home.home, "c0ffee00-0000-4000-8000-00000000dead",
      RemoveLocalTarget{home.mapping().local->local_id, home.folder, std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(core::sync_error_code(unknown.error()), "local_conflict");
  EXPECT_TRUE(fs::exists(home.folder / "SKILL.md"));

  // A folder outside the library home is refused before anything is written.
  const fs::path elsewhere = home.dir / "other-home";
  fs::create_directories(elsewhere);
  EXPECT_NE(refusal(sync_remove_local_method(home.sync, elsewhere, params(home)))
                .find("is outside this profile's library home"),
            std::string::npos);
  EXPECT_EQ(home.exclusion(), std::nullopt);
  EXPECT_TRUE(fs::exists(home.folder / "SKILL.md"));

  // The folder went away behind the engine's back: the removal fails after the exclusion was
  // written, and the exclusion and the partition are put back.
  fs::rename(home.folder, home.dir / "moved-away");
  auto failed = sync_remove_local_method(home.sync, home.home, params(home));
  ASSERT_FALSE(failed);
  EXPECT_EQ(home.exclusion(), std::nullopt);
  ASSERT_TRUE(core::sync_begin(home.sync));
  EXPECT_TRUE(home.mapping().enabled);
  EXPECT_EQ(home.mapping().status, SkillStatus::Installed);
  EXPECT_TRUE(home.sync.partition->queue.empty() ||
              !home.sync.partition->queue.front().blocked.has_value());
}

// What a home shows of the skill after recovery: "synced" (as before), "removed" (folder gone
// into a removed copy, excluded as removed) or "stopped" (excluded as removed, not synced, its
// folder still here); anything else is torn.
std::string remove_local_outcome(SyncArmsHome& home, const std::string& skill_id,
                                 const fs::path& folder) {
  home.skill_id = skill_id;
  auto undone = core::journals_undo_all(home.engine);
  EXPECT_TRUE(undone) << undone.error();
  EXPECT_TRUE(core::sync_begin(home.sync));
  const bool present = fs::exists(folder / "SKILL.md");
  const auto exclusion = home.exclusion();
  const contracts::SkillState& state = home.mapping();
  auto removed = core::removed_skills_list(home.engine);
  EXPECT_TRUE(removed);
  const bool copy_kept = removed && removed->size() == 1;
  if (present && !exclusion && state.enabled && state.status == SkillStatus::Installed &&
      !copy_kept) {
    return "synced";
  }
  if (exclusion != core::SyncExclusionReason::Removed || state.enabled) return "torn";
  if (!present && copy_kept) return "removed";
  if (present && !copy_kept && state.status == SkillStatus::Stopped) return "stopped";
  return "torn";
}

TEST(SyncArms, EveryKillOfRemoveLocalEndsSyncedRemovedOrStopped) {
  std::chrono::microseconds took{};
  {
    SyncArmsHome clean;
    ASSERT_NO_FATAL_FAILURE(clean.skill_received());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(sync_remove_local_method(clean.sync, clean.home, params(clean)));
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 began);
  }
  std::mt19937 random(20261227);
  std::map<std::string, int> outcomes;
  const int runs = tests::kill_runs("KESTROM_REMOVE_LOCAL_KILL_RUNS", 8);
  for (int run = 0; run < runs; ++run) {
    TempFolder dir;
    std::string skill_id;
    fs::path folder;
    {
      SyncArmsHome before(&dir.path);
      ASSERT_NO_FATAL_FAILURE(before.skill_received());
      skill_id = before.skill_id;
      folder = before.folder;
    }
    const auto status = tests::child_killed_after(
        tests::random_kill_delay(static_cast<unsigned>(took.count()), random), [&](auto ready) {
          // The same seed gives the same account and device, so the stored state is this one's.
          SyncArmsHome child(&dir.path);
          child.skill_id = skill_id;
          ready();
          return sync_remove_local_method(child.sync, child.home, params(child)) ? 0 : 3;
        });
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
        << "child status " << *status;
    SyncArmsHome after(&dir.path);
    const std::string outcome = remove_local_outcome(after, skill_id, folder);
    EXPECT_NE(outcome, "torn") << "run " << run;
    ++outcomes[outcome];
  }
  std::printf("sync.removeLocal killed %d times: synced %d, stopped %d, removed %d\n", runs,
              outcomes["synced"], outcomes["stopped"], outcomes["removed"]);
}

using SyncReviewRead = DispatchFixture;

TEST_F(SyncReviewRead, ReadsLeaveTheTokenAndKindsWithoutFilesHaveNone) {
  EXPECT_EQ(refusal("review.read", R"({"reviewToken":"nothing","path":"a"})").message,
            "unknown or expired review");
  const auto issued =
      handlers_->reviews().review_issue(*state_, std::nullopt, wall_clock_, HostedPublishReview{});
  const std::string params = R"({"reviewToken":")" + issued.token + R"(","path":"SKILL.md"})";
  for (int look = 0; look < 2; ++look) {
    const HostError none = refusal("review.read", params);
    EXPECT_EQ(none.code + " " + none.message, "invalid_input no file SKILL.md in this review");
  }
  EXPECT_EQ(handlers_->reviews().size(), 1u);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace kestrom::host::testing
