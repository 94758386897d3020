// A host without the engine, for tests and benches that serve only part of what a host answers:
// every request it has no handler for is "unknown method {name}", as the router says it, and
// service.stop still stops it. A test derives from it and overrides what it serves.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/host/serve.hpp"

namespace kestrom::testing {

class HostWithoutEngine : public host::HostHandlers {
 public:
  using Value = contracts::json::Value;
  using Answer = Result<Value, host::HostError>;

  static host::HostError unknown_method(std::string_view method) {
    return host::host_error_owned_message("unknown_method",
                                          "unknown method " + std::string(method));
  }

  Answer rpc_dispatch(host::HostState&, std::string_view method, const Value&) override {
    // The intake sets the stop flag once this answer is written.
    if (method == "service.stop") {
      Value answer = Value::object();
      answer.set("stopping", Value::boolean(true));
      return answer;
    }
    return unexpected(unknown_method(method));
  }
  Answer status_snapshot_build(host::HostState&) override {
    return unexpected(unknown_method("status.snapshot"));
  }
  Answer installation_reset(host::HostState&, host::InstallationReview, const Value&) override {
    return unexpected(unknown_method("installation.reset"));
  }
  Answer installation_fresh_start(host::HostState&, const Value&) override {
    return unexpected(unknown_method("installation.freshStart"));
  }
  Answer vault_reset(host::HostState&, const Value&) override {
    return unexpected(unknown_method("vault.reset"));
  }
  Answer account_request(host::HostState&, host::AccountMethod, const Value&) override {
    return unexpected(unknown_method("auth"));
  }
  Answer installation_review(host::HostState&, host::InstallationReview review) override {
    return unexpected(unknown_method(review == host::InstallationReview::FreshStart
                                         ? "installation.freshReview"
                                         : "installation.resetReview"));
  }
  Value signed_in_account_json(host::HostState&) override { return Value(); }
  host::SettingPlace setting_place(host::HostState&) override { return host::SettingPlace::Local; }
  Result<bool, host::HostError> remove_deleted_local_get(host::HostState&) override {
    return unexpected(unknown_method("settings.get"));
  }
  Result<void, host::HostError> remove_deleted_local_set(host::HostState&, bool) override {
    return unexpected(unknown_method("settings.set"));
  }
  Result<bool, host::HostError> remove_deleted_account_get(host::HostState&) override {
    return unexpected(unknown_method("settings.get"));
  }
  Result<bool, host::HostError> remove_deleted_account_set(host::HostState&, bool) override {
    return unexpected(unknown_method("settings.set"));
  }
  Answer handle_review_update(host::HostState&, const Value&) override {
    return unexpected(unknown_method("review.update"));
  }
  Answer service_availability(host::HostState&, bool) override {
    return unexpected(unknown_method("service.availability"));
  }
  Answer github_import_review(host::HostState&, std::string_view method, const Value&) override {
    return unexpected(unknown_method(method));
  }
};

}  // namespace kestrom::testing
