// One issuer serves both: the notification socket's port passes the fake's API requests on to
// its HTTP server, so a host configured with that issuer reaches both through one address.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fake_http_server.hpp"
#include "fake_notify_socket.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "service/notify.hpp"

namespace kestrom::fake_service {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

TEST(NotifyIssuer, ApiRequestsOnTheSocketsPortReachTheFakesApi) {
  FakeService service;
  const FakeAccount account = service.account_add("Ada", "laptop");
  FakeServiceHttpServer api(service);
  ASSERT_FALSE(api.address().empty());
  auto socket =
      std::make_unique<FakeNotifySocket>(api.address().substr(std::string_view("http://").size()));

  asio::io_context io;
  asio::ip::tcp::socket stream(io);
  // The last colon is searched because the scheme has one too.
  const auto port = static_cast<unsigned short>(
      std::stoi(socket->address().substr(socket->address().rfind(':') + 1)));
  stream.connect({asio::ip::make_address("127.0.0.1"), port});
  // Both requests share one TCP connection, the refused one first, so the second round also shows
  // that a 401 leaves the connection usable.
  for (const char* token : {"wrong", "right"}) {
    // The 11 is HTTP/1.1, whose connections stay open after an answer unless a header says
    // otherwise; the second round needs that.
    http::request<http::string_body> request{http::verb::get, "/api/native/v1/account", 11};
    request.set(http::field::host, "127.0.0.1");
    // The token is wrapped in a string_view because == on two char pointers would compare
    // addresses, not text.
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
  EXPECT_EQ(socket->upgrades_seen(), 0u);
  // Ended while the client still keeps its connection open: it does not wait for that client.
  socket.reset();
}

// The fake's program with its notification socket, and the client's loop against it over real
// TCP: a token the fake issued opens the socket, a push through the program's test control
// becomes a sync request of the "hint" kind, and a close control reaches the client's table.
class ProgramHost final : public host::NotifyHost {
 public:
  explicit ProgramHost(std::string token) : token_(std::move(token)) {}
  std::uint64_t session_generation() const override { return 1; }
  // The ids are fixed and differ from those the program gives out; only the token comes from the
  // program.
  std::optional<core::AccountIdentity> account_id() override {
    return core::AccountIdentity{"a", "d"};
  }
  Result<core::ServiceCredentials, core::SyncError> session_current(
      const core::AccountIdentity&) override {
    return core::ServiceCredentials{"a", "d", token_};
  }
  // A refused token cannot be replaced here, so reaching Connected proves that the issued token
  // itself was accepted.
  Result<core::ServiceCredentials, core::SyncError> session_refresh(
      const core::AccountIdentity&) override {
    return unexpected(core::SyncError::sign_in_required());
  }
  host::ServiceOffer service_configuration() override { return host::ServiceOffer::Offered; }
  bool notifications_live() const override { return true; }
  bool handover_idle() const override { return true; }
  bool claim_held() const override { return true; }
  // The comparison adds 1 for a Hint and 0 for other triggers, so the Startup request made on
  // connecting leaves the count at 0.
  void sync_request(host::SyncTrigger trigger, std::uint64_t) override {
    hints += trigger == host::SyncTrigger::Hint;
  }
  bool stop_requested() const override { return stop; }
  void status_changed(std::string_view) override {}
  std::atomic<int> hints{0};
  std::atomic<bool> stop{false};

 private:
  std::string token_;
};

TEST(NotifyIssuer, TheFakesProgramPushesOverItsSocket) {
  FakeServiceProgram program({"--notifications", "on"});
  ASSERT_FALSE(program.address().empty());
  const auto made = program_request("POST", program.address() + "/__fake/accounts",
                                    R"({"displayName":"Ada","deviceName":"laptop"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto account = contracts::json::value_from_json(made.body);
  ASSERT_TRUE(account);
  ProgramHost host(std::string(account->find("accessToken")->as_string()));
  auto shared = host::notify_status_new();
  // The thread uses the locals by reference and must be joined before they go. The checks from
  // here on are EXPECT, not ASSERT: an early return with the thread still joinable would end the
  // process.
  std::thread loop([&] {
    host::notify_client_loop(
        host::NotifyClientParts{host, shared, *host::notify_endpoint(program.address()),
                                host::notify_connector_new(), host::notify_system_clock(), 1});
  });
  // Up to 500 tries 10 ms apart give about 5 seconds, then one last check decides the result.
  auto eventually = [](auto check) {
    for (int i = 0; i < 500 && !check(); ++i) std::this_thread::sleep_for(10ms);
    return check();
  };
  // Waiting for Connected first makes sure that the push finds an open connection.
  EXPECT_TRUE(eventually(
      [&] { return host::notify_status_snapshot(*shared).state == host::NotifyState::Connected; }));
  EXPECT_EQ(program_request("POST", program.address() + "/__fake/notifications/push", "{}").status,
            200);
  EXPECT_TRUE(eventually([&] { return host.hints.load() == 1; }));
  EXPECT_EQ(program_request("POST", program.address() + "/__fake/notifications/close",
                            R"({"reason":"revoked"})")
                .status,
            200);
  EXPECT_TRUE(
      eventually([&] { return host::notify_status_snapshot(*shared).detail == "access revoked"; }));
  // The flag is set before the wake-up, so the woken loop finds it and join() returns.
  host.stop = true;
  host::notify_client_wake(*shared);
  loop.join();
}

}  // namespace
}  // namespace kestrom::fake_service
