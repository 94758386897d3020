/*
 * Runs a real host inside the test process and talks to it over its socket, mostly comparing the
 * raw reply text. RunningHost starts serve() on its own thread with a clock that tests move by
 * hand, and hands out handshaken clients; its destructor moves that clock until the host idles
 * out, so clients have to be gone and a pending sign-in settled by then. Handler subclasses let a
 * test count calls, block a request or fail a read. The engine lock, the switch gate, the wake-up
 * and the socket path are tested directly, without a host.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host_test_support.hpp"
#include "host_without_engine.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/platform/paths.hpp"
#include "kestrom/platform/socket.hpp"
#include "profile/profile_fixture.hpp"

namespace kestrom::host {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace json = contracts::json;

// Starts at the real time but stands still until a test advances it. The value is atomic because
// the host's threads read it while the test moves it.
class ManualClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_.load(); }
  // Load and store are two steps, so two threads advancing at once could lose one of the moves;
  // only the test's own thread calls this.
  void advance(std::chrono::seconds by) { now_.store(now_.load() + by); }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
};

// Event streams notice a client that went away only when a write fails; a short heartbeat lets
// a test's host see that within a fraction of a second.
class QuickHeartbeat final : public EventWaitClock {
 public:
  void wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds timeout) const override {
    // The caller may wake before the timeout it asked for and is not told why, as with a spurious
    // wake-up, so it has to check its own condition again.
    signal.wait_for(lock, std::min<std::chrono::milliseconds>(timeout, 100ms));
  }
};
const QuickHeartbeat kQuickHeartbeat;

// A host that serves through the default handlers, except where a test gives its own.
class RunningHost {
 public:
  explicit RunningHost(std::shared_ptr<HostHandlers> handlers = nullptr,
                       std::function<void(const std::string&)> before_start = nullptr,
                       std::function<bool()> sign_in_pending = nullptr) {
    // The socket goes below the fixture's folder, away from the runtime folder of the person
    // running the tests.
    fixture_.set("XDG_RUNTIME_DIR", fixture_.path("run"));
    std::filesystem::create_directories(fixture_.path("run"));
    location_ = profile_location_new("default", fixture_.path("local/kestrom/default"));
    auto name = pipe_name_for_profile(fixture_.context(), location_);
    EXPECT_TRUE(name.has_value());
    endpoint_ = *name;
    // The endpoint's name is known here but nothing listens on it yet, which is the moment to
    // leave a stale socket file in its place.
    if (before_start) before_start(endpoint_);
    // The lock is taken before the thread starts and then moved into serve(), so the host owns it
    // from its first step.
    auto lock = host_lock_acquire(location_.folder);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a constructor.
    EXPECT_TRUE(lock && std::holds_alternative<HostLock>(*lock));
    ServeSettings settings;
    settings.options.profile = "default";
    settings.options.library_home = fixture_.path("home");
    settings.options.mode = "temporary";
    settings.options.idle_exit = kTemporaryIdleExit;
    settings.location = location_;
    settings.context = fixture_.context();
    // The host keeps pointers to this clock and captures of this object, so its thread has to be
    // joined before the members are destroyed.
    settings.clock = &clock_;
    // Moving the clock wakes nobody. The host has to look at it again by itself, which is why
    // tests that advance it then sleep for 150 ms or more.
    settings.longest_pass = 100ms;  // the test moves the clock on by itself
    settings.event_clock = &kQuickHeartbeat;
    settings.handlers =
        handlers ? std::move(handlers) : std::make_shared<kestrom::testing::HostWithoutEngine>();
    settings.sign_in_pending = std::move(sign_in_pending);
    // Called from the host's side while a test may be reading the log, hence the lock here and in
    // log().
    settings.log = [this](const std::string& line) {
      const std::lock_guard guard(log_lock_);
      log_ += line + "\n";
    };
    // The lambda is mutable because it moves its captured settings and lock on into serve().
    thread_ = std::thread([this, settings = std::move(settings),
                           held = std::move(std::get<HostLock>(*lock))]() mutable {
      outcome_ = serve(std::move(settings), std::move(held));
      // Set on failure as well, so a host that could not start does not keep idle_out() going
      // through all its rounds.
      done_ = true;
    });
    // Tries for up to 5 s (500 times 10 ms) until the host accepts. The connection that succeeds
    // is dropped at once, without a handshake.
    for (int i = 0; i < 500 && !pipe_connect(endpoint_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~RunningHost() {
    // No client left: the idle limit ends the host.
    idle_out();
    if (thread_.joinable()) thread_.join();
  }

  // Time passes until the host has idled out; a connection that ends meanwhile restarts the idle
  // time, so the clock keeps moving.
  bool idle_out() {
    // At most about 10 s of real time. Each step of 60 s is longer than the idle limit, which the
    // idle test places between 29 and 31 s, so one quiet pass is enough to end the host.
    for (int i = 0; i < 1000 && !done_; ++i) {
      clock_.advance(60s);
      std::this_thread::sleep_for(10ms);
    }
    // After the join the host's log is complete and its cleanup done. The destructor can call this
    // again: the loop ends at once and the thread is no longer joinable.
    if (done_ && thread_.joinable()) thread_.join();
    return done_;
  }
  const std::string& endpoint() const { return endpoint_; }
  const ProfileLocation& location() const { return location_; }
  ManualClock& clock() { return clock_; }
  bool done() const { return done_; }
  std::string log() {
    const std::lock_guard guard(log_lock_);
    return log_;
  }

  // A handshaken client.
  PipeConnection client() {
    // The connection counts as a client until it is destroyed. Tests declare it after the host, so
    // C++ destroys it first and the host can idle out.
    auto connection = pipe_connect(endpoint_);
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(host_client_handshake(*connection, "test").has_value());
    return std::move(*connection);
  }

 private:
  // Declared first and so destroyed last, after everything that uses its folders.
  ProfileFixture fixture_;
  ProfileLocation location_;
  std::string endpoint_;
  ManualClock clock_;
  std::mutex log_lock_;
  std::string log_;
  Result<void, HostError> outcome_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Returns the next frame, whatever it is. On a connection that has subscribed, that may be an
// event instead of the answer.
std::string ask(PipeConnection& connection, std::string_view request) {
  raw_frame_write(connection, request);
  return raw_frame_read(connection);
}

// The listener sleeps in poll() with long waits; what must end them early does: a raised wake-up
// (as a stop request raises it), at once and for as long as it stays raised.
// Engine work is served in the order it came: a request that waits is never passed over by one
// that comes later, not even by a taker that finds the lock free for an instant.
TEST(EngineLockOrder, WaitersAreServedInTurnAndNoneIsPassedOver) {
  EngineLock lock;
  lock.lock();
  constexpr int kWaiters = 6;
  std::mutex order_lock;
  std::vector<int> order;
  std::atomic<bool> tried{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // The index is captured by value; by reference, a thread could see the number of a later
    // round.
    waiters.emplace_back([&, i] {
      lock.lock();
      {
        // The order is noted while the engine lock is held, so it is the order of service. The
        // inner mutex keeps the vector sound even if EngineLock let two threads in.
        const std::lock_guard guard(order_lock);
        order.push_back(i);
      }
      // The first keeps it until the taker below has tried.
      while (i == 0 && !tried.load()) std::this_thread::sleep_for(1ms);
      lock.unlock();
    });
    // Each waiter queues before the next one starts.
    std::this_thread::sleep_for(30ms);
  }
  // Asked by the very thread that holds the lock. A std::mutex leaves that undefined; EngineLock
  // has to answer no.
  EXPECT_FALSE(lock.try_lock()) << "held";
  lock.unlock();
  // Those who wait come first, however quick the taker.
  const bool passed_over = lock.try_lock();
  // Should the taker have won, it gives the lock back, or the waiters would never finish and the
  // joins below would hang.
  if (passed_over) lock.unlock();
  EXPECT_FALSE(passed_over) << "a waiter was passed over";
  // Lets the first waiter go. It held the lock until now, so the attempt above met either that
  // waiter or the queue, not a lock that all six had already finished with.
  tried.store(true);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(lock.try_lock()) << "free once nobody waits";
  // Only successful takes count: one at the start, six by the waiters and the last try_lock make
  // 8. The two refused attempts add nothing.
  EXPECT_EQ(lock.holds(), std::uint64_t{kWaiters + 2});
  lock.unlock();
}

// A crowd read waits until no switch is under way, those begun after it came included, and no
// longer than its longest wait.
TEST(SwitchesFirst, AReadWaitsUntilNoSwitchIsUnderWay) {
  // An hour is far beyond the test's length, so only the end of the switches can let the reader
  // through.
  SwitchesFirst gate(std::chrono::hours(1));
  gate.wait_for_switches();  // nothing under way
  // The optional lets the test end this switch at a chosen moment with reset(), instead of at the
  // end of the scope.
  std::optional<SwitchesFirst::Under> earlier;
  earlier.emplace(gate);
  std::atomic<bool> read{false};
  std::thread reader([&] {
    gate.wait_for_switches();
    read.store(true);
  });
  while (gate.reads_waiting() == 0) std::this_thread::sleep_for(1ms);
  // Begun only once the reader is known to wait, and before the earlier switch ends, so at no
  // moment is the gate without a switch.
  std::optional<SwitchesFirst::Under> later;
  later.emplace(gate);
  earlier.reset();
  // Time for a reader that wrongly watched only the first switch to come back and be caught.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(read.load()) << "answered beside a switch under way";
  later.reset();
  reader.join();
  EXPECT_TRUE(read.load());
}

TEST(SwitchesFirst, AReadWaitsNoLongerThanItsLongestWait) {
  SwitchesFirst gate(50ms);
  // Under way until the test ends, so only the 50 ms limit can end the wait.
  const SwitchesFirst::Under stuck(gate);
  const auto started = std::chrono::steady_clock::now();
  gate.wait_for_switches();
  // Only the lower bound is checked; a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

TEST(Endpoint, ARaisedWakeUpEndsALongSocketWait) {
  const platform::SocketWake wake;
  const auto started = std::chrono::steady_clock::now();
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    wake.raise();
  });
  // No listener and no sockets are given, so before the 30 s are over only the wake-up can end
  // this wait.
  auto ready = platform::socket_wait_readable(nullptr, {}, 30s, &wake);
  raiser.join();
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->woken);
  // Nothing raised it again in between: a wake-up stays raised and ends later waits too.
  ready = platform::socket_wait_readable(nullptr, {}, 30s, &wake);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->woken);
  // Well under one full wait of 30 s, so neither call ran into its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Without the wake-up a short wait simply ends.
  ready = platform::socket_wait_readable(nullptr, {}, 10ms);
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(ready->woken);
}

TEST(Endpoint, SocketPathHostLockAndItsWait) {
  ProfileFixture fixture;
  fixture.set("XDG_RUNTIME_DIR", fixture.path("run"));
  std::filesystem::create_directories(fixture.path("run"));
  const auto location = profile_location_new("default", fixture.path("local/kestrom/default"));
  auto name = pipe_name_for_profile(fixture.context(), location);
  ASSERT_TRUE(name.has_value()) << name.error().message;
  // The folder is created, and its canonical text is what is hashed, case kept.
  EXPECT_EQ(*name, fixture.path("run/kestrom/default-") + platform::fnv1a64_hex(location.folder) +
                       ".sock");
  // With mode 0700 only the owner can enter the folder that holds the socket.
  EXPECT_EQ(mode_of(fixture.path("run/kestrom")), 0700u);

  auto first = host_lock_acquire(location.folder);
  ASSERT_TRUE(first && std::holds_alternative<HostLock>(*first));
  // The second attempt comes from the same process and is still turned away, and a lock in other
  // hands is a normal answer, not an error.
  EXPECT_TRUE(std::holds_alternative<HostLockHeld>(*host_lock_acquire(location.folder)));
  EXPECT_TRUE(*host_lock_is_held(location.folder));
  const auto before = std::chrono::steady_clock::now();
  // The lock stays taken throughout, so the wait runs its full length and then reports it as held.
  EXPECT_TRUE(std::holds_alternative<HostLockHeld>(*host_lock_wait(location.folder)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms);
  *first = HostLockHeld{};
  // Assigning the other alternative destroyed the HostLock inside the variant and so released it;
  // the same wait now gets the lock.
  EXPECT_TRUE(std::holds_alternative<HostLock>(*host_lock_wait(location.folder)));
}

TEST(Endpoint, ARuntimeFolderTooLongForASocketIsSaidPlainly) {
  ProfileFixture fixture;
  // A Unix socket address has room for 108 bytes on Linux. The folder is lengthened to at least
  // 120, so no name below it can fit.
  std::string runtime = fixture.path("run");
  while (runtime.size() < 120) runtime += "/runtime-folder";
  fixture.set("XDG_RUNTIME_DIR", runtime);
  // The folder exists, so its length is the only reason left for the refusal.
  std::filesystem::create_directories(runtime);
  auto name = pipe_name_for_profile(
      fixture.context(), profile_location_new("default", fixture.path("local/kestrom/default")));
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message, "runtime directory path is too long for a socket");
}

TEST(Intake, EnvelopeRefusalsKeepTheConnectionOpen) {
  RunningHost host;
  PipeConnection c = host.client();
  // These refusals share one connection, so each answer also shows that the one before left it
  // open.
  EXPECT_EQ(ask(c, R"({"id":7,"method":"status.snapshot","params":[]})"),
            R"({"error":{"code":"invalid_input","message":"params must be an object",)"
            R"("retryable":false,"source":"host"},"id":7})");
  EXPECT_EQ(ask(c, R"({"id":8,"method":"nope.method"})"),
            R"({"error":{"code":"unknown_method","message":"unknown method nope.method",)"
            R"("retryable":false,"source":"host"},"id":8})");
  // A request without an id is answered with a null id. The params are checked before anything is
  // subscribed.
  EXPECT_EQ(ask(c, R"({"method":"events.subscribe","params":5})"),
            R"({"error":{"code":"invalid_input","message":"params must be an object",)"
            R"("retryable":false,"source":"host"},"id":null})");
  // Unlike 5 or [], a null counts as no params, and the request gets as far as the method's name.
  EXPECT_EQ(ask(c, R"({"method":"nope.method","params":null})"),
            R"({"error":{"code":"unknown_method","message":"unknown method nope.method",)"
            R"("retryable":false,"source":"host"},"id":null})");
  EXPECT_EQ(ask(c, R"({"id":9,"method":"scheduler.set","params":{"enabled":"yes"}})"),
            R"({"error":{"code":"invalid_input","message":"enabled is required",)"
            R"("retryable":false,"source":"host"},"id":9})");
  // Over the limit: refused from the header alone, the body is never sent.
  raw_write(c, frame_header(kFrameLimit + 1));
  // No request was read, so the refusal has no id. The connection then closes, since the announced
  // body never came and no next frame could be found behind it.
  EXPECT_EQ(raw_frame_read(c), R"({"error":{"code":"bad_frame","message":"frame exceeds limit"}})");
  EXPECT_EQ(raw_frame_read(c), "<closed>");
}

TEST(Router, ConfirmationsAndHandoverRefusals) {
  RunningHost host;
  PipeConnection c = host.client();
  const std::string confirmation =
      R"("error":{"code":"invalid_input","message":"confirmation is required",)"
      R"("retryable":false,"source":"host"})";
  // No phrase, a phrase one letter short, and the plain phrase together with includeSynced, for
  // which it is not enough.
  for (const std::string params :
       {R"({})", R"({"confirm":"reset-empty-connectio"})",
        R"({"includeSynced":true,"confirm":"reset-empty-connection"})"}) {
    EXPECT_EQ(ask(c, R"({"id":1,"method":"installation.reset","params":)" + params + "}"),
              "{" + confirmation + R"(,"id":1})")
        << params;
  }
  // The phrase lacks its last letter; a near match does not pass.
  EXPECT_EQ(
      ask(c, R"({"id":2,"method":"vault.reset","params":{"confirm":"destroy-local-credential"}})"),
      "{" + confirmation + R"(,"id":2})");
  EXPECT_EQ(ask(c, R"({"id":3,"method":"installation.freshStart"})"),
            "{" + confirmation + R"(,"id":3})");
  // The right phrase passes the check and reaches the handler, which this host does not have.
  EXPECT_EQ(
      ask(c, R"({"id":4,"method":"vault.reset","params":{"confirm":"destroy-local-credentials"}})"),
      R"({"error":{"code":"unknown_method","message":"unknown method vault.reset",)"
      R"("retryable":false,"source":"host"},"id":4})");
  EXPECT_EQ(ask(c, R"({"id":5,"method":"runtime.handover.finish","params":{"handoverId":"h"}})"),
            R"({"error":{"code":"invalid_input","message":"no such drained handover; begin it )"
            R"(again","retryable":false,"source":"host"},"id":5})");
}

// The local value is false and the account's is true, so the value in a reply shows which one was
// read.
class AccountSettings final : public kestrom::testing::HostWithoutEngine {
 public:
  bool account_read_fails = false;
  SettingPlace setting_place(HostState&) override { return SettingPlace::Account; }
  Result<bool, HostError> remove_deleted_local_get(HostState&) override { return false; }
  Result<bool, HostError> remove_deleted_account_get(HostState&) override {
    if (account_read_fails) return unexpected(host_error("unavailable", "offline"));
    return true;
  }
};

TEST(Router, SettingsNameTheLocalValueWhenTheAccountsCannotBeRead) {
  auto handlers = std::make_shared<AccountSettings>();
  RunningHost host(handlers);
  PipeConnection c = host.client();
  EXPECT_EQ(ask(c, R"({"id":1,"method":"settings.get"})"),
            R"({"id":1,"result":{"settings":{"removeDeletedFromComputers":true},)"
            R"("source":"account"}})");
  // The setting still belongs to the account; only reading it fails. The reply falls back to the
  // local false and says so in its source instead of returning an error.
  handlers->account_read_fails = true;
  EXPECT_EQ(ask(c, R"({"id":2,"method":"settings.get"})"),
            R"({"id":2,"result":{"settings":{"removeDeletedFromComputers":false},)"
            R"("source":"local"}})");
  // The number 1 is not taken for true.
  EXPECT_EQ(ask(c, R"({"id":3,"method":"settings.set","params":{"removeDeletedFromComputers":1}})"),
            R"({"error":{"code":"invalid_input","message":"removeDeletedFromComputers must be a )"
            R"(boolean","retryable":false,"source":"host"},"id":3})");
}

class CountingScheduler final : public kestrom::testing::HostWithoutEngine {
 public:
  // Starts at a number that is neither of the counts expected below, so a handler that was never
  // called is noticed.
  std::atomic<std::uint64_t> shares{99};
  json::Value scheduler_set(HostState& state, bool& share, SchedulerShare want) override {
    // The base does the real work first; the count read afterwards is the one that results from
    // this call.
    json::Value status = HostHandlers::scheduler_set(state, share, want);
    const std::lock_guard guard(state.scheduler_lock);
    shares = state.scheduler.share_count;
    return status;
  }
};

TEST(Intake, ASchedulerShareLastsAsLongAsItsConnection) {
  auto handlers = std::make_shared<CountingScheduler>();
  RunningHost host(handlers);
  {
    // Closed at the end of this inner block, and that closing is what gives the share back.
    PipeConnection c = host.client();
    const auto answer =
        json_of(ask(c, R"({"id":1,"method":"scheduler.set","params":{"enabled":true}})"));
    const json::Value* result = answer.find("result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(json_text(*result->find("enabled")), "true");
    EXPECT_EQ(json_text(*result->find("persistent")), "false");
    EXPECT_EQ(json_text(*result->find("requested")), "1");
    EXPECT_EQ(handlers->shares.load(), 1u);
  }
  // The host notices the closing in its own time, so this polls for up to 2 s. The count changes
  // only inside scheduler_set, so reaching 0 also shows that the handler is called when a
  // connection ends.
  for (int i = 0; i < 200 && handlers->shares.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handlers->shares.load(), 0u) << "closing the connection gives the share back";
}

TEST(Intake, SubscribersSeeTheStatusSignalOfAFailedRequest) {
  RunningHost host;
  PipeConnection subscriber = host.client();
  const std::string subscribed = ask(subscriber, R"({"id":1,"method":"events.subscribe"})");
  // The session differs from run to run, so the expected text borrows it from the reply;
  // everything else has to match exactly.
  EXPECT_EQ(subscribed,
            R"({"id":1,"result":{"cursor":0,"resync":false,"session":")" +
                std::string(json_of(subscribed).find("result")->find("session")->as_string()) +
                R"("}})");
  // A second connection, because events may now arrive on the first one between replies.
  PipeConnection other = host.client();
  // groups.follow fails here (no handler), and still signals what it may have changed.
  EXPECT_NE(ask(other, R"({"id":1,"method":"groups.follow","params":{}})").find("unknown_method"),
            std::string::npos);
  // With the quick heartbeat, any number of heartbeats may come before the event. The event is
  // expected to be number 1 all the same, following the cursor 0 of the subscription.
  std::string frame = raw_frame_read(subscriber);
  while (frame.find(R"("event":"heartbeat")") != std::string::npos) {
    frame = raw_frame_read(subscriber);
  }
  EXPECT_EQ(frame,
            R"({"cursor":1,"data":{"domains":["groups","library"],"reason":"groups.follow"},)"
            R"("event":"status.changed"})");
}

TEST(Intake, ThirtyTwoClientsAtOnceEachGetTheirOwnReplies) {
  RunningHost host;
  constexpr int kClients = 32;
  constexpr int kRequests = 40;
  std::atomic<int> matched{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      PipeConnection c = host.client();
      for (int r = 0; r < kRequests; ++r) {
        // Unique across all clients as long as each sends fewer than 1000 requests: client 31 ends
        // with 31039. A reply sent to the wrong client or out of turn therefore cannot match.
        const std::string id = std::to_string(t * 1000 + r);
        // Only the id matters here, not whether the method succeeds.
        const auto reply =
            json_of(ask(c, R"({"id":)" + id + R"(,"method":"runtime.handover.cancel"})"));
        const auto* got = reply.find("id");
        if (got != nullptr && json_text(*got) == id) ++matched;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(matched.load(), kClients * kRequests);
}

// The switch's gate as a client sees it: a begin drains at once with nothing in flight and holds
// the engine; meanwhile library work is refused as retryable, a second switch is busy, the
// status shows the hold, and only the right id reopens the gate.
TEST(Handover, BeginHoldsTheEngineUntilItsOwnIdCancelsIt) {
  RunningHost host;
  PipeConnection c = host.client();
  // A timeout of 0 leaves no time to wait for work, so this succeeds only because nothing is in
  // flight.
  const auto begun = json_of(
      ask(c, R"({"id":1,"method":"runtime.handover.begin","params":{"timeoutSeconds":0}})"));
  const auto* result = begun.find("result");
  ASSERT_NE(result, nullptr) << json_text(begun);
  EXPECT_EQ(json_text(*result->find("admission")), R"("drained")");
  EXPECT_EQ(json_text(*result->find("holdSeconds")), "60");
  EXPECT_EQ(json_text(*result->find("generation")), "null");
  const std::string id(result->find("handoverId")->as_string());
  EXPECT_TRUE(contracts::is_uuid(id)) << id;

  EXPECT_EQ(ask(c, R"({"id":2,"method":"runtime.handover.begin"})"),
            R"({"error":{"code":"busy","data":{"blockers":["handover"]},"message":"Another )"
            R"(engine switch is under way.","retryable":true,"source":"host"},"id":2})");
  // Marked as retryable because the gate opens again once the switch is over or cancelled.
  const auto refused = json_of(ask(c, R"({"id":3,"method":"library.list"})"));
  EXPECT_EQ(json_text(*refused.find("error")->find("code")), R"("engine_switching")");
  EXPECT_EQ(json_text(*refused.find("error")->find("retryable")), "true");
  const auto status = json_of(ask(c, R"({"id":4,"method":"runtime.status"})"));
  const auto* running = status.find("result")->find("running");
  EXPECT_EQ(json_text(*running->find("admission")), R"("drained")");
  // The host runs inside the test, so its process is this one.
  EXPECT_EQ(json_text(*running->find("pid")), std::to_string(::getpid()));
  EXPECT_EQ(json_text(*status.find("result")->find("selection")), "null");
  EXPECT_EQ(json_text(*status.find("result")->find("recordedFormats")), "[]");

  // As long as a real handover id, but of no handover. The cancel that follows with the right id
  // still works, so this one changed nothing.
  EXPECT_EQ(ask(c, R"({"id":5,"method":"runtime.handover.cancel","params":{"handoverId":")" +
                       std::string(36, 'a') + R"("}})"),
            R"({"error":{"code":"invalid_input","message":"no such handover; it finished, was )"
            R"(cancelled or expired","retryable":false,"source":"host"},"id":5})");
  EXPECT_EQ(ask(c, R"({"id":6,"method":"runtime.handover.cancel","params":{"handoverId":")" + id +
                       R"("}})"),
            R"({"id":6,"result":{"admission":"open"}})");
  // The gate is open again: the request reaches the (absent) handler.
  const auto admitted = json_of(ask(c, R"({"id":7,"method":"library.list"})"));
  // The request still fails, for want of a handler, but no longer because of the switch.
  EXPECT_NE(json_text(*admitted.find("error")->find("code")), R"("engine_switching")");
}

// Library work that does not end in time, and a sign-in waiting for the person, each refuse the
// switch and leave the gate open.
class BlockingList final : public kestrom::testing::HostWithoutEngine {
 public:
  Result<json::Value, HostError> rpc_dispatch(HostState& state, std::string_view method,
                                              const json::Value& params) override {
    if (method != "library.list") return HostWithoutEngine::rpc_dispatch(state, method, params);
    std::unique_lock guard(lock_);
    entered_ = true;
    // One condition variable serves both flags, so all waiters are woken and each checks its own.
    changed_.notify_all();
    // Waiting gives the mutex up, which is what lets release() take it.
    changed_.wait(guard, [&] { return released_; });
    return json::Value::object();
  }
  void wait_entered() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return entered_; });
  }
  void release() {
    const std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(Handover, WorkInFlightOrAPendingSignInRefusesTheSwitch) {
  auto handlers = std::make_shared<BlockingList>();
  std::atomic<bool> signing_in{false};
  // The host calls this for as long as it lives, so the flag is declared before it and is false
  // again by the end; a sign-in still pending would keep the host from idling out.
  RunningHost host(handlers, nullptr, [&] { return signing_in.load(); });
  PipeConnection worker = host.client();
  // Written without reading a reply, which cannot come before the release.
  raw_frame_write(worker, R"({"id":1,"method":"library.list"})");
  // Without this wait the switch could begin before the request is in flight, and would succeed.
  handlers->wait_entered();
  PipeConnection c = host.client();
  // The full second passes with one request still running; the refusal names the kind of blocker
  // and how many requests are in flight.
  EXPECT_EQ(ask(c, R"({"id":2,"method":"runtime.handover.begin","params":{"timeoutSeconds":1}})"),
            R"({"error":{"code":"busy","data":{"blockers":["requests"],"inFlight":1},"message":)"
            R"("Work in progress did not reach a safe point; nothing was switched.",)"
            R"("retryable":true,"source":"host"},"id":2})");
  handlers->release();
  EXPECT_EQ(raw_frame_read(worker), R"({"id":1,"result":{}})");
  signing_in = true;
  // Nothing is in flight now, and the sign-in alone is enough to refuse.
  EXPECT_EQ(ask(c, R"({"id":3,"method":"runtime.handover.begin"})"),
            R"({"error":{"code":"busy","data":{"blockers":["signIn"],"inFlight":0},"message":)"
            R"("Work in progress did not reach a safe point; nothing was switched.",)"
            R"("retryable":true,"source":"host"},"id":3})");
  signing_in = false;
  // Neither refusal left the gate closed, or this would answer engine_switching.
  EXPECT_EQ(ask(c, R"({"id":4,"method":"library.list"})"), R"({"id":4,"result":{}})");
}

// A switch asks the engine's sync to stop at its next check before it drains, and forgets what
// it reviewed only once the engine is held: a switch refused before that forgets nothing.
class HandoverHooks final : public kestrom::testing::HostWithoutEngine {
 public:
  void handover_sync_generation_raise(HostState&) override { ++raised; }
  void handover_engine_forget_locked(HostState&) override { ++forgotten; }
  std::atomic<int> raised{0};
  std::atomic<int> forgotten{0};
};

TEST(Handover, BeginStopsTheSyncAndForgetsReviewsOnlyOnceTheEngineIsHeld) {
  auto hooks = std::make_shared<HandoverHooks>();
  std::atomic<bool> signing_in{true};
  RunningHost host(hooks, nullptr, [&] { return signing_in.load(); });
  PipeConnection c = host.client();
  EXPECT_NE(ask(c, R"({"id":1,"method":"runtime.handover.begin"})").find(R"(["signIn"])"),
            std::string::npos);
  // The sign-in is checked before the sync is asked to stop, so this refusal disturbs no running
  // sync.
  EXPECT_EQ(hooks->raised.load(), 0);
  signing_in = false;
  const auto begun = json_of(ask(c, R"({"id":2,"method":"runtime.handover.begin"})"));
  ASSERT_NE(begun.find("result"), nullptr) << json_text(begun);
  EXPECT_EQ(hooks->raised.load(), 1);
  EXPECT_EQ(hooks->forgotten.load(), 1);
  // A second switch while the first holds the engine is refused after the raise, before the drain.
  EXPECT_NE(ask(c, R"({"id":3,"method":"runtime.handover.begin"})").find(R"(["handover"])"),
            std::string::npos);
  // Still one: the refused switch did not reach the step that forgets reviews.
  EXPECT_EQ(hooks->forgotten.load(), 1);
}

TEST(Serve, TemporaryHostIdlesOutOnlyWithoutClients) {
  RunningHost host;
  {
    PipeConnection open = host.client();
    // Longer than the idle limit, so only the open connection keeps the host.
    host.clock().advance(31s);
    // Three of the host's longest passes of 100 ms, time enough to notice the moved clock and act
    // on it.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(host.done()) << "a connected client keeps the host";
  }
  // Idle from the end of the last connection: not yet at 29 s, gone after 31 s.
  std::this_thread::sleep_for(200ms);
  host.clock().advance(29s);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(host.done());
  ASSERT_TRUE(host.idle_out());
  // The whole log is compared, so the idle exit has to be the only thing the host reported.
  EXPECT_EQ(host.log(), fmt::format("host {}: idle, exiting\n", ::getpid()));
  EXPECT_FALSE(std::filesystem::exists(host.endpoint())) << "the socket file goes with the host";
}

TEST(Serve, ATemporaryHostWaitsForASignInThatIsStillPending) {
  std::atomic<bool> pending{true};
  RunningHost host(nullptr, nullptr, [&] { return pending.load(); });
  // Five minutes of host time, far past the idle limit, with 150 ms after each step for the host
  // to take a pass.
  for (int i = 0; i < 5; ++i) {
    host.clock().advance(60s);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_FALSE(host.done()) << "the person may still approve the code";
  pending = false;
  EXPECT_TRUE(host.idle_out());
}

// A socket file left by a host that crashed: bound, never listened, its process gone.
void stale_socket_leave(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // Binding creates the socket file, and closing the descriptor does not remove it. As nobody ever
  // listened, a connection to it is refused, just as after a crash.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(Serve, AStaleSocketIsReplacedAndALiveOneRefused) {
  RunningHost host(nullptr, [](const std::string& endpoint) { stale_socket_leave(endpoint); });
  PipeConnection c = host.client();
  EXPECT_NE(ask(c, R"({"id":1,"method":"nope"})").find("unknown method nope"), std::string::npos);
  // The path now belongs to a running host, so the call that replaces a dead socket has to fail
  // and leave the file alone.
  auto second = platform::socket_listen_replacing_stale(host.endpoint());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, StreamErrorKind::InUse);
  // Asked on the connection opened before the attempt.
  EXPECT_NE(ask(c, R"({"id":2,"method":"nope"})").find("\"id\":2"), std::string::npos)
      << "the host is intact";
}

TEST(Serve, AClientOfAnotherUserIsRefusedAndLogged) {
  // Only root may change to another user's id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  RunningHost host;
  // Let the other user reach the socket at all; the host's own check must refuse it.
  const auto top = std::filesystem::temp_directory_path();
  // Mode 0711 lets others pass through each folder, from the socket's own up to the temporary
  // folder, without listing it.
  for (auto folder = std::filesystem::path(host.endpoint()).parent_path(); folder != top;
       folder = folder.parent_path()) {
    std::filesystem::permissions(folder, std::filesystem::perms(0711));
  }
  // On Linux, connecting to a socket file needs write permission on it.
  std::filesystem::permissions(host.endpoint(), std::filesystem::perms(0666));
  // The child has no host of its own, as fork copies only the calling thread; it connects to the
  // one in the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after giving up root the process could no longer change it.
    // Leaving through _exit skips the parent's test cleanup, and the codes 10, 11 and 12 tell
    // which step went wrong.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto stream = platform::socket_connect(host.endpoint());
    if (!stream) ::_exit(11);
    char byte = 0;
    // The host closes without a frame.
    ::_exit(stream->read_exact(&byte, 1) ? 12 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Zero means the child did connect and then found the stream closed before a single byte came.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The log names the child's process id, so the host learned from the connection itself who was
  // calling.
  EXPECT_EQ(host.log(), fmt::format("host {}: rejected pipe client {}: endpoint peer is a "
                                    "different user\n",
                                    ::getpid(), child));
  // A client of the right user is still served after the refusal.
  PipeConnection c = host.client();
  EXPECT_NE(ask(c, R"({"id":1,"method":"nope"})").find("\"id\":1"), std::string::npos);
}

}  // namespace
}  // namespace kestrom::host
