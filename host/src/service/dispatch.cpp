// rpc_dispatch: the engine lock around every arm, the library account check before it, the
// method map, and the status.changed event that follows a successful change. Also the library
// claim and the account check themselves.
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <unordered_map>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/platform/process.hpp"
#include "protocol/method_rows.hpp"
#include "remote/github_tree_fetch_client.hpp"
#include "server/texts.hpp"
#include "service/engine_handlers.hpp"
#include "service/group_arms.hpp"
#include "service/library_watch.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"
#include "service/waiting_switches.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;

namespace {

struct ArmRow {
  std::string_view name;
  Arm arm;
};

// The intake stops the host once this answer is written; the stop needs no engine.
Value service_stop_answer() {
  Value answer = Value::object();
  answer.set("stopping", Value::boolean(true));
  return answer;
}

ArmResult arm_service_stop(ArmContext&, const Value&) { return service_stop_answer(); }

// The arm of every Engine row of the method rows (protocol/method_rows.hpp), in their order.
constexpr ArmRow kArms[] = {
    {"service.stop", arm_service_stop},
    {"devices.list", arm_devices_list},
    {"devices.revoke", arm_devices_revoke},
    {"devices.delete", arm_devices_delete},
    {"roots.add", arm_roots_add},
    {"roots.list", arm_roots_list},
    {"review.rootRebind", arm_review_root_rebind},
    {"library.scan", arm_library_scan},
    {"library.adopt", arm_library_adopt},
    {"library.list", arm_library_list},
    {"library.read", arm_library_read},
    {"library.readFile", arm_library_read_file},
    {"library.save", arm_library_save},
    {"library.saveFile", arm_library_save_file},
    {"library.revisions", arm_library_revisions},
    {"library.revision.read", arm_library_revision_read},
    {"library.create", arm_library_create},
    {"library.duplicate", arm_library_duplicate},
    {"library.rename", arm_library_rename},
    {"library.remove", arm_library_remove},
    {"library.removed", arm_library_removed},
    {"library.restore", arm_library_restore},
    {"library.agents.set", handle_library_agents_set},
    {"library.agent.set", arm_library_agent_set},
    {"library.agent.setAll", arm_library_agent_set_all},
    {"library.active.set", handle_library_active_set},
    {"library.materialize", arm_library_materialize},
    {"library.move", arm_library_move},
    {"library.setupHealth", arm_library_setup_health},
    {"library.discovery", arm_library_discovery},
    {"review.setupRepair", arm_review_setup_repair},
    {"review.importFolder", arm_review_import_folder},
    {"github.token.status", handle_github_token_status},
    {"github.token.set", arm_github_token_set},
    {"github.token.clear", arm_github_token_clear},
    {"sync.removeLocal", arm_sync_remove_local},
    {"review.edit", arm_review_edit},
    {"recovery.list", arm_recovery_list},
    {"review.hostedImport", arm_review_hosted_import},
    {"recovery.run", arm_recovery_run},
    {"recovery.keepCurrent", arm_recovery_keep_current},
    {"sync.once", arm_sync_once},
    {"sync.pause", arm_sync_pause},
    {"sync.resume", arm_sync_resume},
    {"sync.history", arm_sync_history},
    {"sync.compare", arm_sync_compare},
    {"sync.export", arm_sync_export},
    {"sync.conflicts", arm_sync_conflicts},
    {"sync.resolve", arm_sync_resolve},
    {"sync.restore", arm_sync_restore},
    {"sync.rename", arm_sync_rename},
    {"sync.delete", arm_sync_delete},
    {"sync.discard", arm_sync_discard},
    {"sync.useSyncedVersion", arm_sync_use_synced_version},
    {"sync.stop", arm_sync_stop},
    {"sync.include", arm_sync_include},
    {"sync.approveBinding", arm_sync_approve_binding},
    {"sync.reconcile", arm_sync_reconcile},
    {"sync.retain", arm_sync_retain},
    {"sync.revision.read", arm_sync_revision_read},
    {"sync.revision.remove", arm_sync_revision_remove},
    {"review.conflict", arm_review_conflict},
    {"review.enroll", arm_review_enroll},
    {"review.install", arm_review_install},
    {"review.recoveryCopy", arm_review_recovery_copy},
    {"review.deviceRecovery", arm_review_device_recovery},
    {"review.read", arm_review_read},
    {"groups.memberships", arm_groups_memberships},
    {"groups.directory", arm_groups_directory},
    {"groups.group", arm_groups_group},
    {"groups.status", arm_groups_status},
    {"groups.stopLocally", arm_groups_stop_locally},
    {"review.groupPersonalCopy", arm_review_group_personal_copy},
    {"groups.follows", arm_groups_follows},
    {"groups.follow", arm_groups_follow},
    {"groups.unfollow", arm_groups_unfollow},
    {"groups.follow.agents.set", arm_groups_follow_agents_set},
    {"groups.follow.active.set", arm_groups_follow_active_set},
    {"groups.skill.agents.set", arm_groups_skill_agents_set},
    {"groups.skill.active.set", arm_groups_skill_active_set},
    {"groups.follow.stop", arm_groups_follow_stop},
    {"groups.follow.include", arm_groups_follow_include},
    {"groups.operations.retain", arm_groups_operations_retain},
    {"groups.skill.share", arm_groups_skill_share},
    {"hosted.source", arm_hosted_source},
    {"hosted.draft.get", arm_hosted_draft_get},
    {"hosted.draft.save", arm_hosted_draft_save},
    {"hosted.review", arm_hosted_review},
    {"hosted.publish", arm_hosted_publish},
    {"hosted.withdraw", arm_hosted_withdraw},
    {"hosted.operations", arm_hosted_operations},
    {"hosted.resolve", arm_hosted_resolve},
    {"hosted.retry", arm_hosted_retry},
    {"hosted.settle", arm_hosted_settle},
    {"hosted.mine", arm_hosted_mine},
    {"hosted.address", arm_hosted_address},
    {"hosted.visibility", arm_hosted_visibility},
    {"hosted.makePrivate", arm_hosted_make_private},
    {"public.discover", arm_public_discover},
    {"public.current", arm_public_current},
    {"public.inspect", arm_public_inspect},
    {"public.inspect.read", arm_public_inspect_read},
    {"operation.apply", arm_operation_apply},
    {"groups.follow.keep", arm_groups_follow_keep},
    {"groups.follow.remove", arm_groups_follow_remove},
    {"groups.skill.move", arm_groups_skill_move},
    {"groups.skill.copy", arm_groups_skill_copy},
    {"groups.skill.delete", arm_groups_skill_delete},
    {"groups.skill.revision.remove", arm_groups_skill_revision_remove},
    {"groups.skill.restore", arm_groups_skill_restore},
    {"groups.skill.resolve", arm_groups_skill_resolve},
    {"groups.skill.discard", arm_groups_skill_discard},
    {"groups.skill.history", arm_groups_skill_history},
    {"groups.skill.conflicts", arm_groups_skill_conflicts},
    {"groups.skill.revision.read", arm_groups_skill_revision_read},
    {"groups.skill.compare", arm_groups_skill_compare},
};

constexpr bool arms_match_engine_rows() {
  for (const auto& arm : kArms) {
    const auto* row = methods::method_row_find(arm.name);
    if (row == nullptr || row->handler != methods::Handler::Engine) return false;
  }
  return std::size(kArms) == methods::method_rows_handled_by(methods::Handler::Engine);
}
static_assert(arms_match_engine_rows(), "each Engine row has one arm, and each arm an Engine row");

Arm method_arm(std::string_view method) {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, Arm>();
    for (const auto& row : kArms) map->emplace(row.name, row.arm);
    return map;
  }();
  auto found = index->find(method);
  return found == index->end() ? nullptr : found->second;
}

HostError unknown_method(std::string_view method) {
  return host_error_owned_message(
      std::string(server_texts::kUnknownMethodCode),
      fmt::format(fmt::runtime(server_texts::kUnknownMethod), fmt::arg("method", method)));
}

// The checks every "library." method but scan and adopt makes first: project folders are gone,
// and the only scope is the person's own.
Result<void, HostError> library_preamble(const Value& params) {
  if (const Value* project = params.find("project"); project != nullptr && !project->is_null()) {
    return unexpected(refused(texts::kProjectUnsupported));
  }
  const Value* scope = params.find("scope");
  if (scope == nullptr || !scope->is_string() || scope->as_string() == "user") return {};
  if (scope->as_string() == "project") {
    return unexpected(refused(texts::kProjectUnsupported));
  }
  return unexpected(refused_owned(
      fmt::format(fmt::runtime(texts::kUnknownScope), fmt::arg("scope", scope->as_string()))));
}

// The one domain a successful change announces; none for methods whose arms speak for
// themselves.
std::optional<std::string_view> frame_domain(methods::Announce announce) {
  switch (announce) {
    case methods::Announce::Sync:
      return "sync";
    case methods::Announce::Library:
      return "library";
    case methods::Announce::Nothing:
      break;
  }
  return std::nullopt;
}

HostError claim_error(const FolderClaimError& error) {
  const std::string_view code =
      error.is_conflict() ? texts::kLibraryInUseCode : texts::kUnavailableCode;
  HostError out = host_error_owned_message(std::string(code), error.message());
  // Another host may stop, and the claims folder may become writable again.
  out.retryable = true;
  return out;
}

// The changes a person makes to one skill with a click or a command, quick and local: the reads
// of the whole library that come meanwhile wait for them (HostState::switches_first).
bool one_skill_switch(std::string_view method) {
  return method == "library.agent.set" || method == "library.agents.set" ||
         method == "library.active.set";
}

// A listing of the skills of one name resolves what a person typed on the way to a change of
// that skill: a read of a few entries, not of the whole library.
bool listing_of_one_name(const Value& params) {
  const Value* name = params.find("name");
  return name != nullptr && name->is_string();
}

void log_to_standard_error(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<bool, HostError> param_optional_bool(const Value& params, std::string_view name) {
  const Value* value = params.find(name);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_bool()) {
    return unexpected(
        refused_owned(fmt::format(fmt::runtime(texts::kMustBeBoolean), fmt::arg("name", name))));
  }
  return value->as_bool();
}

Result<bool, HostError> param_required_bool(const Value& params, std::string_view name) {
  const Value* value = params.find(name);
  if (value == nullptr || !value->is_bool()) {
    return unexpected(
        refused_owned(fmt::format(fmt::runtime(texts::kMustBeBoolean), fmt::arg("name", name))));
  }
  return value->as_bool();
}

HostError refused(std::string_view message) { return host_error(texts::kInvalidInput, message); }

HostError refused_owned(std::string message) {
  return host_error_owned_message(std::string(texts::kInvalidInput), std::move(message));
}

HostError local_failure_error(const std::string& text) {
  return host_error_owned_message(std::string(texts::kLocalFailureCode), text);
}

EngineHandlers::EngineHandlers(EngineHandlersOptions options) : options_(std::move(options)) {
  if (!options_.log) options_.log = log_to_standard_error;
  if (options_.wall_clock == nullptr) options_.wall_clock = &contracts::system_clock();
  if (!options_.signed_in && options_.credentials) {
    options_.signed_in = [credentials = options_.credentials]() -> std::optional<AccountIdentity> {
      const auto account = credentials->signed_in_account_id();
      if (!account) return std::nullopt;
      return AccountIdentity{account->account_id, account->device_id};
    };
  }
  sync_ = std::make_shared<SyncRuntime>(options_.http, options_.credentials, options_.sync_clock);
  // Public reads are anonymous requests to the same service.
  if (options_.http) {
    public_catalogue_ = public_catalogue_new(*options_.http, *options_.wall_clock);
    if (!options_.public_inspections) {
      options_.public_inspections = public_inspections_over(public_catalogue_);
    }
  }
  // A copy works on the account's sync state: a host without the service has no groups side.
  if (!options_.group_copies && options_.http && options_.credentials) {
    options_.group_copies = engine_group_personal_copies_new(sync_);
  }
}

std::optional<AccountIdentity> EngineHandlers::signed_in_now() const {
  return options_.signed_in ? options_.signed_in() : std::nullopt;
}

void EngineHandlers::log(std::string_view message) const {
  options_.log(fmt::format(fmt::runtime(texts::kLogLine),
                           fmt::arg("pid", platform::current_process_id()),
                           fmt::arg("message", message)));
}

Result<Value, HostError> EngineHandlers::rpc_dispatch(HostState& state, std::string_view method,
                                                      const Value& params) {
  // Many clients listing at once wait for one listing between them, not one each in turn.
  if (method == "library.list" || method == "library.setupHealth") {
    if (method == "library.list" && !listing_of_one_name(params)) {
      state.switches_first.wait_for_switches();
    }
    std::string key(method);
    key.push_back('\0');
    key += contracts::json::to_json(params);
    return shared_reads_.read_shared(key, [&]() -> Result<Value, HostError> {
      // A listing of what the watcher proves unchanged reads no disk and needs no engine, so it
      // does not wait behind engine work, nor engine work behind it. The engine was opened
      // before the listener started and stays for the host's life.
      if (method == "library.list" && state.engine.state != nullptr && library_preamble(params)) {
        if (auto current = library_list_from_current_snapshot(state, params)) {
          return std::move(*current);
        }
      }
      return rpc_dispatch_serial(state, method, params);
    });
  }
  // The pause acts before the engine lock is waited for, so a running cycle stops at its next
  // check instead of finishing first.
  if (method == "sync.pause") (void)sync_pause_announce(state, *this);
  // Under way from before its wait for the engine: the reads that would come in between are
  // those that hold it back most.
  std::optional<SwitchesFirst::Under> switch_under_way;
  if (one_skill_switch(method)) switch_under_way.emplace(state.switches_first);
  return rpc_dispatch_serial(state, method, params);
}

Result<Value, HostError> EngineHandlers::rpc_dispatch_serial(HostState& state,
                                                             std::string_view method,
                                                             const Value& params) {
  if (WaitingSwitches::joins(method, params)) return codex_switch_dispatch(state, params);
  // One request at a time in the engine, from here until the answer is final. An arm that
  // throws unwinds through this guard; the intake turns the exception into an internal error.
  const std::lock_guard engine(state.engine_lock);
  return rpc_dispatch_locked(state, method, params);
}

Result<Value, HostError> EngineHandlers::codex_switch_dispatch(HostState& state,
                                                               const Value& params) {
  constexpr std::string_view method = "library.agent.set";
  WaitingSwitches::Waiting own(params);
  if (!waiting_switches_.turn_or_answered(state.engine_lock, own)) return std::move(*own.answer);
  const std::lock_guard engine(state.engine_lock, std::adopt_lock);
  const std::vector<WaitingSwitches::Waiting*> followers = waiting_switches_.followers_of(own);
  // Alone in its turn: the switch is made as every request is.
  if (followers.empty() || state.engine.state == nullptr) {
    return rpc_dispatch_locked(state, method, params);
  }
  library_account_check(state);
  std::vector<const Value*> requests{&params};
  for (const auto* waiting : followers) requests.push_back(&waiting->params);
  ArmContext context{state, *this, *state.engine.state, state.library_home};
  std::vector<ArmResult> answers = arm_library_codex_switches(context, requests, library_preamble);
  // Events go out under the engine lock, one for each change as when each is made alone, so
  // subscribers see them before the next request's.
  if (const auto domain = frame_domain(methods::method_row(method)->announce)) {
    for (const ArmResult& answer : answers) {
      if (answer) status_changed_emit(state, {*domain}, method);
    }
  }
  // The followers the turn answered, in order; those after them wait for turns of their own.
  for (std::size_t i = 1; i < answers.size(); ++i) {
    waiting_switches_.answer(state.engine_lock, *followers[i - 1], std::move(answers[i]));
  }
  return std::move(answers.front());
}

Result<Value, HostError> EngineHandlers::rpc_dispatch_locked(HostState& state,
                                                             std::string_view method,
                                                             const Value& params) {
  const methods::MethodRow* row = methods::method_row(method);
  const Arm arm = method_arm(method);
  // A host can always be stopped, whoever holds the library.
  if (method != server_texts::kServiceStop) library_account_check(state);
  if (row == nullptr || arm == nullptr) return unexpected(unknown_method(method));
  if (arm == arm_service_stop) return service_stop_answer();
  if (state.engine.state == nullptr) {
    return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  }
  if (row->library == methods::Library::ClaimAndPreamble) KESTROM_TRY(library_preamble(params));
  // Group work runs on the account's current scopes and the service's current group flags.
  if (group_capabilities_wanted(method, params)) {
    if (core::SyncContext* sync = sync_->context(); sync != nullptr && sync->identity) {
      group_capabilities_refresh(state, *this, *sync);
    }
  }
  ArmContext context{state, *this, *state.engine.state, state.library_home};
  auto answer = arm(context, params);
  // A method that announces a change may have changed rows the library's entries show, which no
  // file event tells the watcher; one that asks for a rescan, and the one-skill switch, whose arm
  // keeps the watch itself, say so on their own. Succeeded or not, as a rescan is asked.
  if ((row->announce != methods::Announce::Nothing || !row->domains.empty()) &&
      row->rescan == methods::Rescan::No && method != "library.agent.set") {
    library_watch_rows_changed(*library_watch_of(state));
  }
  // Events go out under the engine lock, so subscribers see them before the next request's.
  if (answer) {
    if (const auto domain = frame_domain(row->announce)) {
      status_changed_emit(state, {*domain}, method);
    }
  }
  return answer;
}

bool EngineHandlers::group_capabilities_wanted(std::string_view method, const Value& params) const {
  if (method.starts_with("groups.") || method.starts_with("review.group")) return true;
  if (method != "operation.apply") return false;
  // The token is looked up, neither taken nor aged: the arm checks it as it always does.
  const Value* token = params.find("reviewToken");
  if (token == nullptr || !token->is_string()) return false;
  const PendingReview* pending = reviews_.review_find(token->as_string());
  return pending != nullptr && review_kind_name(pending->review).starts_with("group");
}

Result<void, HostError> EngineHandlers::engine_claim_refresh(HostState& state) {
  const std::lock_guard guard(claim_lock_);
  const std::vector<std::string> folders{state.library_home.string()};
  const std::string holder = claim_holder_text_host(
      state.profile, static_cast<std::uint32_t>(platform::current_process_id()));
  std::string notices;
  auto refreshed = host::engine_claim_refresh(options_.context, claim_, folders, holder, notices);
  // The notices are whole lines already, with their "host {pid}: " prefix.
  for (std::size_t start = 0; start < notices.size();) {
    const auto end = notices.find('\n', start);
    options_.log(notices.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!refreshed) {
    claim_.reset();
    return unexpected(claim_error(refreshed.error()));
  }
  const std::lock_guard state_guard(state.claim_state_lock);
  state.claim_state = std::vector<std::filesystem::path>{state.library_home};
  return {};
}

void EngineHandlers::serve_started(HostState& state) {
  const std::lock_guard engine(state.engine_lock);
  // The update review fetches a tracked repository with the profile's stored GitHub token, read
  // when each fetch starts.
  if (!options_.github_trees) {
    options_.github_trees =
        github_tree_fetch_new([this, &state] { return github_token_read(*this, state); });
  }
  // The person's pause outlives the host: true exactly when the stored value is JSON true.
  if (state.engine.state != nullptr) {
    auto paused = core::setting_get(*state.engine.state, core::kSettingSyncUserPaused);
    state.user_paused.store(paused && *paused && **paused == Value::boolean(true));
  }
  if (auto claimed = engine_claim_refresh(state); !claimed) {
    // The host runs on without the claim; library work answers the claim error until it can
    // take it.
    log(claimed.error().message);
    state.library_in_use.store(true);
  }
  library_account_check(state);
}

bool EngineHandlers::library_account_check(HostState& state) {
  const std::optional<AccountIdentity> signed_in = signed_in_now();
  const auto log_line = [this](std::string_view line) { log(line); };
  if (state.engine.state != nullptr) {
    (void)sync_->context_ensure(*state.engine.state, state.library_home, options_.issuer, log_line);
  }
  // The same sign-in as last time: bound already, or refused, or waiting for its device recovery
  // (the person reviews that first), so nothing is tried again until the sign-in changes.
  if (signed_in == bound_) return false;
  // Binding the engine to another account is library work: only the holder of the claim may.
  const bool in_use = !engine_claim_refresh(state);
  if (state.library_in_use.exchange(in_use) != in_use) {
    status_changed_emit(state, {"sync", "library"}, "library_in_use");
  }
  if (in_use) return false;
  bound_ = signed_in;
  sync_->account_bind(bound_, log_line);
  // Every review was made for the account before; none may be applied for the new one.
  reviews_.review_clear_all();
  state.session_generation.fetch_add(1);
  state.device_recovery_required.store(sync_->device_recovery_required());
  status_changed_emit(state, {"sync", "auth"}, "account");
  auth_changed_emit(state, *this);
  return true;
}

void EngineHandlers::library_account_check_and_auth_changed_emit_locked(HostState& state) {
  if (!library_account_check(state)) auth_changed_emit(state, *this);
}

Result<Value, HostError> EngineHandlers::account_request(HostState& state, AccountMethod method,
                                                         const Value& params) {
  if (!options_.account) return unexpected(no_account_side_error());
  return options_.account->account_request(state, method, params, *this);
}

bool EngineHandlers::group_sync_offered(HostState& state) {
  auto configuration =
      service_configuration_fetch(state, *this, ConfigurationRead::CachedWhileFresh);
  return configuration && configuration_flag_on(*configuration, "groupSyncV2");
}

bool EngineHandlers::device_recovery_required_locked(HostState& state) {
  return state.device_recovery_required.load();
}

void EngineHandlers::sign_in_completed_locked(HostState& state) {
  // The service stopped the authorization of accounts signed out here before; a new sign-in
  // gives this computer a fresh one, so none of them is refused up front any more.
  if (auto* sync = sync_->context()) sync->service.signed_out_reset();
  if (options_.sign_in_completed) options_.sign_in_completed(state);
}

void EngineHandlers::engine_sign_out_locked(HostState& state) {
  // A step still running for the account ends at its next check, and what was reviewed for it
  // is no longer for anyone to apply.
  sync_->generation_raise();
  reviews_.review_clear_all();
  // An earlier device's sync state is reviewed for a sign-in; signed out, none is pending.
  if (core::SyncContext* sync = sync_->context()) {
    sync->device_recovery_required = false;
    sync->device_recovery_pending.reset();
  }
  state.device_recovery_required.store(false);
  if (options_.engine_sign_out) options_.engine_sign_out(state);
}

void EngineHandlers::handover_sync_generation_raise(HostState&) { sync_->generation_raise(); }

void EngineHandlers::handover_engine_forget_locked(HostState&) {
  // The next engine may be another account's: nothing read or reviewed from this one is kept.
  reviews_.review_clear_all();
  publication_sources_.source_clear_all();
}

HostError no_account_side_error() {
  return host_error(texts::kUnsupportedCode, texts::kNoAccountSide);
}

// Every request the router hands on has its answer here: no method is left to a default.
static_assert(!std::is_abstract_v<EngineHandlers>);

std::shared_ptr<HostHandlers> engine_handlers_make(EngineHandlersOptions options) {
  return std::make_shared<EngineHandlers>(std::move(options));
}

}  // namespace kestrom::host
