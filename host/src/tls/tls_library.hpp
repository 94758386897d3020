// libssl, opened at the first wss connection instead of being linked. Linked into the program, its
// and libcrypto's tables of pointers (some 360 KiB) would be relocated at every command's start,
// for the one connection of the host that uses TLS: the change-notification socket.
//
// The program `kestrom` links tls_forwarders.cpp in libssl's place: functions of libssl's own
// names that Asio's ssl stream calls, each passing the call on through the table below. Programs
// that link the shared libssl (the tests) call it directly, and the table is then opened but
// unused.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"

namespace kestrom::host {

// Every function of libssl and libcrypto that the notification socket's TLS calls, one row each;
// the forwarders define the same list.
#define KESTROM_TLS_FUNCTIONS(X)            \
  X(BIO_ctrl)                               \
  X(BIO_ctrl_pending)                       \
  X(BIO_free)                               \
  X(BIO_new_bio_pair)                       \
  X(BIO_read)                               \
  X(BIO_write)                              \
  X(CRYPTO_free)                            \
  X(ERR_clear_error)                        \
  X(ERR_get_error)                          \
  X(ERR_reason_error_string)                \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data)                    \
  X(SSL_CTX_get_verify_callback)            \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths)       \
  X(SSL_CTX_set_ex_data)                    \
  X(SSL_CTX_set_options)                    \
  X(SSL_CTX_set_verify)                     \
  X(SSL_accept)                             \
  X(SSL_connect)                            \
  X(SSL_ctrl)                               \
  X(SSL_free)                               \
  X(SSL_get_error)                          \
  X(SSL_get_ex_data)                        \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(SSL_get_shutdown)                       \
  X(SSL_get_verify_mode)                    \
  X(SSL_new)                                \
  X(SSL_read)                               \
  X(SSL_set_bio)                            \
  X(SSL_set_ex_data)                        \
  X(SSL_set_verify)                         \
  X(SSL_shutdown)                           \
  X(SSL_write)                              \
  X(TLS_client_method)                      \
  X(TLS_method)                             \
  X(TLS_server_method)                      \
  X(X509_STORE_CTX_get_current_cert)        \
  X(X509_STORE_CTX_get_error_depth)         \
  X(X509_STORE_CTX_get_ex_data)             \
  X(X509_check_host)                        \
  X(X509_check_ip_asc)

struct TlsApi {
#define KESTROM_TLS_SLOT(name) decltype(&::name) name = nullptr;
  KESTROM_TLS_FUNCTIONS(KESTROM_TLS_SLOT)
#undef KESTROM_TLS_SLOT
};

// Why the TLS library could not serve, the same on every call.
struct TlsLibraryFailure {
  std::string message;
};

// libssl's table, opened and resolved once per process at the first call (safe from any thread);
// later calls give the same table, or the same failure.
Result<const TlsApi*, TlsLibraryFailure> tls_api();

// The table of the library of that soname, opened afresh and not remembered: for tests.
Result<TlsApi, TlsLibraryFailure> tls_api_load(const std::string& soname);

}  // namespace kestrom::host
