// The fake program's listening port: it answers the API's requests itself and passes every other
// request (the test controls under /__fake/) on to the program's cpp-httplib server, which
// listens on a loopback port of its own.
//
// cpp-httplib spends about a dozen system calls on each request (a poll before every read and
// write, the peer's and its own address, the head and the body of the answer sent apart), and on
// the thousands of file downloads of a group placement that was most of the fake's CPU time,
// taken from the client it serves when both share the cores. Here a connection has a thread of
// its own that reads a request with one recv where its bytes have arrived and sends the whole
// answer with one send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fake_service.hpp"

namespace kestrom::fake_service {

class FakeApiFront {
 public:
  // `api` answers a request under the API prefix (given as the fake reads it, handed over, with
  // the raw request target); the other requests go to 127.0.0.1:`control_port`.
  using ApiAnswer = std::function<FakeResponse(FakeRequest request, const std::string&)>;
  FakeApiFront(ApiAnswer api, int control_port);
  ~FakeApiFront();
  FakeApiFront(const FakeApiFront&) = delete;
  FakeApiFront& operator=(const FakeApiFront&) = delete;

  // Listens on `port` of 127.0.0.1 (0: a free port); the bound port, or -1.
  int bind_loopback(int port);
  // Accepts connections until stop(), then ends every connection and returns.
  void serve();
  // Safe from any thread, before or during serve().
  void stop();

  // Every byte read from and written to the front's connections so far, heads and all, for a
  // benchmark to weigh what a sync sends and receives.
  struct WireBytes {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
  };
  static WireBytes wire_bytes();

 private:
  struct Connection;
  void connection_serve(Connection& connection);
  void finished_join();

  ApiAnswer api_;
  int control_port_;
  int listening_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace kestrom::fake_service
