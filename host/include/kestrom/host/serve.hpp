// The host of one profile: `serve` (start-up, main loop, stopping), the request intake of each
// connection, and the router that answers a request or hands it to the handlers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/events.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/host_state.hpp"
#include "kestrom/host/profile.hpp"

namespace kestrom::host {

// Request connections served at once (each a thread), far above what a person's clients use;
// beyond it a new client is told "busy" and closed. Event streams count apart, up to their own
// limit.
inline constexpr std::size_t kConnectionLimit = 256;
inline constexpr std::size_t kSubscriptionLimit = 128;
// How long a connection may take to complete its hello (once for its first bytes, once for the
// whole hello), and how long a write may wait for a client that takes nothing: a stalled client
// costs a thread for seconds, not minutes.
inline constexpr std::chrono::seconds kHelloWait{5};
inline constexpr std::chrono::seconds kReplyWriteStall{10};
// How long a welcomed connection may wait for its next request.
inline constexpr std::chrono::seconds kConnectionReadTimeout{900};
inline constexpr std::chrono::seconds kTemporaryIdleExit{30};

// Where an account setting lives: with no signed-in account (or an "ssh://" issuer) on this
// computer, else with the account on the service.
enum class SettingPlace { Local, Account };

// What a connection asks of the scheduler: sync while it is connected, or no longer.
enum class SchedulerShare { Take, GiveBack };

// The reviews of the local setup a client can ask for before it confirms a fresh start or a
// reset (of an empty connection, or of one whose synced skills are all settled).
enum class InstallationReview { FreshStart, ResetEmptyConnection, ResetWithSynced };

// Work of the engine's own that runs beside the connections (the library watcher): it ends, its
// threads joined, when the object is destroyed, which serve does before the host's state goes.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
};

// The account methods the router answers through the handlers: sign-in status, the sign-in's
// start, wait and cancel, the permission upgrade, sign-out, and the vault's choice and unlock.
enum class AccountMethod : std::uint8_t {
  Status,
  LoginBegin,
  LoginWait,
  LoginCancel,
  UpgradeBegin,
  Logout,
  VaultSelect,
  VaultUnlock,
  // Reached through vault_reset, once the router has checked the confirmation.
  VaultReset,
};

// What the account methods ask of the engine. Each is called with the engine lock held, except
// group_sync_offered.
class AccountEngine {
 public:
  virtual ~AccountEngine() = default;
  // Whether the service's configuration offers group editing ("groupSyncV2"), from its cached
  // copy while that is fresh; a configuration that cannot be read counts as not offering it.
  virtual bool group_sync_offered(HostState& state) = 0;
  // Brings the engine's account binding and the library claim in line with the credential.
  virtual void library_account_check_locked(HostState& state) = 0;
  // After the credential was changed (signed out, store reset): the same check, then auth.changed
  // exactly once, whether or not the binding moved.
  virtual void library_account_check_and_auth_changed_emit_locked(HostState& state) = 0;
  // Whether the engine asks this device to recover its sync state before it syncs again.
  virtual bool device_recovery_required_locked(HostState& state) = 0;
  // After a sign-in completed: the personal sync forgets the accounts it saw signed out.
  virtual void sign_in_completed_locked(HostState& state) = 0;
  // During sign-out, before the credential goes: the engine forgets the account's session.
  virtual void engine_sign_out_locked(HostState& state) = 0;
  // Archives the stored sync connection while its reviewed fingerprint still matches, then
  // forgets what the engine kept of it.
  virtual Result<void, HostError> connection_reset_locked(HostState& state,
                                                          std::string_view fingerprint,
                                                          InstallationReview review) = 0;
  // Backs the local setup up and starts it fresh while its reviewed fingerprint still matches;
  // the backup's path.
  virtual Result<std::filesystem::path, HostError> fresh_start_locked(
      HostState& state, std::string_view fingerprint) = 0;
};

// The account side of the host: answers the account methods over the profile's credentials.
class AccountRequests {
 public:
  virtual ~AccountRequests() = default;
  virtual Result<contracts::json::Value, HostError> account_request(
      HostState& state, AccountMethod method, const contracts::json::Value& params,
      AccountEngine& engine) = 0;
  // installation.reset and installation.freshStart once the router has checked the confirmation
  // and holds the engine lock: only a signed-out profile whose credential store is confirmed
  // empty may reset its connection or start fresh.
  virtual Result<void, HostError> handle_installation_reset(HostState& state,
                                                            InstallationReview review,
                                                            const contracts::json::Value& params,
                                                            AccountEngine& engine) = 0;
  virtual Result<std::filesystem::path, HostError> handle_installation_fresh_start(
      HostState& state, const contracts::json::Value& params, AccountEngine& engine) = 0;
  // Whether a sign-in is still waiting for the person (a temporary host stays up for it).
  virtual bool sign_in_pending() = 0;
  // Brings the pending device revocations of the account in line with a listed page of its
  // devices (their "deviceId", "status" and "name"); whether the shown pending revocation
  // changed.
  virtual bool pending_revocations_reconcile(std::string_view account_id,
                                             std::string_view device_id,
                                             const contracts::json::Value& items) = 0;
};

// What the router and the intake ask of the engine's handlers. Every method that answers a request
// is the engine's to give, so a set of handlers that leaves one out is not a host; the hooks
// whose "nothing" is a real answer (no watcher, no scheduler, nothing to hand over) keep that as
// their default.
class HostHandlers {
 public:
  virtual ~HostHandlers() = default;

  // Once the host's state and its engine exist, before any client can connect: the library
  // claim is taken and the account checked here.
  virtual void serve_started(HostState& state);

  // Every announced method that the router does not answer itself.
  virtual Result<contracts::json::Value, HostError> rpc_dispatch(
      HostState& state, std::string_view method, const contracts::json::Value& params) = 0;
  // Keeps the library claim fresh before library work; its failure is the request's answer.
  virtual Result<void, HostError> engine_claim_refresh(HostState& state);
  // Builds the status snapshot under the engine lock (held by the caller) and stores it as the
  // last one.
  virtual Result<contracts::json::Value, HostError> status_snapshot_build(HostState& state) = 0;
  // installation.reset ({"reset":true}) and installation.freshStart ({"backup","freshStart",
  // "stopping"}), once the router has checked the confirmation; the caller holds no lock: the
  // sync generation rises before the engine lock is waited for.
  virtual Result<contracts::json::Value, HostError> installation_reset(
      HostState& state, InstallationReview review, const contracts::json::Value& params) = 0;
  virtual Result<contracts::json::Value, HostError> installation_fresh_start(
      HostState& state, const contracts::json::Value& params) = 0;
  virtual Result<contracts::json::Value, HostError> vault_reset(
      HostState& state, const contracts::json::Value& params) = 0;
  // The account methods (AccountMethod); the caller holds no lock.
  virtual Result<contracts::json::Value, HostError> account_request(
      HostState& state, AccountMethod method, const contracts::json::Value& params) = 0;
  // The review record {"account","fingerprint","keptAt","setAside"} under the engine lock (held
  // by the caller); a review that pending work blocks is refused with recovery_required, its
  // data naming that work.
  virtual Result<contracts::json::Value, HostError> installation_review(
      HostState& state, InstallationReview review) = 0;
  // The signed-in account as {"accountID","deviceID"}; null while signed out.
  virtual contracts::json::Value signed_in_account_json(HostState& state) = 0;

  // Settings: where the setting lives, and its reads and writes (under the engine lock).
  virtual SettingPlace setting_place(HostState& state) = 0;
  virtual Result<bool, HostError> remove_deleted_local_get(HostState& state) = 0;
  virtual Result<void, HostError> remove_deleted_local_set(HostState& state, bool value) = 0;
  virtual Result<bool, HostError> remove_deleted_account_get(HostState& state) = 0;
  virtual Result<bool, HostError> remove_deleted_account_set(HostState& state, bool value) = 0;

  // Asks the library watcher for a rescan after library work that may have changed folders.
  virtual void library_watch_request_rescan(HostState& state);
  // Starts the library watcher's thread once the listener runs; none without a watcher.
  virtual std::unique_ptr<BackgroundWork> library_watcher_start(HostState& state);
  // Takes or gives back this connection's share of the scheduler; the scheduler's status.
  virtual contracts::json::Value scheduler_set(HostState& state, bool& share, SchedulerShare want);
  // Starts the scheduler's thread once the listener runs; none for a host without sync.
  virtual std::unique_ptr<BackgroundWork> scheduler_start(HostState& state);
  // Starts the change-notification client's thread after the scheduler's; none for a host
  // without sync.
  virtual std::unique_ptr<BackgroundWork> notifications_start(HostState& state);
  // review.update; the caller holds no lock: the handler takes the engine lock itself and lets it
  // go while the upstream is fetched.
  virtual Result<contracts::json::Value, HostError> handle_review_update(
      HostState& state, const contracts::json::Value& params) = 0;
  // The hosted service's configuration digest, from the cache unless `refresh`.
  virtual Result<contracts::json::Value, HostError> service_availability(HostState& state,
                                                                         bool refresh) = 0;
  // An engine handover has begun: the sync generation rises (no lock held), so a running sync
  // step ends at its next check instead of holding the engine through the drain.
  virtual void handover_sync_generation_raise(HostState& state);
  // The engine is held for another engine (the caller holds the engine lock): the reviews and
  // publication sources issued before the switch are dropped, none may be applied afterwards.
  virtual void handover_engine_forget_locked(HostState& state);
  // review.importGitHub and review.sharedSkillLink; the caller holds no lock, so the download
  // does not hold the engine.
  virtual Result<contracts::json::Value, HostError> github_import_review(
      HostState& state, std::string_view method, const contracts::json::Value& params) = 0;
};

// Methods of library work, as their rows say: the claim is refreshed before each.
bool is_library_method(std::string_view method);

// Publishes status.changed {"domains","reason"}.
void status_changed_emit(HostState& state, std::initializer_list<std::string_view> domains,
                         std::string_view reason);
void status_changed_emit(HostState& state, std::span<const std::string_view> domains,
                         std::string_view reason);

// The scheduler object of status.snapshot and of scheduler.set's answer; `nextRunAt` in the wall
// clock's seconds.
contracts::json::Value scheduler_status_json(HostState& state, const contracts::Clock& wall);
// Counts the connection in or out of the scheduler's requests; always emits status.changed.
contracts::json::Value scheduler_set(HostState& state, const contracts::Clock& wall, bool& share,
                                     SchedulerShare want);

// The router: the one entry from the intake to the engine for the methods the intake does not
// answer itself.
Result<contracts::json::Value, HostError> request_router(HostState& state, HostHandlers& handlers,
                                                         std::string_view method,
                                                         const contracts::json::Value& params);

struct IntakeSettings {
  HostHandlers* handlers = nullptr;
  const EventWaitClock* event_clock = &event_wait_system_clock();
};

// The frame that refuses a connection past the limits: {"error":{"code":"busy","message":...}}.
contracts::json::Value connection_busy_frame();
// The same refusal as the answer to a request (a subscription past its limit); retryable.
HostError connection_busy_error();

// Serves one handshaken connection until it ends: one answer per request, in order.
Result<void, StreamError> request_intake(HostState& state, PipeConnection& connection,
                                         const ConnectionOptions& options,
                                         const IntakeSettings& settings);

// Sets the process-wide stop flag; safe inside a signal handler.
void console_ctrl_handler();
// Makes interrupt, termination and hang-up call console_ctrl_handler.
void console_ctrl_handler_install();

struct ServeSettings {
  ServeOptions options;
  ProfileLocation location;
  ProfileContext context;
  // Each diagnostic line without its "host <pid>: " prefix; standard error by default.
  std::function<void(const std::string&)> log;
  const MonotonicClock* clock = &monotonic_system_clock();
  // The longest sleep of the main loop between the checks it makes by `clock` alone (idle exit,
  // an expired handover hold); a clock that others move on needs a shorter one.
  std::chrono::milliseconds longest_pass = std::chrono::seconds(1);
  const EventWaitClock* event_clock = &event_wait_system_clock();
  std::shared_ptr<HostHandlers> handlers;
  // Whether the credential store is an unlocked passphrase vault (a temporary host then idles
  // for 900 s); none until the credential stores exist.
  std::function<bool()> vault_unlocked;
  // Whether a sign-in still waits for the person: a temporary host does not idle out under it.
  std::function<bool()> sign_in_pending;
  // Called once the listener takes clients: the starter's readiness signal.
  std::function<void()> listening;
};

// Runs the host until a stop request, an idle exit (temporary hosts) or a listener failure.
// Holds `lock` until it returns.
Result<void, HostError> serve(ServeSettings settings, HostLock lock);

}  // namespace kestrom::host
