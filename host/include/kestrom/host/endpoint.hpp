// Where a profile's host is found and who may be it: the socket path every party computes from the
// profile folder, the single-instance lock `host.lock`, the client's connect with its peer check,
// and the host's listener, whose accept thread hands each checked client to the main loop.
#pragma once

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

// The listening side of a host. The accept thread belongs to this object and is joined when it
// is dropped. A client of another user is refused here: logged and closed without a frame.
class PipeListener {
 public:
  using LogLine = std::function<void(const std::string&)>;
  PipeListener(platform::SocketListener socket, LogLine log);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // The next delivery within `wait`; none when nothing came.
  std::optional<ListenerMessage> next(std::chrono::milliseconds wait);
  const std::string& endpoint() const { return endpoint_; }

 private:
  void pipe_accept_loop();

  platform::SocketListener socket_;
  const std::string endpoint_;
  LogLine log_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<ListenerMessage> queue_;
  std::thread accept_thread_;
};

// Binds the profile's socket, replacing a stale one (the caller holds `host.lock`, which is what
// allows the replacement), and starts the accept thread. A live host at the path refuses.
Result<std::unique_ptr<PipeListener>, StreamError> pipe_listener_start(
    const ProfileContext& context, const ProfileLocation& location, const HostLock& held,
    PipeListener::LogLine log);

}  // namespace kestrom::host
