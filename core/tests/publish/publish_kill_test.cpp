// A publish killed between its send and its record, as a person's computer loses power: a child
// process publishes over real HTTP to the fake service (served by this process) and is killed
// right after the service answered, before the answer is recorded; then at random moments of the
// whole publish. A later retry in this process must settle the publish without a second release.
//
// KESTROM_PUBLISH_KILL_RUNS or CRASH_RUNS (default 4) sets the number of randomly killed runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include "child_kill.hpp"
#include "fake_http_server.hpp"
#include "http_transport.hpp"
#include "publish/publish_fixture.hpp"

namespace kestrom::core {
namespace {

using publish_test::display;

// The HTTP transport, and the process killed once the answer to `kill_after` arrived.
class KillingTransport final : public HostedTransport {
 public:
  KillingTransport(std::string address, std::string kill_after)
      : http_(std::move(address)), kill_after_(std::move(kill_after)) {}
  Result<HostedResponse, SyncError> transport_send(const HostedRequest& request,
                                                   const ServiceCredentials& credentials) override {
    auto answer = http_.transport_send(request, credentials);
    if (!kill_after_.empty() && request.path.ends_with(kill_after_)) ::raise(SIGKILL);
    return answer;
  }

 private:
  fake_service::FakeServiceHttpTransport http_;
  std::string kill_after_;
};

// The service, served over HTTP by this process, with one account and its personal skill.
struct Service {
  Service() : skill(publish_test::personal_skill_add(fake, account)) {}
  fake_service::FakeService fake;
  fake_service::FakeAccount account = fake.account_add("Ada", "laptop");
  contracts::CloudSkill skill;
  fake_service::FakeServiceHttpServer server{fake};

  int requests_to(std::string_view method, std::string_view suffix) const {
    int count = 0;
    for (const auto& request : fake.requests()) {
      if (request.method == method && request.path.ends_with(suffix)) ++count;
    }
    return count;
  }
};

// One process's engine over the shared state folder; only one holds it at a time.
struct Home {
  Home(const journal_test::Workspace& ws, const Service& service, std::string kill_after = {})
      : engine(ws.open()),
        context(SyncContextParts{
            engine, std::string(sync_test::kIssuer),
            std::make_shared<KillingTransport>(service.server.address(), std::move(kill_after)),
            std::make_shared<fake_service::FixedCredentials>(service.account.account_id,
                                                             service.account.device_id,
                                                             service.account.access_token),
            sync_clock}) {
    context.identity = contracts::Account{service.account.account_id, service.account.device_id};
    context.paused = false;
  }
  EngineState engine;
  sync_test::FixedSyncClock sync_clock;
  SyncContext context;
};

// A saved first draft and its review, made in an engine that is closed again.
struct Reviewed {
  std::string publication_id;
  std::optional<PublicationReview> review;
};

Reviewed draft_reviewed(const journal_test::Workspace& ws, const Service& service,
                        const PublishClock& clock) {
  Home home(ws, service);
  Reviewed out{contracts::new_random_id(), std::nullopt};
  auto source = source_review_request(home.context, service.skill.skill_id,
                                      service.skill.current_revision_id);
  if (!source) return out;
  auto draft = publication_draft_save(home.context, *source,
                                      DraftFields{"Demo", "A demo.", "MIT", {}, "demo"},
                                      out.publication_id, 0, clock);
  if (!draft) return out;
  auto review = publication_review_create(home.context, *draft, *source,
                                          FrontmatterWarnings::NotAcknowledged, clock);
  if (review) out.review = std::move(*review);
  return out;
}

// The last publish the state folder recorded.
std::optional<contracts::HostedOperation> last_publish(Home& home) {
  std::optional<contracts::HostedOperation> found;
  if (!sync_begin(home.context)) return found;
  for (const auto& op : home.context.partition->hosted.operations) {
    if (op.kind == "publish") found = op;
  }
  return found;
}

// After the child: the publish is settled here, once, whatever the child left. A record the
// service never saw is settled as not applied and published anew, as the person would.
void publish_settled_here(const journal_test::Workspace& ws, Service& service,
                          const Reviewed& reviewed, const PublishClock& clock, int run) {
  Home home(ws, service);
  const auto releases = [&] {
    return service.fake.publication_get(service.account.account_id, reviewed.publication_id)
        ->releases.size();
  };
  for (int step = 0; step < 4; ++step) {
    const auto publish = last_publish(home);
    if (publish && publish->completed) break;
    if (!publish || publish->reconciled) {
      ASSERT_EQ(releases(), 0u) << "run " << run;
      auto published = publication_publish(home.context, *reviewed.review, clock);
      ASSERT_TRUE(published) << "run " << run << ": " << display(published.error());
      continue;
    }
    // A retry that meets a record the service never saw blocks it; the next one settles it.
    (void)hosted_operation_retry(home.context, publish->id, clock);
  }
  const auto state =
      service.fake.publication_get(service.account.account_id, reviewed.publication_id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "published") << "run " << run;
  EXPECT_EQ(releases(), 1u) << "run " << run << ": published twice or not at all";
  const auto publish = last_publish(home);
  ASSERT_TRUE(publish);
  EXPECT_TRUE(publish->completed) << "run " << run;
}

// A child that runs `work` to its end (or to its own kill); its wait status.
template <class Work>
std::optional<int> child_run(Work&& work) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) ::_exit(work());
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::nullopt;
  return status;
}

TEST(PublishKill, AKillBetweenSendAndRecordReplaysWithoutPublishingTwice) {
  journal_test::Workspace ws;
  Service service;
  publish_test::ManualPublishClock clock;
  ASSERT_FALSE(service.server.address().empty());
  const Reviewed reviewed = draft_reviewed(ws, service, clock);
  ASSERT_TRUE(reviewed.review);
  const auto status = child_run([&] {
    Home home(ws, service, "/publish");
    return publication_publish(home.context, *reviewed.review, clock) ? 0 : 22;
  });
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
  // The service applied it; the record says only that it may have.
  EXPECT_EQ(service.fake.publication_get(service.account.account_id, reviewed.publication_id)
                ->releases.size(),
            1u);
  {
    Home home(ws, service);
    const auto stored = last_publish(home);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->uncertain);
    EXPECT_FALSE(stored->completed);
  }
  publish_settled_here(ws, service, reviewed, clock, 0);
  // The retry sent the same key again and got the first answer back.
  EXPECT_EQ(service.requests_to("POST", "/publish"), 2);
}

TEST(PublishKill, APublishKilledAtARandomMomentIsSettledOnce) {
  std::mt19937 random(std::random_device{}());
  const int runs = tests::kill_runs("KESTROM_PUBLISH_KILL_RUNS", 4);
  publish_test::ManualPublishClock clock;
  unsigned span_micros = 0;
  int killed = 0;
  for (int run = 0; run <= runs + 1; ++run) {
    journal_test::Workspace ws;
    Service service;
    const Reviewed reviewed = draft_reviewed(ws, service, clock);
    ASSERT_TRUE(reviewed.review);
    const auto publish = [&] {
      Home home(ws, service);
      return publication_publish(home.context, *reviewed.review, clock) ? 0 : 22;
    };
    if (run < 2) {
      // The first two runs measure a whole publish in a child; the shorter counts, as the first
      // also pays for its first connections.
      const auto started = std::chrono::steady_clock::now();
      const auto status = child_run(publish);
      const auto took = tests::micros_since(started);
      span_micros = run == 0 ? took : std::min(span_micros, took);
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    } else {
      const auto status = tests::child_killed_after(tests::random_kill_delay(span_micros, random),
                                                    [&](const auto& ready) {
                                                      ready();
                                                      return publish();
                                                    });
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;
      if (WIFSIGNALED(*status)) ++killed;
    }
    publish_settled_here(ws, service, reviewed, clock, run);
  }
  std::printf("publish kills: %d runs, %d killed mid-publish, publish of %u us\n", runs, killed,
              span_micros);
}

}  // namespace
}  // namespace kestrom::core
