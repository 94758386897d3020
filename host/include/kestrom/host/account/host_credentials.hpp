// The credential of the signed-in account: HostCredentials, the host's one shared object behind
// the engine's CredentialSource, with the stored record read once per process, the token
// rotation that never leaves a spent refresh token in the store, the checks every issued
// credential passes, and the ledger of device revocations still owed (revocations-pending.json).
//
// Rotation order (a crash between any two steps leaves a state the next process can read):
// 1. The stored record is replaced by a "consuming" marker that holds no token, before the
//    refresh token is sent: a crash after this point finds the marker, starts signed out and
//    records the device as a pending revocation; it never finds a spent token.
// 2. The refresh is sent (once more after 2 s only when no byte of it can have left).
// 3. The answer is checked whole before anything is stored.
// 4. The new record replaces the marker. A crash before this step leaves the marker (1).
//
// Locks, always in this order: the refresh lock (held across service requests of a rotation,
// sign-in, upgrade, sign-out and vault reset), then the credential lock (held only for work in
// memory and the store's own calls, never across a service request).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/host/account/credential_store.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "kestrom/host/account/records.hpp"

namespace kestrom::host {

// In the profile folder: the marker that this profile once kept its sign-in in the platform
// store, and the ledger of device revocations still owed.
inline constexpr std::string_view kPlatformMarkerFile = "platform-vault-used";
inline constexpr std::string_view kRevocationLedgerFile = "revocations-pending.json";

// Longest accepted lifetime of an issued refresh token: 30 days and one minute.
inline constexpr std::int64_t kRefreshLifetimeSeconds = 2'592'060;
inline constexpr std::int64_t kRevocationRetryDefaultSeconds = 300;
inline constexpr std::int64_t kRevocationRetryLongestSeconds = 86'400;

// Seconds since 1970 of an exact "YYYY-MM-DDTHH:MM:SSZ" text (second 60 allowed, a day past its
// month's end runs into the next month); none for anything else.
std::optional<std::int64_t> utc_timestamp_parse(std::string_view text);

// None when the credential may be used; else the failure text ("refreshExpiresAt",
// "familyExpiresAt", "the issued credential does not match the request", "the rotated
// credential does not continue the same device session").
std::optional<std::string> issued_credential_check(const Issued& issued, std::string_view audience,
                                                   std::span<const std::string> requested_scopes,
                                                   const Issued* previous, std::int64_t now);

Stored stored_record_new(std::string issuer, std::string client_id, const Issued& issued,
                         std::optional<Identity> identity);

// The state under the credential lock.
struct CredentialState {
  Ledger ledger;
  std::optional<Stored> record;  // only ever a "ready" record
  std::optional<Issued> unsaved;
  std::optional<std::string> load_problem;
  std::optional<std::string> locked_reason;
  bool loaded = false;
  bool cleanup_unconfirmed = false;
};

enum class RevokeOutcomeKind : std::uint8_t {
  Revoked,
  DeviceGone,
  OperationStale,
  Unauthorized,
  Forbidden,
  Rejected,
  RetryLater,
  Inconclusive
};

struct RevokeOutcome {
  RevokeOutcomeKind kind = RevokeOutcomeKind::Inconclusive;
  std::string code;                // Rejected
  std::int64_t delay_seconds = 0;  // RetryLater
};

// The shown pending revocation: a device id and its name.
struct ShownRevocation {
  std::string device_id;
  std::optional<std::string> name;
  friend bool operator==(const ShownRevocation&, const ShownRevocation&) = default;
};

// What sign-out asks of the rest of the host, in this order: drop the notification connection of
// the current sign-in and wait for it; sign the engine out (the sync context and the engine's
// own state); raise the session generation.
struct SignOutSteps {
  std::function<void()> notifications_disconnect_wait = nullptr;
  std::function<void()> engine_sign_out = nullptr;
  std::function<void()> session_generation_raise = nullptr;
};

// Who is signed in and what the credential store can say; every member is always written.
struct AuthStatus {
  bool signed_in = false;
  std::optional<Identity> account;
  std::optional<std::string> device_id;
  std::vector<std::string> scopes;
  bool sign_in_required = false;
  bool cleanup_unconfirmed = false;
  std::string vault;
  bool vault_initialized = false;
  std::optional<std::string> vault_error;
  std::optional<std::string> vault_locked;
};

// The status as a JSON object with its keys in ascending byte order; `vaultEmpty` is null unless
// given.
contracts::json::Value auth_status_to_json(const AuthStatus& status,
                                           std::optional<bool> vault_empty = std::nullopt);

enum class StoreEmptiness : std::uint8_t { Empty, HoldsRecord, Unconfirmed };

struct HostCredentialsParts {
  std::shared_ptr<HostedHttpClient> client;
  std::string client_id;
  std::shared_ptr<CredentialStore> store;
  // "platform-vault-used" in the profile folder, when the store is the platform one.
  std::optional<std::string> marker_path = std::nullopt;
  const contracts::Clock& clock = contracts::system_clock();
  contracts::RandomSource& random = contracts::system_random();
  // How the 2-second wait before a refresh's second attempt is spent; tests shorten it.
  std::function<void(std::chrono::milliseconds)> sleep = nullptr;
  // Where ledger problems are written (the host's standard error).
  std::function<void(std::string_view)> log = nullptr;
};

class HostCredentials final : public core::CredentialSource {
 public:
  explicit HostCredentials(HostCredentialsParts parts);

  // ---- CredentialSource ----
  // The stored access token; waits while a rotation runs; never sends.
  Result<core::ServiceCredentials, core::SyncError> credentials_current(
      const core::AccountIdentity& identity) override;
  // token_rotate under the refresh lock.
  Result<core::ServiceCredentials, core::SyncError> credentials_refresh(
      const core::AccountIdentity& identity) override;

  // ---- the session ----
  // The caller holds refresh_lock().
  Result<core::ServiceCredentials, core::SyncError> token_rotate(const contracts::Account& account);
  Result<Issued, core::SyncError> issued_credential_for(const contracts::Account& account);
  std::optional<contracts::Account> signed_in_account_id();
  std::optional<core::ServiceCredentials> signed_in_credentials();
  // Stores a new credential (sign-in completion); the caller holds refresh_lock().
  Result<void, CredentialStoreState> credential_store_new(const Issued& issued,
                                                          std::optional<Identity> identity);
  std::mutex& refresh_lock() { return refresh_lock_; }
  // A copy of the state, for the auth status and for tests.
  CredentialState state_copy();
  const std::string& issuer() const { return client_->base(); }
  std::string audience() const;

  // ---- sign-in and the status ----
  // Ends a sign-in: the issued credential is checked against the request, the account is read
  // with it and must be the credential's and active, a second sign-in is refused, and the record
  // is stored; then the account's due revocations of other devices are sent. On every refusal
  // the issued session is revoked at once. Takes the refresh lock.
  Result<Identity, core::SyncError> sign_in_complete(const Issued& issued,
                                                     std::span<const std::string> requested);
  // Ends a permission upgrade: the code of the browser round trip and the stored refresh token
  // are exchanged for a credential of the same device session with `added` scopes more, under
  // the rotation's consuming marker. A refusal with a service code keeps the old record; any
  // other failure leaves the device signed out. The account's identity, or why not.
  Result<Identity, core::SyncError> permission_upgrade_complete(std::string_view code,
                                                                std::string_view verifier,
                                                                std::string_view redirect_uri,
                                                                std::span<const std::string> added);
  AuthStatus auth_status_build();
  // Whether the store holds a record; takes no lock.
  StoreEmptiness credential_store_emptiness();
  // Succeeds when the store can hold a new sign-in, else the state that says why not.
  Result<void, CredentialStoreState> sign_in_store_check();
  // Unlocks (or creates) the passphrase vault; the next use reads the store again.
  Result<void, CredentialStoreState> vault_passphrase_apply(std::string_view passphrase,
                                                            PassphraseUse use);
  // Resets the store (the vault's file goes) and forgets every credential held in memory; takes
  // the refresh lock.
  Result<void, CredentialStoreState> credential_store_reset();
  std::string_view client_id() const { return client_id_; }
  HostedHttpClient& client() { return *client_; }

  // ---- the revocation ledger ----
  void revocation_ledger_load(std::string ledger_path);
  std::optional<PendingRevocation> this_device_record_pending(const Issued& issued,
                                                              std::optional<std::string> name);
  void pending_revocation_remove(std::string_view device_id);
  std::vector<PendingRevocation> pending_revocations_for_account(const contracts::Account& account);
  std::optional<ShownRevocation> pending_revocations_prune_expired();
  RevokeOutcome device_revoke_request(std::string_view device_id, std::string_view operation_id,
                                      std::string_view access_token,
                                      std::optional<std::chrono::milliseconds> timeout);
  // True when the outcome was Unauthorized.
  bool revoke_outcome_apply(std::string_view device_id, std::string_view acting_device,
                            const RevokeOutcome& outcome);
  bool pending_revocations_retry(const contracts::Account& account, std::string_view access_token,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);
  void pending_revocations_retry_due();
  // True when the service confirmed the revocation.
  bool revoke_this_device(const Issued& issued, std::optional<std::string> name);
  void pending_revocations_reconcile(const contracts::Account& account,
                                     const std::vector<contracts::json::Value>& items);
  std::optional<std::string> credential_locked_reason();
  // The server step of sign-out: the device is on record as owed before the stored credential
  // is removed, then revoked. True when the service confirmed the revocation; the failure of
  // the expected-account check or of the store's delete otherwise.
  Result<bool, CredentialStoreState> sign_out_and_revoke(
      const std::optional<contracts::Account>& expected, const SignOutSteps& steps);

 private:
  // Each of these runs under the credential lock, which the caller holds.
  void credential_state_load();
  Result<void, CredentialStoreState> credential_record_persist(const std::optional<Stored>& record);
  std::optional<PendingRevocation> pending_revocation_record(std::string_view account_id,
                                                             std::string_view device_id,
                                                             std::optional<std::string> name,
                                                             std::optional<std::int64_t> family);
  void revocation_ledger_save();
  void ledger_prune();
  bool stored_credential_matches(std::string_view account_id, std::string_view device_id,
                                 const Issued& issued) const;
  Result<core::HostedResponse, HostedFailure> refresh_send(const core::HostedRequest& request);
  // The credential of the signed-in account, or the unsaved one; under the credential lock.
  std::optional<Issued> current_credential() const;
  // The expected-account check before a sign-out: the current credential must be that account's.
  Result<void, CredentialStoreState> handle_auth_logout(
      const std::optional<contracts::Account>& expected) const;
  void log(std::string_view text);

  std::shared_ptr<HostedHttpClient> client_;
  const std::string client_id_;
  std::shared_ptr<CredentialStore> store_;
  const std::optional<std::string> marker_path_;
  const contracts::Clock& clock_;
  contracts::RandomSource& random_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::function<void(std::string_view)> log_;
  std::optional<std::string> ledger_path_;

  std::mutex refresh_lock_;
  std::mutex credential_lock_;
  CredentialState state_;
};

}  // namespace kestrom::host
