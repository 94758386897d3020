// The change-notification client's shared status and the sign-out handshake. Only the client
// thread changes the status; an event goes out only when state, detail or connection really
// change, so the client's 250 ms passes while it waits stay silent.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "kestrom/platform/socket.hpp"
#include "service/notify.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
using contracts::json::Value;

namespace {

// A clock set before 1970 gives a negative count, which the unsigned return type would wrap to a
// huge number: -5 would come out as 18446744073709551611. Such readings become 0.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// The names are picked by the enum's numeric value, so their order has to match the order of
// NotifyState, and a new state needs its name at the same position.
std::string_view notify_state_name(NotifyState state) {
  static constexpr std::string_view kNames[] = {"starting", "connecting", "connected", "polling"};
  return kNames[static_cast<std::size_t>(state)];
}

std::shared_ptr<NotifyShared> notify_status_new(std::function<std::uint64_t()> unix_now) {
  auto shared = std::make_shared<NotifyShared>();
  // An empty function selects the system clock. The clock has to be in place before since_at is
  // filled, because that line already calls it.
  shared->unix_now = unix_now ? std::move(unix_now) : unix_seconds_now;
  shared->status.detail = std::string(service_texts::kNotifyStarting);
  shared->status.since_at = shared->unix_now();
  return shared;
}

void notify_status_set(NotifyShared& shared, NotifyHost& host, NotifyState state,
                       std::string_view detail, std::optional<NotifyConnection> connection) {
  {
    const std::lock_guard guard(shared.status_lock);
    auto& status = shared.status;
    // All three must match for a silent return, so since_at marks the last change of any of them:
    // a new detail under an unchanged state restarts it and sends an event too.
    if (status.state == state && status.detail == detail && status.connection == connection) {
      return;
    }
    status.state = state;
    status.detail = std::string(detail);
    status.connection = std::move(connection);
    status.since_at = shared.unix_now();
  }
  // Outside the status lock: the event path never runs under it.
  host.status_changed(std::string("notifications.") + std::string(notify_state_name(state)));
}

NotifyStatus notify_status_snapshot(NotifyShared& shared) {
  const std::lock_guard guard(shared.status_lock);
  // The copy is made while the guard still holds, so a caller gets state, detail, connection and
  // time from the same change.
  return shared.status;
}

Value notify_state_json(NotifyShared& shared) {
  // One snapshot feeds every member; separate reads could pair the connection of one moment with
  // the state of another.
  const NotifyStatus status = notify_status_snapshot(shared);
  Value out = Value::object();
  out.set("connectionId",
          status.connection ? Value::string(status.connection->connection_id) : Value());
  out.set("detail", Value::string(status.detail));
  out.set("generation",
          status.connection ? Value::unsigned_integer(status.connection->generation) : Value());
  out.set("sinceAt", Value::unsigned_integer(status.since_at));
  out.set("state", Value::string(std::string(notify_state_name(status.state))));
  return out;
}

void notify_client_disconnect_wait(NotifyShared& shared, std::uint64_t generation,
                                   std::chrono::steady_clock::duration longest) {
  // With no connection up there is nothing to sign off, so the caller returns at once and leaves
  // no request behind.
  if (notify_status_snapshot(shared).state != NotifyState::Connected) return;
  std::unique_lock lock(shared.disconnect_lock);
  shared.disconnect = generation;
  const auto deadline = std::chrono::steady_clock::now() + longest;
  // Ends when notify_disconnect_ack clears the request or the deadline passes. Testing the value
  // again after each wakeup makes spurious ones harmless, and the fixed deadline keeps them from
  // stretching the wait.
  while (shared.disconnect == generation) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Withdrawn, so a later connection of the client cannot act on it.
      shared.disconnect.reset();
      break;
    }
    shared.disconnected.wait_until(lock, deadline);
  }
}

bool notify_disconnect_requested(NotifyShared& shared, std::uint64_t generation) {
  const std::lock_guard guard(shared.disconnect_lock);
  return shared.disconnect == generation;
}

void notify_disconnect_ack(NotifyShared& shared, std::uint64_t generation) {
  const std::lock_guard guard(shared.disconnect_lock);
  // An ack for another generation leaves the pending request standing, so its waiter goes back to
  // sleep.
  if (shared.disconnect == generation) shared.disconnect.reset();
  shared.disconnected.notify_all();
}

void notify_client_wake(NotifyShared& shared) {
  {
    const std::lock_guard guard(shared.wake_lock);
    // A counter rather than a flag, so a wake that arrives before the wait starts is kept.
    ++shared.wakes;
  }
  shared.woken.notify_all();
}

std::uint64_t notify_wake_count(NotifyShared& shared) {
  const std::lock_guard guard(shared.wake_lock);
  return shared.wakes;
}

void notify_wake_wait(NotifyShared& shared, std::uint64_t seen,
                      std::chrono::steady_clock::duration longest) {
  std::unique_lock lock(shared.wake_lock);
  // Take `seen` from notify_wake_count before looking for work. If it was 4 and a wake made it 5
  // in between, the predicate holds at once and no sleep happens.
  shared.woken.wait_for(lock, longest, [&] { return shared.wakes != seen; });
}

void notify_log(std::string_view message) {
  // The message goes in as an argument, so braces inside it are printed as they are and not read
  // as format fields.
  const std::string line =
      fmt::format(fmt::runtime(service_texts::kNotifyLogLine),
                  fmt::arg("pid", platform::current_process_id()), fmt::arg("message", message)) +
      "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kestrom::host
