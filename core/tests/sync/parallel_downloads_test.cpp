// The downloads of a placement batch run together over real HTTP (the in-process fake served on
// 127.0.0.1): the batch comes out as it does downloaded one at a time, a download that fails in
// the middle of the batch is handled as it is one at a time, and one expired token is refreshed
// once by the threads that meet it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fake_http_server.hpp"
#include "http_transport.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "receive_fixture.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSkills = 12;
// The skill whose download fails, in the order placement meets the skills.
constexpr std::size_t kFailing = 5;

// The account's skills on the fake, which a server of this process answers over HTTP.
struct HttpAccount {
  explicit HttpAccount(std::size_t count = kSkills) {
    fake_service::FakeCredentialSource uploading(uploader.access_token);
    fake_service::FakeClient client(service, uploading);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "parallel-" + std::to_string(i);
      auto answer = fake_service::fake_upload_skill(
          client, contracts::new_random_id(), contracts::new_random_id(), 0, std::nullopt,
          sync_test::skill_files(name, 3, 3000), name, {"notes/file-1.md"});
      auto accepted = contracts::accepted_from_json(answer.body);
      if (!accepted) std::abort();
      skills.push_back(accepted->skill);
    }
    // Placement meets the skills in the order of their ids.
    std::sort(skills.begin(), skills.end(),
              [](const auto& a, const auto& b) { return a.skill_id < b.skill_id; });
  }
  std::string revision_path(std::size_t skill) const {
    return "/skills/" + skills[skill].skill_id + "/revisions/" + skills[skill].current_revision_id;
  }

  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount uploader = service.account_add("Ada", "computer A");
  fake_service::FakeServiceHttpServer server{service};
  std::vector<contracts::CloudSkill> skills;
};

// Holds a token the service no longer takes until its first refresh, which gives the device's
// own token.
class ExpiredTokenCredentials final : public CredentialSource {
 public:
  explicit ExpiredTokenCredentials(const fake_service::FakeAccount& device) : device_(device) {}
  Result<ServiceCredentials, SyncError> credentials_current(const AccountIdentity&) override {
    std::lock_guard lock(mutex_);
    return ServiceCredentials{device_.account_id, device_.device_id,
                              refreshes_ > 0 ? device_.access_token : "at_expired"};
  }
  Result<ServiceCredentials, SyncError> credentials_refresh(const AccountIdentity&) override {
    std::lock_guard lock(mutex_);
    ++refreshes_;
    return ServiceCredentials{device_.account_id, device_.device_id, device_.access_token};
  }
  int refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }

 private:
  const fake_service::FakeAccount device_;
  mutable std::mutex mutex_;
  int refreshes_ = 0;
};

// Another computer of the account, with an empty library home, receiving over HTTP with at most
// `threads` download threads.
struct HttpComputer {
  HttpComputer(HttpAccount& account, std::size_t threads)
      : device(account.service.device_add(account.uploader.account_id, "computer B")),
        credentials(std::make_shared<ExpiredTokenCredentials>(device)),
        context(SyncContextParts{
            engine, std::string(sync_test::kIssuer),
            std::make_shared<fake_service::FakeServiceHttpTransport>(account.server.address()),
            credentials, clock}) {
    fs::create_directories(ws.home());
    context.identity = contracts::Account{device.account_id, device.device_id};
    context.paused = false;
    context.started = true;
    context.home = fs::canonical(ws.home());
    context.download_threads = threads;
    if (!sync_begin(context)) std::abort();
    for (const auto& skill : account.skills) context.partition->cloud[skill.skill_id] = skill;
    if (!sync_commit(context)) std::abort();
  }

  journal_test::Workspace ws;
  EngineState engine = ws.open();
  fake_service::FakeAccount device;
  std::shared_ptr<ExpiredTokenCredentials> credentials;
  sync_test::FixedSyncClock clock;
  SyncContext context;
};

// What a placement run leaves, as two computers can compare it: each placed skill's folder,
// state and content hash, each issue, and the shared folder's files with their modes.
struct PlacementOutcome {
  std::map<std::string, std::tuple<std::string, contracts::SkillStatus, std::string>> placed;
  std::map<std::string, std::pair<std::string, std::string>> issues;
  std::map<std::string, std::pair<unsigned, std::string>> tree;
  bool operator==(const PlacementOutcome&) const = default;
};

PlacementOutcome placement_outcome_of(HttpComputer& computer) {
  auto stored = partition_load_or_new(computer.engine, sync_test::kIssuer,
                                      *computer.context.identity, PartitionStoreDocuments{});
  if (!stored) std::abort();
  PlacementOutcome outcome;
  for (const auto& [skill_id, state] : stored->mappings) {
    outcome.placed[skill_id] = {state.local ? state.local->name : "", state.status,
                                state.local_hash.value_or("")};
  }
  for (const auto& [skill_id, issue] : stored->receive_issues) {
    outcome.issues[skill_id] = {issue.code, issue.detail};
  }
  const fs::path shared = *computer.context.home / ".agents" / "skills";
  if (fs::exists(shared)) {
    outcome.tree = sync_test::folder_tree_of(shared, sync_test::TreeModes::All);
  }
  return outcome;
}

// One placement run: its failure's kind and text (empty when it succeeded) and what it left.
struct PlacementRun {
  std::string failure;
  PlacementOutcome outcome;
};

PlacementRun placement_run(HttpComputer& computer) {
  auto passed = placement_pass(computer.context, RunStart::ByUser);
  std::string failure;
  if (!passed) {
    failure = std::to_string(static_cast<int>(passed.error().kind())) + " " +
              sync_error_text(passed.error());
  }
  return {failure, placement_outcome_of(computer)};
}

TEST(ParallelDownloads, TheBatchDownloadedTogetherIsTheBatchDownloadedOneAtATime) {
  HttpAccount account;
  ASSERT_FALSE(account.server.address().empty());
  HttpComputer one_at_a_time(account, 1);
  HttpComputer together(account, 4);

  const std::size_t uploads = account.service.requests().size();
  const PlacementRun alone = placement_run(one_at_a_time);
  const std::size_t after_alone = account.service.requests().size();
  EXPECT_EQ(account.server.peak_in_flight(), 1u);
  account.server.requests_meet(3);
  const PlacementRun batched = placement_run(together);
  EXPECT_GE(account.server.peak_in_flight(), 3u);

  EXPECT_EQ(alone.failure, "");
  EXPECT_EQ(batched.failure, "");
  ASSERT_EQ(alone.outcome.placed.size(), kSkills);
  EXPECT_TRUE(alone.outcome.issues.empty());
  for (const auto& [skill_id, placed] : alone.outcome.placed) {
    EXPECT_EQ(std::get<1>(placed), contracts::SkillStatus::Installed);
  }
  EXPECT_EQ(batched.outcome, alone.outcome);
  // Each revision asked once for its record, its manifest and each of its four files, and each
  // request that met the expired token sent again: one alone, at most one per sender together
  // (the four threads, and the sync thread, which downloads itself a revision no thread has
  // started when its loop reaches it). Each computer refreshed its expired token once.
  constexpr std::size_t kDownloadRequests = kSkills * 6;
  EXPECT_EQ(after_alone - uploads, kDownloadRequests + 1);
  const std::size_t together_requests = account.service.requests().size() - after_alone;
  EXPECT_GE(together_requests, kDownloadRequests + 1);
  EXPECT_LE(together_requests, kDownloadRequests + 5);
  EXPECT_EQ(one_at_a_time.credentials->refreshes(), 1);
  EXPECT_EQ(together.credentials->refreshes(), 1);
}

// Whether a failed download ends the run (after the batch before it is installed) or the run
// goes on past the skill.
enum class RunAfterFailure : std::uint8_t { Ends, GoesOn };

// Whether the sync generation moves between two runs.
enum class BetweenRuns : std::uint8_t { Nothing, GenerationMoves };

class NextRun : public ::testing::TestWithParam<BetweenRuns> {};

TEST_P(NextRun, TheNextRunsDownloadsAreMadeWhileThisRunInstalls) {
  constexpr std::size_t kMany = kPlacementsPerRun + 5;
  HttpAccount account(kMany);
  HttpComputer one_at_a_time(account, 1);
  HttpComputer together(account, 4);
  ASSERT_EQ(placement_run(one_at_a_time).failure, "");
  ASSERT_EQ(placement_run(one_at_a_time).failure, "");

  const PlacementRun first = placement_run(together);
  EXPECT_EQ(first.failure, "");
  EXPECT_EQ(first.outcome.placed.size(), std::size_t{kPlacementsPerRun});
  EXPECT_TRUE(together.context.placement_left);
  EXPECT_EQ(together.context.downloads_ahead.size(), kMany - kPlacementsPerRun);
  const bool moved = GetParam() == BetweenRuns::GenerationMoves;
  if (moved) together.context.generation->fetch_add(1);

  const std::size_t before = account.service.requests().size();
  const PlacementRun second = placement_run(together);
  EXPECT_EQ(second.failure, "");
  // Downloaded during the first run's installs, unless they belong to another generation: then
  // each revision is asked for again, its record, manifest and four files.
  EXPECT_EQ(account.service.requests().size() - before,
            moved ? (kMany - kPlacementsPerRun) * 6 : 0);
  EXPECT_FALSE(together.context.placement_left);
  EXPECT_TRUE(together.context.downloads_ahead.empty());
  EXPECT_EQ(second.outcome, placement_outcome_of(one_at_a_time));
}

INSTANTIATE_TEST_SUITE_P(Downloads, NextRun,
                         ::testing::Values(BetweenRuns::Nothing, BetweenRuns::GenerationMoves),
                         [](const auto& info) {
                           return std::string(info.param == BetweenRuns::Nothing
                                                  ? "NothingBetween"
                                                  : "GenerationMovesBetween");
                         });

struct MidBatchFailure {
  const char* name;
  fake_service::ScriptedFault::Kind kind;
  const char* suffix;  // below the failing revision's path
  int status;
  const char* code;
  const char* body;
  RunAfterFailure run;
  const char* issue;  // the failing skill's issue code, empty for none
};

class MidBatch : public ::testing::TestWithParam<MidBatchFailure> {};

TEST_P(MidBatch, AFailedDownloadIsHandledAsItIsOneAtATime) {
  const MidBatchFailure& row = GetParam();
  HttpAccount account;
  HttpComputer one_at_a_time(account, 1);
  HttpComputer together(account, 4);
  const auto fault = [&] {
    fake_service::ScriptedFault scripted = sync_test::fault_at(
        account.revision_path(kFailing) + row.suffix, row.status, row.code, row.kind);
    scripted.body = row.body;
    return scripted;
  };

  account.service.fault_queue(fault());
  const PlacementRun alone = placement_run(one_at_a_time);
  account.service.fault_queue(fault());
  const PlacementRun batched = placement_run(together);

  const bool ends = row.run == RunAfterFailure::Ends;
  EXPECT_EQ(alone.failure.empty(), !ends) << alone.failure;
  const std::string& failing = account.skills[kFailing].skill_id;
  const std::size_t placed = ends ? kFailing : kSkills - 1;
  EXPECT_EQ(alone.outcome.placed.size(), placed);
  EXPECT_FALSE(alone.outcome.placed.contains(failing));
  for (std::size_t i = 0; i < placed; ++i) {
    const std::size_t skill = i < kFailing ? i : i + 1;
    EXPECT_TRUE(alone.outcome.placed.contains(account.skills[skill].skill_id)) << skill;
  }
  if (std::string(row.issue).empty()) {
    EXPECT_TRUE(alone.outcome.issues.empty());
  } else {
    ASSERT_TRUE(alone.outcome.issues.contains(failing));
    EXPECT_EQ(alone.outcome.issues.at(failing).first, row.issue);
  }
  EXPECT_EQ(batched.failure, alone.failure);
  EXPECT_EQ(batched.outcome, alone.outcome);

  // The next run places what the failure left.
  const PlacementRun again = placement_run(together);
  EXPECT_EQ(again.failure, "");
  EXPECT_EQ(again.outcome.placed.size(), kSkills);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, MidBatch,
    ::testing::Values(MidBatchFailure{"FileBytesNotTheEntrys",
                                      fake_service::ScriptedFault::Kind::Body, "/files/2", 200, "",
                                      R"({"dataBase64":"AAAA"})", RunAfterFailure::GoesOn,
                                      "invalid_bundle"},
                      MidBatchFailure{"ServiceUnavailable",
                                      fake_service::ScriptedFault::Kind::Answer, "/manifest", 503,
                                      "", "", RunAfterFailure::Ends, ""},
                      MidBatchFailure{"RevisionGone", fake_service::ScriptedFault::Kind::Answer, "",
                                      404, "not_found", "", RunAfterFailure::GoesOn, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrom::core
