/*
 * Events go into an EventRegistry through event_emit and come out in two ways: as queued JSON
 * frames taken with event_subscriber_wait, or as frames that event_stream_serve writes into a
 * pipe. The registry's cursor links the two, rising by one per emitted event, so the tests mostly
 * compare exact frame text, cursor included. Waiting goes through an EventWaitClock, which lets
 * the heartbeat test shorten it. Where a waiter or stream runs on its own thread, the test must
 * end it by unsubscribing, by the stop flag or by closing the client's end before it joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host_test_support.hpp"
#include "kestrom/host/events.hpp"

namespace kestrom::host {
namespace {
using namespace testing;
namespace json = contracts::json;
using std::chrono::milliseconds;

// Lets the whole time-out pass at once (after a moment's real pause), recording how long the
// subscriber asked to wait.
class PassingWaitClock final : public EventWaitClock {
 public:
  // The override is const, so the recorded value has to be mutable; it is atomic because the
  // stream's thread stores it while the test's thread loads it.
  void wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                milliseconds timeout) const override {
    // Stored before the pause, so the value is in place by the time a heartbeat that follows this
    // wait can be read.
    asked_ms.store(timeout.count());
    // Waiting on the signal gives up the lock meanwhile, so another thread can take it; a plain
    // sleep would keep it held.
    signal.wait_for(lock, milliseconds(1));
  }
  mutable std::atomic<std::int64_t> asked_ms{0};
};

// With a time-out of zero this takes what is queued now. On a closed subscriber the expectation
// fails first, then std::get throws, which ends the test.
std::vector<json::Value> frames_taken(EventSubscriber& subscriber) {
  auto outcome = event_subscriber_wait(subscriber, milliseconds(0), event_wait_system_clock());
  EXPECT_TRUE(std::holds_alternative<std::vector<json::Value>>(outcome));
  return std::get<std::vector<json::Value>>(outcome);
}

// One array text lets a single comparison check the number of frames, their order and their
// content.
std::string frames_text(const std::vector<json::Value>& frames) {
  return json_text(json::Value::array(json::Value::Array(frames.begin(), frames.end())));
}

TEST(Events, FirstEventHasCursorOneAndFramesKeepKeyOrder) {
  EventRegistry registry("s");
  const auto subscription = event_subscribe(registry, std::nullopt);
  // Cursor 0 stands for a registry that has emitted nothing; the first event then takes 1.
  EXPECT_EQ(subscription.cursor, 0u);
  EXPECT_FALSE(subscription.resync);
  event_emit(registry, "auth.changed", json_of(R"({"state":"signedIn"})"));
  EXPECT_EQ(frames_text(frames_taken(*subscription.subscriber)),
            R"([{"cursor":1,"data":{"state":"signedIn"},"event":"auth.changed"}])");
}

TEST(Events, AFullQueueBecomesOneResyncAndTakesNothingMoreUntilTaken) {
  EventRegistry registry("s");
  const auto subscription = event_subscribe(registry, std::nullopt);
  // These take cursors 1 to 256 and fill the queue. Event 257 finds no room, so the 256 frames
  // give way to one resync with cursor 257. Event 258 still moves the registry's cursor but leaves
  // no frame and does not change the resync.
  for (int i = 0; i < 256; ++i) event_emit(registry, "library.changed", json::Value::object());
  event_emit(registry, "library.changed", json::Value::object());
  event_emit(registry, "library.changed", json::Value::object());
  EXPECT_EQ(frames_text(frames_taken(*subscription.subscriber)),
            R"([{"cursor":257,"data":{},"event":"resync"}])");
  // Taking the resync opened the queue again. The cursor here is 259, not 258, because the
  // swallowed event was counted.
  event_emit(registry, "sync.cycle", json::Value::object());
  EXPECT_EQ(frames_text(frames_taken(*subscription.subscriber)),
            R"([{"cursor":259,"data":{},"event":"sync.cycle"}])");
}

TEST(Events, ResumeIsFreshOnlyForTheSameSessionAndCursor) {
  EventRegistry registry("session-a");
  event_emit(registry, "x", json::Value::object());
  event_emit(registry, "x", json::Value::object());
  struct Case {
    std::optional<EventSince> since;
    bool resync;
  };
  // The registry stands at cursor 2 of session-a. A reader at 1 is behind, one at 3 is ahead of
  // anything emitted, and one from session-b counted other events, so all three must resync. With
  // no earlier position there is nothing to have missed.
  const Case cases[] = {
      {std::nullopt, false},
      {EventSince{"session-a", 2}, false},
      {EventSince{"session-a", 1}, true},
      {EventSince{"session-a", 3}, true},
      {EventSince{"session-b", 2}, true},
  };
  for (const auto& c : cases) {
    const auto subscription = event_subscribe(registry, c.since);
    EXPECT_EQ(subscription.resync, c.resync);
    // The subscription starts from the registry's cursor, whatever position the caller claimed.
    EXPECT_EQ(subscription.cursor, 2u);
    event_unsubscribe(registry, subscription.subscriber);
  }
  EXPECT_EQ(event_subscriber_count(registry), 0u);
}

TEST(Events, UnsubscribeWakesAWaiterAndClosedHandsOutNothing) {
  EventRegistry registry("s");
  const auto subscription = event_subscribe(registry, std::nullopt);
  std::atomic<bool> closed_seen{false};
  std::thread waiter([&] {
    // Thirty seconds is far beyond the pause below, so the wait is still open when the unsubscribe
    // comes.
    auto outcome = event_subscriber_wait(*subscription.subscriber, std::chrono::seconds(30),
                                         event_wait_system_clock());
    closed_seen = std::holds_alternative<EventsClosed>(outcome);
  });
  // Gives the waiter time to block. Should it start later than that, it meets a closed subscriber
  // and gets the same outcome.
  std::this_thread::sleep_for(milliseconds(20));
  event_unsubscribe(registry, subscription.subscriber);
  waiter.join();
  EXPECT_TRUE(closed_seen);
  EXPECT_EQ(event_subscriber_count(registry), 0u);
  // Closed, also with frames queued.
  subscription.subscriber->frames.push_back(json::Value::object());
  // The frame was pushed straight into the queue, past event_emit, to show that being closed
  // counts before queued frames.
  EXPECT_TRUE(std::holds_alternative<EventsClosed>(
      event_subscriber_wait(*subscription.subscriber, milliseconds(0), event_wait_system_clock())));
  // A second unsubscribe changes nothing.
  const auto other = event_subscribe(registry, std::nullopt);
  // The other subscriber is there so that a repeated removal hitting the wrong entry would show as
  // a count of 0.
  event_unsubscribe(registry, subscription.subscriber);
  EXPECT_EQ(event_subscriber_count(registry), 1u);
  event_unsubscribe(registry, other.subscriber);
}

TEST(Events, ASubscriberNobodyHoldsIsDroppedByTheNextEmit) {
  EventRegistry registry("s");
  { const auto dropped = event_subscribe(registry, std::nullopt); }
  // The registry does not keep the subscriber alive, but its entry stays counted until an emit
  // comes across it.
  EXPECT_EQ(event_subscriber_count(registry), 1u);
  event_emit(registry, "x", json::Value::object());
  EXPECT_EQ(event_subscriber_count(registry), 0u);
  // The event takes its cursor even though nobody was left to receive it.
  EXPECT_EQ(registry.cursor(), 1u);
}

TEST(Events, PublishersOnManyThreadsReachEverySubscriberInCursorOrder) {
  EventRegistry registry("s");
  // 4 threads with 50 events each make 200, below the 256 a queue holds, so even a reader that
  // falls behind entirely gets no resync.
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<EventSubscription> subscriptions;
  for (int i = 0; i < 3; ++i) subscriptions.push_back(event_subscribe(registry, std::nullopt));
  std::vector<std::thread> readers;
  // Sized before the readers start: each thread appends to its own element, so they need no lock
  // between them.
  std::vector<std::vector<std::uint64_t>> seen(subscriptions.size());
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    // The index is copied, since the loop's variable moves on while the thread runs.
    readers.emplace_back([&, i] {
      while (seen[i].size() < kThreads * kEach) {
        auto outcome = event_subscriber_wait(*subscriptions[i].subscriber, milliseconds(100),
                                             event_wait_system_clock());
        for (const auto& frame : std::get<std::vector<json::Value>>(outcome)) {
          seen[i].push_back(*frame.find("cursor")->as_u64());
        }
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) event_emit(registry, "x", json::Value::object());
    });
  }
  for (auto& p : publishers) p.join();
  for (auto& r : readers) r.join();
  for (const auto& cursors : seen) {
    // Cursors 1 to 200 without gap or repeat: taking a cursor and queueing the frame must be one
    // step, or two publishers could queue theirs in swapped order.
    for (std::size_t i = 0; i < cursors.size(); ++i) EXPECT_EQ(cursors[i], i + 1);
  }
  // Comes after the readers are joined; a reader that met EventsClosed would throw from std::get
  // on its thread and end the process.
  for (const auto& s : subscriptions) event_unsubscribe(registry, s.subscriber);
}

TEST(Events, QuietStreamWritesAHeartbeatWithTheLastCursorSent) {
  EventRegistry registry("s");
  // Emitted before the subscription, so the first heartbeat must carry 1, the cursor the
  // subscription started from, though no event was sent on this stream.
  event_emit(registry, "x", json::Value::object());
  const auto subscription = event_subscribe(registry, std::nullopt);
  auto pipes = pipe_pair();
  PassingWaitClock clock;
  std::atomic<bool> stop{false};
  Result<void, StreamError> outcome;
  std::thread stream(
      [&] { outcome = event_stream_serve(registry, subscription, pipes.host, clock, stop); });
  EXPECT_EQ(raw_frame_read(pipes.client), R"({"cursor":1,"data":{},"event":"heartbeat"})");
  // Loading this is meaningful only after the first heartbeat was read, as that proves a wait took
  // place.
  EXPECT_EQ(clock.asked_ms.load(), 30'000);
  event_emit(registry, "library.changed", json_of(R"({"skill":"a"})"));
  // Heartbeats may come before the event; after it they carry its cursor.
  std::string frame;
  do {
    frame = raw_frame_read(pipes.client);
  } while (frame == R"({"cursor":1,"data":{},"event":"heartbeat"})");
  EXPECT_EQ(frame, R"({"cursor":2,"data":{"skill":"a"},"event":"library.changed"})");
  EXPECT_EQ(raw_frame_read(pipes.client), R"({"cursor":2,"data":{},"event":"heartbeat"})");
  stop = true;
  // Heartbeats come about every millisecond here and may fill the pipe unread; shutting it down
  // also frees a stream held up in a write.
  pipes.client.stream().shutdown_both();
  stream.join();
  // The test never unsubscribes: event_stream_serve removes the subscriber when it ends.
  EXPECT_EQ(event_subscriber_count(registry), 0u);
}

// A host's last events (a fresh start, a sign-out) are emitted just before it stops: the stream
// that sees the stop writes what was queued before it ends, so the reader learns why it went.
TEST(Events, EventsEmittedBeforeTheStopStillReachTheReader) {
  EventRegistry registry("s");
  const auto subscription = event_subscribe(registry, std::nullopt);
  event_emit(registry, "auth.changed", json_of(R"({"state":"signedOut"})"));
  event_emit(registry, "status.changed", json_of(R"({"reason":"installation.freshStart"})"));
  auto pipes = pipe_pair();
  // Already set when the stream starts, so the call returns by itself and can run on the test's
  // own thread; the two short frames wait in the pipe.
  const std::atomic<bool> stop{true};
  EXPECT_TRUE(
      event_stream_serve(registry, subscription, pipes.host, event_wait_system_clock(), stop));
  // The stream's end, as the host's closing would make it: a frame never written reads closed.
  pipes.host.stream().shutdown_both();
  EXPECT_EQ(raw_frame_read(pipes.client),
            R"({"cursor":1,"data":{"state":"signedOut"},"event":"auth.changed"})");
  EXPECT_EQ(raw_frame_read(pipes.client),
            R"({"cursor":2,"data":{"reason":"installation.freshStart"},"event":"status.changed"})");
  EXPECT_EQ(event_subscriber_count(registry), 0u);
}

// A reader that closes its connection without a word frees its subscriber when it goes: the
// stream ends long before the next heartbeat would have found the connection gone. A reader that
// writes bytes instead is still served.
TEST(Events, AClosedReaderEndsItsStreamAtOnce) {
  EventRegistry registry("s");
  // Stays false while the test goes well, so the closed connection is what ends the stream.
  std::atomic<bool> stop{false};
  for (int round = 0; round < 3; ++round) {
    const auto subscription = event_subscribe(registry, std::nullopt);
    auto pipes = pipe_pair();
    std::atomic<bool> ended{false};
    std::thread stream([&] {
      (void)event_stream_serve(registry, subscription, pipes.host, event_wait_system_clock(), stop);
      ended = true;
    });
    // One loose byte makes the host's end readable without closing it, so the stream must tell
    // incoming bytes from end of input.
    raw_write(pipes.client, "x");
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(ended.load());
    EXPECT_EQ(event_subscriber_count(registry), 1u);
    pipes.client.stream().close();
    // At most 500 waits of 10 ms, about 5 s, well short of the 30 s between heartbeats.
    for (int i = 0; i < 500 && !ended.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(ended.load()) << "round " << round;
    // A stream that is still running would block the join for long, so it is told to stop and its
    // wait is ended by closing the subscribers.
    if (!ended.load()) {
      stop = true;
      event_subscribers_close(registry);
    }
    stream.join();
    EXPECT_EQ(event_subscriber_count(registry), 0u);
  }
}

}  // namespace
}  // namespace kestrom::host
