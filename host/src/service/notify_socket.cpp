// The notification socket over Boost.Beast and Asio (OpenSSL for wss). Kept in this one file: it
// is slow to compile. Every wait runs the connection's own io_context for a bounded time
// (run_for), and a read that has not finished stays pending for the next call, so a read time
// of 250 ms never tears a frame; Beast's own timeouts are not used (they close the stream).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kestrom/platform/network_error.hpp"
#include "service/notify.hpp"
#include "service/texts.hpp"
#include "tls/tls_library.hpp"

namespace kestrom::host {
namespace texts = service_texts;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// This is the time for one address, not for the whole connect: a host with three silent addresses
// can hold the caller for 45 seconds before the attempt fails.
constexpr auto kConnectWithin = 15s;
// The TLS handshake and the WebSocket upgrade each get this time for themselves, so a wss
// connection may take 30 seconds after TCP is up. send_text waits by the same limit.
constexpr auto kHandshakeWithin = 15s;
constexpr auto kDrainWithin = 2s;
// The limit is inclusive: a message of 4096 bytes is delivered, one of 4097 is reported as
// Oversized.
constexpr std::size_t kMessageLimit = 4096;

// The operating system's name of an error's kind, or "Other".
std::string kind_name(const error_code& ec) {
  // Numbers of these two categories can be given to network_error_category. Asio's eof has a
  // category of its own, so its number would mean something else there and it is compared by name
  // below.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return std::string(platform::network_error_category(ec.value()));
  }
  if (ec == asio::error::eof) return "UnexpectedEof";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "NotFound";
  }
  return "Other";
}

// Runs `io` until `done` or the time is up; true when done.
bool run_until(asio::io_context& io, const bool& done, std::chrono::steady_clock::duration within) {
  // The deadline is fixed once, so several rounds share one time limit. The operation that sets
  // `done` must already be started: with no pending work run_for returns at once and the loop only
  // spins until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // An io_context that has run out of work stays stopped, and run_for would then return without
    // running the handlers of newly started operations.
    io.restart();
    io.run_for(deadline - now);
  }
  return true;
}

// An IP address passes as it is. A name may have 253 characters, in labels of 1 to 63 letters,
// digits, hyphens or underscores. "a..b" fails at the second dot because the label is empty;
// "a.b." passes, since the end of the name is not checked for an empty label.
bool valid_server_name(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

std::string authority_of(const NotifyEndpoint& endpoint) {
  const std::size_t start = endpoint.url.find("://") + 3;
  return endpoint.url.substr(start, endpoint.url.size() - start - endpoint.target.size());
}

ConnectFailure failure_message(std::string text) {
  return ConnectFailure{ConnectFailure::Kind::Message, 0, std::nullopt, std::move(text)};
}
ConnectFailure failure_fixed(std::string_view text) {
  return ConnectFailure{ConnectFailure::Kind::Fixed, 0, std::nullopt, std::string(text)};
}

// No thread works in the background: handlers run only while one of these methods runs the
// io_context. A read left pending can therefore finish during send_text; its outcome then waits in
// the read fields until the next read_message picks it up without waiting.
template <typename Next>
class BeastSocket final : public NotifySocket {
 public:
  BeastSocket(std::unique_ptr<asio::io_context> io, std::unique_ptr<websocket::stream<Next>> ws)
      : io_(std::move(io)), ws_(std::move(ws)) {}
  ~BeastSocket() override {
    error_code ignored;
    // This closes TCP directly, without a close frame, and makes a pending read fail. A caller
    // that wants to tell the service goodbye has to call close_and_drain first.
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    // Let aborted handlers finish before the stream goes.
    io_->restart();
    // The read handler holds `this`, so it has to run while the object still exists. poll runs
    // only what is ready and does not wait for the network.
    io_->poll();
  }

  NotifyRead read_message(std::chrono::milliseconds within) override {
    // A new message starts only when none is under way. After TimedOut, reading_ stays true and
    // the buffer keeps its bytes, so the next call goes on with the same message.
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      oversized_ = false;
      buffer_.clear();
      read_part();
    }
    if (!run_until(*io_, read_done_, within)) return {NotifyReadKind::TimedOut, {}};
    reading_ = false;
    const error_code ec = read_result_;
    // This has to come before the success case: for an oversized message the error code is clear,
    // and the cut-off bytes would otherwise go out as a whole message.
    if (oversized_) return {NotifyReadKind::Oversized, {}};
    if (!ec) {
      const NotifyReadKind kind = ws_->got_binary() ? NotifyReadKind::Binary : NotifyReadKind::Text;
      return {kind, beast::buffers_to_string(buffer_.data())};
    }
    if (ec == websocket::error::closed) {
      return {NotifyReadKind::Closed, std::string(ws_->reason().reason.c_str())};
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return {NotifyReadKind::Oversized, {}};
    }
    if (ec == websocket::condition::protocol_violation) return {NotifyReadKind::Malformed, {}};
    // These are tested before the system category below, because they belong to it as well and
    // would come out as IoError instead of Gone.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::not_connected) {
      return {NotifyReadKind::Gone, {}};
    }
    if (ec.category() == boost::system::system_category() || ec == asio::error::eof) {
      return {NotifyReadKind::IoError, kind_name(ec)};
    }
    return {NotifyReadKind::OtherError, ec.message()};
  }

  bool send_text(std::string_view text) override {
    bool done = false;
    error_code result;
    ws_->text(true);
    ws_->async_write(asio::buffer(text.data(), text.size()),
                     [&](const error_code& ec, std::size_t) {
                       done = true;
                       result = ec;
                     });
    if (!run_until(*io_, done, kHandshakeWithin)) return false;
    return !result;
  }

  void close_and_drain(std::optional<std::uint16_t> code, std::string_view reason) override {
    websocket::close_reason why;
    // Without a code the close frame has an empty body, so the reason is left out too. With one,
    // the reason may have at most 123 bytes, the room a control frame leaves beside the code.
    if (code) {
      why.code = *code;
      why.reason = std::string(reason);
    }
    bool done = false;
    // async_close reads on until the service's own close frame: that is the drain.
    ws_->async_close(why, [&](const error_code&) { done = true; });
    (void)run_until(*io_, done, kDrainWithin);
  }

 private:
  // Declared before ws_ so that it is destroyed after it: the stream works on this context to its
  // end.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<websocket::stream<Next>> ws_;
  // The message in parts, never more than one byte past the limit: the client, not the stream,
  // closes for an oversized message, with its own code.
  void read_part() {
    // With 4000 bytes in the buffer this asks for at most 97 more. The extra byte is what tells a
    // message of exactly 4096 bytes from a longer one.
    ws_->async_read_some(buffer_, kMessageLimit + 1 - buffer_.size(),
                         [this](const error_code& ec, std::size_t) {
                           if (!ec && buffer_.size() > kMessageLimit) oversized_ = true;
                           // One read may bring only a piece of a message, so success alone does
                           // not end it. The next part is started from the handler, and read_done_
                           // stays false until the last one.
                           if (ec || oversized_ || ws_->is_message_done()) {
                             read_result_ = ec;
                             read_done_ = true;
                             return;
                           }
                           read_part();
                         });
  }

  beast::flat_buffer buffer_;
  // True from the first read of a message until read_message has taken its outcome, which may be
  // several calls later.
  bool reading_ = false;
  bool read_done_ = false;
  bool oversized_ = false;
  error_code read_result_;
};

// Each connection gets an io_context of its own, which moves into the finished socket. Only the
// TLS context stays here and is shared by later connections.
class BeastConnector final : public NotifyConnector {
 public:
  Result<std::unique_ptr<NotifySocket>, ConnectFailure> notify_connect(
      const NotifyEndpoint& endpoint, std::string_view token) override {
    // Kept on the heap because the streams hold a reference to the context: moving the pointer
    // into the socket leaves its address unchanged.
    auto io = std::make_unique<asio::io_context>();
    tcp::resolver resolver(*io);
    error_code ec;
    const auto addresses = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec) return unexpected(failure_message("resolving: " + kind_name(ec)));
    beast::tcp_stream tcp_stream(*io);
    // With no address at all the failure is of the not-found kind ("no address").
    std::string last = "NotFound";
    bool connected = false;
    // The addresses are tried in the resolver's order and the first that answers is used. If all
    // fail, the message names only the last failure.
    for (const auto& address : addresses) {
      bool done = false;
      error_code result;
      tcp_stream.socket().async_connect(address.endpoint(), [&](const error_code& e) {
        done = true;
        result = e;
      });
      if (!run_until(*io, done, kConnectWithin)) {
        // The pending handler refers to `done` and `result` of this round. Closing the socket
        // aborts the connect, and run() then lets the handler finish before those variables go.
        error_code ignored;
        tcp_stream.socket().close(ignored);
        io->restart();
        io->run();
        last = "TimedOut";
        continue;
      }
      if (!result) {
        connected = true;
        break;
      }
      last = kind_name(result);
      error_code ignored;
      // async_connect opens a closed socket for the family of the address it is given, so an IPv4
      // address can follow a failed IPv6 one.
      tcp_stream.socket().close(ignored);
    }
    if (!connected) return unexpected(failure_message("connecting: " + last));
    error_code ignored;
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

    if (!endpoint.tls) {
      auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(tcp_stream));
      KESTROM_TRY(handshake(*io, *ws, endpoint, token));
      return std::unique_ptr<NotifySocket>(
          std::make_unique<BeastSocket<beast::tcp_stream>>(std::move(io), std::move(ws)));
    }
    if (!valid_server_name(endpoint.host)) return unexpected(failure_fixed("server name"));
    // libssl is opened here, at the first wss connection, rather than linked (tls_library.hpp).
    if (const auto tls = tls_api(); !tls) return unexpected(failure_message(tls.error().message));
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    // tls_context() calls into libssl, so it may come only after tls_api() has succeeded.
    auto ws = std::make_unique<websocket::stream<Tls>>(std::move(tcp_stream), tls_context());
    error_code address_ec;
    (void)asio::ip::make_address(endpoint.host, address_ec);
    // A name, not an address, goes in the server name indication.
    if (address_ec &&
        !SSL_set_tlsext_host_name(ws->next_layer().native_handle(), endpoint.host.c_str())) {
      return unexpected(failure_message("the TLS server name could not be set"));
    }
    // Verifying the chain only shows that a known root vouches for the certificate. This callback
    // also ties it to the host that was asked for.
    ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
    bool done = false;
    error_code result;
    ws->next_layer().async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
      done = true;
      result = e;
    });
    if (!run_until(*io, done, kHandshakeWithin)) {
      return unexpected(failure_message("handshake interrupted"));
    }
    if (result) return unexpected(failure_message(result.message()));
    KESTROM_TRY(handshake(*io, *ws, endpoint, token));
    return std::unique_ptr<NotifySocket>(
        std::make_unique<BeastSocket<Tls>>(std::move(io), std::move(ws)));
  }

 private:
  // Built once, on first use: the system's trusted roots, no client certificate.
  asio::ssl::context& tls_context() {
    if (!tls_) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(asio::ssl::verify_peer);
    }
    return *tls_;
  }

  template <typename Next>
  Result<void, ConnectFailure> handshake(asio::io_context& io, websocket::stream<Next>& ws,
                                         const NotifyEndpoint& endpoint, std::string_view token) {
    // No limit of the stream's own: it would close an oversized message with 1009 itself, where
    // the client closes with 1008 "protocol_error" (read_message counts the bytes instead).
    ws.read_message_max(0);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // The decorator is stored in the stream and outlives this call, so it captures an owned copy
    // of the header value and not the caller's view.
    const std::string bearer = "Bearer " + std::string(token);
    ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& request) {
      request.set(http::field::authorization, bearer);
      request.set("X-Kestrom-Protocol", "1");
      request.set(http::field::sec_websocket_protocol, std::string(texts::kNotifySubprotocol));
    }));
    websocket::response_type response;
    bool done = false;
    error_code result;
    ws.async_handshake(response, authority_of(endpoint), endpoint.target, [&](const error_code& e) {
      done = true;
      result = e;
    });
    if (!run_until(io, done, kHandshakeWithin)) {
      return unexpected(failure_message("handshake interrupted"));
    }
    // A declined upgrade is a regular HTTP answer, for example 503 with a Retry-After header. It
    // is taken out before the other errors so that the status and the waiting time reach the
    // caller.
    if (result == websocket::error::upgrade_declined || (!result && response.result_int() != 101)) {
      std::optional<std::string_view> retry_after;
      if (const auto it = response.find("retry-after"); it != response.end()) {
        retry_after = std::string_view(it->value().data(), it->value().size());
      }
      return unexpected(ConnectFailure{ConnectFailure::Kind::HttpStatus,
                                       static_cast<int>(response.result_int()),
                                       retry_after_seconds(retry_after),
                                       {}});
    }
    if (result) {
      if (result.category() == boost::system::system_category() || result == asio::error::eof) {
        return unexpected(failure_message(result.message()));
      }
      return unexpected(failure_fixed("handshake"));
    }
    // A 101 answer is not enough: the service must also name the subprotocol that was offered. An
    // answer that names none, or another one, fails like a broken handshake.
    const auto chosen = response.find(http::field::sec_websocket_protocol);
    if (chosen == response.end() ||
        std::string_view(chosen->value().data(), chosen->value().size()) !=
            texts::kNotifySubprotocol) {
      return unexpected(failure_fixed("handshake"));
    }
    return {};
  }

  std::unique_ptr<asio::ssl::context> tls_;
};

}  // namespace

std::unique_ptr<NotifyConnector> notify_connector_new() {
  return std::make_unique<BeastConnector>();
}

}  // namespace kestrom::host
