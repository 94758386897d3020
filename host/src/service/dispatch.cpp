// rpc_dispatch: the engine lock around every arm, the library account check before it, the
// method map, and the status.changed event that follows a successful change. Also the library
// claim and the account check themselves.
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <unordered_map>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/platform/process.hpp"
#include "server/texts.hpp"
#include "service/engine_handlers.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;

namespace {

// Whether the frame announces a successful call with status.changed.
enum class Quiet { No, Yes };

// The handlers that bring the arms this host does not serve yet; until then their methods answer
// "unknown method {name}".
enum class Waits {
  Nothing,
  Devices,          // the account's devices
  GitHubToken,      // the stored GitHub token
  Sync,             // personal sync runs, synced skills, history and conflicts
  SyncReviews,      // the review methods of personal sync
  Groups,           // group follows and group skills
  Publishing,       // publication drafts, reviews and hosted operations
  PublicCatalogue,  // public catalogue reads and hosted imports
  FolderImport,     // the folder import review
};

struct MethodRow {
  std::string_view name;
  Arm arm;
  Quiet quiet;
  Waits waits;
};

// The intake stops the host once this answer is written; the stop needs no engine.
Value service_stop_answer() {
  Value answer = Value::object();
  answer.set("stopping", Value::boolean(true));
  return answer;
}

ArmResult arm_service_stop(ArmContext&, const Value&) { return service_stop_answer(); }

// Every method the intake and the router hand on, in the order of the method table.
constexpr MethodRow kMethodMap[] = {
    {"service.stop", arm_service_stop, Quiet::No, Waits::Nothing},
    {"devices.list", nullptr, Quiet::No, Waits::Devices},
    {"devices.revoke", nullptr, Quiet::No, Waits::Devices},
    {"devices.delete", nullptr, Quiet::No, Waits::Devices},
    {"roots.add", arm_roots_add, Quiet::No, Waits::Nothing},
    {"roots.list", arm_roots_list, Quiet::Yes, Waits::Nothing},
    {"review.rootRebind", arm_review_root_rebind, Quiet::No, Waits::Nothing},
    {"library.scan", arm_library_scan, Quiet::Yes, Waits::Nothing},
    {"library.adopt", arm_library_adopt, Quiet::No, Waits::Nothing},
    {"library.list", arm_library_list, Quiet::Yes, Waits::Nothing},
    {"library.read", arm_library_read, Quiet::Yes, Waits::Nothing},
    {"library.readFile", arm_library_read_file, Quiet::Yes, Waits::Nothing},
    {"library.save", arm_library_save, Quiet::No, Waits::Nothing},
    {"library.saveFile", arm_library_save_file, Quiet::No, Waits::Nothing},
    {"library.revisions", arm_library_revisions, Quiet::Yes, Waits::Nothing},
    {"library.revision.read", arm_library_revision_read, Quiet::Yes, Waits::Nothing},
    {"library.create", arm_library_create, Quiet::No, Waits::Nothing},
    {"library.duplicate", arm_library_duplicate, Quiet::No, Waits::Nothing},
    {"library.rename", arm_library_rename, Quiet::No, Waits::Nothing},
    {"library.remove", arm_library_remove, Quiet::No, Waits::Nothing},
    {"library.removed", arm_library_removed, Quiet::Yes, Waits::Nothing},
    {"library.restore", arm_library_restore, Quiet::No, Waits::Nothing},
    {"library.agents.set", arm_library_agents_set, Quiet::No, Waits::Nothing},
    {"library.agent.set", arm_library_agent_set, Quiet::No, Waits::Nothing},
    {"library.agent.setAll", arm_library_agent_set_all, Quiet::No, Waits::Nothing},
    {"library.active.set", arm_library_active_set, Quiet::No, Waits::Nothing},
    {"library.materialize", arm_library_materialize, Quiet::No, Waits::Nothing},
    {"library.move", arm_library_move, Quiet::No, Waits::Nothing},
    {"library.setupHealth", arm_library_setup_health, Quiet::Yes, Waits::Nothing},
    {"library.discovery", arm_library_discovery, Quiet::Yes, Waits::Nothing},
    {"review.setupRepair", arm_review_setup_repair, Quiet::No, Waits::Nothing},
    {"review.importFolder", nullptr, Quiet::No, Waits::FolderImport},
    {"github.token.status", nullptr, Quiet::No, Waits::GitHubToken},
    {"github.token.set", nullptr, Quiet::No, Waits::GitHubToken},
    {"github.token.clear", nullptr, Quiet::No, Waits::GitHubToken},
    {"sync.removeLocal", nullptr, Quiet::No, Waits::Sync},
    {"recovery.list", arm_recovery_list, Quiet::Yes, Waits::Nothing},
    {"review.edit", nullptr, Quiet::No, Waits::SyncReviews},
    {"groups.memberships", nullptr, Quiet::No, Waits::Groups},
    {"groups.directory", nullptr, Quiet::No, Waits::Groups},
    {"groups.group", nullptr, Quiet::No, Waits::Groups},
    {"groups.status", nullptr, Quiet::No, Waits::Groups},
    {"groups.stopLocally", nullptr, Quiet::No, Waits::Groups},
    {"review.groupPersonalCopy", nullptr, Quiet::No, Waits::Groups},
    {"groups.follows", nullptr, Quiet::No, Waits::Groups},
    {"groups.follow", nullptr, Quiet::No, Waits::Groups},
    {"groups.unfollow", nullptr, Quiet::No, Waits::Groups},
    {"groups.follow.agents.set", nullptr, Quiet::No, Waits::Groups},
    {"groups.follow.active.set", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.agents.set", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.active.set", nullptr, Quiet::No, Waits::Groups},
    {"groups.follow.stop", nullptr, Quiet::No, Waits::Groups},
    {"groups.follow.include", nullptr, Quiet::No, Waits::Groups},
    {"groups.operations.retain", nullptr, Quiet::No, Waits::Groups},
    {"groups.follow.keep", nullptr, Quiet::No, Waits::Groups},
    {"groups.follow.remove", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.move", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.copy", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.delete", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.share", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.history", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.revision.read", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.revision.remove", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.compare", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.restore", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.conflicts", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.resolve", nullptr, Quiet::No, Waits::Groups},
    {"groups.skill.discard", nullptr, Quiet::No, Waits::Groups},
    {"hosted.source", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.draft.get", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.draft.save", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.review", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.publish", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.withdraw", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.operations", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.resolve", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.retry", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.settle", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.mine", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.address", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.visibility", nullptr, Quiet::No, Waits::Publishing},
    {"hosted.makePrivate", nullptr, Quiet::No, Waits::Publishing},
    {"public.discover", nullptr, Quiet::No, Waits::PublicCatalogue},
    {"public.current", nullptr, Quiet::No, Waits::PublicCatalogue},
    {"public.inspect", nullptr, Quiet::No, Waits::PublicCatalogue},
    {"public.inspect.read", nullptr, Quiet::No, Waits::PublicCatalogue},
    {"review.hostedImport", nullptr, Quiet::No, Waits::PublicCatalogue},
    {"recovery.run", arm_recovery_run, Quiet::Yes, Waits::Nothing},
    {"recovery.keepCurrent", arm_recovery_keep_current, Quiet::No, Waits::Nothing},
    {"sync.once", nullptr, Quiet::Yes, Waits::Sync},
    {"sync.pause", nullptr, Quiet::Yes, Waits::Sync},
    {"sync.resume", nullptr, Quiet::Yes, Waits::Sync},
    {"sync.history", nullptr, Quiet::Yes, Waits::Sync},
    {"sync.compare", nullptr, Quiet::Yes, Waits::Sync},
    {"sync.export", nullptr, Quiet::Yes, Waits::Sync},
    {"sync.conflicts", nullptr, Quiet::Yes, Waits::Sync},
    {"sync.resolve", nullptr, Quiet::No, Waits::Sync},
    {"sync.restore", nullptr, Quiet::No, Waits::Sync},
    {"sync.rename", nullptr, Quiet::No, Waits::Sync},
    {"sync.delete", nullptr, Quiet::No, Waits::Sync},
    {"sync.discard", nullptr, Quiet::No, Waits::Sync},
    {"sync.useSyncedVersion", nullptr, Quiet::No, Waits::Sync},
    {"sync.stop", nullptr, Quiet::No, Waits::Sync},
    {"sync.include", nullptr, Quiet::No, Waits::Sync},
    {"sync.approveBinding", nullptr, Quiet::No, Waits::Sync},
    {"sync.reconcile", nullptr, Quiet::No, Waits::Sync},
    {"sync.retain", nullptr, Quiet::No, Waits::Sync},
    {"sync.revision.read", nullptr, Quiet::Yes, Waits::Sync},
    {"sync.revision.remove", nullptr, Quiet::No, Waits::Sync},
    {"review.conflict", nullptr, Quiet::No, Waits::SyncReviews},
    {"review.enroll", nullptr, Quiet::No, Waits::SyncReviews},
    {"review.install", nullptr, Quiet::No, Waits::SyncReviews},
    {"review.recoveryCopy", nullptr, Quiet::No, Waits::SyncReviews},
    {"review.deviceRecovery", nullptr, Quiet::No, Waits::SyncReviews},
    {"review.read", nullptr, Quiet::No, Waits::SyncReviews},
    {"operation.apply", arm_operation_apply, Quiet::Yes, Waits::Nothing},
};
static_assert(std::size(kMethodMap) == 116, "the dispatcher answers 116 of the 142 methods");

const MethodRow* method_row(std::string_view method) {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const MethodRow*>();
    for (const auto& row : kMethodMap) map->emplace(row.name, &row);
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

HostError refused(std::string message) {
  return host_error_owned_message(std::string(texts::kInvalidInput), std::move(message));
}

// The checks every "library." method but scan and adopt makes first: project folders are gone,
// and the only scope is the person's own.
Result<void, HostError> library_preamble(const Value& params) {
  if (const Value* project = params.find("project"); project != nullptr && !project->is_null()) {
    return unexpected(refused(std::string(texts::kProjectUnsupported)));
  }
  const Value* scope = params.find("scope");
  if (scope == nullptr || !scope->is_string() || scope->as_string() == "user") return {};
  if (scope->as_string() == "project") {
    return unexpected(refused(std::string(texts::kProjectUnsupported)));
  }
  return unexpected(refused(
      fmt::format(fmt::runtime(texts::kUnknownScope), fmt::arg("scope", scope->as_string()))));
}

bool library_preamble_applies(std::string_view method) {
  return method.starts_with("library.") && method != "library.scan" && method != "library.adopt";
}

// The one domain a successful change announces; none for methods whose arms speak for
// themselves.
std::optional<std::string_view> frame_domain(std::string_view method) {
  if (method.starts_with("sync.")) return "sync";
  if (method.starts_with("roots.") || method.starts_with("library.")) return "library";
  return std::nullopt;
}

void auth_changed_emit(HostState& state, const std::optional<AccountIdentity>& bound) {
  Value data = Value::object();
  data.set("state", Value::string(bound ? "signedIn" : "signedOut"));
  event_emit(state.events, "auth.changed", std::move(data));
}

HostError claim_error(const FolderClaimError& error) {
  const std::string_view code =
      error.is_conflict() ? texts::kLibraryInUseCode : texts::kUnavailableCode;
  HostError out = host_error_owned_message(std::string(code), error.message());
  // Another host may stop, and the claims folder may become writable again.
  out.retryable = true;
  return out;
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
        refused(fmt::format(fmt::runtime(texts::kMustBeBoolean), fmt::arg("name", name))));
  }
  return value->as_bool();
}

HostError local_failure_error(const std::string& text) {
  return host_error_owned_message(std::string(texts::kLocalFailureCode), text);
}

EngineHandlers::EngineHandlers(EngineHandlersOptions options) : options_(std::move(options)) {
  if (!options_.log) options_.log = log_to_standard_error;
  if (options_.wall_clock == nullptr) options_.wall_clock = &contracts::system_clock();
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
    std::string key(method);
    key.push_back('\0');
    key += contracts::json::to_json(params);
    return shared_reads_.read_shared(key,
                                     [&] { return rpc_dispatch_serial(state, method, params); });
  }
  return rpc_dispatch_serial(state, method, params);
}

Result<Value, HostError> EngineHandlers::rpc_dispatch_serial(HostState& state,
                                                             std::string_view method,
                                                             const Value& params) {
  const MethodRow* row = method_row(method);
  // One request at a time in the engine, from here until the answer is final. An arm that
  // throws unwinds through this guard; the intake turns the exception into an internal error.
  const std::lock_guard engine(state.engine_lock);
  // A host can always be stopped, whoever holds the library.
  if (method != server_texts::kServiceStop) library_account_check(state);
  if (row == nullptr || row->arm == nullptr) return unexpected(unknown_method(method));
  if (row->arm == arm_service_stop) return service_stop_answer();
  if (state.engine.state == nullptr) {
    return unexpected(host_error(texts::kInternal, texts::kEngineNotOpen));
  }
  if (library_preamble_applies(method)) KESTROM_TRY(library_preamble(params));
  ArmContext context{state, *this, *state.engine.state, state.library_home};
  auto answer = row->arm(context, params);
  // Events go out under the engine lock, so subscribers see them before the next request's.
  if (answer && row->quiet == Quiet::No) {
    if (const auto domain = frame_domain(method)) status_changed_emit(state, {*domain}, method);
  }
  return answer;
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
  if (auto claimed = engine_claim_refresh(state); !claimed) {
    // The host runs on without the claim; library work answers the claim error until it can
    // take it.
    log(claimed.error().message);
    state.library_in_use.store(true);
  }
  library_account_check(state);
}

void EngineHandlers::library_account_check(HostState& state) {
  const std::optional<AccountIdentity> signed_in =
      options_.signed_in ? options_.signed_in() : std::nullopt;
  if (signed_in == bound_) return;
  // Binding the engine to another account is library work: only the holder of the claim may.
  const bool in_use = !engine_claim_refresh(state);
  if (state.library_in_use.exchange(in_use) != in_use) {
    status_changed_emit(state, {"sync", "library"}, "library_in_use");
  }
  if (in_use) return;
  bound_ = signed_in;
  // Every review was made for the account before; none may be applied for the new one.
  reviews_.review_clear_all();
  state.session_generation.fetch_add(1);
  status_changed_emit(state, {"sync", "auth"}, "account");
  auth_changed_emit(state, bound_);
}

std::shared_ptr<HostHandlers> engine_handlers_make(EngineHandlersOptions options) {
  return std::make_shared<EngineHandlers>(std::move(options));
}

}  // namespace kestrom::host
