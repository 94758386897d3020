// The fake's API over HTTP, shared by the program and the in-process server of the tests.
#include "fake_http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace kestrom::fake_service {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Expects a path that starts with `kApiPrefix`: `substr` throws on a shorter one, and the route
// pattern keeps such paths out. A repeated query key stays as separate entries, since `query` is a
// list of pairs.
FakeRequest fake_request_from(const httplib::Request& request) {
  FakeRequest out;
  out.method = request.method;
  out.path = request.path.substr(kApiPrefix.size());
  for (const auto& [key, value] : request.params) out.query.emplace_back(key, value);
  for (const auto& [name, value] : request.headers) out.headers[lower(name)] = value;
  out.body = request.body;
  return out;
}

void fake_answer_write(const FakeResponse& answer, httplib::Response& response) {
  response.status = answer.status;
  std::string content_type = "text/plain";
  for (const auto& [name, value] : answer.headers) {
    // Held back for the content setters below, which write this header themselves. The match is
    // exact, so the name must be in lower case.
    if (name == "content-type") {
      content_type = value;
    } else {
      response.set_header(name.c_str(), value);
    }
  }
  // Promises one byte more than the body and then fails at the first call for data, so the client
  // sees the headers and a cut connection. The extra byte keeps the length above zero for an empty
  // body: 0 + 1 = 1.
  if (answer.drop_connection) {
    response.set_content_provider(
        answer.body.size() + 1, content_type.c_str(),
        [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  response.set_content(answer.body, content_type.c_str());
}

int fake_server_bind_loopback(httplib::Server& server, int port) {
  auto listening = std::make_shared<int>(-1);
  server.set_tcp_nodelay(true);
  // The options callback is where the listening socket's descriptor can be caught, for the second
  // `listen` below.
  server.set_socket_options([listening](socket_t sock) {
    httplib::default_socket_options(sock);
    *listening = sock;
  });
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  // Takes the catching callback off again once the bind has been tried.
  server.set_socket_options(httplib::default_socket_options);
  // A second listen on a listening socket only changes its backlog.
  if (bound > 0 && *listening >= 0) ::listen(*listening, SOMAXCONN);
  return bound;
}

FakeServiceHttpServer::FakeServiceHttpServer(FakeService& service) {
  // Holds `service` by reference, so the service must outlive this server.
  const auto api = [this, &service](const httplib::Request& request, httplib::Response& response) {
    request_enter();
    fake_answer_write(service.handle(fake_request_from(request)), response);
    request_leave();
  };
  const std::string pattern = std::string(kApiPrefix) + "/.*";
  server_.Get(pattern, api);
  server_.Post(pattern, api);
  server_.Put(pattern, api);
  server_.Patch(pattern, api);
  const int port = fake_server_bind_loopback(server_, 0);
  // Without a port, `address_` stays empty and no thread starts, which the destructor recognises
  // by `joinable`.
  if (port <= 0) return;
  address_ = "http://127.0.0.1:" + std::to_string(port);
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop before the listening loop has begun would be lost, and the join would wait forever.
  while (!server_.is_running()) std::this_thread::yield();
}

FakeServiceHttpServer::~FakeServiceHttpServer() {
  if (!listener_.joinable()) return;
  server_.stop();
  listener_.join();
}

// Wakes the waiting requests so that they test the new count; with zero they all go on.
void FakeServiceHttpServer::requests_meet(std::size_t count) {
  std::lock_guard lock(mutex_);
  meet_ = count;
  changed_.notify_all();
}

std::size_t FakeServiceHttpServer::peak_in_flight() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void FakeServiceHttpServer::request_enter() {
  std::unique_lock lock(mutex_);
  // Counts the request before it waits. With `meet_` at 3, the first two wait at 1 and 2; the
  // third reaches 3, passes without waiting and sets `meet_` to 0, which releases the others even
  // if some have left by then.
  peak_ = std::max(peak_, ++in_flight_);
  changed_.notify_all();
  changed_.wait_for(lock, std::chrono::seconds(10),
                    [&] { return meet_ == 0 || in_flight_ >= meet_; });
  // Met once: the requests after it go through.
  meet_ = 0;
}

// Needs no notification: a lower count cannot fulfil the wait in `request_enter`.
void FakeServiceHttpServer::request_leave() {
  std::lock_guard lock(mutex_);
  --in_flight_;
}

}  // namespace kestrom::fake_service
