// The device-code and browser sign-in flows, the loopback redirect listener they wait on, and
// the exchange that ends each with a stored credential.
//
// Every flow thread holds its attempt (LoginAttempt::step_while_pending) from the last request
// to the service until the outcome is stored, so a cancel either comes first and no credential
// is exchanged, or comes after and finds the attempt finished.
#include "account/sign_in_flows.hpp"

#include <fmt/format.h>

#include <array>

#include "account/secret_library.hpp"
#include "account/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::host {

namespace texts = account_texts;
namespace json = contracts::json;
using json::Value;

namespace {

// Ten minutes, counted on timing_.clock from the moment the flow's thread begins to wait. The
// device poll and the loopback wait both use it, and the service's own "expiresAt" only travels
// into the ticket without changing this deadline.
constexpr std::int64_t kFlowLifetimeMillis = 600'000;
// The loopback wait is not woken through wake_, so this slice bounds how long one accept can hold
// up the check for a stop or the deadline. A longer slice makes the destructor's join slower by as
// much.
constexpr std::chrono::milliseconds kAcceptSlice{100};
// Passed to read_head for each accepted connection. Connections are handled one after another, so
// while one is being read no other is accepted and neither the deadline nor a stop is looked at.
constexpr std::chrono::milliseconds kCallbackReadIdle{5000};
constexpr std::size_t kCallbackReadLimit = 8192;
// A device code of 31 characters makes the whole begin fail, one of 32 passes.
constexpr std::size_t kDeviceCodeShortest = 32;
// 32 bytes are 256 bits, which base64url without padding writes as 43 characters, the shortest
// verifier that PKCE allows. Fewer bytes here would make the verifier too short.
constexpr std::size_t kPkceBytes = 32;

// An absent text still gives a value, so the caller can write the key in every case and the reader
// of the JSON finds a fixed set of members.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

// A missing member, one of another type and an answer that is no object all come back as an empty
// text. Callers cannot tell these apart, so whatever matters has to be checked afterwards, as the
// page and URL checks of the begins do.
std::string member_text(const Value& answer, std::string_view key) {
  const Value* member = answer.is_object() ? answer.find(key) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string();
}

Value scopes_value(std::span<const std::string> scopes) {
  Value::Array list;
  for (const auto& scope : scopes) list.push_back(Value::string(scope));
  return Value::array(std::move(list));
}

// After a 429 the body is a default Value and retry_after holds the header if there was one. With
// any other status the body is the parsed answer and retry_after is empty.
struct AuthAnswer {
  long status = 0;
  Value body;
  std::optional<std::string> retry_after;
};

// One POST under "/auth/" without a bearer token; every status comes back for the caller to
// judge.
Result<AuthAnswer, core::SyncError> auth_post_json(HostedHttpClient& client, std::string_view path,
                                                   const Value& body) {
  core::HostedRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.body = json::to_json(body);
  // The last argument is the bearer token; the permission upgrade passes its access token in the
  // same place.
  auto sent = hosted_request(client, request, std::nullopt);
  // The body can hold a device code, or an authorization code with its verifier. It is wiped
  // before the result is looked at, so none of the returns below has to do it. The dereference is
  // valid because the body was set above.
  secret_text_wipe(*request.body);
  if (!sent) return unexpected(std::move(sent.error().error));
  if (sent->status == 429) {
    // A slow-down may come without a JSON body; only its wait matters.
    AuthAnswer slow_down{429, Value(), std::nullopt};
    if (const auto at = sent->headers.find("retry-after"); at != sent->headers.end()) {
      slow_down.retry_after = at->second;
    }
    return slow_down;
  }
  // This runs for each status except 429, so even a refusal has to carry acceptable JSON.
  // Otherwise the caller gets a protocol error and never sees the status.
  if (auto checked = json::response_json_check(sent->body); !checked) {
    secret_text_wipe(sent->body);
    return unexpected(core::SyncError::protocol(std::move(checked.error())));
  }
  auto value = json::value_from_json(sent->body);
  // The text may contain issued tokens, so it goes as soon as it is parsed and before the parse
  // result is judged, which covers the failure path too.
  secret_text_wipe(sent->body);
  if (!value) {
    return unexpected(core::SyncError::protocol(fmt::format(
        fmt::runtime(texts::kResponseShape), fmt::arg("detail", value.error().display()))));
  }
  return AuthAnswer{sent->status, std::move(*value), std::nullopt};
}

// Each call draws fresh bytes. loopback_prepare calls it twice, so the verifier and the state are
// independent and knowing the state, which travels through the browser, tells nothing about the
// verifier.
std::string random_base64url(contracts::RandomSource& random) {
  std::array<std::uint8_t, kPkceBytes> bytes{};
  random.fill(bytes);
  return base64url_unpadded(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// Optional members are written even when they are absent. A browser ticket, for instance, carries
// its authorizationUrl and has userCode and both verification members filled from empty optionals.
Value attempt_ticket_to_json(const AttemptTicket& ticket, std::string_view id) {
  Value out = Value::object();
  out.set("attemptId", Value::string(std::string(id)));
  out.set("authorizationUrl", text_or_null(ticket.authorization_url));
  out.set("expiresAt", Value::string(ticket.expires_at));
  out.set("mode", Value::string(ticket.mode));
  out.set("userCode", text_or_null(ticket.user_code));
  out.set("verificationUri", text_or_null(ticket.verification_uri));
  out.set("verificationUriComplete", text_or_null(ticket.verification_uri_complete));
  return out;
}

// An answer {"error":{"code":"access_denied"}} gives "access_denied", while
// {"error":"access_denied"} gives "invalid_response", because the error has to be an object. The
// result is not empty unless the service sent an empty code.
std::string auth_error_code(const Value& answer) {
  const Value* error = answer.is_object() ? answer.find("error") : nullptr;
  const Value* code = error != nullptr && error->is_object() ? error->find("code") : nullptr;
  return code != nullptr && code->is_string() ? std::string(code->as_string())
                                              : std::string(texts::kInvalidResponseCode);
}

// The random source is kept by reference and has to outlive this object.
SignInFlows::SignInFlows(std::shared_ptr<HostCredentials> credentials,
                         contracts::RandomSource& random, SignInTiming timing)
    : credentials_(std::move(credentials)), random_(random), timing_(std::move(timing)) {
  // Settled once here, because the deadline checks use the clock without testing it for null.
  if (timing_.clock == nullptr) timing_.clock = &contracts::system_clock();
}

// The flag is set under the mutex so that a thread about to sleep in flow_sleep cannot miss the
// notification. The lock is released before the joins, since the flow threads take the same mutex
// to see the flag. A thread in the middle of a request finishes it first, so the join lasts that
// long. flows_ is walked without the lock, so no begin may still be running.
SignInFlows::~SignInFlows() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& flow : flows_) flow.thread.join();
}

// Takes mutex_ itself, so it must not be called with the mutex held: std::mutex is not recursive.
bool SignInFlows::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool SignInFlows::flow_sleep(std::chrono::milliseconds wait) {
  // A sleep supplied through the timing replaces the condition variable. wake_ does not cut it
  // short, so a stop is noticed only after it returns.
  if (timing_.sleep) {
    timing_.sleep(wait);
    return !stopping();
  }
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and also a stop set before the wait began, in which
  // case the wait returns at once.
  wake_.wait_for(lock, wait, [this] { return stopping_; });
  return !stopping_;
}

// Ended threads are collected when the next flow starts or in the destructor, not when they end.
// The mutex stays held while the new thread is created, so that thread can block for a moment in
// its first flow_sleep until its entry is in the list.
void SignInFlows::thread_start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  // Threads that have ended are joined here, so the list holds only live ones.
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (it->done->load()) {
      // done is the last thing the thread's function sets, so this join waits for no more than the
      // thread's exit, even though mutex_ is held.
      it->thread.join();
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared between the list entry and the thread, so it stays valid for whichever of
  // them lasts longer.
  auto done = std::make_shared<std::atomic<bool>>(false);
  flows_.push_back(Flow{std::thread([body = std::move(body), done] {
                          // An exception that left the body would end the whole process, because
                          // it would leave a std::thread function. Failures therefore have to
                          // reach the attempt as outcomes.
                          body();
                          done->store(true);
                        }),
                        done});
}

// ---- token exchange -------------------------------------------------------------------------

LoginOutcome SignInFlows::issued_credentials_finish(const Value& answer,
                                                    std::span<const std::string> scopes) {
  // Both sign-in flows end here, with the 200 answer of their token request. An answer that does
  // not have the form of an issued credential fails before the credential store is touched.
  auto issued = issued_from_value(answer);
  if (!issued) {
    return LoginOutcome::failed(std::string(texts::kInvalidResponseCode),
                                std::string(texts::kNotVerified));
  }
  const std::string device_id = issued->device_id;
  // The credentials are stored in the session's store if one has come since it was last asked.
  secret_service_no_bus_forget();
  // Both tokens are wiped after this call whether or not it succeeded, so the failure return below
  // needs no cleanup of its own.
  auto identity = credentials_->sign_in_complete(*issued, scopes);
  secret_text_wipe(issued->access_token);
  secret_text_wipe(issued->refresh_token);
  if (!identity) {
    return LoginOutcome::failed(core::sync_error_code(identity.error()),
                                core::sync_error_text(identity.error()));
  }
  LoginOutcome outcome;
  outcome.state = LoginOutcome::State::Complete;
  outcome.account = std::move(*identity);
  outcome.device_id = device_id;
  return outcome;
}

// The verifier shows the service that the exchange comes from the party that sent the challenge at
// the begin, and the redirect URI is the same string that was announced there. It runs inside the
// attempt's step, so its result becomes the outcome directly.
LoginOutcome SignInFlows::authorization_code_exchange(const Loopback& loopback,
                                                      const std::string& code,
                                                      std::span<const std::string> scopes) {
  Value body = Value::object();
  body.set("clientId", Value::string(std::string(credentials_->client_id())));
  body.set("code", Value::string(code));
  body.set("codeVerifier", Value::string(loopback.verifier));
  body.set("redirectUri", Value::string(loopback.redirect_uri));
  auto answer = auth_post_json(credentials_->client(), texts::kTokenPath, body);
  if (!answer) {
    // Each failure of auth_post_json, an unreadable body as well as a lost connection, ends under
    // this one code; the detail in the message tells them apart.
    return LoginOutcome::failed(
        std::string(texts::kTransportCode),
        fmt::format(fmt::runtime(texts::kExchangeFailed),
                    fmt::arg("detail", core::sync_error_display(answer.error()))));
  }
  // The exchange is tried once. Any status but 200, a 429 included, ends the attempt, unlike the
  // device poll, which waits and asks again.
  if (answer->status != 200) {
    return LoginOutcome::failed(auth_error_code(answer->body),
                                std::string(texts::kCodeNotAccepted));
  }
  return issued_credentials_finish(answer->body, scopes);
}

// ---- device code ----------------------------------------------------------------------------

Result<AttemptTicket, core::SyncError> SignInFlows::handle_auth_login_device_code(
    std::string_view device_name, std::shared_ptr<LoginAttempt> attempt) {
  // This flow takes no scopes from its caller: it asks for the standard ones, and device_code_poll
  // builds the same list again to complete the sign-in with.
  std::vector<std::string> scopes(kStandardScopes.begin(), kStandardScopes.end());
  Value body = Value::object();
  body.set("clientId", Value::string(std::string(credentials_->client_id())));
  body.set("deviceName", Value::string(std::string(device_name)));
  body.set("scopes", scopes_value(scopes));
  KESTROM_TRY_ASSIGN(AuthAnswer answer,
                     auth_post_json(credentials_->client(), texts::kDeviceRequestsPath, body));
  // Up to here no thread exists, so a refusal only has to return its error and the caller's
  // attempt is left untouched.
  if (answer.status != 201) {
    return unexpected(core::SyncError::protocol(fmt::format(
        fmt::runtime(texts::kDeviceRefused), fmt::arg("code", auth_error_code(answer.body)))));
  }
  std::string device_code = member_text(answer.body, "deviceCode");
  const std::string user_code = member_text(answer.body, "userCode");
  const std::string page = member_text(answer.body, "verificationUri");
  const std::string page_with_code = member_text(answer.body, "verificationUriComplete");
  const std::string expected_page = credentials_->issuer() + std::string(texts::kDevicePage);
  const bool on_issuer = device_user_code_valid(user_code) && page == expected_page &&
                         page_with_code == page + std::string(texts::kCodeQuery) + user_code &&
                         device_code.size() >= kDeviceCodeShortest;
  if (!on_issuer) {
    // On refusal the code is wiped here; on success it moves into the thread, which wipes it when
    // the poll ends.
    secret_text_wipe(device_code);
    return unexpected(core::SyncError::protocol(std::string(texts::kDeviceNotOnIssuer)));
  }
  // A missing interval reaches device_poll_interval as a null pointer.
  const std::uint32_t interval =
      device_poll_interval(answer.body.is_object() ? answer.body.find("interval") : nullptr);
  // Started only after every check has passed, so a begin that fails leaves no thread behind. The
  // lambda is mutable because it moves its captures into the poll, and it can therefore run just
  // once.
  thread_start([this, device_code = std::move(device_code), attempt, interval]() mutable {
    device_code_poll(std::move(device_code), std::move(attempt), interval);
  });
  AttemptTicket ticket;
  ticket.mode = std::string(texts::kModeDevice);
  ticket.verification_uri = page;
  ticket.verification_uri_complete = page_with_code;
  ticket.user_code = user_code;
  ticket.expires_at = member_text(answer.body, "expiresAt");
  return ticket;
}

// Each round sleeps, checks the deadline and then asks once inside the attempt's step. With an
// interval of 5 the requests go at about 5, 10 and 15 seconds, plus the time each one takes.
void SignInFlows::device_code_poll(std::string device_code, std::shared_ptr<LoginAttempt> attempt,
                                   std::uint32_t interval) {
  const std::int64_t deadline = timing_.clock->now_millis() + kFlowLifetimeMillis;
  std::uint32_t next_wait = interval;
  const std::vector<std::string> scopes(kStandardScopes.begin(), kStandardScopes.end());
  for (;;) {
    // The first poll goes one interval after the start.
    if (!flow_sleep(std::chrono::seconds(next_wait))) break;
    // Checked after the sleep and before the request, so a long wait cannot lead to a poll past
    // the deadline. The outcome is published directly because no step is running at this point.
    if (timing_.clock->now_millis() > deadline) {
      attempt->login_outcome_publish(LoginOutcome::failed(std::string(texts::kExpiredTokenCode),
                                                          std::string(texts::kCodeExpired)));
      break;
    }
    // A longer wait asked for by a 429 holds for one round; the next falls back to the interval
    // unless the service asks again.
    next_wait = interval;
    // An empty result from the step means keep polling. Each path that returns an outcome sets
    // this first, so the loop ends after it whatever step_while_pending reports.
    bool finished = false;
    const bool pending = attempt->step_while_pending([&]() -> std::optional<LoginOutcome> {
      Value body = Value::object();
      body.set("clientId", Value::string(std::string(credentials_->client_id())));
      body.set("deviceCode", Value::string(device_code));
      auto answer = auth_post_json(credentials_->client(), texts::kDeviceTokenPath, body);
      if (!answer) {
        // A network outage is waited out until the deadline.
        if (answer.error().kind() == core::SyncError::Kind::Transport) return std::nullopt;
        // Only transport failures are waited out. A protocol error, such as an answer that is not
        // JSON, ends the attempt at once.
        finished = true;
        return LoginOutcome::failed(core::sync_error_code(answer.error()),
                                    core::sync_error_text(answer.error()));
      }
      if (answer->status == 200) {
        // Set before the credential is stored: the service has issued it, so a failure to store it
        // ends the attempt too and is not followed by another poll.
        finished = true;
        return issued_credentials_finish(answer->body, scopes);
      }
      if (answer->status == 429) {
        next_wait = device_retry_after_wait(answer->retry_after, interval);
        return std::nullopt;
      }
      // From here the error code decides and not the status. "authorization_pending" keeps the
      // usual interval, and any code not named below ends the attempt with the general text.
      const std::string code = auth_error_code(answer->body);
      if (code == texts::kAuthorizationPending) return std::nullopt;
      finished = true;
      if (code == texts::kAccessDeniedCode) {
        return LoginOutcome::failed(code, std::string(texts::kDeclined));
      }
      if (code == texts::kExpiredTokenCode) {
        return LoginOutcome::failed(code, std::string(texts::kCodeExpired));
      }
      return LoginOutcome::failed(code, std::string(texts::kSignInFailed));
    });
    if (!pending || finished) break;
  }
  // Every way out of the loop is a break, so this line is reached on success, failure, cancel and
  // stop alike.
  secret_text_wipe(device_code);
}

// ---- browser --------------------------------------------------------------------------------

Result<SignInFlows::Loopback, core::SyncError> SignInFlows::loopback_prepare() {
  // The listener comes first because the redirect URI needs its port, and because it then accepts
  // connections before the browser can be sent back to it.
  auto listener = platform::tcp_listen_loopback();
  if (!listener) {
    return unexpected(core::SyncError::transport(fmt::format(
        fmt::runtime(texts::kLoopbackBind), fmt::arg("detail", listener.error().message))));
  }
  Loopback loopback;
  // The port is read before the listener is moved into the result; after the move the local one
  // can no longer be asked.
  loopback.redirect_uri =
      fmt::format(fmt::runtime(texts::kRedirectUri), fmt::arg("port", listener->port()));
  loopback.listener = std::move(*listener);
  // The verifier stays in this process until the code is exchanged and only its challenge goes out
  // with the begin. The state goes out too and is what a callback is checked against.
  loopback.verifier = random_base64url(random_);
  loopback.state = random_base64url(random_);
  loopback.challenge = pkce_challenge_s256(loopback.verifier);
  return loopback;
}

// Serves connections one by one until one of them carries a code or a refusal. The deadline, a
// stop and a failing accept end it with a failed outcome for the caller to publish.
Result<std::string, LoginOutcome> SignInFlows::loopback_callback_wait(
    platform::TcpListener& listener, const std::string& state, AppReturn app) {
  const std::int64_t deadline = timing_.clock->now_millis() + kFlowLifetimeMillis;
  for (;;) {
    // A stop of the flows is reported in the same way as the deadline. The time is counted from
    // the call, not from the begin's request.
    if (timing_.clock->now_millis() > deadline || stopping()) {
      return unexpected(LoginOutcome::failed(std::string(texts::kExpiredCode),
                                             std::string(texts::kSignInExpired)));
    }
    auto accepted = listener.accept_within(kAcceptSlice);
    if (!accepted) {
      return unexpected(
          LoginOutcome::failed(std::string(texts::kLocalFailureCode), accepted.error().message));
    }
    // An empty result means that nobody connected within the slice.
    if (!*accepted) continue;
    platform::TcpConnection connection = std::move(**accepted);
    const std::string request = connection.read_head(kCallbackReadLimit, kCallbackReadIdle);
    // The reply is written before the caller exchanges the code, so the page in the browser cannot
    // show whether the exchange worked. Its write result is ignored, because a code that has
    // arrived is good even if the browser closed early.
    LoopbackAnswer answer = loopback_request_answer(request, state, credentials_->issuer(), app);
    (void)connection.write_all(answer.reply);
    switch (answer.kind) {
      case LoopbackAnswer::Kind::KeepWaiting:
        // This continues the outer loop: a request that is not the expected callback gets its
        // reply and the listener goes on waiting, so it does not use up the attempt.
        continue;
      case LoopbackAnswer::Kind::Code:
        return std::move(answer.code);
      case LoopbackAnswer::Kind::Refused:
        return unexpected(LoginOutcome::failed(std::string(texts::kAccessDeniedCode),
                                               std::string(texts::kDeclined)));
    }
  }
}

Result<AttemptTicket, core::SyncError> SignInFlows::handle_auth_login_browser(
    std::string_view device_name, std::shared_ptr<LoginAttempt> attempt,
    std::vector<std::string> scopes, AppReturn app) {
  // The listener has to exist before the request, since its port is part of the redirect URI sent
  // in the body.
  KESTROM_TRY_ASSIGN(Loopback loopback, loopback_prepare());
  Value body = Value::object();
  body.set("clientId", Value::string(std::string(credentials_->client_id())));
  // The challenge goes out here while the verifier is held back for the exchange. The method named
  // next has to match the way pkce_challenge_s256 computes it.
  body.set("codeChallenge", Value::string(loopback.challenge));
  body.set("codeChallengeMethod", Value::string(std::string(texts::kCodeChallengeMethod)));
  body.set("deviceName", Value::string(std::string(device_name)));
  body.set("redirectUri", Value::string(loopback.redirect_uri));
  body.set("scopes", scopes_value(scopes));
  body.set("state", Value::string(loopback.state));
  // A failure from here on drops the listener with `loopback`.
  KESTROM_TRY_ASSIGN(AuthAnswer answer,
                     auth_post_json(credentials_->client(), texts::kSignInRequestsPath, body));
  if (answer.status != 201) {
    return unexpected(core::SyncError::protocol(fmt::format(
        fmt::runtime(texts::kSignInRefused), fmt::arg("code", auth_error_code(answer.body)))));
  }
  const std::string url = member_text(answer.body, "authorizationUrl");
  // The caller gets this URL to open in a browser, so it is checked against the issuer before a
  // thread starts or a ticket is made. A missing URL is an empty text here.
  if (!sign_in_authorization_url_valid(url, credentials_->issuer())) {
    return unexpected(core::SyncError::protocol(std::string(texts::kAuthorizationNotOnIssuer)));
  }
  // std::function needs a body that can be copied, and a shared pointer allows that whatever the
  // listener permits. It also keeps the Loopback alive until the thread is done with it.
  auto shared = std::make_shared<Loopback>(std::move(loopback));
  // Capturing this is valid because the destructor joins the thread. The scopes are captured by
  // value, and the span that browser_login_finish receives views that copy.
  thread_start([this, shared, attempt, scopes = std::move(scopes), app] {
    browser_login_finish(*shared, *attempt, scopes, app);
  });
  AttemptTicket ticket;
  ticket.mode = std::string(texts::kModeBrowser);
  ticket.authorization_url = url;
  ticket.expires_at = member_text(answer.body, "expiresAt");
  return ticket;
}

void SignInFlows::browser_login_finish(Loopback& loopback, LoginAttempt& attempt,
                                       std::span<const std::string> scopes, AppReturn app) {
  // This wait happens outside the attempt's step, so it does not hold the attempt while the user
  // is still in the browser.
  auto code = loopback_callback_wait(loopback.listener, loopback.state, app);
  if (!code) {
    attempt.login_outcome_publish(std::move(code.error()));
    return;
  }
  // A cancelled attempt discards the code without a request.
  attempt.step_while_pending(
      [&] { return std::optional(authorization_code_exchange(loopback, *code, scopes)); });
  // Reached whether the exchange ran or the step was skipped, so a discarded code is wiped as
  // well.
  secret_text_wipe(*code);
}

// ---- permission upgrade ---------------------------------------------------------------------

Result<AttemptTicket, core::SyncError> SignInFlows::handle_auth_upgrade_begin(
    std::shared_ptr<LoginAttempt> attempt, std::vector<std::string> added) {
  // Without a signed-in device the begin fails here, before a port is opened or a request is sent.
  auto session = credentials_->signed_in_credentials();
  if (!session) return unexpected(core::SyncError::sign_in_required());
  KESTROM_TRY_ASSIGN(Loopback loopback, loopback_prepare());
  Value body = Value::object();
  body.set("clientId", Value::string(std::string(credentials_->client_id())));
  body.set("codeChallenge", Value::string(loopback.challenge));
  body.set("codeChallengeMethod", Value::string(std::string(texts::kCodeChallengeMethod)));
  body.set("redirectUri", Value::string(loopback.redirect_uri));
  // Only the scopes to be added are named, and no device name is sent, because the bearer token
  // already stands for the device.
  body.set("scopes", scopes_value(added));
  body.set("state", Value::string(loopback.state));
  // auth_post_json is not used, because this request needs the access token and the repeat after a
  // 401.
  core::HostedRequest request;
  request.method = "POST";
  request.path = std::string(texts::kUpgradeRequestsPath);
  request.body = json::to_json(body);
  auto sent = hosted_request(credentials_->client(), request, session->access_token);
  if (sent && sent->status == 401) {
    // Once more with a rotated token; the second answer is taken whatever it is.
    KESTROM_TRY_ASSIGN(core::ServiceCredentials rotated,
                       credentials_->credentials_refresh(
                           core::AccountIdentity{session->account, session->device}));
    sent = hosted_request(credentials_->client(), request, rotated.access_token);
    secret_text_wipe(rotated.access_token);
  }
  // Neither request needs the token any more, so it goes before the answer is judged and the
  // returns below need no cleanup for it.
  secret_text_wipe(session->access_token);
  if (!sent) return unexpected(std::move(sent.error().error));
  // The body is checked before the status, so a refusal without valid JSON is reported as a
  // protocol error about the body and not as a refused upgrade.
  if (auto checked = json::response_json_check(sent->body); !checked) {
    return unexpected(core::SyncError::protocol(std::move(checked.error())));
  }
  auto answer = json::value_from_json(sent->body);
  if (!answer) {
    return unexpected(core::SyncError::protocol(fmt::format(
        fmt::runtime(texts::kResponseShape), fmt::arg("detail", answer.error().display()))));
  }
  if (sent->status != 201) {
    return unexpected(core::SyncError::protocol(fmt::format(
        fmt::runtime(texts::kUpgradeRefused), fmt::arg("code", auth_error_code(*answer)))));
  }
  const std::string url = member_text(*answer, "authorizationUrl");
  // The sign-in's whole rule: an unchecked tail could send the browser anywhere under the
  // issuer's prefix.
  if (!upgrade_authorization_url_valid(url, credentials_->issuer())) {
    return unexpected(core::SyncError::protocol(std::string(texts::kAuthorizationNotOnIssuer)));
  }
  auto shared = std::make_shared<Loopback>(std::move(loopback));
  // The device stays the same through an upgrade, so its id is taken from the session now and
  // reported in the outcome later.
  const std::string device_id = session->device;
  thread_start([this, shared, attempt, added = std::move(added), device_id] {
    upgrade_login_finish(*shared, *attempt, added, device_id);
  });
  AttemptTicket ticket;
  ticket.mode = std::string(texts::kModeUpgrade);
  ticket.authorization_url = url;
  ticket.expires_at = member_text(*answer, "expiresAt");
  return ticket;
}

// Waits like the browser sign-in, but leaves the exchange and the update of the stored credential
// to permission_upgrade_complete, which gets the verifier and the redirect URI of this same begin.
void SignInFlows::upgrade_login_finish(Loopback& loopback, LoginAttempt& attempt,
                                       std::span<const std::string> added,
                                       const std::string& device_id) {
  auto code = loopback_callback_wait(loopback.listener, loopback.state, AppReturn::Browser);
  if (!code) {
    attempt.login_outcome_publish(std::move(code.error()));
    return;
  }
  // Both the exchange and its result stay within one step, so a cancel that came first means that
  // no permission is requested with this code.
  attempt.step_while_pending([&] {
    auto identity = credentials_->permission_upgrade_complete(*code, loopback.verifier,
                                                              loopback.redirect_uri, added);
    if (!identity) {
      return std::optional(LoginOutcome::failed(core::sync_error_code(identity.error()),
                                                core::sync_error_text(identity.error())));
    }
    LoginOutcome outcome;
    outcome.state = LoginOutcome::State::Complete;
    outcome.account = std::move(*identity);
    outcome.device_id = device_id;
    return std::optional(std::move(outcome));
  });
  // The code is wiped even when the step did not run.
  secret_text_wipe(*code);
}

}  // namespace kestrom::host
