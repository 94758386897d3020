// `kestrom serve`: this process becomes the host of one profile, or hands the profile to the
// engine it has selected and ends with that engine's status.
#include <fmt/format.h>

#include <memory>

#include "dispatch/texts.hpp"
#include "front/envelope_slots.hpp"
#include "host/host_client.hpp"
#include "host/texts.hpp"
#include "kestrom/host/account/account_requests.hpp"
#include "kestrom/host/account/credential_locations.hpp"
#include "kestrom/host/dispatch.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/platform/process.hpp"
#include "pull/texts.hpp"
#include "runtime/runtime_commands.hpp"

namespace kestrom::cli {
namespace {

namespace texts = host_texts;
using contracts::json::Value;
using core::LibraryError;

// Counted in bytes, as std::string::size() does: an id of 128 bytes passes, one of 129 is refused.
constexpr std::size_t kAppBuildLimit = 128;

// An absent option is a success with an empty optional. The --temporary rule is checked before the
// length, so an empty id on a lasting host is told about the missing flag and not about its size.
Result<std::optional<std::string>, LibraryError> serve_app_build_check(const CommandLine& line) {
  if (!line.app_build) return std::optional<std::string>();
  if (!line.temporary) {
    return unexpected(LibraryError::input(std::string(texts::kAppBuildOnlyTemporary)));
  }
  if (line.app_build->empty() || line.app_build->size() > kAppBuildLimit) {
    return unexpected(LibraryError::input(std::string(texts::kAppBuildShortId)));
  }
  return line.app_build;
}

LibraryError host_lease_error(const host::StreamError& error) {
  return LibraryError::internal(
      fmt::format(fmt::runtime(texts::kHostLease), fmt::arg("error", error.message)));
}

// The host error carries only a message here, so its kind is found by searching that message for
// fixed words. The incompatibility words are tried first and win when a message also holds the
// lease words; a message with none of them becomes an internal error.
LibraryError serve_error_to_cli(const host::HostError& error) {
  const std::string& text = error.message;
  if (text.find(texts::kIncompatibleWords) != std::string::npos ||
      text.find(texts::kNeedsNewerWords) != std::string::npos) {
    return LibraryError::incompatible_state(text);
  }
  if (text.find(texts::kEngineLeaseWords) != std::string::npos) return LibraryError::busy(text);
  return LibraryError::internal(text);
}

// Runs the selected engine with this process's own arguments as a child that cannot outlive this
// process, and ends with its status; returns only when it could not be run.
LibraryError engine_process_tie_to_job(const std::string& engine) {
  // Set for the child only through the list handed to process_run_attached. run_serve tests
  // whether the variable exists, not its value, and so refuses a second handover.
  const std::string marker = std::string(texts::kDelegatedVariable) + "=1";
  auto status = platform::process_run_attached(engine, process_arguments_copy(), {marker});
  // Does not come back: the child's status becomes this process's own. The code below therefore
  // runs only with an error in `status`.
  if (status) platform::process_exit_now(*status);
  if (status.error().kind == platform::ProcessRunError::Kind::NotTied) {
    return LibraryError::internal(std::string(texts::kEngineNotTied));
  }
  return LibraryError::internal(fmt::format(fmt::runtime(texts::kStartSelectedEngine),
                                            fmt::arg("error", status.error().cause.text())));
}

// The profile's credentials over its chosen store, and the account methods over them. The
// credentials are read at their first use, never here.
struct ServeAccount {
  std::shared_ptr<host::HostedHttpClient> client;
  std::shared_ptr<host::CredentialStore> store;
  std::shared_ptr<host::HostCredentials> credentials;
  std::shared_ptr<host::AccountRequests> requests;
};

Result<ServeAccount, LibraryError> serve_account_make(const host::ProfileContext& context,
                                                      const host::ProfileLocation& location,
                                                      const std::string& issuer) {
  // Only the exact value "1" accepts a loopback origin; an unset variable or a value such as
  // "true" refuses it.
  const auto loopback = platform::environment_variable(pull_texts::kLoopbackVariable) == "1"
                            ? host::LoopbackOrigin::Accepted
                            : host::LoopbackOrigin::Refused;
  auto client = host::http_agent_new(issuer, loopback);
  if (!client) return unexpected(LibraryError::input(client.error().message));
  ServeAccount account;
  // Copied here and moved into the parts further down, so the account and its credentials share
  // one client. In the other order account.client would be left null.
  account.client = *client;
  account.store = host::profile_credential_locations(context, location.name, location.folder);
  host::HostCredentialsParts parts;
  parts.client = std::move(*client);
  parts.client_id = std::string(host::kSignInClientId);
  parts.store = account.store;
  // The marker path is given only for the platform's store; with another store it keeps its
  // default.
  if (account.store->is_platform()) {
    parts.marker_path =
        (std::filesystem::path(location.folder) / host::kPlatformMarkerFile).string();
  }
  account.credentials = std::make_shared<host::HostCredentials>(std::move(parts));
  // Loaded before the account requests receive these credentials, so no request can run over them
  // without the ledger having been read.
  account.credentials->revocation_ledger_load(
      (std::filesystem::path(location.folder) / host::kRevocationLedgerFile).string());
  host::AccountRequestsParts requests;
  requests.credentials = account.credentials;
  requests.context = context;
  requests.location = location;
  account.requests = host::account_requests_make(std::move(requests));
  return account;
}

}  // namespace

// Works in a fixed order: flags, profile and issuer, engine selection, start signal, host lock,
// runtime check, then the account and the handlers. The engine selection may end the run by
// handing the profile to a child, so it comes while this process does not yet hold the lock. All
// that follows the lock relies on no other host serving the profile.
Result<CommandOutput, LibraryError> run_serve(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto app_build, serve_app_build_check(line));
  if (line.temporary && line.supervised) {
    return unexpected(LibraryError::input(std::string(dispatch_texts::kSupervisedNotTemporary)));
  }
  // --temporary together with --supervised has returned above, so the order of these two tests
  // decides nothing.
  const std::string_view mode = line.temporary    ? texts::kModeTemporary
                                : line.supervised ? texts::kModeService
                                                  : texts::kModeForeground;
  const HostOptions options = host_options_from_command(line);
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  auto issuer = host::profile_config_load_or_create(context, location, options.issuer);
  if (!issuer) return unexpected(LibraryError::input(issuer.error().message));
  KESTROM_TRY(serve_check_engine_selection(options, location));
  auto selection = host::runtime_selection_load(location.folder);
  if (!selection) return unexpected(LibraryError::incompatible_state(selection.error().message));
  // With no selection, or with one that names this very runtime, the process goes on and serves
  // the profile itself.
  if (*selection) {
    auto own = host::runtime_id_current();
    if (!own) return unexpected(LibraryError::internal(own.error().message));
    if ((*selection)->selected.runtime_id != *own) {
      // The selected engine is verified before the delegation test, so a bad engine is reported as
      // such even in a delegated process.
      auto engine = host::selected_engine_verify((*selection)->selected);
      if (!engine) return unexpected(LibraryError::incompatible_state(engine.error().message));
      // An engine started on a profile's behalf never hands it on again.
      if (platform::environment_variable(texts::kDelegatedVariable)) {
        return unexpected(LibraryError::incompatible_state(
            fmt::format(fmt::runtime(texts::kSelectedEngineChanged),
                        fmt::arg("code", texts::kSelectedEngineChangedCode),
                        fmt::arg("id", (*selection)->selected.runtime_id),
                        fmt::arg("profile", location.name))));
      }
      // A call that returns has failed, since a finished child ends this process inside it; its
      // result is thus wrapped as an error without a test.
      return unexpected(engine_process_tie_to_job(*engine));
    }
  }
  // Taken past the handover above (a delegated engine gets the variable as it is) and before any
  // thread starts; a host that never listens drops it, which its starter sees at once.
  auto started = std::make_shared<platform::StartSignalSender>(
      platform::start_signal_take(texts::kStartSignalVariable));
  // Two different refusals: a failure to work with the lock is a lease error, while a lock that
  // another host still holds after the wait is reported as busy.
  auto lock = host::host_lock_wait(location.folder);
  if (!lock) return unexpected(host_lease_error(lock.error()));
  if (std::holds_alternative<host::HostLockHeld>(*lock)) {
    return unexpected(LibraryError::busy(fmt::format(fmt::runtime(texts::kAnotherHostRunning),
                                                     fmt::arg("folder", location.folder))));
  }
  // Done under the lock. Its generation and library home go into the settings below, in place of
  // the home typed on the command line.
  auto checked = host::runtime_check_for_serve(context, location, options.library_home);
  if (!checked) {
    // NotSelected and Incompatible mean that this runtime does not fit the profile's state; the
    // remaining kinds are reported as busy.
    const auto kind = checked.error().kind;
    const bool incompatible = kind == host::RuntimeRefusal::Kind::NotSelected ||
                              kind == host::RuntimeRefusal::Kind::Incompatible;
    return unexpected(incompatible ? LibraryError::incompatible_state(checked.error().message)
                                   : LibraryError::busy(checked.error().message));
  }
  host::ServeSettings settings;
  settings.options.generation = checked->generation;
  settings.options.profile = location.name;
  settings.options.library_home = checked->library_home;
  settings.options.app_build = std::move(app_build);
  settings.options.mode = std::string(mode);
  // Only a temporary host is given this idle exit; service and foreground hosts keep the default
  // of the options.
  if (line.temporary) settings.options.idle_exit = host::kTemporaryIdleExit;
  settings.location = location;
  settings.context = context;
  // Holds the sender by shared pointer, so the callback can be copied and still send on the one
  // signal taken above.
  settings.listening = [started] { started->send(); };
  // Reads the issuer by reference, so it has to come before the issuer is moved into the handlers.
  KESTROM_TRY_ASSIGN(ServeAccount account, serve_account_make(context, location, *issuer));
  // This callback and the next each hold their own shared pointer and do not depend on the local
  // `account`.
  settings.vault_unlocked = [store = account.store] { return store->is_unlocked(); };
  settings.sign_in_pending = [requests = account.requests] { return requests->sign_in_pending(); };
  host::EngineHandlersOptions handlers;
  handlers.context = context;
  handlers.issuer = std::move(*issuer);
  handlers.account = account.requests;
  handlers.http = account.client;
  handlers.credentials = account.credentials;
  // Asks the credentials at each call, so a sign-in or sign-out while the host runs shows in the
  // next answer. No signed-in account gives an empty optional.
  handlers.signed_in = [credentials =
                            account.credentials]() -> std::optional<host::AccountIdentity> {
    auto signed_in = credentials->signed_in_account_id();
    if (!signed_in) return std::nullopt;
    return host::AccountIdentity{signed_in->account_id, signed_in->device_id};
  };
  settings.handlers = host::engine_handlers_make(std::move(handlers));
  // The lock moves into serve with the settings, so this function no longer owns it. The
  // HostLockHeld case has returned above, which leaves the lock itself for std::get.
  auto served = host::serve(std::move(settings), std::move(std::get<host::HostLock>(*lock)));
  if (!served) return unexpected(serve_error_to_cli(served.error()));
  Value stopped = Value::object();
  // The text stays empty; only the JSON value says that the host stopped.
  stopped.set("stopped", Value::boolean(true));
  return CommandOutput{std::string(), std::move(stopped)};
}

}  // namespace kestrom::cli
