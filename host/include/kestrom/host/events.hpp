// Events: one registry per host hands out cursors and fans each event out to the subscribers'
// bounded queues; each subscribed connection writes its own queue, so a slow client holds up
// nobody. Lock order: the registry's list lock, then one subscriber's lock; never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/host/frames.hpp"

namespace kestrom::host {

inline constexpr std::size_t kEventQueueLimit = 256;
inline constexpr std::chrono::seconds kHeartbeatInterval{30};
// How often a stream's watcher looks up from waiting for its reader's end (to see the stream end).
inline constexpr std::chrono::milliseconds kPeerWatchInterval{200};

// How a subscriber waits for its signal; tests inject one that lets time pass at once.
class EventWaitClock {
 public:
  virtual ~EventWaitClock() = default;
  virtual void wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds timeout) const = 0;
};
const EventWaitClock& event_wait_system_clock();

class EventSubscriber {
 public:
  std::mutex lock;
  std::deque<contracts::json::Value> frames;
  bool closed = false;
  std::condition_variable wake;
};

struct EventSince {
  std::string session;
  std::uint64_t cursor = 0;
};

struct EventSubscription {
  std::shared_ptr<EventSubscriber> subscriber;
  std::uint64_t cursor = 0;
  bool resync = false;
};

struct EventsClosed {};
using EventWaitOutcome = std::variant<EventsClosed, std::vector<contracts::json::Value>>;

class EventRegistry {
 public:
  explicit EventRegistry(std::string session) : session_(std::move(session)) {}
  const std::string& session() const { return session_; }
  std::uint64_t cursor() const { return cursor_.load(); }

 private:
  friend void event_emit(EventRegistry&, std::string_view, contracts::json::Value);
  friend EventSubscription event_subscribe(EventRegistry&, const std::optional<EventSince>&);
  friend void event_unsubscribe(EventRegistry&, const std::shared_ptr<EventSubscriber>&);
  friend std::size_t event_subscriber_count(EventRegistry&);
  friend void event_subscribers_close(EventRegistry&);

  const std::string session_;
  std::atomic<std::uint64_t> cursor_{0};
  std::mutex list_lock_;
  std::vector<std::shared_ptr<EventSubscriber>> subscribers_;
};

// {"cursor","data","event"}.
contracts::json::Value event_frame(std::uint64_t cursor, std::string_view name,
                                   contracts::json::Value data);

void event_emit(EventRegistry& registry, std::string_view name, contracts::json::Value data);
EventSubscription event_subscribe(EventRegistry& registry, const std::optional<EventSince>& since);
EventWaitOutcome event_subscriber_wait(EventSubscriber& subscriber,
                                       std::chrono::milliseconds timeout,
                                       const EventWaitClock& clock);
// Ends the subscriber's waits: event_subscriber_wait gives EventsClosed from now on.
void event_subscriber_close(EventSubscriber& subscriber);
void event_unsubscribe(EventRegistry& registry, const std::shared_ptr<EventSubscriber>& subscriber);
std::size_t event_subscriber_count(EventRegistry& registry);
// Closes every subscriber, so each event stream ends at its next wake-up: a stopping host.
void event_subscribers_close(EventRegistry& registry);

// Runs one subscribed connection until the subscriber is closed, a write fails or `stop` turns
// true: queued frames are written in order, a heartbeat after each quiet interval. Unsubscribes
// before it returns.
Result<void, StreamError> event_stream_serve(EventRegistry& registry,
                                             const EventSubscription& subscription,
                                             PipeConnection& connection,
                                             const EventWaitClock& clock,
                                             const std::atomic<bool>& stop);

}  // namespace kestrom::host
