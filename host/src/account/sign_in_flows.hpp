// The sign-in flows behind auth.login.begin: each begin talks to the service once and then
// leaves one thread of its own to finish the attempt (the device code's poll, or the browser's
// loopback wait and code exchange). The flows own their threads: destroying them stops every
// wait at once and joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/host/account/account_requests.hpp"
#include "kestrom/platform/tcp.hpp"

namespace kestrom::host {

// What a begin answers; the attempt's id is given by the caller.
struct AttemptTicket {
  std::string mode;
  std::optional<std::string> authorization_url;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::string> user_code;
  std::string expires_at;
};

contracts::json::Value attempt_ticket_to_json(const AttemptTicket& ticket, std::string_view id);

// The service error code of an answer: "error"."code" when it is a text, else
// "invalid_response".
std::string auth_error_code(const contracts::json::Value& answer);

class SignInFlows {
 public:
  SignInFlows(std::shared_ptr<HostCredentials> credentials, contracts::RandomSource& random,
              SignInTiming timing);
  ~SignInFlows();
  SignInFlows(const SignInFlows&) = delete;
  SignInFlows& operator=(const SignInFlows&) = delete;

  Result<AttemptTicket, core::SyncError> handle_auth_login_device_code(
      std::string_view device_name, std::shared_ptr<LoginAttempt> attempt);
  Result<AttemptTicket, core::SyncError> handle_auth_login_browser(
      std::string_view device_name, std::shared_ptr<LoginAttempt> attempt,
      std::vector<std::string> scopes, AppReturn app);
  // The permission upgrade of the signed-in device: `added` are the scopes it asks for.
  Result<AttemptTicket, core::SyncError> handle_auth_upgrade_begin(
      std::shared_ptr<LoginAttempt> attempt, std::vector<std::string> added);

 private:
  struct Loopback {
    platform::TcpListener listener;
    std::string redirect_uri;
    std::string verifier;
    std::string state;
    std::string challenge;
  };
  Result<Loopback, core::SyncError> loopback_prepare();
  // The code of the one valid callback, or the failed outcome.
  Result<std::string, LoginOutcome> loopback_callback_wait(platform::TcpListener& listener,
                                                           const std::string& state, AppReturn app);
  void device_code_poll(std::string device_code, std::shared_ptr<LoginAttempt> attempt,
                        std::uint32_t interval);
  LoginOutcome issued_credentials_finish(const contracts::json::Value& answer,
                                         std::span<const std::string> scopes);
  LoginOutcome authorization_code_exchange(const Loopback& loopback, const std::string& code,
                                           std::span<const std::string> scopes);
  // The flows' threads: the browser's return to the loopback listener, then the exchange of its
  // code (for a sign-in, or for the permissions `added` to the signed-in device).
  void browser_login_finish(Loopback& loopback, LoginAttempt& attempt,
                            std::span<const std::string> scopes, AppReturn app);
  void upgrade_login_finish(Loopback& loopback, LoginAttempt& attempt,
                            std::span<const std::string> added, const std::string& device_id);
  // Waits `wait`; false when the flows are stopping.
  bool flow_sleep(std::chrono::milliseconds wait);
  bool stopping();
  void thread_start(std::function<void()> body);

  std::shared_ptr<HostCredentials> credentials_;
  contracts::RandomSource& random_;
  SignInTiming timing_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  struct Flow {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Flow> flows_;
};

}  // namespace kestrom::host
