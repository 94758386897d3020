// The fake notification socket: a thread accepts, and each connection has a thread of its own
// that runs its io_context in short slices, so pushes and closes queued by the test go out
// between reads.
#include "fake_notify_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace kestrom::fake_service {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Compared with the whole request target, so a target with a query string does not match and is
// forwarded as a plain request.
constexpr std::string_view kPath = "/api/native/v1/notifications/socket";
constexpr std::string_view kSubprotocol = "kestrom.notifications.v1";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string default_connected() {
  return R"({"kind":"connected","generation":1,"connectionId":"c-1",)"
         R"("leaseExpiresAt":"2999-01-01T00:00:00Z",)"
         R"("reconnect":{"initialDelaySeconds":1,"maximumDelaySeconds":300,"jitter":"full"}})";
}

}  // namespace

// State shared by the test's thread, the accepting thread and the connection threads. `lock`
// guards what is declared after it; `stopping` is atomic because the loops read it without the
// lock. `upstream` and `address` are set before the accepting thread starts and do not change
// afterwards.
struct FakeNotifySocket::Impl {
  // The mailbox of one connection: the test's calls fill it under `lock`, and the connection's own
  // thread empties it, so only that thread touches the websocket. An empty `close_reason` string
  // still asks for a close; `nullopt` does not.
  struct Outgoing {
    std::deque<std::string> texts;
    std::optional<std::string> close_reason;
  };

  std::string upstream;
  std::string address;
  asio::io_context accept_io;
  tcp::acceptor acceptor{accept_io};
  std::thread acceptor_thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex lock;
  std::set<std::string> tokens;
  // When set, it replaces the lookup in `tokens` altogether.
  std::function<bool(const std::string&)> token_check;
  int refuse_status = 0;
  std::optional<std::string> refuse_retry_after;
  int refuse_count = 0;
  std::string connected = default_connected();
  bool pongs = true;
  std::size_t upgrades = 0;
  std::vector<std::string> received;
  std::vector<std::map<std::string, std::string>> headers;
  std::vector<std::string> client_closes;
  std::vector<int> client_close_codes;
  std::list<std::shared_ptr<Outgoing>> open;
  // A finished connection's thread stays here until the destructor joins it.
  std::list<std::thread> connections;
  // Connections waiting in a blocking read for their client's next request: shut down when the
  // socket ends, so their threads can be joined.
  std::set<tcp::socket*> forwarding;

  void accept_loop() {
    for (;;) {
      error_code ec;
      // Each connection on an io_context of its own, run by its own thread.
      auto io = std::make_shared<asio::io_context>();
      tcp::socket socket(*io);
      acceptor.accept(socket, ec);
      // `stopping` is set before the destructor makes its waking connection, so that connection
      // ends the loop instead of getting a thread.
      if (stopping || ec) return;
      const std::lock_guard guard(lock);
      // The closure shares ownership of `io`, which keeps the context alive while `serve` runs on
      // it.
      connections.emplace_back(
          [this, io, s = std::move(socket)]() mutable { serve(*io, std::move(s)); });
    }
  }

  // Answers the plain requests of one client connection in turn, each over a fresh connection to
  // the upstream, until the client leaves, an error occurs or an upgrade arrives.
  void forward(tcp::socket& client, http::request<http::string_body>& request,
               beast::flat_buffer& buffer) {
    {
      const std::lock_guard guard(lock);
      // Checked under the lock that the destructor takes to shut the sockets down: either the
      // socket is listed in time for that, or this thread sees `stopping` and leaves.
      if (stopping) return;
      forwarding.insert(&client);
    }
    // Takes the pointer off the list on every return path, before `serve` destroys the socket, so
    // the destructor cannot reach a dead one.
    struct Leave {
      Impl& impl;
      tcp::socket* socket;
      ~Leave() {
        const std::lock_guard guard(impl.lock);
        impl.forwarding.erase(socket);
      }
    } leave{*this, &client};
    for (;;) {
      http::response<http::string_body> response;
      error_code ec;
      if (upstream.empty()) {
        response.result(http::status::not_found);
      } else {
        asio::io_context io;
        tcp::socket up(io);
        const auto colon = upstream.rfind(':');
        up.connect(
            tcp::endpoint(asio::ip::make_address(upstream.substr(0, colon)),
                          static_cast<unsigned short>(std::stoi(upstream.substr(colon + 1)))),
            ec);
        if (ec) return;
        // The upstream connection serves this one request, while the client's connection is kept
        // for the next.
        request.keep_alive(false);
        http::write(up, request, ec);
        beast::flat_buffer up_buffer;
        http::read(up, up_buffer, response, ec);
        if (ec && ec != http::error::end_of_stream) return;
      }
      response.keep_alive(true);
      // Sets the length from the body held here, also for the empty 404. On a connection that
      // stays open, the client needs it to know where the answer ends.
      response.prepare_payload();
      http::write(client, response, ec);
      if (ec) return;
      // Starts from an empty message so that nothing of the last request mixes into the next.
      // `buffer` is kept, as it may already hold bytes of that next request.
      request = {};
      http::read(client, buffer, request, ec);
      if (ec) return;
      if (websocket::is_upgrade(request)) return;  // not mixed on one connection here
    }
  }

  // Runs one connection from its first request to its end on its own thread; returning closes the
  // socket. A plain request goes to `forward`, while an upgrade is recorded, refused or accepted,
  // and then served in the loop below.
  void serve(asio::io_context& io, tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    if (!websocket::is_upgrade(request) ||
        std::string_view(request.target().data(), request.target().size()) != kPath) {
      return forward(socket, request, buffer);
    }
    std::map<std::string, std::string> seen;
    for (const auto& field : request) {
      seen[lower(std::string(field.name_string()))] = std::string(field.value());
    }
    int refuse = 0;
    std::optional<std::string> retry_after;
    std::string first;
    {
      const std::lock_guard guard(lock);
      // Refused upgrades count too, and their headers are recorded under the same lock, so the
      // count and the list agree.
      ++upgrades;
      // Copied before the token lookup, whose `seen["authorization"]` adds an empty entry when the
      // client sent no such header.
      headers.push_back(seen);
      // Scripted refusals come before the token check and ignore the token. After
      // `upgrades_refuse(503, "2", 2)`, two upgrades get 503 with "Retry-After: 2" while the count
      // falls from 2 to 0, and the third has its token checked.
      if (refuse_count > 0) {
        --refuse_count;
        refuse = refuse_status;
        retry_after = refuse_retry_after;
      } else if (token_check ? !token_check(seen["authorization"])
                             : !tokens.contains(seen["authorization"])) {
        refuse = 401;
      }
      // Copied here, so a later `connected_message_set` does not affect this connection.
      first = connected;
    }
    if (refuse != 0) {
      http::response<http::string_body> answer{static_cast<http::status>(refuse), 11};
      if (retry_after) answer.set("Retry-After", *retry_after);
      answer.set(http::field::content_type, "application/json");
      answer.body() = R"({"error":{"code":"refused","message":"refused"}})";
      answer.prepare_payload();
      http::write(socket, answer, ec);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    // Must be set before `accept`, which sends the response it decorates. The subprotocol is named
    // whatever the client offered.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, std::string(kSubprotocol));
    }));
    // Takes the request already read, since its bytes are no longer on the socket.
    ws.accept(request, ec);
    if (ec) return;
    ws.text(true);
    // Listed before the first message goes out: a test that sees the client connected pushes at
    // once, and a push reaches only the connections listed.
    auto outgoing = std::make_shared<Outgoing>();
    {
      const std::lock_guard guard(lock);
      open.push_back(outgoing);
    }
    ws.write(asio::buffer(first), ec);
    if (ec) {
      const std::lock_guard guard(lock);
      open.remove(outgoing);
      return;
    }
    // The pending read refers to this buffer and the flags below, so they must outlive it; the
    // clean-up after the loop sees to that.
    beast::flat_buffer in;
    bool reading = false;
    bool read_done = false;
    error_code read_result;
    bool closing = false;
    while (!stopping) {
      // Keeps one read pending across the slices, because a websocket stream allows only one at a
      // time.
      if (!reading) {
        reading = true;
        read_done = false;
        in.clear();
        ws.async_read(in, [&](const error_code& e, std::size_t) {
          read_done = true;
          read_result = e;
        });
      }
      // A context that ran out of work stays stopped, and `run_for` would return at once without
      // this.
      io.restart();
      io.run_for(20ms);
      if (read_done) {
        reading = false;
        if (read_result) {
          const std::lock_guard guard(lock);
          // Records only closes that the client began: `closing` excludes the answer to a close
          // from this side, and a broken connection gives another error. Reason and code are added
          // under one lock, so equal indexes belong together.
          if (read_result == websocket::error::closed && !closing) {
            client_closes.push_back(std::string(ws.reason().reason.c_str()));
            client_close_codes.push_back(static_cast<int>(ws.reason().code));
          }
          break;
        }
        const std::string text = beast::buffers_to_string(in.data());
        bool answer = false;
        {
          const std::lock_guard guard(lock);
          received.push_back(text);
          // An exact comparison: a ping with other spacing or further fields is recorded but gets
          // no pong.
          answer = pongs && text == R"({"kind":"ping"})";
        }
        if (answer) {
          const std::lock_guard guard(lock);
          // Queued behind the pushes already waiting and sent in this same pass.
          outgoing->texts.push_back(R"({"kind":"pong"})");
        }
      }
      std::deque<std::string> texts;
      std::optional<std::string> close_reason;
      {
        const std::lock_guard guard(lock);
        // Emptied under the lock but written outside it, so a slow client does not block the
        // test's calls.
        texts.swap(outgoing->texts);
        // Leaves `nullopt` behind, so a reason is taken once.
        close_reason = std::exchange(outgoing->close_reason, std::nullopt);
      }
      // Texts go out before the close, so a push followed by `close_all` still sends its message
      // first.
      for (const auto& text : texts) {
        bool done = false;
        // One write at a time, with `text` kept alive until it is done. `done` is set on failure
        // too, so a broken connection does not hold the loop; the pending read reports it.
        ws.async_write(asio::buffer(text), [&](const error_code&, std::size_t) { done = true; });
        // The read may finish during these slices as well; its flag waits for the next pass.
        while (!done && !stopping) {
          io.restart();
          io.run_for(20ms);
        }
      }
      if (close_reason && !closing) {
        // Allows a single close. The loop then goes on until the pending read ends with the
        // client's answer or an error.
        closing = true;
        ws.async_close(websocket::close_reason(websocket::close_code::normal, *close_reason),
                       [](const error_code&) {});
      }
    }
    {
      const std::lock_guard guard(lock);
      open.remove(outgoing);
    }
    error_code ignored;
    // Closing the socket cancels a read still pending, and the poll below runs its handler while
    // the locals it refers to exist.
    beast::get_lowest_layer(ws).close(ignored);
    io.restart();
    io.poll();
  }
};

FakeNotifySocket::FakeNotifySocket(std::string upstream) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = std::move(upstream);
  // Port 0 lets the system choose; the chosen port is read back after the bind. Listening starts
  // before the constructor returns, so a client can connect at once.
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  impl_->address = "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
  impl_->acceptor_thread = std::thread([this] { impl_->accept_loop(); });
}

// The order matters: `stopping` first, then the waking connection, then the join of the accepting
// thread, after which no connection can be added.
FakeNotifySocket::~FakeNotifySocket() {
  impl_->stopping = true;
  {
    // Wakes the blocked accept with a connection of its own.
    asio::io_context io;
    tcp::socket poke(io);
    error_code ignored;
    poke.connect(impl_->acceptor.local_endpoint(), ignored);
  }
  impl_->acceptor_thread.join();
  std::list<std::thread> threads;
  {
    const std::lock_guard guard(impl_->lock);
    // Moved out so that the joins run without the lock, which the connection threads need in order
    // to finish.
    threads.swap(impl_->connections);
    for (tcp::socket* socket : impl_->forwarding) {
      error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  for (auto& thread : threads) thread.join();
}

const std::string& FakeNotifySocket::address() const { return impl_->address; }

void FakeNotifySocket::token_accept(std::string token) {
  const std::lock_guard guard(impl_->lock);
  // Stored as the whole header value, "abc" as "Bearer abc". Tokens accepted earlier stay
  // accepted.
  impl_->tokens.insert("Bearer " + token);
}

// The check runs with `lock` held, so it must not call this object's methods, which would
// deadlock. An empty function brings the token list back.
void FakeNotifySocket::token_check_set(std::function<bool(const std::string&)> check) {
  const std::lock_guard guard(impl_->lock);
  impl_->token_check = std::move(check);
}

// Replaces a refusal still running; a count of 0 ends it.
void FakeNotifySocket::upgrades_refuse(int status, std::optional<std::string> retry_after,
                                       int count) {
  const std::lock_guard guard(impl_->lock);
  impl_->refuse_status = status;
  impl_->refuse_retry_after = std::move(retry_after);
  impl_->refuse_count = count;
}

void FakeNotifySocket::connected_message_set(std::string text) {
  const std::lock_guard guard(impl_->lock);
  impl_->connected = std::move(text);
}

void FakeNotifySocket::pongs_answer(bool answer) {
  const std::lock_guard guard(impl_->lock);
  impl_->pongs = answer;
}

// Only queues: the text goes out in a later slice of each connection's thread, and is lost when no
// connection is open.
void FakeNotifySocket::push(std::string text) {
  const std::lock_guard guard(impl_->lock);
  for (auto& socket : impl_->open) socket->texts.push_back(text);
}

// A second call before a connection takes the first reason replaces it. `open_count` falls only
// when the connection threads have ended their loops.
void FakeNotifySocket::close_all(std::string reason) {
  const std::lock_guard guard(impl_->lock);
  for (auto& socket : impl_->open) socket->close_reason = reason;
}

std::size_t FakeNotifySocket::open_count() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->open.size();
}

std::size_t FakeNotifySocket::upgrades_seen() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->upgrades;
}

std::vector<std::string> FakeNotifySocket::received() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->received;
}

std::vector<std::map<std::string, std::string>> FakeNotifySocket::upgrade_headers() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->headers;
}

std::vector<std::string> FakeNotifySocket::client_close_reasons() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->client_closes;
}

std::vector<int> FakeNotifySocket::client_close_codes() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->client_close_codes;
}

}  // namespace kestrom::fake_service
