/*
 * Runs one account sign-in or permission upgrade against the host and turns the outcome into the
 * command's text. run_sign_in begins an attempt, prints where to approve it, then polls the host
 * with the attempt's id until the state is no longer pending. Ctrl-C only sets a flag from the
 * signal handler; the loop reads that flag between polls and hands over to cancel_attempt. A
 * finished reply passes through completed_text for its wording and is returned beside that text.
 */
#include "account/sign_in.hpp"

#include <fmt/format.h>

#include <atomic>

#include "account/texts.hpp"
#include "everyday/library_view.hpp"
#include "host/host_client.hpp"
#include "kestrom/platform/process.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace texts = account_texts;
using contracts::json::Value;
using core::LibraryError;

// Written from a signal handler, so the handler does no more than store to this atomic. Once true
// it stays true for the rest of the process.
std::atomic<bool> g_sign_in_stop{false};
void sign_in_stop_signal() { g_sign_in_stop.store(true); }

// Ctrl-C is caught for exactly the wait: the default action comes back on every way out, so a
// later prompt or stream can still be ended with Ctrl-C.
class StopSignalsCaught {
 public:
  StopSignalsCaught() { platform::stop_signals_install(&sign_in_stop_signal); }
  ~StopSignalsCaught() { platform::stop_signals_restore_default(); }
  // A copy would restore the default action when it is destroyed, while the first object still
  // counts on the handler.
  StopSignalsCaught(const StopSignalsCaught&) = delete;
  StopSignalsCaught& operator=(const StopSignalsCaught&) = delete;
};

// True only if the opener was started and exited with 0. On false the caller asks the person to
// open the address by hand, so a failure here does not end the sign-in.
bool browser_opened(lifecycle::CommandRunner& runner, const std::string& url) {
  // One argument vector, no shell: the address cannot become a command.
  auto opened = runner.run(texts::kBrowserOpener, {url});
  return opened && opened->code == 0;
}

// Takes the object that directly holds "account": the wait reply itself, or the "result" inside a
// cancel reply.
std::string name_of(const Value& holder) {
  return member_text(json_member(holder, "account"), "displayName")
      .value_or(std::string(texts::kYourAccount));
}

std::string completed_text(const SignInRequest& request, const Value& reply) {
  const std::string name = name_of(reply);
  std::string text;
  if (!request.upgrade_scope) {
    text = fmt::format(fmt::runtime(texts::kSignedIn), fmt::arg("name", name));
  } else if (*request.upgrade_scope == "groupEditing") {
    text = fmt::format(fmt::runtime(texts::kGroupEditingAllowed), fmt::arg("name", name));
  } else {
    // Every upgrade scope other than "groupEditing" gets the publishing text, so a new scope needs
    // its own branch above.
    text = fmt::format(fmt::runtime(texts::kPublishingAdded), fmt::arg("name", name));
  }
  // The recovery hint is left out only for a plain sign-in whose next steps will name it. An
  // upgrade still shows it, even with next_steps_follow set.
  const bool next_steps_name_it = !request.upgrade_scope && request.next_steps_follow;
  if (member_is_true(reply, "deviceRecoveryRequired") && !next_steps_name_it) {
    text += texts::kRecoveryFromEarlierSignIn;
  }
  return text;
}

Value attempt_params(const std::string& attempt) {
  Value params = Value::object();
  params.set("attemptId", Value::string(attempt));
  return params;
}

// The approval may reach the host before the cancel does. Then "cancelled" is not true, and the
// sign-in that did complete is reported as a success; a real cancel comes back as an error.
Result<CommandOutput, LibraryError> cancel_attempt(HostClient& client, const std::string& attempt) {
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "auth.login.cancel", attempt_params(attempt)));
  if (member_is_true(reply, "cancelled")) {
    return unexpected(LibraryError::sign_in(std::string(texts::kSignInCancelled)));
  }
  const Value& result = json_member(reply, "result");
  std::string text =
      fmt::format(fmt::runtime(texts::kCompletedBeforeCancel), fmt::arg("name", name_of(result)));
  return CommandOutput{std::move(text), result};
}

}  // namespace

bool sign_in_stop_requested() { return g_sign_in_stop.load(); }

Result<CommandOutput, LibraryError> run_sign_in(HostClient& client, const SignInRequest& request,
                                                lifecycle::CommandRunner& runner) {
  // Declared before the first host call, so the handler covers the begin request too and is
  // removed on each return below.
  const StopSignalsCaught caught;
  Value params = Value::object();
  // An upgrade goes through the browser even when the request asks for a device code.
  const bool device = request.mode == ApprovalMode::DeviceCode && !request.upgrade_scope;
  Value begun;
  if (request.upgrade_scope) {
    params.set("grant", Value::string(*request.upgrade_scope));
    KESTROM_TRY_ASSIGN(begun, host_call(client, "auth.upgrade.begin", std::move(params)));
  } else {
    params.set("mode", Value::string(device ? "device" : "browser"));
    params.set("deviceName", Value::string(request.device_name));
    params.set("grant", Value::string(request.publishing ? "publishing" : "standard"));
    KESTROM_TRY_ASSIGN(begun, host_call(client, "auth.login.begin", std::move(params)));
  }
  const std::string attempt = member_text(begun, "attemptId").value_or("");
  if (!request.upgrade_scope) {
    eprint_line(
        fmt::format(fmt::runtime(texts::kConnecting), fmt::arg("device", request.device_name)),
        TextStyle::Plain);
  }
  if (device) {
    eprint_line(fmt::format(fmt::runtime(texts::kDeviceCodeOpen),
                            fmt::arg("uri", member_text(begun, "verificationUri").value_or("")),
                            fmt::arg("code", member_text(begun, "userCode").value_or(""))),
                TextStyle::Plain);
    eprint_line(
        fmt::format(fmt::runtime(texts::kDirectLink),
                    fmt::arg("uri", member_text(begun, "verificationUriComplete").value_or(""))),
        TextStyle::Plain);
  } else {
    const std::string url = member_text(begun, "authorizationUrl").value_or("");
    // With DoNotOpen the opener is not run at all. The address is printed in both cases, since a
    // successful exit does not prove that a page appeared.
    const bool opened = request.browser == BrowserOpening::Open && browser_opened(runner, url);
    eprint_line(opened ? texts::kBrowserOpened : texts::kOpenThisAddress, TextStyle::Plain);
    eprint_line(url, TextStyle::Plain);
  }
  eprint_line(texts::kWaiting, TextStyle::Plain);

  for (;;) {
    // Checked before each slice, so a Ctrl-C during a wait takes effect once that call has
    // returned.
    if (sign_in_stop_requested()) return cancel_attempt(client, attempt);
    Value wait = attempt_params(attempt);
    wait.set("timeoutSeconds", Value::unsigned_integer(2));
    auto reply = host_call(client, "auth.login.wait", std::move(wait));
    // The attempt is cancelled as a best effort, and the result of that call is dropped so that
    // the person sees the error of the wait itself.
    if (!reply) {
      (void)host_call(client, "auth.login.cancel", attempt_params(attempt));
      return unexpected(std::move(reply.error()));
    }
    const auto state = member_text(*reply, "state");
    if (state == "pending") continue;
    if (state == "complete") {
      // The text must be built before the reply is moved into the output.
      std::string text = completed_text(request, *reply);
      return CommandOutput{std::move(text), std::move(*reply)};
    }
    // Reached for any other state and also for a reply without one, because an empty optional
    // equals neither string.
    return unexpected(LibraryError::sign_in(
        member_text(*reply, "message").value_or(std::string(texts::kSignInFailed))));
  }
}

}  // namespace kestrom::cli
