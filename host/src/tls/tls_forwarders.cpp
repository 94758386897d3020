// libssl's functions under their own names, for the program `kestrom`, which links this file
// instead of libssl (see tls_library.hpp): each call goes on through the table that tls_api opens.
// The notification socket opens the table before it makes any TLS object, so a call here finds it
// open; were it missing, a call answers as the function's own failure does (a null object, 0),
// never with a crash.
#include <type_traits>

#include "tls/tls_library.hpp"

namespace {

using kestrom::host::TlsApi;

// Slot is a pointer to a member of TlsApi, fixed at compile time, so each forwarder names its own
// table entry and the argument types follow from the call. Arguments travel by value, which suits
// the C functions: they take only numbers and pointers. A name without a row in
// KESTROM_TLS_FUNCTIONS does not compile here, so a new forwarder needs its row first.
template <auto Slot, typename... Arguments>
auto forward(Arguments... arguments) {
  using Answer = decltype((std::declval<const TlsApi&>().*Slot)(arguments...));
  // The table is asked for on each call. After the first one this returns the stored result, so no
  // pointer has to be kept in this file.
  const auto api = kestrom::host::tls_api();
  if (!api) {
    // A void function has no value to make up, and Answer{} would not be a valid return for it.
    // The choice is made at compile time, so that each instance of the template has a single
    // return type.
    if constexpr (std::is_void_v<Answer>) {
      return;
    } else {
      // A value-initialised answer: null for SSL_new, 0 for SSL_read.
      return Answer{};
    }
  }
  // The slot is not null here, because tls_api_load gives no table when even one symbol is
  // missing.
  return ((*api)->*Slot)(arguments...);
}

}  // namespace

// Declared by OpenSSL's headers (extern "C"); a signature that differs from theirs does not
// compile.
long BIO_ctrl(BIO* b, int cmd, long larg, void* parg) {
  // The slot is named with TlsApi:: in front. The plain name would mean this very function, and
  // the call would never reach the library.
  return forward<&TlsApi::BIO_ctrl>(b, cmd, larg, parg);
}
size_t BIO_ctrl_pending(BIO* b) { return forward<&TlsApi::BIO_ctrl_pending>(b); }
int BIO_free(BIO* a) { return forward<&TlsApi::BIO_free>(a); }
// Without a table this returns 0 and leaves *bio1 and *bio2 as they were, so the caller must look
// at the result before using either.
int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
  return forward<&TlsApi::BIO_new_bio_pair>(bio1, writebuf1, bio2, writebuf2);
}
int BIO_read(BIO* b, void* data, int dlen) { return forward<&TlsApi::BIO_read>(b, data, dlen); }
int BIO_write(BIO* b, const void* data, int dlen) {
  return forward<&TlsApi::BIO_write>(b, data, dlen);
}
// OpenSSL's OPENSSL_free macro ends here, adding the caller's file and line. Memory that libcrypto
// allocated has to go back to that same library, so this must not be replaced by the program's own
// free.
void CRYPTO_free(void* ptr, const char* file, int line) {
  forward<&TlsApi::CRYPTO_free>(ptr, file, line);
}
void ERR_clear_error(void) { forward<&TlsApi::ERR_clear_error>(); }
// Without a table the answer is 0, the same value as for an empty error queue.
unsigned long ERR_get_error(void) { return forward<&TlsApi::ERR_get_error>(); }
const char* ERR_reason_error_string(unsigned long e) {
  return forward<&TlsApi::ERR_reason_error_string>(e);
}
// Several of the header's setters, SSL_CTX_set_mode among them, are macros over this function with
// their own cmd, so they need no rows of their own.
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
  return forward<&TlsApi::SSL_CTX_ctrl>(ctx, cmd, larg, parg);
}
void SSL_CTX_free(SSL_CTX* ctx) { forward<&TlsApi::SSL_CTX_free>(ctx); }
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
  return forward<&TlsApi::SSL_CTX_get_default_passwd_cb_userdata>(ctx);
}
void* SSL_CTX_get_ex_data(const SSL_CTX* ssl, int idx) {
  return forward<&TlsApi::SSL_CTX_get_ex_data>(ssl, idx);
}
// The answer is a function pointer. Answer{} makes it null, which also stands for no callback set.
SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx) {
  return forward<&TlsApi::SSL_CTX_get_verify_callback>(ctx);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { return forward<&TlsApi::SSL_CTX_new>(meth); }
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
  forward<&TlsApi::SSL_CTX_set_default_passwd_cb_userdata>(ctx, u);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  return forward<&TlsApi::SSL_CTX_set_default_verify_paths>(ctx);
}
int SSL_CTX_set_ex_data(SSL_CTX* ssl, int idx, void* data) {
  return forward<&TlsApi::SSL_CTX_set_ex_data>(ssl, idx, data);
}
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) {
  return forward<&TlsApi::SSL_CTX_set_options>(ctx, op);
}
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  forward<&TlsApi::SSL_CTX_set_verify>(ctx, mode, callback);
}
int SSL_accept(SSL* ssl) { return forward<&TlsApi::SSL_accept>(ssl); }
int SSL_connect(SSL* ssl) { return forward<&TlsApi::SSL_connect>(ssl); }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
  return forward<&TlsApi::SSL_ctrl>(ssl, cmd, larg, parg);
}
void SSL_free(SSL* ssl) { forward<&TlsApi::SSL_free>(ssl); }
// The result depends on the calling thread's error queue as well as on ret_code. Nothing that
// touches that queue may be added to the path between the failed call and this one.
int SSL_get_error(const SSL* s, int ret_code) {
  return forward<&TlsApi::SSL_get_error>(s, ret_code);
}
void* SSL_get_ex_data(const SSL* ssl, int idx) {
  return forward<&TlsApi::SSL_get_ex_data>(ssl, idx);
}
// Gives the index under which X509_STORE_CTX_get_ex_data finds the SSL object during certificate
// verification; the two are used together.
int SSL_get_ex_data_X509_STORE_CTX_idx(void) {
  return forward<&TlsApi::SSL_get_ex_data_X509_STORE_CTX_idx>();
}
int SSL_get_shutdown(const SSL* ssl) { return forward<&TlsApi::SSL_get_shutdown>(ssl); }
int SSL_get_verify_mode(const SSL* s) { return forward<&TlsApi::SSL_get_verify_mode>(s); }
SSL* SSL_new(SSL_CTX* ctx) { return forward<&TlsApi::SSL_new>(ctx); }
int SSL_read(SSL* ssl, void* buf, int num) { return forward<&TlsApi::SSL_read>(ssl, buf, num); }
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { forward<&TlsApi::SSL_set_bio>(s, rbio, wbio); }
int SSL_set_ex_data(SSL* ssl, int idx, void* data) {
  return forward<&TlsApi::SSL_set_ex_data>(ssl, idx, data);
}
void SSL_set_verify(SSL* s, int mode, SSL_verify_cb callback) {
  forward<&TlsApi::SSL_set_verify>(s, mode, callback);
}
int SSL_shutdown(SSL* s) { return forward<&TlsApi::SSL_shutdown>(s); }
int SSL_write(SSL* ssl, const void* buf, int num) {
  return forward<&TlsApi::SSL_write>(ssl, buf, num);
}
const SSL_METHOD* TLS_client_method(void) { return forward<&TlsApi::TLS_client_method>(); }
const SSL_METHOD* TLS_method(void) { return forward<&TlsApi::TLS_method>(); }
const SSL_METHOD* TLS_server_method(void) { return forward<&TlsApi::TLS_server_method>(); }
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) {
  return forward<&TlsApi::X509_STORE_CTX_get_current_cert>(ctx);
}
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) {
  return forward<&TlsApi::X509_STORE_CTX_get_error_depth>(ctx);
}
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx) {
  return forward<&TlsApi::X509_STORE_CTX_get_ex_data>(ctx, idx);
}
// Without a table the answer is 0, which means no match, so a certificate is not taken as valid
// for the host. peername is then left untouched.
int X509_check_host(X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername) {
  return forward<&TlsApi::X509_check_host>(x, chk, chklen, flags, peername);
}
int X509_check_ip_asc(X509* x, const char* ipasc, unsigned int flags) {
  return forward<&TlsApi::X509_check_ip_asc>(x, ipasc, flags);
}
