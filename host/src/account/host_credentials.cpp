// The credential session: loading the stored record once per process, writing records, the
// current token, the rotation (its order is at the top of host_credentials.hpp) and the checks
// of an issued credential.
#include "kestrom/host/account/host_credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "account/texts.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::host {

namespace texts = account_texts;
namespace json = contracts::json;

namespace {

constexpr std::chrono::milliseconds kRefreshRetryWait{2000};
// Room for any record the store takes, reserved before writing so the text never moves to a
// larger buffer and leaves a copy of a token behind.
constexpr std::size_t kRecordWriteReserve = 16'384;

bool token_text_valid(std::string_view token) {
  if (token.size() < 32 || token.size() > 512) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool scopes_match(std::span<const std::string> granted, std::span<const std::string> requested) {
  std::vector<std::string> a(granted.begin(), granted.end());
  std::vector<std::string> b(requested.begin(), requested.end());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (std::adjacent_find(a.begin(), a.end()) != a.end()) return false;
  return a == b;
}

// The refresh body, keys in ascending byte order: {"clientId":…,"refreshToken":…}.
std::string refresh_body(std::string_view client_id, std::string_view refresh_token) {
  std::string body;
  body.reserve(kRecordWriteReserve);
  body += "{\"clientId\":";
  json::write_json_string(body, client_id);
  body += ",\"refreshToken\":";
  json::write_json_string(body, refresh_token);
  body += '}';
  return body;
}

void stderr_log(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

std::optional<std::string> issued_credential_check(const Issued& issued, std::string_view audience,
                                                   std::span<const std::string> requested_scopes,
                                                   const Issued* previous, std::int64_t now) {
  const auto refresh_expires = utc_timestamp_parse(issued.refresh_expires_at);
  if (!refresh_expires) return std::string(texts::kCheckRefreshExpiry);
  const auto family_expires = utc_timestamp_parse(issued.family_expires_at);
  if (!family_expires) return std::string(texts::kCheckFamilyExpiry);
  const bool matches =
      contracts::is_uuid(issued.account_id) && contracts::is_uuid(issued.device_id) &&
      token_text_valid(issued.access_token) && token_text_valid(issued.refresh_token) &&
      issued.access_token != issued.refresh_token && issued.token_type == texts::kTokenType &&
      issued.expires_in >= 1 && issued.expires_in <= 600 && issued.audience == audience &&
      scopes_match(issued.scopes, requested_scopes) &&
      *refresh_expires - now <= kRefreshLifetimeSeconds && *refresh_expires <= *family_expires &&
      *refresh_expires > now && *family_expires - now <= kFamilyLifetimeSeconds;
  if (!matches) return std::string(texts::kCheckMismatch);
  if (previous != nullptr) {
    const bool continues = issued.account_id == previous->account_id &&
                           issued.device_id == previous->device_id &&
                           issued.family_expires_at == previous->family_expires_at &&
                           issued.refresh_token != previous->refresh_token;
    if (!continues) return std::string(texts::kCheckNotContinued);
  }
  return std::nullopt;
}

Stored stored_record_new(std::string issuer, std::string client_id, const Issued& issued,
                         std::optional<Identity> identity) {
  return Stored{std::move(issuer),  std::move(client_id),   issued.account_id,
                issued.device_id,   CredentialPhase::Ready, issued,
                std::move(identity)};
}

HostCredentials::HostCredentials(HostCredentialsParts parts)
    : client_(std::move(parts.client)),
      client_id_(std::move(parts.client_id)),
      store_(std::move(parts.store)),
      marker_path_(std::move(parts.marker_path)),
      clock_(parts.clock),
      random_(parts.random),
      sleep_(parts.sleep
                 ? std::move(parts.sleep)
                 : [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }),
      log_(parts.log ? std::move(parts.log) : stderr_log) {}

std::string HostCredentials::audience() const {
  return fmt::format("{}{}", client_->base(), texts::kApiPrefix);
}

void HostCredentials::log(std::string_view text) { log_(text); }

bool HostCredentials::stored_credential_matches(std::string_view account_id,
                                                std::string_view device_id,
                                                const Issued& issued) const {
  return issued.account_id == account_id && issued.device_id == device_id &&
         issued.audience == audience();
}

CredentialState HostCredentials::state_copy() {
  std::lock_guard lock(credential_lock_);
  return state_;
}

// ---- loading and writing the record ------------------------------------------------------------

void HostCredentials::credential_state_load() {
  if (state_.loaded) return;
  auto loaded = store_->load();
  if (!loaded) {
    const CredentialStoreState& failure = loaded.error();
    using K = CredentialStoreState::Kind;
    state_.locked_reason =
        failure.kind == K::Locked ? std::optional<std::string>(failure.detail) : std::nullopt;
    if (failure.kind == K::Absent) {
      // Absent says something only where this profile once kept its sign-in in the store.
      const bool marker = marker_path_ && platform::path_exists(*marker_path_);
      state_.load_problem =
          marker ? std::optional<std::string>(credential_store_state_message(failure))
                 : std::nullopt;
    } else {
      state_.load_problem = credential_store_state_message(failure);
    }
    return;
  }
  state_.locked_reason.reset();
  state_.loaded = true;
  if (!*loaded) return;
  // The bytes (a SecretBytes) are zeroed when they go out of scope, whatever the outcome.
  const SecretBytes bytes = std::move(**loaded);
  auto record = stored_from_json(bytes.view());
  if (!record) {
    state_.load_problem = std::string(texts::kStoredUnreadable);
    return;
  }
  if (record->issuer != client_->base()) {
    state_.load_problem = std::string(texts::kIssuerMismatch);
    return;
  }
  if (record->phase == CredentialPhase::Consuming) {
    // The last process stopped during a rotation: its refresh token may be spent. Start signed
    // out and owe the device's revocation.
    state_.cleanup_unconfirmed = true;
    pending_revocation_record(record->account_id, record->device_id, std::nullopt,
                              family_expiry_default(clock_));
    return;
  }
  if (!record->credential ||
      !stored_credential_matches(record->account_id, record->device_id, *record->credential)) {
    state_.load_problem = std::string(texts::kStoredNotValid);
    return;
  }
  state_.record = std::move(*record);
}

Result<void, CredentialStoreState> HostCredentials::credential_record_persist(
    const std::optional<Stored>& record) {
  if (!record) {
    // A session without secure storage holds no sign-in: there is nothing there to remove.
    if (auto removed = store_->delete_record();
        !removed && removed.error().kind != CredentialStoreState::Kind::Absent) {
      return unexpected(std::move(removed).error());
    }
    if (marker_path_) (void)platform::path_remove_file(*marker_path_);
    state_.cleanup_unconfirmed = false;
    state_.record.reset();
    state_.load_problem.reset();
    return {};
  }
  std::string text;
  text.reserve(kRecordWriteReserve);
  json::Writer writer(text);
  json::detail::record_write(writer, *record);
  // The written bytes are zeroed when this goes out of scope, whether or not the save succeeded.
  const SecretBytes bytes = SecretBytes::adopt(std::move(text));
  KESTROM_TRY(store_->save(bytes.view()));
  if (marker_path_) (void)json_file_create(*marker_path_, "");
  const bool ready = record->phase == CredentialPhase::Ready;
  state_.cleanup_unconfirmed = !ready;
  state_.record = ready ? record : std::nullopt;
  state_.load_problem.reset();
  return {};
}

Result<void, CredentialStoreState> HostCredentials::credential_store_new(
    const Issued& issued, std::optional<Identity> identity) {
  std::lock_guard lock(credential_lock_);
  return credential_record_persist(
      stored_record_new(client_->base(), client_id_, issued, std::move(identity)));
}

// ---- the current credential --------------------------------------------------------------------

Result<Issued, core::SyncError> HostCredentials::issued_credential_for(
    const contracts::Account& account) {
  std::lock_guard lock(credential_lock_);
  credential_state_load();
  if (!state_.record || state_.record->account_id != account.account_id ||
      state_.record->device_id != account.device_id || !state_.record->credential) {
    return unexpected(core::SyncError::sign_in_required());
  }
  return *state_.record->credential;
}

std::optional<contracts::Account> HostCredentials::signed_in_account_id() {
  std::lock_guard lock(credential_lock_);
  credential_state_load();
  if (!state_.record) return std::nullopt;
  auto account = contracts::account_new(state_.record->account_id, state_.record->device_id);
  if (!account) return std::nullopt;
  return std::move(*account);
}

std::optional<core::ServiceCredentials> HostCredentials::signed_in_credentials() {
  const auto account = signed_in_account_id();
  if (!account) return std::nullopt;
  auto issued = issued_credential_for(*account);
  if (!issued) return std::nullopt;
  return core::ServiceCredentials{account->account_id, account->device_id, issued->access_token};
}

Result<core::ServiceCredentials, core::SyncError> HostCredentials::credentials_current(
    const core::AccountIdentity& identity) {
  // Waits out a rotation that is running, so the spent token is never handed out.
  { std::lock_guard wait(refresh_lock_); }
  KESTROM_TRY_ASSIGN(Issued issued,
                     issued_credential_for(contracts::Account{identity.account, identity.device}));
  return core::ServiceCredentials{identity.account, identity.device,
                                  std::move(issued.access_token)};
}

Result<core::ServiceCredentials, core::SyncError> HostCredentials::credentials_refresh(
    const core::AccountIdentity& identity) {
  std::lock_guard rotating(refresh_lock_);
  return token_rotate(contracts::Account{identity.account, identity.device});
}

// ---- the rotation ------------------------------------------------------------------------------

Result<core::HostedResponse, HostedFailure> HostCredentials::refresh_send(
    const core::HostedRequest& request) {
  auto sent = hosted_request(*client_, request, std::nullopt);
  // Only a failure before any byte left is sent again: the service cannot have spent the token.
  if (!sent && sent.error().retryable) {
    sleep_(kRefreshRetryWait);
    sent = hosted_request(*client_, request, std::nullopt);
  }
  return sent;
}

Result<core::ServiceCredentials, core::SyncError> HostCredentials::token_rotate(
    const contracts::Account& account) {
  KESTROM_TRY_ASSIGN(Issued old, issued_credential_for(account));
  Stored kept;
  {
    std::lock_guard lock(credential_lock_);
    if (!state_.record) return unexpected(core::SyncError::sign_in_required());
    kept = *state_.record;
    const Stored marker{
        kept.issuer,  kept.client_id, kept.account_id, kept.device_id, CredentialPhase::Consuming,
        std::nullopt, std::nullopt};
    // (1) The marker replaces the record before the refresh token leaves the computer.
    if (!credential_record_persist(marker)) {
      state_.record.reset();
      state_.unsaved = old;
      return unexpected(core::SyncError::sign_in_required());
    }
  }

  core::HostedRequest request;
  request.method = "POST";
  request.path = std::string(texts::kRefreshPath);
  request.body = refresh_body(kept.client_id, old.refresh_token);
  auto sent = refresh_send(request);
  secret_text_wipe(*request.body);

  std::optional<Issued> fresh;
  if (sent && sent->status == 200 && contracts::json::response_json_check(sent->body)) {
    auto read = issued_from_json(sent->body);
    if (read) fresh = std::move(*read);
  }
  if (sent) secret_text_wipe(sent->body);
  if (!fresh) {
    // The old token may be spent or not; either way it is given up, and the marker stays.
    revoke_this_device(old, std::nullopt);
    return unexpected(core::SyncError::sign_in_required());
  }
  if (issued_credential_check(*fresh, audience(), old.scopes, &old, clock_.now_seconds())) {
    revoke_this_device(*fresh, std::nullopt);
    return unexpected(core::SyncError::sign_in_required());
  }
  {
    std::lock_guard lock(credential_lock_);
    // (4) The checked record replaces the marker.
    if (!credential_record_persist(
            stored_record_new(kept.issuer, kept.client_id, *fresh, kept.identity))) {
      state_.record.reset();
      state_.unsaved = *fresh;
      return unexpected(core::SyncError::sign_in_required());
    }
  }
  return core::ServiceCredentials{fresh->account_id, fresh->device_id, fresh->access_token};
}

}  // namespace kestrom::host
