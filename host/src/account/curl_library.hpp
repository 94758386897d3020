// libcurl, opened at the first HTTP request instead of being linked. Linked into the program it
// would be loaded by every command at start, with the thirty-odd libraries it pulls in (HTTP/2,
// IDN, SSH, Kerberos, LDAP, GnuTLS, ...), for the few commands that talk to the service.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::host {

// The functions of libcurl the request builder calls, resolved together.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_share_init) share_init = nullptr;
  decltype(&curl_share_setopt) share_setopt = nullptr;
  decltype(&curl_share_cleanup) share_cleanup = nullptr;
};

// A share handle (connections, DNS, TLS sessions) for the requests of one client, with the locks
// libcurl asks for around each kind of shared data. Without a handle, requests share nothing.
struct CurlSharePool {
  const CurlApi& curl;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit CurlSharePool(const CurlApi& api) : curl(api) {
    share = curl.share_init();
    if (share == nullptr) return;
    curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlSharePool::lock);
    curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlSharePool::unlock);
    curl.share_setopt(share, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlSharePool() {
    if (share != nullptr) curl.share_cleanup(share);
  }
  CurlSharePool(const CurlSharePool&) = delete;
  CurlSharePool& operator=(const CurlSharePool&) = delete;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlSharePool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlSharePool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// libcurl's table, opened, resolved and globally initialised once per process, at the first call
// (safe from any thread); later calls give the same table. The failure is a Transport error of one
// line, the same on every call: which library could not be opened and the loader's reason.
Result<const CurlApi*, core::SyncError> curl_api();

// Test seam: while alive, curl_api opens `soname` in place of libcurl's own, unremembered, so a
// test can make the library missing without touching the process's real table.
class ScopedCurlSoname {
 public:
  explicit ScopedCurlSoname(std::string soname);
  ~ScopedCurlSoname();
  ScopedCurlSoname(const ScopedCurlSoname&) = delete;
  ScopedCurlSoname& operator=(const ScopedCurlSoname&) = delete;

 private:
  std::string previous_;
};

}  // namespace kestrom::host
