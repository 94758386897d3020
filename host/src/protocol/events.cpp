#include "kestrom/host/events.hpp"

#include <algorithm>
#include <thread>

#include "protocol/texts.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;

namespace {

class SystemEventWaitClock final : public EventWaitClock {
 public:
  void wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds timeout) const override {
    signal.wait_for(lock, timeout);
  }
};

bool event_frame_is_resync(const json::Value& frame) {
  const auto* name = frame.find("event");
  return name != nullptr && name->is_string() && name->as_string() == texts::kEventResync;
}

// The frames queued for the subscriber, taken from it. Called with its lock held.
std::vector<json::Value> queued_frames_take_locked(EventSubscriber& subscriber) {
  std::vector<json::Value> frames(std::make_move_iterator(subscriber.frames.begin()),
                                  std::make_move_iterator(subscriber.frames.end()));
  subscriber.frames.clear();
  return frames;
}

}  // namespace

const EventWaitClock& event_wait_system_clock() {
  static const SystemEventWaitClock clock;
  return clock;
}

json::Value event_frame(std::uint64_t cursor, std::string_view name, json::Value data) {
  json::Value frame = json::Value::object();
  frame.set("cursor", json::Value::unsigned_integer(cursor));
  frame.set("data", std::move(data));
  frame.set("event", json::Value::string(std::string(name)));
  return frame;
}

void event_emit(EventRegistry& registry, std::string_view name, json::Value data) {
  const std::lock_guard list(registry.list_lock_);
  // Advanced under the list lock, so every subscriber receives frames in cursor order.
  const std::uint64_t cursor = registry.cursor_.fetch_add(1) + 1;
  const json::Value frame = event_frame(cursor, name, std::move(data));
  // A subscriber whose connection let go without unsubscribing is held by the list alone.
  std::erase_if(registry.subscribers_,
                [](const std::shared_ptr<EventSubscriber>& s) { return s.use_count() == 1; });
  for (const auto& subscriber : registry.subscribers_) {
    {
      const std::lock_guard one(subscriber->lock);
      if (subscriber->frames.size() >= kEventQueueLimit) {
        subscriber->frames.clear();
        subscriber->frames.push_back(
            event_frame(cursor, texts::kEventResync, json::Value::object()));
      } else if (subscriber->frames.empty() || !event_frame_is_resync(subscriber->frames.back())) {
        subscriber->frames.push_back(frame);
      }
    }
    subscriber->wake.notify_all();
  }
}

EventSubscription event_subscribe(EventRegistry& registry, const std::optional<EventSince>& since) {
  const std::lock_guard list(registry.list_lock_);
  EventSubscription out;
  out.subscriber = std::make_shared<EventSubscriber>();
  out.cursor = registry.cursor_.load();
  out.resync =
      since.has_value() && !(since->session == registry.session_ && since->cursor == out.cursor);
  registry.subscribers_.push_back(out.subscriber);
  return out;
}

EventWaitOutcome event_subscriber_wait(EventSubscriber& subscriber,
                                       std::chrono::milliseconds timeout,
                                       const EventWaitClock& clock) {
  std::unique_lock lock(subscriber.lock);
  // One wait: a wake-up, the time-out and a spurious return all end it.
  if (subscriber.frames.empty() && !subscriber.closed)
    clock.wait_for(subscriber.wake, lock, timeout);
  if (subscriber.closed) return EventsClosed{};
  return queued_frames_take_locked(subscriber);
}

void event_subscriber_close(EventSubscriber& subscriber) {
  {
    const std::lock_guard one(subscriber.lock);
    subscriber.closed = true;
  }
  subscriber.wake.notify_all();
}

void event_unsubscribe(EventRegistry& registry,
                       const std::shared_ptr<EventSubscriber>& subscriber) {
  event_subscriber_close(*subscriber);
  // The subscriber lock is released first: the list lock is never taken inside it.
  const std::lock_guard list(registry.list_lock_);
  std::erase_if(registry.subscribers_, [&](const std::shared_ptr<EventSubscriber>& s) {
    return s.get() == subscriber.get();
  });
}

std::size_t event_subscriber_count(EventRegistry& registry) {
  const std::lock_guard list(registry.list_lock_);
  return registry.subscribers_.size();
}

void event_subscribers_close(EventRegistry& registry) {
  const std::lock_guard list(registry.list_lock_);
  for (const auto& subscriber : registry.subscribers_) event_subscriber_close(*subscriber);
}

Result<void, StreamError> event_stream_serve(EventRegistry& registry,
                                             const EventSubscription& subscription,
                                             PipeConnection& connection,
                                             const EventWaitClock& clock,
                                             const std::atomic<bool>& stop) {
  std::uint64_t last_sent = subscription.cursor;
  Result<void, StreamError> outcome;
  // A reader that goes away is seen when it goes, not at the next heartbeat's write: its
  // subscriber and the host's subscription slot are given back at once. The watcher ends with the
  // stream (it is joined below).
  std::atomic<bool> served{false};
  std::thread watcher([&] {
    while (!served.load() && !stop.load()) {
      auto closed = platform::socket_wait_peer_closed(connection.stream(), kPeerWatchInterval);
      if (!closed || *closed) {
        event_subscriber_close(*subscription.subscriber);
        return;
      }
    }
  });
  while (!stop.load()) {
    auto waited = event_subscriber_wait(
        *subscription.subscriber,
        std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatInterval), clock);
    if (std::holds_alternative<EventsClosed>(waited)) break;
    auto& frames = std::get<std::vector<json::Value>>(waited);
    if (frames.empty()) {
      outcome = frame_write_json(
          connection, event_frame(last_sent, texts::kEventHeartbeat, json::Value::object()));
      if (!outcome) break;
      continue;
    }
    for (const auto& frame : frames) {
      outcome = frame_write_json(connection, frame);
      if (!outcome) break;
      if (const auto cursor = frame.find("cursor")->as_u64()) last_sent = *cursor;
    }
    if (!outcome) break;
  }
  // What was emitted before the stop still reaches the reader: a host's last events (a fresh
  // start, a sign-out) say why it goes. Emitted before the stop flag was raised, they are queued
  // by now.
  if (outcome) {
    std::vector<json::Value> last;
    {
      const std::lock_guard lock(subscription.subscriber->lock);
      last = queued_frames_take_locked(*subscription.subscriber);
    }
    for (const auto& frame : last) {
      outcome = frame_write_json(connection, frame);
      if (!outcome) break;
    }
  }
  served = true;
  watcher.join();
  event_unsubscribe(registry, subscription.subscriber);
  return outcome;
}

}  // namespace kestrom::host
