// libcurl under the engine's HostedTransport, for the tests that reach the fake over HTTP.
#include "http_transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kestrom::fake_service {

namespace {

std::size_t http_collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t http_header(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::map<std::string, std::string>*>(out)->insert_or_assign(name, value);
  }
  return size * count;
}

struct HttpExchange {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

HttpExchange http_exchange(const std::string& method, const std::string& url,
                           const std::vector<std::string>& headers, const std::string* body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpExchange exchange;
  CURL* curl = curl_easy_init();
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
  curl_easy_cleanup(curl);
  return exchange;
}

}  // namespace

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
  HttpExchange exchange =
      http_exchange(request.method, url, headers, request.body ? &*request.body : nullptr);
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
