// What the desktop's tests share: a fresh folder per test with its own runtime and profile
// folders, an environment the test writes, a recording application handle, and a scripted host
// that answers on the real socket the desktop computes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/engine_client.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"

namespace kestrom::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& path, const std::string& text,
                       fs::perms mode = fs::perms(0600)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

inline constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                    "TSAN_OPTIONS"};

// A folder under /tmp (short enough for socket paths), removed at the end.
class TestFolder {
 public:
  TestFolder() {
    std::string pattern = "/tmp/kd-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = fs::canonical(pattern);
    ::chmod(path_.c_str(), 0700);
    fs::create_directories(path_ / "run");
    ::chmod((path_ / "run").c_str(), 0700);
    fs::create_directories(path_ / "home");
    variables_ = {
        {"HOME", (path_ / "home").string()},
        {"LOCALAPPDATA", (path_ / "local").string()},
        {"XDG_RUNTIME_DIR", (path_ / "run").string()},
        {"XDG_CONFIG_HOME", (path_ / "home/.config").string()},
        {"XDG_DATA_HOME", (path_ / "home/.local/share").string()},
        // The system's data folders are never searched: this computer's own menu entry is not
        // the test's.
        {"XDG_DATA_DIRS", (path_ / "share").string()},
        // No test ever turns on the person's own launch at sign-in.
        {"KESTROM_NO_AUTO_SERVICE", "1"},
        {"PATH", ""},
    };
    // The programs a test starts take the test's own sanitizer options: a report from one of
    // them (the shell, the host it starts) then carries its stack and ends it as the test's would.
    for (const char* name : kSanitizerOptions) {
      if (const char* value = std::getenv(name)) variables_[name] = value;
    }
  }
  ~TestFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

  std::map<std::string, std::string>& variables() { return variables_; }
  // A snapshot of the variables now, as the desktop reads them.
  os::Environment environment() const {
    auto copy = std::make_shared<std::map<std::string, std::string>>(variables_);
    return [copy](std::string_view name) -> std::optional<std::string> {
      auto it = copy->find(std::string(name));
      if (it == copy->end()) return std::nullopt;
      return it->second;
    };
  }
  std::vector<std::string> environment_entries() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : variables_) out.push_back(name + "=" + value);
    return out;
  }

 private:
  fs::path path_;
  std::map<std::string, std::string> variables_;
};

struct ProgramRun {
  // The exit status, or 128 + the signal; -1 when the program was stopped for running past its
  // time.
  int status = -1;
  // Standard output and standard error, interleaved as written.
  std::string output;
};

// Runs a program to its end with this environment, stopping it after `limit`.
inline ProgramRun program_run(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment,
                              std::chrono::milliseconds limit = 20s) {
  ProgramRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  // Read while it runs; once it has ended, what is left in the pipe (a child of the program
  // that still holds the pipe does not hold the test).
  auto drain = [&](int wait_ms) {
    pollfd ready{out[0], POLLIN, 0};
    char buffer[4096];
    while (::poll(&ready, 1, wait_ms) > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) return;
      run.output.append(buffer, static_cast<std::size_t>(n));
      wait_ms = 0;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool stopped = false;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      stopped = true;
      break;
    }
    drain(10);
  }
  drain(0);
  ::close(out[0]);
  if (!stopped) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingWindow final : public PopoverWindow {
 public:
  bool size_set(std::uint32_t width, std::uint32_t height) override {
    sizes.emplace_back(width, height);
    return !refuse;
  }
  void reposition() override { ++repositions; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  int repositions = 0;
  bool refuse = false;
};

class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    const std::lock_guard guard(lock_);
    events_.push_back({std::string(event), payload_json});
    changed_.notify_all();
  }
  void tray_tooltip_set(const std::string& text) override {
    const std::lock_guard guard(lock_);
    tooltips_.push_back(text);
  }
  void run_on_main_thread(std::function<void()> job) override { job(); }
  PopoverWindow* window_find(std::string_view label) override {
    return label == kMainWindow ? &window : nullptr;
  }
  void exit_request(int status) override { exit_status = status; }

  std::vector<RecordedEvent> events() {
    const std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<std::string> tooltips() {
    const std::lock_guard guard(lock_);
    return tooltips_;
  }
  // Waits until at least `count` events came.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return events_.size() >= count; });
  }
  // Waits for an event whose payload holds the text.
  bool wait_for_payload(const std::string& text, std::chrono::milliseconds limit = 20s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
      for (const auto& e : events_) {
        if (e.payload.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  RecordingWindow window;
  std::optional<int> exit_status;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> tooltips_;
};

// One accepted connection of the scripted host.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }
  // The next frame, or none at the end of the stream.
  std::optional<Json> read_frame() {
    char head[4];
    if (!read_exactly(head, 4)) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : head) n = (n << 8) | static_cast<unsigned char>(c);
    std::string body(n, '\0');
    if (!read_exactly(body.data(), n)) return std::nullopt;
    auto value = json_parse(body);
    if (!value) return std::nullopt;
    return *value;
  }
  // False once the other end has gone.
  bool write_raw(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void write_frame_text(const std::string& text) { write_raw(*frame_encode(text)); }
  void write_frame(const Json& value) { write_frame_text(json_write(value)); }

 private:
  bool read_exactly(char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::recv(fd_, data + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_;
};

inline Json welcome_of(const std::string& profile, const std::vector<std::string>& capabilities,
                       const std::string& session = "session-1") {
  Json::Array names;
  for (const auto& c : capabilities) names.push_back(Json::string(c));
  Json welcome = Json::object();
  welcome.set("protocol", Json::unsigned_integer(1));
  welcome.set("hostPid", Json::unsigned_integer(42));
  welcome.set("session", Json::string(session));
  welcome.set("profile", Json::string(profile));
  welcome.set("capabilities", Json::array(std::move(names)));
  welcome.set("libraryHome", Json::string("/nowhere"));
  welcome.set("eventCursor", Json::unsigned_integer(0));
  Json frame = Json::object();
  frame.set("welcome", std::move(welcome));
  return frame;
}

inline Json reply_of(const Json& request, Json result) {
  Json out = Json::object();
  out.set("id", *request.find("id"));
  out.set("result", std::move(result));
  return out;
}

inline Json error_reply_of(const Json& request, const std::string& code,
                           const std::string& message) {
  Json error = Json::object();
  error.set("code", Json::string(code));
  error.set("message", Json::string(message));
  error.set("retryable", Json::boolean(false));
  Json out = Json::object();
  out.set("id", *request.find("id"));
  out.set("error", std::move(error));
  return out;
}

// Listens on a socket path; each connection runs the handler on a thread of its own.
class ScriptedHost {
 public:
  using Handler = std::function<void(Peer&)>;
  ScriptedHost(const std::string& path, Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      std::abort();
    }
    accept_thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        ++connections_;
        const std::lock_guard guard(lock_);
        peers_.emplace_back([this, fd] {
          Peer peer(fd);
          handler_(peer);
        });
      }
    });
  }
  ~ScriptedHost() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_thread_.join();
    const std::lock_guard guard(lock_);
    for (auto& t : peers_) t.join();
  }
  int connections() const { return connections_.load(); }

 private:
  Handler handler_;
  int listener_ = -1;
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex lock_;
  std::vector<std::thread> peers_;
};

// The requests a scripted host received, in order.
class RequestLog {
 public:
  void add(const Json& request) {
    const std::lock_guard guard(lock_);
    requests_.push_back(request);
  }
  std::vector<Json> all() {
    const std::lock_guard guard(lock_);
    return requests_;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : all()) out.push_back(*r.string_at("method"));
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<Json> requests_;
};

// A host that welcomes with these capabilities and answers every request with `answer`.
inline ScriptedHost::Handler host_answering(std::string profile,
                                            std::vector<std::string> capabilities, RequestLog& log,
                                            std::function<Json(const Json& request)> answer) {
  return [profile, capabilities, &log, answer](Peer& peer) {
    if (!peer.read_frame()) return;
    peer.write_frame(welcome_of(profile, capabilities));
    while (auto request = peer.read_frame()) {
      log.add(*request);
      peer.write_frame(answer(*request));
    }
  };
}

// The settings of the test folder's "default" profile.
inline HostConnectionSettings settings_of(const TestFolder& folder) {
  auto settings = host_connection_settings_from_env(folder.environment());
  if (!settings) std::abort();
  return *settings;
}

inline std::string endpoint_of(const HostConnectionSettings& settings) {
  auto endpoint = engine_endpoint_for_profile(settings);
  if (!endpoint) std::abort();
  return *endpoint;
}

// A state over the folder: no engine anywhere unless a test names one; a start window of
// `window`; the opener a script that records its argument.
inline void state_init(AppState& state, TestFolder& folder,
                       std::chrono::milliseconds window = 300ms) {
  const fs::path opener = folder / "opener.sh";
  write_text(opener,
             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (folder / "opened").string() +
                 "\"\nexit ${OPENER_STATUS:-0}\n",
             fs::perms(0700));
  state.environment = folder.environment();
  state.host_settings = settings_of(folder);
  state.launcher.environment = folder.environment();
  state.launcher.spawn = [](const std::string&, const std::vector<std::string>&) {
    return Result<int, os::OsError>(unexpected(os::OsError{os::OsErrorKind::Other, "no spawn"}));
  };
  state.launcher.start_window = window;
  state.opener_program = opener.string();
}

}  // namespace kestrom::desktop::testing
