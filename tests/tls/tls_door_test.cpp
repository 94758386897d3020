// A client's TLS start through the forwarders: every call goes to the libssl that the door opened,
// and its first flight is a real TLS handshake record.
#include <gtest/gtest.h>

#include <array>
#include <string>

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

}  // namespace
}  // namespace kestrom::host
