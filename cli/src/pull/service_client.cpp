// The pull token, the waits of a pull, and the one way a pull asks the service for anything:
// a GET through the engine's hosted request builder, retried on network failures, rate limits
// and gateway errors.
#include <fmt/format.h>
#include <string.h>

#include <mutex>
#include <thread>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/process.hpp"
#include "pull/pull.hpp"
#include "pull/texts.hpp"

namespace kestrom::cli::pull {

namespace texts = pull_texts;
using contracts::json::Value;

// ---- SecretText ----------------------------------------------------------------------------

SecretText::SecretText(std::string&& text) {
  // The text is copied, not moved: a moved-from string no longer reports its old size, so the wipe
  // below would not cover the characters it had held. With a copy, the source still owns its bytes
  // until they are zeroed.
  text_ = text;
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// Copies and then wipes the other object, for the same reason as the constructor above: the secret
// is left in one place, and the source ends up empty.
SecretText::SecretText(SecretText&& other) noexcept {
  text_ = other.text_;
  other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old secret is zeroed before the assignment, because the string may swap its buffer for a
    // larger one and free the old bytes as they are. The self-assignment test matters too: without
    // it this wipe would destroy the very text about to be copied.
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

// The order counts: after `clear()` the size is 0 and the zeroing would touch nothing.
// `explicit_bzero` is used because an optimizer may drop a plain `memset` on memory that is not
// read again.
void SecretText::wipe() {
  ::explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

namespace {

// Tells whether the character starting at `at` is white space and sets `length` to its size in
// bytes. `at` must be below `text.size()`, since the byte is read unchecked. On a false return
// `length` is 1, whatever the real character's size.
bool unicode_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  length = 1;
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return true;
  // The multi-byte white space of Unicode: U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  const std::string_view rest = text.substr(at);
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view wide : kWide) {
    if (rest.starts_with(wide)) {
      length = wide.size();
      return true;
    }
  }
  return false;
}

// Returns a view into the caller's buffer, so the result is valid only as long as that buffer is
// unchanged.
std::string_view unicode_trimmed(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && unicode_space_at(text, 0, length)) text.remove_prefix(length);
  // From the end: step back over the last character's bytes.
  for (;;) {
    if (text.empty()) break;
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // For "a" followed by U+00A0 (bytes 61 C2 A0), `start` steps back from 2 to 1, the match has
    // length 2, and 1 + 2 equals the size of 3, so both bytes go. The sum check stops at stray
    // continuation bytes: in "a", space, 80 the space at 1 ends at 2, not at 3, and nothing is
    // cut.
    if (!unicode_space_at(text, start, length) || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

// Spelled out as ASCII ranges so that the locale has no say, as it would with `isalnum`.
bool token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The length of the whole token, prefix included.
constexpr std::size_t kTokenBytes = 56;

}  // namespace

// Takes the raw text by value, trims it, and hands back a wiped-on-destruction copy if the form is
// right. Only the form is checked here; whether the service accepts the token shows up later as a
// 401 or 403 in `pull_http_get`. The error text is built without the token.
Result<SecretText, LibraryError> pull_token_check(SecretText raw) {
  const std::string_view trimmed = unicode_trimmed(raw.text());
  // `trimmed` points into `raw`, so the copy has to be made before `raw` is wiped; from then on
  // only `token` may be read.
  SecretText copy{std::string(trimmed)};
  raw.wipe();
  const std::string& token = copy.text();
  // The tests run in this order for a reason: `starts_with` proves that the prefix is there before
  // the iterator is moved past it.
  const bool accepted =
      token.size() == kTokenBytes && token.starts_with(product::kPullTokenPrefix) &&
      std::all_of(token.begin() + product::kPullTokenPrefix.size(), token.end(), token_character);
  if (!accepted) {
    copy.wipe();
    return unexpected(
        LibraryError::input(fmt::format(fmt::runtime(texts::kInvalidTokenFormat),
                                        fmt::arg("account_page", product::kAccountPageDisplay))));
  }
  return copy;
}

// ---- clocks --------------------------------------------------------------------------------

namespace {

class SystemPullClock final : public PullClock {
 public:
  // The steady clock does not jump when the system time is set, so deadlines hold. Its value has
  // no calendar meaning; only differences between two calls are useful.
  std::chrono::milliseconds now() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

// Test-only: the pauses move a virtual time and are written to the log instead of slept.
class LoggedPullClock final : public PullClock {
 public:
  explicit LoggedPullClock(std::string log_path) : log_path_(std::move(log_path)) {}
  // Time starts at 0 and moves only through `sleep`, so a loop that waits for a deadline must
  // sleep to reach it.
  std::chrono::milliseconds now() override {
    std::lock_guard hold(mutex_);
    return virtual_now_;
  }
  // A download ahead may pause on its own thread.
  void sleep(std::chrono::milliseconds pause) override {
    std::lock_guard hold(mutex_);
    virtual_now_ += pause;
    log_ += fmt::format("{}\n", pause.count());
  }
  // Replaces the file with every pause logged so far, one count of milliseconds per line. `log_`
  // is kept, so a later flush writes the full list again. File errors are ignored.
  void flush() {
    std::lock_guard hold(mutex_);
    (void)platform::path_remove_file(log_path_);
    (void)platform::path_write_new_file(log_path_, log_, 0600);
  }

 private:
  std::mutex mutex_;
  std::string log_path_;
  std::string log_;
  std::chrono::milliseconds virtual_now_{0};
};

}  // namespace

// A variable that is set but empty counts as unset and gives the real clock.
std::unique_ptr<PullClock> pull_clock_from_environment() {
  auto log = platform::environment_variable(texts::kTestWaitLogVariable);
  if (log && !log->empty()) return std::make_unique<LoggedPullClock>(std::move(*log));
  return std::make_unique<SystemPullClock>();
}

void wait_log_flush(PullClock& clock) {
  // The pointer form of `dynamic_cast` yields null for the real clock, which makes this a no-op
  // there.
  if (auto* logged = dynamic_cast<LoggedPullClock*>(&clock)) logged->flush();
}

// ---- requests ------------------------------------------------------------------------------

namespace {

// Counts all tries, the first included, so there are three pauses between them, one for each entry
// of `kAttemptPauses`. Without a Retry-After header they add up to 200 + 600 + 1500 = 2300 ms.
constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kAttemptPauses[] = {std::chrono::milliseconds(200),
                                                        std::chrono::milliseconds(600),
                                                        std::chrono::milliseconds(1500)};
constexpr std::chrono::milliseconds kLongestRetryAfter{10'000};

// `attempt` counts from 0 and must not be negative; values above 2 reuse the last pause.
std::chrono::milliseconds attempt_pause(int attempt) {
  return kAttemptPauses[std::min(attempt, 2)];
}

// Reads a Retry-After value given as a number: " +7 " gives 7. A sign alone, "-1", "1.5" or an
// HTTP date gives nothing, and the caller falls back to its own pause.
std::optional<std::uint64_t> whole_seconds(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before the multiplication. For 18446744073709551616, one above the
    // maximum, the value before the last digit is 1844674407370955161, which exceeds (UINT64_MAX -
    // 6) / 10 = 1844674407370955160, so the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string service_status_text(int status) {
  return fmt::format(fmt::runtime(texts::kServiceStatus),
                     fmt::arg("service", product::kServiceWebAddress), fmt::arg("status", status));
}

}  // namespace

std::chrono::milliseconds pull_retry_delay(int attempt, const std::string* retry_after) {
  if (retry_after) {
    if (auto seconds = whole_seconds(*retry_after)) {
      // The cap is compared in seconds, before the multiplication below, so a huge header value
      // cannot overflow it. "3" gives 3000 ms, "10" or more gives 10000 ms, and "0" retries
      // without a pause.
      if (*seconds >= static_cast<std::uint64_t>(kLongestRetryAfter.count() / 1000)) {
        return kLongestRetryAfter;
      }
      return std::chrono::milliseconds(*seconds * 1000);
    }
  }
  return attempt_pause(attempt);
}

// Flattens a `PullError` for callers that report one kind of error: a `LibraryError` passes
// through, and the other case, the `PullGone` of a 410, becomes the busy error about a changed
// skill.
LibraryError pull_skill_changed_error(PullError error) {
  if (auto* failure = std::get_if<LibraryError>(&error)) return std::move(*failure);
  return LibraryError::busy(std::string(texts::kSkillChanged));
}

Result<Value, PullError> pull_http_get(PullClient& client, std::string_view path,
                                       const Query& query) {
  core::HostedRequest request;
  request.method = "GET";
  request.path = std::string(path);
  request.query = query;
  // The bearer lives in the token's own wiped buffer; this optional only points the request at it.
  static const std::optional<std::string> kNoBearer;
  std::optional<std::string> bearer;
  if (client.token) bearer.emplace(client.token->text());
  // `emplace` made a copy of the token's text, and this guard zeroes it on every way out of the
  // function. It is declared after `bearer`, so it is destroyed first, while the string still
  // exists.
  struct BearerWipe {
    std::optional<std::string>& bearer;
    ~BearerWipe() {
      if (bearer) ::explicit_bzero(bearer->data(), bearer->size());
    }
  } bearer_wipe{bearer};

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool last = attempt == kAttempts - 1;
    auto answer = host::hosted_request(client.agent, request, bearer ? bearer : kNoBearer);
    if (!answer) {
      // The last try reports its failure at once instead of sleeping for a retry that will not
      // come.
      if (last) {
        return unexpected(PullError{
            LibraryError::busy(fmt::format(fmt::runtime(texts::kNetworkError),
                                           fmt::arg("cause", answer.error().error.message())))});
      }
      client.clock.sleep(attempt_pause(attempt));
      continue;
    }
    const core::HostedResponse& response = *answer;
    const int status = response.status;
    switch (status) {
      // A body that is not JSON is an internal error and is not retried.
      case 200: {
        auto value = contracts::json::value_from_json(response.body);
        if (!value) {
          return unexpected(PullError{LibraryError::internal(fmt::format(
              fmt::runtime(texts::kInvalidJson), fmt::arg("message", value.error().display())))});
        }
        return std::move(*value);
      }
      case 401:
        // Without a token the service asked for one: the token cannot be what it refused.
        return unexpected(PullError{LibraryError::sign_in(
            fmt::format(fmt::runtime(client.token ? texts::kTokenRejected : texts::kTokenNeeded),
                        fmt::arg("account_page", product::kAccountPageDisplay),
                        fmt::arg("service", product::kServiceWebAddress)))});
      case 403:
        return unexpected(PullError{LibraryError::sign_in(std::string(texts::kTokenForbidden))});
      case 404:
        return unexpected(PullError{LibraryError::input(std::string(texts::kNotFound))});
      case 410:
        // The one answer that is not a `LibraryError`, so a caller can tell a gone resource from a
        // failure and react to it.
        return unexpected(PullError{PullGone{}});
      case 413:
        return unexpected(
            PullError{LibraryError::unsupported(std::string(texts::kManifestTooLarge))});
      case 429:
      case 502:
      case 503:
      case 504: {
        if (last) {
          std::string message = status == 429
                                    ? fmt::format(fmt::runtime(texts::kRateLimited),
                                                  fmt::arg("service", product::kServiceWebAddress))
                                    : service_status_text(status);
          return unexpected(PullError{LibraryError::busy(std::move(message))});
        }
        const auto header = response.headers.find("retry-after");
        client.clock.sleep(pull_retry_delay(
            attempt, header == response.headers.end() ? nullptr : &header->second));
        // Inside the `switch` this continues the surrounding `for`, so the same request goes out
        // again.
        continue;
      }
      // Any other status ends the pull request on the first try, 500 included.
      default:
        return unexpected(PullError{LibraryError::busy(service_status_text(status))});
    }
  }
  return unexpected(PullError{LibraryError::busy(service_status_text(0))});
}

}  // namespace kestrom::cli::pull
