// The fake service's change-notification socket over real TCP on 127.0.0.1: the upgrade under
// "/api/native/v1/notifications/socket" with its bearer token and subprotocol, the "connected"
// message, pongs, pushes of "changes.available" and closes with a reason, as the test scripts
// them. Other HTTP requests on the same port are passed to an upstream HTTP server (the fake's
// API) when one is given, so one issuer serves both.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrom::fake_service {

class FakeNotifySocket {
 public:
  // `upstream`: "127.0.0.1:PORT" of the HTTP API, or empty (other requests then get 404).
  explicit FakeNotifySocket(std::string upstream = {});
  ~FakeNotifySocket();
  FakeNotifySocket(const FakeNotifySocket&) = delete;
  FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

  // "http://127.0.0.1:PORT".
  const std::string& address() const;

  // Upgrades with another bearer token get 401.
  void token_accept(std::string token);
  // Or: upgrades whose "Authorization" value `check` refuses get 401.
  void token_check_set(std::function<bool(const std::string& authorization)> check);
  // The next `count` upgrades are answered with `status` (and a retry-after header when given).
  void upgrades_refuse(int status, std::optional<std::string> retry_after, int count);
  // The first message of later connections; the default is a valid "connected".
  void connected_message_set(std::string text);
  // Whether pings get a pong (they do at first).
  void pongs_answer(bool answer);
  // {"kind":"changes.available","scope":"account"} (or `text`) to every open socket.
  void push(std::string text = R"({"kind":"changes.available","scope":"account"})");
  // Closes every open socket with code 1000 and `reason`.
  void close_all(std::string reason);

  std::size_t open_count() const;
  std::size_t upgrades_seen() const;
  // The texts clients sent, in order.
  std::vector<std::string> received() const;
  // The headers of each upgrade request, names in lower case.
  std::vector<std::map<std::string, std::string>> upgrade_headers() const;
  // The close reason of each connection the client closed, in order ("" for none).
  std::vector<std::string> client_close_reasons() const;
  // The close code of each of those closes, in the same order.
  std::vector<int> client_close_codes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrom::fake_service
