// The change-notification client: endpoint, outcome tables, the "connected" checks, back-off and
// jitter, the shared status, the keep-alive under an injected clock, and the client's loop over
// a real WebSocket to the fake service's socket, with a fake scheduler that records what the
// client asks of it.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_notify_socket.hpp"
#include "host_state_fixture.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "service/notify.hpp"

namespace kestrom::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake_service::FakeNotifySocket;

// ---- the host's side, as the client sees it --------------------------------------------------

class FakeHost final : public NotifyHost {
 public:
  std::uint64_t session_generation() const override { return generation; }
  // The reads are counted so that a test can tell a sleeping client from one that keeps asking.
  std::optional<core::AccountIdentity> account_id() override {
    ++account_reads;
    if (!signed_in) return std::nullopt;
    return core::AccountIdentity{"account-1", "device-1"};
  }
  Result<core::ServiceCredentials, core::SyncError> session_current(
      const core::AccountIdentity&) override {
    const std::lock_guard guard(lock);
    ++current_reads;
    if (current_error) return unexpected(*current_error);
    return core::ServiceCredentials{"account-1", "device-1", token};
  }
  // A refresh here always succeeds and replaces the token for later session_current calls too.
  // Whether the new token is any good depends on what the fake service accepts, which lets one
  // fake play both a cured and a hopeless sign-in.
  Result<core::ServiceCredentials, core::SyncError> session_refresh(
      const core::AccountIdentity&) override {
    const std::lock_guard guard(lock);
    ++refreshes;
    token = refreshed_token;
    return core::ServiceCredentials{"account-1", "device-1", token};
  }
  ServiceOffer service_configuration() override {
    ++configuration_reads;
    return offer;
  }
  bool notifications_live() const override { return live; }
  bool handover_idle() const override { return true; }
  bool claim_held() const override { return claim; }
  // The client's thread appends here while the test's thread reads, so both sides take the lock.
  void sync_request(SyncTrigger trigger, std::uint64_t g) override {
    const std::lock_guard guard(lock);
    requests.emplace_back(trigger, g);
  }
  bool stop_requested() const override { return stop; }
  void status_changed(std::string_view reason) override {
    const std::lock_guard guard(lock);
    reasons.emplace_back(reason);
  }

  // Returns a copy, so the caller can walk it without the lock while the client goes on adding.
  std::vector<std::pair<SyncTrigger, std::uint64_t>> sync_requests() {
    const std::lock_guard guard(lock);
    return requests;
  }

  // The values a test changes while the client's thread runs are atomics; strings and vectors
  // cannot be, and go under the lock. A test may set the token without the lock only before it
  // starts the thread.
  std::atomic<std::uint64_t> generation{7};
  std::atomic<bool> signed_in{true};
  std::atomic<bool> live{true};
  std::atomic<bool> claim{true};
  std::atomic<bool> stop{false};
  std::atomic<ServiceOffer> offer{ServiceOffer::Offered};
  std::atomic<int> configuration_reads{0};
  std::atomic<int> account_reads{0};
  std::mutex lock;
  std::string token = "token-1";
  std::string refreshed_token = "token-2";
  std::optional<core::SyncError> current_error;
  int current_reads = 0;
  int refreshes = 0;
  std::vector<std::pair<SyncTrigger, std::uint64_t>> requests;
  std::vector<std::string> reasons;
};

// ---- wire rules -----------------------------------------------------------------------------

TEST(NotifyWire, EndpointsOfIssuers) {
  struct Case {
    const char* issuer;
    const char* host;
    std::uint16_t port;
    const char* url;
  };
  // The port comes from the issuer, or else from its scheme: 443 for https, 80 for http. Trailing
  // slashes go, but the authority stays in the URL as written: "+8443" is port 8443 and still
  // reads "+8443" there. An IPv6 host loses its brackets in the host field and keeps them in the
  // URL. 99999 does not fit 16 bits, so it is no port: the whole text stays the host and the port
  // is 443.
  const Case cases[] = {
      {"https://192.0.2.10/", "192.0.2.10", 443,
       "wss://192.0.2.10/api/native/v1/notifications/socket"},
      {"http://127.0.0.1:8080", "127.0.0.1", 8080,
       "ws://127.0.0.1:8080/api/native/v1/notifications/socket"},
      {"http://[::1]:9000", "::1", 9000, "ws://[::1]:9000/api/native/v1/notifications/socket"},
      {"http://localhost", "localhost", 80, "ws://localhost/api/native/v1/notifications/socket"},
      {"https://example.test:+8443//", "example.test", 8443,
       "wss://example.test:+8443/api/native/v1/notifications/socket"},
      {"https://example.test:99999", "example.test:99999", 443,
       "wss://example.test:99999/api/native/v1/notifications/socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issuer);
    const auto endpoint = notify_endpoint(c.issuer);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->url, c.url);
    EXPECT_EQ(endpoint->tls, std::string_view(c.url).starts_with("wss"));
  }
  // The first two are plain http to a host that is not loopback, by name and by address. An
  // unknown scheme gets the same message.
  for (const char* refused : {"http://example.test", "http://192.0.2.10:80", "ftp://x"}) {
    const auto endpoint = notify_endpoint(refused);
    ASSERT_FALSE(endpoint) << refused;
    EXPECT_EQ(endpoint.error().message, "plain WebSockets only to a loopback origin");
  }
}

TEST(NotifyWire, HandshakeFailuresAndCloseReasonsGiveTheirOutcomes) {
  using Kind = ConnectFailure::Kind;
  // The header text goes through retry_after_seconds, so the table below checks its parsing along
  // with the outcome.
  auto status = [](int code, std::optional<std::string_view> retry_after = std::nullopt) {
    return ConnectFailure{Kind::HttpStatus, code, retry_after_seconds(retry_after), {}};
  };
  struct Case {
    ConnectFailure failure;
    NotifyOutcome outcome;
  };
  // A wait in whole seconds gives Retry, held between 1 s and 3600 s: " +0 " becomes 1 s and
  // "7200" becomes 3600 s. A date in the header counts as no wait given, so that row ends like the
  // 429 without a header: Reconnect, with the delay left to the back-off.
  const Case cases[] = {
      {status(401), {"sign in again", NotifyEndKind::Stopped, 0s}},
      {status(403), {"not allowed for this device", NotifyEndKind::Stopped, 0s}},
      {status(404), {"not offered", NotifyEndKind::NotOffered, 0s}},
      {status(426), {"not offered", NotifyEndKind::NotOffered, 0s}},
      {status(503, "120"), {"service busy", NotifyEndKind::Retry, 120s}},
      {status(429, " +0 "), {"service busy", NotifyEndKind::Retry, 1s}},
      {status(503, "7200"), {"service busy", NotifyEndKind::Retry, 3600s}},
      {status(503, "Wed, 21 Oct 2026 07:28:00 GMT"),
       {"service busy", NotifyEndKind::Reconnect, 0s}},
      {status(429), {"service busy", NotifyEndKind::Reconnect, 0s}},
      {status(302), {"redirect refused", NotifyEndKind::Reconnect, 0s}},
      {status(500), {"upgrade refused", NotifyEndKind::Reconnect, 0s}},
      {{Kind::Message, 0, std::nullopt, "connecting: ConnectionRefused"},
       {"offline", NotifyEndKind::Reconnect, 0s}},
      {{Kind::Fixed, 0, std::nullopt, "handshake"},
       {"upgrade failed", NotifyEndKind::Reconnect, 0s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.status);
    EXPECT_EQ(handshake_error_outcome(c.failure), c.outcome);
  }

  FakeHost host;
  struct Close {
    const char* reason;
    bool claim;
    NotifyOutcome outcome;
  };
  // Only "generation_replaced" depends on the host. With the claim still held the client may take
  // the connection back; without it another host has the device, and reconnecting would make the
  // two replace each other in turn. An empty or unknown reason counts as a plain closed
  // connection.
  const Close closes[] = {
      {"revoked", true, {"access revoked", NotifyEndKind::Stopped, 0s}},
      {"rate_limited", true, {"rate limited", NotifyEndKind::RateLimited, 0s}},
      {"generation_replaced", true, {"connection replaced", NotifyEndKind::Reconnect, 0s}},
      {"generation_replaced", false, {"another host owns this device", NotifyEndKind::Stopped, 0s}},
      {"sign_out", true, {"signed out", NotifyEndKind::Stopped, 0s}},
      {"disabled", true, {"turned off by the service", NotifyEndKind::NotOffered, 0s}},
      {"lease_expired", true, {"lease ended", NotifyEndKind::LeaseEnded, 0s}},
      {"protocol_error", true, {"protocol error", NotifyEndKind::Reconnect, 0s}},
      {"server_restart", true, {"service restarted", NotifyEndKind::Reconnect, 0s}},
      {"", true, {"connection closed", NotifyEndKind::Reconnect, 0s}},
      {"bye", true, {"connection closed", NotifyEndKind::Reconnect, 0s}},
  };
  for (const Close& c : closes) {
    SCOPED_TRACE(c.reason);
    host.claim = c.claim;
    EXPECT_EQ(close_reason_outcome(c.reason, host), c.outcome);
  }

  // Failing to get credentials is not always final: a transport error leads to another attempt and
  // a pause ends quietly, while a missing sign-in gives the same outcome as a 401 from the
  // service.
  EXPECT_EQ(credentials_error_outcome(core::SyncError::transport("down")).end,
            NotifyEndKind::Reconnect);
  EXPECT_EQ(credentials_error_outcome(core::SyncError::paused()).end, NotifyEndKind::Quiet);
  EXPECT_EQ(credentials_error_outcome(core::SyncError::sign_in_required()),
            (NotifyOutcome{"sign in again", NotifyEndKind::Stopped, 0s}));
}

TEST(NotifyWire, ConnectedMessageChecks) {
  // Generation and delays are put in without quotes, so callers can try number forms such as -1
  // and 1.5. The "extra" member shows that unknown keys do not spoil a message.
  auto message = [](std::string generation, std::string lease, std::string initial,
                    std::string maximum, std::string jitter) {
    return R"({"kind":"connected","generation":)" + generation + R"(,"connectionId":"c-9",)" +
           R"("leaseExpiresAt":")" + lease + R"(","reconnect":{"initialDelaySeconds":)" + initial +
           R"(,"maximumDelaySeconds":)" + maximum + R"(,"jitter":")" + jitter + R"("},"extra":1})";
  };
  const auto good =
      connected_message_parse(message("3", "2026-12-27T10:00:00Z", "5", "60", "full"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->generation, 3u);
  EXPECT_EQ(good->connection_id, "c-9");
  EXPECT_EQ(good->policy.initial_delay, 5s);
  EXPECT_EQ(good->policy.maximum_delay, 60s);
  // Each built message has one field off. The generation must be a whole number above 0, and the
  // lease time must be in whole seconds ending in Z, so a fraction or "+00:00" is refused. Initial
  // delays of 0 and 61 and maximum delays of 59 and 3601 are out of range, and "full" is the
  // jitter to be used.
  const std::string refused[] = {
      message("0", "2026-12-27T10:00:00Z", "1", "300", "full"),
      message("-1", "2026-12-27T10:00:00Z", "1", "300", "full"),
      message("1.5", "2026-12-27T10:00:00Z", "1", "300", "full"),
      message("1", "2026-12-27T10:00:00.5Z", "1", "300", "full"),
      message("1", "2026-12-27T10:00:00+00:00", "1", "300", "full"),
      message("1", "2026-12-27T10:00:00Z", "0", "300", "full"),
      message("1", "2026-12-27T10:00:00Z", "61", "300", "full"),
      message("1", "2026-12-27T10:00:00Z", "1", "59", "full"),
      message("1", "2026-12-27T10:00:00Z", "1", "3601", "full"),
      message("1", "2026-12-27T10:00:00Z", "1", "300", "equal"),
      R"({"kind":"pong"})",
      "not json",
  };
  for (const auto& text : refused) EXPECT_FALSE(connected_message_parse(text)) << text;
}

TEST(NotifyWire, BackOffBoundsAndJitter) {
  JitterRandom first = jitter_random_seeded(1);
  // The exact value pins the generator: the same seed must give the same sequence on every run.
  EXPECT_DOUBLE_EQ(first.next_unit(), 0.28083505005035947);
  JitterRandom random = jitter_random_seeded(1);
  // The wait is spread between the 250 ms floor and the delay. With the unit value above, 250 ms +
  // 0.280835 x 750 ms = 460.626288 ms.
  EXPECT_EQ(backoff_jitter(random, 1s), 460'626'288ns);
  // A delay at the floor still moves the generator.
  JitterRandom floor = jitter_random_seeded(1);
  EXPECT_EQ(backoff_jitter(floor, 100ms), 250ms);
  // If the floor skipped the draw, later waits would depend on how short the earlier delays had
  // been.
  EXPECT_NE(floor.state, jitter_random_seeded(1).state);

  const ReconnectPolicy defaults;
  // The bound doubles with each failed attempt until the maximum cuts it: attempt 8 gives 256 s,
  // and attempt 9 would give 512 s but stays at 300 s.
  const long expected[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (std::uint32_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(backoff_bound(defaults, n), std::chrono::seconds(expected[n])) << n;
  }
  // Doubling this many times overflows any integer, so the bound has to be capped before the
  // arithmetic can wrap to a small or negative delay.
  EXPECT_EQ(backoff_bound(defaults, UINT32_MAX), 300s);
  const ReconnectPolicy service{5s, 60s};
  // The same doubling from the service's own policy: 5, 10, 20, 40, then 80 cut to 60.
  const long service_expected[] = {5, 10, 20, 40, 60, 60};
  for (std::uint32_t n = 0; n < std::size(service_expected); ++n) {
    EXPECT_EQ(backoff_bound(service, n), std::chrono::seconds(service_expected[n])) << n;
  }
  for (int i = 0; i < 1000; ++i) {
    const auto wait = backoff_jitter(random, 4s);
    EXPECT_GE(wait, 250ms);
    EXPECT_LE(wait, 4s);
  }
}

// ---- the shared status ----------------------------------------------------------------------

TEST(NotifyStatusTest, ChangesAreAnnouncedOnceAndTheJsonHasItsFiveKeys) {
  // A fixed clock keeps sinceAt constant, so the JSON can be compared as whole text, key order
  // included.
  auto shared = notify_status_new([] { return std::uint64_t{1'800'000'000}; });
  EXPECT_EQ(contracts::json::to_json(notify_state_json(*shared)),
            R"({"connectionId":null,"detail":"starting","generation":null,"sinceAt":1800000000,)"
            R"("state":"starting"})");
  FakeHost host;
  // Of these five calls the second and the fifth repeat what is already set and announce nothing.
  // The third changes only the detail and is still announced. The reason names the state but not
  // the detail, so "notifications.polling" appears twice.
  notify_status_set(*shared, host, NotifyState::Polling, "offline", std::nullopt);
  notify_status_set(*shared, host, NotifyState::Polling, "offline", std::nullopt);
  notify_status_set(*shared, host, NotifyState::Polling, "service busy", std::nullopt);
  notify_status_set(*shared, host, NotifyState::Connected, "", NotifyConnection{4, "c-4"});
  notify_status_set(*shared, host, NotifyState::Connected, "", NotifyConnection{4, "c-4"});
  EXPECT_EQ(host.reasons,
            (std::vector<std::string>{"notifications.polling", "notifications.polling",
                                      "notifications.connected"}));
  EXPECT_EQ(contracts::json::to_json(notify_state_json(*shared)),
            R"({"connectionId":"c-4","detail":"","generation":4,"sinceAt":1800000000,)"
            R"("state":"connected"})");
}

TEST(NotifyStatusTest, DisconnectWaitIsBoundedAndLeavesNoRequestBehind) {
  auto shared = notify_status_new();
  FakeHost host;
  // Not connected: at once, and nothing pending.
  auto start = Clock::now();
  notify_client_disconnect_wait(*shared, 7);
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_FALSE(notify_disconnect_requested(*shared, 7));

  // The wait only waits on a connected client, so the status is set by hand here; it stays
  // Connected for the rest of the test.
  notify_status_set(*shared, host, NotifyState::Connected, "", NotifyConnection{1, "c-1"});
  // The client acknowledges the request of its own generation; another generation's ack wakes
  // the waiter but leaves the request in place.
  std::thread client([&] {
    while (!notify_disconnect_requested(*shared, 7)) std::this_thread::sleep_for(5ms);
    // An acknowledgement for generation 8 must not release a sign-out of generation 7, or the host
    // would go on while the old connection is still open.
    notify_disconnect_ack(*shared, 8);
    EXPECT_TRUE(notify_disconnect_requested(*shared, 7));
    notify_disconnect_ack(*shared, 7);
  });
  start = Clock::now();
  notify_client_disconnect_wait(*shared, 7);
  client.join();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(notify_disconnect_requested(*shared, 7));

  // Nobody acknowledges: the wait ends at its bound and withdraws the request.
  start = Clock::now();
  // The status is still Connected but the client thread has ended, so the 2 second bound is the
  // way out. A request left behind would disconnect a later client of generation 9.
  notify_client_disconnect_wait(*shared, 9);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 2500ms);
  EXPECT_FALSE(notify_disconnect_requested(*shared, 9));
}

// ---- keep-alive and lease under an injected clock -------------------------------------------

class ManualClock final : public NotifyClock {
 public:
  Clock::time_point now() const override { return now_; }
  // Unix time moves with the same clock, in whole seconds, so lease times and keep-alive times
  // pass together. Its start lies between the 2020 and 2999 leases that the tests use.
  std::int64_t unix_now() const override { return 1'800'000'000 + (now_ - start_) / 1s; }
  // Waiting moves the clock instead of sleeping. The interface's methods are const, hence the
  // mutable time.
  void wait_for_wake(NotifyShared&, std::uint64_t, Clock::duration d) const override { now_ += d; }
  void advance(Clock::duration d) const { now_ += d; }

 private:
  Clock::time_point start_{};
  mutable Clock::time_point now_{};
};

// A socket whose reads come from a script; each empty read passes the read time on the clock.
class ScriptedSocket final : public NotifySocket {
 public:
  explicit ScriptedSocket(const ManualClock& clock) : clock_(clock) {}
  NotifyRead read_message(std::chrono::milliseconds within) override {
    // An entry is handed out once it is due by the end of this read's window, and the clock does
    // not move for it. It can therefore arrive early by up to one window, but never late.
    if (!script.empty() && script.front().first <= clock_.now() + within) {
      auto read = std::move(script.front().second);
      script.pop_front();
      return read;
    }
    // With nothing due the whole window passes at once, which lets a minute of silence run in no
    // real time. A read that left the clock alone would make the connection's loop endless.
    clock_.advance(within);
    return {NotifyReadKind::TimedOut, {}};
  }
  bool send_text(std::string_view text) override {
    sent.emplace_back(clock_.now(), std::string(text));
    return true;
  }
  // Code and reason are kept as given; an empty code means that the caller named none.
  void close_and_drain(std::optional<std::uint16_t> code, std::string_view reason) override {
    closes.emplace_back(code, std::string(reason));
  }
  std::deque<std::pair<Clock::time_point, NotifyRead>> script;
  std::vector<std::pair<Clock::time_point, std::string>> sent;
  std::vector<std::pair<std::optional<std::uint16_t>, std::string>> closes;

 private:
  // Held by reference, so the clock must be declared before the socket in each test.
  const ManualClock& clock_;
};

std::string connected_text(std::string_view lease) {
  return R"({"kind":"connected","generation":2,"connectionId":"c-2","leaseExpiresAt":")" +
         std::string(lease) +
         R"(","reconnect":{"initialDelaySeconds":5,"maximumDelaySeconds":60,"jitter":"full"}})";
}

TEST(NotifyConnectionTest, SilenceGetsOnePingAndNoPongEndsTheConnection) {
  ManualClock clock;
  ScriptedSocket socket(clock);
  // The lease lies centuries ahead, so it cannot end the connection before the keep-alive does.
  socket.script.emplace_back(
      clock.now(), NotifyRead{NotifyReadKind::Text, connected_text("2999-01-01T00:00:00Z")});
  // Other messages do not answer a ping.
  socket.script.emplace_back(clock.now() + 60s,
                             NotifyRead{NotifyReadKind::Text, R"({"kind":"x"})"});
  FakeHost host;
  auto shared = notify_status_new();
  ReconnectPolicy policy;
  const auto start = clock.now();
  // On the clock: connected at 0 s, a ping at about 45 s, the unrelated message at about 60 s, and
  // the end at about 75 s. Had that message counted as an answer, the run would have gone on past
  // 75 s.
  const auto run = notify_connection_run(socket, host, *shared, policy, 7, clock);
  EXPECT_EQ(run.outcome, (NotifyOutcome{"no answer to ping", NotifyEndKind::Reconnect, 0s}));
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(socket.sent[0].second, R"({"kind":"ping"})");
  EXPECT_EQ(socket.sent[0].second.size(), 15u);
  // The clock moves in read windows, so the ping falls on the first step at or after 45 s, not
  // exactly on it. The upper limits here and below leave room for such steps.
  EXPECT_GE(socket.sent[0].first - start, 45s);
  EXPECT_LT(socket.sent[0].first - start, 45250ms);
  EXPECT_GE(clock.now() - socket.sent[0].first, 30s);
  EXPECT_LT(clock.now() - socket.sent[0].first, 30500ms);
  EXPECT_TRUE(socket.closes.empty());  // dropped without a close frame
  // The run writes the service's delays into the caller's policy, which began with the defaults of
  // 1 s and 300 s, so that the next back-off uses them.
  EXPECT_EQ(policy.initial_delay, 5s);
  EXPECT_EQ(policy.maximum_delay, 60s);
  // Connecting asks for one Startup sync under the generation passed in; the unrelated message
  // asks for none.
  EXPECT_EQ(host.sync_requests(),
            (std::vector<std::pair<SyncTrigger, std::uint64_t>>{{SyncTrigger::Startup, 7}}));
}

TEST(NotifyConnectionTest, PongsKeepItOpenUntilTheLeaseAndItsGraceEnd) {
  ManualClock clock;
  ScriptedSocket socket(clock);
  // A lease already past still gets its 30 seconds.
  socket.script.emplace_back(
      clock.now(), NotifyRead{NotifyReadKind::Text, connected_text("2020-01-01T00:00:00Z")});
  FakeHost host;
  auto shared = notify_status_new();
  ReconnectPolicy policy;
  const auto start = clock.now();
  // The end comes at about 30 s, before the 45 s of silence that bring a ping, so the script needs
  // no pong.
  const auto run = notify_connection_run(socket, host, *shared, policy, 7, clock);
  EXPECT_EQ(run.outcome, (NotifyOutcome{"lease ended", NotifyEndKind::LeaseEnded, 0s}));
  EXPECT_GE(clock.now() - start, 30s);
  EXPECT_LT(clock.now() - start, 31s);
  ASSERT_EQ(socket.closes.size(), 1u);
  // The lease's end is closed without a status code, unlike the protocol error below.
  EXPECT_EQ(socket.closes[0].first, std::nullopt);

  // No connected message within 15 s.
  ScriptedSocket silent(clock);
  // The clock goes on from the first run, which does no harm because the limits count from each
  // run's own start. The empty script makes every read time out.
  const auto quiet = notify_connection_run(silent, host, *shared, policy, 7, clock);
  EXPECT_EQ(quiet.outcome.text, "protocol error");
  ASSERT_EQ(silent.closes.size(), 1u);
  EXPECT_EQ(silent.closes[0],
            (std::pair<std::optional<std::uint16_t>, std::string>{1008, "protocol_error"}));
}

// ---- the loop over a real WebSocket ---------------------------------------------------------

class NotifyLoopTest : public ::testing::Test {
 protected:
  // This is the token FakeHost starts with, so a test that changes nothing connects at the first
  // attempt.
  void SetUp() override { service_.token_accept("token-1"); }
  // Runs even when an ASSERT has left the test early, so the thread is joined before the members
  // it uses are destroyed.
  void TearDown() override { stop(); }
  void start() {
    auto endpoint = notify_endpoint(service_.address());
    ASSERT_TRUE(endpoint);
    thread_ = std::thread([this, endpoint = *endpoint] {
      notify_client_loop(NotifyClientParts{host_, shared_, endpoint, notify_connector_new(),
                                           notify_system_clock(), 1});
    });
  }
  // The host wakes its waiting client whenever it changes what the client waits on; so do the
  // tests after each change of the fake host.
  void wake() { notify_client_wake(*shared_); }
  // The flag goes first: a client woken before it was set could go back to sleep and leave join()
  // waiting. A second call finds no joinable thread, so a test may call this itself ahead of
  // TearDown.
  void stop() {
    host_.stop = true;
    wake();
    if (thread_.joinable()) thread_.join();
  }
  // Waits are generous: a passing check returns at once, and under a loaded sanitizer run a
  // reconnect's few hundred milliseconds can stretch past five seconds.
  static constexpr Clock::duration kPatience = 30s;
  // Checks until the deadline and once more after it, so a condition that came true during the
  // last sleep still counts.
  template <typename Check>
  bool eventually(Check check, Clock::duration within = kPatience) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (check()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return check();
  }
  bool status_is(NotifyState state, std::string_view detail, Clock::duration within = kPatience) {
    return eventually(
        [&] {
          // State and detail come from one snapshot; read separately, they could belong to two
          // different moments.
          const auto status = notify_status_snapshot(*shared_);
          return status.state == state && status.detail == detail;
        },
        within);
  }
  std::size_t hints() {
    std::size_t n = 0;
    for (const auto& [trigger, g] : host_.sync_requests()) n += trigger == SyncTrigger::Hint;
    return n;
  }

  FakeNotifySocket service_;
  FakeHost host_;
  std::shared_ptr<NotifyShared> shared_ = notify_status_new();
  std::thread thread_;
};

TEST_F(NotifyLoopTest, PushesBecomeSyncRequestsAndClosesFollowTheirReasons) {
  start();
  ASSERT_TRUE(status_is(NotifyState::Connected, ""));
  const auto headers = service_.upgrade_headers();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].at("authorization"), "Bearer token-1");
  EXPECT_EQ(headers[0].at("x-kestrom-protocol"), "1");
  EXPECT_EQ(headers[0].at("sec-websocket-protocol"), "kestrom.notifications.v1");
  // The first request is the Startup one, so hints() is still 0 before the pushes.
  EXPECT_EQ(host_.sync_requests().at(0), std::make_pair(SyncTrigger::Startup, std::uint64_t{7}));

  // The two plain pushes each become a hint. The "group" scope and the missing scope do not, so
  // four messages leave a count of 2.
  service_.push();
  service_.push(R"({"kind":"changes.available","scope":"group"})");
  service_.push(R"({"kind":"changes.available"})");
  service_.push();
  ASSERT_TRUE(eventually([&] { return hints() == 2; }));

  // The service replaces the connection while this host holds its claim: it reconnects.
  service_.close_all("generation_replaced");
  // Both conditions are needed: the second upgrade shows the reconnect, and the single open socket
  // shows that the old connection is gone.
  ASSERT_TRUE(
      eventually([&] { return service_.upgrades_seen() == 2 && service_.open_count() == 1; }));
  ASSERT_TRUE(status_is(NotifyState::Connected, ""));

  // Sign-out: the client closes with "sign_out" and stops for this sign-in generation.
  notify_client_disconnect_wait(*shared_, 7);
  ASSERT_TRUE(status_is(NotifyState::Polling, "signed out"));
  ASSERT_TRUE(eventually([&] { return !service_.client_close_reasons().empty(); }));
  EXPECT_EQ(service_.client_close_reasons().back(), "sign_out");
  // A reconnect can follow after as little as 250 ms, so an unwanted one has time to show before
  // the count is read.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(service_.upgrades_seen(), 2u);

  // A new sign-in generation connects again; a revoked device stops.
  host_.generation = 8;
  wake();
  ASSERT_TRUE(status_is(NotifyState::Connected, ""));
  service_.close_all("revoked");
  ASSERT_TRUE(status_is(NotifyState::Polling, "access revoked"));
  std::this_thread::sleep_for(600ms);
  // The three upgrades are the first connection, the one after the replacement and the one for
  // generation 8; the revocation added none.
  EXPECT_EQ(service_.upgrades_seen(), 3u);
}

// A message of the limit's 4096 bytes is read; one byte more is a protocol fault, which the
// client closes with 1008 "protocol_error" (never the stream's own 1009) and then reconnects.
TEST_F(NotifyLoopTest, AMessageOverTheLimitIsClosedAsAProtocolError) {
  start();
  ASSERT_TRUE(status_is(NotifyState::Connected, ""));
  const std::string head = R"({"kind":"changes.available","scope":"account","pad":")";
  // The head takes 53 bytes and the closing quote and brace take 2, so a size of 4096 needs 4041
  // filler characters. A size below 55 would wrap the unsigned subtraction.
  const auto padded = [&](std::size_t size) {
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  service_.push(padded(4096));
  ASSERT_TRUE(eventually([&] { return hints() == 1; }));
  // Checked before the longer message goes out, so the close seen afterwards can only come from
  // the 4097th byte.
  EXPECT_TRUE(service_.client_close_codes().empty());
  service_.push(padded(4097));
  ASSERT_TRUE(eventually([&] { return !service_.client_close_codes().empty(); }));
  EXPECT_EQ(service_.client_close_codes().back(), 1008);
  EXPECT_EQ(service_.client_close_reasons().back(), "protocol_error");
  // The long message is valid JSON with the right scope, yet it must not be acted on: the count
  // stays at 1.
  EXPECT_EQ(hints(), 1u);
  EXPECT_TRUE(eventually([&] { return service_.upgrades_seen() == 2; }));
}

TEST_F(NotifyLoopTest, RefusedTokensAreRefreshedOnceThenTheClientStops) {
  // The token can be set without the lock because the client's thread is not running yet. The
  // service accepts only "token-1", so the first upgrade is refused and the refreshed token gets
  // in.
  host_.token = "stale";
  host_.refreshed_token = "token-1";
  start();
  ASSERT_TRUE(status_is(NotifyState::Connected, ""));
  {
    const std::lock_guard guard(host_.lock);
    EXPECT_EQ(host_.refreshes, 1);
  }
  stop();

  // No token is accepted here, so the refreshed one is refused as well.
  FakeNotifySocket refusing;
  FakeHost host;
  host.token = "stale";
  host.refreshed_token = "still-stale";
  auto shared = notify_status_new();
  auto endpoint = *notify_endpoint(refusing.address());
  std::thread loop([&] {
    notify_client_loop(NotifyClientParts{host, shared, endpoint, notify_connector_new(),
                                         notify_system_clock(), 1});
  });
  const auto deadline = Clock::now() + 30s;
  // This part waits without ASSERT, because leaving the test with the loop's thread unjoined would
  // end the process. The results are checked after the join.
  while (Clock::now() < deadline && notify_status_snapshot(*shared).detail != "sign in again") {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(600ms);
  host.stop = true;
  notify_client_wake(*shared);
  loop.join();
  EXPECT_EQ(notify_status_snapshot(*shared).detail, "sign in again");
  EXPECT_EQ(notify_status_snapshot(*shared).state, NotifyState::Polling);
  // One upgrade with "stale" and one with "still-stale". A third would mean that the client
  // refreshes again and again against a service that keeps saying no.
  EXPECT_EQ(refusing.upgrades_seen(), 2u);
}

TEST_F(NotifyLoopTest, BusyServiceIsRetriedAfterItsRetryAfterAndPreconditionsHoldTheClient) {
  host_.signed_in = false;
  start();
  ASSERT_TRUE(status_is(NotifyState::Starting, "signed out"));
  host_.signed_in = true;
  host_.live = false;
  wake();
  // Signed in but not scheduling is the next reason to wait. Neither reason may cost an upgrade,
  // which the count of 0 confirms.
  ASSERT_TRUE(status_is(NotifyState::Starting, "not scheduling"));
  EXPECT_EQ(service_.upgrades_seen(), 0u);

  // One upgrade is refused with a wait of 1 second. This is set up before the client may go, or it
  // could connect before the refusal is in place.
  service_.upgrades_refuse(503, "1", 1);
  host_.live = true;
  wake();
  ASSERT_TRUE(status_is(NotifyState::Polling, "service busy"));
  // The time is taken when the test sees the status, somewhat after the refusal itself, so the
  // limit below is 700 ms and not the full second.
  const auto refused_at = Clock::now();
  ASSERT_TRUE(status_is(NotifyState::Connected, ""));
  EXPECT_GE(Clock::now() - refused_at, 700ms);

  // Pausing while connected closes without a reason and waits in "starting".
  host_.live = false;
  // There is no wake() here, unlike above: a connected client has to notice the pause without
  // being woken.
  ASSERT_TRUE(status_is(NotifyState::Starting, "not scheduling"));
  ASSERT_TRUE(eventually([&] { return service_.open_count() == 0; }));
  stop();

  FakeNotifySocket absent;
  // Five refusals are ready although one is expected, so that further attempts would be refused
  // too and show in the count.
  absent.upgrades_refuse(404, std::nullopt, 5);
  FakeHost host;
  auto shared = notify_status_new();
  auto endpoint = *notify_endpoint(absent.address());
  std::thread loop([&] {
    notify_client_loop(NotifyClientParts{host, shared, endpoint, notify_connector_new(),
                                         notify_system_clock(), 1});
  });
  std::this_thread::sleep_for(800ms);
  host.stop = true;
  notify_client_wake(*shared);
  loop.join();
  EXPECT_EQ(notify_status_snapshot(*shared).detail, "not offered");
  EXPECT_EQ(absent.upgrades_seen(), 1u);
  // After the 404 the client asks the host about the service once. The fake host answers Offered,
  // and still no second upgrade follows during the 800 ms.
  EXPECT_EQ(host.configuration_reads, 1);
}

// An idle host costs nothing: a client with nothing to do looks at the host once and sleeps until
// the host wakes it, whatever it waits for; a wake-up is acted on at once, a stop included.
TEST_F(NotifyLoopTest, AWaitingClientSleepsUntilTheHostWakesIt) {
  host_.signed_in = false;
  start();
  ASSERT_TRUE(status_is(NotifyState::Starting, "signed out"));
  const int looked = host_.account_reads;
  std::this_thread::sleep_for(1200ms);
  // One more read is allowed, since the client may have been in the middle of a look when the
  // count was taken.
  EXPECT_LE(host_.account_reads - looked, 1);

  host_.signed_in = true;
  wake();
  // The limit is 1 s instead of the usual 30 s, so a client that slept on and looked again only
  // much later would fail.
  ASSERT_TRUE(status_is(NotifyState::Connected, "", 1s));
  notify_client_disconnect_wait(*shared_, 7);
  ASSERT_TRUE(status_is(NotifyState::Polling, "signed out"));
  // The same check for a client that has stopped after a sign-out: it sleeps too, and does not
  // keep asking whether the sign-in has changed.
  const int stopped = host_.account_reads;
  std::this_thread::sleep_for(1200ms);
  EXPECT_LE(host_.account_reads - stopped, 1);

  const auto stopping = Clock::now();
  // The client is asleep at this point, so a quick join shows that the wake-up reaches it and that
  // it looks at the stop flag first thing.
  stop();
  EXPECT_LT(Clock::now() - stopping, 1s);
}

// The client's own thread, named for process listings, over an issuer's endpoint.
TEST(NotifyStart, TheNamedThreadConnectsAndABadIssuerIsRefused) {
  FakeNotifySocket service;
  service.token_accept("token-1");
  auto host = std::make_shared<FakeHost>();
  auto shared = notify_status_new();
  auto thread = notify_client_start(host, shared, service.address());
  ASSERT_TRUE(thread);
  bool named = false;
  for (int i = 0; i < 500 && !named; ++i) {
    // On Linux each thread of the process has a directory here whose comm file holds its name, at
    // most 15 characters; "kestrom-notify" has 14. The search is repeated because a new thread may
    // not have its name yet. A thread that ends meanwhile reads as an empty name and does not
    // match.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == "kestrom-notify";
    }
    if (!named) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(named);
  for (int i = 0; i < 500 && notify_status_snapshot(*shared).state != NotifyState::Connected; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(notify_status_snapshot(*shared).state, NotifyState::Connected);
  host->stop = true;
  notify_client_wake(*shared);
  thread->join();

  // The issuer is refused with an error instead of a thread, so there is nothing to join.
  const auto refused = notify_client_start(host, shared, "http://example.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "plain WebSockets only to a loopback origin");
}

// The host's own side: the scheduler receives the client's requests under the sign-in
// generation, a pause stops the notifications, and without a kept credential the client waits
// signed out without traffic. Last in this file: the stop it ends with is the process's.
TEST(NotifyHostState, RequestsReachTheSchedulerAndNoCredentialMeansSignedOut) {
  auto state = testing::host_state_new();
  state->session_generation = 3;
  auto host = notify_host_of(*state, nullptr, nullptr);
  host->sync_request(SyncTrigger::Hint, 2);  // an old sign-in's: dropped
  EXPECT_FALSE(state->scheduler.pending_run);
  // Only the current generation's request gets through. The refused one above left nothing
  // pending, so this one sets both the trigger and the generation.
  host->sync_request(SyncTrigger::Hint, 3);
  ASSERT_TRUE(state->scheduler.pending_run);
  EXPECT_EQ(state->scheduler.pending_run->trigger, SyncTrigger::Hint);
  EXPECT_EQ(state->scheduler.pending_run->generation, 3u);
  EXPECT_TRUE(host->notifications_live());
  // The host object reads the state at each call, so the pause shows at once without making a new
  // one.
  state->user_paused = true;
  EXPECT_FALSE(host->notifications_live());
  EXPECT_EQ(host->account_id(), std::nullopt);
  EXPECT_EQ(host->service_configuration(), ServiceOffer::Unreachable);
  EXPECT_TRUE(host->claim_held());
  // A library in use elsewhere takes the claim away, which is what decides between reconnecting
  // and stopping when the service replaces a connection.
  state->library_in_use = true;
  EXPECT_FALSE(host->claim_held());

  // The pause is lifted so that the missing sign-in is what the client waits for.
  state->user_paused = false;
  FakeNotifySocket service;
  auto shared = notify_status_new();
  // The loop works on the host and its state by reference, so both must stay alive until the join
  // below.
  std::thread loop([&] {
    notify_client_loop(NotifyClientParts{*host, shared, *notify_endpoint(service.address()),
                                         notify_connector_new(), notify_system_clock(), 1});
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(notify_status_snapshot(*shared).detail, "signed out");
  EXPECT_EQ(service.upgrades_seen(), 0u);
  // This host has no stop flag of its own to set, as FakeHost has. As there, the stop comes before
  // the wake-up, so that the woken client sees it.
  stop_request();
  notify_client_wake(*shared);
  loop.join();
}

}  // namespace
}  // namespace kestrom::host
