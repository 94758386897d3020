// The change-notification client: one WebSocket to the hosted service per signed-in host, so a
// change made on another computer starts a sync cycle here within seconds. The status that other
// threads see and the sign-out handshake (NotifyShared), the wire rules of one connection (the
// endpoint, the outcome tables, the "connected" message, the back-off and its jitter), the socket
// behind an interface (its Beast implementation stays in notify_socket.cpp, slow to compile),
// and the loop of the "kestrom-notify" thread.
//
// Locks: NotifyShared's status lock, its disconnect lock and its wake lock are never held
// together; the status.changed event goes out after the status lock is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/host/host_state.hpp"

namespace kestrom::host {

// ---- what the client asks of the host --------------------------------------------------------

enum class ServiceOffer : std::uint8_t { Offered, NotOffered, Unreachable };

// The host's side, safe to call from the notification thread while other threads run.
class NotifyHost {
 public:
  virtual ~NotifyHost() = default;
  virtual std::uint64_t session_generation() const = 0;
  // The signed-in account and device; none while signed out or the credential store is locked.
  virtual std::optional<core::AccountIdentity> account_id() = 0;
  virtual Result<core::ServiceCredentials, core::SyncError> session_current(
      const core::AccountIdentity& ids) = 0;
  virtual Result<core::ServiceCredentials, core::SyncError> session_refresh(
      const core::AccountIdentity& ids) = 0;
  // Whether the service configuration lists "change_notifications".
  virtual ServiceOffer service_configuration() = 0;
  // False while sync is paused or no scheduler runs.
  virtual bool notifications_live() const = 0;
  // False while an engine handover is under way.
  virtual bool handover_idle() const = 0;
  virtual bool claim_held() const = 0;
  // Asks the scheduler for a sync cycle; the answer is not needed.
  virtual void sync_request(SyncTrigger trigger, std::uint64_t generation) = 0;
  virtual bool stop_requested() const = 0;
  // Emits status.changed with the reason.
  virtual void status_changed(std::string_view reason) = 0;
};

class HostCredentials;
// Over the host's state; `credentials` none while the host keeps none (the client then waits,
// signed out); `configuration` tells whether the service offers notifications (unreachable
// without one).
std::shared_ptr<NotifyHost> notify_host_of(HostState& state,
                                           std::shared_ptr<HostCredentials> credentials,
                                           std::function<ServiceOffer()> configuration);

// ---- the shared status -----------------------------------------------------------------------

enum class NotifyState : std::uint8_t { Starting = 0, Connecting = 1, Connected = 2, Polling = 3 };
std::string_view notify_state_name(NotifyState state);

struct NotifyConnection {
  std::uint64_t generation = 0;
  std::string connection_id;
  friend bool operator==(const NotifyConnection&, const NotifyConnection&) = default;
};

struct NotifyStatus {
  NotifyState state = NotifyState::Starting;
  std::string detail;
  std::optional<NotifyConnection> connection;
  std::uint64_t since_at = 0;
};

struct NotifyShared {
  std::mutex status_lock;
  NotifyStatus status;
  std::mutex disconnect_lock;
  std::optional<std::uint64_t> disconnect;
  std::condition_variable disconnected;
  // Counts the host's changes that may end a wait of the client (sign-in, pause, scheduling,
  // handover, stop), so that a client with nothing to do sleeps instead of looking every pass.
  std::mutex wake_lock;
  std::uint64_t wakes = 0;
  std::condition_variable woken;
  // Unix seconds now; replaced by tests.
  std::function<std::uint64_t()> unix_now;
};

std::shared_ptr<NotifyShared> notify_status_new(std::function<std::uint64_t()> unix_now = nullptr);
void notify_status_set(NotifyShared& shared, NotifyHost& host, NotifyState state,
                       std::string_view detail, std::optional<NotifyConnection> connection);
NotifyStatus notify_status_snapshot(NotifyShared& shared);
// {"connectionId","detail","generation","sinceAt","state"}: "notifications" of status.snapshot.
contracts::json::Value notify_state_json(NotifyShared& shared);
// Asks the client to close the connection of `generation` with "sign_out" and waits for it, two
// seconds at most; at once when the client is not connected.
void notify_client_disconnect_wait(
    NotifyShared& shared, std::uint64_t generation,
    std::chrono::steady_clock::duration longest = std::chrono::seconds(2));
bool notify_disconnect_requested(NotifyShared& shared, std::uint64_t generation);
void notify_disconnect_ack(NotifyShared& shared, std::uint64_t generation);
// The host changed something the client may wait on: a waiting client looks again at once.
void notify_client_wake(NotifyShared& shared);
std::uint64_t notify_wake_count(NotifyShared& shared);
// Blocks until a wake-up after `seen` or for `longest`, whichever comes first.
void notify_wake_wait(NotifyShared& shared, std::uint64_t seen,
                      std::chrono::steady_clock::duration longest);
// "host {pid}: notifications: {message}" on standard error.
void notify_log(std::string_view message);

// ---- the wire rules --------------------------------------------------------------------------

struct NotifyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string url;
  std::string target;  // the path part of `url`
  friend bool operator==(const NotifyEndpoint&, const NotifyEndpoint&) = default;
};
// The issuer must be https, or http on a loopback host; refused otherwise.
Result<NotifyEndpoint, HostError> notify_endpoint(std::string_view issuer);

struct ReconnectPolicy {
  std::chrono::seconds initial_delay{1};
  std::chrono::seconds maximum_delay{300};
};

enum class NotifyEndKind : std::uint8_t {
  Retry,
  Reconnect,
  LeaseEnded,
  RateLimited,
  NotOffered,
  Stopped,
  Quiet
};
struct NotifyOutcome {
  std::string text;
  NotifyEndKind end = NotifyEndKind::Quiet;
  std::chrono::seconds retry{0};  // of Retry
  friend bool operator==(const NotifyOutcome&, const NotifyOutcome&) = default;
};

struct ConnectFailure {
  enum class Kind : std::uint8_t { HttpStatus, Message, Fixed };
  Kind kind = Kind::Fixed;
  int status = 0;
  std::optional<std::uint64_t> retry_after;
  std::string text;
};

// The "retry-after" value in delta seconds clamped to 1..3600; none for a date or junk.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);
// Logs what the table says and gives the outcome (a first 401 is the loop's own).
NotifyOutcome handshake_error_outcome(const ConnectFailure& failure);
NotifyOutcome close_reason_outcome(std::string_view reason, NotifyHost& host);
NotifyOutcome credentials_error_outcome(const core::SyncError& error);

// The accepted first message.
struct ConnectedMessage {
  std::uint64_t generation = 0;
  std::string connection_id;
  std::int64_t lease_expires_at = 0;
  ReconnectPolicy policy;
};
std::optional<ConnectedMessage> connected_message_parse(std::string_view text);

inline constexpr std::string_view kNotifyPing = R"({"kind":"ping"})";

// xorshift64* with a state that is never zero.
struct JitterRandom {
  std::uint64_t state = 1;
  double next_unit();
};
JitterRandom jitter_random_seeded(std::uint64_t seed);
std::chrono::nanoseconds backoff_jitter(JitterRandom& random, std::chrono::nanoseconds delay);
// initial × 2^min(attempt, 20), capped at the maximum.
std::chrono::nanoseconds backoff_bound(const ReconnectPolicy& policy, std::uint32_t attempt);

// ---- the socket ------------------------------------------------------------------------------

enum class NotifyReadKind : std::uint8_t {
  Text,
  Binary,
  Closed,      // the service's close frame; `text` is its reason
  TimedOut,    // nothing within the read time
  Oversized,   // above the 4096-byte limit
  Malformed,   // framing, protocol or UTF-8 violation
  IoError,     // `text` is the error's kind name
  OtherError,  // `text` is the error's own text
  Gone,        // the connection was already closed
};
struct NotifyRead {
  NotifyReadKind kind = NotifyReadKind::TimedOut;
  std::string text;
};

class NotifySocket {
 public:
  virtual ~NotifySocket() = default;
  virtual NotifyRead read_message(std::chrono::milliseconds within) = 0;
  virtual bool send_text(std::string_view text) = 0;
  // Sends a close frame (with code and reason when given) and drains for two seconds at most.
  virtual void close_and_drain(std::optional<std::uint16_t> code, std::string_view reason) = 0;
};

class NotifyConnector {
 public:
  virtual ~NotifyConnector() = default;
  virtual Result<std::unique_ptr<NotifySocket>, ConnectFailure> notify_connect(
      const NotifyEndpoint& endpoint, std::string_view token) = 0;
};
// Over TCP and, for wss, TLS with the system's trusted roots; its TLS setup is built once.
std::unique_ptr<NotifyConnector> notify_connector_new();

// ---- the connection and the loop -------------------------------------------------------------

// The client's time, injected so the keep-alive and back-off rules are tested.
class NotifyClock {
 public:
  virtual ~NotifyClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::int64_t unix_now() const = 0;
  // The idle wait: until the host wakes the client (a wake-up after `seen`) or `longest` ends.
  virtual void wait_for_wake(NotifyShared& shared, std::uint64_t seen,
                             std::chrono::steady_clock::duration longest) const = 0;
};
const NotifyClock& notify_system_clock();

struct NotifyConnectionRun {
  NotifyOutcome outcome;
  std::chrono::steady_clock::duration open_for{};
};
NotifyConnectionRun notify_connection_run(NotifySocket& socket, NotifyHost& host,
                                          NotifyShared& shared, ReconnectPolicy& policy,
                                          std::uint64_t generation, const NotifyClock& clock);

struct NotifyClientParts {
  NotifyHost& host;
  std::shared_ptr<NotifyShared> shared;
  NotifyEndpoint endpoint;
  std::unique_ptr<NotifyConnector> connector;
  const NotifyClock& clock = notify_system_clock();
  std::uint64_t seed = 1;
};
// Runs until the host's stop is requested.
void notify_client_loop(NotifyClientParts parts);
// Starts the "kestrom-notify" thread over the host's side; the caller detaches it.
Result<std::thread, HostError> notify_client_start(std::shared_ptr<NotifyHost> host,
                                                   std::shared_ptr<NotifyShared> shared,
                                                   std::string_view issuer);

}  // namespace kestrom::host
