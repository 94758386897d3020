// The fake's sign-in: device codes polled until the person approves them, browser sign-ins and
// permission upgrades whose single-use codes are bound to a PKCE challenge and a redirect, and
// the token sets they issue. What the person does on the service's pages is a test control.
#include <algorithm>

#include "fake_service.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;
using json::Value;

namespace {

// Each handler below compares clientId with this before it judges any other field, so a body that
// does not parse, or is not an object, is answered invalid_client too.
constexpr std::string_view kClientId = "oodctuy-rjeq-gpytvap-w8";
// The expiry tests are "now >= expiry", so the last second is excluded: a device code made at
// second 1000 works through 1599 and is expired at 1600.
constexpr std::int64_t kDeviceCodeLifetimeSeconds = 600;
constexpr std::int64_t kRequestLifetimeSeconds = 600;
constexpr std::int64_t kCodeLifetimeSeconds = 60;
constexpr std::size_t kDeviceNameLimit = 100;
// Twenty letters without vowels or digits. device_request_create reduces random bytes modulo this
// size, so a longer or shorter set needs no change there.
constexpr std::string_view kUserCodeLetters = "BCDFGHJKLMNPQRSTVWXZ";
constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Checks length and alphabet only; the text is not decoded. Callers pass 43, the length of 32
// bytes in unpadded base64url: 256 bits at 6 bits a character, rounded up.
bool is_base64url_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return kTokenAlphabet.find(c) != std::string_view::npos;
         });
}

// The PKCE S256 challenge of a verifier: base64url of its SHA-256 digest, without padding.
std::string pkce_challenge(std::string_view verifier) {
  contracts::Sha256 digest;
  digest.update(verifier);
  const auto bytes = digest.finish_bytes();
  // Base64 turns the 32 digest bytes into 44 characters ending in one "=". The steps below swap
  // the two characters that differ in the URL alphabet and drop the padding, which leaves the 43
  // characters that authorization_request_create demands of a challenge.
  std::string text =
      contracts::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), 32));
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a limit on names does not
// depend on their encoding: "é" is the bytes c3 a9 and counts as 1. The text is not checked for
// valid UTF-8.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// Takes the optional result of parsing a body and merges every failure into nullopt: no JSON, not
// an object, no such member, not a string. An empty string is still a value, so callers that need
// text must test for it.
std::optional<std::string> text_member(const auto& body, std::string_view name) {
  if (!body || !body->is_object()) return std::nullopt;
  const Value* member = body->find(name);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

// The scopes of a request: a non-empty array of distinct texts.
std::optional<std::vector<std::string>> scopes_member(const auto& body) {
  if (!body || !body->is_object()) return std::nullopt;
  const Value* member = body->find("scopes");
  if (!member || !member->is_array() || member->as_array().empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& scope : member->as_array()) {
    // Searching the scopes collected so far finds a repeat: ["a","b","a"] fails at its third
    // element. The order is kept, since the scopes are later stored and issued as they were asked
    // for.
    if (!scope.is_string() || std::find(out.begin(), out.end(), scope.as_string()) != out.end()) {
      return std::nullopt;
    }
    out.emplace_back(scope.as_string());
  }
  return out;
}

// The redirect of the client's own loopback listener.
bool is_loopback_redirect(std::string_view uri) {
  constexpr std::string_view kHead = "http://127.0.0.1:";
  constexpr std::string_view kTail = "/oauth/callback";
  // No ending of the head is also a beginning of the tail, so the two cannot overlap in a short
  // text. Passing both tests therefore means that the text is at least as long as both together,
  // and the subtraction below cannot wrap.
  if (!uri.starts_with(kHead) || !uri.ends_with(kTail)) return false;
  const std::string_view port = uri.substr(kHead.size(), uri.size() - kHead.size() - kTail.size());
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string FakeService::issuer() const {
  return audience_.ends_with(kApiPrefix) ? audience_.substr(0, audience_.size() - kApiPrefix.size())
                                         : audience_;
}

// ---------------------------------------------------------------------------------------------
// Test controls

bool FakeService::device_code_approve(std::string_view user_code, std::string_view account_id) {
  // The map is keyed by device code while the person only knows the user code, hence the walk over
  // the entries. Approval just records the account; the tokens are made by the next poll that
  // device_token_poll accepts.
  std::lock_guard lock(mutex_);
  if (!accounts_.contains(std::string(account_id))) return false;
  for (auto& [code, request] : device_codes_) {
    if (request.user_code != user_code) continue;
    // An approval is final: a request that was already approved, declined, spent or has expired
    // makes the call fail and keeps its state, so a second approval cannot move it to another
    // account.
    if (request.spent || request.declined || !request.approved_account.empty() ||
        clock_.now_seconds() >= request.expires_at_seconds) {
      return false;
    }
    request.approved_account = std::string(account_id);
    return true;
  }
  return false;
}

bool FakeService::device_code_decline(std::string_view user_code) {
  std::lock_guard lock(mutex_);
  for (auto& [code, request] : device_codes_) {
    // A request that was approved or spent can no longer be declined. Expiry is not looked at
    // here, because a poll tests expiry before the decline and answers expired_token in any case.
    // Declining twice succeeds twice.
    if (request.user_code != user_code || request.spent || !request.approved_account.empty()) {
      continue;
    }
    request.declined = true;
    return true;
  }
  return false;
}

// Plays the person's consent and returns the single-use code the browser would carry back, or an
// empty text when the request is unknown, expired or answered, or when a sign-in names an unknown
// account.
std::string FakeService::authorization_approve(std::string_view request_id,
                                               std::string_view account_id) {
  std::lock_guard lock(mutex_);
  auto found = authorization_requests_.find(std::string(request_id));
  if (found == authorization_requests_.end() || found->second.answered ||
      clock_.now_seconds() >= found->second.expires_at_seconds) {
    return {};
  }
  AuthorizationCode code;
  // An empty upgrading_device marks an ordinary sign-in. The account is checked before the request
  // is marked answered, so a wrong account id leaves the request open for another try.
  if (found->second.upgrading_device.empty()) {
    if (!accounts_.contains(std::string(account_id))) return {};
    code.account_id = std::string(account_id);
  } else {
    // An upgrade belongs to the account its device is already signed in to; the account_id
    // argument is ignored, so the caller may leave it empty.
    code.account_id = devices_.at(found->second.upgrading_device).account_id;
  }
  found->second.answered = true;
  // The code carries its own copy of the request, so the exchange can check redirect and challenge
  // without looking the request up again. The 60 seconds start at approval, not when the request
  // was made.
  code.request = found->second;
  code.expires_at_seconds = clock_.now_seconds() + kCodeLifetimeSeconds;
  std::string text = "ac_" + new_id() + new_id();
  std::replace(text.begin(), text.end(), '-', '_');
  authorization_codes_.emplace(text, std::move(code));
  return text;
}

std::pair<std::string, std::string> FakeService::authorization_redirect(
    std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto found = authorization_requests_.find(std::string(request_id));
  // Answered requests stay in the map, so this still works after authorization_approve; the HTTP
  // control calls the two in that order. An unknown id gives a pair of empty texts.
  if (found == authorization_requests_.end()) return {};
  return {found->second.redirect_uri, found->second.state};
}

void FakeService::device_code_interval_set(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  // Requests that already exist keep the interval they were made with, because
  // device_request_create copies this value into each one.
  device_code_interval_ = seconds;
}

// ---------------------------------------------------------------------------------------------
// Routes

FakeResponse FakeService::sign_in_route(const FakeRequest& request) {
  if (request.method == "POST") {
    if (request.path == "/auth/device-requests") return device_request_create(request);
    if (request.path == "/auth/device-token") return device_token_poll(request);
    // The null device makes this an ordinary sign-in. Given a device, the same function builds a
    // permission upgrade instead.
    if (request.path == "/auth/requests") return authorization_request_create(request, nullptr);
    if (request.path == "/auth/token") return authorization_code_exchange(request);
    if (request.path == "/auth/upgrade") return upgrade_exchange(request);
  }
  return error(404, "not_found", "no such route");
}

// Creates a new device with its access token, refresh token and token family, and returns the body
// of the answer. Both the device flow and the browser flow end here; an upgrade does not, since it
// keeps its device.
std::string FakeService::sign_in_issue(const std::string& account_id,
                                       const std::string& device_name,
                                       const std::vector<std::string>& scopes) {
  Device device;
  device.device_id = new_id();
  device.account_id = account_id;
  device.name = device_name;
  // Copied before the device is moved into the map, because the id is the key of everything stored
  // below.
  const std::string device_id = device.device_id;
  devices_.emplace(device_id, std::move(device));
  std::string access = "at_" + new_id() + new_id();
  std::replace(access.begin(), access.end(), '-', '_');
  tokens_[access] = device_id;
  TokenFamily& family = families_[device_id];
  // The family lasts 90 days and the refresh token 30. An upgrade renews the second and leaves the
  // first alone.
  family.family_expires_at = text_at(clock_.now_seconds() + 90 * 86'400);
  family.refresh_expires_at = text_at(clock_.now_seconds() + 30 * 86'400);
  family.scopes = scopes;
  family.refresh_token = "rt_" + new_id() + new_id();
  std::replace(family.refresh_token.begin(), family.refresh_token.end(), '-', '_');
  refresh_tokens_[family.refresh_token] = device_id;
  // Only the device id is passed on, so the device, its tokens and its family must be stored
  // before this call.
  return issued_text(device_id);
}

FakeResponse FakeService::device_request_create(const FakeRequest& request) {
  const auto body = json::value_from_json(request.body);
  const auto client = text_member(body, "clientId");
  const auto device_name = text_member(body, "deviceName");
  const auto scopes = scopes_member(body);
  if (!client || *client != kClientId) return error(400, "invalid_client", "unknown client");
  // An empty name arrives as a present value, so it is tested apart from a missing one. The limit
  // counts code points: 100 accented letters pass although they take 200 bytes.
  if (!device_name || device_name->empty() || scalar_count(*device_name) > kDeviceNameLimit ||
      !scopes) {
    return error(400, "invalid_request", "a device request needs scopes and a device name");
  }
  DeviceCodeRequest pending;
  std::uint8_t letters[8];
  random_.fill(letters);
  // Eight letters with a hyphen before the fifth, nine characters in all, such as "BCDF-GHJK". A
  // byte is reduced to an index: 45 % 20 = 5 gives "H".
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) pending.user_code += '-';
    pending.user_code += kUserCodeLetters[letters[i] % kUserCodeLetters.size()];
  }
  pending.scopes = *scopes;
  pending.device_name = *device_name;
  pending.expires_at_seconds = clock_.now_seconds() + kDeviceCodeLifetimeSeconds;
  pending.interval = device_code_interval_;
  std::string device_code = "dc_" + new_id() + new_id();
  std::replace(device_code.begin(), device_code.end(), '-', '_');

  const std::string page = issuer() + "/native/device";
  // The answer is built before the emplace below, which moves the device code and the pending
  // request away.
  Value answer = Value::object();
  answer.set("deviceCode", Value::string(device_code));
  answer.set("userCode", Value::string(pending.user_code));
  answer.set("verificationUri", Value::string(page));
  answer.set("verificationUriComplete", Value::string(page + "?code=" + pending.user_code));
  answer.set("interval", Value::integer(pending.interval));
  answer.set("expiresAt", Value::string(text_at(pending.expires_at_seconds)));
  device_codes_.emplace(std::move(device_code), std::move(pending));
  return json_answer(201, json::to_json(answer));
}

FakeResponse FakeService::device_token_poll(const FakeRequest& request) {
  const auto body = json::value_from_json(request.body);
  const auto client = text_member(body, "clientId");
  const auto device_code = text_member(body, "deviceCode");
  if (!client || *client != kClientId) return error(400, "invalid_client", "unknown client");
  if (!device_code) return error(400, "invalid_request", "a poll needs the device code");
  auto found = device_codes_.find(*device_code);
  // A spent code looks the same as an unknown one. This test comes before expiry, so a used code
  // stays invalid_grant even after its 600 seconds.
  if (found == device_codes_.end() || found->second.spent) {
    return error(400, "invalid_grant", "the device code is not valid");
  }
  DeviceCodeRequest& pending = found->second;
  const std::int64_t now = clock_.now_seconds();
  if (now >= pending.expires_at_seconds) {
    return error(400, "expired_token", "the device code expired");
  }
  if (pending.declined) return error(400, "access_denied", "the person declined the sign-in");
  // A poll sooner than the interval is told to wait; the client honours Retry-After.
  if (pending.last_poll_seconds && now - *pending.last_poll_seconds < pending.interval) {
    pending.last_poll_seconds = now;
    // Built by hand because this answer also carries the retryable flag and the wait, given both
    // in the body and in the header. The pacing applies to approved codes too, so an early poll
    // does not collect the tokens.
    contracts::ErrorEnvelope envelope;
    envelope.error.code = "slow_down";
    envelope.error.message = "poll less often";
    envelope.error.request_id = "req-" + std::to_string(++request_counter_);
    envelope.error.retryable = true;
    envelope.error.retry_after_seconds = pending.interval;
    FakeResponse response = json_answer(429, json::to_json(envelope));
    response.headers.emplace_back("retry-after", std::to_string(pending.interval));
    return response;
  }
  pending.last_poll_seconds = now;
  if (pending.approved_account.empty()) {
    return error(400, "authorization_pending", "the person has not approved the code yet");
  }
  // The token set is handed out once; the code is spent with it.
  pending.spent = true;
  return json_answer(200,
                     sign_in_issue(pending.approved_account, pending.device_name, pending.scopes));
}

FakeResponse FakeService::authorization_request_create(const FakeRequest& request,
                                                       const Device* upgrading) {
  const auto body = json::value_from_json(request.body);
  const auto client = text_member(body, "clientId");
  const auto redirect = text_member(body, "redirectUri");
  const auto state = text_member(body, "state");
  const auto challenge = text_member(body, "codeChallenge");
  const auto method = text_member(body, "codeChallengeMethod");
  const auto device_name = text_member(body, "deviceName");
  const auto scopes = scopes_member(body);
  if (!client || *client != kClientId) return error(400, "invalid_client", "unknown client");
  // State and challenge must each be 43 base64url characters. The challenge has that length by
  // construction, and accepting S256 alone matches pkce_challenge, the one transformation the
  // exchanges compute.
  if (!redirect || !is_loopback_redirect(*redirect) || !state ||
      !is_base64url_of_length(*state, 43) || !challenge ||
      !is_base64url_of_length(*challenge, 43) || !method || *method != "S256" || !scopes) {
    return error(400, "invalid_request", "the sign-in request is not complete");
  }
  AuthorizationRequest pending;
  // An upgrade keeps the name of its existing device, so deviceName is required only on the other
  // branch.
  if (upgrading) {
    pending.upgrading_device = upgrading->device_id;
    // An upgrade must add at least one permission; group editing asks again for "skills:write",
    // which every ordinary sign-in holds.
    const auto family = families_.find(upgrading->device_id);
    if (family == families_.end()) {
      return error(400, "invalid_grant", "this device has no refreshable sign-in");
    }
    const auto held = [&](const std::string& scope) {
      return std::find(family->second.scopes.begin(), family->second.scopes.end(), scope) !=
             family->second.scopes.end();
    };
    // Refused only when nothing would be added. A device holding "skills:read" that asks for
    // "skills:read" and "skills:publish" passes, and upgrade_exchange later skips the one it has.
    if (std::all_of(scopes->begin(), scopes->end(), held)) {
      return error(400, "invalid_scope", "the device already has that permission");
    }
  } else {
    if (!device_name || device_name->empty() || scalar_count(*device_name) > kDeviceNameLimit) {
      return error(400, "invalid_request", "a sign-in request needs a device name");
    }
    pending.device_name = *device_name;
  }
  pending.redirect_uri = *redirect;
  pending.state = *state;
  pending.code_challenge = *challenge;
  pending.scopes = *scopes;
  pending.expires_at_seconds = clock_.now_seconds() + kRequestLifetimeSeconds;
  std::string request_id = "rq_" + new_id() + new_id();
  std::replace(request_id.begin(), request_id.end(), '-', '_');

  Value answer = Value::object();
  answer.set("authorizationUrl",
             Value::string(issuer() + "/native/authorize?request=" + request_id));
  answer.set("expiresAt", Value::string(text_at(pending.expires_at_seconds)));
  // Comes last because it moves the id, which the URL above still needs. The id in that URL is the
  // key by which the person's approval finds the request.
  authorization_requests_.emplace(std::move(request_id), std::move(pending));
  return json_answer(201, json::to_json(answer));
}

FakeResponse FakeService::authorization_code_exchange(const FakeRequest& request) {
  const auto body = json::value_from_json(request.body);
  const auto client = text_member(body, "clientId");
  const auto redirect = text_member(body, "redirectUri");
  const auto code = text_member(body, "code");
  const auto verifier = text_member(body, "codeVerifier");
  if (!client || *client != kClientId) return error(400, "invalid_client", "unknown client");
  if (!redirect || !code || !verifier) {
    return error(400, "invalid_request", "an exchange needs the redirect, code and verifier");
  }
  auto found = authorization_codes_.find(*code);
  // An upgrade's code is turned away before the erase below, so it is still there for
  // upgrade_exchange. Incomplete bodies have not touched the code either.
  if (found == authorization_codes_.end() || !found->second.request.upgrading_device.empty()) {
    return error(400, "invalid_grant", "the code is not valid");
  }
  // A code is spent by its first presentation, whatever comes of it.
  const AuthorizationCode granted = std::move(found->second);
  authorization_codes_.erase(found);
  // The three failures share one answer, so the client cannot tell from it which check failed. The
  // redirect must equal the requested one character for character, port included.
  if (clock_.now_seconds() >= granted.expires_at_seconds ||
      granted.request.redirect_uri != *redirect ||
      pkce_challenge(*verifier) != granted.request.code_challenge) {
    return error(400, "invalid_grant", "the code is not valid");
  }
  return json_answer(
      200, sign_in_issue(granted.account_id, granted.request.device_name, granted.request.scopes));
}

FakeResponse FakeService::upgrade_exchange(const FakeRequest& request) {
  const auto body = json::value_from_json(request.body);
  const auto client = text_member(body, "clientId");
  const auto redirect = text_member(body, "redirectUri");
  const auto code = text_member(body, "code");
  const auto verifier = text_member(body, "codeVerifier");
  const auto refresh = text_member(body, "refreshToken");
  if (!client || *client != kClientId) return error(400, "invalid_client", "unknown client");
  if (!redirect || !code || !verifier || !refresh) {
    return error(400, "invalid_request",
                 "an upgrade needs the redirect, code, verifier and refresh token");
  }
  auto found = authorization_codes_.find(*code);
  // The mirror of the test in authorization_code_exchange: a sign-in code is refused here without
  // being spent.
  if (found == authorization_codes_.end() || found->second.request.upgrading_device.empty()) {
    return error(400, "invalid_grant", "the code is not valid");
  }
  const AuthorizationCode granted = std::move(found->second);
  authorization_codes_.erase(found);
  // A refused code leaves the device's refresh token as it was.
  if (clock_.now_seconds() >= granted.expires_at_seconds ||
      granted.request.redirect_uri != *redirect ||
      pkce_challenge(*verifier) != granted.request.code_challenge) {
    return error(400, "invalid_grant", "the code is not valid");
  }
  // Refers into the local copy, not the map, so it stays valid after the erase above.
  const std::string& device_id = granted.request.upgrading_device;
  TokenFamily& family = families_.at(device_id);
  // Tested before the comparison with the current token, because a spent token also differs from
  // it and would otherwise be reported as invalid_grant. By now the code is spent, so a retry with
  // the right token needs a new approval.
  if (family.spent.contains(*refresh)) {
    return error(400, "refresh_reused", "this refresh token was already used");
  }
  if (family.refresh_token != *refresh || devices_.at(device_id).status != "active") {
    return error(400, "invalid_grant", "the refresh token is not this device's");
  }
  // The same device session goes on: its family expiry stays, its tokens rotate, and it holds
  // the added permissions after its own.
  refresh_tokens_.erase(family.refresh_token);
  // The old token is remembered as spent while the family still holds it; the new one overwrites
  // it below. This record is what makes a later replay answer refresh_reused.
  family.spent.insert(family.refresh_token);
  for (const std::string& scope : granted.request.scopes) {
    if (std::find(family.scopes.begin(), family.scopes.end(), scope) == family.scopes.end()) {
      family.scopes.push_back(scope);
    }
  }
  // Drops every access token of the device before the new one is added, so the previous bearer
  // stops working at once and one with the old permissions does not remain.
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second == device_id; });
  std::string access = "at_" + new_id() + new_id();
  std::replace(access.begin(), access.end(), '-', '_');
  tokens_[access] = device_id;
  family.refresh_token = "rt_" + new_id() + new_id();
  std::replace(family.refresh_token.begin(), family.refresh_token.end(), '-', '_');
  family.refresh_expires_at = text_at(clock_.now_seconds() + 30 * 86'400);
  refresh_tokens_[family.refresh_token] = device_id;
  return json_answer(200, issued_text(device_id));
}

}  // namespace kestrom::fake_service
