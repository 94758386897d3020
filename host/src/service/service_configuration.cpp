// The hosted service's configuration: read without signing in, checked for a protocol this
// client speaks, turned into fixed feature flags and kept for 600 seconds. The cache lock is
// held only to copy or replace the record, never while the service is asked.
#include <fmt/format.h>

#include <set>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "service/sync_runtime.hpp"
#include "service/sync_texts.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = sync_texts;
using contracts::json::Value;

namespace {

// The age must be strictly below this: a record 599 seconds old is served, one of exactly 600 is
// fetched again.
constexpr auto kConfigurationFresh = std::chrono::seconds(600);

// Exactly the integer 1: neither 1.0 nor a text.
bool version_one(const Value& document, std::string_view key) {
  const Value* value = document.find(key);
  return value != nullptr && value->is_number() && value->number() == "1";
}

// A member the service left out is passed on as null, so the record has the same keys whatever the
// service sent.
Value member_or_null(const Value& document, std::string_view key) {
  const Value* value = document.find(key);
  return value != nullptr ? *value : Value();
}

}  // namespace

// Only a JSON `true` counts as on. A missing flag, null, the number 1 or the text "true" all read
// as off.
bool configuration_flag_on(const Value& configuration, std::string_view key) {
  const Value* flag = configuration.find(key);
  return flag != nullptr && *flag == Value::boolean(true);
}

Result<Value, HostError> service_configuration_fetch(HostState& state, EngineHandlers& handlers,
                                                     ConfigurationRead read) {
  SyncRuntime& runtime = handlers.sync_runtime();
  // Any other read mode skips this lookup but still replaces the kept record at the end, so later
  // cached reads profit from it.
  if (read == ConfigurationRead::CachedWhileFresh) {
    const std::lock_guard guard(runtime.configuration_lock);
    if (runtime.configuration &&
        state.clock.now() - runtime.configuration->fetched_at < kConfigurationFresh) {
      return runtime.configuration->record;
    }
  }
  // Reached only without a usable kept record, so a fresh one is served even when there is no
  // client to ask with.
  HostedHttpClient* http = runtime.http();
  if (http == nullptr) {
    return unexpected(host_error(service_texts::kUnavailableCode, texts::kNoServiceClient));
  }
  core::HostedRequest request;
  request.method = "GET";
  request.path = "/configuration";
  // Read without a bearer token: the configuration is the same for everyone.
  auto answer = hosted_request(*http, request, std::nullopt);
  if (!answer) return unexpected(host_error_from_sync(std::move(answer).error().error));
  // Any status but 200 is an error here, even another success code. As with each failure below,
  // the kept record stays untouched and is not served in place of the error.
  if (answer->status != 200) {
    return unexpected(host_error_owned_message(
        std::string(service_texts::kUnavailableCode),
        fmt::format(fmt::runtime(texts::kServiceAnswered), fmt::arg("status", answer->status))));
  }
  auto document = contracts::json::value_from_json(answer->body);
  if (!document || !document->is_object()) {
    return unexpected(host_error(texts::kProtocolViolationCode, texts::kConfigurationNotJson));
  }
  // A set, so a repeated name counts once. A missing or non-array `features` leaves it empty and
  // turns every flag off, without an error.
  std::set<std::string, std::less<>> features;
  if (const Value* listed = document->find("features"); listed != nullptr && listed->is_array()) {
    for (const auto& entry : listed->as_array()) {
      if (entry.is_string()) features.emplace(entry.as_string());
    }
  }
  // Both members must pass: apiVersion 1 with minimumClientProtocol 2 is refused. This stands
  // before the record is built, so an incompatible answer is never kept.
  if (!version_one(*document, "apiVersion") || !version_one(*document, "minimumClientProtocol")) {
    return unexpected(host_error(texts::kIncompatibleProtocolCode, texts::kNeedsNewerKestrom));
  }
  // Each flag is asked for by name, so a feature this code does not know has no effect on the
  // record.
  const auto offered = [&](std::string_view name) {
    return Value::boolean(features.find(name) != features.end());
  };
  Value record = Value::object();
  record.set("agentSkillsBaseline", member_or_null(*document, "agentSkillsBaseline"));
  record.set("changeNotifications", offered("change_notifications"));
  record.set("groupSyncV2", offered("group_sync_v2"));
  record.set("groups", offered("groups"));
  record.set("hosted", offered("hosted_publication"));
  record.set("limits", member_or_null(*document, "limits"));
  record.set("personalSync", offered("personal_sync"));
  // Follows the same feature as `hosted`, so the two flags are always equal.
  record.set("publicDiscovery", offered("hosted_publication"));
  {
    // The time is taken when the record is stored, so its age does not include the wait for the
    // service. When two fetches overlap, the one that stores last is kept.
    const std::lock_guard guard(runtime.configuration_lock);
    runtime.configuration = SyncRuntime::CachedConfiguration{record, state.clock.now()};
  }
  return record;
}

Result<Value, HostError> EngineHandlers::service_availability(HostState& state, bool refresh) {
  return service_configuration_fetch(
      state, *this, refresh ? ConfigurationRead::FromService : ConfigurationRead::CachedWhileFresh);
}

}  // namespace kestrom::host
