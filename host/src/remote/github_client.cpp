// The GitHub client over libcurl: one GET per call, every status sorted into its error, and the
// fetch of a folder at a commit (ref resolution, one recursive tree listing, the walk with the
// import limits, downloads in batches of six threads, and the listing cache).
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "account/curl_library.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/host/host_state.hpp"
#include "kestrom/platform/process.hpp"
#include "remote/github.hpp"
#include "remote/texts.hpp"

namespace kestrom::host {

namespace texts = remote_texts;
using contracts::json::Value;

namespace {

// The same 20,000,000 bytes bound three things: one response body, the size the tree listing gives
// for one file, and the sum of all files of a folder. A change here moves all three checks.
constexpr std::size_t kBodyLimit = 20'000'000;
// One byte past the limit tells a longer body from one exactly at it.
constexpr std::size_t kBodyReadLimit = kBodyLimit + 1;
// Counts the header lines of one transfer together, interim responses included, because on_header
// never sets its count back.
constexpr std::size_t kHeaderReadLimit = 1 << 20;
constexpr long kRequestTimeoutMs = 60'000;
constexpr long kConnectTimeoutMs = 15'000;
constexpr std::size_t kFileLimit = 1'000;
constexpr std::size_t kBatchSize = 6;
constexpr std::size_t kCacheEntries = 16;
// The age runs from the moment of storing; a lookup does not renew it.
constexpr auto kCacheLife = std::chrono::seconds(300);
// Seconds to wait when a response gives neither a usable retry-after nor a usable reset time.
constexpr std::int64_t kDefaultRateLimitWait = 60;

// Both variables must be set and both must pass loopback_http_base; otherwise github_bases_current
// uses neither of them.
constexpr std::string_view kApiBaseVariable = "KESTROM_TEST_GITHUB_API_BASE";
constexpr std::string_view kRawBaseVariable = "KESTROM_TEST_GITHUB_RAW_BASE";

std::mutex& bases_lock() {
  static std::mutex lock;
  return lock;
}
// Hands out a reference to shared state, so the caller must hold bases_lock() for as long as it
// reads or writes through it.
std::optional<GithubBases>& bases_override() {
  static std::optional<GithubBases> bases;
  return bases;
}

// A loopback http base: "http://127.0.0.1" or "http://localhost", an optional port, and an
// optional path (the raw files of a local GitHub may sit below one).
bool loopback_http_base(std::string_view base) {
  for (const std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
    if (!base.starts_with(host)) continue;
    std::string_view rest = base.substr(host.size());
    const auto path = rest.find('/');
    const std::string_view port = rest.substr(0, path);
    if (!port.empty()) {
      // The colon and one to five digits: ":8080" passes, a lone ":" does not.
      if (port.front() != ':' || port.size() == 1 || port.size() > 6) return false;
      if (!std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
    }
    if (path == std::string_view::npos) return true;
    const std::string_view tail = rest.substr(path);
    // The path has no dot, percent sign, question mark or '#', so it can hold no ".." step,
    // escape, query or fragment. An empty path or a single slash passes.
    return std::all_of(tail.begin(), tail.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '/' || c == '-' || c == '_';
    });
  }
  return false;
}

// What one transfer has delivered so far. It lives on the stack of github_api_get and libcurl
// hands it to both callbacks, so downloads running in parallel share none of it and need no lock.
struct Exchange {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t header_bytes = 0;
  bool over_limit = false;
};

bool header_value_printable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// libcurl calls this once for each header line. Returning the full length means "go on"; any other
// count makes libcurl abort the transfer, which is how the header limit takes effect.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  exchange.header_bytes += length;
  if (exchange.header_bytes > kHeaderReadLimit) return 0;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new response, for instance the final one after an interim 100. Headers
    // of the earlier response are dropped so that they are not read as part of the final answer.
    exchange.headers.clear();
    return length;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and leaves here, as does a line with an
  // empty name. Both are passed over without stopping the transfer.
  if (colon == std::string_view::npos || colon == 0) return length;
  std::string name(line.substr(0, colon));
  // HTTP header names ignore case, while header_find compares exactly. Names are therefore stored
  // in lower case, and callers must ask for them in lower case.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // A value with a byte outside the visible ASCII range counts as absent.
  if (header_value_printable(value)) exchange.headers.emplace_back(name, std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // The inner minimum keeps the unsigned subtraction from wrapping. With 19,999,990 bytes held and
  // 16 arriving, the room is 11: the body grows to 20,000,001 bytes, and the next check marks it
  // as over the limit.
  const std::size_t room = kBodyReadLimit - std::min(exchange.body.size(), kBodyReadLimit);
  exchange.body.append(data, std::min(length, room));
  if (exchange.body.size() >= kBodyReadLimit) {
    // The rest of a longer body is never read.
    exchange.over_limit = true;
    // Accepting 0 bytes makes libcurl end the transfer with an error. github_api_get must
    // therefore look at over_limit before it looks at the curl code.
    return 0;
  }
  return length;
}

// The returned pointer leads into exchange.headers and holds only while that vector is left
// unchanged. It is null when the header is absent.
const std::string* header_find(const Exchange& exchange, std::string_view name) {
  const std::string* found = nullptr;
  // The last of a repeated header counts.
  for (const auto& [key, value] : exchange.headers) {
    if (key == name) found = &value;
  }
  return found;
}

// Accepts plain digits only: no sign, no spaces, not empty. Twenty digits is the length of the
// largest 64-bit value, and leading zeros count towards it.
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. For 18446744073709551615 the last digit
    // 5 still fits, because (max - 5) / 10 equals the 1844674407370955161 read so far; with a last
    // digit 6 the bound is one lower and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Needs a to be zero or more, since the subtraction below would overflow for a negative one.
// unix_now keeps to that.
std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - a);
  // The sum is formed only when b is smaller than the room left, so neither the cast nor the
  // addition can overflow.
  return b >= room ? std::numeric_limits<std::int64_t>::max() : a + static_cast<std::int64_t>(b);
}

struct RateLimit {
  // An absolute time in Unix seconds, not a length of time to wait.
  std::int64_t retry_not_before = 0;
  bool retry_after_valid = false;
  bool exhausted = false;
};

// A valid retry-after wins, then x-ratelimit-reset, then a fixed wait. With now at 1,000,
// retry-after "30" gives 1,030; without it, a reset of "2000" gives 2,000; with neither the result
// is 1,060.
RateLimit rate_limit_read(const Exchange& exchange, std::int64_t now) {
  RateLimit limit;
  if (const std::string* after = header_find(exchange, "retry-after")) {
    std::string_view text = *after;
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto seconds = decimal_u64(text);
    // Retry-after may also carry a date in HTTP. That form is no decimal number, so it counts as
    // absent here and the reset header decides.
    if (seconds && *seconds <= std::numeric_limits<std::uint32_t>::max()) {
      limit.retry_not_before = saturating_add(now, *seconds);
      limit.retry_after_valid = true;
    }
  }
  if (const std::string* remaining = header_find(exchange, "x-ratelimit-remaining")) {
    limit.exhausted = *remaining == "0";
  }
  if (!limit.retry_after_valid) {
    std::optional<std::int64_t> reset;
    if (const std::string* header = header_find(exchange, "x-ratelimit-reset")) {
      std::string_view text = *header;
      bool negative = false;
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
      }
      const auto magnitude = decimal_u64(text);
      // A zero, negative or oversized reset time counts as absent, so the fixed wait from now
      // applies instead.
      if (magnitude && !negative &&
          *magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
          *magnitude >= 1) {
        reset = static_cast<std::int64_t>(*magnitude);
      }
    }
    limit.retry_not_before = reset ? *reset : saturating_add(now, kDefaultRateLimitWait);
  }
  return limit;
}

// Sets the retryable flag explicitly, so each call site states whether trying again can help.
HostError error_of(std::string_view code, std::string message, bool retryable) {
  HostError error = host_error_owned_message(std::string(code), std::move(message));
  error.retryable = retryable;
  return error;
}

HostError rate_limited(std::int64_t retry_not_before) {
  return host_error_with_detail(
      error_of(texts::kRateLimitedCode, std::string(texts::kRateLimited), true), "retryNotBefore",
      Value::integer(retry_not_before));
}

// A clock set before 1970 reads as 0, which keeps the result valid as the first argument of
// saturating_add.
std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

bool is_hex_commit(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// ---- the listing cache --------------------------------------------------------------------

struct CacheEntry {
  std::string key;
  // Taken from the steady clock, so a change of the system time neither ages entries early nor
  // keeps them longer.
  std::chrono::steady_clock::time_point stored_at;
  GithubFolderListing listing;
};

std::mutex& cache_lock() {
  static std::mutex lock;
  return lock;
}
std::vector<CacheEntry>& cache_entries() {
  static std::vector<CacheEntry> entries;
  return entries;
}

// Drops every expired entry first, so a match found below is still fresh. The hit is returned as a
// copy, which the caller can move from or change after the lock is gone without touching the
// cache.
std::optional<GithubFolderListing> github_tree_cache_lookup(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard guard(cache_lock());
  auto& entries = cache_entries();
  std::erase_if(entries,
                [&](const CacheEntry& entry) { return now - entry.stored_at >= kCacheLife; });
  for (const auto& entry : entries) {
    if (entry.key == key) return entry.listing;
  }
  return std::nullopt;
}

// Called only after every download has succeeded, so a failed or stopped fetch leaves nothing
// behind to be served later.
void github_tree_cache_store(const std::string& key, const GithubFolderListing& listing) {
  const std::lock_guard guard(cache_lock());
  auto& entries = cache_entries();
  // Removing the old entry first keeps each key unique, and replacing a listing in a full cache
  // does not push out another one.
  std::erase_if(entries, [&](const CacheEntry& entry) { return entry.key == key; });
  // Entries are appended in the order they are stored, so the front is the oldest. Lookups do not
  // reorder them: this is eviction by age, not by last use.
  if (entries.size() >= kCacheEntries) entries.erase(entries.begin());
  entries.push_back(CacheEntry{key, std::chrono::steady_clock::now(), listing});
}

// A file that passed the walk. The full path builds the download address, the relative one names
// the file in the result: for folder "a/b", path "a/b/c.md" has rel "c.md".
struct KeptFile {
  std::string path;
  std::string rel;
  bool executable = false;
};

}  // namespace

// What one client's requests share (DNS, TLS sessions), and as many idle easy handles as a batch
// of downloads has threads, each with its connection.
struct GithubPool : CurlSharePool {
  explicit GithubPool(const CurlApi& curl) : CurlSharePool(curl, kBatchSize) {}
};

namespace {
// The pool is made lazily under this lock: a client that never sends opens no libcurl.
std::mutex& pool_made_lock() {
  // One lock serves all clients; it is held only while a pool is looked up or made.
  static std::mutex lock;
  return lock;
}
}  // namespace

GithubClient::GithubClient(GithubBases bases) : bases_(std::move(bases)) {}
// Defaulted below the definition of GithubPool, so that destroying the pool is compiled with the
// complete type.
GithubClient::~GithubClient() = default;
GithubClient::GithubClient(GithubClient&&) noexcept = default;

// Returns null when libcurl cannot be opened. The test and the creation share one lock, because
// the threads of a batch may all arrive here first and must end up with the same pool. The client
// keeps ownership.
GithubPool* GithubClient::pool() const {
  auto opened = curl_api();
  if (!opened) return nullptr;
  const std::lock_guard guard(pool_made_lock());
  if (!pool_) pool_ = std::make_unique<GithubPool>(**opened);
  return pool_.get();
}

// Replaces the bases for the whole process until this object is destroyed. Clients made earlier
// keep the bases they were built with, since github_client_new reads them once.
ScopedGithubBases::ScopedGithubBases(std::string api_base, std::string raw_base) {
  const std::lock_guard guard(bases_lock());
  previous_ = bases_override();
  bases_override() = GithubBases{std::move(api_base), std::move(raw_base), GithubTokenUse::Send};
}

// Puts back what the constructor found, which may itself be an override. Nested scopes must
// therefore end in the reverse order of their start.
ScopedGithubBases::~ScopedGithubBases() {
  const std::lock_guard guard(bases_lock());
  bases_override() = previous_;
}

// An override set in the process comes first, then the pair of environment variables, then the
// product's own addresses.
GithubBases github_bases_current() {
  {
    const std::lock_guard guard(bases_lock());
    if (bases_override()) return *bases_override();
  }
  const auto api = platform::environment_variable(kApiBaseVariable);
  const auto raw = platform::environment_variable(kRawBaseVariable);
  if (api && raw && loopback_http_base(*api) && loopback_http_base(*raw)) {
    // A base taken from the environment gets Withhold, so a saved token is not sent to whatever
    // listens on that local port.
    return GithubBases{*api, *raw, GithubTokenUse::Withhold};
  }
  return GithubBases{std::string(product::kGitHubApiBase), std::string(product::kGitHubRawBase),
                     GithubTokenUse::Send};
}

GithubClient github_client_new() { return GithubClient(github_bases_current()); }

// Sends one GET on a handle from the client's pool and turns the outcome into a body or an error.
// It keeps its transfer state in locals, so several threads may call it with the same client, as
// the download batches do.
Result<std::string, HostError> github_api_get(const GithubClient& client, const std::string& url,
                                              const std::optional<std::string>& token,
                                              GithubMedia media) {
  const auto not_built = [] {
    return unexpected(error_of(texts::kInternalCode, std::string(texts::kRequestNotBuilt), false));
  };
  auto opened = curl_api();
  if (!opened) {
    return unexpected(error_of(texts::kTransportCode,
                               fmt::format(fmt::runtime(texts::kUnreachable),
                                           fmt::arg("detail", opened.error().message())),
                               true));
  }
  const CurlApi& curl = **opened;
  GithubPool* pool = client.pool();
  if (pool == nullptr) return not_built();
  // Borrows a handle for this call and owns the header list. libcurl does not copy that list, so
  // this object has to outlive the transfer.
  EasyRequest call(*pool);
  if (call.easy == nullptr) return not_built();
  const bool send_token = token.has_value() && client.token_sent();
  // A line break in the token would end the Authorization line early and turn the rest into
  // further headers, so such a request is not built at all.
  if (send_token && token->find_first_of("\r\n") != std::string::npos) return not_built();
  bool built = call.header_add(
      std::string(media == GithubMedia::Raw ? texts::kAcceptRaw : texts::kAcceptJson));
  if (send_token) {
    built = built && call.header_add(fmt::format(fmt::runtime(texts::kAuthorization),
                                                 fmt::arg("token", *token)));
  }
  // A name with nothing after the colon tells libcurl to leave out that header.
  built = built && call.header_add("Expect:");
  if (!built) return not_built();

  const std::string user_agent =
      fmt::format(fmt::runtime(texts::kUserAgent), fmt::arg("name", product::kName),
                  fmt::arg("version", product::kVersion));
  // Judged from the API base alone, yet it also governs requests to the raw base. Both bases must
  // use the same scheme.
  const bool plain_http = client.api_base().starts_with("http://");
  Exchange exchange;
  // libcurl writes its own message here. When it stays empty, the detail text falls back to the
  // general wording for the curl code.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* easy = call.easy;
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl.easy_setopt(easy, CURLOPT_SHARE, pool->share);
  // The handle keeps the one connection it used; the pool keeps the handles.
  curl.easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  // Without this libcurl may use signals for timeouts, which does not work with requests running
  // on several threads.
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // https only; plain http exists only for the local GitHub of the test hooks.
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, plain_http ? "http" : "https");
  // No redirect is followed: the answer comes back, and the token goes nowhere else.
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl.easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, call.headers);
  curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  const CURLcode code = curl.easy_perform(easy);
  // Asked even after a failed transfer: a status other than 0 shows that a response had begun
  // before the failure.
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &exchange.status);
  // A whole answer came: the handle and its connection serve the next request.
  if (code == CURLE_OK) call.handle_keep_for_next_request();
  const auto detail = [&] {
    return error_buffer[0] != '\0' ? std::string(error_buffer)
                                   : std::string(curl.easy_strerror(code));
  };

  // No status means no response at all, as after a failed name lookup, connection or TLS
  // handshake. It is reported as unreachable and may be retried.
  if (exchange.status == 0) {
    return unexpected(error_of(
        texts::kTransportCode,
        fmt::format(fmt::runtime(texts::kUnreachable), fmt::arg("detail", detail())), true));
  }
  const std::int64_t now = unix_now();
  const RateLimit limit = rate_limit_read(exchange, now);
  // The status decides before the curl code does. A 404 whose body broke off is still "not found";
  // only a 200 needs its body whole.
  switch (exchange.status) {
    case 200:
      // Comes before the curl code, because cutting off a long body makes the transfer itself
      // fail. The other order would report a too large answer as a retryable transport error.
      if (exchange.over_limit) {
        return unexpected(
            error_of(texts::kInvalidInputCode, std::string(texts::kResponseTooLarge), false));
      }
      if (code != CURLE_OK) {
        return unexpected(error_of(
            texts::kTransportCode,
            fmt::format(fmt::runtime(texts::kReadingFailed), fmt::arg("detail", detail())), true));
      }
      // The explicit move matters: a member of a local object is not moved by a plain return, and
      // the body can be many megabytes.
      return std::move(exchange.body);
    case 401:
      return unexpected(
          error_of(texts::kUnauthorizedCode, std::string(texts::kTokenRejectedSaved), false));
    case 403:
      // GitHub uses 403 both for missing rights and for rate limits. Only a valid retry-after or a
      // remaining count of "0" makes it a limit with a time to wait for; otherwise retrying would
      // not help.
      if (limit.retry_after_valid || limit.exhausted) {
        return unexpected(rate_limited(limit.retry_not_before));
      }
      return unexpected(error_of(texts::kForbiddenCode, std::string(texts::kForbidden), false));
    case 404:
      return unexpected(error_of(texts::kNotFoundCode, std::string(texts::kNotFound), false));
    case 429:
      return unexpected(rate_limited(limit.retry_not_before));
    // Redirects end up here too, since none is followed.
    default:
      return unexpected(error_of(
          texts::kUnavailableCode,
          fmt::format(fmt::runtime(texts::kRequestFailed), fmt::arg("status", exchange.status)),
          true));
  }
}

// The path is appended to the API base as it is, so it must begin with a slash and be
// percent-encoded already.
Result<Value, HostError> github_get_json(const GithubClient& client, std::string_view path,
                                         const std::optional<std::string>& token) {
  KESTROM_TRY_ASSIGN(const std::string body,
                     github_api_get(client, fmt::format("{}{}", client.api_base(), path), token,
                                    GithubMedia::Json));
  auto parsed = contracts::json::value_from_json(body);
  if (!parsed) {
    return unexpected(error_of(texts::kProtocolCode, std::string(texts::kUnreadable), false));
  }
  return std::move(*parsed);
}

// Tries the token by asking GitHub whose it is and returns the login name. A rejected token comes
// back as the error of status 401; nothing is stored here.
Result<std::string, HostError> handle_github_token_set(const GithubClient& client,
                                                       const std::string& token) {
  KESTROM_TRY_ASSIGN(const Value answer, github_get_json(client, "/user", token));
  const Value* login = answer.find("login");
  if (login == nullptr || !login->is_string()) {
    return unexpected(error_of(texts::kProtocolCode, std::string(texts::kNoAccount), false));
  }
  return std::string(login->as_string());
}

// The reason travels as a separate detail, so a caller can tell the kinds of refusal apart without
// reading the message.
HostError github_import_refusal(std::string_view reason, std::string message) {
  return host_error_with_detail(
      host_error_owned_message(std::string(texts::kInvalidInputCode), std::move(message)), "reason",
      Value::string(std::string(reason)));
}

HostError github_path_rule_refusal(std::string_view path, contracts::PathRuleReason reason) {
  return github_import_refusal(
      texts::kReasonNonPortable,
      fmt::format(fmt::runtime(texts::kPathRule), fmt::arg("path", path),
                  fmt::arg("reason", contracts::path_rule_reason_name(reason))));
}

std::string github_tree_cache_key(const GithubRepository& repository, std::string_view commit,
                                  std::string_view folder,
                                  const std::optional<std::string>& token) {
  std::string key = github_web_address(repository);
  // A zero byte ends each part, so that neighbouring parts cannot run together and make two
  // different requests share a key.
  key += '\0';
  key += commit;
  key += '\0';
  key += folder;
  key += '\0';
  // The hash separates listings by token without keeping the token's text in the cache. "false"
  // cannot be mistaken for a hash, which has 64 hex digits.
  key += token ? contracts::sha256_hex(*token) : std::string("false");
  return key;
}

void github_tree_cache_clear() {
  const std::lock_guard guard(cache_lock());
  cache_entries().clear();
}

// The ref is resolved on every call, even when the listing is cached. A branch that has moved thus
// gives a new commit and a new key, while an unchanged one costs a single request.
Result<GithubFolderListing, HostError> github_skill_tree_fetch(
    const GithubClient& client, const GithubRepository& repository, std::string_view folder,
    std::string_view ref, const std::optional<std::string>& given_token) {
  // A token the client may not send is not used at all: neither in the requests nor in the key.
  const std::optional<std::string> token = client.token_sent() ? given_token : std::nullopt;
  // 1.-2. The commit the ref names.
  const std::string repo_path = fmt::format("/repos/{}/{}", repository.owner, repository.name);
  std::string encoded_ref = github_path_encode(ref);
  for (std::size_t at = encoded_ref.find('/'); at != std::string::npos;
       at = encoded_ref.find('/', at)) {
    // github_path_encode leaves slashes alone, but here the ref must stay one path segment:
    // "feature/x" becomes "feature%2Fx". The replacement holds no slash, so searching on from the
    // same position ends.
    encoded_ref.replace(at, 1, "%2F");
  }
  KESTROM_TRY_ASSIGN(
      const Value resolved,
      github_get_json(client, fmt::format("{}/commits/{}", repo_path, encoded_ref), token));
  const Value* sha = resolved.find("sha");
  // The value goes into later addresses without encoding, so anything other than 40 hex digits is
  // refused.
  if (sha == nullptr || !sha->is_string() || !is_hex_commit(sha->as_string())) {
    return unexpected(error_of(texts::kProtocolCode, std::string(texts::kNoCommit), false));
  }
  const std::string commit(sha->as_string());
  // 3. A listing of the same folder at the same commit, fetched with the same token.
  const std::string key = github_tree_cache_key(repository, commit, folder, token);
  if (auto cached = github_tree_cache_lookup(key)) return std::move(*cached);
  // 4. The tree, listed once and recursively.
  KESTROM_TRY_ASSIGN(
      const Value tree,
      github_get_json(client, fmt::format("{}/git/trees/{}?recursive=1", repo_path, commit),
                      token));
  const Value* truncated = tree.find("truncated");
  // A missing flag is treated like a true one. A partial listing would silently leave out files of
  // the folder.
  if (truncated == nullptr || !truncated->is_bool() || truncated->as_bool()) {
    return unexpected(error_of(texts::kInvalidInputCode, std::string(texts::kTruncated), false));
  }
  // 5. The walk.
  const std::string prefix = folder.empty() ? std::string() : fmt::format("{}/", folder);
  GithubFolderListing listing;
  listing.commit = commit;
  std::vector<KeptFile> kept;
  std::vector<std::string> lower_paths;
  const Value* entries = tree.find("tree");
  if (entries != nullptr && entries->is_array()) {
    for (const Value& entry : entries->as_array()) {
      const Value* path_value = entry.find("path");
      const std::string_view path =
          path_value != nullptr && path_value->is_string() ? path_value->as_string() : "";
      // The prefix ends in a slash, so folder "docs" does not take in "docs2/a.md". For the
      // repository root it is empty and every path matches.
      if (!path.starts_with(prefix)) continue;
      const Value* type = entry.find("type");
      const std::string_view type_text =
          type != nullptr && type->is_string() ? type->as_string() : "";
      // Directories need no handling of their own, because the recursive listing has an entry for
      // each file below them.
      if (type_text == "tree") continue;
      const std::string_view rel = path.substr(prefix.size());
      bool ignored = false;
      bool portable = !rel.empty() && !rel.starts_with('/');
      // Visits each component, the last one included. For "a/" the second round starts at 2, which
      // equals the size, and finds an empty component, so a trailing slash counts as not portable.
      for (std::size_t start = 0; start <= rel.size();) {
        const auto end = std::min(rel.find('/', start), rel.size());
        const std::string_view component = rel.substr(start, end - start);
        if (contracts::is_ignored_entry_name(component)) ignored = true;
        if (component.empty() || component == "." || component == "..") portable = false;
        start = end + 1;
      }
      // Tested before every refusal below: an ignored entry is only noted as skipped, even when it
      // is a link or too large.
      if (ignored) {
        listing.skipped.emplace_back(rel);
        continue;
      }
      if (!portable) {
        return unexpected(github_import_refusal(
            texts::kReasonNonPortable,
            fmt::format(fmt::runtime(texts::kNotPortable), fmt::arg("path", rel))));
      }
      const Value* mode = entry.find("mode");
      const std::string_view mode_text =
          mode != nullptr && mode->is_string() ? mode->as_string() : "";
      // Only regular files pass, plain or executable. Git lists a symbolic link as a blob with
      // another mode and a submodule as a commit, so both checks are needed.
      if (type_text != "blob" || (mode_text != "100644" && mode_text != "100755")) {
        return unexpected(
            github_import_refusal(texts::kReasonLink, std::string(texts::kLinkRefused)));
      }
      // An entry without a readable size goes on; the body limit of its download still bounds it.
      if (const Value* size = entry.find("size")) {
        if (const auto bytes = size->as_u64(); bytes && *bytes > kBodyLimit) {
          return unexpected(
              github_import_refusal(texts::kReasonTooLarge, std::string(texts::kFileTooLarge)));
        }
      }
      if (const auto reason = contracts::path_rule_check(rel)) {
        return unexpected(github_path_rule_refusal(rel, *reason));
      }
      std::string lower = ascii_lower(rel);
      // "Readme.md" and "README.md" would be one file on a file system that ignores case, so the
      // second is refused. Only ASCII letters are folded.
      if (std::find(lower_paths.begin(), lower_paths.end(), lower) != lower_paths.end()) {
        return unexpected(github_import_refusal(
            texts::kReasonNonPortable,
            fmt::format(fmt::runtime(texts::kCaseTwin), fmt::arg("path", rel))));
      }
      lower_paths.push_back(std::move(lower));
      kept.push_back(KeptFile{std::string(path), std::string(rel), mode_text == "100755"});
    }
  }
  // 6. Something to fetch, and not too much of it: refused before any download.
  if (kept.empty()) {
    return unexpected(error_of(texts::kNotFoundCode, std::string(texts::kNoFiles), false));
  }
  if (kept.size() > kFileLimit) {
    return unexpected(
        github_import_refusal(texts::kReasonTooLarge, std::string(texts::kTooManyFiles)));
  }
  // 7. Downloads, six at a time, each batch joined before the next starts.
  const auto url_of = [&](const KeptFile& file) {
    const std::string encoded = github_path_encode(file.path);
    // With a token the file comes from the API, where the token is accepted for private
    // repositories; without one it comes from the raw address. Both name the commit, not the ref,
    // so all files belong to one state.
    if (token) {
      return fmt::format("{}{}/contents/{}?ref={}", client.api_base(), repo_path, encoded, commit);
    }
    return fmt::format("{}/{}/{}/{}/{}", client.raw_base(), repository.owner, repository.name,
                       commit, encoded);
  };
  std::uint64_t total = 0;
  listing.files.reserve(kept.size());
  for (std::size_t first = 0; first < kept.size(); first += kBatchSize) {
    // Looked at between batches only, so a stop waits for the downloads already running.
    if (stop_requested()) {
      return unexpected(error_of(texts::kBusyCode, std::string(texts::kHostStopping), true));
    }
    const std::size_t count = std::min(kBatchSize, kept.size() - first);
    // One slot for each worker, filled in by that worker alone, so the threads need no lock. It is
    // declared outside the block below because it must outlive them.
    std::vector<std::optional<Result<std::string, HostError>>> results(count);
    {
      // The threads join when this vector is destroyed at the end of the block. Past that point
      // every slot is filled and can be read.
      std::vector<std::jthread> workers;
      workers.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        // The index is copied because the loop goes on changing it; the rest may be captured by
        // reference, since the join comes before any of it ends.
        workers.emplace_back([&, i] {
          results[i].emplace(
              github_api_get(client, url_of(kept[first + i]), token, GithubMedia::Raw));
        });
      }
    }
    // Read in index order, whichever thread finished first. The files keep the order of the tree,
    // and of several failures the one earliest in that order is reported.
    for (std::size_t i = 0; i < count; ++i) {
      auto& result = *results[i];
      if (!result) return unexpected(std::move(result.error()));
      total += result->size();
      // The walk checked files one by one by their listed size; this checks the sum, counted from
      // the bytes that really arrived.
      if (total > kBodyLimit) {
        return unexpected(
            github_import_refusal(texts::kReasonTooLarge, std::string(texts::kSkillTooLarge)));
      }
      const KeptFile& file = kept[first + i];
      listing.files.push_back(GithubFile{file.rel, std::move(*result), file.executable});
    }
  }
  // 8. Kept for the next review of the same folder.
  github_tree_cache_store(key, listing);
  return listing;
}

}  // namespace kestrom::host
