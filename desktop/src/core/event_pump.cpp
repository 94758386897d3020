/*
 * Keeps a background thread attached to a running host and tells the page when something changed.
 * Each pass of the loop connects, announces a resync if the host's session is new, then follows
 * events or polls the status until the connection fails or a stop comes; the backoff then decides
 * how long to wait before the next pass. The session and cursor outlive a connection, so a
 * reconnect to the same host can resume where it left off. They are touched by the pump thread
 * alone and need no lock, while the stop flag is shared and guarded by one.
 */
#include "core/event_pump.hpp"

#include <pthread.h>

#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

using namespace std::chrono_literals;

// A read waits in slices this long, so a stop is seen while the host stays silent.
constexpr auto kStopCheck = 200ms;

}  // namespace

// Starting from 1 s, repeated failures wait 1, 2, 4, 8 and then 15 s, as 16 is cut to the limit.
PumpBackoff pump_backoff_after_failure(std::chrono::seconds backoff) {
  return PumpBackoff{backoff, std::min(backoff * 2, std::chrono::seconds(kPumpBackoffLimit))};
}

PumpBackoff pump_backoff_after_pass(std::chrono::seconds backoff,
                                    std::chrono::steady_clock::duration pass) {
  // More than four whole seconds, that is at least five.
  if (std::chrono::duration_cast<std::chrono::seconds>(pass) >= kPumpPassResetsBackoff) {
    return PumpBackoff{0s, 1s};
  }
  // The cast above drops fractions, so a pass of 4.9 s counts as four and is treated like a
  // failure.
  return pump_backoff_after_failure(backoff);
}

// The app is held by reference and must outlive the pump.
EngineEventPump::EngineEventPump(AppHandle& app, HostConnectionSettings settings,
                                 EngineLauncher launcher)
    : app_(app), settings_(std::move(settings)), launcher_(std::move(launcher)) {}

EngineEventPump::~EngineEventPump() { stop(); }

// Meant for one call per pump: assigning over a running thread would end the process, and the stop
// flag is not cleared again.
void EngineEventPump::start() {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "kestrom-events");
}

// Waits for the thread to end, so a call to the host already under way finishes or times out
// first. Calling it again, or without a start, does no harm because of the joinable test.
void EngineEventPump::stop() {
  {
    // Set under the lock so that a sleeper cannot test the flag, miss the notification and then
    // sleep its full time.
    const std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool EngineEventPump::stopping() {
  const std::lock_guard guard(lock_);
  return stop_;
}

bool EngineEventPump::sleep_unless_stopped(std::chrono::steady_clock::duration wait) {
  std::unique_lock guard(lock_);
  // The predicate is tested before waiting too, so a stop that came earlier returns at once.
  return !wake_.wait_for(guard, wait, [&] { return stop_; });
}

void EngineEventPump::updated_emit(std::string_view reason) {
  Json payload = Json::object();
  payload.set("reason", Json::string(std::string(reason)));
  app_.emit(texts::kEventUpdated, json_write(payload));
}

void EngineEventPump::run() {
  std::chrono::seconds backoff = 1s;
  while (!stopping()) {
    const auto began = std::chrono::steady_clock::now();
    auto connection = engine_connect_or_start(settings_, EngineStart::NotAllowed, launcher_);
    if (!connection) {
      const auto next = pump_backoff_after_failure(backoff);
      if (!sleep_unless_stopped(next.wait)) return;
      backoff = next.next;
      continue;
    }
    const EngineWelcome& welcome = connection->welcome;
    // The stored session is empty at first, so the first connection also announces a resync. The
    // old cursor is dropped because it is only sent back together with its session.
    if (cursor_.session != welcome.session) {
      // A host not seen before: whatever the page holds may be stale.
      cursor_.cursor.reset();
      cursor_.session = welcome.session;
      updated_emit(texts::kReasonResync);
    }
    if (welcome.has_capability("scheduler")) {
      Json params = Json::object();
      // Asked again on each new connection. The reply is ignored: a refusal does not keep the
      // events from being followed.
      params.set("enabled", Json::boolean(true));
      (void)engine_call(*connection, "scheduler.set", std::move(params), kRequestDeadline);
    }
    if (welcome.has_capability("events")) {
      events_subscribe_pump(*connection);
    } else {
      status_poll_loop(*connection);
    }
    // The pass is timed from before the connection attempt, so the handshake counts towards it.
    const auto next = pump_backoff_after_pass(backoff, std::chrono::steady_clock::now() - began);
    if (next.wait > 0s && !sleep_unless_stopped(next.wait)) return;
    backoff = next.next;
  }
}

// Returning for whatever reason sends the caller back to connect again, unless a stop came.
void EngineEventPump::events_subscribe_pump(EngineConnection& connection) {
  Json params = Json::object();
  // Without a cursor the request carries no `since`.
  if (cursor_.cursor) {
    Json since = Json::object();
    since.set("cursor", Json::unsigned_integer(*cursor_.cursor));
    since.set("session", Json::string(connection.welcome.session));
    params.set("since", std::move(since));
  }
  auto reply = engine_call(connection, "events.subscribe", std::move(params), kRequestDeadline);
  if (!reply) return;
  if (const Json* cursor = reply->find("cursor"); cursor && cursor->as_u64()) {
    cursor_.cursor = cursor->as_u64();
  }
  if (const Json* resync = reply->find("resync"); resync && resync->is_true()) {
    updated_emit(texts::kReasonResync);
  }
  for (;;) {
    // Three of the host's heartbeats fit the deadline: a silent host is noticed.
    const auto deadline = std::chrono::steady_clock::now() + kEventReadDeadline;
    for (;;) {
      if (stopping()) return;
      // Waiting for data before reading keeps the stop check outside the frame read, which would
      // otherwise block for the whole deadline.
      if (connection.pipe.stream.wait_readable(kStopCheck)) break;
      if (std::chrono::steady_clock::now() >= deadline) return;
    }
    connection.pipe.read_deadline = kEventReadDeadline;
    auto frame = desktop_frame_read(connection.pipe);
    if (!frame) return;
    // Taken from heartbeats as well, ahead of the event test, so a reconnect resumes from the
    // latest frame seen.
    if (const Json* cursor = frame->find("cursor"); cursor && cursor->as_u64()) {
      cursor_.cursor = cursor->as_u64();
    }
    auto event = frame->string_at("event");
    if (event && !event->empty() && *event != texts::kHeartbeat) updated_emit(*event);
  }
}

void EngineEventPump::status_poll_loop(EngineConnection& connection) {
  for (;;) {
    auto status = engine_request(connection, "status.snapshot", Json::object());
    if (!status) return;
    if (const Json* cursor = status->find("eventCursor"); cursor && cursor->as_u64()) {
      // An unset cursor differs from any number, so the first poll of a new session emits too.
      if (cursor_.cursor != cursor->as_u64()) {
        cursor_.cursor = cursor->as_u64();
        updated_emit(texts::kReasonPoll);
      }
    }
    if (!sleep_unless_stopped(kPollInterval)) return;
  }
}

}  // namespace kestrom::desktop
