// The hosted request builder over libcurl. One share handle carries the connection pool, the DNS
// cache and the TLS sessions of every thread; each request gets its own easy handle, so threads
// never share one. libcurl is reached through its table (curl_library.hpp), opened at the first
// request: building a client loads nothing.
#include "kestrom/host/account/hosted_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>

#include "account/curl_library.hpp"
#include "account/texts.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/platform/network_error.hpp"

namespace kestrom::host {

namespace texts = account_texts;

namespace {

// The body is read to one byte past the limit, so a longer one is told from one exactly at it.
constexpr std::size_t kBodyReadLimit = kHostedResponseLimit + 1;
// Header lines count against the same bound: a service cannot make the host hold more.
constexpr std::size_t kHeaderReadLimit = kHostedResponseLimit + 1;
// Idle easy handles kept, each with the connection its last request used.
constexpr std::size_t kIdlePoolConnections = 3;

// What one exchange collects through libcurl's callbacks.
struct Exchange {
  core::HostedResponse response;
  std::size_t header_bytes = 0;
  bool over_limit = false;
  // Set once any non-empty piece of the request itself (head or body, never the TLS handshake)
  // was handed to the connection: from then on the service may have acted on it.
  bool request_sent = false;
};

bool header_value_printable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Room for the body the answer announces, up to the read limit: a file's answer came in pieces
// that grew the text several times, copying what it held each time. A wrong length costs nothing
// more than the room: the body is read as it comes, against the limit.
void body_room_reserve(std::string& body, std::string_view length_text) {
  std::size_t length = 0;
  const auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || end != length_text.data() + length_text.size()) return;
  body.reserve(std::min(length, kBodyReadLimit));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  exchange.header_bytes += length;
  if (exchange.header_bytes > kHeaderReadLimit) {
    exchange.over_limit = true;
    return 0;
  }
  const std::string_view line(data, length);
  // A new status line (after "100 Continue", say) starts the answer's headers again.
  if (line.starts_with("HTTP/")) {
    exchange.response.headers.clear();
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (!header_value_printable(value)) return length;
  if (name == "content-length") body_room_reserve(exchange.response.body, value);
  exchange.response.headers.insert_or_assign(std::move(name), std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::string& body = exchange.response.body;
  const std::size_t room = kBodyReadLimit - std::min(body.size(), kBodyReadLimit);
  body.append(data, std::min(length, room));
  if (body.size() >= kBodyReadLimit) {
    // The rest of a longer body is never read.
    exchange.over_limit = true;
    return 0;
  }
  return length;
}

int on_debug(CURL*, curl_infotype type, char*, std::size_t size, void* user) {
  if ((type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) && size > 0) {
    static_cast<Exchange*>(user)->request_sent = true;
  }
  return 0;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
    if (kept && byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool is_json_content_type(const core::HostedResponse& response) {
  const auto found = response.headers.find("content-type");
  if (found == response.headers.end()) return false;
  std::string_view type = found->second;
  type = trimmed(type.substr(0, type.find(';')));
  if (type.size() != texts::kJsonMediaType.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != texts::kJsonMediaType[i]) return false;
  }
  return true;
}

Unexpected<HostedFailure> protocol_failure(std::string message) {
  return unexpected(HostedFailure{core::SyncError::protocol(std::move(message)), false});
}

Unexpected<HostedFailure> transport_failure(std::string message, bool retryable,
                                            const Exchange& exchange) {
  // Once a byte of the request went out the service may have acted on it: never retryable.
  return unexpected(HostedFailure{core::SyncError::transport(std::move(message)),
                                  retryable && !exchange.request_sent});
}

bool category_retryable(std::string_view category) {
  static constexpr std::string_view kRetryable[] = {"ConnectionRefused", "HostUnreachable",
                                                    "NetworkUnreachable", "AddrNotAvailable",
                                                    "NetworkDown"};
  return std::find(std::begin(kRetryable), std::end(kRetryable), category) != std::end(kRetryable);
}

// libcurl's own description, cut before the first " http" so no address is repeated.
std::string client_detail(const CurlApi& curl, CURLcode code, const char* buffer) {
  std::string detail = buffer[0] != '\0' ? std::string(buffer) : curl.easy_strerror(code);
  const auto cut = detail.find(" http");
  if (cut != std::string::npos) detail.resize(cut);
  return detail;
}

Unexpected<HostedFailure> failure_of(const CurlApi& curl, CURLcode code, CURL* easy,
                                     const char* error_buffer, const Exchange& exchange,
                                     bool timeout_overridden) {
  long os_error = 0;
  curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  double connect_seconds = 0;
  curl.easy_getinfo(easy, CURLINFO_CONNECT_TIME, &connect_seconds);
  const bool answered = exchange.response.status != 0;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return transport_failure(std::string(texts::kHostNotFound), true, exchange);
    case CURLE_COULDNT_CONNECT: {
      if (os_error == 0) {
        return transport_failure(std::string(texts::kConnectionFailed), true, exchange);
      }
      const std::string_view category =
          platform::network_error_category(static_cast<int>(os_error));
      return transport_failure(
          fmt::format(fmt::runtime(texts::kConnectionFailedWith), fmt::arg("category", category)),
          category_retryable(category), exchange);
    }
    case CURLE_OPERATION_TIMEDOUT: {
      std::string_view phase = "Global";
      if (connect_seconds <= 0) {
        phase = "Connect";
      } else if (std::string_view(error_buffer).find("too slow") != std::string_view::npos) {
        phase = "PerCall";
      } else if (!timeout_overridden && answered) {
        phase = "RecvBody";
      }
      return transport_failure(
          fmt::format(fmt::runtime(texts::kTimedOut), fmt::arg("phase", phase)), phase == "Connect",
          exchange);
    }
    case CURLE_SSL_CONNECT_ERROR:
      return transport_failure(
          fmt::format(fmt::runtime(texts::kTlsFailed),
                      fmt::arg("detail", client_detail(curl, code, error_buffer))),
          false, exchange);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: {
      if (answered) {
        return transport_failure(
            fmt::format(fmt::runtime(texts::kReadingResponse),
                        fmt::arg("detail", client_detail(curl, code, error_buffer))),
            false, exchange);
      }
      std::string_view category = "ConnectionAborted";
      if (os_error != 0) category = platform::network_error_category(static_cast<int>(os_error));
      return transport_failure(
          fmt::format(fmt::runtime(texts::kConnectionFailedWith), fmt::arg("category", category)),
          category_retryable(category), exchange);
    }
    default:
      return transport_failure(
          fmt::format(fmt::runtime(texts::kRequestFailed),
                      fmt::arg("detail", client_detail(curl, code, error_buffer))),
          false, exchange);
  }
}

}  // namespace

// The share handle of this client's requests.
struct HostedHttpClient::Pool : CurlSharePool {
  explicit Pool(const CurlApi& curl) : CurlSharePool(curl, kIdlePoolConnections) {}
};

HostedHttpClient::HostedHttpClient(std::string base, HostedHttpTimeouts timeouts)
    : base_(std::move(base)), timeouts_(timeouts) {}

HostedHttpClient::Pool& HostedHttpClient::pool(const CurlApi& curl) {
  // Made at the first request, once libcurl is open, and shared by every later one.
  std::call_once(pool_made_, [&] { pool_ = std::make_unique<Pool>(curl); });
  return *pool_;
}

HostedHttpClient::~HostedHttpClient() = default;

std::size_t HostedHttpClient::idle_handles() const {
  return pool_ != nullptr ? pool_->idle_count() : 0;
}

bool HostedHttpClient::plain_http() const { return base_.starts_with("http://"); }

Result<core::HostedResponse, core::SyncError> HostedHttpClient::transport_send(
    const core::HostedRequest& request, const core::ServiceCredentials& credentials) {
  return hosted_request(*this, request, credentials.access_token)
      .transform_error([](HostedFailure failure) { return std::move(failure.error); });
}

Result<std::shared_ptr<HostedHttpClient>, ProfileError> http_agent_new(
    std::string_view issuer, LoopbackOrigin loopback, HostedHttpTimeouts timeouts) {
  auto base = service_origin_normalize(issuer, loopback);
  if (!base) return unexpected(std::move(base).error());
  return std::make_shared<HostedHttpClient>(std::move(*base), timeouts);
}

std::string hosted_url(std::string_view base, const core::HostedRequest& request) {
  std::string url = fmt::format("{}{}{}", base, texts::kApiPrefix, request.path);
  char separator = '?';
  // The map keeps its keys in ascending byte order, which is the order the service expects.
  for (const auto& [key, value] : request.query) {
    url += separator;
    url += percent_encoded(key);
    url += '=';
    url += percent_encoded(value);
    separator = '&';
  }
  return url;
}

Result<core::HostedResponse, HostedFailure> hosted_request(
    HostedHttpClient& client, const core::HostedRequest& request,
    const std::optional<std::string>& bearer, std::optional<std::chrono::milliseconds> timeout) {
  if (auto checked = core::request_check(request); !checked) {
    return unexpected(HostedFailure{std::move(checked).error(), false});
  }
  if (bearer && bearer->find_first_of("\r\n") != std::string::npos) {
    return protocol_failure(std::string(texts::kInvalidBearer));
  }

  auto curl_opened = curl_api();
  if (!curl_opened) {
    // Nothing was sent; but a retry would meet the same missing library.
    return unexpected(HostedFailure{std::move(curl_opened).error(), false});
  }
  const CurlApi& curl = **curl_opened;
  EasyRequest call(client.pool(curl));
  if (call.easy == nullptr) return protocol_failure(std::string(texts::kClientSetupFailed));
  CURL* easy = call.easy;
  bool built = call.header_add(std::string(texts::kProtocolHeader)) &&
               call.header_add(std::string(texts::kAcceptHeader));
  if (bearer) {
    built = built && call.header_add(fmt::format(fmt::runtime(texts::kAuthorizationHeader),
                                                 fmt::arg("bearer", *bearer)));
  }
  if (request.idempotency_key) {
    built = built && call.header_add(fmt::format(fmt::runtime(texts::kIdempotencyHeader),
                                                 fmt::arg("key", *request.idempotency_key)));
  }
  built = built &&
          call.header_add(
              std::string(request.body ? texts::kJsonBodyHeader : texts::kNoContentTypeHeader)) &&
          call.header_add(std::string(texts::kNoExpectHeader));
  if (!built) return protocol_failure(std::string(texts::kClientSetupFailed));

  const std::string url = hosted_url(client.base(), request);
  const std::string user_agent =
      fmt::format(fmt::runtime(texts::kUserAgent), fmt::arg("name", product::kName),
                  fmt::arg("version", product::kVersion));
  Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const HostedHttpTimeouts& limits = client.timeouts();
  const auto overall = timeout.value_or(limits.global);

  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl.easy_setopt(easy, CURLOPT_SHARE, call.pool.share);
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, client.plain_http() ? "http" : "https");
  // One request is one exchange: no redirect is followed; a 3xx comes back as an answer.
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy, whatever the environment says.
  curl.easy_setopt(easy, CURLOPT_PROXY, "");
  curl.easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long>(1, limits.per_call.count() / 1000)));
  // The handle keeps at most the one connection it used; the pool keeps the handles.
  curl.easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  curl.easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, call.headers);
  if (request.method == "GET") {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  // The debug callback is how the request-sent mark sees the bytes that leave; libcurl calls it
  // only in verbose mode, and its text goes nowhere else.
  curl.easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &on_debug);
  curl.easy_setopt(easy, CURLOPT_DEBUGDATA, &exchange);
  curl.easy_setopt(easy, CURLOPT_VERBOSE, 1L);

  exchange.request_sent = false;
  const CURLcode code = curl.easy_perform(easy);
  long status = 0;
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<std::uint16_t>(status);

  if (status >= 300 && status <= 399) return protocol_failure(std::string(texts::kRedirectRefused));
  if (exchange.over_limit) return protocol_failure(std::string(texts::kResponseTooLarge));
  if (code != CURLE_OK) {
    return failure_of(curl, code, easy, error_buffer, exchange, timeout.has_value());
  }
  // A whole answer came: the handle and its connection serve the next request.
  call.handle_keep_for_next_request();
  const bool server_side = status == 429 || (status >= 500 && status <= 599);
  if (server_side || is_json_content_type(exchange.response)) return std::move(exchange.response);
  return protocol_failure(
      fmt::format(fmt::runtime(texts::kNonJsonResponse), fmt::arg("status", status)));
}

Result<core::HostedResponse, core::SyncError> hosted_send_bearer(HostedHttpClient& client,
                                                                 const core::HostedRequest& request,
                                                                 const std::string& bearer) {
  return hosted_request(client, request, bearer).transform_error([](HostedFailure failure) {
    return std::move(failure.error);
  });
}

}  // namespace kestrom::host
