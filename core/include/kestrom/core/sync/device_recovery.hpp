// Device recovery: after this computer was signed in again as a new device of the same account,
// the partition stored for the old device is carried over, every queued change kept aside and
// every skill disabled until the person reviews it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

struct DeviceRecoveryReview {
  contracts::Account previous;
  contracts::Account next;
  // Every queued, then every retained, operation of the stored document.
  std::vector<contracts::PendingOperation> preserved;
  std::map<std::string, contracts::SkillState> local_skills;
  std::string digest;  // SHA-256 of the stored document text
};

// Refused (AccountMismatch) while the context is signed in, or when no document of the account is
// stored for another device.
Result<DeviceRecoveryReview, SyncError> device_recovery_review(SyncContext& context,
                                                               const contracts::Account& identity);

// Archives the old document and signs the context in as the new device with the carried-over
// one. Busy while signed in; LocalConflict "the old partition changed; review again" when the
// stored document is no longer the reviewed one.
Result<void, SyncError> device_recovery_apply(SyncContext& context,
                                              const DeviceRecoveryReview& review);

}  // namespace kestrom::core
