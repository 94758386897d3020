// The arms of the account's devices: the listing (which also settles the pending revocations of
// the devices it shows), and the revoke and delete of another device.
#include "kestrom/core/sync/devices.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;

ArmResult arm_devices_list(ArmContext& context, const Value& params) {
  std::optional<std::string> cursor;
  if (const Value* given = params.find("cursor"); given != nullptr && given->is_string()) {
    cursor = std::string(given->as_string());
  }
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, sync_context_for_arm(context));
  auto page = core::devices_page_fetch(*sync, cursor);
  if (!page) return unexpected(host_error_from_sync(std::move(page.error())));
  const Value* items = page->find("items");
  const auto& bound = context.handlers.bound_identity();
  AccountRequests* account = context.handlers.account_requests();
  // The listing never fails for the pending revocations' sake.
  if (bound && account != nullptr && items != nullptr && items->is_array() &&
      account->pending_revocations_reconcile(bound->account_id, bound->device_id, *items)) {
    status_changed_emit(context.host, {"auth"}, "devices.list");
  }
  return std::move(*page);
}

ArmResult arm_devices_revoke(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const std::string_view device, param_required_str(params, "deviceId"));
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, sync_context_for_arm(context));
  auto answer = core::device_revoke(*sync, device);
  if (!answer) return unexpected(host_error_from_sync(std::move(answer.error())));
  return std::move(*answer);
}

ArmResult arm_devices_delete(ArmContext& context, const Value& params) {
  // The confirmation comes before the device: a request without it is refused whatever else it
  // holds.
  const Value* confirm = params.find("confirm");
  if (confirm == nullptr || !confirm->is_bool() || !confirm->as_bool()) {
    return unexpected(host_error(texts::kInvalidParamsCode, texts::kConfirmDeviceDeletion));
  }
  KESTROM_TRY_ASSIGN(const std::string_view device, param_required_str(params, "deviceId"));
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, sync_context_for_arm(context));
  auto answer = core::device_delete(*sync, device);
  if (!answer) return unexpected(host_error_from_sync(std::move(answer.error())));
  return std::move(*answer);
}

}  // namespace kestrom::host
