// Sign-in through the browser: the host begins an attempt, the desktop opens its authorization
// page and waits for it in the background with long polls, and announces how it ended.
#include <chrono>

#include "core/commands.hpp"
#include "core/engine_launch.hpp"
#include "core/error_text.hpp"
#include "core/text.hpp"
#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

using namespace std::chrono_literals;

// Tested between polls, not during one: a poll begun just before 300 seconds may still run to its
// own 40-second deadline.
constexpr auto kSignInBudget = 300s;
constexpr std::uint64_t kWaitHoldSeconds = 30;
// Must stay above the hold time. The 10 seconds of slack let a host that answers "pending" at the
// end of its 30-second hold get through before the call is given up as a transport error.
constexpr auto kWaitReplyDeadline = 40s;
constexpr std::size_t kDeviceNameLimit = 100;

// The defaults are the timed-out result, so leaving the wait loop without assigning an outcome
// reports a timeout. A missing message is sent as null.
struct WaitOutcome {
  std::string state = "failed";
  std::optional<std::string> message = std::string(texts::kSignInTimedOut);
};

// Order decides: "complete" wins over any code, and a cancelled attempt carries no message because
// it is not an error. A reply with neither a known state nor a non-empty code becomes a general
// failure.
WaitOutcome sign_in_outcome_of_reply(const Json& reply) {
  const auto state = reply.string_at("state");
  if (state == std::optional<std::string>("complete")) return WaitOutcome{"complete", std::nullopt};
  const auto code = reply.string_at("code");
  if (code == std::optional<std::string>("cancelled"))
    return WaitOutcome{"cancelled", std::nullopt};
  if (code && !code->empty()) {
    return WaitOutcome{"failed", engine_error_text(*code, reply.string_at("message").value_or(""))};
  }
  return WaitOutcome{"failed", std::string(texts::kSignInDidNotFinish)};
}

// Runs as a background job and blocks it for the length of the attempt. Every way out of the loop
// goes on to the clean-up and both events below.
void sign_in_wait(AppState& state, AppHandle& app, const HostConnectionSettings& settings,
                  const std::string& attempt_id) {
  const auto deadline = std::chrono::steady_clock::now() + kSignInBudget;
  WaitOutcome outcome;
  while (std::chrono::steady_clock::now() < deadline) {
    // Connects anew for each poll, so an engine that went away between two polls can be started
    // again.
    auto connection = engine_connect_or_start(settings, EngineStart::Allowed, state.launcher);
    // An engine that cannot be reached ends the wait at once, as timed out.
    if (!connection) break;
    Json params = Json::object();
    params.set("attemptId", Json::string(attempt_id));
    params.set("timeoutSeconds", Json::unsigned_integer(kWaitHoldSeconds));
    auto reply = engine_call(*connection, "auth.login.wait", std::move(params), kWaitReplyDeadline);
    if (!reply) {
      outcome = WaitOutcome{"failed", transport_error_text(reply.error())};
      break;
    }
    // Pending: the host held the request; ask again at once.
    if (reply->string_at("state") == std::optional<std::string>("pending")) continue;
    outcome = sign_in_outcome_of_reply(*reply);
    break;
  }
  {
    // Cleared before the events go out, so a listener that reacts by cancelling finds no attempt
    // and sends no request for a finished one.
    const std::lock_guard guard(state.sign_in_lock);
    // A newer attempt is left alone.
    if (state.sign_in_attempt == attempt_id) state.sign_in_attempt.reset();
  }
  // Keys in the payload's own order, not byte order.
  const std::string payload_text =
      "{\"attemptId\":" + json_write(Json::string(attempt_id)) +
      ",\"state\":" + json_write(Json::string(outcome.state)) + ",\"message\":" +
      (outcome.message ? json_write(Json::string(*outcome.message)) : std::string("null")) + "}";
  // Sent for success, failure and cancellation alike, and also for an attempt that a newer one has
  // replaced; the attemptId lets the listener tell them apart.
  app.emit(texts::kEventSignInFinished, payload_text);
  Json updated = Json::object();
  updated.set("reason", Json::string(std::string(texts::kReasonSignIn)));
  app.emit(texts::kEventUpdated, json_write(updated));
}

}  // namespace

// A blank variable does not end the search: COMPUTERNAME "  " with HOSTNAME " lab-3 " gives
// "lab-3".
std::string desktop_device_name(const os::Environment& environment) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = environment ? environment(name) : std::nullopt;
    if (!value) continue;
    const std::string trimmed = unicode_trim(*value);
    if (trimmed.empty()) continue;
    auto scalars = utf8_scalars(trimmed);
    // Scalar values, not bytes: the host counts characters.
    if (scalars.size() > kDeviceNameLimit) scalars.resize(kDeviceNameLimit);
    return utf8_from_scalars(scalars);
  }
  return std::string(texts::kFallbackDeviceName);
}

// Begins the attempt, opens the page, records the attempt, then starts the wait. It returns
// without waiting for the person to finish; the result arrives later as an event.
CommandResult sign_in_start(AppContext& context) {
  AppState& state = context.state;
  const HostConnectionSettings settings = state.host_settings;
  const std::string device = desktop_device_name(state.environment);
  auto outcome = state.jobs.run_blocking([&]() -> Result<Json, EngineClientError> {
    KESTROM_TRY_ASSIGN(auto connection,
                       engine_connect_or_start(settings, EngineStart::Allowed, state.launcher));
    Json params = Json::object();
    params.set("deviceName", Json::string(device));
    params.set("mode", Json::string("browser"));
    params.set("returnToApp", Json::boolean(false));
    return engine_call(connection, "auth.login.begin", std::move(params), kRequestDeadline);
  });
  // The result is nested: the outer level fails when the job itself gave no result, the inner one
  // when the engine call failed.
  if (!outcome) return unexpected(std::string(texts::kCouldNotReachEngine));
  if (!*outcome) return unexpected(transport_error_text(outcome->error()));
  const Json& reply = **outcome;
  const auto attempt_id = reply.string_at("attemptId");
  if (!attempt_id) return unexpected(std::string(texts::kCouldNotStartSignIn));
  // Optional: without an address no page is opened, yet the wait still starts and the answer
  // carries null.
  const auto address = reply.string_at("authorizationUrl");
  if (address) {
    // A refused address leaves no attempt behind: nothing recorded, nothing waited for.
    if (auto opened = browser_open(state, *address); !opened) return unexpected(opened.error());
  }
  {
    // Recorded before the job starts. In the other order a wait that ended quickly would find
    // nothing to clear, and the finished attempt would then be recorded as the current one.
    const std::lock_guard guard(state.sign_in_lock);
    state.sign_in_attempt = *attempt_id;
  }
  AppHandle& app = context.app;
  // The job outlives this call, so the settings and id are copied into it. state and app are held
  // by reference and must live until the job ends.
  state.jobs.start(
      [&state, &app, settings, id = *attempt_id] { sign_in_wait(state, app, settings, id); });
  return "{\"attemptId\":" + json_write(Json::string(*attempt_id)) + ",\"authorizationUrl\":" +
         (address ? json_write(Json::string(*address)) : std::string("null")) + "}";
}

CommandResult sign_in_cancel(AppState& state) {
  std::optional<std::string> attempt;
  {
    const std::lock_guard guard(state.sign_in_lock);
    // Taking the attempt out under the lock means a second cancel finds none and answers "false"
    // without a request. It stays forgotten even if the call below fails. The lock is released
    // before the engine is contacted, which may take long.
    attempt.swap(state.sign_in_attempt);
  }
  if (!attempt) return std::string("false");
  const HostConnectionSettings settings = state.host_settings;
  auto outcome = state.jobs.run_blocking([&]() -> Result<Json, EngineClientError> {
    KESTROM_TRY_ASSIGN(auto connection,
                       engine_connect_or_start(settings, EngineStart::Allowed, state.launcher));
    Json params = Json::object();
    params.set("attemptId", Json::string(*attempt));
    return engine_call(connection, "auth.login.cancel", std::move(params), kRequestDeadline);
  });
  if (!outcome) return unexpected(std::string(texts::kCouldNotReachEngine));
  if (!*outcome) return unexpected(transport_error_text(outcome->error()));
  const Json* cancelled = (*outcome)->find("cancelled");
  // Only an explicit boolean false counts as refused; a missing or differently typed "cancelled"
  // is answered as "true".
  const bool refused = cancelled != nullptr && cancelled->is_bool() && !cancelled->as_bool();
  return std::string(refused ? "false" : "true");
}

}  // namespace kestrom::desktop
