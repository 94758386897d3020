/*
 * Checks how requests are let in or refused while the engine is being handed over, and how the
 * handover counts the work in flight. The admission tests send requests through admission_run and
 * compare the answers, often as exact JSON text. The Handover tests drive a HandoverGrant directly
 * through begin, grant and cancel, and the HostServices tests look at the same gate through
 * HostStateServices. Where a deadline matters to the millisecond, a clock moved by hand takes the
 * place of real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host_state_fixture.hpp"
#include "host_test_support.hpp"
#include "kestrom/host/envelopes.hpp"
#include "kestrom/host/host_state.hpp"

namespace kestrom::host {
namespace {
using namespace testing;
namespace json = contracts::json;
using std::chrono::seconds;

// Time stands still until advance is called, so a test can stop one millisecond before a deadline
// without sleeping.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_.load(); }
  // The load and the store are two separate steps, so one thread at a time may advance the clock;
  // reading it from others is fine.
  void advance(std::chrono::milliseconds by) { now_.store(now_.load() + by); }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
};

Result<json::Value, HostError> ok_handler(const json::Value&) { return json::Value::string("ran"); }

// Two adjacent literals joined into one text. The comparison is by exact text, so the order of the
// keys and the space that ends the first literal count.
constexpr std::string_view kSwitching =
    R"({"code":"engine_switching","data":{"admission":"draining"},"message":"This profile's )"
    R"(engine is being switched; try again in a moment.","retryable":true,"source":"host"})";

TEST(Admission, DuringASwitchLibraryWorkIsRefusedAndExemptMethodsStillRun) {
  auto state = host_state_new();
  // With nothing in flight the drain ends at once. The gate then stays at draining, which the
  // refusal below reports.
  ASSERT_TRUE(
      std::holds_alternative<HandoverDrained>(state->handover.handover_begin("h1", seconds(1))));
  const auto refused = admission_run(*state, "library.list", json::Value::object(), ok_handler);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(json_text(host_error_json(refused.error())), kSwitching);
  for (const auto method :
       {"runtime.status", "service.stop", "auth.status", "scheduler.set", "service.availability"}) {
    EXPECT_TRUE(admission_run(*state, method, json::Value::object(), ok_handler).has_value())
        << method;
  }
  // Neither a bare prefix nor a longer name counts as exempt.
  EXPECT_FALSE(admission_exempt_method("runtime."));
  EXPECT_FALSE(admission_exempt_method("auth.status2"));
  // Read from the method rows: every runtime row is exempt, a name with no row is not.
  EXPECT_TRUE(admission_exempt_method("runtime.handover.finish"));
  EXPECT_FALSE(admission_exempt_method("runtime.unknown"));
  // The grant moves the gate from draining to drained, and the next refusal carries the new state
  // in its details.
  state->handover.handover_grant(seconds(60));
  EXPECT_EQ(admission_run(*state, "sync.once", {}, ok_handler)
                .error()
                .details->find("admission")
                ->as_string(),
            "drained");
}

// Each of the three methods would otherwise get a different answer: one from the cached status,
// one the switching refusal, one a normal run. The same invalid_input for all shows that the
// params are checked first.
TEST(Admission, ParamsThatAreNotAnObjectAreRefusedBeforeTheSwitchIs) {
  auto state = host_state_new();
  (void)state->handover.handover_begin("h1", seconds(1));
  // Filled so that status.snapshot would have a cached answer to give if its params were not
  // refused.
  state->last_status_snapshot = json_of(R"({"running":false})");
  for (const auto method : {"status.snapshot", "library.list", "runtime.status"}) {
    const auto refused = admission_run(*state, method, json_of("[]"), ok_handler);
    ASSERT_FALSE(refused.has_value()) << method;
    EXPECT_EQ(json_text(host_error_json(refused.error())),
              R"({"code":"invalid_input","message":"params must be an object",)"
              R"("retryable":false,"source":"host"})")
        << method;
  }
}

TEST(Admission, CachedStatusDuringASwitch) {
  auto state = host_state_new();
  (void)state->handover.handover_begin("h1", seconds(1));
  // Nothing built yet: the refusal.
  EXPECT_EQ(admission_run(*state, "status.snapshot", {}, ok_handler).error().code,
            "engine_switching");
  state->last_status_snapshot = json_of(R"({"running":false,"sync":{"skills":[]}})");
  const auto cached = admission_run(*state, "status.snapshot", {}, ok_handler);
  ASSERT_TRUE(cached.has_value());
  // The text differs from what ok_handler returns, so the handler did not run. The stored sync
  // part is kept, running turns from false to true, and the host's admission state is added.
  EXPECT_EQ(json_text(*cached),
            R"({"host":{"admission":"draining"},"running":true,"sync":{"skills":[]}})");
}

// Serves requests on one connection the way the intake does: admission, answer, write.
void requests_serve(HostState& state, PipeConnection& connection) {
  // Ends when no further frame can be read, as after the client's shutdown, or when a reply cannot
  // be sent.
  for (;;) {
    auto frame = frame_read(connection);
    if (!frame) return;
    const RpcRequest request = rpc_request_from_value(*frame);
    const auto answer =
        admission_run(state, request.method, request.params, [&](const json::Value& params) {
          // The pointer from find is used unchecked, so every request served here must carry a
          // string named how.
          const std::string how(params.find("how")->as_string());
          if (how == "throw") throw std::runtime_error("handler blew up");
          // An int is not a std::exception, so this case needs a handler that catches everything.
          if (how == "throw-other") throw 7;
          // An ordinary error result, not an exception. It must give its ticket back too, but it
          // does not count as internal.
          if (how == "fail") {
            return Result<json::Value, HostError>(
                unexpected(host_error_from_library(core::LibraryError::busy("b"))));
          }
          return Result<json::Value, HostError>(json::Value::string(how));
        });
    const json::Value reply =
        answer ? rpc_reply(request.id, *answer) : rpc_error_reply(request.id, answer.error());
    if (!reply_send(connection, reply)) return;
  }
}

TEST(Admission, EveryTicketIsGivenBackAfterFailuresAndPanics) {
  auto state = host_state_new();
  constexpr int kClients = 4;
  std::vector<PipePair> pipes;
  // All pairs are in place before any thread starts, since the threads hold references to elements
  // and a growing vector may move them.
  for (int i = 0; i < kClients; ++i) pipes.push_back(pipe_pair());
  std::vector<std::thread> hosts;
  for (auto& p : pipes) hosts.emplace_back([&] { requests_serve(*state, p.host); });
  std::vector<std::thread> clients;
  std::atomic<int> internal_errors{0};
  for (int i = 0; i < kClients; ++i) {
    // i is copied because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, i] {
      const char* hows[] = {"ok", "throw", "fail", "throw-other"};
      for (int n = 0; n < 40; ++n) {
        const std::string request = R"({"id":)" + std::to_string(n) +
                                    R"(,"method":"library.list","params":{"how":")" +
                                    hows[(n + i) % 4] + R"("}})";
        raw_frame_write(pipes[i].client, request);
        const auto answer = json_of(raw_frame_read(pipes[i].client));
        EXPECT_EQ(json_text(*answer.find("id")), std::to_string(n));
        if (const auto* error = answer.find("error");
            error != nullptr && error->find("code")->as_string() == "internal") {
          ++internal_errors;
        }
      }
      // Ends the loop in requests_serve. Without it the join of the hosts below would wait
      // forever.
      pipes[i].client.stream().shutdown_both();
    });
  }
  for (auto& c : clients) c.join();
  for (auto& h : hosts) h.join();
  // In 40 requests each of the four cases comes 10 times. throw and throw-other make 20 internal
  // errors per client, 80 in all.
  EXPECT_EQ(internal_errors.load(), kClients * 20);
  EXPECT_EQ(state->handover.in_flight_count(), 0u);
  // A drain now finds nothing in flight.
  EXPECT_TRUE(
      std::holds_alternative<HandoverDrained>(state->handover.handover_begin("h", seconds(1))));
}

TEST(Admission, PanicBecomesAnInternalHostError) {
  auto state = host_state_new();
  const auto answer = admission_run(*state, "library.list", {}, [](const json::Value&) {
    throw std::runtime_error("boom");
    // Never reached, but it gives the lambda its return type; with the throw alone that would be
    // void.
    return Result<json::Value, HostError>(json::Value());
  });
  ASSERT_FALSE(answer.has_value());
  // The text of the exception is appended to the fixed message.
  EXPECT_EQ(json_text(host_error_json(answer.error())),
            R"({"code":"internal","message":"the request handler failed: boom",)"
            R"("retryable":false,"source":"host"})");
  EXPECT_EQ(state->handover.in_flight_count(), 0u);
}

TEST(Handover, BeginWaitsForWorkInFlightAndTimesOutBackToOpen) {
  HandoverGrant grant;
  // Holding this ticket stands for a request still running, so the first begin cannot drain and
  // has to use up its whole second.
  auto held = grant.handover_admit_request();
  ASSERT_TRUE(held.has_value());
  const auto refused = grant.handover_begin("h1", seconds(1));
  ASSERT_TRUE(std::holds_alternative<HandoverRefused>(refused));
  EXPECT_EQ(std::get<HandoverRefused>(refused).in_flight, 1u);
  EXPECT_EQ(grant.handover_admission_state(), AdmissionState::Open);

  // A ticket given back while the drain waits ends the wait as drained.
  std::thread worker([&] {
    // Gives the begin below time to start waiting. The 10 second limit there is far longer than
    // this pause, so the release comes well before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The ticket moves into a local of the thread and is given back when the lambda ends.
    auto released = std::move(held);
  });
  const auto drained = grant.handover_begin("h2", seconds(10));
  worker.join();
  EXPECT_TRUE(std::holds_alternative<HandoverDrained>(drained));
  EXPECT_EQ(grant.handover_admission_state(), AdmissionState::Draining);
  EXPECT_FALSE(grant.handover_admit_request().has_value());
  // A second begin is refused with count 0 and leaves the first untouched.
  const auto second = grant.handover_begin("h3", seconds(1));
  // The count tells the two refusals apart: 1 was a drain that ran out of time, 0 is a handover
  // already under way.
  EXPECT_EQ(std::get<HandoverRefused>(second).in_flight, 0u);
  // Draining is not enough: h2 counts as drained only after the grant.
  EXPECT_FALSE(grant.handover_is_drained("h2"));
  grant.handover_grant(seconds(60));
  EXPECT_TRUE(grant.handover_is_drained("h2"));
  EXPECT_FALSE(grant.handover_is_drained("h3"));
  // Only the pending handover's own id cancels it, so a stale caller cannot reopen the gate for
  // h2.
  EXPECT_FALSE(grant.handover_cancel(std::string("h3")));
  EXPECT_TRUE(grant.handover_cancel(std::string("h2")));
  EXPECT_TRUE(grant.handover_admit_request().has_value());
  // Without an id the cancel succeeds even though nothing is pending any more.
  EXPECT_TRUE(grant.handover_cancel(std::nullopt));
}

TEST(Handover, GrantWithNoPendingHandoverLeavesAdmissionOpen) {
  HandoverGrant grant;
  // A cancel between begin and grant clears the id; the grant must not shut the gate for good.
  ASSERT_TRUE(std::holds_alternative<HandoverDrained>(grant.handover_begin("h1", seconds(1))));
  ASSERT_TRUE(grant.handover_cancel(std::string("h1")));
  grant.handover_grant(seconds(60));
  EXPECT_EQ(grant.handover_admission_state(), AdmissionState::Open);
  EXPECT_TRUE(grant.handover_admit_request().has_value());
  // The late grant started no hold, so there is none to expire.
  EXPECT_FALSE(grant.handover_hold_expired());
}

TEST(Handover, HoldExpiresAtItsDeadline) {
  ManualMonotonicClock clock;
  HandoverGrant grant(clock);
  (void)grant.handover_begin("h1", seconds(1));
  EXPECT_FALSE(grant.handover_hold_expired());  // still draining
  grant.handover_grant(seconds(60));
  // One millisecond short of the 60 seconds granted. The next step lands exactly on 60,000, which
  // already counts as expired.
  clock.advance(std::chrono::milliseconds(59'999));
  EXPECT_FALSE(grant.handover_hold_expired());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(grant.handover_hold_expired());
}

TEST(HostServices, EngineHooksAndServiceContextFollowTheGate) {
  ManualMonotonicClock clock;
  ServeOptions options;
  options.idle_exit = seconds(30);
  auto state = host_state_new(options, clock);
  HostStateServices services(*state);
  EXPECT_FALSE(services.notifications_live());  // temporary, no share
  state->scheduler.share_count = 1;
  EXPECT_TRUE(services.notifications_live());
  EXPECT_FALSE(services.library_ready());  // no claim yet
  // An empty list is a claim and makes the library ready, unlike no value at all. A list naming a
  // path that does not exist does not.
  state->claim_state = std::vector<std::filesystem::path>{};
  EXPECT_TRUE(services.library_ready());
  state->claim_state = std::vector<std::filesystem::path>{"/nonexistent/kestrom-claim"};
  EXPECT_FALSE(services.library_ready());

  int runs = 0;
  EXPECT_TRUE(services.admit_work([&](HostEngine&, const std::filesystem::path& home) {
    EXPECT_EQ(home, state->library_home);
    // The work holds a ticket while it runs, so a handover would wait for it.
    EXPECT_EQ(state->handover.in_flight_count(), 1u);
    ++runs;
  }));
  (void)state->handover.handover_begin("h", seconds(1));
  EXPECT_FALSE(services.admit_work([&](HostEngine&, const std::filesystem::path&) { ++runs; }));
  EXPECT_FALSE(services.engine_admitting());
  EXPECT_FALSE(services.library_ready());
  // Still 1: the work offered during the handover was refused without being run.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(state->handover.in_flight_count(), 0u);

  const auto subscription = event_subscribe(state->events, std::nullopt);
  EXPECT_EQ(services.event_subscriber_count(), 1u);
  services.library_changed({json_of(R"({"a":1})"), json_of(R"({"b":2})")});
  // Two changes in one call arrive as two frames.
  EXPECT_EQ(subscription.subscriber->frames.size(), 2u);
  event_unsubscribe(state->events, subscription.subscriber);
}

TEST(HostServices, SyncRunRequests) {
  ManualMonotonicClock clock;
  auto state = host_state_new({}, clock);
  HostStateServices services(*state);
  state->session_generation = 2;
  // Generation 1 is not the current 2, so the request is refused and leaves nothing pending.
  EXPECT_FALSE(services.sync_run_request(SyncTrigger::Hint, 1));
  EXPECT_FALSE(state->scheduler.pending_run.has_value());
  EXPECT_TRUE(services.sync_run_request(SyncTrigger::Startup, 2));
  EXPECT_EQ(state->scheduler.pending_run->trigger, SyncTrigger::Startup);
  // A later request for the same generation leaves the pending one.
  EXPECT_TRUE(services.sync_run_request(SyncTrigger::Manual, 2));
  EXPECT_EQ(state->scheduler.pending_run->trigger, SyncTrigger::Startup);

  state->scheduler.last_hint_run = clock.now();
  // A hint 4,900 ms after the last hint run is refused; 100 ms later, at 5,000, it is taken.
  clock.advance(std::chrono::milliseconds(4'900));
  EXPECT_FALSE(services.sync_run_request(SyncTrigger::Hint, 2));
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(services.sync_run_request(SyncTrigger::Hint, 2));

  state->user_paused = true;
  // The generation matches, so the refusal comes from the pause, which holds even for a manual
  // run.
  EXPECT_FALSE(services.sync_run_request(SyncTrigger::Manual, 2));
  EXPECT_FALSE(services.notifications_live());
}

}  // namespace
}  // namespace kestrom::host
