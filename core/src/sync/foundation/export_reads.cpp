/*
 * Picks the partitions an export covers: the stored ones when the context has no identity,
 * otherwise the single partition loaded or newly made for that identity and issuer.
 */
#include "kestrom/core/sync/export_reads.hpp"

#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {

Result<std::vector<contracts::Partition>, SyncError> partitions_for_export(SyncContext& context) {
  if (!context.identity) {
    return partitions_list_for_export(context.engine.store(), PartitionStoreDocuments());
  }
  KESTROM_TRY_ASSIGN(contracts::Partition partition,
                     partition_load_or_new(context.engine, context.issuer, *context.identity,
                                           PartitionStoreDocuments()));
  // Filled by push_back because an initializer list would copy the partition.
  std::vector<contracts::Partition> out;
  out.push_back(std::move(partition));
  return out;
}

}  // namespace kestrom::core
