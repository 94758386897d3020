// A client's TLS start through the forwarders: every call goes to the libssl that the door opened,
// and its first flight is a real TLS handshake record.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

#include "service/notify.hpp"
#include "tls/tls_library.hpp"

namespace kestrom::host {
namespace {

TEST(TlsDoor, OpensLibsslAndResolvesEveryFunction) {
  const auto api = tls_api();
  ASSERT_TRUE(api) << api.error().message;
#define KESTROM_TLS_RESOLVED(name) EXPECT_NE((*api)->name, nullptr) << #name;
  KESTROM_TLS_FUNCTIONS(KESTROM_TLS_RESOLVED)
#undef KESTROM_TLS_RESOLVED
  // Later calls give the same table.
  EXPECT_EQ(*tls_api(), *api);
}

TEST(TlsDoor, MissingLibraryIsAFailureThatNamesIt) {
  const auto missing = tls_api_load("libkestrom-no-such-tls.so.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("the TLS library could not be opened ("))
      << missing.error().message;
  EXPECT_NE(missing.error().message.find("libkestrom-no-such-tls.so.9"), std::string::npos);
  // A library without libssl's functions is named with the first one it lacks.
  const auto incomplete = tls_api_load("libc.so.6");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message, "the TLS library libc.so.6 has no function BIO_ctrl");
}

TEST(TlsDoor, ClientHelloGoesOutThroughTheForwarders) {
  ASSERT_TRUE(tls_api());
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_set_default_verify_paths(context), 1);
  SSL* ssl = SSL_new(context);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_PEER);
  ASSERT_EQ(SSL_set_tlsext_host_name(ssl, "example.test"), 1);  // through SSL_ctrl
  BIO* ours = nullptr;
  BIO* network = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&ours, 0, &network, 0), 1);
  SSL_set_bio(ssl, ours, ours);
  // No answer yet: the handshake waits to read, with the client's hello ready to send.
  const int started = SSL_connect(ssl);
  EXPECT_EQ(SSL_get_error(ssl, started), SSL_ERROR_WANT_READ);
  const std::size_t pending = BIO_ctrl_pending(network);
  ASSERT_GT(pending, 5U);
  std::array<unsigned char, 5> header{};
  ASSERT_EQ(BIO_read(network, header.data(), static_cast<int>(header.size())), 5);
  EXPECT_EQ(header[0], 0x16);  // a handshake record
  EXPECT_EQ(header[1], 0x03);
  // A server that answers with garbage ends the handshake with an error the error queue names.
  const std::string garbage(64, 'x');
  ASSERT_EQ(BIO_write(network, garbage.data(), static_cast<int>(garbage.size())), 64);
  EXPECT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_SSL);
  const unsigned long error = ERR_get_error();
  EXPECT_NE(error, 0UL);
  EXPECT_NE(ERR_reason_error_string(error), nullptr);
  ERR_clear_error();
  SSL_free(ssl);  // frees `ours` with it
  EXPECT_EQ(BIO_free(network), 1);
  SSL_CTX_free(context);
}

// The notification socket's own wss connection, as the program makes it, to a server that answers
// its hello with plain text: the handshake fails with OpenSSL's reason, through the forwarders.
TEST(TlsDoor, NotificationSocketHandshakeReachesLibsslThroughTheForwarders) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread server([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    std::array<char, 512> hello{};
    (void)::read(peer, hello.data(), hello.size());
    const std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)::write(peer, answer.data(), answer.size());
    ::close(peer);
  });
  NotifyEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = ntohs(address.sin_port);
  endpoint.tls = true;
  endpoint.url = "wss://127.0.0.1:" + std::to_string(endpoint.port) + "/socket";
  endpoint.target = "/socket";
  const auto connected = notify_connector_new()->notify_connect(endpoint, "token");
  server.join();
  ::close(listener);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ConnectFailure::Kind::Message);
  EXPECT_FALSE(connected.error().text.empty()) << connected.error().text;
}

}  // namespace
}  // namespace kestrom::host
