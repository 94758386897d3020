// libcurl, opened at the first HTTP request instead of being linked. Linked into the program it
// would be loaded by every command at start, with the thirty-odd libraries it pulls in (HTTP/2,
// IDN, SSH, Kerberos, LDAP, GnuTLS, ...), for the few commands that talk to the service.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::host {

// The functions of libcurl the request builder calls, resolved together.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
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

// What the requests of one client share: a share handle (DNS, TLS sessions) with the locks
// libcurl asks for around each kind of shared data, and the client's idle easy handles.
// Connections are not put in the share handle: libcurl does not support one connection cache
// used by threads that send at the same time, and the download threads do. Each idle easy handle
// keeps its own last connection instead, and the request that takes the handle reuses it.
struct CurlSharePool {
  const CurlApi& curl;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlSharePool(const CurlApi& api, std::size_t idle_kept) : curl(api), idle_kept_(idle_kept) {
    share = curl.share_init();
    if (share == nullptr) return;
    curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlSharePool::lock);
    curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlSharePool::unlock);
    curl.share_setopt(share, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlSharePool() {
    // The handles first: each leaves the share handle as it is freed.
    for (CURL* easy : idle_) curl.easy_cleanup(easy);
    if (share != nullptr) curl.share_cleanup(share);
  }
  CurlSharePool(const CurlSharePool&) = delete;
  CurlSharePool& operator=(const CurlSharePool&) = delete;

  // An idle handle, with its connection, or a new one; nullptr when libcurl cannot make one.
  CURL* easy_take() {
    {
      const std::lock_guard guard(idle_lock_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl.easy_init();
  }
  // Keeps a handle whose exchange ended well while fewer than `idle_kept` wait, and frees it
  // otherwise. Its options are reset first, live connection kept: they point into the finished
  // request (its buffers and callbacks' data), which closing the connection later could reach.
  void easy_keep_or_free(CURL* easy) {
    curl.easy_reset(easy);
    {
      const std::lock_guard guard(idle_lock_);
      if (idle_.size() < idle_kept_) {
        idle_.push_back(easy);
        return;
      }
    }
    curl.easy_cleanup(easy);
  }
  // How many handles wait.
  std::size_t idle_count() {
    const std::lock_guard guard(idle_lock_);
    return idle_.size();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlSharePool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlSharePool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

 private:
  std::size_t idle_kept_;
  std::mutex idle_lock_;
  std::vector<CURL*> idle_;
};

// One request's easy handle, taken from its client's pool, and its header list. The handle goes
// back to the pool only when the request says its exchange ended well; otherwise it is freed
// with whatever connection it held, as are the headers on every path.
struct EasyRequest {
  explicit EasyRequest(CurlSharePool& from) : pool(from), curl(from.curl), easy(from.easy_take()) {}
  ~EasyRequest() {
    if (easy != nullptr) {
      if (reusable) {
        pool.easy_keep_or_free(easy);
      } else {
        curl.easy_reset(easy);
        curl.easy_cleanup(easy);
      }
    }
    curl.slist_free_all(headers);
  }
  EasyRequest(const EasyRequest&) = delete;
  EasyRequest& operator=(const EasyRequest&) = delete;
  bool header_add(const std::string& line) {
    curl_slist* grown = curl.slist_append(headers, line.c_str());
    if (grown == nullptr) return false;
    headers = grown;
    return true;
  }
  void handle_keep_for_next_request() { reusable = true; }

  CurlSharePool& pool;
  const CurlApi& curl;
  CURL* easy;
  curl_slist* headers = nullptr;
  bool reusable = false;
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
