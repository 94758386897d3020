// Where a profile's host is found and who may be it: the socket path every party computes from the
// profile folder, the single-instance lock `host.lock`, the client's connect with its peer check,
// and the host's listener, whose accept thread hands each checked client to the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "kestrom/contracts/result.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/socket.hpp"

namespace kestrom::host {

// "<runtime dir>/<profile>-<16 hex>.sock" (or its short form) for the profile's canonical folder;
// the folder and the runtime folder are created when missing.
Result<std::string, StreamError> pipe_name_for_profile(const ProfileContext& context,
                                                       const ProfileLocation& location);

// The held single-instance lock of a profile; the lock ends when this is dropped. The file's
// content is never read or written.
class HostLock {
 public:
  explicit HostLock(platform::LockFile file) : file_(std::move(file)) {}

 private:
  platform::LockFile file_;
};

struct HostLockHeld {};
using HostLockOutcome = std::variant<HostLock, HostLockHeld>;

// One attempt, at once; the profile folder is created when missing.
Result<HostLockOutcome, StreamError> host_lock_acquire(std::string_view profile_folder);
// Retries a held lock every 10 ms for up to 500 ms.
Result<HostLockOutcome, StreamError> host_lock_wait(std::string_view profile_folder);
// The lock a client holds while it starts a host for the profile ("host-start.lock"), so that of
// several clients that find no host at the same moment exactly one starts it: none when another
// client holds it.
Result<std::optional<HostLock>, StreamError> host_start_lock_try(std::string_view profile_folder);

// Whether another process holds the lock now (taken and released at once when free).
Result<bool, StreamError> host_lock_is_held(std::string_view profile_folder);

// PermissionDenied "endpoint peer is a different user" unless the peer runs as this user.
Result<void, StreamError> pipe_peer_same_user_check(const platform::PeerCredentials& peer);

// Connects to the host at `endpoint` and checks that it runs as this user; the connection reads
// with a 30-second time-out. Absent when no host listens there.
Result<PipeConnection, StreamError> pipe_connect(std::string_view endpoint);

// The accept thread's deliveries, in order: a checked connection, or the listener's fatal error.
using ListenerMessage = std::variant<PipeConnection, StreamError>;

// How many accepted clients may wait for their first bytes, and how long each may wait.
struct PipeListenerLimits {
  std::size_t waiting = 512;
  std::chrono::milliseconds first_bytes_wait{5000};
};

// The listening side of a host. The accept thread belongs to this object and is joined when it
// is dropped. A client of another user is refused here: logged and closed without a frame.
//
// A client is delivered once it has sent something (its hello, or its end): until then it waits
// here, in one poll with the listener, costing a descriptor and no thread. A client that sends
// nothing within `first_bytes_wait` is closed; when `waiting` clients wait, or no descriptor is
// left, the one that has waited longest is closed to make room. With no descriptor left and
// nobody to close, acceptance pauses and goes on (the clients wait in the socket's queue).
class PipeListener {
 public:
  using LogLine = std::function<void(const std::string&)>;
  // `record_path`, when not empty, is the endpoint record this listener wrote; it is removed
  // when the listener stops.
  PipeListener(platform::SocketListener socket, LogLine log, PipeListenerLimits limits = {},
               std::string record_path = {});
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // The next delivery within `wait`; none when nothing came or when wake() was called (a stop
  // request wakes it too).
  std::optional<ListenerMessage> next(std::chrono::milliseconds wait);
  // Ends the current or the next wait of next() early.
  void wake();
  // From now on each client that has spoken is given to `take` on the accept thread instead of
  // to next(): a connection then starts without waking the owner's thread first. Errors still go
  // to next(). `take` runs until accepting_stop() returns.
  using ConnectionTaker = std::function<void(PipeConnection)>;
  void connections_hand_to(ConnectionTaker take);
  // Takes no more clients and removes the endpoint record; the listener itself stays, so the
  // connections still open may wake() it while they end. The destructor does it too.
  void accepting_stop();
  const std::string& endpoint() const { return endpoint_; }

 private:
  struct Waiting {
    PipeConnection connection;
    std::chrono::steady_clock::time_point since;
  };
  void pipe_accept_loop();
  // Takes every client that waits at the socket; false when the listener was shut down.
  bool accept_all_waiting(std::deque<Waiting>& waiting);
  void deliver(ListenerMessage message);

  platform::SocketListener socket_;
  const std::string endpoint_;
  LogLine log_;
  const PipeListenerLimits limits_;
  const std::string record_path_;
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point paused_until_{};
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<ListenerMessage> queue_;
  bool woken_ = false;    // guarded by lock_
  ConnectionTaker take_;  // guarded by lock_
  std::thread accept_thread_;
};

// Binds the profile's socket, replacing a stale one (the caller holds `host.lock`, which is what
// allows the replacement), records where it listens in the profile folder and starts the accept
// thread. A live host at the path refuses.
Result<std::unique_ptr<PipeListener>, StreamError> pipe_listener_start(
    const ProfileContext& context, const ProfileLocation& location, const HostLock& held,
    PipeListener::LogLine log, PipeListenerLimits limits = {});

// Where the holder of host.lock listens: written ("host.endpoint" in the profile folder, replaced
// atomically) once its socket listens and removed when it stops, so that a client whose runtime
// folder differs from the host's (another XDG_RUNTIME_DIR: an ssh or cron shell beside a service
// host) still finds it.
struct HostEndpointRecord {
  std::int64_t pid = 0;
  std::string socket;
};

// The record of the profile's host, only while some process holds host.lock: a record left by a
// host that crashed is not read.
std::optional<HostEndpointRecord> host_endpoint_record_of_holder(std::string_view profile_folder);

}  // namespace kestrom::host
