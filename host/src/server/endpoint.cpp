// The host's endpoint: the socket path, host.lock, the client's connect and the listener.
#include "kestrom/host/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/host_state.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/paths.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/replace.hpp"
#include "kestrom/platform/root.hpp"
#include "profile/files.hpp"
#include "server/texts.hpp"

namespace kestrom::host {
namespace {

namespace texts = server_texts;
using contracts::json::Value;
using namespace std::chrono_literals;

// The accept thread sleeps in poll() until a client comes, a waiting client speaks or its first
// bytes are overdue, a stop is requested or the listener is shut down; the longest wait only
// bounds what an unforeseen wake-up could cost. Acceptance pauses this long when no descriptor
// is left and no waiting client can be closed to free one.
constexpr auto kAcceptLongestWait = 30s;
constexpr auto kAcceptPause = 100ms;
constexpr std::uint64_t kEndpointRecordLimit = 64 * 1024;

StreamError os_error(std::string message) {
  return StreamError::of_kind(StreamErrorKind::Os, std::move(message));
}

StreamError path_error(std::string_view path, const platform::PlatformError& error) {
  return os_error(fmt::format(fmt::runtime(texts::kPathError), fmt::arg("path", path),
                              fmt::arg("error", error.message())));
}

Result<platform::LockFile, StreamError> profile_lock_open(std::string_view profile_folder,
                                                          std::string_view name) {
  if (auto made = detail::profile_folder_create_all(profile_folder); !made) {
    return unexpected(path_error(profile_folder, made.error()));
  }
  auto root = platform::root_open(profile_folder);
  if (!root) return unexpected(path_error(profile_folder, root.error()));
  auto file = platform::lock_file_open(*root, name);
  if (!file)
    return unexpected(path_error(detail::profile_path_join(profile_folder, name), file.error()));
  return std::move(*file);
}

Result<std::optional<platform::LockFile>, StreamError> profile_lock_try(
    std::string_view profile_folder, std::string_view name) {
  KESTROM_TRY_ASSIGN(auto file, profile_lock_open(profile_folder, name));
  auto taken = platform::lock_try_exclusive(file);
  if (!taken) {
    return unexpected(path_error(detail::profile_path_join(profile_folder, name), taken.error()));
  }
  if (!*taken) return std::optional<platform::LockFile>();
  return std::optional<platform::LockFile>(std::move(file));
}

}  // namespace

Result<std::string, StreamError> pipe_name_for_profile(const ProfileContext& context,
                                                       const ProfileLocation& location) {
  if (auto made = detail::profile_folder_create_all(location.folder); !made) {
    return unexpected(path_error(location.folder, made.error()));
  }
  auto canonical = platform::canonical_path_of(location.folder);
  if (!canonical) {
    return unexpected(
        os_error(fmt::format(fmt::runtime(texts::kPathError), fmt::arg("path", location.folder),
                             fmt::arg("error", canonical.error().text()))));
  }
  auto runtime = platform::runtime_folder(context.environment);
  if (!runtime) {
    return unexpected(os_error(fmt::format(fmt::runtime(texts::kRuntimeFolderError),
                                           fmt::arg("error", runtime.error().message()))));
  }
  auto endpoint = platform::socket_endpoint_path(*runtime, location.name, *canonical);
  if (!endpoint) return unexpected(os_error(endpoint.error().text()));
  return std::move(*endpoint);
}

Result<HostLockOutcome, StreamError> host_lock_acquire(std::string_view profile_folder) {
  KESTROM_TRY_ASSIGN(auto file, profile_lock_try(profile_folder, texts::kHostLockFile));
  if (!file) return HostLockOutcome(HostLockHeld{});
  return HostLockOutcome(HostLock(std::move(*file)));
}

Result<std::optional<HostLock>, StreamError> host_start_lock_try(std::string_view profile_folder) {
  KESTROM_TRY_ASSIGN(auto file, profile_lock_try(profile_folder, texts::kHostStartLockFile));
  if (!file) return std::optional<HostLock>();
  return std::optional<HostLock>(HostLock(std::move(*file)));
}

Result<HostLockOutcome, StreamError> host_lock_wait(std::string_view profile_folder) {
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  for (;;) {
    KESTROM_TRY_ASSIGN(auto outcome, host_lock_acquire(profile_folder));
    if (std::holds_alternative<HostLock>(outcome)) return outcome;
    if (std::chrono::steady_clock::now() >= deadline) return outcome;
    std::this_thread::sleep_for(10ms);
  }
}

Result<bool, StreamError> host_lock_is_held(std::string_view profile_folder) {
  KESTROM_TRY_ASSIGN(auto outcome, host_lock_acquire(profile_folder));
  return std::holds_alternative<HostLockHeld>(outcome);
}

Result<void, StreamError> pipe_peer_same_user_check(const platform::PeerCredentials& peer) {
  if (peer.uid == platform::current_user_id()) return {};
  return unexpected(StreamError::of_kind(StreamErrorKind::PermissionDenied,
                                         std::string(texts::kPeerDifferentUser)));
}

Result<PipeConnection, StreamError> pipe_connect(std::string_view endpoint) {
  KESTROM_TRY_ASSIGN(auto stream, platform::socket_connect(endpoint));
  KESTROM_TRY_ASSIGN(const auto peer, stream.peer_credentials());
  KESTROM_TRY(pipe_peer_same_user_check(peer));
  PipeConnection connection(std::move(stream));
  KESTROM_TRY(connection.set_read_timeout(30s));
  return connection;
}

PipeListener::PipeListener(platform::SocketListener socket, LogLine log, PipeListenerLimits limits,
                           std::string record_path)
    : socket_(std::move(socket)),
      endpoint_(socket_.path()),
      log_(std::move(log)),
      limits_(limits),
      record_path_(std::move(record_path)) {
  accept_thread_ = std::thread([this] { pipe_accept_loop(); });
}

PipeListener::~PipeListener() { accepting_stop(); }

void PipeListener::accepting_stop() {
  if (stopping_.exchange(true)) return;
  socket_.shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  // The record goes before the socket file and host.lock: a client never finds a record of a
  // host that no longer listens while the lock is still held by it.
  if (!record_path_.empty()) (void)platform::path_remove_file(record_path_);
}

void PipeListener::deliver(ListenerMessage message) {
  ConnectionTaker take;
  {
    const std::lock_guard guard(lock_);
    if (!take_ || !std::holds_alternative<PipeConnection>(message)) {
      queue_.emplace_back(std::move(message));
      arrived_.notify_one();
      return;
    }
    take = take_;
  }
  // Outside the lock: the taker may wake() this listener.
  take(std::get<PipeConnection>(std::move(message)));
}

void PipeListener::connections_hand_to(ConnectionTaker take) {
  const std::lock_guard guard(lock_);
  take_ = std::move(take);
}

void PipeListener::wake() {
  const std::lock_guard guard(lock_);
  woken_ = true;
  arrived_.notify_one();
}

bool PipeListener::accept_all_waiting(std::deque<Waiting>& waiting) {
  for (;;) {
    auto accepted = socket_.accept_waiting();
    if (!accepted) {
      // A shut-down listener is the owner going away: nobody is left to tell.
      if (accepted.error().kind == StreamErrorKind::Closed) return false;
      if (platform::stream_error_is_descriptor_exhaustion(accepted.error())) {
        // The longest waiting client makes room; with none to close, acceptance pauses and the
        // clients stay in the socket's queue.
        if (!waiting.empty()) {
          waiting.pop_front();
          continue;
        }
        if (paused_until_ < std::chrono::steady_clock::now()) {
          log_(fmt::format(fmt::runtime(texts::kAcceptPaused),
                           fmt::arg("error", accepted.error().message)));
        }
        paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
        return true;
      }
      // Any other failure is the kernel's of the moment (short of memory or buffers, a client
      // gone while it was accepted): the host keeps listening rather than ending for it.
      if (paused_until_ < std::chrono::steady_clock::now()) {
        log_(fmt::format(fmt::runtime(texts::kAcceptFailed),
                         fmt::arg("error", accepted.error().message)));
      }
      paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
      return true;
    }
    if (!*accepted) return true;
    auto peer = (*accepted)->peer_credentials();
    Result<void, StreamError> same_user = peer
                                              ? pipe_peer_same_user_check(*peer)
                                              : Result<void, StreamError>(unexpected(peer.error()));
    if (!same_user) {
      // The client is dropped without a frame; listening goes on.
      log_(fmt::format(fmt::runtime(texts::kRejectedClient), fmt::arg("pid", peer ? peer->pid : 0),
                       fmt::arg("error", same_user.error().message)));
      continue;
    }
    if (waiting.size() >= limits_.waiting) waiting.pop_front();
    waiting.push_back(
        Waiting{PipeConnection(std::move(**accepted)), std::chrono::steady_clock::now()});
  }
}

void PipeListener::pipe_accept_loop() {
  std::deque<Waiting> waiting;
  std::vector<const platform::SocketStream*> streams;
  // A stop is passed on once; the wake-up stays raised, so it is not asked again.
  bool stop_passed_on = false;
  for (;;) {
    if (stopping_.load()) return;
    const auto now = std::chrono::steady_clock::now();
    // A client that has said nothing for the whole wait is closed without a frame.
    while (!waiting.empty() && now - waiting.front().since >= limits_.first_bytes_wait) {
      waiting.pop_front();
    }
    streams.clear();
    for (auto& client : waiting) streams.push_back(&client.connection.stream());
    const bool paused = now < paused_until_;
    std::chrono::milliseconds wait = paused ? kAcceptPause : kAcceptLongestWait;
    if (!waiting.empty()) {
      // Rounded up, so the oldest client is overdue when the wait ends.
      const auto overdue = std::chrono::ceil<std::chrono::milliseconds>(
          waiting.front().since + limits_.first_bytes_wait - now);
      wait = std::clamp(overdue, std::chrono::milliseconds(1), wait);
    }
    auto ready = platform::socket_wait_readable(paused ? nullptr : &socket_, streams, wait,
                                                stop_passed_on ? nullptr : &stop_wake());
    if (!ready) {
      deliver(std::move(ready.error()));
      return;
    }
    if (ready->woken) {
      stop_passed_on = true;
      wake();
    }
    // Delivered in the order they came; erased from the back so the positions hold.
    for (const std::size_t at : ready->streams) deliver(std::move(waiting[at].connection));
    for (auto it = ready->streams.rbegin(); it != ready->streams.rend(); ++it) {
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    if (ready->listener && !accept_all_waiting(waiting)) return;
  }
}

std::optional<ListenerMessage> PipeListener::next(std::chrono::milliseconds wait) {
  std::unique_lock guard(lock_);
  if (!arrived_.wait_for(guard, wait, [&] { return !queue_.empty() || woken_; }) ||
      queue_.empty()) {
    woken_ = false;
    return std::nullopt;
  }
  ListenerMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

Result<std::unique_ptr<PipeListener>, StreamError> pipe_listener_start(
    const ProfileContext& context, const ProfileLocation& location, const HostLock&,
    PipeListener::LogLine log, PipeListenerLimits limits) {
  KESTROM_TRY_ASSIGN(const std::string endpoint, pipe_name_for_profile(context, location));
  KESTROM_TRY_ASSIGN(auto socket, platform::socket_listen_replacing_stale(endpoint));
  // Written once the socket listens, so a client that reads it can connect at once.
  const std::string record_path =
      detail::profile_path_join(location.folder, texts::kHostEndpointFile);
  Value record = Value::object();
  record.set("pid", Value::integer(platform::current_process_id()));
  record.set("socket", Value::string(endpoint));
  const platform::ReplaceOptions replace{texts::kHostEndpointTag, 0600, nullptr};
  if (auto written = platform::path_replace_file_atomically(
          record_path, contracts::json::to_json(record), replace);
      !written) {
    return unexpected(os_error(fmt::format(fmt::runtime(texts::kEndpointRecordError),
                                           fmt::arg("error", written.error().message()))));
  }
  return std::make_unique<PipeListener>(std::move(socket), std::move(log), limits, record_path);
}

std::optional<HostEndpointRecord> host_endpoint_record_of_holder(std::string_view profile_folder) {
  auto held = host_lock_is_held(profile_folder);
  if (!held || !*held) return std::nullopt;
  auto bytes = detail::profile_file_read_bytes(
      detail::profile_path_join(profile_folder, texts::kHostEndpointFile), kEndpointRecordLimit);
  if (!bytes || !*bytes) return std::nullopt;
  auto value = contracts::json::value_from_json(**bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const Value* pid = value->find("pid");
  const Value* socket = value->find("socket");
  if (pid == nullptr || !pid->is_number() || socket == nullptr || !socket->is_string()) {
    return std::nullopt;
  }
  const auto number = pid->as_i64();
  if (!number) return std::nullopt;
  return HostEndpointRecord{*number, std::string(socket->as_string())};
}

}  // namespace kestrom::host
