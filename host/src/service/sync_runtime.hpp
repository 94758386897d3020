// The personal sync the host runs for the signed-in account: one sync context per host, which
// every personal-sync arm works through, one request at a time under the engine lock; the sync
// cycle with its events, the scheduler's passes, the status snapshot and the service
// configuration.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/host/host_error.hpp"
#include "service/engine_handlers.hpp"

namespace kestrom::host {

// Whether a configuration read may be served from the cache.
enum class ConfigurationRead { CachedWhileFresh, FromService };

// The host's one sync context and what belongs with it: built over the opened engine once the
// host has both the service's client and a credential, and bound to the signed-in account by the
// account check. Everything but the generation and the configuration cache is touched under the
// engine lock only.
class SyncRuntime {
 public:
  SyncRuntime(std::shared_ptr<HostedHttpClient> http, std::shared_ptr<HostCredentials> credentials,
              const core::SyncClock* clock);

  // The context, made at the first call over `engine` with its start-up step; null when the host
  // has no client or credential. Under the engine lock.
  core::SyncContext* context_ensure(core::EngineState& engine, const std::filesystem::path& home,
                                    const std::string& issuer,
                                    const std::function<void(std::string_view)>& log);
  core::SyncContext* context() { return context_.get(); }
  // Binds the context to the signed-in account, or to none. Under the engine lock.
  void account_bind(const std::optional<AccountIdentity>& identity,
                    const std::function<void(std::string_view)>& log);
  // The context's device-recovery flag; false before the context exists. Under the engine lock.
  bool device_recovery_required() const;

  // Raises the sync generation without the engine lock, so that a running step ends at its next
  // check; nothing before the context exists.
  void generation_raise();

  HostCredentials* credentials() const { return credentials_.get(); }
  HostedHttpClient* http() const { return http_.get(); }

  // The service configuration of the last successful fetch and when it was made.
  struct CachedConfiguration {
    contracts::json::Value record;
    std::chrono::steady_clock::time_point fetched_at;
  };
  std::mutex configuration_lock;
  std::optional<CachedConfiguration> configuration;

  // The scheduler thread's own: the signed-out back-off and the session generation it was set at.
  struct SignedOutBackoff {
    std::chrono::steady_clock::time_point until;
    std::uint64_t generation = 0;
  };
  std::optional<SignedOutBackoff> signed_out_backoff;

 private:
  std::shared_ptr<HostedHttpClient> http_;
  std::shared_ptr<HostCredentials> credentials_;
  const core::SyncClock* clock_;
  std::unique_ptr<core::SyncContext> context_;
  std::mutex generation_lock_;
  std::shared_ptr<core::SyncGeneration> generation_;
};

// The host's sync context for an arm of a personal-sync method; the host's error when no
// account is signed in or the context cannot be made ready.
Result<core::SyncContext*, HostError> sync_context_for_arm(ArmContext& context);

// A parameter that a method reads before it asks anything of the engine: a required text, or a
// required absolute path inside the library home.
struct ArmParam {
  enum class Kind : std::uint8_t { Text, PathInHome };
  std::string_view name;
  Kind kind = Kind::Text;
};
// sync_context_for_arm for a method whose parameters come before the sign-in: `before` is read in
// its order first, so a bad request is answered as one while signed out too.
Result<core::SyncContext*, HostError> sync_context_for_arm_after(
    ArmContext& context, const contracts::json::Value& params,
    std::initializer_list<ArmParam> before);

// The host's sync context for the device recovery arms, which work while the context is signed
// out; the host's error when there is none.
Result<core::SyncContext*, HostError> sync_context_for_device_recovery(ArmContext& context);

// After a device recovery was applied: the host's copy of the flag follows the context's, and the
// session generation moves, so every other outstanding review is refused as changed. Under the
// engine lock.
void device_recovery_applied(HostState& state);

// Publishes auth.changed with the account state: "signedOut", "deviceRecoveryRequired",
// "signInRequired" or "signedIn". Under the engine lock.
void auth_changed_emit(HostState& state, EngineHandlers& handlers);

// One sync cycle with its events and the scheduler's bookkeeping; the run's own outcome. Under
// the engine lock.
Result<void, core::SyncError> sync_cycle_run(HostState& state, EngineHandlers& handlers,
                                             core::SyncContext& context, SyncTrigger trigger);

// The configuration's group flags as the context keeps them; a read failure keeps the old ones.
void group_capabilities_refresh(HostState& state, EngineHandlers& handlers,
                                core::SyncContext& context);

// Reports this device's status to the service; a failure is only logged.
void device_status_report_send(HostState& state, EngineHandlers& handlers,
                               core::SyncContext& context);

// Retries the device revocations still owed; status.changed when the shown one changed.
void pending_revocations_upkeep(HostState& state, EngineHandlers& handlers);

// One pass of the scheduler thread, without its sleep: whatever is due runs now.
void scheduler_pass(HostState& state, EngineHandlers& handlers);

// The scheduler thread: one pass a second until the host stops or the object is destroyed.
std::unique_ptr<BackgroundWork> scheduler_thread_start(HostState& state, EngineHandlers& handlers);

// The status snapshot, built under the engine lock and kept as the last one.
contracts::json::Value status_snapshot_build(HostState& state, EngineHandlers& handlers);

// The status snapshot after a sync run, built under the engine lock and kept as the last one;
// for an intake that sends a written sync object, written and given to it, and the rest
// returned (see prepared_status).
contracts::json::Value status_snapshot_after_run(HostState& state, EngineHandlers& handlers);

// The service's configuration digest, from the cache while it is fresh unless `read` says
// otherwise.
Result<contracts::json::Value, HostError> service_configuration_fetch(HostState& state,
                                                                      EngineHandlers& handlers,
                                                                      ConfigurationRead read);

// A feature flag of the configuration record: on only when it is the JSON value true.
bool configuration_flag_on(const contracts::json::Value& configuration, std::string_view key);

// sync.pause's first step, before the engine lock: the person's pause is seen at once by the
// scheduler and by a step that runs. The flag's value before it.
bool sync_pause_announce(HostState& state, EngineHandlers& handlers);

// ---- the run, pause and resume arms ----
ArmResult arm_sync_once(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_pause(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_resume(ArmContext&, const contracts::json::Value&);

}  // namespace kestrom::host
