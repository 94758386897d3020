// The ledger of device revocations still owed, and the revoke requests that settle them. Ledger
// problems never fail a request: they are written to the host's log and the work carries on.
//
// Durability: every change of an entry is saved at once, under the credential lock, by replacing
// the whole file (json_file_replace: a flushed temporary sibling renamed over it). An entry is
// on record before the request that settles it is sent, so a crash in between retries it later.
#include <fmt/format.h>

#include <optional>

#include "account/texts.hpp"
#include "account/times.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::host {

namespace texts = account_texts;
namespace json = contracts::json;

namespace {

// A ledger larger than this is not one the host wrote.
constexpr std::uint64_t kLedgerReadLimit = 4 * 1024 * 1024;

std::string parent_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

bool entry_valid(const PendingRevocation& entry) {
  return !entry.issuer.empty() && contracts::is_uuid(entry.account_id) &&
         contracts::is_uuid(entry.device_id) && contracts::is_uuid(entry.operation_id) &&
         (!entry.refused_by || contracts::is_uuid(*entry.refused_by));
}

std::optional<std::string> error_code_of(const json::Value& body) {
  const json::Value* error = body.find("error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const json::Value* code = error->find("code");
  if (code == nullptr || !code->is_string() || code->as_string().empty()) return std::nullopt;
  return std::string(code->as_string());
}

// The code is present and the envelope's `retryable` is exactly false.
bool error_final(const json::Value& body) {
  if (!error_code_of(body)) return false;
  const json::Value* retryable = body.find("error")->find("retryable");
  return retryable != nullptr && retryable->is_bool() && !retryable->as_bool();
}

std::optional<std::int64_t> decimal_header(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-') return std::nullopt;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::int64_t retry_delay(const core::HostedResponse& response, const json::Value& body) {
  const json::Value* error = body.find("error");
  if (error != nullptr && error->is_object()) {
    const json::Value* seconds = error->find("retryAfterSeconds");
    if (seconds != nullptr) {
      if (const auto value = seconds->as_i64()) {
        if (*value <= 0) return kRevocationRetryDefaultSeconds;
        return std::min(*value, kRevocationRetryLongestSeconds);
      }
    }
  }
  const auto header = response.headers.find("retry-after");
  if (header != response.headers.end()) {
    if (const auto value = decimal_header(header->second); value && *value > 0) {
      return std::min(*value, kRevocationRetryLongestSeconds);
    }
  }
  return kRevocationRetryDefaultSeconds;
}

RevokeOutcome outcome_of(RevokeOutcomeKind kind) { return RevokeOutcome{kind, {}, 0}; }

}  // namespace

// ---- loading, saving, pruning ------------------------------------------------------------------

void HostCredentials::revocation_ledger_load(std::string ledger_path) {
  const std::int64_t now = clock_.now_seconds();
  Ledger ledger;
  std::optional<std::string> unreadable;
  auto read = platform::path_read_file_limited(ledger_path, kLedgerReadLimit);
  if (!read) {
    if (!read.error().is_not_found()) unreadable = read.error().message();
  } else {
    auto parsed = ledger_from_json(read->bytes, clock_);
    if (parsed) {
      ledger = std::move(*parsed);
    } else {
      unreadable = parsed.error().display();
    }
  }
  std::optional<std::string> path = ledger_path;
  if (unreadable) {
    const std::string aside = fmt::format("{}/{}", parent_folder(ledger_path),
                                          fmt::format(fmt::runtime(texts::kLedgerAsideName),
                                                      fmt::arg("stamp", utc_stamp_compact(now))));
    auto moved = platform::path_move_entry(ledger_path, aside);
    if (moved) {
      log(fmt::format(fmt::runtime(texts::kLedgerKeptAs), *unreadable, aside));
    } else {
      log(fmt::format(fmt::runtime(texts::kLedgerLeftAsIs), *unreadable, moved.error().message()));
      // The unreadable file is never overwritten, renamed or removed in this process.
      path.reset();
    }
    ledger = Ledger{{}, now};
  }
  const std::size_t before = ledger.revocations.size();
  std::erase_if(ledger.revocations,
                [](const PendingRevocation& entry) { return !entry_valid(entry); });
  const std::size_t dropped = before - ledger.revocations.size();
  if (dropped > 0) log(fmt::format(fmt::runtime(texts::kLedgerMalformed), dropped));

  std::lock_guard lock(credential_lock_);
  ledger_path_ = std::move(path);
  state_.ledger = std::move(ledger);
  if (dropped > 0 || state_.ledger.unreadable_since) revocation_ledger_save();
  ledger_prune();
}

void HostCredentials::revocation_ledger_save() {
  if (!ledger_path_) return;
  const Ledger& ledger = state_.ledger;
  if (!ledger.revocations.empty() || ledger.unreadable_since) {
    auto written = json_file_replace(*ledger_path_, ledger_to_json(ledger));
    if (!written) log(fmt::format(fmt::runtime(texts::kLedgerNotSaved), written.error().message));
    return;
  }
  auto removed = platform::path_remove_file(*ledger_path_);
  if (!removed && !removed.error().is_not_found()) {
    log(fmt::format(fmt::runtime(texts::kLedgerNotSaved), removed.error().message()));
  }
}

void HostCredentials::ledger_prune() {
  const std::int64_t now = clock_.now_seconds();
  Ledger& ledger = state_.ledger;
  const std::size_t before = ledger.revocations.size();
  std::erase_if(ledger.revocations, [now](const PendingRevocation& entry) {
    return entry.family_expires_at.value_or(0) <= now;
  });
  bool changed = before != ledger.revocations.size();
  if (ledger.unreadable_since && now >= *ledger.unreadable_since + kFamilyLifetimeSeconds) {
    ledger.unreadable_since.reset();
    changed = true;
  }
  if (changed) revocation_ledger_save();
}

// ---- entries -----------------------------------------------------------------------------------

std::optional<PendingRevocation> HostCredentials::pending_revocation_record(
    std::string_view account_id, std::string_view device_id, std::optional<std::string> name,
    std::optional<std::int64_t> family) {
  if (!contracts::is_uuid(account_id) || !contracts::is_uuid(device_id)) return std::nullopt;
  const std::int64_t now = clock_.now_seconds();
  if (family && *family <= now) return std::nullopt;
  for (PendingRevocation& entry : state_.ledger.revocations) {
    if (entry.issuer != client_->base() || entry.device_id != device_id) continue;
    if (name && entry.name != name) {
      entry.name = std::move(name);
      revocation_ledger_save();
    }
    return entry;
  }
  PendingRevocation entry{client_->base(),        std::string(account_id),
                          std::string(device_id), contracts::new_random_id(random_),
                          std::move(name),        family.value_or(now + kFamilyLifetimeSeconds),
                          std::nullopt,           std::nullopt};
  state_.ledger.revocations.push_back(entry);
  revocation_ledger_save();
  return entry;
}

std::optional<PendingRevocation> HostCredentials::this_device_record_pending(
    const Issued& issued, std::optional<std::string> name) {
  std::lock_guard lock(credential_lock_);
  return pending_revocation_record(issued.account_id, issued.device_id, std::move(name),
                                   utc_timestamp_parse(issued.family_expires_at));
}

void HostCredentials::pending_revocation_remove(std::string_view device_id) {
  std::lock_guard lock(credential_lock_);
  const auto removed = std::erase_if(state_.ledger.revocations, [&](const PendingRevocation& e) {
    return e.issuer == client_->base() && e.device_id == device_id;
  });
  if (removed > 0) revocation_ledger_save();
}

std::vector<PendingRevocation> HostCredentials::pending_revocations_for_account(
    const contracts::Account& account) {
  std::lock_guard lock(credential_lock_);
  ledger_prune();
  std::vector<PendingRevocation> out;
  for (const PendingRevocation& entry : state_.ledger.revocations) {
    if (entry.issuer == client_->base() && entry.account_id == account.account_id &&
        entry.device_id != account.device_id) {
      out.push_back(entry);
    }
  }
  return out;
}

std::optional<ShownRevocation> HostCredentials::pending_revocations_prune_expired() {
  std::lock_guard lock(credential_lock_);
  credential_state_load();
  ledger_prune();
  const auto& entries = state_.ledger.revocations;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->issuer != client_->base()) continue;
    if (state_.record && (entry->account_id != state_.record->account_id ||
                          entry->device_id == state_.record->device_id)) {
      continue;
    }
    return ShownRevocation{entry->device_id, entry->name};
  }
  return std::nullopt;
}

std::optional<std::string> HostCredentials::credential_locked_reason() {
  std::lock_guard lock(credential_lock_);
  credential_state_load();
  return state_.locked_reason;
}

// ---- revoke requests ---------------------------------------------------------------------------

RevokeOutcome HostCredentials::device_revoke_request(
    std::string_view device_id, std::string_view operation_id, std::string_view access_token,
    std::optional<std::chrono::milliseconds> timeout) {
  core::HostedRequest request;
  request.method = "POST";
  request.path = fmt::format(fmt::runtime(texts::kRevokePath), fmt::arg("device", device_id));
  request.body = "{}";
  request.idempotency_key = std::string(operation_id);
  auto sent = hosted_request(*client_, request, std::string(access_token), timeout);
  if (!sent) return outcome_of(RevokeOutcomeKind::Inconclusive);
  const core::HostedResponse& response = *sent;
  json::Value body;
  if (auto parsed = json::value_from_json(response.body)) body = std::move(*parsed);
  const auto code = error_code_of(body);
  const bool final = error_final(body);
  const std::uint16_t status = response.status;
  if (status == 200) {
    const json::Value* device = body.find("deviceId");
    const json::Value* state = body.find("status");
    const bool revoked = device != nullptr && device->is_string() &&
                         device->as_string() == device_id && state != nullptr &&
                         state->is_string() && state->as_string() == texts::kStatusRevoked;
    return outcome_of(revoked ? RevokeOutcomeKind::Revoked : RevokeOutcomeKind::Inconclusive);
  }
  if (status == 401) return outcome_of(RevokeOutcomeKind::Unauthorized);
  if (status == 403)
    return outcome_of(final ? RevokeOutcomeKind::Forbidden : RevokeOutcomeKind::Inconclusive);
  if (status == 404 && code && *code == texts::kCodeNotFound) {
    return outcome_of(RevokeOutcomeKind::DeviceGone);
  }
  if ((status == 409 && code && *code == texts::kCodeIdempotencyMismatch) ||
      (status == 410 && code && *code == texts::kCodeOperationExpired)) {
    return outcome_of(RevokeOutcomeKind::OperationStale);
  }
  if (status == 429 || (status >= 500 && status <= 599)) {
    return {RevokeOutcomeKind::RetryLater, {}, retry_delay(response, body)};
  }
  if (status >= 400 && status <= 499 && final) {
    return {RevokeOutcomeKind::Rejected, *code};
  }
  return outcome_of(RevokeOutcomeKind::Inconclusive);
}

bool HostCredentials::revoke_outcome_apply(std::string_view device_id,
                                           std::string_view acting_device,
                                           const RevokeOutcome& outcome) {
  using K = RevokeOutcomeKind;
  if (outcome.kind == K::Unauthorized) return true;
  if (outcome.kind == K::Inconclusive) return false;
  if (outcome.kind == K::Revoked || outcome.kind == K::DeviceGone) {
    pending_revocation_remove(device_id);
    return false;
  }
  if (outcome.kind == K::Rejected) {
    log(fmt::format(fmt::runtime(texts::kRevocationRefused), outcome.code));
    pending_revocation_remove(device_id);
    return false;
  }
  std::lock_guard lock(credential_lock_);
  for (PendingRevocation& entry : state_.ledger.revocations) {
    if (entry.issuer != client_->base() || entry.device_id != device_id) continue;
    if (outcome.kind == K::OperationStale) {
      entry.operation_id = contracts::new_random_id(random_);
    } else if (outcome.kind == K::Forbidden) {
      entry.refused_by = std::string(acting_device);
    } else if (outcome.kind == K::RetryLater) {
      entry.retry_at = clock_.now_seconds() + outcome.delay_seconds;
    }
    revocation_ledger_save();
    break;
  }
  return false;
}

bool HostCredentials::pending_revocations_retry(
    const contracts::Account& account, std::string_view access_token,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::int64_t now = clock_.now_seconds();
  bool unauthorized = false;
  for (const PendingRevocation& entry : pending_revocations_for_account(account)) {
    const bool due = (!entry.retry_at || now >= *entry.retry_at) &&
                     (!entry.refused_by || *entry.refused_by != account.device_id);
    if (!due) continue;
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left->count() <= 0) break;
    }
    const RevokeOutcome outcome =
        device_revoke_request(entry.device_id, entry.operation_id, access_token, left);
    unauthorized =
        revoke_outcome_apply(entry.device_id, account.device_id, outcome) || unauthorized;
  }
  return unauthorized;
}

void HostCredentials::pending_revocations_retry_due() {
  const auto account = signed_in_account_id();
  if (!account) return;
  const std::int64_t now = clock_.now_seconds();
  const auto entries = pending_revocations_for_account(*account);
  const bool any_due = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
    return (!entry.retry_at || now >= *entry.retry_at) &&
           (!entry.refused_by || *entry.refused_by != account->device_id);
  });
  if (!any_due) return;
  auto issued = issued_credential_for(*account);
  if (!issued) return;
  if (!pending_revocations_retry(*account, issued->access_token, std::nullopt)) return;
  Result<core::ServiceCredentials, core::SyncError> rotated = unexpected(core::SyncError::paused());
  {
    std::lock_guard rotating(refresh_lock_);
    rotated = token_rotate(*account);
  }
  if (rotated) pending_revocations_retry(*account, rotated->access_token, std::nullopt);
}

bool HostCredentials::revoke_this_device(const Issued& issued, std::optional<std::string> name) {
  const auto entry = this_device_record_pending(issued, std::move(name));
  const std::string key = entry ? entry->operation_id : contracts::new_random_id(random_);
  const RevokeOutcome outcome =
      device_revoke_request(issued.device_id, key, issued.access_token, std::nullopt);
  revoke_outcome_apply(issued.device_id, issued.device_id, outcome);
  return outcome.kind == RevokeOutcomeKind::Revoked;
}

void HostCredentials::pending_revocations_reconcile(const contracts::Account& account,
                                                    const std::vector<json::Value>& items) {
  for (const PendingRevocation& entry : pending_revocations_for_account(account)) {
    const json::Value* item = nullptr;
    for (const json::Value& candidate : items) {
      const json::Value* id = candidate.is_object() ? candidate.find("deviceId") : nullptr;
      if (id != nullptr && id->is_string() && id->as_string() == entry.device_id) {
        item = &candidate;
        break;
      }
    }
    if (item == nullptr) continue;
    const json::Value* status = item->find("status");
    if (status != nullptr && status->is_string() && status->as_string() == texts::kStatusRevoked) {
      pending_revocation_remove(entry.device_id);
      continue;
    }
    const json::Value* name = item->find("name");
    if (name != nullptr && name->is_string() && entry.name != name->as_string()) {
      std::lock_guard lock(credential_lock_);
      pending_revocation_record(entry.account_id, entry.device_id, std::string(name->as_string()),
                                std::nullopt);
    }
  }
}

// ---- sign-out -----------------------------------------------------------------------------------

std::optional<Issued> HostCredentials::current_credential() const {
  if (state_.record && state_.record->credential) return state_.record->credential;
  return state_.unsaved;
}

Result<void, CredentialStoreState> HostCredentials::handle_auth_logout(
    const std::optional<contracts::Account>& expected) const {
  if (!expected) return {};
  const auto current = current_credential();
  if (current && current->account_id == expected->account_id &&
      current->device_id == expected->device_id) {
    return {};
  }
  return unexpected(CredentialStoreState{CredentialStoreState::Kind::Failed,
                                         std::string(texts::kAccountChanged)});
}

Result<bool, CredentialStoreState> HostCredentials::sign_out_and_revoke(
    const std::optional<contracts::Account>& expected, const SignOutSteps& steps) {
  std::lock_guard rotating(refresh_lock_);
  {
    std::lock_guard lock(credential_lock_);
    KESTROM_TRY(handle_auth_logout(expected));
  }
  if (steps.notifications_disconnect_wait) steps.notifications_disconnect_wait();
  if (steps.engine_sign_out) steps.engine_sign_out();
  if (steps.session_generation_raise) steps.session_generation_raise();
  std::optional<Issued> current;
  {
    std::lock_guard lock(credential_lock_);
    credential_state_load();
    KESTROM_TRY(handle_auth_logout(expected));
    current = current_credential();
  }

  // The account read learns the device's name and whether the service can be reached at all.
  std::optional<std::string> name;
  bool attempt = true;
  if (current) {
    core::HostedRequest request;
    request.method = "GET";
    request.path = std::string(texts::kAccountPath);
    auto answer = hosted_request(*client_, request, current->access_token);
    if (!answer) {
      attempt = !answer.error().retryable;
    } else if (answer->status == 200) {
      if (auto body = json::value_from_json(answer->body)) {
        const json::Value* device = body->find("device");
        const json::Value* id = device != nullptr ? device->find("deviceId") : nullptr;
        const json::Value* named = device != nullptr ? device->find("name") : nullptr;
        if (id != nullptr && id->is_string() && id->as_string() == current->device_id &&
            named != nullptr && named->is_string()) {
          name = named->as_string();
        }
      }
    } else if (answer->status == 401) {
      if (auto account = contracts::account_new(current->account_id, current->device_id)) {
        (void)token_rotate(*account);
      }
    }
  }

  {
    std::lock_guard lock(credential_lock_);
    // A rotation above may have replaced the credential.
    current = current_credential();
    if (current) {
      // (1) The revocation is on record before the credential is removed.
      pending_revocation_record(current->account_id, current->device_id, name,
                                utc_timestamp_parse(current->family_expires_at));
    }
    if (state_.record) {
      Stored marker = *state_.record;
      marker.phase = CredentialPhase::Consuming;
      marker.credential.reset();
      marker.identity.reset();
      (void)credential_record_persist(marker);
      state_.record.reset();
    }
    state_.unsaved = current;
    // (2) The stored credential goes; on failure the credential stays unsaved for a later try.
    KESTROM_TRY(credential_record_persist(std::nullopt));
    state_.unsaved.reset();
    state_.loaded = true;
  }
  if (!current) return false;
  if (attempt) return revoke_this_device(*current, name);
  this_device_record_pending(*current, name);
  return false;
}

}  // namespace kestrom::host
