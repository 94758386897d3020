// The account methods the router answers through the handlers: auth.status, the sign-in's
// begin, wait and cancel, auth.logout, vault.select and vault.unlock.
//
// Locks: the attempts' table only to find, insert or take one entry; the engine lock only where
// the account binding is checked (a finished wait, sign-out, an unlock), never while a wait
// sleeps; the credentials' own locks inside the engine lock, never the other way round.
#include "kestrom/host/account/account_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "account/sign_in_flows.hpp"
#include "account/texts.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/host/account/credential_locations.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/root.hpp"
#include "service/notify.hpp"

namespace kestrom::host {

namespace texts = account_texts;
using contracts::json::Value;

namespace {

// Counted in Unicode scalar values, not bytes, and inclusive: a name of 100 is taken and one of
// 101 is refused.
constexpr std::size_t kDeviceNameLongest = 100;
// Used when the client gives no usable timeoutSeconds; a usable one is capped by kLoginWaitLongest
// instead of being refused.
constexpr std::chrono::seconds kLoginWaitDefault{20};
constexpr std::chrono::seconds kLoginWaitLongest{60};
// The wait polls, so it can notice a finished sign-in up to about this much late, and can run past
// its deadline by about the same. The default wait of 20 seconds makes roughly 100 looks.
constexpr std::chrono::milliseconds kLoginWaitLook{200};

// For fixed texts; a message formatted at run time goes through refused_owned, which hands its
// string over by move.
HostError refused(std::string_view message) {
  return host_error(texts::kInvalidInputCode, message);
}
HostError refused_owned(std::string message) {
  return host_error_owned_message(std::string(texts::kInvalidInputCode), std::move(message));
}

// Locked asks for the passphrase; any other state cannot take a sign-in at all.
HostError credential_store_state_error(const CredentialStoreState& state) {
  const bool locked = state.kind == CredentialStoreState::Kind::Locked;
  return host_error_owned_message(
      std::string(locked ? texts::kSignInRequiredCode : texts::kUnsupportedCode),
      credential_store_state_message(state));
}

// Differs from credential_store_state_error only in the code for states other than Locked: after a
// failed unlock they are reported as invalid input, not as unsupported.
HostError vault_unlock_error(const CredentialStoreState& state) {
  const bool locked = state.kind == CredentialStoreState::Kind::Locked;
  return host_error_owned_message(
      std::string(locked ? texts::kSignInRequiredCode : texts::kInvalidInputCode),
      credential_store_state_message(state));
}

// A sign-in is spread over several requests. A begin starts a flow and files its attempt under a
// new id, the flow publishes the outcome into that attempt, and a wait that finds it finished, or
// a cancel, takes the attempt out again. Between requests the object itself keeps just the
// attempts and the running flows; the rest lives in the credentials, the engine and the HostState
// passed in.
class AccountRequestsImpl final : public AccountRequests {
 public:
  // Members are initialised in the order they are declared, so parts_ must stay the first: the
  // argument has been moved from by then, and the other two read parts_ instead. The clock and the
  // random source are dereferenced here, so both must be set before construction.
  explicit AccountRequestsImpl(AccountRequestsParts parts)
      : parts_(std::move(parts)),
        attempts_(*parts_.timing.clock),
        flows_(parts_.credentials, *parts_.random, parts_.timing) {}

  Result<Value, HostError> account_request(HostState& state, AccountMethod method,
                                           const Value& params, AccountEngine& engine) override {
    // There is no default label, so a compiler can warn when a new AccountMethod has no case. A
    // value outside the enumerators falls through to the refusal below.
    switch (method) {
      case AccountMethod::Status:
        return auth_status(state, engine);
      case AccountMethod::LoginBegin:
        return login_begin(state, params, engine);
      case AccountMethod::LoginWait:
        return login_wait(state, params, engine);
      case AccountMethod::LoginCancel:
        return login_cancel(params);
      case AccountMethod::UpgradeBegin:
        return upgrade_begin(state, params, engine);
      case AccountMethod::Logout:
        return logout(state, params, engine);
      case AccountMethod::VaultSelect:
        return handle_vault_select(params);
      case AccountMethod::VaultUnlock:
        return vault_unlock(state, params, engine);
      case AccountMethod::VaultReset:
        return vault_reset(state, engine);
    }
    return unexpected(refused("unknown account method"));
  }

  // The refresh lock is held from the check to the end of the reset, so code that takes the same
  // lock cannot change the sign-in between the two. Do not take the engine lock inside this scope:
  // that would turn the file's lock order round.
  Result<void, HostError> handle_installation_reset(HostState& state, InstallationReview review,
                                                    const Value& params,
                                                    AccountEngine& engine) override {
    const std::lock_guard rotating(credentials().refresh_lock());
    KESTROM_TRY(signed_out_and_empty(texts::kResetSignOutFirst));
    KESTROM_TRY_ASSIGN(const std::string_view fingerprint,
                       param_required_str(params, "fingerprint"));
    KESTROM_TRY(engine.connection_reset_locked(state, fingerprint, review));
    // A refused or failed reset has already returned above and leaves the session generation as it
    // was.
    state.session_generation.fetch_add(1);
    return {};
  }

  Result<std::filesystem::path, HostError> handle_installation_fresh_start(
      HostState& state, const Value& params, AccountEngine& engine) override {
    const std::lock_guard rotating(credentials().refresh_lock());
    KESTROM_TRY(signed_out_and_empty(texts::kFreshStartSignOutFirst));
    // The hint that the guided setup looks for is written before anything is forgotten: a fresh
    // start that stops half-way still offers setup at the next start.
    KESTROM_TRY(setup_hint_write());
    KESTROM_TRY_ASSIGN(const std::string_view fingerprint,
                       param_required_str(params, "fingerprint"));
    KESTROM_TRY_ASSIGN(std::filesystem::path backup, engine.fresh_start_locked(state, fingerprint));
    state.session_generation.fetch_add(1);
    return backup;
  }

  bool sign_in_pending() override { return attempts_.any_pending(); }

  // The answer is whether the value returned by pruning differs before and after the reconcile.
  // The first prune has to come before it, or there would be nothing to compare with. The items
  // are read as an array without asking for their type, so the caller must pass one.
  bool pending_revocations_reconcile(std::string_view account_id, std::string_view device_id,
                                     const Value& items) override {
    const auto before = credentials().pending_revocations_prune_expired();
    std::vector<Value> listed(items.as_array().begin(), items.as_array().end());
    credentials().pending_revocations_reconcile(
        contracts::Account{std::string(account_id), std::string(device_id)}, listed);
    return credentials().pending_revocations_prune_expired() != before;
  }

 private:
  HostCredentials& credentials() { return *parts_.credentials; }

  // Nobody signed in, and a credential store that is confirmed to hold no record; under the
  // refresh lock.
  Result<void, HostError> signed_out_and_empty(std::string_view refusal) {
    // Unconfirmed is refused just like HoldsRecord, because only Empty passes. The store is asked
    // only when no account is signed in.
    if (credentials().signed_in_account_id() ||
        credentials().credential_store_emptiness() != StoreEmptiness::Empty) {
      return unexpected(host_error(texts::kSignInRequiredCode, refusal));
    }
    return {};
  }

  // "onboarding.pending" in the profile folder, made when missing and kept as it is otherwise,
  // then flushed so that its name survives a crash.
  Result<void, HostError> setup_hint_write() {
    // The text is picked at run time, hence fmt::runtime, and fmt then checks it when it formats:
    // its placeholder has to be named "error" to match the argument.
    const auto failed = [](std::string_view text, const platform::PlatformError& error) {
      return host_error_owned_message(
          std::string(texts::kLocalFailureCode),
          fmt::format(fmt::runtime(text), fmt::arg("error", error.message())));
    };
    auto root = platform::root_open(parts_.location.folder);
    if (!root) return unexpected(failed(texts::kSetupHintNotPrepared, root.error()));
    const std::string name(texts::kSetupHintFile);
    auto created = platform::private_file_create(*root, name);
    // An existing file is no failure, so a fresh start can be repeated: the first run creates the
    // hint, the second gets "already exists" and goes on to flush the same file. Creating first
    // and looking at the error avoids a gap between a check and the creation.
    if (!created && !created.error().cause().is_already_exists()) {
      return unexpected(failed(texts::kSetupHintNotPrepared, created.error()));
    }
    if (auto flushed = platform::regular_file_flush(*root, name); !flushed) {
      return unexpected(failed(texts::kSetupHintNotSaved, flushed.error()));
    }
    return {};
  }

  Result<Value, HostError> auth_status(HostState& state, AccountEngine& engine) {
    const AuthStatus status = credentials().auth_status_build();
    // Stays unset for an unconfirmed store, so that "not known" is not passed on as either empty
    // or holding a record.
    std::optional<bool> empty;
    switch (credentials().credential_store_emptiness()) {
      case StoreEmptiness::Empty:
        empty = true;
        break;
      case StoreEmptiness::HoldsRecord:
        empty = false;
        break;
      case StoreEmptiness::Unconfirmed:
        break;
    }
    bool recovery = false;
    {
      // The engine lock covers this one question. The credentials are read outside it, so the
      // answer is put together from separate moments and is not a single snapshot.
      const std::lock_guard lock(state.engine_lock);
      recovery = engine.device_recovery_required_locked(state);
    }
    Value out = Value::object();
    out.set("account", auth_status_to_json(status, empty));
    out.set("clientId", Value::string(std::string(credentials().client_id())));
    out.set("deviceRecoveryRequired", Value::boolean(recovery));
    out.set("issuer", Value::string(credentials().issuer()));
    return out;
  }

  // Every check comes before a flow is started, and the attempt enters the table only after the
  // start succeeded, so a refused or failed begin leaves no entry behind.
  Result<Value, HostError> login_begin(HostState& state, const Value& params,
                                       AccountEngine& engine) {
    if (credentials().signed_in_account_id()) {
      return unexpected(host_error(texts::kAlreadySignedInCode, texts::kAlreadySignedIn));
    }
    // Asked before the parameters are read: with a locked store the client is told to unlock it
    // even if its deviceName is missing too.
    if (auto ready = credentials().sign_in_store_check(); !ready) {
      return unexpected(credential_store_state_error(ready.error()));
    }
    KESTROM_TRY_ASSIGN(const std::string_view device_name,
                       param_required_str(params, "deviceName"));
    if (contracts::utf8_scalar_count(device_name).value_or(0) > kDeviceNameLongest) {
      return unexpected(refused(texts::kDeviceNameTooLong));
    }
    // Shared because it has several users at once: the flow that publishes into it, the table, and
    // a wait that may still hold it after it was taken from the table.
    auto attempt = std::make_shared<LoginAttempt>();
    bool publishing = false;
    // A missing grant, or one that is not a string, means the standard one; a string that is
    // neither known grant is refused by name.
    if (const Value* grant = params.find("grant"); grant != nullptr && grant->is_string()) {
      if (grant->as_string() == texts::kGrantPublishing) {
        publishing = true;
      } else if (grant->as_string() != texts::kGrantStandard) {
        return unexpected(refused_owned(fmt::format(fmt::runtime(texts::kUnknownGrant),
                                                    fmt::arg("grant", grant->as_string()))));
      }
    }
    std::string_view mode = texts::kModeBrowser;
    if (const Value* given = params.find("mode"); given != nullptr && given->is_string()) {
      mode = given->as_string();
    }
    // Only a starting value, since the Result needs one. Each branch below either assigns started
    // or returns, so this busy error never reaches the client.
    Result<AttemptTicket, core::SyncError> started = unexpected(core::SyncError::busy());
    if (mode == texts::kModeDevice) {
      // Refused before the flow starts, so no device code is requested for a grant this mode does
      // not offer.
      if (publishing) return unexpected(refused(texts::kDeviceNoPublishing));
      started = flows_.handle_auth_login_device_code(device_name, attempt);
    } else if (mode == texts::kModeBrowser) {
      const bool group_sync_v2 = engine.group_sync_offered(state);
      AppReturn app = AppReturn::Browser;
      // Stricter than grant and mode, which are ignored when they have the wrong type: here null
      // counts as missing, but any other value that is not a boolean is refused.
      if (const Value* back = params.find("returnToApp"); back != nullptr && !back->is_null()) {
        if (!back->is_bool()) return unexpected(refused(texts::kReturnToAppBoolean));
        if (back->as_bool()) app = AppReturn::App;
      }
      std::vector<std::string> scopes(kStandardScopes.begin(), kStandardScopes.end());
      // The two additions are independent. With group sync offered and the publishing grant asked
      // for, the list is the standard scopes, then "groups:publish", then "skills:publish"; with
      // neither, it is the standard scopes alone.
      if (group_sync_v2) scopes.emplace_back("groups:publish");
      if (publishing) scopes.emplace_back("skills:publish");
      started = flows_.handle_auth_login_browser(device_name, attempt, std::move(scopes), app);
    } else {
      return unexpected(
          refused_owned(fmt::format(fmt::runtime(texts::kUnknownMode), fmt::arg("mode", mode))));
    }
    if (!started) return unexpected(host_error_from_sync(std::move(started.error())));
    std::string id = contracts::new_random_id(*parts_.random);
    // The ticket must be built before the next line moves the id away. The client learns the id
    // from the returned ticket, after the insert, so its first wait finds the entry.
    Value ticket = attempt_ticket_to_json(*started, id);
    attempts_.insert(std::move(id), std::move(attempt));
    return ticket;
  }

  // Blocks the calling thread until the attempt is finished or the time is up. A pending answer
  // leaves the attempt in the table, so the client simply calls again with the same id.
  Result<Value, HostError> login_wait(HostState& state, const Value& params,
                                      AccountEngine& engine) {
    KESTROM_TRY_ASSIGN(const std::string_view id, param_required_str(params, "attemptId"));
    const auto attempt = attempts_.find(id);
    if (!attempt) return unexpected(refused(texts::kUnknownAttempt));
    // Measured on the real steady clock, so changes to the wall clock do not matter; the clock in
    // parts_.timing, which the attempts' table uses, plays no part here.
    const auto deadline =
        std::chrono::steady_clock::now() + login_wait_budget(params.find("timeoutSeconds"));
    for (;;) {
      // State and details are judged from one copy, so they belong together even if the flow
      // publishes meanwhile. The look comes before the deadline check: a timeout of 0 still looks
      // once, and returns a finished outcome if there is one.
      const LoginOutcome outcome = attempt->copy();
      if (outcome.state != LoginOutcome::State::Pending) {
        (void)attempts_.take(id);
        // The attempt has left the table by now, for a failed outcome as well as a complete one,
        // so a later wait with this id is refused as unknown.
        Value answer = login_outcome_to_json(outcome);
        const std::lock_guard lock(state.engine_lock);
        // The account check runs for both kinds of finished outcome, the completion step only for
        // a successful one. Device recovery is asked last, so that its answer reflects both.
        engine.library_account_check_locked(state);
        if (outcome.state == LoginOutcome::State::Complete) engine.sign_in_completed_locked(state);
        answer.set("deviceRecoveryRequired",
                   Value::boolean(engine.device_recovery_required_locked(state)));
        return answer;
      }
      // This answer carries no deviceRecoveryRequired; that field is added only once the attempt
      // is finished.
      if (std::chrono::steady_clock::now() >= deadline) return login_outcome_to_json(outcome);
      std::this_thread::sleep_for(kLoginWaitLook);
    }
  }

  // Taking the attempt out keeps new waits from finding it. A wait already polling holds its own
  // pointer and sees the published outcome at its next look, within about 200 ms.
  Result<Value, HostError> login_cancel(const Value& params) {
    KESTROM_TRY_ASSIGN(const std::string_view id, param_required_str(params, "attemptId"));
    const auto attempt = attempts_.take(id);
    Value answer = Value::object();
    // An unknown id is an ordinary answer, not an error, so cancelling twice, or after a wait has
    // collected the outcome, does no harm.
    if (!attempt) {
      answer.set("cancelled", Value::boolean(false));
      answer.set("state", Value::string("unknown"));
      return answer;
    }
    // The returned flag tells the client whether the cancellation was taken up. The result is read
    // back from the attempt and not assumed to be the cancellation, so the client sees the outcome
    // that really stands.
    const bool cancelled = attempt->login_outcome_publish(
        LoginOutcome::failed(std::string(texts::kCancelledCode), std::string(texts::kCancelled)));
    answer.set("cancelled", Value::boolean(cancelled));
    answer.set("result", login_outcome_to_json(attempt->copy()));
    return answer;
  }

  // Asks for more permissions for the account already signed in. The ticket and the attempt are
  // handled as in login_begin, so the client uses the same wait and cancel.
  Result<Value, HostError> upgrade_begin(HostState& state, const Value& params,
                                         AccountEngine& engine) {
    // Publishing is what is asked for when no grant is given. Group editing replaces this list; it
    // does not add to it.
    std::vector<std::string> added = {"skills:publish"};
    bool group_editing = false;
    if (const Value* grant = params.find("grant"); grant != nullptr && grant->is_string()) {
      if (grant->as_string() == texts::kGrantGroupEditing) {
        group_editing = true;
        added = {"groups:publish", "skills:write"};
      } else if (grant->as_string() != texts::kGrantPublishing) {
        return unexpected(refused(texts::kUpgradeGrantUnknown));
      }
    }
    const AuthStatus status = credentials().auth_status_build();
    if (!status.signed_in) {
      return unexpected(host_error(texts::kSignInRequiredCode, texts::kSignInFirst));
    }
    // Only a complete set counts as held. For group editing, an account with "groups:publish" but
    // without "skills:write" goes on to the upgrade.
    const bool held = std::all_of(added.begin(), added.end(), [&](const std::string& scope) {
      return std::find(status.scopes.begin(), status.scopes.end(), scope) != status.scopes.end();
    });
    if (held) return unexpected(refused(texts::kPermissionHeld));
    // Comes after the held check, so an account that has both scopes hears that it holds the
    // permission even where group sync is not offered.
    if (group_editing && !engine.group_sync_offered(state)) {
      return unexpected(host_error(texts::kUnsupportedCode, texts::kGroupEditingUnavailable));
    }
    auto attempt = std::make_shared<LoginAttempt>();
    auto started = flows_.handle_auth_upgrade_begin(attempt, std::move(added));
    if (!started) return unexpected(host_error_from_sync(std::move(started.error())));
    std::string id = contracts::new_random_id(*parts_.random);
    Value ticket = attempt_ticket_to_json(*started, id);
    attempts_.insert(std::move(id), std::move(attempt));
    return ticket;
  }

  // Once the parameters are accepted, the engine lock is held to the end, so the steps and the
  // binding check see no engine work in between. The credentials decide when each step runs; this
  // method only supplies them.
  Result<Value, HostError> logout(HostState& state, const Value& params, AccountEngine& engine) {
    // Left unset when the client names no account. When expectedAccount is present it must be an
    // object with both ids as strings, so null is refused too and not read as "no expectation".
    std::optional<contracts::Account> expected;
    if (const Value* given = params.find("expectedAccount"); given != nullptr) {
      const Value* account = given->is_object() ? given->find("accountID") : nullptr;
      const Value* device = given->is_object() ? given->find("deviceID") : nullptr;
      if (account == nullptr || device == nullptr || !account->is_string() ||
          !device->is_string()) {
        return unexpected(refused(texts::kInvalidExpectedAccount));
      }
      auto parsed = contracts::account_new(account->as_string(), device->as_string());
      if (!parsed) return unexpected(refused(texts::kInvalidExpectedAccount));
      expected = std::move(*parsed);
    }
    const std::lock_guard lock(state.engine_lock);
    // The steps capture this method's references and rely on the engine lock taken above, so they
    // must run inside sign_out_and_revoke and not be kept for later.
    SignOutSteps steps;
    // The service hears "sign_out" on the notification socket while the token still stands.
    steps.notifications_disconnect_wait = [&] {
      // The generation is loaded when the step runs, not when it is set up, so the disconnect has
      // to run before the step that raises it.
      notify_client_disconnect_wait(*state.notifications, state.session_generation.load());
    };
    steps.engine_sign_out = [&] { engine.engine_sign_out_locked(state); };
    steps.session_generation_raise = [&] { state.session_generation.fetch_add(1); };
    auto signed_out = credentials().sign_out_and_revoke(expected, steps);
    // Returns before any status is emitted and before the binding is checked, so a failed sign-out
    // is not announced from here as done.
    if (!signed_out) return unexpected(host_error_secure_storage(signed_out.error()));
    status_changed_emit(state, {"auth", "sync", "groups", "hosted"}, "auth.logout");
    // The binding follows the credential; auth.changed tells of the signed-out state even when
    // nobody was signed in.
    engine.library_account_check_and_auth_changed_emit_locked(state);
    bool token_kept = false;
    auto github = profile_secret_store_open(parts_.context, parts_.location.name,
                                            parts_.location.folder, texts::kGithubSuffix);
    // Signing out does not remove this token; the store is opened just to tell the client whether
    // one remains. A load that fails leaves the answer at false.
    if (auto stored = github->load()) token_kept = stored->has_value();
    Value answer = Value::object();
    answer.set("githubTokenKept", Value::boolean(token_kept));
    // A sign-out can succeed without the server's confirmation; that shows up as false here while
    // signedOut is still true.
    answer.set("serverRevocationConfirmed", Value::boolean(*signed_out));
    answer.set("signedOut", Value::boolean(true));
    return answer;
  }

  // Switches the store for a profile that has nothing in it yet. The passphrase choice is written
  // to the profile's configuration by name, while the platform choice clears the setting.
  Result<Value, HostError> handle_vault_select(const Value& params) {
    const Value* kind = params.find("kind");
    const bool passphrase =
        kind != nullptr && kind->is_string() && kind->as_string() == texts::kVaultChoice;
    const bool platform =
        kind != nullptr && kind->is_string() && kind->as_string() == texts::kPlatformChoice;
    // Past this line kind is a string with one of the two known values, which the dereference in
    // the final answer relies on.
    if (!passphrase && !platform) return unexpected(refused(texts::kVaultKindRequired));
    {
      // Held across the checks, the written choice and the token's removal, so that whoever takes
      // this lock cannot sign in between the check and the switch. It is released before the
      // answer is built.
      const std::lock_guard rotating(credentials().refresh_lock());
      if (credentials().signed_in_account_id()) {
        return unexpected(refused(texts::kVaultSelectSignedIn));
      }
      // A store whose state is unconfirmed is refused as well, since a record in it would be left
      // behind by the switch.
      if (credentials().credential_store_emptiness() != StoreEmptiness::Empty) {
        return unexpected(host_error(texts::kSignInRequiredCode, texts::kVaultSelectNotEmpty));
      }
      // The choice is written first: a token removed before a write that then fails would be
      // lost while the profile still uses the platform store.
      auto written = profile_config_set_vault(
          parts_.context, parts_.location,
          passphrase ? std::optional<std::string>(std::string(texts::kVaultChoice)) : std::nullopt);
      if (!written) return unexpected(refused_owned(written.error().message));
      // Only the move to the passphrase store clears the GitHub token; choosing the platform store
      // deletes nothing.
      if (passphrase) {
        auto github = profile_credential_target(parts_.context, parts_.location.name,
                                                parts_.location.folder, texts::kGithubSuffix);
        auto removed = github->delete_record();
        // A session without secure storage has no token to remove from it.
        if (!removed && removed.error().kind != CredentialStoreState::Kind::Absent) {
          // The store changed all the same: the host restarts on it.
          stop_request();
          return unexpected(host_error_owned_message(
              std::string(texts::kSecureStorageCode),
              fmt::format(fmt::runtime(texts::kGithubTokenNotRemoved),
                          fmt::arg("detail", credential_store_state_message(removed.error())))));
        }
      }
    }
    // The host restarts on the new store once this answer is written (the intake stops it then:
    // stopping here could end the connection before the client has read that it succeeded).
    Value answer = Value::object();
    answer.set("restarting", Value::boolean(true));
    answer.set("vault", Value::string(std::string(kind->as_string())));
    return answer;
  }

  Result<Value, HostError> vault_unlock(HostState& state, const Value& params,
                                        AccountEngine& engine) {
    // A missing passphrase, or one that is not a string, is passed on as an empty string, and
    // vault_passphrase_apply decides about it.
    std::string passphrase;
    if (const Value* given = params.find("passphrase"); given != nullptr && given->is_string()) {
      passphrase = given->as_string();
    }
    // Only a boolean true creates a vault; a missing flag or one of another type means unlock, so
    // a malformed request does not create one.
    const bool create = [&] {
      const Value* flag = params.find("create");
      return flag != nullptr && flag->is_bool() && flag->as_bool();
    }();
    auto applied = credentials().vault_passphrase_apply(
        passphrase, create ? PassphraseUse::Create : PassphraseUse::Unlock);
    // Placed before the error check so that this copy is wiped on both paths.
    secret_text_wipe(passphrase);
    if (!applied) return unexpected(vault_unlock_error(applied.error()));
    // Taken only after the passphrase has been applied, so engine work is not held up by that
    // step. The account status is built after the binding check and shows the unlocked store.
    const std::lock_guard lock(state.engine_lock);
    engine.library_account_check_locked(state);
    Value answer = Value::object();
    answer.set("account", auth_status_to_json(credentials().auth_status_build()));
    answer.set("unlocked", Value::boolean(true));
    return answer;
  }

  // Resets the store and signs out locally. Unlike logout it calls no revocation itself, and it
  // accepts no expected account.
  Result<Value, HostError> vault_reset(HostState& state, AccountEngine& engine) {
    const std::lock_guard lock(state.engine_lock);
    // Goes first, because a failure here returns while the session, the engine and the GitHub
    // token are still untouched.
    if (auto reset = credentials().credential_store_reset(); !reset) {
      return unexpected(host_error_owned_message(std::string(texts::kSecureStorageCode),
                                                 credential_store_state_message(reset.error())));
    }
    // The token a profile kept in the platform store before it chose the vault goes too.
    auto github = profile_credential_target(parts_.context, parts_.location.name,
                                            parts_.location.folder, texts::kGithubSuffix);
    // The result is kept and looked at only at the end. The credential store is already reset, so
    // returning here would leave the engine and the notification connection signed in.
    auto removed = github->reset();
    // Runs before the generation is raised, since the disconnect is given the generation of the
    // session that is ending.
    notify_client_disconnect_wait(*state.notifications, state.session_generation.load());
    engine.engine_sign_out_locked(state);
    state.session_generation.fetch_add(1);
    status_changed_emit(state, {"auth", "sync"}, "vault.reset");
    engine.library_account_check_and_auth_changed_emit_locked(state);
    // The sign-out stands even when the token stays; a session without secure storage holds
    // none.
    if (!removed && removed.error().kind != CredentialStoreState::Kind::Absent) {
      return unexpected(host_error_owned_message(
          std::string(texts::kSecureStorageCode),
          fmt::format(fmt::runtime(texts::kGithubTokenLeftAfterReset),
                      fmt::arg("detail", credential_store_state_message(removed.error())))));
    }
    Value answer = Value::object();
    answer.set("reset", Value::boolean(true));
    return answer;
  }

  AccountRequestsParts parts_;
  LoginAttempts attempts_;
  // Last: destroyed first, so every flow thread has ended before the attempts and credentials
  // it works on.
  SignInFlows flows_;
};

}  // namespace

// Turns the client's value into a wait between 0 and 60 seconds. A value that is missing, not a
// number or not available as an unsigned whole number gives the default of 20.
std::chrono::seconds login_wait_budget(const Value* timeout_seconds) {
  if (timeout_seconds == nullptr || !timeout_seconds->is_number()) return kLoginWaitDefault;
  const auto whole = timeout_seconds->as_u64();
  if (!whole) return kLoginWaitDefault;
  // The cap is applied while the number is still unsigned, because a huge value cast first could
  // turn negative and end the wait at once. So 45 stays 45, 0 stays 0, and 18446744073709551615
  // becomes 60.
  return std::min(std::chrono::seconds(static_cast<std::int64_t>(
                      std::min<std::uint64_t>(*whole, kLoginWaitLongest.count()))),
                  kLoginWaitLongest);
}

// Which fields appear depends on the state: pending has nothing else, complete adds the account
// and device, failed adds a code and message. Clients should read the state first.
Value login_outcome_to_json(const LoginOutcome& outcome) {
  Value out = Value::object();
  switch (outcome.state) {
    case LoginOutcome::State::Pending:
      out.set("state", Value::string("pending"));
      break;
    case LoginOutcome::State::Complete:
      out.set("account", identity_to_value(outcome.account));
      out.set("device_id", Value::string(outcome.device_id));
      out.set("state", Value::string("complete"));
      break;
    case LoginOutcome::State::Failed:
      out.set("code", Value::string(outcome.code));
      out.set("message", Value::string(outcome.message));
      out.set("state", Value::string("failed"));
      break;
  }
  return out;
}

// The way in from outside, as the class is local to this file. Callers hold the interface, and the
// last shared owner's release runs the destructor, which ends the flow threads.
std::shared_ptr<AccountRequests> account_requests_make(AccountRequestsParts parts) {
  return std::make_shared<AccountRequestsImpl>(std::move(parts));
}

}  // namespace kestrom::host
