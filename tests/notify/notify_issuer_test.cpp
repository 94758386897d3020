// One issuer serves both: the notification socket's port passes the fake's API requests on to
// its HTTP server, so a host configured with that issuer reaches both through one address.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fake_http_server.hpp"
#include "fake_notify_socket.hpp"

namespace kestrom::fake_service {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

TEST(NotifyIssuer, ApiRequestsOnTheSocketsPortReachTheFakesApi) {
  FakeService service;
  const FakeAccount account = service.account_add("Ada", "laptop");
  FakeServiceHttpServer api(service);
  ASSERT_FALSE(api.address().empty());
  FakeNotifySocket socket(api.address().substr(std::string_view("http://").size()));

  asio::io_context io;
  asio::ip::tcp::socket stream(io);
  const auto port = static_cast<unsigned short>(
      std::stoi(socket.address().substr(socket.address().rfind(':') + 1)));
  stream.connect({asio::ip::make_address("127.0.0.1"), port});
  for (const char* token : {"wrong", "right"}) {
    http::request<http::string_body> request{http::verb::get, "/api/native/v1/account", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(
        http::field::authorization,
        std::string("Bearer ") +
            (std::string_view(token) == "right" ? account.access_token : std::string("nobody")));
    request.set("X-Kestrom-Protocol", "1");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    SCOPED_TRACE(token);
    if (std::string_view(token) == "right") {
      EXPECT_EQ(response.result_int(), 200u);
      EXPECT_NE(response.body().find(account.account_id), std::string::npos) << response.body();
    } else {
      EXPECT_EQ(response.result_int(), 401u);
    }
  }
  EXPECT_EQ(socket.upgrades_seen(), 0u);
}

}  // namespace
}  // namespace kestrom::fake_service
