// The host of one profile: start-up, the connection threads the accept thread starts for its
// clients, the main loop, the idle exit of a temporary host and the stopping sequence.
//
// Order of start-up (the first failure ends serve, releasing what was built and host.lock):
// 1. The engine state is opened in the profile folder; its lease keeps every other engine out.
//    What an earlier host left half-downloaded is removed then: no download outlives its host.
// 2. The engine identity and HostState are built; the handlers take the library claim.
// 3. The listener binds the profile's socket (replacing a crashed host's file: host.lock is held)
//    and starts accepting; from here clients can connect. Then the library watcher's thread and
//    the scheduler's.
// 4. The signal handler is installed, then the main loop runs.
// On every return the listener goes first (no new client), then the connections are ended and
// their threads joined, then the background work and the handlers end, then the engine state
// closes, and host.lock is released last.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>

#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/process.hpp"
#include "server/texts.hpp"

namespace kestrom::host {
namespace {

namespace texts = server_texts;
using contracts::json::Value;
using namespace std::chrono_literals;

constexpr auto kIdleRetry = 100ms;
constexpr auto kHelloRetry = 10ms;
// How long the host has had no client before it gives back what the connections freed.
constexpr auto kReturnMemoryAfterIdle = 1s;
constexpr auto kStopWait = 10s;
constexpr auto kStopRetry = 50ms;
// How long a stopping host lets the connections finish the replies they are writing.
constexpr auto kReplyFinishGrace = 2s;
constexpr auto kReplyFinishPoll = 5ms;
constexpr auto kUnlockedVaultIdle = std::chrono::seconds(900);
// The refusal of a client past the limit is one small frame into an empty socket.
constexpr auto kBusyWrite = 1s;
// The engine serves one request at a time, so the connection threads mostly copy and write
// replies: eight arenas between them keep their copies from waiting on each other (four made a
// burst's listings slower), and an idle host can give back what they freed.
constexpr int kAllocatorArenas = 8;

HostError serve_error(std::string message) {
  return host_error_owned_message("internal", std::move(message));
}

// The threads of the live connections. Each is joined before serve returns; a connection still
// open then is shut down first, so its blocked read returns.
class ConnectionThreads {
 public:
  // `closed` runs on a connection's thread once its connection is closed.
  explicit ConnectionThreads(std::function<void()> closed) : closed_(std::move(closed)) {}
  ~ConnectionThreads() {
    // Reading ends first, so a reply being written still reaches its client whole (a drained
    // handover answers every request it admitted); a connection still writing after the grace
    // has a client that stopped reading, and is cut.
    shutdown_each([](platform::SocketStream& stream) { stream.shutdown_read(); });
    const auto deadline = std::chrono::steady_clock::now() + kReplyFinishGrace;
    while (!all_done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kReplyFinishPoll);
    }
    shutdown_each([](platform::SocketStream& stream) { stream.shutdown_both(); });
    for (auto& slot : slots_) slot.thread.join();
  }

  // `body` is given the connection and the flag it sets once the client is welcomed; until then
  // the connection is shut down at `hello_deadline` (a client that sends its hello a byte at a
  // time would otherwise hold its thread for as long as it likes).
  template <typename Body>
  void start(PipeConnection connection, std::chrono::steady_clock::time_point hello_deadline,
             Body body) {
    reap_finished();
    const std::lock_guard guard(lock_);
    Slot& slot = slots_.emplace_back();
    slot.connection.emplace(std::move(connection));
    slot.hello_deadline = hello_deadline;
    slot.thread = std::thread([this, &slot, body]() mutable {
      body(*slot.connection, slot.welcomed);
      {
        // Closing here is what the client sees as the end of the connection.
        const std::lock_guard done(lock_);
        slot.connection.reset();
        slot.done = true;
      }
      if (closed_) closed_();
    });
  }

  // The earliest hello deadline of a connection not yet welcomed.
  std::optional<std::chrono::steady_clock::time_point> hello_deadline_next() {
    const std::lock_guard guard(lock_);
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& slot : slots_) {
      if (!slot.connection || slot.welcomed.load()) continue;
      if (!next || slot.hello_deadline < *next) next = slot.hello_deadline;
    }
    return next;
  }

  void hello_overdue_close(std::chrono::steady_clock::time_point now) {
    const std::lock_guard guard(lock_);
    for (auto& slot : slots_) {
      if (slot.connection && !slot.welcomed.load() && now >= slot.hello_deadline) {
        slot.connection->stream().shutdown_both();
      }
    }
  }

 private:
  struct Slot {
    std::thread thread;
    // Touched only under lock_, except by the slot's own thread while it serves the connection.
    std::optional<PipeConnection> connection;
    std::chrono::steady_clock::time_point hello_deadline;
    std::atomic<bool> welcomed{false};
    bool done = false;
  };

  template <typename Shutdown>
  void shutdown_each(Shutdown shutdown) {
    const std::lock_guard guard(lock_);
    for (auto& slot : slots_) {
      if (slot.connection) shutdown(slot.connection->stream());
    }
  }

  bool all_done() {
    const std::lock_guard guard(lock_);
    return std::all_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.done; });
  }

  void reap_finished() {
    std::list<Slot> finished;
    {
      const std::lock_guard guard(lock_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), slots_, it);
        it = next;
      }
    }
    for (auto& slot : finished) slot.thread.join();
  }

  const std::function<void()> closed_;
  std::mutex lock_;
  std::list<Slot> slots_;
};

class Host {
 public:
  Host(ServeSettings& settings, HostState& state, PipeListener& listener)
      : settings_(settings), state_(state), listener_(listener), threads_([this] {
          // The last connection out owes the giving back of what the connections' threads freed
          // (their replies, their buffers), done once the host has had no client for a while:
          // an idle host holds about what it held before they came, and clients that come one
          // after another (a script's commands) do not each pay for a trim of the whole heap
          // and for faulting its pages in again.
          if (state_.live_connections.load() == 0) {
            memory_return_due_.store(
                (std::chrono::steady_clock::now() + kReturnMemoryAfterIdle).time_since_epoch());
          }
          // The idle time of a temporary host starts now.
          listener_.wake();
        }) {}
  // Event streams wait on their subscriber, not on the socket: they are woken before the
  // connection threads are joined.
  ~Host() { event_subscribers_close(state_.events); }

  Result<void, HostError> main_loop() {
    // The accept thread starts each connection itself: a client's hello is then read without a
    // hand-off through this thread on the way.
    listener_.connections_hand_to(
        [this](PipeConnection connection) { connection_take(std::move(connection)); });
    for (;;) {
      handover_check();
      if (stop_requested()) {
        clients_stop_taking();
        return stopping();
      }
      if (state_.temporary) {
        // Decided under the intake lock, so no connection starts between the check and the exit.
        std::unique_lock intake(intake_lock_);
        if (idle_for_too_long()) {
          taking_clients_ = false;
          intake.unlock();
          return idle_exit();
        }
      }
      threads_.hello_overdue_close(std::chrono::steady_clock::now());
      memory_return_when_idle();
      auto message = listener_.next(pass_wait());
      if (!message) continue;
      if (auto* error = std::get_if<StreamError>(&*message)) {
        clients_stop_taking();
        return unexpected(serve_error(error->message));
      }
      connection_take(std::get<PipeConnection>(std::move(*message)));
    }
  }

 private:
  void log(std::string_view message) { settings_.log(std::string(message)); }

  // A client that comes once the host is leaving is closed unanswered, as it would be by the
  // listener's end.
  void connection_take(PipeConnection connection) {
    {
      const std::lock_guard intake(intake_lock_);
      // The accept thread may run ahead of the main loop's own stop: what the stop flag or a
      // final answer already decided holds for every connection taken after it.
      if (!taking_clients_ || state_.clients_refused.load() || stop_requested()) return;
      connection_start(std::move(connection));
    }
    // The main loop's wait is bounded by the new connection's hello deadline from now on.
    listener_.wake();
  }

  void clients_stop_taking() {
    const std::lock_guard intake(intake_lock_);
    taking_clients_ = false;
  }

  void connection_start(PipeConnection connection) {
    // Event streams have slots of their own; past the request connections' limit the client is
    // told so at once and closed, never left waiting unanswered.
    if (state_.live_connections.load() - state_.live_subscriptions.load() >= kConnectionLimit) {
      (void)connection.stream().set_write_timeout(kBusyWrite);
      (void)frame_write_json(connection, connection_busy_frame());
      return;
    }
    state_.live_connections.fetch_add(1);
    activity_touch(state_);
    (void)connection.set_read_timeout(kHelloWait);
    (void)connection.stream().set_write_timeout(kReplyWriteStall);
    IntakeSettings intake{settings_.handlers.get(), settings_.event_clock};
    const auto hello_deadline = std::chrono::steady_clock::now() + kHelloWait;
    threads_.start(std::move(connection), hello_deadline,
                   [this, intake](PipeConnection& c, std::atomic<bool>& welcomed) {
                     (void)connection_hello(
                         state_, c,
                         [&](HostState& s, PipeConnection& pc, const ConnectionOptions& o) {
                           welcomed.store(true);
                           (void)pc.set_read_timeout(kConnectionReadTimeout);
                           return request_intake(s, pc, o, intake);
                         });
                     // A temporary host idles from the end of its last connection.
                     activity_touch(state_);
                     state_.live_connections.fetch_sub(1);
                   });
  }

  // A due handover: the profile's selection decides whether this host stays or goes.
  void handover_check() {
    if (!state_.handover.handover_hold_expired()) return;
    auto lock = config_lock_try_acquire(settings_.location.folder);
    if (!lock) {
      stop_request();
      return;
    }
    if (!*lock) return;  // another process holds config.lock: tried again next pass
    auto selection = runtime_selection_load(settings_.location.folder);
    if (!selection) {
      stop_request();
    } else if (!*selection) {
      if (state_.generation) {
        stop_request();
      } else {
        state_.handover.handover_cancel(std::nullopt);
      }
    } else {
      const Value* own = state_.engine_identity.find("runtimeId");
      if (own != nullptr && own->is_string() &&
          own->as_string() == (*selection)->selected.runtime_id) {
        state_.handover.handover_cancel(std::nullopt);
      } else {
        stop_request();
      }
    }
    status_changed_emit(state_, {"runtime"}, "runtime.handover");
  }

  std::chrono::seconds idle_limit() {
    auto limit = *settings_.options.idle_exit;
    if (settings_.vault_unlocked && settings_.vault_unlocked() && limit <= kUnlockedVaultIdle) {
      limit = kUnlockedVaultIdle;
    }
    return limit;
  }

  bool idle_for_too_long() {
    if (state_.live_connections.load() != 0) return false;
    if (settings_.sign_in_pending && settings_.sign_in_pending()) return false;
    {
      std::unique_lock engine(state_.engine_lock, std::try_to_lock);
      if (!engine.owns_lock()) return false;  // engine work runs
    }
    return activity_idle_for(state_) > idle_limit();
  }

  // The main loop is woken by a client, a stop request and the end of a connection; besides
  // those it sleeps until the next thing that is due by time: a hello deadline, the idle exit, or
  // the longest pass (an expired handover hold is seen by time alone). Rounded up (and a
  // millisecond past the idle limit), so what is due is due on waking.
  std::chrono::milliseconds pass_wait() {
    using std::chrono::milliseconds;
    milliseconds wait = settings_.longest_pass;
    const auto bound = [&](std::chrono::steady_clock::duration left) {
      wait = std::clamp(std::chrono::ceil<milliseconds>(left), milliseconds(1), wait);
    };
    if (const auto due = threads_.hello_deadline_next()) {
      // A connection shut down for its overdue hello is gone as soon as its thread sees that.
      bound(std::max<std::chrono::steady_clock::duration>(*due - std::chrono::steady_clock::now(),
                                                          kHelloRetry));
    }
    if (const auto due = memory_return_due_.load(); due != kNothingDue) {
      bound(std::chrono::steady_clock::time_point(due) - std::chrono::steady_clock::now());
    }
    if (state_.temporary && state_.live_connections.load() == 0) {
      // Past the limit and still here: engine work runs, and the exit is tried again shortly.
      bound(std::max<std::chrono::steady_clock::duration>(
          idle_limit() - activity_idle_for(state_) + 1ms, kIdleRetry));
    }
    return wait;
  }

  Result<void, HostError> stopping() {
    log(texts::kStopping);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
      if (std::unique_lock engine(state_.engine_lock, std::try_to_lock); engine.owns_lock()) {
        return {};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        log(fmt::format(fmt::runtime(texts::kEngineWorkDidNotStop), fmt::arg("seconds", 10)));
        return {};
      }
      std::this_thread::sleep_for(kStopRetry);
    }
  }

  // A client that came since the last one left postpones the giving back: its own leaving owes
  // it again.
  void memory_return_when_idle() {
    auto due = memory_return_due_.load();
    if (due == kNothingDue || std::chrono::steady_clock::now().time_since_epoch() < due) return;
    // A connection that left meanwhile owes it later.
    if (!memory_return_due_.compare_exchange_strong(due, kNothingDue)) return;
    if (state_.live_connections.load() == 0) platform::memory_return_to_system();
  }

  Result<void, HostError> idle_exit() {
    log(texts::kIdleExiting);
    const std::lock_guard engine(state_.engine_lock);
    return {};
  }

  ServeSettings& settings_;
  HostState& state_;
  PipeListener& listener_;
  // Held while a connection starts, and while the main loop decides to leave.
  std::mutex intake_lock_;
  bool taking_clients_ = true;  // guarded by intake_lock_
  static constexpr std::chrono::steady_clock::duration kNothingDue{0};
  // When the last connection out left the giving back of memory due; kNothingDue once done.
  std::atomic<std::chrono::steady_clock::duration> memory_return_due_{kNothingDue};
  // Declared last: its threads are joined first, while everything they use still exists.
  ConnectionThreads threads_;
};

// Waiting clients take descriptors the engine may need: they get what is left of the limit once
// the served connections and a reserve for the engine's own files are counted out.
PipeListenerLimits listener_limits() {
  constexpr std::uint64_t kEngineReserve = 128;
  constexpr std::uint64_t kMostWaiting = 1024;
  constexpr std::uint64_t kFewestWaiting = 16;
  PipeListenerLimits limits;
  limits.first_bytes_wait = kHelloWait;
  std::uint64_t waiting = kMostWaiting;
  if (const auto soft = platform::descriptor_limit_raise_to_hard()) {
    const std::uint64_t served = kConnectionLimit + kSubscriptionLimit + kEngineReserve;
    waiting = *soft > served ? std::min(*soft - served, kMostWaiting) : 0;
  }
  limits.waiting = static_cast<std::size_t>(std::max(waiting, kFewestWaiting));
  return limits;
}

// Ends the handlers where it stands in serve's order of destruction.
struct HandlersRelease {
  std::shared_ptr<HostHandlers>& handlers;
  ~HandlersRelease() { handlers.reset(); }
};

void log_to_standard_error(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void console_ctrl_handler() { stop_request(); }

void console_ctrl_handler_install() { platform::stop_signals_install(&console_ctrl_handler); }

Result<void, HostError> serve(ServeSettings settings, HostLock lock) {
  const auto pid = platform::current_process_id();
  auto sink = settings.log ? settings.log : log_to_standard_error;
  settings.log = [pid, sink](const std::string& message) {
    sink(fmt::format(fmt::runtime(texts::kLogLine), fmt::arg("pid", pid),
                     fmt::arg("message", message)));
  };
  if (!settings.handlers) return unexpected(serve_error(std::string(texts::kNoHandlers)));
  platform::memory_arenas_limit(kAllocatorArenas);
  // Every client holds a descriptor while it is served or waits for its turn.
  (void)platform::descriptor_limit_raise_to_hard();

  // (1) The engine state.
  auto engine = core::engine_state_open(settings.location.folder);
  if (!engine) return unexpected(serve_error(engine.error().display()));
  // Left over it only takes space; a folder that cannot be removed now is tried at the next start.
  (void)platform::path_remove_tree(
      (engine->path() / core::kLibraryFolder / texts::kDownloadStagingFolder).string());

  // (2) Identity and state.
  Value identity = build_info_json();
  auto runtime_id = runtime_id_current();
  if (!runtime_id) return unexpected(serve_error(runtime_id.error().message));
  identity.set("runtimeId", Value::string(*runtime_id));
  auto session = contracts::new_random_id();
  if (settings.options.profile_folder.empty()) {
    settings.options.profile_folder = settings.location.folder;
  }
  HostState state(settings.options, std::move(session), std::move(identity), *settings.clock);
  state.sign_in_pending = settings.sign_in_pending;
  state.engine.state = &*engine;
  // The handlers end before the state and the engine they use, and so before host.lock is
  // released: a host that starts once the lock is free meets no work of this one.
  const HandlersRelease handlers_release{settings.handlers};
  settings.handlers->serve_started(state);

  // (3) The listener.
  auto listener = pipe_listener_start(settings.context, settings.location, lock, settings.log,
                                      listener_limits());
  if (!listener) return unexpected(serve_error(listener.error().message));
  if (settings.listening) settings.listening();
  // Ended before the state and the engine it uses (declared after them).
  const auto watcher = settings.handlers->library_watcher_start(state);
  const auto scheduler = settings.handlers->scheduler_start(state);
  const auto notifications = settings.handlers->notifications_start(state);

  // (4) Signals, then the loop, run from the profile folder (a failure to get there is harmless).
  // The stop wake-up exists before a signal handler may raise it.
  (void)stop_wake();
  console_ctrl_handler_install();
  (void)platform::current_directory_set(settings.location.folder);
  Result<void, HostError> outcome;
  {
    Host host(settings, state, **listener);
    outcome = host.main_loop();
    // The listener stops taking clients before the connections are ended, and is destroyed only
    // after them: each connection's thread wakes it as it closes.
    (*listener)->accepting_stop();
  }
  return outcome;
}

}  // namespace kestrom::host
