// HostState: the one shared record of a host process. Fixed fields are set at start-up and read
// without a lock; the rest sit behind their own locks.
//
// Lock order:
// 1. The engine lock is outermost. Under it a thread may take the scheduler, handover,
//    claim_state and last_status_snapshot locks, one at a time, releasing each before the next.
// 2. The event registry's list lock may be taken under the engine lock; a subscriber's lock only
//    inside the list lock.
// 3. The last_status_snapshot lock and the handover lock are never held together.
// 4. The switches_first lock is taken with no other lock held, and released before any other is
//    taken: a read waits for it holding nothing.
// 5. The waiting switches' lock (service/waiting_switches.hpp) is taken under the engine lock or
//    with none held; under it the engine lock's line is only touched (line_up, pass_over), never
//    waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/events.hpp"
#include "kestrom/host/handover.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::core {
class EngineState;
}  // namespace kestrom::core

namespace kestrom::platform {
class SocketWake;
}  // namespace kestrom::platform

namespace kestrom::host {

class LibraryWatch;
struct StatusItemsMemo;

// The engine lock, counting how often it is taken: when the count moved by one since a status
// snapshot was built, only this snapshot's own hold came between, so nothing of the engine
// changed. Waiters are served in the order they came (a ticket each): a switch that waits behind
// a burst of requests is not passed over by those that come after it.
//
// A waiter may also line up with a place the holder can serve in its own turn (a combining
// queue): served so, it is passed over and never holds the lock, and the line moves on past it.
class EngineLock {
 public:
  // A waiter's place in the line, for line_up, turn_or_passed_over and pass_over.
  class Place {
   public:
    std::uint64_t ticket() const { return ticket_; }

   private:
    friend class EngineLock;
    std::uint64_t ticket_ = 0;
    bool passed_over_ = false;
  };

  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
    holds_.fetch_add(1, std::memory_order_relaxed);
  }
  // Taken only when nobody holds it or waits for it.
  bool try_lock() {
    const std::lock_guard guard(mutex_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    holds_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    {
      const std::lock_guard guard(mutex_);
      ++serving_;
      // A place served in an earlier turn has nobody waiting at it.
      while (std::erase(passed_over_, serving_) != 0) ++serving_;
    }
    turn_.notify_all();
  }
  // Takes the next ticket for `place`; the wait for it is turn_or_passed_over.
  void line_up(Place& place) {
    const std::lock_guard guard(mutex_);
    place.ticket_ = next_ticket_++;
  }
  // Waits until the place's turn (true: the lock is held) or until a holder passed it over
  // (false: not held).
  bool turn_or_passed_over(Place& place) {
    std::unique_lock guard(mutex_);
    turn_.wait(guard, [&] { return serving_ == place.ticket_ || place.passed_over_; });
    if (place.passed_over_) return false;
    holds_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // By the holder, for a place behind its own that its turn has served: the waiter there returns
  // from turn_or_passed_over, and the line skips the place.
  void pass_over(Place& place) {
    {
      const std::lock_guard guard(mutex_);
      place.passed_over_ = true;
      passed_over_.push_back(place.ticket_);
    }
    turn_.notify_all();
  }
  // Read by the holder, which counted itself.
  std::uint64_t holds() const { return holds_.load(std::memory_order_relaxed); }
  // The waiters behind the ticket served now, those passed over left out.
  std::size_t waiting() {
    const std::lock_guard guard(mutex_);
    if (serving_ == next_ticket_) return 0;
    return static_cast<std::size_t>(next_ticket_ - serving_ - 1) - passed_over_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;           // the ticket the next waiter takes
  std::uint64_t serving_ = 0;               // the ticket that holds the lock, or may take it now
  std::vector<std::uint64_t> passed_over_;  // tickets ahead whose waiters were served already
  std::atomic<std::uint64_t> holds_{0};
};

// One-skill switches before crowd reads: a listing of the whole library or a status snapshot
// that comes while switches are under way (waiting for the engine or in it) is answered once none
// is, not alongside them. Under a crowd of readers a switch otherwise shares the processor with
// every reply being built and read, and takes many times as long as alone; the reads it holds
// back would have shown the library from before it. A read waits at most kSwitchesFirstLongest:
// a stream of switches holds it back no longer, nor does a switch queued behind a long sync run
// hold back the snapshot that reports the run.
inline constexpr std::chrono::milliseconds kSwitchesFirstLongest{100};
class SwitchesFirst {
 public:
  explicit SwitchesFirst(std::chrono::milliseconds longest = kSwitchesFirstLongest)
      : longest_(longest) {}

  // Counts a switch as under way from construction to destruction.
  class Under {
   public:
    explicit Under(SwitchesFirst& gate) : gate_(gate) { gate_.begin(); }
    ~Under() { gate_.end(); }
    Under(const Under&) = delete;
    Under& operator=(const Under&) = delete;

   private:
    SwitchesFirst& gate_;
  };

  // Returns once no switch is under way, or after the longest wait.
  void wait_for_switches();
  // How many reads wait now.
  std::size_t reads_waiting();

 private:
  void begin();
  void end();

  const std::chrono::milliseconds longest_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t under_way_ = 0;
  std::size_t reads_waiting_ = 0;
};

// The sync part of the last status snapshot as written JSON. A snapshot built while nothing else
// held the engine since sends these bytes instead of building and writing the sync object again.
// The object is kept in the pieces it is put together from (its members' texts and its lists'
// item texts, which the item memo shares between snapshots), and a reply writes it whole or in
// parts straight into its frame, as its client asked, so neither form is copied out ahead for a
// thousand items that no reply may send.
struct StatusSyncWritten {
  static constexpr std::size_t kNoList = static_cast<std::size_t>(-1);
  using ItemTexts = std::vector<std::shared_ptr<const std::string>>;
  // One member of the object: its key and value, or, for a list written from its items' texts,
  // its key and opening bracket, the items of `lists[list]` following between commas.
  struct Member {
    std::string text;
    std::size_t list = kNoList;
  };
  // The items of `lists[list]` from `first` on, `count` of them, in one part frame.
  struct Part {
    std::size_t list = 0;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // What beside the engine goes into the sync object.
  const void* sync_context = nullptr;
  std::uint64_t session_generation = 0;
  bool user_paused = false;
  contracts::json::Value offline;
  std::vector<Member> members;  // in ascending byte order of their keys
  // Shared with the item memo, which takes an idle run's lists whole.
  std::vector<std::shared_ptr<const ItemTexts>> lists;
  // Each list's part opening, `,"part":{"list":<name>,"items":[` (empty for a list of none).
  std::vector<std::string> part_openings;
  std::vector<Part> parts;
  std::string lists_empty;  // the object with the lists that go in parts emptied

  // The "sync" object: its pieces in order added to `into` (they view this object), and its
  // text.
  void whole_pieces(std::vector<std::string_view>& into) const;
  std::string whole_text() const;
  // Part frame `part`'s text after its `{"id":` and id: its pieces added to `into`, and its size.
  void part_tail_pieces(std::size_t part, std::vector<std::string_view>& into) const;
  std::size_t part_tail_size(std::size_t part) const;
};
struct NotifyShared;

// The process-wide stop flag: set once, never cleared. A request also raises stop_wake(), so
// threads that wait on descriptors notice it at once; stop_request may be called from a signal
// handler once stop_wake() has been called outside one.
bool stop_requested();
void stop_request();
const std::atomic<bool>& stop_flag();
const platform::SocketWake& stop_wake();

enum class SyncTrigger : std::uint8_t { Startup = 0, Manual = 1, Scheduled = 2, Hint = 3 };

struct PendingRun {
  SyncTrigger trigger = SyncTrigger::Scheduled;
  std::uint64_t generation = 0;
};

struct SchedulerRecord {
  std::optional<std::string> last_outcome;
  std::optional<std::chrono::steady_clock::time_point> next_run;
  std::optional<std::chrono::steady_clock::time_point> last_hint_run;
  std::optional<PendingRun> pending_run;
  std::uint64_t share_count = 0;
  bool always_on = true;
};

// The engine the host serves; its handlers and the watcher's work run under its lock. `state` is
// the engine state that serve opened (none in protocol tests that run without one).
struct HostEngine {
  core::EngineState* state = nullptr;
};

struct ServeOptions {
  std::optional<std::uint64_t> generation;
  std::string profile;
  std::filesystem::path library_home;
  std::optional<std::string> app_build;
  std::optional<std::chrono::seconds> idle_exit;
  std::string mode = "foreground";  // "foreground", "service" or "temporary"
  // The profile folder, whose runtime selection and recorded formats runtime.status reads.
  std::filesystem::path profile_folder;
};

class HostState {
 public:
  HostState(ServeOptions options, std::string session, contracts::json::Value engine_identity,
            const MonotonicClock& clock = monotonic_system_clock());

  // Fixed at start-up.
  const std::optional<std::uint64_t> generation;
  const std::filesystem::path library_home;
  const std::string profile;
  const std::string session;
  const std::optional<std::string> app_build;
  const contracts::json::Value engine_identity;
  const std::string managed_by;
  const std::filesystem::path profile_folder;
  const bool temporary;
  const MonotonicClock& clock;

  EventRegistry events;
  HandoverGrant handover;
  // Whether a sign-in attempt of this host has no outcome yet; none for a host without sign-in.
  // Set before the listener starts and only read afterwards.
  std::function<bool()> sign_in_pending;

  EngineLock engine_lock;
  HostEngine engine;
  SwitchesFirst switches_first;

  std::mutex scheduler_lock;
  SchedulerRecord scheduler;

  std::mutex last_status_snapshot_lock;
  // Without a "sync" member while the written sync object below holds it: a reader that wants
  // the whole value takes last_status_snapshot_copy.
  contracts::json::Value last_status_snapshot;
  // Under the same lock; none until a snapshot is built for a connection that takes it. The
  // count is the engine lock's under the hold of the last snapshot that used it.
  std::shared_ptr<const StatusSyncWritten> last_status_sync_written;
  std::uint64_t last_status_sync_holds = 0;
  // The items of the last snapshot's skill lists, each with what it was made from; made and used
  // only under the engine lock, which every snapshot build holds.
  std::shared_ptr<StatusItemsMemo> status_items_memo;

  // The folders of the last successful library claim refresh; none before the first.
  std::mutex claim_state_lock;
  std::optional<std::vector<std::filesystem::path>> claim_state;

  std::atomic<std::uint64_t> session_generation{0};
  // True while the last claim attempt of the account check failed: another host drives the
  // library home.
  std::atomic<bool> library_in_use{false};
  // The engine's device-recovery flag as the last account check left it, for readers without the
  // engine lock.
  std::atomic<bool> device_recovery_required{false};
  std::atomic<bool> user_paused{false};

  // Connections being served: +1 by the main loop before a connection thread starts, -1 by the
  // thread as it ends.
  std::atomic<std::uint32_t> live_connections{0};
  // Of those, the ones that became event streams: they have slots of their own, so subscribers
  // never take the slots of request connections.
  std::atomic<std::uint32_t> live_subscriptions{0};
  // Set before the answer that ends this host (a stop, a handover's end, a switched credential
  // store) is written: a client that connects once it has that answer must meet the next host,
  // never this one, so no connection is taken from then on.
  std::atomic<bool> clients_refused{false};
  // When a request or a connection last came or went; a temporary host idles from here.
  std::mutex last_activity_lock;
  std::chrono::steady_clock::time_point last_activity;

  // The change-notification client's status and sign-out handshake, made with the state, before
  // any client can connect or the client's thread starts.
  const std::shared_ptr<NotifyShared> notifications;

  // The library watcher's state, made by the engine handlers at its first use.
  std::mutex library_watch_lock;
  std::shared_ptr<LibraryWatch> library_watch;
};

// Marks the host as active now.
void activity_touch(HostState& state);
// How long ago the host was last active.
std::chrono::steady_clock::duration activity_idle_for(HostState& state);

// What the change-notification client asks of the host.
class HostServiceContext {
 public:
  virtual ~HostServiceContext() = default;
  virtual std::uint64_t session_generation() const = 0;
  virtual bool notifications_live() const = 0;
  virtual bool engine_admitting() const = 0;
  virtual bool library_ready() const = 0;
  virtual bool sync_run_request(SyncTrigger trigger, std::uint64_t generation) = 0;
  virtual bool stop_requested() const = 0;
};

// What the library watcher asks of the host.
class HostEngineHooks {
 public:
  virtual ~HostEngineHooks() = default;
  using Work = std::function<void(HostEngine&, const std::filesystem::path& library_home)>;
  virtual bool admit_work(const Work& work) = 0;
  virtual void library_changed(std::vector<contracts::json::Value> changes) = 0;
  virtual std::size_t event_subscriber_count() = 0;
  virtual bool stop_requested() const = 0;
};

// The host's side of both interfaces over one HostState. The library claim refresh belongs to
// the dispatcher; until it exists the claim state is whatever its writer last stored.
class HostStateServices final : public HostServiceContext, public HostEngineHooks {
 public:
  explicit HostStateServices(HostState& state) : state_(state) {}
  std::uint64_t session_generation() const override;
  bool notifications_live() const override;
  bool engine_admitting() const override;
  bool library_ready() const override;
  bool sync_run_request(SyncTrigger trigger, std::uint64_t generation) override;
  bool stop_requested() const override;
  bool admit_work(const Work& work) override;
  void library_changed(std::vector<contracts::json::Value> changes) override;
  std::size_t event_subscriber_count() override;

 private:
  HostState& state_;
};

// Admission of one request.
bool admission_exempt_method(std::string_view method);
HostError engine_switching_error(const HostState& state);

using RequestHandler =
    std::function<Result<contracts::json::Value, HostError>(const contracts::json::Value& params)>;

// Runs one request through admission: exempt methods run without a ticket; others hold one for
// as long as the handler runs and give it back before the answer is returned, on every path; an
// exception thrown by the handler becomes an Internal error. While a switch is under way the
// handler is not run: "status.snapshot" gets the cached status, others engine_switching.
Result<contracts::json::Value, HostError> admission_run(HostState& state, std::string_view method,
                                                        const contracts::json::Value& params,
                                                        const RequestHandler& handler);

// The last status snapshot as a whole value, its sync object read back from the written one
// when it is held that way; null before the first snapshot. Takes last_status_snapshot_lock.
contracts::json::Value last_status_snapshot_copy(HostState& state);

}  // namespace kestrom::host
