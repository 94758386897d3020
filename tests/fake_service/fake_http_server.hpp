// The fake service's API over real HTTP: the request and answer forms the program uses, and the
// in-process fake served on 127.0.0.1 by a thread of the test, so a test reaches the engine's
// requests over sockets while it scripts and reads the fake's model directly.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "fake_service.hpp"

namespace kestrom::fake_service {

// A request under the API prefix as the fake reads it: the path below the prefix, header names
// in lower case (the last value of a repeated header wins).
FakeRequest fake_request_from(const httplib::Request& request);
// The fake's answer written out; a dropped connection keeps the change and ends before the body.
void fake_answer_write(const FakeResponse& answer, httplib::Response& response);

// Binds `server` to `port` of 127.0.0.1 (0: a free port) with the socket options a client
// sending many requests at once needs: answers sent without Nagle's wait (accepted sockets take
// TCP_NODELAY from the listening one), and room for as many pending connections as the system
// allows instead of cpp-httplib's five, past which a connection's SYN is dropped and retried
// only a second later. The bound port, or -1.
int fake_server_bind_loopback(httplib::Server& server, int port);

// Serves `service`'s API from construction until destruction, on a free port of 127.0.0.1; the
// server's own threads answer requests at once, each through the fake's lock.
class FakeServiceHttpServer {
 public:
  explicit FakeServiceHttpServer(FakeService& service);
  ~FakeServiceHttpServer();
  FakeServiceHttpServer(const FakeServiceHttpServer&) = delete;
  FakeServiceHttpServer& operator=(const FakeServiceHttpServer&) = delete;

  // "http://127.0.0.1:PORT", or empty when no port could be bound.
  const std::string& address() const { return address_; }

  // From now on each API request waits before it is handled until `count` requests are in
  // flight together (or ten seconds passed), once: a proof that a client sends that many at
  // once, which a client sending one at a time fails. Zero lets requests through again.
  void requests_meet(std::size_t count);
  // The most API requests that were in flight together.
  std::size_t peak_in_flight() const;

 private:
  void request_enter();
  void request_leave();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;
  std::size_t peak_ = 0;
  std::size_t meet_ = 0;
  httplib::Server server_;
  std::string address_;
  std::thread listener_;
};

}  // namespace kestrom::fake_service
