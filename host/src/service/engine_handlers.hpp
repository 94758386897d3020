// The engine handlers and what their arms share. Every arm runs inside rpc_dispatch with the
// engine lock held, so the engine, the reviews and the bound account below are touched by one
// request at a time.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/host/account/credential_store.hpp"
#include "kestrom/host/dispatch.hpp"
#include "kestrom/host/github_tree_fetch.hpp"
#include "kestrom/host/group_personal_copy.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/host_state.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/host/public_inspections.hpp"
#include "service/publication_sources.hpp"
#include "service/reviews.hpp"
#include "service/shared_reads.hpp"
#include "service/waiting_switches.hpp"

namespace kestrom::host {

class PublicCatalogue;
class SyncRuntime;

class EngineHandlers final : public HostHandlers, public AccountEngine {
 public:
  explicit EngineHandlers(EngineHandlersOptions options);

  Result<contracts::json::Value, HostError> rpc_dispatch(
      HostState& state, std::string_view method, const contracts::json::Value& params) override;
  Result<void, HostError> engine_claim_refresh(HostState& state) override;
  void serve_started(HostState& state) override;
  // The device-level settings and the reviews of the local setup (router arms).
  Result<bool, HostError> remove_deleted_local_get(HostState& state) override;
  Result<void, HostError> remove_deleted_local_set(HostState& state, bool value) override;
  Result<contracts::json::Value, HostError> installation_review(HostState& state,
                                                                InstallationReview review) override;
  contracts::json::Value signed_in_account_json(HostState& state) override;
  Result<contracts::json::Value, HostError> account_request(
      HostState& state, AccountMethod method, const contracts::json::Value& params) override;
  Result<contracts::json::Value, HostError> vault_reset(
      HostState& state, const contracts::json::Value& params) override {
    return account_request(state, AccountMethod::VaultReset, params);
  }
  // The account's deletion preference, where it lives and on the service.
  SettingPlace setting_place(HostState& state) override;
  Result<bool, HostError> remove_deleted_account_get(HostState& state) override;
  Result<bool, HostError> remove_deleted_account_set(HostState& state, bool value) override;
  // The reset of the connection and the fresh start of the local setup (installation_arms.cpp).
  Result<contracts::json::Value, HostError> installation_reset(
      HostState& state, InstallationReview review, const contracts::json::Value& params) override;
  Result<contracts::json::Value, HostError> installation_fresh_start(
      HostState& state, const contracts::json::Value& params) override;

  // ---- AccountEngine (the caller holds the engine lock, except for group_sync_offered) ----
  bool group_sync_offered(HostState& state) override;
  void library_account_check_locked(HostState& state) override { library_account_check(state); }
  void library_account_check_and_auth_changed_emit_locked(HostState& state) override;
  bool device_recovery_required_locked(HostState& state) override;
  void sign_in_completed_locked(HostState& state) override;
  void engine_sign_out_locked(HostState& state) override;
  Result<void, HostError> connection_reset_locked(HostState& state, std::string_view fingerprint,
                                                  InstallationReview review) override;
  Result<std::filesystem::path, HostError> fresh_start_locked(
      HostState& state, std::string_view fingerprint) override;
  void library_watch_request_rescan(HostState& state) override;
  std::unique_ptr<BackgroundWork> library_watcher_start(HostState& state) override;
  Result<contracts::json::Value, HostError> status_snapshot_build(HostState& state) override;
  contracts::json::Value scheduler_set(HostState& state, bool& share, SchedulerShare want) override;
  std::unique_ptr<BackgroundWork> scheduler_start(HostState& state) override;
  std::unique_ptr<BackgroundWork> notifications_start(HostState& state) override;
  Result<contracts::json::Value, HostError> service_availability(HostState& state,
                                                                 bool refresh) override;
  void handover_sync_generation_raise(HostState& state) override;
  void handover_engine_forget_locked(HostState& state) override;
  // review.importGitHub and review.sharedSkillLink: the fetch without the engine lock, then the
  // review under it.
  Result<contracts::json::Value, HostError> github_import_review(
      HostState& state, std::string_view method, const contracts::json::Value& params) override;
  // The profile's secret store of a side secret ("github").
  std::unique_ptr<CredentialStore> secret_store_open(HostState& state, std::string_view suffix);

  // Keeps the library claim and the account the engine works for in line with the signed-in
  // account; never fails. The caller holds the engine lock.
  // Whether the binding moved (and auth.changed was emitted).
  bool library_account_check(HostState& state);

  // Under the engine lock.
  ReviewStore& reviews() { return reviews_; }
  PublicationSourceTable& publication_sources() { return publication_sources_; }
  // The account methods' side, none in hosts without one.
  AccountRequests* account_requests() const { return options_.account.get(); }
  const std::optional<AccountIdentity>& bound_identity() const { return bound_; }
  const contracts::Clock& wall_clock() const { return *options_.wall_clock; }
  const std::string& issuer() const { return options_.issuer; }
  // The groups side that makes reviewed personal copies, and the GitHub client of the update
  // review; none in hosts without them.
  GroupPersonalCopies* group_personal_copies() const { return options_.group_copies.get(); }
  GitHubTreeFetch* github_trees() const { return options_.github_trees.get(); }
  PublicInspections* public_inspections() const { return options_.public_inspections.get(); }
  // The public catalogue's reader; none in hosts without a hosted-service client.
  PublicCatalogue* public_catalogue() const { return public_catalogue_.get(); }
  // review.update (update_review.cpp): takes the engine lock itself, twice, and lets it go while
  // the upstream is fetched.
  Result<contracts::json::Value, HostError> handle_review_update(
      HostState& state, const contracts::json::Value& params) override;
  // The personal sync of the signed-in account (service/sync_runtime.hpp).
  SyncRuntime& sync_runtime() { return *sync_; }
  // The signed-in account and device, as the credential says now.
  std::optional<AccountIdentity> signed_in_now() const;
  void log(std::string_view message) const;

 private:
  // One request in the engine, under the engine lock: what rpc_dispatch runs for every request
  // that is not a shared read, and once per run of a shared read.
  Result<contracts::json::Value, HostError> rpc_dispatch_serial(
      HostState& state, std::string_view method, const contracts::json::Value& params);
  // The same with the engine lock held already.
  Result<contracts::json::Value, HostError> rpc_dispatch_locked(
      HostState& state, std::string_view method, const contracts::json::Value& params);
  // A one-skill Codex switch: made in its own turn with the switches that wait right behind it,
  // or answered by the turn of one ahead of it.
  Result<contracts::json::Value, HostError> codex_switch_dispatch(
      HostState& state, const contracts::json::Value& params);
  // After a reset or a fresh start: the engine forgets what it kept of the old connection.
  void connection_forget_locked(HostState& state);
  // Whether the frame reads the account's scopes and the service's group flags before the arm:
  // for group work, and for applying a stored review of a group kind.
  bool group_capabilities_wanted(std::string_view method,
                                 const contracts::json::Value& params) const;

  EngineHandlersOptions options_;
  SharedReads shared_reads_;
  WaitingSwitches waiting_switches_;
  std::mutex claim_lock_;
  std::optional<FolderClaim> claim_;
  // Guarded by the engine lock.
  ReviewStore reviews_;
  PublicationSourceTable publication_sources_;
  std::optional<AccountIdentity> bound_;
  std::shared_ptr<SyncRuntime> sync_;
  std::shared_ptr<PublicCatalogue> public_catalogue_;
};

// What every arm works with: the host, the locked engine and a copy of the library home.
struct ArmContext {
  HostState& host;
  EngineHandlers& handlers;
  core::EngineState& engine;
  const std::filesystem::path home;
};

using ArmResult = Result<contracts::json::Value, HostError>;
using Arm = ArmResult (*)(ArmContext& context, const contracts::json::Value& params);

// "{name} must be a boolean" unless the value is absent, null or a boolean; absent reads false.
Result<bool, HostError> param_optional_bool(const contracts::json::Value& params,
                                            std::string_view name);
// "{name} must be a boolean" unless the value is a boolean.
Result<bool, HostError> param_required_bool(const contracts::json::Value& params,
                                            std::string_view name);

// The answer of a host built without the account side to what only that side can do.
HostError no_account_side_error();

// The arms' refusal: "invalid_input" with the message.
HostError refused(std::string_view message);
HostError refused_owned(std::string message);

// A library failure as the host's error; the value itself otherwise.
template <typename T>
Result<T, HostError> from_library(Result<T, core::LibraryError> result) {
  if (!result) return unexpected(host_error_from_library(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// The "agents" parameter: an array of "claude" and "codex".
struct ClaudeCodex {
  bool claude_on = false;
  bool codex_on = false;
};
Result<ClaudeCodex, HostError> agents_param_parse(const contracts::json::Value& params);

// An operating-system failure met by an arm: "local_failure" with the system's text.
HostError local_failure_error(const std::string& text);

// ---- the library methods -----------------------------------------------------------------
ArmResult arm_library_list(ArmContext&, const contracts::json::Value&);
// The listing `library.list` asks for, from the watcher's snapshot while it is proven current,
// without the engine: none when the arm must answer (a full read asked for, refused parameters,
// a snapshot not proven current).
std::optional<ArmResult> library_list_from_current_snapshot(HostState& host,
                                                            const contracts::json::Value& params);
ArmResult arm_library_read(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_read_file(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_save(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_save_file(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_revisions(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_revision_read(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_create(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_duplicate(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_rename(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_remove(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_removed(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_restore(ArmContext&, const contracts::json::Value&);
ArmResult handle_library_agents_set(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_agent_set(ArmContext&, const contracts::json::Value&);
// The one-skill Codex switches of several skills (`library.agent.set` requests, in the order they
// came) in one engine turn: each checked on its own, `admitted` (the dispatcher's check before an
// arm) first, the ones that pass made in one journal. The answers of the first of them, in order
// and at least one; those after wait for turns of their own.
std::vector<ArmResult> arm_library_codex_switches(
    ArmContext& context, std::span<const contracts::json::Value* const> requests,
    Result<void, HostError> (*admitted)(const contracts::json::Value& params));
ArmResult arm_library_agent_set_all(ArmContext&, const contracts::json::Value&);
ArmResult handle_library_active_set(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_materialize(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_move(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_setup_health(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_discovery(ArmContext&, const contracts::json::Value&);

// ---- roots, scan, adopt and setup repair -------------------------------------------------
ArmResult arm_roots_add(ArmContext&, const contracts::json::Value&);
ArmResult arm_roots_list(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_scan(ArmContext&, const contracts::json::Value&);
ArmResult arm_library_adopt(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_root_rebind(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_setup_repair(ArmContext&, const contracts::json::Value&);

// ---- group skill changes and transfers (group_change_arms.cpp) ---------------------------
ArmResult arm_groups_follow_keep(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_follow_remove(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_move(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_copy(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_delete(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_revision_remove(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_restore(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_resolve(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_discard(ArmContext&, const contracts::json::Value&);
// ---- a group skill's history (group_history_arms.cpp) --------------------------------------
// A version of the group skill: "local" for this computer's copy, else a revision id, answered
// from the one cached revision when it was read for this account in this generation.
Result<contracts::Bundle, HostError> group_revision_bundle_load(core::SyncContext& sync,
                                                                std::string_view group_id,
                                                                std::string_view skill_id,
                                                                std::string_view selector);
ArmResult arm_groups_skill_history(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_conflicts(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_revision_read(ArmContext&, const contracts::json::Value&);
ArmResult arm_groups_skill_compare(ArmContext&, const contracts::json::Value&);

// ---- the account's devices ----------------------------------------------------------------
ArmResult arm_devices_list(ArmContext&, const contracts::json::Value&);
ArmResult arm_devices_revoke(ArmContext&, const contracts::json::Value&);
ArmResult arm_devices_delete(ArmContext&, const contracts::json::Value&);

// ---- recovery and applying reviews -------------------------------------------------------
ArmResult arm_recovery_list(ArmContext&, const contracts::json::Value&);
ArmResult arm_recovery_run(ArmContext&, const contracts::json::Value&);
ArmResult arm_recovery_keep_current(ArmContext&, const contracts::json::Value&);
ArmResult arm_operation_apply(ArmContext&, const contracts::json::Value&);

// ---- imports (import_reviews.cpp) --------------------------------------------------------
ArmResult arm_review_import_folder(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_hosted_import(ArmContext&, const contracts::json::Value&);
// ---- GitHub: the token methods and the import review (github_arms.cpp) ------------------
ArmResult handle_github_token_status(ArmContext&, const contracts::json::Value&);
ArmResult arm_github_token_set(ArmContext&, const contracts::json::Value&);
ArmResult arm_github_token_clear(ArmContext&, const contracts::json::Value&);
// The stored token's text, none when no usable record is kept.
Result<std::optional<std::string>, HostError> github_token_read(EngineHandlers& handlers,
                                                                HostState& state);

// ---- personal sync: switches, synced skills, history, reviews (sync_*_arms.cpp) ---------
ArmResult arm_sync_stop(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_include(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_approve_binding(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_reconcile(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_retain(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_rename(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_delete(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_restore(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_resolve(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_discard(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_use_synced_version(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_remove_local(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_history(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_conflicts(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_compare(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_revision_read(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_revision_remove(ArmContext&, const contracts::json::Value&);
ArmResult arm_sync_export(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_edit(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_enroll(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_conflict(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_install(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_recovery_copy(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_device_recovery(ArmContext&, const contracts::json::Value&);
ArmResult arm_review_read(ArmContext&, const contracts::json::Value&);

// ---- publication drafts, reviews, hosted operations and visibility (publication_arms.cpp) --
ArmResult arm_hosted_source(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_draft_get(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_draft_save(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_review(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_publish(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_withdraw(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_operations(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_resolve(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_retry(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_settle(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_mine(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_address(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_visibility(ArmContext&, const contracts::json::Value&);
ArmResult arm_hosted_make_private(ArmContext&, const contracts::json::Value&);

// ---- the public catalogue (public_catalogue_arms.cpp) ------------------------------------
ArmResult arm_public_discover(ArmContext&, const contracts::json::Value&);
ArmResult arm_public_current(ArmContext&, const contracts::json::Value&);
ArmResult arm_public_inspect(ArmContext&, const contracts::json::Value&);
ArmResult arm_public_inspect_read(ArmContext&, const contracts::json::Value&);
// The catalogue reader of a host with a hosted-service client, and the inspections that
// review.hostedImport installs from, over it.
std::shared_ptr<PublicCatalogue> public_catalogue_new(HostedHttpClient& http,
                                                      const contracts::Clock& wall);
std::shared_ptr<PublicInspections> public_inspections_over(
    std::shared_ptr<PublicCatalogue> catalogue);

}  // namespace kestrom::host
