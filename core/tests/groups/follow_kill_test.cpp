// Following and unfollowing killed at random moments, as a person's computer loses power: home
// A's account owns a group on the fake service's program over real HTTP, and a child process of
// home B follows it and runs the follows step (or unfollows it and runs the step) and gets
// SIGKILL after a random delay, inside a request, a commit or an fsync. Then B's stored
// partition must load whole, B finishes what the person asked (sending what was queued, asking
// again only when nothing was), and B's state and the service's follow record must agree, the
// record's version showing that each change reached the service exactly once.
//
// KESTROM_FOLLOW_KILL_RUNS or CRASH_RUNS (default 8) sets the number of killed runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "child_kill.hpp"
#include "fake_program.hpp"
#include "groups/follows_run_steps.hpp"
#include "groups/group_two_homes.hpp"
#include "http_transport.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/groups.hpp"
#include "sync/sync_fixture.hpp"

namespace kestrom::core {
namespace follow_kill_test {

namespace fs = std::filesystem;
namespace json = contracts::json;
using contracts::FollowOperationKind;

using group_two_homes::account_made;
using group_two_homes::ServiceAccount;

// One process's engine and sync context of home B over HTTP.
struct FollowerHome {
  FollowerHome(const journal_test::Workspace& ws, const std::string& address,
               const ServiceAccount& b)
      : engine(ws.open()),
        context(SyncContextParts{
            engine, std::string(sync_test::kIssuer),
            std::make_shared<fake_service::FakeServiceHttpTransport>(address),
            std::make_shared<fake_service::FixedCredentials>(b.account_id, b.device_id, b.token),
            clock}) {
    context.identity = contracts::Account{b.account_id, b.device_id};
    context.paused = false;
    context.started = true;
    context.group_sync_enabled = true;
    context.home = fs::canonical(ws.home());
    group_follows_attach(context);
  }
  Result<void, SyncError> follows_step() {
    KESTROM_TRY(sync_begin(context));
    context.transfer_page_budget = 10;
    return follows_run(context, engine_follows_run_steps());
  }
  // What the person asked, once: sent now unless a change of the group is still queued.
  Result<void, SyncError> change(FollowOperationKind kind, const std::string& group_id) {
    KESTROM_TRY(sync_begin(context));
    if (kind == FollowOperationKind::Follow) {
      KESTROM_TRY(follow_group(context, group_id, engine_follows_run_steps()));
    } else {
      KESTROM_TRY(unfollow_group(context, group_id, engine_follows_run_steps()));
    }
    return follows_step();
  }
  EngineState engine;
  sync_test::FixedSyncClock clock;
  SyncContext context;
};

struct ServiceFollow {
  std::string status;  // "following", "not_following" or "" for no record
  std::int64_t version = 0;
};

ServiceFollow service_follow(const std::string& address, const ServiceAccount& b,
                             const std::string& group_id) {
  auto answer = fake_service::http_send(
      "GET", address + "/api/native/v1/groups/" + group_id + "/follow", b.token, "");
  auto record = contracts::follow_record_from_json(answer.body);
  if (answer.status != 200 || !record) return {};
  return {record->status, record->version};
}

bool change_queued(const contracts::Partition& partition, const std::string& group_id) {
  for (const contracts::GroupWrite& write : partition.follows.queue) {
    if (write.group_id == group_id && !write.outcome &&
        (write.kind == FollowOperationKind::Follow ||
         write.kind == FollowOperationKind::Unfollow)) {
      return true;
    }
  }
  return false;
}

TEST(FollowRandomKill, AKilledFollowOrUnfollowIsNeverHalfRecordedNorSentTwice) {
  journal_test::Workspace ws;
  fs::create_directories(ws.root.path() / "service");
  fake_service::FakeServiceProgram service({"--state-dir", (ws.root.path() / "service").string()});
  const ServiceAccount a = account_made(service.address(), "Ada");
  const ServiceAccount b = account_made(service.address(), "Bea");
  ASSERT_FALSE(a.account_id.empty());
  ASSERT_FALSE(b.account_id.empty());
  auto made = fake_service::http_send(
      "POST", service.address() + "/__fake/groups", "",
      R"({"ownerAccountId":")" + a.account_id + R"(","name":"Team","visibility":"public"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string group_id(json::value_from_json(made.body)->find("groupId")->as_string());

  std::mt19937 random(std::random_device{}());
  unsigned span_micros = 0;
  int killed = 0;
  std::int64_t version = 0;
  const int runs = tests::kill_runs("KESTROM_FOLLOW_KILL_RUNS", 8);
  for (int run = 0; run <= runs + 1; ++run) {
    // Follows and unfollows take turns; the first two runs measure them whole.
    const FollowOperationKind kind =
        run % 2 == 0 ? FollowOperationKind::Follow : FollowOperationKind::Unfollow;
    if (run < 2) {
      const auto started = std::chrono::steady_clock::now();
      FollowerHome home(ws, service.address(), b);
      ASSERT_TRUE(home.change(kind, group_id));
      // The shorter of the two: the first run also pays for the first connections.
      const unsigned took = tests::micros_since(started);
      span_micros = run == 0 ? took : std::min(span_micros, took);
    } else {
      const auto status = tests::child_killed_after(tests::random_kill_delay(span_micros, random),
                                                    [&](const auto& ready) {
                                                      FollowerHome home(ws, service.address(), b);
                                                      ready();
                                                      return home.change(kind, group_id) ? 0 : 22;
                                                    });
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
      if (WIFSIGNALED(*status)) ++killed;
    }

    // After the kill: the stored state loads whole, and B finishes what the person asked.
    FollowerHome home(ws, service.address(), b);
    ASSERT_TRUE(sync_begin(home.context)) << "run " << run;
    const bool following_wanted = kind == FollowOperationKind::Follow;
    const bool service_done =
        (service_follow(service.address(), b, group_id).status == "following") == following_wanted;
    if (!service_done && !change_queued(*home.context.partition, group_id)) {
      // Nothing on its way to the service: the change must not be done here either, or the
      // next follows run would undo it from the service's record.
      const auto& groups = home.context.partition->follows.groups;
      const auto here = groups.find(group_id);
      const bool granted_here = here != groups.end() && here->second.grant.has_value();
      EXPECT_EQ(granted_here, !following_wanted)
          << "run " << run << ": a change done here with nothing queued to send";
      auto again = home.change(kind, group_id);
      ASSERT_TRUE(again) << "run " << run << ": " << sync_error_display(again.error());
    }
    auto settled = home.follows_step();
    ASSERT_TRUE(settled) << "run " << run << ": " << sync_error_display(settled.error());

    ++version;
    const ServiceFollow record = service_follow(service.address(), b, group_id);
    EXPECT_EQ(record.status, following_wanted ? "following" : "not_following") << "run " << run;
    EXPECT_EQ(record.version, version) << "run " << run << ": a change was sent twice or lost";
    const contracts::FollowState& follows = home.context.partition->follows;
    EXPECT_FALSE(change_queued(*home.context.partition, group_id)) << "run " << run;
    const auto group = follows.groups.find(group_id);
    if (following_wanted) {
      ASSERT_NE(group, follows.groups.end()) << "run " << run;
      ASSERT_TRUE(group->second.grant) << "run " << run;
      EXPECT_EQ(group->second.grant->version, record.version);
    } else {
      EXPECT_TRUE(group == follows.groups.end() || !group->second.grant) << "run " << run;
    }
  }
  std::printf("follow kills: %d runs, %d killed mid-change, change of %u us\n", runs, killed,
              span_micros);
}

}  // namespace follow_kill_test
}  // namespace kestrom::core
