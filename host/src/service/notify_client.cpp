// The change-notification client's thread: when to connect, with which token, how long to wait
// between attempts, and the exchange on an open connection. It never syncs anything itself (it
// asks the scheduler through sync_request) and never ends on an error: only the host's stop ends
// it. An open connection is looked at every 250 ms pass; between connections the client sleeps
// until the host wakes it (a sign-in, pause, scheduling or handover change, the host's stop) or
// its next deadline (a retry, a configuration check) comes, so an idle host never wakes for it.
#include <fmt/format.h>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/platform/process.hpp"
#include "service/notify.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The read timeout of one pass. It bounds how long a blocked read can delay the checks for a stop,
// a sign-out, the lease end and the ping, which are made between reads.
constexpr auto kPass = 250ms;
constexpr auto kFirstMessageWithin = 15s;
constexpr auto kPingAfterSilence = 45s;
constexpr auto kPingSpacing = 30s;
// Counted from the ping, not from the last message. If the last message came at 0 s, the ping goes
// out at about 45 s and the connection is given up just after 75 s unless a pong has come.
constexpr auto kPongWithin = 30s;
constexpr auto kLeaseGrace = 30s;
// About ten years, 316,224,000 s. In nanoseconds that is about 3.2e17, well below the 9.2e18 limit
// of a signed 64-bit count, which leaves room to add the clock's present value and the grace.
constexpr std::chrono::seconds kLongestLease{10LL * 366 * 24 * 3600};
// A connection must last this long before the back-off starts over. One that opens and falls at
// once keeps its attempt count, so the waits go on growing.
constexpr auto kResetAfterOpen = 60s;
constexpr auto kConfigRecheck = 60s;
constexpr auto kConfigRecheckNotOffered = 900s;
// The longest idle wait: a change that reached the client without a wake-up is still seen.
constexpr auto kLongestWait = 60s;

// Two clocks are needed: deadlines and waits run on the monotonic one, while the lease end arrives
// as a calendar time and can be compared only with the system clock.
class SystemNotifyClock final : public NotifyClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::int64_t unix_now() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void wait_for_wake(NotifyShared& shared, std::uint64_t seen,
                     Clock::duration longest) const override {
    notify_wake_wait(shared, seen, longest);
  }
};

// The retry time stays empty; the client loop reads it for the Retry kind only.
NotifyOutcome ended(std::string_view text, NotifyEndKind end) {
  return NotifyOutcome{std::string(text), end, {}};
}

// The detail goes to the log alone, while the status gets the general protocol error text. 1008 is
// the WebSocket close code for a policy violation. The end is Reconnect, so a service that keeps
// sending bad messages is met with growing waits.
NotifyOutcome protocol_error_close(NotifySocket& socket, std::string_view detail) {
  notify_log(fmt::format(fmt::runtime(texts::kNotifyLogProtocolError), fmt::arg("detail", detail)));
  socket.close_and_drain(1008, "protocol_error");
  return ended(texts::kNotifyProtocolError, NotifyEndKind::Reconnect);
}

// The read errors of both phases.
NotifyOutcome read_error_outcome(NotifySocket& socket, const NotifyRead& read) {
  switch (read.kind) {
    case NotifyReadKind::Oversized:
      return protocol_error_close(socket, texts::kNotifyOversized);
    case NotifyReadKind::Malformed:
      return protocol_error_close(socket, texts::kNotifyMalformedFrame);
    case NotifyReadKind::IoError:
    case NotifyReadKind::OtherError:
      notify_log(fmt::format(fmt::runtime(texts::kNotifyLogConnectionLost),
                             fmt::arg("detail", read.text)));
      break;
    default:
      break;  // a connection already closed is not logged
  }
  return ended(texts::kNotifyLost, NotifyEndKind::Reconnect);
}

// The account itself is not compared here; a changed sign-in is noticed by its generation. When
// this turns false the connection ends as Quiet, and the next pass of the client loop finds out
// which condition failed and shows the status for it.
bool connection_still_wanted(NotifyHost& host, std::uint64_t generation) {
  return !host.stop_requested() && host.notifications_live() &&
         host.session_generation() == generation && host.handover_idle();
}

}  // namespace

const NotifyClock& notify_system_clock() {
  // Built on first use and kept until the program exits, so the client thread can hold the
  // reference for as long as it runs.
  static const SystemNotifyClock clock;
  return clock;
}

// Runs one open connection to its end, in two phases: waiting for the "connected" message, then
// serving messages. It blocks the client thread until then. `policy` belongs to the caller and is
// replaced only after a valid "connected" message, so a connection that fails earlier leaves the
// former delays in force.
NotifyConnectionRun notify_connection_run(NotifySocket& socket, NotifyHost& host,
                                          NotifyShared& shared, ReconnectPolicy& policy,
                                          std::uint64_t generation, const NotifyClock& clock) {
  const auto opened = clock.now();
  // The outcome is built before the clock is read here, so the reported time includes whatever
  // closing the socket took.
  auto done = [&](NotifyOutcome outcome) {
    return NotifyConnectionRun{std::move(outcome), clock.now() - opened};
  };
  std::optional<ConnectedMessage> connected;
  // First phase: the service's "connected" message within 15 s.
  while (!connected) {
    if (clock.now() - opened > kFirstMessageWithin) {
      return done(protocol_error_close(socket, texts::kNotifyNoConnectedMessage));
    }
    if (!connection_still_wanted(host, generation)) {
      // Closed without a status code and reported as Quiet: the end was this host's own choice, so
      // it causes no back-off and no log line from the loop.
      socket.close_and_drain(std::nullopt, "");
      return done(ended("", NotifyEndKind::Quiet));
    }
    const NotifyRead read = socket.read_message(kPass);
    switch (read.kind) {
      case NotifyReadKind::TimedOut:
        // Silence is no error yet; the next turn tests the 15 s limit and the host's wishes again.
        continue;
      case NotifyReadKind::Binary:
        return done(protocol_error_close(socket, texts::kNotifyBinaryFrame));
      case NotifyReadKind::Closed:
        return done(close_reason_outcome(read.text, host));
      case NotifyReadKind::Text:
        connected = connected_message_parse(read.text);
        if (!connected) return done(protocol_error_close(socket, texts::kNotifyNotConnectedFirst));
        break;
      default:
        return done(read_error_outcome(socket, read));
    }
  }
  // Written through to the loop's own policy, so the service's delays govern the waits after this
  // connection and stay until another "connected" message replaces them.
  policy = connected->policy;
  notify_log(fmt::format(fmt::runtime(texts::kNotifyLogConnected),
                         fmt::arg("id", connected->connection_id),
                         fmt::arg("generation", connected->generation)));
  notify_status_set(shared, host, NotifyState::Connected, "",
                    NotifyConnection{connected->generation, connected->connection_id});
  // The catch-up cycle after connecting, under the sign-in generation.
  host.sync_request(SyncTrigger::Startup, generation);
  // Capped, so a lease centuries away cannot overflow the monotonic clock's nanoseconds.
  const auto lease_left = std::chrono::seconds(std::clamp<std::int64_t>(
      connected->lease_expires_at - clock.unix_now(), 0, kLongestLease.count()));
  // Fixed once on the monotonic clock, so a later change of the system time does not move it. A
  // lease with 600 s left gives a deadline 630 s away; one already past is raised to 0 and still
  // gets the 30 s grace.
  const auto lease_deadline = clock.now() + lease_left + kLeaseGrace;
  auto last_received = clock.now();
  // A ping waits for its answer while `ping_outstanding`; none was sent while `ping_sent` is
  // false. (Plain values: gcc 12 misreads optional time points as uninitialised.)
  bool ping_outstanding = false;
  bool ping_sent = false;
  Clock::time_point last_ping{};

  for (;;) {
    // Tested before connection_still_wanted: a sign-out that has also changed the generation would
    // otherwise end as Quiet, without the "sign_out" close and without the acknowledgement.
    if (notify_disconnect_requested(shared, generation)) {
      socket.close_and_drain(1000, "sign_out");
      // Given only after the close has been sent and drained, so whoever sees the acknowledgement
      // knows that this step is over.
      notify_disconnect_ack(shared, generation);
      return done(ended(texts::kNotifySignedOut, NotifyEndKind::Stopped));
    }
    if (!connection_still_wanted(host, generation)) {
      socket.close_and_drain(std::nullopt, "");
      return done(ended("", NotifyEndKind::Quiet));
    }
    // One reading serves the lease and ping tests of this pass, so they judge the same moment.
    const auto now = clock.now();
    if (now >= lease_deadline) {
      socket.close_and_drain(std::nullopt, "");
      return done(ended(texts::kNotifyLeaseEnded, NotifyEndKind::LeaseEnded));
    }
    if (ping_outstanding && now - last_ping > kPongWithin) {
      // Dropped without a close frame: the other end no longer answers.
      return done(ended(texts::kNotifyNoPong, NotifyEndKind::Reconnect));
    }
    // No second ping goes out while one is unanswered; that case is left to the pong limit above.
    if (!ping_outstanding && now - last_received >= kPingAfterSilence &&
        (!ping_sent || now - last_ping >= kPingSpacing)) {
      if (!socket.send_text(kNotifyPing))
        return done(ended(texts::kNotifyLost, NotifyEndKind::Reconnect));
      last_ping = now;
      ping_sent = true;
      ping_outstanding = true;
    }
    const NotifyRead read = socket.read_message(kPass);
    // Must come before the next line: a timeout is not a received message, and counting it as one
    // would keep the silence from ever reaching 45 s.
    if (read.kind == NotifyReadKind::TimedOut) continue;
    last_received = clock.now();
    switch (read.kind) {
      case NotifyReadKind::Text: {
        auto message = contracts::json::value_from_json(read.text);
        if (!message) return done(protocol_error_close(socket, texts::kNotifyMalformedJson));
        if (!message->is_object())
          return done(protocol_error_close(socket, texts::kNotifyNotObject));
        const auto* kind = message->find("kind");
        // An object without a string "kind" is ignored, and so is a kind not named below. Only
        // text that is no JSON, or JSON that is no object, ends the connection.
        if (kind == nullptr || !kind->is_string()) break;
        if (kind->as_string() == "pong") {
          // Only a pong settles the ping. Other messages renew last_received but leave the pong
          // limit running.
          ping_outstanding = false;
        } else if (kind->as_string() == "changes.available") {
          const auto* scope = message->find("scope");
          if (scope != nullptr && scope->is_string() && scope->as_string() == "account") {
            // The message only prompts a sync and carries no changes itself. The generation goes
            // along, so the request is tied to the sign-in this connection was opened for.
            host.sync_request(SyncTrigger::Hint, generation);
          }
        }
        // Leaves the switch only; the connection goes on with the next pass.
        break;
      }
      case NotifyReadKind::Binary:
        return done(protocol_error_close(socket, texts::kNotifyBinaryFrame));
      case NotifyReadKind::Closed:
        return done(close_reason_outcome(read.text, host));
      default:
        return done(read_error_outcome(socket, read));
    }
  }
}

// Each pass goes through the gates in order: signed in, scheduling, no handover, not stopped,
// service offered, retry time reached. The first gate that is shut sets the status, waits and
// starts the pass again from the top, so after a wake-up nothing learnt earlier about the host is
// relied on. Only when all are open is one connection attempt made.
void notify_client_loop(NotifyClientParts parts) {
  NotifyHost& host = parts.host;
  NotifyShared& shared = *parts.shared;
  const NotifyClock& clock = parts.clock;
  ReconnectPolicy policy;
  // Absent while at their least value.
  constexpr Clock::time_point kNone = Clock::time_point::min();
  Clock::time_point retry_at = kNone;
  bool offered = false;
  // Absent at first, so the configuration is asked before the first attempt.
  Clock::time_point config_check_at = kNone;
  std::string detail;
  JitterRandom random = jitter_random_seeded(parts.seed);
  std::uint32_t attempt = 0;
  std::uint64_t generation = host.session_generation();
  // Set when an attempt ended as Stopped. It holds only for the sign-in in stop_generation; a
  // different generation clears it.
  std::optional<std::string> stop_text;
  std::uint64_t stop_generation = 0;

  // Taken at the top of each pass, before anything is looked at: a change made after the look
  // wakes the wait that follows it.
  std::uint64_t seen = 0;
  // Waits until `until` (none: until woken), or a wake-up.
  auto wait_until = [&](NotifyState state, std::string_view text, Clock::time_point until) {
    notify_status_set(shared, host, state, text, std::nullopt);
    Clock::duration longest = kLongestWait;
    if (until != kNone)
      longest = std::clamp<Clock::duration>(until - clock.now(), {}, kLongestWait);
    // A deadline already past gives zero and no wait at all; the caller's `continue` then acts on
    // it at once.
    if (longest > Clock::duration::zero()) clock.wait_for_wake(shared, seen, longest);
  };
  auto wait = [&](NotifyState state, std::string_view text) { wait_until(state, text, kNone); };
  while (!host.stop_requested()) {
    seen = notify_wake_count(shared);
    const auto ids = host.account_id();
    if (!ids) {
      wait(NotifyState::Starting, texts::kNotifySignedOut);
      continue;
    }
    if (!host.notifications_live()) {
      wait(NotifyState::Starting, texts::kNotifyNotScheduling);
      continue;
    }
    if (!host.handover_idle()) {
      wait(NotifyState::Starting, texts::kNotifyHandover);
      continue;
    }
    const std::uint64_t g = host.session_generation();
    // The service's offer and its next check time are kept, since they do not depend on who is
    // signed in.
    if (g != generation) {
      // A new sign-in: nothing of the old one's back-off or stop carries over.
      generation = g;
      attempt = 0;
      retry_at = kNone;
    }
    if (stop_text) {
      if (stop_generation == g) {
        wait(NotifyState::Polling, *stop_text);
        continue;
      }
      stop_text.reset();
    }
    if (config_check_at == kNone || clock.now() >= config_check_at) {
      switch (host.service_configuration()) {
        case ServiceOffer::NotOffered:
          offered = false;
          detail = std::string(texts::kNotifyNotOffered);
          config_check_at = clock.now() + kConfigRecheckNotOffered;
          break;
        case ServiceOffer::Unreachable:
          offered = false;
          detail = std::string(texts::kNotifyUnreachable);
          config_check_at = clock.now() + kConfigRecheck;
          break;
        case ServiceOffer::Offered:
          offered = true;
          // `detail` is left alone here, so a pending retry goes on showing the reason of the last
          // failed attempt.
          config_check_at = clock.now() + kConfigRecheck;
          break;
      }
    }
    if (!offered) {
      wait_until(NotifyState::Polling, detail, config_check_at);
      continue;
    }
    if (retry_at != kNone) {
      if (clock.now() < retry_at) {
        // The earlier of the two deadlines counts. With a retry 300 s away and a check 60 s away,
        // the client wakes after 60 s, asks the configuration again and goes back to waiting; a
        // service found no longer offered stops the retry at the gate above.
        wait_until(NotifyState::Polling, detail, std::min(retry_at, config_check_at));
        continue;
      }
      retry_at = kNone;
    }
    notify_status_set(shared, host, NotifyState::Connecting, "", std::nullopt);

    NotifyOutcome outcome;
    // Takes the socket over, so it is released before the pause begins. The attempt count is
    // cleared before the switch below uses it: after a connection of 60 s or more, a Reconnect
    // starts again from the shortest bound.
    auto run_on = [&](std::unique_ptr<NotifySocket> socket) {
      const auto run = notify_connection_run(*socket, host, shared, policy, g, clock);
      if (run.open_for >= kResetAfterOpen) attempt = 0;
      return run.outcome;
    };
    auto creds = host.session_current(*ids);
    if (!creds) {
      outcome = credentials_error_outcome(creds.error());
    } else if (creds->account != ids->account || creds->device != ids->device) {
      // The sign-in changed between the two calls. The next pass reads the new identity instead of
      // connecting with mixed ones.
      outcome = ended("", NotifyEndKind::Quiet);
    } else if (auto socket = parts.connector->notify_connect(parts.endpoint, creds->access_token);
               socket) {
      outcome = run_on(std::move(*socket));
    } else if (socket.error().kind == ConnectFailure::Kind::HttpStatus &&
               socket.error().status == 401) {
      // The token was refused: a newer one when another thread already replaced it, else a
      // refreshed one, and one more attempt.
      if (host.session_generation() != g) {
        outcome = ended("", NotifyEndKind::Quiet);
      } else {
        auto again = host.session_current(*ids);
        // Refreshed only if the stored token is still the refused one. If another thread has
        // replaced it, the newer token is used as it is.
        if (again && again->access_token == creds->access_token) again = host.session_refresh(*ids);
        if (!again) {
          outcome = credentials_error_outcome(again.error());
        } else if (again->account != creds->account || again->device != creds->device ||
                   host.session_generation() != g) {
          outcome = ended("", NotifyEndKind::Quiet);
        } else if (auto second =
                       parts.connector->notify_connect(parts.endpoint, again->access_token);
                   second) {
          outcome = run_on(std::move(*second));
        } else if (second.error().kind == ConnectFailure::Kind::HttpStatus &&
                   second.error().status == 401) {
          // A second 401, now with another token, is final for this sign-in: the client waits for
          // a new generation rather than refreshing in a loop.
          outcome = ended(texts::kNotifySignInAgain, NotifyEndKind::Stopped);
        } else {
          outcome = handshake_error_outcome(second.error());
        }
      }
    } else {
      outcome = handshake_error_outcome(socket.error());
    }

    // Stays empty for ends that have no retry time: NotOffered waits for the configuration check,
    // Stopped for a new sign-in, and Quiet goes straight to the next pass.
    std::optional<std::chrono::nanoseconds> pause;
    switch (outcome.end) {
      case NotifyEndKind::Reconnect: {
        // The bound uses the count before it is raised, so the first failure draws from the
        // initial delay itself.
        pause = backoff_jitter(random, backoff_bound(policy, attempt));
        // Held at the largest value, since wrapping to 0 would bring back the shortest waits.
        if (attempt != UINT32_MAX) ++attempt;
        break;
      }
      case NotifyEndKind::LeaseEnded:
        // A lease that ran out is no failure: the attempt count is neither used nor raised.
        pause = backoff_jitter(random, policy.initial_delay);
        break;
      case NotifyEndKind::RateLimited:
        pause = policy.maximum_delay;
        break;
      case NotifyEndKind::Retry:
        pause = outcome.retry;
        break;
      case NotifyEndKind::NotOffered:
        offered = false;
        config_check_at = clock.now() + kConfigRecheckNotOffered;
        detail = outcome.text;
        notify_log(
            fmt::format(fmt::runtime(texts::kNotifyLogPolling), fmt::arg("text", outcome.text)));
        break;
      case NotifyEndKind::Stopped:
        stop_text = outcome.text;
        stop_generation = g;
        notify_log(fmt::format(fmt::runtime(texts::kNotifyLogNotReconnecting),
                               fmt::arg("text", outcome.text)));
        break;
      case NotifyEndKind::Quiet:
        break;
    }
    if (pause) {
      retry_at = clock.now() + std::chrono::duration_cast<Clock::duration>(*pause);
      detail = outcome.text;
      notify_log(fmt::format(
          fmt::runtime(texts::kNotifyLogReconnecting), fmt::arg("text", outcome.text),
          fmt::arg("ms", std::chrono::duration_cast<std::chrono::milliseconds>(*pause).count())));
    }
  }
}

namespace {

// The notification thread: named, then the client's loop until it ends.
void notify_thread_main(std::shared_ptr<NotifyHost> host, std::shared_ptr<NotifyShared> shared,
                        NotifyEndpoint endpoint, std::uint64_t seed) {
  platform::current_thread_name_set("kestrom-notify");
  // The parts hold the host by reference; the `host` parameter of this function keeps it alive
  // until the loop has returned.
  notify_client_loop(NotifyClientParts{*host, std::move(shared), std::move(endpoint),
                                       notify_connector_new(), notify_system_clock(), seed});
}

}  // namespace

// Fails when the issuer gives no usable endpoint or the thread cannot be created. On success the
// caller owns a running thread and must join it before the object is destroyed, as a std::thread
// still joinable then ends the process. The loop returns only once the host reports a stop, so
// that must be set before joining.
Result<std::thread, HostError> notify_client_start(std::shared_ptr<NotifyHost> host,
                                                   std::shared_ptr<NotifyShared> shared,
                                                   std::string_view issuer) {
  KESTROM_TRY_ASSIGN(auto endpoint, notify_endpoint(issuer));
  // Random for each start, so hosts that lose the service at the same moment do not all come back
  // in step.
  std::uint64_t seed = 0;
  contracts::system_random().fill(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  try {
    return std::thread(notify_thread_main, std::move(host), std::move(shared), std::move(endpoint),
                       seed);
  } catch (const std::system_error&) {
    return unexpected(host_error(texts::kInternal, texts::kNotifySpawnFailed));
  }
}

}  // namespace kestrom::host
