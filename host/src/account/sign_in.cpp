// The sign-in flows' own decisions, kept apart from the network so each rule is tested alone.
#include "kestrom/host/account/sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/sha256.hpp"

namespace kestrom::host {

namespace {

// Upper-case consonants without Y, 20 in all; a digit, a vowel or a lower-case letter makes a user
// code invalid.
constexpr std::string_view kUserCodeLetters = "BCDFGHJKLMNPQRSTVWXZ";
constexpr std::string_view kAuthorizePath = "/native/authorize?request=";
constexpr std::size_t kAuthorizeTailLimit = 2'048;
constexpr std::string_view kCallbackPrefix = "/oauth/callback?";
constexpr std::string_view kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>Kestrom</title><p>You can close this tab and "
    "return to Kestrom.</p>";
constexpr std::string_view kNoChangePage =
    "<!doctype html><meta charset=utf-8><title>Kestrom</title><p>Nothing was changed. You can "
    "close this tab.</p>";

bool token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool token_text(std::string_view text, std::size_t minimum, std::size_t maximum) {
  return text.size() >= minimum && text.size() <= maximum &&
         std::all_of(text.begin(), text.end(), token_character);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each sequence to its code point, because overlong forms, surrogates and values past
// 0x10FFFF can have well-formed lead and continuation bytes.
bool utf8_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Smallest code point that needs a sequence of this length, indexed by length. The bytes C0 AF
    // decode to 0x2F, below the 0x80 where two-byte sequences start, and are refused as overlong.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Looks at every byte whatever it finds, so the time taken tells nothing of where they differ.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The path has to follow the issuer directly, so a longer host name that merely begins with the
// issuer does not match.
bool authorization_prefix_matches(std::string_view url, std::string_view issuer) {
  return url.size() >= issuer.size() + kAuthorizePath.size() && url.starts_with(issuer) &&
         url.substr(issuer.size()).starts_with(kAuthorizePath);
}

struct CallbackQuery {
  std::optional<std::string> code;  // none for the person's refusal
};

// The three names and their values, or none for a bad request.
std::optional<CallbackQuery> callback_query_parse(std::string_view query, std::string_view state,
                                                  std::string_view issuer) {
  std::map<std::string, std::string, std::less<>> parameters;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto name = query_component_decode(part.substr(0, equals));
    auto value = query_component_decode(part.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    // Names are compared after decoding, so st%61te and state count as the same name, and a
    // repeated name refuses the query.
    if (!parameters.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
    if (end == query.size()) break;
    start = end + 1;
  }
  // With the checks below, three entries can only be state, iss and one of code or error; an extra
  // parameter refuses the query.
  if (parameters.size() != 3) return std::nullopt;
  const auto state_at = parameters.find("state");
  const auto iss_at = parameters.find("iss");
  const auto code_at = parameters.find("code");
  const auto error_at = parameters.find("error");
  if (state_at == parameters.end() || iss_at == parameters.end()) return std::nullopt;
  // Equal here means both are missing or both are present; exactly one of them has to be there.
  if ((code_at == parameters.end()) == (error_at == parameters.end())) return std::nullopt;
  // Neither code nor error is acted on until state and iss match, so a request that does not
  // belong to this sign-in cannot end it as refused.
  if (!equal_in_constant_time(state_at->second, state)) return std::nullopt;
  if (iss_at->second != issuer) return std::nullopt;
  if (code_at != parameters.end()) {
    if (!token_text(code_at->second, 32, 2'048)) return std::nullopt;
    return CallbackQuery{code_at->second};
  }
  // Only access_denied is the person's refusal; another error value makes the query a bad request.
  if (error_at->second != "access_denied") return std::nullopt;
  return CallbackQuery{};
}

// The issuer is copied into a Location header. The range 0x21 to 0x7E leaves out CR, LF and space,
// so the issuer cannot end the header line early.
bool printable_http_origin(std::string_view issuer) {
  const bool printable = std::all_of(issuer.begin(), issuer.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
  });
  return printable && (issuer.starts_with("https://") || issuer.starts_with("http://"));
}

}  // namespace

std::string base64url_unpadded(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounded-up size without padding: the 32 bytes of a SHA-256 digest give (128 + 2) / 3 = 43
  // characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two give three, with the unused low bits zero.
    // The single byte FF becomes 63 and 48, written as _w.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string pkce_challenge_s256(std::string_view verifier) {
  contracts::Sha256 digest;
  digest.update(verifier);
  const auto bytes = digest.finish_bytes();
  return base64url_unpadded(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Four letters, a hyphen and four letters, as in BCDF-GHJK. Nothing is trimmed or changed to upper
// case first.
bool device_user_code_valid(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && kUserCodeLetters.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

// A missing or unreadable interval counts as 5 seconds. A number is held to the range 1 to 60, so
// 0 becomes 1 and 300 becomes 60.
std::uint32_t device_poll_interval(const contracts::json::Value* interval) {
  if (interval == nullptr || !interval->is_number()) return 5;
  const auto seconds = interval->as_u64();
  if (!seconds) return 5;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*seconds, 1, 60));
}

// Reads retry_after as whole seconds; text of another form, such as a date, falls back to
// interval. With interval 5, a value of 2 gives 5, 20 gives 20 and 120 gives 60. An interval above
// 60 is its own ceiling, so 90 stays 90.
std::uint32_t device_retry_after_wait(std::optional<std::string_view> retry_after,
                                      std::uint32_t interval) {
  if (!retry_after) return interval;
  std::string_view digits = *retry_after;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return interval;
  std::uint64_t seconds = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return interval;
    // Stops before seconds * 10 + 9 could pass UINT64_MAX; a number that long is treated as
    // unreadable, not as the longest wait.
    if (seconds > (UINT64_MAX - 9) / 10) return interval;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(seconds, interval, std::max<std::uint32_t>(interval, 60)));
}

bool sign_in_authorization_url_valid(std::string_view url, std::string_view issuer) {
  if (!authorization_prefix_matches(url, issuer)) return false;
  return token_text(url.substr(issuer.size() + kAuthorizePath.size()), 1, kAuthorizeTailLimit);
}

bool upgrade_authorization_url_valid(std::string_view url, std::string_view issuer) {
  return sign_in_authorization_url_valid(url, issuer);
}

// Percent-decodes one name or value. A plus sign is refused, since form encoding reads it as a
// space and plain percent-encoding as itself.
std::optional<std::string> query_component_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') return std::nullopt;
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>((high << 4) | low);
    i += 2;
  }
  // Checked on the whole result, because one character may come from several escapes: %C3%A9 is
  // valid only as a pair.
  if (!utf8_valid(out)) return std::nullopt;
  return out;
}

std::string loopback_response_text(std::string_view status,
                                   std::optional<std::string_view> location,
                                   std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", status);
  if (location) out += fmt::format("Location: {}\r\n", *location);
  out += fmt::format(
      "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: {}\r\n\r\n",
      body.size());
  out += body;
  return out;
}

// With an issuer fit for a header the browser is sent on with a 303; otherwise the same body goes
// out as a plain 200. app matters only for a success: NothingChanged leads to cancelled either
// way.
std::string loopback_page_text(std::string_view issuer, PageOutcome outcome, AppReturn app) {
  const bool success = outcome == PageOutcome::Success;
  const std::string_view body = success ? kSuccessPage : kNoChangePage;
  const std::string_view target =
      !success ? "cancelled" : (app == AppReturn::App ? "done/app" : "done");
  if (!printable_http_origin(issuer)) return loopback_response_text("200 OK", std::nullopt, body);
  const std::string location = fmt::format("{}/native/{}", issuer, target);
  return loopback_response_text("303 See Other", location, body);
}

// Reads only the request line. Another method or path gets 404 and a callback that fails its
// checks gets 400, both with the answer's default kind, so only a checked callback sets Code or
// Refused.
LoopbackAnswer loopback_request_answer(std::string_view request, std::string_view state,
                                       std::string_view issuer, AppReturn app) {
  std::string_view line = request.substr(0, std::min(request.find('\n'), request.size()));
  if (line.ends_with('\r')) line.remove_suffix(1);
  LoopbackAnswer answer;
  const std::size_t method_end = line.find(' ');
  const std::string_view method = line.substr(0, method_end);
  std::string_view target;
  if (method_end != std::string_view::npos) {
    target = line.substr(method_end + 1);
    target = target.substr(0, std::min(target.find(' '), target.size()));
  }
  if (method != "GET" || !target.starts_with(kCallbackPrefix)) {
    answer.reply = loopback_response_text("404 Not Found", std::nullopt, "");
    return answer;
  }
  const auto query = callback_query_parse(target.substr(kCallbackPrefix.size()), state, issuer);
  if (!query) {
    answer.reply = loopback_response_text("400 Bad Request", std::nullopt, "");
    return answer;
  }
  if (query->code) {
    answer.kind = LoopbackAnswer::Kind::Code;
    answer.code = *query->code;
    answer.reply = loopback_page_text(issuer, PageOutcome::Success, app);
  } else {
    answer.kind = LoopbackAnswer::Kind::Refused;
    answer.reply = loopback_page_text(issuer, PageOutcome::NothingChanged, app);
  }
  return answer;
}

// ---- sign-in attempts --------------------------------------------------------------------------

LoginOutcome LoginOutcome::failed(std::string code, std::string message) {
  LoginOutcome outcome;
  outcome.state = State::Failed;
  outcome.code = std::move(code);
  outcome.message = std::move(message);
  return outcome;
}

// The first outcome wins: once the state has left Pending, later calls change nothing and return
// false, so a cancel and a success that race cannot overwrite each other.
bool LoginAttempt::login_outcome_publish(LoginOutcome outcome) {
  std::lock_guard lock(mutex_);
  if (outcome_.state != LoginOutcome::State::Pending) return false;
  outcome_ = std::move(outcome);
  return true;
}

LoginOutcome LoginAttempt::copy() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

bool LoginAttempt::pending() const {
  std::lock_guard lock(mutex_);
  return outcome_.state == LoginOutcome::State::Pending;
}

// step runs with mutex_ held, so an outcome published by another thread waits until the step is
// over. true means the step ran, not that the attempt ended: a step that returns none leaves it
// pending.
bool LoginAttempt::step_while_pending(const std::function<std::optional<LoginOutcome>()>& step) {
  std::lock_guard lock(mutex_);
  if (outcome_.state != LoginOutcome::State::Pending) return false;
  if (auto outcome = step()) outcome_ = std::move(*outcome);
  return true;
}

// The caller holds mutex_. The grace period starts when a prune first sees the attempt finished,
// not when it ended, so a late first look still leaves the result readable for the full period.
// Pending attempts are not removed here, whatever their age.
void LoginAttempts::prune_locked() {
  const std::int64_t now = clock_.now_millis();
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    if (!entry.attempt->pending()) {
      if (!entry.finished_seen_ms) entry.finished_seen_ms = now;
      if (now - *entry.finished_seen_ms >= kFinishedGraceMillis) {
        it = entries_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void LoginAttempts::insert(std::string id, std::shared_ptr<LoginAttempt> attempt) {
  std::lock_guard lock(mutex_);
  prune_locked();
  std::vector<std::pair<std::int64_t, std::string>> pending;
  for (const auto& [key, entry] : entries_) {
    if (key != id && entry.attempt->pending()) pending.emplace_back(entry.inserted_ms, key);
  }
  // Pairs sort by insertion time, then by id. With exactly kLiveLimit pending, only i = 0 passes
  // the loop's test below, so one attempt goes and the new one takes its place.
  std::sort(pending.begin(), pending.end());
  // Room for the new one: the oldest pending attempts end as cancelled and leave the table.
  for (std::size_t i = 0; i + kLiveLimit <= pending.size(); ++i) {
    const auto at = entries_.find(pending[i].second);
    // Published before the erase, so whoever still holds the shared_ptr sees the attempt end as
    // cancelled.
    at->second.attempt->login_outcome_publish(
        LoginOutcome::failed("cancelled", "sign-in cancelled"));
    entries_.erase(at);
  }
  entries_.insert_or_assign(std::move(id), Entry{std::move(attempt), clock_.now_millis(), {}});
}

std::shared_ptr<LoginAttempt> LoginAttempts::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  prune_locked();
  const auto at = entries_.find(id);
  return at == entries_.end() ? nullptr : at->second.attempt;
}

// Hands the attempt over and drops its entry, so of two calls with one id only the first gets it.
// The attempt keeps its state and may still be pending.
std::shared_ptr<LoginAttempt> LoginAttempts::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  prune_locked();
  const auto at = entries_.find(id);
  if (at == entries_.end()) return nullptr;
  auto attempt = std::move(at->second.attempt);
  entries_.erase(at);
  return attempt;
}

std::size_t LoginAttempts::size() {
  std::lock_guard lock(mutex_);
  prune_locked();
  return entries_.size();
}

// No prune is needed, since finished attempts fail the test anyway.
bool LoginAttempts::any_pending() {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const auto& entry) { return entry.second.attempt->pending(); });
}

}  // namespace kestrom::host
