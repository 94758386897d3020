// What an export reads of the sync state, without loading it into the context: the export is a
// copy for the person's records and changes nothing.
#pragma once

#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Signed in: the account's stored partition (checked against its bounds and this account and
// device), or a new empty one. Signed out: every stored partition, in account id order.
Result<std::vector<contracts::Partition>, SyncError> partitions_for_export(SyncContext& context);

}  // namespace kestrom::core
