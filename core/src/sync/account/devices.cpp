// The account's devices: one page of the list, and the revoke or delete of another device.
//
// A revoke or delete keeps one Idempotency-Key per device and kind until the service answers for
// good, in this order:
//   1. the key is stored in the partition and committed before the first send, so a retry after
//      a stop, a 429, a 5xx or a lost answer sends the same key;
//   2. a definite answer (200 naming the device and state, or a refusal from 400 to 499 other
//      than 429 that is not retryable) removes the key, and that is committed.
#include <string>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/sync/devices.hpp"
#include "sync/account_readers.hpp"
#include "sync/decoders.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace json = contracts::json;

namespace {

AccountIdentity identity_of(const contracts::Account& account) {
  return {account.account_id, account.device_id};
}

SyncError cursor_error() { return SyncError::protocol(std::string(texts::kInvalidDeviceCursor)); }

// Returns a reference into the partition, so emplace and erase change the loaded partition itself
// and need a sync_commit to last. Revokes and deletions have separate maps, so a revoke and a
// delete of the same device never share a key.
std::map<std::string, std::string>& device_keys(contracts::Partition& partition,
                                                DeviceAction action) {
  return action == DeviceAction::Revoke ? partition.device_revocations : partition.device_deletions;
}

// The 200 reply names the device and the state the action leads to.
bool device_reply_matches(const json::Value& reply, std::string_view device_id,
                          DeviceAction action) {
  if (!reply.is_object()) return false;
  const json::Value* id = reply.find(texts::kDeviceIdKey);
  // The id is compared byte for byte with the requested one, so a reply about another device
  // counts as a mismatch and leaves the stored key in place.
  if (id == nullptr || !id->is_string() || id->as_string() != device_id) return false;
  if (action == DeviceAction::Revoke) {
    const json::Value* status = reply.find(texts::kStatusKey);
    return status != nullptr && status->is_string() && status->as_string() == texts::kStatusRevoked;
  }
  const json::Value* deleted = reply.find(texts::kDeletedKey);
  // Only a JSON true passes; a missing member, false or the string "true" is a mismatch.
  return deleted != nullptr && deleted->is_bool() && deleted->as_bool();
}

}  // namespace

Result<json::Value, SyncError> devices_page_fetch(SyncContext& context,
                                                  const std::optional<std::string>& cursor) {
  // A cursor is checked before the sign-in lookup and the request, so a malformed one costs no
  // network call. No cursor at all asks for the page without a cursor query.
  if (cursor && !contracts::is_page_cursor(*cursor)) return unexpected(cursor_error());
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  // Pairs the live counter with its value at this moment. host_reset and host_fresh_start raise
  // the counter, which is how a request begun before them is recognised afterwards.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  HostedRequest request;
  request.method = texts::kMethodGet;
  request.path = texts::kDevicesPath;
  request.query.emplace(texts::kLimitQuery, texts::kDevicePageLimit);
  if (cursor) request.query.emplace(texts::kCursorQuery, *cursor);
  KESTROM_TRY_ASSIGN(const HostedResponse response,
                     request_execute(context.service, request, identity_of(account), guard));
  // Tested before the status, so an answer that belongs to an earlier generation is dropped
  // whether it succeeded or failed.
  if (!guard.holds()) return unexpected(SyncError::paused());
  if (response.status != 200) return unexpected(device_page_error(response.status, response.body));

  KESTROM_TRY_ASSIGN(const json::Value page, protocol_on_failure(decode_json_value(response.body)));
  // A page that is not an object gives a null here and is refused just below, so the later
  // page.find runs only on an object.
  const json::Value* items = page.is_object() ? page.find(texts::kItemsKey) : nullptr;
  // A page of 100 devices passes and one of 101 is refused whole, not cut short.
  if (items == nullptr || !items->is_array() || items->as_array().size() > 100) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidDevicePage)));
  }
  // The member must be present: null is accepted, but a missing one is an error. A string must
  // pass the same check as the cursor parameter, so what is returned here can be handed back for
  // the next call.
  const json::Value* next = page.find(texts::kNextCursorKey);
  if (next == nullptr ||
      !(next->is_null() || (next->is_string() && contracts::is_page_cursor(next->as_string())))) {
    return unexpected(cursor_error());
  }
  json::Value::Array devices;
  devices.reserve(items->as_array().size());
  for (const json::Value& item : items->as_array()) {
    devices.push_back(device_summary_from_value(item));
  }
  json::Value out = json::Value::object();
  out.set(std::string(texts::kItemsKey), json::Value::array(std::move(devices)));
  out.set(std::string(texts::kNextCursorKey), *next);
  return out;
}

Result<json::Value, SyncError> device_action(SyncContext& context, std::string_view device_id,
                                             DeviceAction action) {
  // The id becomes part of the request path and a key in the partition, so it is validated before
  // either use.
  if (!contracts::is_uuid(device_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidDeviceId)));
  }
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  // This computer's own device is refused locally, before sync_begin and before any key is stored.
  if (device_id == account.device_id) {
    return unexpected(SyncError::local_conflict(std::string(texts::kSignOutToDisconnect)));
  }
  KESTROM_TRY(sync_begin(context));
  // Taken before the key is committed, so a generation change during that commit is noticed as
  // well as one during the request.
  const GenerationGuard guard{*context.generation, context.generation->load()};

  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const std::string id(device_id);
  std::string key;
  // A key left by an earlier attempt is used again. For example, a first revoke stores K and gets
  // a 503; the next revoke of that device finds K here, skips the commit and sends K.
  if (const auto stored = device_keys(*partition, action).find(id);
      stored != device_keys(*partition, action).end()) {
    key = stored->second;
  } else {
    key = contracts::new_random_id(context.random);
    device_keys(*partition, action).emplace(id, key);
    // (1) Stored before the first send.
    KESTROM_TRY(sync_commit(context));
  }

  HostedRequest request;
  request.method = texts::kMethodPost;
  // The two actions differ in path and body: a revoke sends a constant body, while a delete must
  // carry the confirm member set to true.
  if (action == DeviceAction::Revoke) {
    request.path = texts::device_revoke_path(device_id);
    request.body = std::string(texts::kEmptyObjectBody);
  } else {
    request.path = texts::device_delete_path(device_id);
    json::Value confirm = json::Value::object();
    confirm.set(std::string(texts::kConfirmKey), json::Value::boolean(true));
    request.body = json::to_json(confirm);
  }
  request.idempotency_key = key;
  KESTROM_TRY_ASSIGN(const HostedResponse response,
                     request_execute(context.service, request, identity_of(account), guard));
  // Returns before either erase, so the key stays stored and a later attempt repeats it.
  if (!guard.holds()) return unexpected(SyncError::paused());

  if (response.status == 200) {
    // A 200 that cannot be decoded or does not match is not taken as definite: the function
    // returns with the key still stored.
    KESTROM_TRY_ASSIGN(json::Value reply, protocol_on_failure(decode_json_value(response.body)));
    if (!device_reply_matches(reply, device_id, action)) {
      return unexpected(SyncError::protocol(std::string(texts::kDeviceReplyMismatch)));
    }
    // The partition is looked up again, so the pointer obtained before the network call is not
    // relied on after it.
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    device_keys(*partition, action).erase(id);
    // (2) The definite answer.
    KESTROM_TRY(sync_commit(context));
    // A revoke reply is reduced to the device summary; a delete reply is passed on whole.
    return action == DeviceAction::Revoke ? device_summary_from_value(reply) : std::move(reply);
  }
  auto envelope = decode_error_envelope(response.body);
  // Only a bare 429 or 5xx becomes Unavailable. A 503 whose body is an envelope goes on to the
  // last return and reports the service's own error.
  if ((response.status == 429 || response.status >= 500) && !envelope) {
    return unexpected(SyncError::unavailable(texts::service_answered(response.status)));
  }
  if (!envelope) return unexpected(SyncError::protocol(std::move(envelope).error()));
  // A 409 marked not retryable removes the key, so the next attempt makes a new one. A retryable
  // 409, a 429 or a 500 keeps it. If the commit fails, that failure is returned in place of the
  // service's error.
  if (response.status >= 400 && response.status <= 499 && response.status != 429 &&
      !envelope->error.retryable) {
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    device_keys(*partition, action).erase(id);
    KESTROM_TRY(sync_commit(context));
  }
  return unexpected(SyncError::remote(std::move(envelope->error)));
}

Result<json::Value, SyncError> device_revoke(SyncContext& context, std::string_view device_id) {
  return device_action(context, device_id, DeviceAction::Revoke);
}

Result<json::Value, SyncError> device_delete(SyncContext& context, std::string_view device_id) {
  return device_action(context, device_id, DeviceAction::Delete);
}

}  // namespace kestrom::core
