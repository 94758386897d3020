// The wire rules of one notification connection, as decisions without effects: the endpoint of
// an issuer, the outcome of each way an attempt ends, the checks of the "connected" message, the
// back-off bound and its jitter.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "service/notify.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using namespace std::chrono_literals;

namespace {

NotifyOutcome outcome(std::string_view text, NotifyEndKind end) {
  return NotifyOutcome{std::string(text), end, {}};
}

// The whole text must be a number: std::from_chars stops at the first character that does not fit,
// so "12a" leaves `end` short and gives nothing. A value beyond 64 bits gives nothing either.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A member that is a JSON integer within [low, high].
std::optional<std::uint64_t> integer_within(const contracts::json::Value* value, std::uint64_t low,
                                            std::uint64_t high) {
  // Absent, not a number, not representable as an unsigned integer and out of range all give the
  // same empty result, so callers need one test only.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const auto n = value->as_u64();
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

}  // namespace

// Accepts https for any host and http for a loopback host only, because the access token travels
// over this connection. Trailing slashes are dropped first, so they end up neither in the host nor
// doubled in the URL.
Result<NotifyEndpoint, HostError> notify_endpoint(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  NotifyEndpoint endpoint;
  std::string_view authority;
  if (issuer.starts_with("https://")) {
    endpoint.tls = true;
    authority = issuer.substr(8);
  } else if (issuer.starts_with("http://")) {
    authority = issuer.substr(7);
  } else {
    return unexpected(host_error(texts::kInvalidInput, texts::kNotifyPlainRefused));
  }
  std::string_view host = authority;
  std::optional<std::uint16_t> port;
  // The last colon is taken, as an IPv6 address has several. For "[::1]:8080" the port is 8080 and
  // the host "[::1]". For "[::1]" the text after the last colon is "1]", which is not all digits,
  // so no port is read and the host stays whole.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = authority.substr(colon + 1);
    const bool bracket_before =
        colon > 0 && authority[colon - 1] == ']' && !authority.starts_with('[');
    const bool sign_only = after == "+" || after == "-";
    if (!bracket_before && !after.empty() && !sign_only) {
      const std::string_view digits = after.starts_with('+') ? after.substr(1) : after;
      if (all_digits(digits)) {
        // A number above 65535, such as 70000, is not taken as a port, and the colon then stays
        // part of the host.
        if (const auto n = decimal(digits); n && *n <= 65535) {
          port = static_cast<std::uint16_t>(*n);
          host = authority.substr(0, colon);
        }
      }
    }
  }
  if (!port) host = authority;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  // Compared after the brackets are gone, so "[::1]" matches. The match is exact, including case.
  if (!endpoint.tls && host != "localhost" && host != "127.0.0.1" && host != "::1") {
    return unexpected(host_error(texts::kInvalidInput, texts::kNotifyPlainRefused));
  }
  endpoint.host = std::string(host);
  endpoint.port = port.value_or(endpoint.tls ? 443 : 80);
  endpoint.target = std::string(texts::kNotifyApiPath);
  // Uses the authority as written, with its brackets and port, while `host` and `port` hold the
  // separated values.
  endpoint.url =
      std::string(endpoint.tls ? "wss" : "ws") + "://" + std::string(authority) + endpoint.target;
  return endpoint;
}

// Reads the delay given as a number of seconds; a date yields nothing. " 120 " gives 120, "0" is
// raised to 1 and "7200" is lowered to 3600, so the service can cause neither an immediate retry
// nor a wait of more than an hour.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  std::string_view value = *header;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (!all_digits(value)) return std::nullopt;
  const auto n = decimal(value);
  // A number too large for 64 bits counts as no header, not as the longest wait.
  if (!n) return std::nullopt;
  return std::clamp<std::uint64_t>(*n, 1, 3600);
}

// Only an HTTP answer has a status to judge, so the two other kinds return first. Statuses not
// named below end as Reconnect and are logged with their number.
NotifyOutcome handshake_error_outcome(const ConnectFailure& failure) {
  using Kind = ConnectFailure::Kind;
  if (failure.kind == Kind::Message) {
    notify_log(fmt::format(fmt::runtime(texts::kNotifyLogCouldNotConnect),
                           fmt::arg("detail", failure.text)));
    return outcome(texts::kNotifyOffline, NotifyEndKind::Reconnect);
  }
  if (failure.kind == Kind::Fixed) {
    notify_log(fmt::format(fmt::runtime(texts::kNotifyLogUpgradeFailed),
                           fmt::arg("detail", failure.text)));
    return outcome(texts::kNotifyUpgradeFailed, NotifyEndKind::Reconnect);
  }
  const int status = failure.status;
  // notify_client_loop deals with a 401 itself, by trying another token once, before it turns to
  // this function.
  if (status == 401) return outcome(texts::kNotifySignInAgain, NotifyEndKind::Stopped);
  if (status == 403) return outcome(texts::kNotifyNotAllowed, NotifyEndKind::Stopped);
  if (status == 404 || status == 426) {
    return outcome(texts::kNotifyNotOffered, NotifyEndKind::NotOffered);
  }
  if (status == 429 || status == 503) {
    // Without a usable delay from the service the ordinary back-off applies; with one, exactly
    // that delay is waited, without jitter.
    if (!failure.retry_after) return outcome(texts::kNotifyServiceBusy, NotifyEndKind::Reconnect);
    NotifyOutcome busy = outcome(texts::kNotifyServiceBusy, NotifyEndKind::Retry);
    busy.retry = std::chrono::seconds(*failure.retry_after);
    return busy;
  }
  // A redirect is not followed, so the token is not sent on to another place.
  if (status >= 300 && status <= 399) {
    return outcome(texts::kNotifyRedirectRefused, NotifyEndKind::Reconnect);
  }
  notify_log(
      fmt::format(fmt::runtime(texts::kNotifyLogUpgradeRefused), fmt::arg("status", status)));
  return outcome(texts::kNotifyUpgradeRefused, NotifyEndKind::Reconnect);
}

// Turns the reason text of the service's close into what the loop does next. The match is exact,
// and a reason not in the table leads to a normal reconnect.
NotifyOutcome close_reason_outcome(std::string_view reason, NotifyHost& host) {
  struct Row {
    std::string_view reason;
    std::string_view text;
    NotifyEndKind end;
  };
  static constexpr Row kRows[] = {
      {"revoked", texts::kNotifyAccessRevoked, NotifyEndKind::Stopped},
      {"rate_limited", texts::kNotifyRateLimited, NotifyEndKind::RateLimited},
      {"generation_replaced", texts::kNotifyReplaced, NotifyEndKind::Reconnect},
      {"sign_out", texts::kNotifySignedOut, NotifyEndKind::Stopped},
      {"disabled", texts::kNotifyTurnedOff, NotifyEndKind::NotOffered},
      {"lease_expired", texts::kNotifyLeaseEnded, NotifyEndKind::LeaseEnded},
      {"protocol_error", texts::kNotifyProtocolError, NotifyEndKind::Reconnect},
      {"server_restart", texts::kNotifyRestarted, NotifyEndKind::Reconnect},
  };
  const Row* row = nullptr;
  for (const Row& candidate : kRows) {
    if (candidate.reason == reason) row = &candidate;
  }
  // An unknown reason is logged by its length only, so text chosen by the other end does not get
  // into the log.
  notify_log(fmt::format(fmt::runtime(texts::kNotifyLogClosedBy),
                         fmt::arg("name", row != nullptr ? reason : "unknown"),
                         fmt::arg("length", reason.size())));
  if (row == nullptr) return outcome(texts::kNotifyClosed, NotifyEndKind::Reconnect);
  // If another host now holds the library, reconnecting would compete with that host's connection,
  // so this client stops. While the claim is still held here, the replacement is treated as an
  // ordinary loss.
  if (row->reason == "generation_replaced" && !host.claim_held()) {
    return outcome(texts::kNotifyOtherHost, NotifyEndKind::Stopped);
  }
  if (row->reason == "protocol_error") notify_log(texts::kNotifyLogPeerProtocolError);
  return outcome(row->text, row->end);
}

// Only a missing connection is worth a retry. Every code not named here ends as Stopped and asks
// for a new sign-in.
NotifyOutcome credentials_error_outcome(const core::SyncError& error) {
  const std::string code = core::sync_error_code(error);
  if (code == "transport_unavailable")
    return outcome(texts::kNotifyOffline, NotifyEndKind::Reconnect);
  if (code == "paused") return outcome("", NotifyEndKind::Quiet);
  return outcome(texts::kNotifySignInAgain, NotifyEndKind::Stopped);
}

// All or nothing: one missing or invalid member refuses the whole message, and the caller then
// closes the connection. Members not read here are ignored.
std::optional<ConnectedMessage> connected_message_parse(std::string_view text) {
  auto parsed = contracts::json::value_from_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* kind = parsed->find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "connected") {
    return std::nullopt;
  }
  ConnectedMessage message;
  const auto generation = integer_within(parsed->find("generation"), 1, UINT64_MAX);
  if (!generation) return std::nullopt;
  message.generation = *generation;
  const auto* id = parsed->find("connectionId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  message.connection_id = std::string(id->as_string());
  const auto* lease = parsed->find("leaseExpiresAt");
  if (lease == nullptr || !lease->is_string()) return std::nullopt;
  const auto lease_at = utc_timestamp_parse(lease->as_string());
  if (!lease_at) return std::nullopt;
  message.lease_expires_at = *lease_at;
  const auto* reconnect = parsed->find("reconnect");
  if (reconnect == nullptr || !reconnect->is_object()) return std::nullopt;
  const auto initial = integer_within(reconnect->find("initialDelaySeconds"), 1, 60);
  // The ranges meet at 60, so the initial delay cannot exceed the maximum. backoff_bound also
  // relies on the upper limit of 60 s for its multiplication not to overflow.
  const auto maximum = integer_within(reconnect->find("maximumDelaySeconds"), 60, 3600);
  const auto* jitter = reconnect->find("jitter");
  if (!initial || !maximum || jitter == nullptr || !jitter->is_string() ||
      jitter->as_string() != "full") {
    return std::nullopt;
  }
  message.policy.initial_delay = std::chrono::seconds(*initial);
  message.policy.maximum_delay = std::chrono::seconds(*maximum);
  return message;
}

// An xorshift64* generator. The state must not be 0, because the shifts would keep it there. The
// top 53 bits, as many as a double holds exactly, are scaled by 2^-53, so the result is at least 0
// and below 1.
double JitterRandom::next_unit() {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const std::uint64_t output = state * 0x2545F4914F6CDD1DULL;
  return static_cast<double>(output >> 11) * 0x1.0p-53;
}

// Setting the lowest bit rules out the zero state. Seeds 6 and 7 therefore give the same sequence,
// which does not matter for spreading waits.
JitterRandom jitter_random_seeded(std::uint64_t seed) { return JitterRandom{seed | 1}; }

// Spreads the wait evenly between 250 ms and `delay`. With 10 s and a draw of 0.5 the result is
// 0.25 + 9.75 × 0.5 = 5.125 s. A delay of 250 ms or less gives 250 ms, so a reconnect never
// follows at once.
std::chrono::nanoseconds backoff_jitter(JitterRandom& random, std::chrono::nanoseconds delay) {
  constexpr std::chrono::nanoseconds kFloor = 250ms;
  const auto span = delay > kFloor ? delay - kFloor : std::chrono::nanoseconds(0);
  // The generator moves on every call, also when there is no span to spread.
  const double u = random.next_unit();
  const double seconds = std::chrono::duration<double>(span).count() * u;
  return kFloor + std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

// The upper end of the wait, doubled with each attempt. With an initial delay of 5 s and a maximum
// of 300 s, attempts 0 to 5 give 5, 10, 20, 40, 80 and 160 s; attempt 6 would give 320 s and is
// held at 300 s.
std::chrono::nanoseconds backoff_bound(const ReconnectPolicy& policy, std::uint32_t attempt) {
  // Keeps the shift within range however high the count goes. It does not shorten any wait: even
  // from 1 s, 20 doublings give 1,048,576 s, far above the 3600 s that a "connected" message may
  // set as the maximum.
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt, 20);
  const auto initial = std::chrono::nanoseconds(policy.initial_delay);
  const auto maximum = std::chrono::nanoseconds(policy.maximum_delay);
  // initial is at most 60 s and 2^20 × 60 s fits in 64-bit nanoseconds.
  const auto bound = initial * (std::int64_t{1} << doublings);
  return std::min(bound, maximum);
}

}  // namespace kestrom::host
