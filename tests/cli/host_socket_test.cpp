// The real `kestrom serve` against clients that do not play along: connections that never say
// hello, clients that send requests and never read the answers, more clients than the host
// serves, an oversize first frame, and a client that looks for the host in another runtime
// folder than the host's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "binary_run.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/platform/paths.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contracts::json::Value;

constexpr unsigned kHostDescriptorLimit = 1024;
using host::kConnectionLimit;

// A raw client socket: nothing is said unless the test says it.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawClient(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Lets the socket hold `bytes` unread by the host (as far as the system allows).
  void send_queue_set(int bytes) {
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  // As much of `bytes` as the socket takes without waiting.
  void send_what_fits(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put =
          ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put <= 0) return;
      done += static_cast<std::size_t>(put);
    }
  }
  // How many bytes the host has written that this client has not read.
  int unread_bytes() const {
    int queued = 0;
    return ::ioctl(fd_, FIONREAD, &queued) == 0 ? queued : -1;
  }
  // Reads until the host closes the connection or `wait` passes; what came.
  std::string read_until_closed(std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd one{fd_, POLLIN, 0};
      if (::poll(&one, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

std::string frame_of(const std::string& body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

const std::string kHello =
    frame_of(R"({"hello":{"client":"test","clientVersion":"0","protocol":1}})");

// The first frame's body of bytes a host sent.
std::string first_body(const std::string& bytes) {
  if (bytes.size() < 4) return {};
  const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[0])) << 24) |
                          (std::uint32_t(std::uint8_t(bytes[1])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[2])) << 8) | std::uint8_t(bytes[3]);
  return bytes.substr(4, n);
}

class HostSocket : public ::testing::Test {
 protected:
  std::string profile_folder() const {
    return fs::weakly_canonical(home.local_app_data() / "kestrom" / "default").string();
  }
  std::string socket_in(const fs::path& runtime) const {
    return (runtime / "kestrom" / ("default-" + platform::fnv1a64_hex(profile_folder()) + ".sock"))
        .string();
  }
  // A foreground host of the profile, started as a person's service would start it.
  void host_start(const BinaryEnvironment& environment, const std::string& socket,
                  std::optional<unsigned> descriptor_limit = std::nullopt) {
    ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0) << "the profile";
    ASSERT_EQ(home.run({"rpc", "service.stop"}).status, 0);
    for (int i = 0; i < 500 && fs::exists(profile_folder() + "/host.endpoint"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    host_pid = home.start({"serve", "--profile", "default"}, environment, descriptor_limit);
    for (int i = 0; i < 3000 && !fs::exists(profile_folder() + "/host.endpoint"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(socket)) << socket;
  }
  // Connects, says hello and makes one request; how long it took, or none when it failed.
  std::optional<std::chrono::milliseconds> served_once(const std::string& socket) {
    const auto start = std::chrono::steady_clock::now();
    auto connection = host::pipe_connect(socket);
    if (!connection) return std::nullopt;
    if (!host::host_client_handshake(*connection, "good")) return std::nullopt;
    if (!host::frame_write_json(
            *connection, *contracts::json::value_from_json(R"({"id":1,"method":"roots.list"})"))) {
      return std::nullopt;
    }
    auto reply = host::frame_read(*connection);
    if (!reply || reply->find("result") == nullptr) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  void TearDown() override {
    if (host_pid > 0) {
      (void)home.run({"rpc", "service.stop"});
      EXPECT_EQ(binary_wait(host_pid), 0) << home.started_stderr();
    }
  }

  BinaryHome home;
  int host_pid = -1;
};

TEST_F(HostSocket, IdleAndNonReadingClientsLockNobodyOutOfAHostWithAThousandDescriptors) {
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2000) GTEST_SKIP() << "the test itself needs 2,000 descriptors";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  const std::string socket = socket_in(home.root() / "run");
  host_start({}, socket, kHostDescriptorLimit);
  ASSERT_TRUE(served_once(socket));

  // 1,100 clients that connect and never say anything, more than the host has descriptors.
  std::vector<RawClient> idle;
  for (int i = 0; i < 1100; ++i) idle.emplace_back(socket);
  // 70 that say hello and send requests by the thousand, and never read an answer: the host's
  // writes to them stall once their sockets are full.
  // Each answer is four times its request: what the socket holds of requests is more than the
  // host's side holds of answers.
  std::string requests = kHello;
  for (int i = 0; i < 100000; ++i) requests += frame_of(R"({"id":1,"method":"x"})");
  std::vector<RawClient> deaf;
  for (int i = 0; i < 70; ++i) {
    deaf.emplace_back(socket);
    deaf.back().send_queue_set(4 << 20);
    deaf.back().send_what_fits(requests);
  }
  // The flood is established once the host's writes to every one of them have stopped: what
  // each has been sent and not read no longer grows. The good client's own round is timed from
  // then on, so a slow machine's time to fill 70 sockets is not counted against it. Up to three
  // minutes: a sanitizer build on a loaded machine took over one to fill them.
  std::vector<int> unread(deaf.size(), -1);
  bool settled = false;
  for (int round = 0; round < 900 && !settled; ++round) {
    std::this_thread::sleep_for(200ms);
    settled = true;
    for (std::size_t i = 0; i < deaf.size(); ++i) {
      const int now = deaf[i].unread_bytes();
      if (now <= 0 || now != unread[i]) settled = false;
      unread[i] = now;
    }
  }
  ASSERT_TRUE(settled) << "the host's writes to the clients that do not read stall";
  const auto good = served_once(socket);
  ASSERT_TRUE(good) << "a good client is served";
  EXPECT_LT(*good, 1000ms);

  // Clients that never said hello are closed within a few seconds.
  RawClient silent(socket);
  bool closed = false;
  (void)silent.read_until_closed(12s, &closed);
  EXPECT_TRUE(closed) << "a client without hello is closed";

  // An oversize first frame gets the same answer as one after the hello.
  RawClient oversize(socket);
  oversize.send_what_fits(std::string("\x00\x10\x00\x01", 4));
  EXPECT_EQ(first_body(oversize.read_until_closed(5s)),
            R"({"error":{"code":"bad_frame","message":"frame exceeds limit"}})");

  idle.clear();
  deaf.clear();
  ASSERT_EQ(::kill(host_pid, 0), 0) << "the host is still up";
  EXPECT_TRUE(served_once(socket));

  // Past the request connections' limit, a client is told so and closed: exactly 256 are
  // welcomed once the connections of the clients above have ended, which takes the host a
  // moment (each round that finds fewer lets them all go and tries again).
  std::vector<host::PipeConnection> welcomed;
  std::string refusal;
  for (int round = 0; round < 100; ++round) {
    welcomed.clear();
    refusal.clear();
    while (welcomed.size() <= kConnectionLimit && refusal.empty()) {
      auto connection = host::pipe_connect(socket);
      ASSERT_TRUE(connection);
      auto answer = host::host_client_handshake(*connection, "many");
      if (!answer) {
        refusal = answer.error().message;
        break;
      }
      welcomed.push_back(std::move(*connection));
    }
    if (welcomed.size() == kConnectionLimit) break;
    welcomed.clear();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(welcomed.size(), kConnectionLimit);
  EXPECT_EQ(refusal,
            R"(host refused: {"error":{"code":"busy","message":"the host is serving too many )"
            R"(connections; try again"}})");
  welcomed.clear();
  // The 256 above end on their threads; a slow machine takes a while.
  for (int i = 0; i < 500 && !served_once(socket); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(served_once(socket));
}

// A connection still open when the host stops is ended after the listener stopped taking
// clients; its thread's last act then must not reach a listener that is gone.
TEST_F(HostSocket, AHostStopsCleanlyWhileAWelcomedClientStaysConnected) {
  const std::string socket = socket_in(home.root() / "run");
  host_start({}, socket);
  auto idle = host::pipe_connect(socket);
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(host::host_client_handshake(*idle, "idle").has_value());
  ASSERT_EQ(home.run({"rpc", "service.stop"}).status, 0);
  EXPECT_EQ(binary_wait(host_pid), 0) << home.started_stderr();
  host_pid = -1;
}

TEST_F(HostSocket, AClientFindsAHostOfAnotherRuntimeFolderThroughTheRecordOfTheLockHolder) {
  const fs::path service_runtime = home.root() / "service-run";
  fs::create_directories(service_runtime);
  BinaryEnvironment service;
  service.set["XDG_RUNTIME_DIR"] = service_runtime.string();
  const std::string socket = socket_in(service_runtime);
  host_start(service, socket);

  const std::string record_path = profile_folder() + "/host.endpoint";
  EXPECT_EQ(fs::status(record_path).permissions() & fs::perms::all, fs::perms(0600));
  std::ifstream in(record_path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"pid":)" + std::to_string(host_pid) + R"(,"socket":")" + socket + R"("})");

  // A shell without the service's runtime folder reaches the same host; no second one starts.
  const auto before = std::chrono::steady_clock::now();
  const BinaryRun listed = home.run({"rpc", "roots.list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(fs::exists(socket_in(home.root() / "run")));

  ASSERT_EQ(home.run({"rpc", "service.stop"}).status, 0);
  EXPECT_EQ(binary_wait(host_pid), 0);
  host_pid = -1;
  EXPECT_FALSE(fs::exists(record_path)) << "removed when the host ends";

  // A lock holder that cannot be reached is named by its process and socket.
  auto lock = host::host_lock_acquire(profile_folder());
  ASSERT_TRUE(lock && std::holds_alternative<host::HostLock>(*lock));
  const std::string nowhere = (service_runtime / "gone.sock").string();
  std::ofstream(record_path) << R"({"pid":4242,"socket":")" + nowhere + R"("})";
  const BinaryRun locked_out = home.run({"rpc", "roots.list"});
  EXPECT_EQ(locked_out.status, 5);
  EXPECT_NE(locked_out.err.find("the kestrom host 4242 holds this profile's host.lock but does "
                                "not answer at " +
                                nowhere),
            std::string::npos)
      << locked_out.err;
}

}  // namespace
}  // namespace kestrom::tests
