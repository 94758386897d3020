// What the account tests share: the fake hosted service's program on a free loopback port with
// its test controls, a credential store kept in a file (a test stand-in for a store that outlives
// a killed process; the product never keeps a secret in a file), and a client over the fake.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_program.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/host/account/credential_store.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::account_test {

// The kestrom-fake-service program, started on a free port and killed at the end.
class FakeProgram {
 public:
  FakeProgram() : FakeProgram(std::vector<std::string>{}) {}
  // Extra arguments, such as "--seed" and "--clock-seconds".
  explicit FakeProgram(std::vector<std::string> extra)
      : program_(std::move(extra)), address_(program_.address()) {}
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  const std::string& address() const { return address_; }

  struct Device {
    std::string account_id;
    std::string device_id;
    std::string access_token;
  };
  Device account_add(const std::string& name, const std::string& device) {
    return device_from(fake_service::program_request(
        "POST", address_ + "/__fake/accounts",
        R"({"displayName":")" + name + R"(","deviceName":")" + device + R"("})"));
  }
  Device device_add(const std::string& account_id, const std::string& device) {
    return device_from(fake_service::program_request(
        "POST", address_ + "/__fake/devices",
        R"({"accountId":")" + account_id + R"(","deviceName":")" + device + R"("})"));
  }
  // The Issued text of a device with a fresh refresh token.
  std::string credential_issue(const std::string& access_token) {
    return fake_service::program_request("POST", address_ + "/__fake/credentials",
                                         R"({"accessToken":")" + access_token + R"("})")
        .body;
  }
  long fault_queue(const std::string& json) {
    return fake_service::program_request("POST", address_ + "/__fake/faults", json).status;
  }
  contracts::json::Value last_request() {
    auto value = contracts::json::value_from_json(
        fake_service::program_request("GET", address_ + "/__fake/last-request").body);
    return value ? std::move(*value) : contracts::json::Value();
  }
  std::int64_t count(const std::string& control) {
    auto value = contracts::json::value_from_json(
        fake_service::program_request("GET", address_ + "/__fake/" + control).body);
    if (!value || value->find("count") == nullptr) return -1;
    return value->find("count")->as_i64().value_or(-1);
  }

 private:
  static Device device_from(const fake_service::ProgramAnswer& answer) {
    Device device;
    auto value = contracts::json::value_from_json(answer.body);
    if (!value || !value->is_object()) return device;
    device.account_id = value->find("accountId")->as_string();
    device.device_id = value->find("deviceId")->as_string();
    device.access_token = value->find("accessToken")->as_string();
    return device;
  }

  fake_service::FakeServiceProgram program_;
  std::string address_;
};

// Runs one test of this program again inside a private session bus (`dbus-run-session`, the
// inner run unlocks its own keyring), with HOME and XDG_RUNTIME_DIR in `home`, no display, and
// `inner_variable` set so that the outer test skips itself there. Whether the one test passed,
// and what the inner run printed.
struct InnerRun {
  bool passed = false;
  std::string log;
};
inline InnerRun test_rerun_on_private_session_bus(const std::string& home,
                                                  const std::string& inner_variable,
                                                  const std::string& test_name,
                                                  const std::string& more_environment = "") {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  const std::string command =
      "env -u DISPLAY HOME=" + home + " XDG_RUNTIME_DIR=" + home + " " + more_environment + " " +
      inner_variable + "=1 GTEST_TOTAL_SHARDS=1 GTEST_SHARD_INDEX=0 dbus-run-session -- " +
      std::string(self) + " --gtest_filter=" + test_name + " >" + home + "/inner.log 2>&1";
  const int status = std::system(command.c_str());
  InnerRun run;
  if (auto read = platform::path_read_file_limited(home + "/inner.log", 1 << 20)) {
    run.log = read->bytes;
  }
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               run.log.find("[  PASSED  ] 1 test") != std::string::npos;
  return run;
}

// A loopback port that nothing listens on once this returns.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::shared_ptr<host::HostedHttpClient> loopback_client(const std::string& address) {
  auto client = host::http_agent_new(address, host::LoopbackOrigin::Accepted);
  return client ? std::move(*client) : nullptr;
}

// A store whose payload is one file, replaced whole; for the kill tests only.
class FileCredentialStore final : public host::CredentialStore {
 public:
  explicit FileCredentialStore(std::string path) : path_(std::move(path)) {}
  Result<std::optional<host::SecretBytes>, host::CredentialStoreState> load() override {
    auto read = platform::path_read_file_limited(path_, 1 << 20);
    if (!read) {
      if (read.error().is_not_found()) return std::optional<host::SecretBytes>{};
      return unexpected(host::CredentialStoreState{host::CredentialStoreState::Kind::Failed,
                                                   read.error().message()});
    }
    return std::optional<host::SecretBytes>(host::SecretBytes(read->bytes));
  }
  Result<void, host::CredentialStoreState> save(std::string_view payload) override {
    auto written = host::json_file_replace(path_, payload);
    if (!written) {
      return unexpected(host::CredentialStoreState{host::CredentialStoreState::Kind::Failed,
                                                   written.error().message});
    }
    return {};
  }
  Result<void, host::CredentialStoreState> delete_record() override {
    (void)platform::path_remove_file(path_);
    return {};
  }
  std::string_view backend_name() const override { return "test file"; }
  Result<void, host::CredentialStoreState> set_passphrase(std::string_view,
                                                          host::PassphraseUse) override {
    return unexpected(host::CredentialStoreState{});
  }
  bool exists() const override { return true; }
  bool is_unlocked() const override { return false; }
  bool is_platform() const override { return false; }
  Result<void, host::CredentialStoreState> reset() override { return delete_record(); }

 private:
  std::string path_;
};

// A fresh folder under the test temporary directory, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kestrom-acct-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // A keyring daemon that a test started may still be taking down its own sockets here when
    // the test ends: an entry that vanishes mid-removal is not a failure, so try again briefly.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kestrom::account_test
