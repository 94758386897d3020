// The HTTP program: started on a free port, it serves a scripted exchange to a plain HTTP client
// (libcurl), listens on 127.0.0.1 only, and stops cleanly on SIGTERM.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_records.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/wire/sync_preferences.hpp"

namespace kestrom::fake_service {
namespace {

// Runs the built service program as a child process and talks to it the way an outside client
// would. The fixture forks the program with a pipe on its standard output and takes the first line
// printed as the base address for later requests. curl_send makes one blocking request per call
// and reports transport success apart from the HTTP status. The test's steps build on each other:
// the account's token authorises the later calls, and the child has to be running until the last
// step signals it.
struct CurlAnswer {
  long status = 0;
  std::string body;
  bool ok = false;
};

std::size_t curl_collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // Returning any other number than the bytes offered makes libcurl abort the transfer with a
  // write error.
  return size * count;
}

CurlAnswer curl_send(const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers, const std::string& body) {
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return answer;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // Proxy settings in the environment are ignored, so the request goes straight to loopback.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (method != "GET") {
    // libcurl keeps this pointer without copying, so body has to outlive the perform call. The
    // option alone would imply POST; the custom request name above turns it into PUT where asked.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // An HTTP error such as 404 still counts as ok here; false means the transfer itself failed, for
  // instance a connection closed before the whole body came.
  answer.ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // The handle only refers to the header list, so it is freed after the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

// Listening sockets on the port, from the kernel's tables: the local address of each.
std::vector<std::string> listeners_on(const char* table, int port) {
  std::ifstream in(table);
  std::string line;
  // The first line of the table holds column titles.
  std::getline(in, line);
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.rfind(':');
    // State 0A is the kernel's code for a listening socket; connections open on the same port are
    // skipped.
    if (state != "0A" || colon == std::string::npos) continue;
    // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.push_back(local);
  }
  return out;
}

class FakeServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's process id keeps runs in parallel processes out of each other's directory.
    state_dir_ = ::testing::TempDir() + "kestrom-fake-service-" + std::to_string(::getpid());
    // Made before the fork: the child only calls what is safe before its exec.
    const std::string program =
        std::string(KESTROM_BINARY_DIR) + "/tests/fake_service/kestrom-fake-service";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program.c_str(), program.c_str(), "--port", "0", "--state-dir", state_dir_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Reading blocks until the program prints its address, so no sleep is needed. If exec fails,
    // the child's exit closes the pipe and the line stays empty, which the test's first assertion
    // catches.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    address_ = line;
  }
  void TearDown() override {
    // A pid of -1 passed to kill would signal every process the user may signal, so the guard
    // matters when no child is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(state_dir_);
  }

  std::string state_dir_;
  pid_t pid_ = -1;
  std::string address_;
};

TEST_F(FakeServiceProgram, ServesAScriptedExchangeOnLoopbackAndStopsOnSigterm) {
  ASSERT_EQ(address_.rfind("http://127.0.0.1:", 0), 0u) << address_;
  const int port = std::stoi(address_.substr(std::string("http://127.0.0.1:").size()));
  ASSERT_GT(port, 0);
  // The program writes this file before it prints the address, so it is complete by now.
  std::ifstream written(state_dir_ + "/address");
  std::string recorded;
  std::getline(written, recorded);
  EXPECT_EQ(recorded, address_);

  // Only 127.0.0.1 listens on the port.
  char loopback[32];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
  EXPECT_EQ(listeners_on("/proc/net/tcp", port), std::vector<std::string>{loopback});
  EXPECT_TRUE(listeners_on("/proc/net/tcp6", port).empty());

  CurlAnswer account = curl_send("POST", address_ + "/__fake/accounts", {},
                                 R"({"displayName":"Ada","deviceName":"computer A"})");
  ASSERT_TRUE(account.ok);
  ASSERT_EQ(account.status, 201) << account.body;
  auto token_value = contracts::json::value_from_json(account.body);
  ASSERT_TRUE(token_value);
  const std::string token(token_value->find("accessToken")->as_string());
  const std::vector<std::string> headers = {"X-Kestrom-Protocol: 1", "Accept: application/json",
                                            "Authorization: Bearer " + token};

  CurlAnswer me = curl_send("GET", address_ + "/api/native/v1/account", headers, "");
  ASSERT_TRUE(me.ok);
  EXPECT_EQ(me.status, 200);
  EXPECT_TRUE(contracts::json::response_json_check(me.body));
  EXPECT_TRUE(contracts::json::from_json<AccountAnswer>(me.body)) << me.body;

  std::vector<std::string> keyed = headers;
  keyed.push_back("Idempotency-Key: " + contracts::new_random_id());
  keyed.push_back("Content-Type: application/json; charset=utf-8");
  const std::string body = R"({"removeDeletedFromComputers":true})";
  CurlAnswer put = curl_send("PUT", address_ + "/api/native/v1/sync/preferences", keyed, body);
  // Same key and same body as the call before, so the answer has to match the first byte for byte.
  CurlAnswer replay = curl_send("PUT", address_ + "/api/native/v1/sync/preferences", keyed, body);
  ASSERT_TRUE(put.ok && replay.ok);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(replay.body, put.body);
  auto preferences = contracts::sync_preferences_response_from_json(put.body);
  ASSERT_TRUE(preferences) << put.body;
  EXPECT_TRUE(preferences->preferences.remove_deleted_from_computers);

  // An answer dropped after the change was committed: the client gets no whole answer, and the
  // receipt shows the change was made.
  ASSERT_EQ(curl_send("POST", address_ + "/__fake/faults", {},
                      R"({"kind":"drop_after_commit","method":"PUT","path":"/sync/preferences"})")
                .status,
            201);
  // Copied from headers, not keyed, so the request carries one key and the receipt can't belong to
  // the earlier change.
  std::vector<std::string> dropped_headers = headers;
  const std::string dropped_key = contracts::new_random_id();
  dropped_headers.push_back("Idempotency-Key: " + dropped_key);
  CurlAnswer dropped = curl_send("PUT", address_ + "/api/native/v1/sync/preferences",
                                 dropped_headers, R"({"removeDeletedFromComputers":false})");
  EXPECT_FALSE(dropped.ok) << dropped.status << " " << dropped.body;
  CurlAnswer receipt =
      curl_send("GET", address_ + "/api/native/v1/operations/" + dropped_key, headers, "");
  EXPECT_EQ(receipt.status, 200) << receipt.body;

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  // 100 polls of 50 ms give the 5 s limit; waitpid returns 0 while the child still runs.
  for (int i = 0; i < 100 && done == 0; ++i) {
    done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(done, pid_) << "the program did not stop within 5 s of SIGTERM";
  // The child is reaped and its pid may be reused, so TearDown must not signal it. After a timeout
  // the assertion above returns first, and TearDown still kills the child.
  pid_ = -1;
  // False if the signal itself ended the process, so this shows that the program handled SIGTERM
  // and returned from main.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrom::fake_service
