// The end of a sign-in (the issued credential checked, the account read with it, the record
// stored), the auth status, the store's emptiness and readiness, and the vault's unlock.
//
// Sign-in completion order:
// 1. The issued credential is checked against the request before anything is sent with it.
// 2. The account is read with it; it must be the credential's account and active.
// 3. Under the credential lock, a record already loaded or an unsaved credential refuses it.
// 4. The record is written. Every refusal from step 1 on revokes the issued session, so no
//    unused device session stays open on the service.
// 5. Only then, with the refresh lock released, are the account's due revocations sent.
#include <fmt/format.h>

#include <algorithm>

#include "account/texts.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::host {

namespace texts = account_texts;
namespace json = contracts::json;

namespace {

// Limits the revocation retries that follow a sign-in; the time counts from when the record has
// been written.
constexpr std::chrono::seconds kCleanupBudget{5};

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

core::SyncError store_refusal(const CredentialStoreState& state) {
  return core::SyncError::local(
      core::LibraryError::unsupported(credential_store_state_message(state)));
}

}  // namespace

// Every key is set on each call, with null for a value that is not there. vaultEmpty is null when
// the caller passes no answer, which is not the same as false. vaultLocked carries the reason as
// text, not a flag.
json::Value auth_status_to_json(const AuthStatus& status, std::optional<bool> vault_empty) {
  json::Value out = json::Value::object();
  out.set("account", status.account ? identity_to_value(*status.account) : json::Value());
  out.set("cleanupUnconfirmed", json::Value::boolean(status.cleanup_unconfirmed));
  out.set("deviceId", optional_text(status.device_id));
  json::Value::Array scopes;
  for (const auto& scope : status.scopes) scopes.push_back(json::Value::string(scope));
  out.set("scopes", json::Value::array(std::move(scopes)));
  out.set("signInRequired", json::Value::boolean(status.sign_in_required));
  out.set("signedIn", json::Value::boolean(status.signed_in));
  out.set("vault", json::Value::string(status.vault));
  out.set("vaultEmpty", vault_empty ? json::Value::boolean(*vault_empty) : json::Value());
  out.set("vaultError", optional_text(status.vault_error));
  out.set("vaultInitialized", json::Value::boolean(status.vault_initialized));
  out.set("vaultLocked", optional_text(status.vault_locked));
  return out;
}

// refresh_lock_ is held from the first check until the record is written, while credential_lock_
// is taken only for the store step, so the account request runs without it. The order is
// refresh_lock_, then credential_lock_, here and in the methods below that take both.
Result<Identity, core::SyncError> HostCredentials::sign_in_complete(
    const Issued& issued, std::span<const std::string> requested) {
  std::unique_lock rotating(refresh_lock_);
  // (1)
  if (auto failed =
          issued_credential_check(issued, audience(), requested, nullptr, clock_.now_seconds())) {
    // issued_credential_check returns the reason for a failure, so a value means refused. Its
    // nullptr stands where permission_upgrade_complete passes the old credential; a sign-in has
    // none to compare with.
    revoke_this_device(issued, std::nullopt);
    return unexpected(core::SyncError::protocol(std::move(*failed)));
  }
  // (2)
  core::HostedRequest request;
  request.method = "GET";
  request.path = std::string(texts::kAccountPath);
  auto refuse = [&](core::SyncError error) -> Result<Identity, core::SyncError> {
    revoke_this_device(issued, std::nullopt);
    return unexpected(std::move(error));
  };
  auto answer = hosted_request(*client_, request, issued.access_token);
  if (!answer) return refuse(std::move(answer.error().error));
  if (answer->status != 200) {
    return refuse(core::SyncError::protocol(
        fmt::format(fmt::runtime(texts::kAccountReadStatus), fmt::arg("status", answer->status))));
  }
  if (auto checked = json::response_json_check(answer->body); !checked) {
    return refuse(core::SyncError::protocol(std::move(checked.error())));
  }
  auto body = json::value_from_json(answer->body);
  if (!body) {
    return refuse(core::SyncError::protocol(fmt::format(
        fmt::runtime(texts::kResponseShape), fmt::arg("detail", body.error().display()))));
  }
  const json::Value* member = body->is_object() ? body->find("account") : nullptr;
  auto identity = identity_from_value(member != nullptr ? *member : json::Value());
  if (!identity) {
    return refuse(core::SyncError::protocol(fmt::format(
        fmt::runtime(texts::kAccountMember), fmt::arg("detail", identity.error().display()))));
  }
  if (identity->account_id != issued.account_id || identity->status != texts::kAccountActive) {
    return refuse(core::SyncError::protocol(std::string(texts::kAccountIdentityMismatch)));
  }
  {
    std::unique_lock lock(credential_lock_);
    credential_state_load();
    // (3)
    if (state_.record || state_.unsaved) {
      // Released first because refuse revokes the session, and credential_lock_ is not to be held
      // meanwhile.
      lock.unlock();
      return refuse(core::SyncError::local_conflict(std::string(texts::kAlreadySignedIn)));
    }
    // (4)
    auto written = credential_record_persist(
        stored_record_new(client_->base(), client_id_, issued, *identity));
    if (!written) {
      lock.unlock();
      return refuse(store_refusal(written.error()));
    }
  }
  // The sign-in stands from here, so other work that needs refresh_lock_ does not have to wait for
  // the retries.
  rotating.unlock();
  // (5) Their outcome does not change the sign-in's.
  if (auto account = contracts::account_new(issued.account_id, issued.device_id)) {
    pending_revocations_retry(*account, issued.access_token,
                              std::chrono::steady_clock::now() + kCleanupBudget);
  }
  return std::move(*identity);
}

// Trades the code and the current refresh token for a credential with more scopes. The old record
// is set aside in kept and a Consuming marker takes its place; then the answer decides. A good 200
// stores the fresh credential, a 4xx with a usable error code puts kept back, and no answer or an
// unclear one leaves the marker. refresh_lock_ is held throughout, so sign_in_complete and
// credential_store_reset wait.
Result<Identity, core::SyncError> HostCredentials::permission_upgrade_complete(
    std::string_view code, std::string_view verifier, std::string_view redirect_uri,
    std::span<const std::string> added) {
  std::lock_guard rotating(refresh_lock_);
  const auto account = signed_in_account_id();
  if (!account) return unexpected(core::SyncError::sign_in_required());
  KESTROM_TRY_ASSIGN(Issued old, issued_credential_for(*account));
  Stored kept;
  {
    std::lock_guard lock(credential_lock_);
    if (!state_.record) return unexpected(core::SyncError::sign_in_required());
    kept = *state_.record;
    // The marker is not in phase Ready, so if the program ends before the answer is handled,
    // auth_status_build finds the device signed out.
    const Stored marker{
        kept.issuer,  kept.client_id, kept.account_id, kept.device_id, CredentialPhase::Consuming,
        std::nullopt, std::nullopt};
    // The marker replaces the record before the refresh token leaves the computer, as in a
    // rotation; without it nothing is sent and the device stays signed in as it was.
    if (!credential_record_persist(marker)) {
      return unexpected(core::SyncError::local(
          core::LibraryError::unsupported(std::string(texts::kUpgradeStoreFailed))));
    }
  }
  json::Value body = json::Value::object();
  body.set("clientId", json::Value::string(kept.client_id));
  body.set("code", json::Value::string(std::string(code)));
  body.set("codeVerifier", json::Value::string(std::string(verifier)));
  body.set("redirectUri", json::Value::string(std::string(redirect_uri)));
  body.set("refreshToken", json::Value::string(old.refresh_token));
  core::HostedRequest request;
  request.method = "POST";
  request.path = std::string(texts::kUpgradePath);
  request.body = json::to_json(body);
  auto sent = hosted_request(*client_, request, std::nullopt);
  secret_text_wipe(*request.body);
  const auto given_up = [&]() -> Result<Identity, core::SyncError> {
    // The old token may be spent or not; it is given up, and the marker stays.
    revoke_this_device(old, std::nullopt);
    return unexpected(core::SyncError::sign_in_required());
  };
  if (!sent) return given_up();
  if (sent->status == 200) {
    // Stays empty both when the JSON check fails and when the credential cannot be read, so the
    // two share one way out after the body is wiped.
    std::optional<Issued> fresh;
    if (json::response_json_check(sent->body)) {
      if (auto read = issued_from_json(sent->body)) fresh = std::move(*read);
    }
    secret_text_wipe(sent->body);
    if (!fresh) return given_up();
    // The fresh credential is checked against the old scopes plus the added ones, without
    // repeating one already there: old a, b with added b, c makes a, b, c.
    std::vector<std::string> requested = old.scopes;
    for (const auto& scope : added) {
      if (std::find(requested.begin(), requested.end(), scope) == requested.end()) {
        requested.push_back(scope);
      }
    }
    if (issued_credential_check(*fresh, audience(), requested, &old, clock_.now_seconds())) {
      // The exchange went through, so it is the fresh credential that is revoked here, not the old
      // one.
      revoke_this_device(*fresh, std::nullopt);
      return unexpected(core::SyncError::sign_in_required());
    }
    std::lock_guard lock(credential_lock_);
    if (!credential_record_persist(
            stored_record_new(kept.issuer, kept.client_id, *fresh, kept.identity))) {
      // The service has issued this credential but the store did not take it. It is kept in memory
      // as unsaved, and sign_in_complete refuses a new sign-in while that is set.
      state_.record.reset();
      state_.unsaved = *fresh;
      return unexpected(core::SyncError::sign_in_required());
    }
    if (!kept.identity) return unexpected(core::SyncError::sign_in_required());
    return *kept.identity;
  }
  if (sent->status >= 400 && sent->status <= 499) {
    auto answer = json::value_from_json(sent->body);
    const json::Value* error = answer && answer->is_object() ? answer->find("error") : nullptr;
    const json::Value* service_code =
        error != nullptr && error->is_object() ? error->find("code") : nullptr;
    // Only a readable code shows that the service itself refused. A 4xx without one, or with
    // kRefreshReused, leaves the old token in doubt and goes on to given_up.
    if (service_code != nullptr && service_code->is_string() &&
        !service_code->as_string().empty() && service_code->as_string() != texts::kRefreshReused) {
      // The service refused without using the refresh token: the old record stands again.
      std::lock_guard lock(credential_lock_);
      (void)credential_record_persist(kept);
      return unexpected(core::SyncError::local_conflict(fmt::format(
          fmt::runtime(texts::kUpgradeNotAdded), fmt::arg("code", service_code->as_string()))));
    }
  }
  return given_up();
}

AuthStatus HostCredentials::auth_status_build() {
  (void)pending_revocations_prune_expired();
  std::lock_guard lock(credential_lock_);
  credential_state_load();
  AuthStatus status;
  const bool signed_in = state_.record && state_.record->phase == CredentialPhase::Ready;
  status.signed_in = signed_in;
  if (signed_in) {
    status.account = state_.record->identity;
    status.device_id = state_.record->device_id;
    if (state_.record->credential) status.scopes = state_.record->credential->scopes;
  }
  // state_.cleanup_unconfirmed is used only here; the status field of the same name is worked out
  // from the ledger below, so the two can differ.
  status.sign_in_required = !signed_in && state_.cleanup_unconfirmed;
  // Entries of another issuer are ignored. Signed out, the rest all count, and the test stops
  // before state_.record, which may be empty. Signed in as account A on device 2, an entry for A
  // on device 1 counts, but one for A on device 2 or for account B does not.
  const auto owed = [&](const PendingRevocation& entry) {
    if (entry.issuer != client_->base()) return false;
    return !signed_in || (entry.account_id == state_.record->account_id &&
                          entry.device_id != state_.record->device_id);
  };
  status.cleanup_unconfirmed =
      std::any_of(state_.ledger.revocations.begin(), state_.ledger.revocations.end(), owed) ||
      state_.ledger.unreadable_since.has_value();
  status.vault = std::string(store_->backend_name());
  status.vault_initialized = store_->exists();
  status.vault_error = state_.load_problem;
  status.vault_locked = state_.locked_reason;
  return status;
}

// A store that exists but cannot be read is Unconfirmed, with one exception: when it is Absent and
// there is no file at marker_path_, nothing points to a record and it counts as Empty.
StoreEmptiness HostCredentials::credential_store_emptiness() {
  if (!store_->exists()) return StoreEmptiness::Empty;
  auto loaded = store_->load();
  if (loaded) return *loaded ? StoreEmptiness::HoldsRecord : StoreEmptiness::Empty;
  if (loaded.error().kind == CredentialStoreState::Kind::Absent) {
    const bool marker = marker_path_ && platform::path_exists(*marker_path_);
    return marker ? StoreEmptiness::Unconfirmed : StoreEmptiness::Empty;
  }
  return StoreEmptiness::Unconfirmed;
}

// Success needs a store that can be loaded, not an empty one; a record already there is refused
// later, in step 3 of sign_in_complete. The hint is added only to an Absent failure without a
// marker file.
Result<void, CredentialStoreState> HostCredentials::sign_in_store_check() {
  if (!store_->exists()) {
    return unexpected(CredentialStoreState{CredentialStoreState::Kind::Unavailable,
                                           std::string(texts::kCreateVaultFirst)});
  }
  auto loaded = store_->load();
  if (loaded) return {};
  CredentialStoreState failure = std::move(loaded.error());
  if (failure.kind != CredentialStoreState::Kind::Absent) return unexpected(std::move(failure));
  if (marker_path_ && platform::path_exists(*marker_path_)) return unexpected(std::move(failure));
  // The state's message is "no secure storage in this session: {detail}"; the hint follows it.
  failure.detail =
      fmt::format(fmt::runtime(texts::kAbsentVaultHint), fmt::arg("message", failure.detail));
  return unexpected(std::move(failure));
}

// The store goes first, so a failed reset leaves the state in memory as it was. Holding
// refresh_lock_ keeps an upgrade from writing its record back in between. state_.ledger is not
// touched, so revocations still owed keep showing in auth_status_build.
Result<void, CredentialStoreState> HostCredentials::credential_store_reset() {
  std::lock_guard rotating(refresh_lock_);
  KESTROM_TRY(store_->reset());
  std::lock_guard lock(credential_lock_);
  state_.record.reset();
  state_.unsaved.reset();
  state_.cleanup_unconfirmed = false;
  state_.load_problem.reset();
  state_.loaded = false;
  return {};
}

// If set_passphrase fails, nothing in memory changes. On success loaded and load_problem are
// cleared, since an earlier load ran before this passphrase was set; state_.record and
// state_.unsaved stay as they are.
Result<void, CredentialStoreState> HostCredentials::vault_passphrase_apply(
    std::string_view passphrase, PassphraseUse use) {
  KESTROM_TRY(store_->set_passphrase(passphrase, use));
  std::lock_guard lock(credential_lock_);
  state_.loaded = false;
  state_.load_problem.reset();
  return {};
}

}  // namespace kestrom::host
