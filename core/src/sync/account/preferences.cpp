// The account's sync preference: read from the service, changed on it, and the local copy that
// deletion handling reads without a network call. Both calls use the executor directly: they
// need no loaded partition and are not stopped by a pause or a stopped authorization.
//
// Order of a change:
//   1. The PUT is sent under a fresh Idempotency-Key (every change of the preference is new).
//   2. Only after a 200 is the local copy rewritten, with the value the service returned, so a
//      failed change leaves the copy as it was; a failed write after a 200 is returned, and the
//      next successful read repairs the copy.
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "sync/account_readers.hpp"
#include "sync/decoders.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;

namespace {

Result<contracts::SyncPreferencesResponse, SyncError> preferences_exchange(
    SyncContext& context, const HostedRequest& request) {
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  const AccountIdentity identity{account.account_id, account.device_id};
  const GenerationGuard guard{*context.generation, context.generation->load()};
  KESTROM_TRY_ASSIGN(HostedResponse response,
                     request_execute(context.service, request, identity, guard));
  if (!guard.holds()) return unexpected(SyncError::paused());
  if (response.status != 200) {
    return unexpected(sync_preferences_decode(response.status, response.body));
  }
  KESTROM_TRY_ASSIGN(contracts::SyncPreferencesResponse answer,
                     protocol_on_failure(decode_sync_preferences_response(response.body)));
  KESTROM_TRY(remove_deleted_setting_write(context, answer.preferences));
  return answer;
}

}  // namespace

Result<bool, SyncError> sync_preferences_get(SyncContext& context) {
  HostedRequest request;
  request.method = texts::kMethodGet;
  request.path = texts::kPreferencesPath;
  KESTROM_TRY_ASSIGN(const contracts::SyncPreferencesResponse answer,
                     preferences_exchange(context, request));
  return answer.preferences.remove_deleted_from_computers;
}

Result<contracts::SyncPreferencesResponse, SyncError> sync_preferences_put(
    SyncContext& context, const contracts::SyncPreferences& preferences) {
  KESTROM_TRY(signed_in_identity(context));
  HostedRequest request;
  request.method = texts::kMethodPut;
  request.path = texts::kPreferencesPath;
  request.body = contracts::json::to_json(preferences);
  request.idempotency_key = contracts::new_random_id(context.random);
  return preferences_exchange(context, request);
}

Result<void, LibraryError> remove_deleted_setting_write(
    SyncContext& context, const contracts::SyncPreferences& preferences) {
  return remove_deleted_setting_write(context.engine, preferences.remove_deleted_from_computers);
}

Result<void, LibraryError> remove_deleted_setting_write(EngineState& engine, bool remove_deleted) {
  return setting_put(engine, kSettingRemoveDeletedFromComputers,
                     contracts::json::Value::boolean(remove_deleted));
}

}  // namespace kestrom::core
