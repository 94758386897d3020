// libcurl under the engine's HostedTransport, for the tests that reach the fake over HTTP.
#include "http_transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace kestrom::fake_service {

namespace {

std::size_t http_collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t http_header(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<std::map<std::string, std::string>*>(out)->insert_or_assign(std::move(name),
                                                                            std::string(value));
  }
  return size * count;
}

struct HttpExchange {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

void http_library_init() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange on `curl`, a handle fresh or reset, which the caller frees or keeps.
HttpExchange http_exchange_on(CURL* curl, const std::string& method, const std::string& url,
                              const std::vector<std::string>& headers, const std::string* body) {
  HttpExchange exchange;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http_collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, http_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange.headers);
  exchange.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
  curl_slist_free_all(list);
  return exchange;
}

HttpExchange http_exchange(const std::string& method, const std::string& url,
                           const std::vector<std::string>& headers, const std::string* body) {
  http_library_init();
  CURL* curl = curl_easy_init();
  HttpExchange exchange = http_exchange_on(curl, method, url, headers, body);
  curl_easy_cleanup(curl);
  return exchange;
}

// As many idle connections as the host's builder keeps to the service.
constexpr std::size_t kIdleHandlesKept = 3;

}  // namespace

// Handles, not a connection cache shared between them: libcurl 7.88 does not share connections
// safely between threads that send at the same time, and the download threads do.
struct FakeServiceHttpTransport::IdleHandles {
  // A reading handle keeps, between its requests, the options that are the same for every read
  // and the header list of the token it last sent: a download asks for a few thousand files, one
  // request each, and none of them sets the handle up again.
  struct ReadHandle {
    CURL* curl = nullptr;
    std::string token;  // the one the kept list sends
    curl_slist* headers = nullptr;

    ReadHandle() : curl(curl_easy_init()) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http_collect);
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, http_header);
    }
    ~ReadHandle() {
      curl_easy_cleanup(curl);
      curl_slist_free_all(headers);
    }
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;

    // The read's headers: the kept list while the token is the same, a fresh one otherwise.
    curl_slist* headers_for(const std::vector<std::string>& lines,
                            const std::string& access_token) {
      if (headers == nullptr || token != access_token) {
        curl_slist_free_all(headers);
        headers = nullptr;
        for (const auto& h : lines) headers = curl_slist_append(headers, h.c_str());
        token = access_token;
      }
      return headers;
    }
    HttpExchange exchange(const std::string& url, curl_slist* list) {
      HttpExchange exchange;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.body);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange.headers);
      exchange.code = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
      return exchange;
    }
  };

  std::mutex mutex;
  std::vector<std::unique_ptr<ReadHandle>> handles;

  // An idle handle with its open connection, or a new one.
  std::unique_ptr<ReadHandle> take() {
    {
      std::lock_guard lock(mutex);
      if (!handles.empty()) {
        std::unique_ptr<ReadHandle> handle = std::move(handles.back());
        handles.pop_back();
        return handle;
      }
    }
    return std::make_unique<ReadHandle>();
  }
  // Kept while fewer than kIdleHandlesKept wait; freed, with its connection, otherwise.
  void give_back(std::unique_ptr<ReadHandle> handle) {
    std::lock_guard lock(mutex);
    if (handles.size() < kIdleHandlesKept) handles.push_back(std::move(handle));
  }
};

FakeServiceHttpTransport::FakeServiceHttpTransport(std::string address)
    : address_(std::move(address)), idle_(std::make_unique<IdleHandles>()) {}

FakeServiceHttpTransport::~FakeServiceHttpTransport() = default;

Result<core::HostedResponse, core::SyncError> FakeServiceHttpTransport::transport_send(
    const core::HostedRequest& request, const core::ServiceCredentials& credentials) {
  std::string url = address_ + "/api/native/v1" + request.path;
  char separator = '?';
  for (const auto& [name, value] : request.query) {
    url += separator + name + "=" + value;
    separator = '&';
  }
  std::vector<std::string> headers = {"X-Kestrom-Protocol: 1", "Accept: application/json",
                                      "Authorization: Bearer " + credentials.access_token};
  if (request.idempotency_key) headers.push_back("Idempotency-Key: " + *request.idempotency_key);
  if (request.body) headers.push_back("Content-Type: application/json; charset=utf-8");
  const std::string* body = request.body ? &*request.body : nullptr;
  HttpExchange exchange;
  if (request.method == "GET" && !body) {
    http_library_init();
    std::unique_ptr<IdleHandles::ReadHandle> handle = idle_->take();
    if (!request.idempotency_key) {
      exchange = handle->exchange(url, handle->headers_for(headers, credentials.access_token));
    } else {
      curl_slist* list = nullptr;
      for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
      exchange = handle->exchange(url, list);
      curl_slist_free_all(list);
    }
    // A failed exchange leaves nothing worth keeping.
    if (exchange.code == CURLE_OK) idle_->give_back(std::move(handle));
  } else {
    // libcurl sends a request again, unasked, when a kept connection turns out closed before any
    // byte of the answer came; a write goes out once, on a connection of its own.
    exchange = http_exchange(request.method, url, headers, body);
  }
  if (exchange.code != CURLE_OK) {
    return unexpected(core::SyncError::transport(curl_easy_strerror(exchange.code)));
  }
  const auto type = exchange.headers.find("content-type");
  const bool json = type != exchange.headers.end() && type->second.starts_with("application/json");
  const bool server_side = exchange.status == 429 || exchange.status >= 500;
  if (!json && !server_side) {
    return unexpected(
        core::SyncError::protocol(fmt::format("non-JSON response (HTTP {})", exchange.status)));
  }
  core::HostedResponse response;
  response.status = static_cast<std::uint16_t>(exchange.status);
  response.headers = std::move(exchange.headers);
  response.body = std::move(exchange.body);
  return response;
}

HttpAnswer http_send(const std::string& method, const std::string& url, const std::string& token,
                     const std::string& body) {
  std::vector<std::string> headers = {"X-Kestrom-Protocol: 1", "Accept: application/json"};
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  HttpExchange exchange = http_exchange(method, url, headers, method == "GET" ? nullptr : &body);
  return {exchange.status, std::move(exchange.body), exchange.code == CURLE_OK};
}

}  // namespace kestrom::fake_service
