// The pieces of the sign-in flows that decide without talking to anyone: PKCE, the checks of the
// service's device-code and authorization answers, the poll interval and its retry-after, the
// loopback redirect's query rules and its byte-exact replies, and the table of sign-in attempts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/host/account/records.hpp"

namespace kestrom::host {

inline constexpr std::string_view kSignInClientId = "oodctuy-rjeq-gpytvap-w8";

// ---- PKCE ----------------------------------------------------------------------------------

// URL-safe Base64 without '=' (RFC 4648 section 5).
std::string base64url_unpadded(std::string_view bytes);
// base64url_unpadded of SHA-256 of the verifier's text (method "S256").
std::string pkce_challenge_s256(std::string_view verifier);

// ---- device code ---------------------------------------------------------------------------

// Exactly 9 bytes, '-' at byte 4, the others from "BCDFGHJKLMNPQRSTVWXZ".
bool device_user_code_valid(std::string_view code);
// The answer's interval: absent or not an unsigned integer gives 5, 0 gives 1, above 60 gives 60.
std::uint32_t device_poll_interval(const contracts::json::Value* interval);
// The wait after a 429: a whole number of seconds (digits, an optional leading '+', no
// overflow) clamped to [interval, 60]; anything else gives the interval.
std::uint32_t device_retry_after_wait(std::optional<std::string_view> retry_after,
                                      std::uint32_t interval);

// ---- authorization pages -------------------------------------------------------------------

// Sign-in: issuer + "/native/authorize?request=" + 1 to 2,048 of [A-Za-z0-9_-].
bool sign_in_authorization_url_valid(std::string_view url, std::string_view issuer);
// The permission upgrade takes the same rule: an unchecked tail would let the service's answer
// send the person's browser to any address under the issuer's prefix.
bool upgrade_authorization_url_valid(std::string_view url, std::string_view issuer);

// ---- the loopback redirect -----------------------------------------------------------------

// '%' and two hexadecimal digits give a byte; a lone '%' or a '+' fails; valid UTF-8 required.
std::optional<std::string> query_component_decode(std::string_view text);

// The bytes of one reply: status line, Location when given, the fixed headers, the body.
std::string loopback_response_text(std::string_view status,
                                   std::optional<std::string_view> location, std::string_view body);
enum class PageOutcome : std::uint8_t { Success, NothingChanged };
enum class AppReturn : std::uint8_t { Browser, App };
// 303 to issuer + "/native/" + done, done/app or cancelled, or 200 without Location when the
// issuer is not a plain printable http(s) address.
std::string loopback_page_text(std::string_view issuer, PageOutcome outcome, AppReturn app);

// What one request to the listener gives: the reply to send, and whether the wait goes on, ends
// with the code, or ends with the person's refusal.
struct LoopbackAnswer {
  enum class Kind : std::uint8_t { KeepWaiting, Code, Refused };
  Kind kind = Kind::KeepWaiting;
  std::string reply;
  std::string code;
};
LoopbackAnswer loopback_request_answer(std::string_view request, std::string_view state,
                                       std::string_view issuer, AppReturn app);

// ---- sign-in attempts ----------------------------------------------------------------------

struct LoginOutcome {
  enum class State : std::uint8_t { Pending, Complete, Failed };
  State state = State::Pending;
  Identity account;
  std::string device_id;
  std::string code;
  std::string message;
  static LoginOutcome failed(std::string code, std::string message);
};

// One attempt's outcome, written at most once.
class LoginAttempt {
 public:
  // Replaces a Pending outcome; a later one is dropped. Whether it was taken.
  bool login_outcome_publish(LoginOutcome outcome);
  LoginOutcome copy() const;
  bool pending() const;
  // Runs the step while holding the attempt, only while it is Pending, and stores the outcome
  // the step gives (none leaves it Pending): a cancel that comes meanwhile waits for the step,
  // so it never drops the outcome of a credential exchange already made. False when the attempt
  // was no longer Pending.
  bool step_while_pending(const std::function<std::optional<LoginOutcome>()>& step);

 private:
  mutable std::mutex mutex_;
  LoginOutcome outcome_;
};

// The host's attempts. At most kLiveLimit are pending at once: a ninth begin cancels the oldest
// pending one (its flow stops at its next step), so abandoned sign-ins never pile up. A finished
// attempt that nobody collects is dropped once it has been seen finished for the grace period.
class LoginAttempts {
 public:
  static constexpr std::size_t kLiveLimit = 8;
  static constexpr std::int64_t kFinishedGraceMillis = 10 * 60 * 1000;

  explicit LoginAttempts(const contracts::Clock& clock) : clock_(clock) {}

  void insert(std::string id, std::shared_ptr<LoginAttempt> attempt);
  std::shared_ptr<LoginAttempt> find(std::string_view id);
  std::shared_ptr<LoginAttempt> take(std::string_view id);
  std::size_t size();
  // Whether any attempt is still pending (a temporary host stays up for it).
  bool any_pending();

 private:
  struct Entry {
    std::shared_ptr<LoginAttempt> attempt;
    std::int64_t inserted_ms = 0;
    std::optional<std::int64_t> finished_seen_ms;
  };
  void prune_locked();

  const contracts::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kestrom::host
