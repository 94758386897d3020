// The queued change records: content stored and queued, and the other kinds of change.
//
// Order of a content change:
//   1. The bundle is stored in the snapshot store (flushed there) before anything is queued, so a
//      queued change never names content this computer does not hold.
//   2. The change is appended in memory only; the caller's commit makes it durable, together
//      with whatever else its step changed.
#include "sync/queued_changes.hpp"

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/snapshots.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;

Result<void, SyncError> bundle_snapshot_save(SyncContext& context, std::string_view skill_id,
                                             const contracts::Bundle& bundle,
                                             const std::optional<contracts::Base>& base,
                                             const contracts::Metadata& metadata) {
  KESTROM_TRY(loaded_partition(context));
  KESTROM_TRY(snapshot_store(context.engine, bundle));
  return stored_bundle_upload_queue(context, skill_id, bundle, base, metadata);
}

Result<void, SyncError> stored_bundle_upload_queue(SyncContext& context, std::string_view skill_id,
                                                   const contracts::Bundle& bundle,
                                                   const std::optional<contracts::Base>& base,
                                                   const contracts::Metadata& metadata) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::PendingOperation operation;
  // One key for the upload's creation, one per file, one for its finish, in the order sent.
  const std::size_t key_count = bundle.manifest().files().size() + 2;
  operation.keys.reserve(key_count);
  for (std::size_t i = 0; i < key_count; ++i) {
    operation.keys.push_back(contracts::new_random_id(context.random));
  }
  operation.id = operation.keys.back();
  operation.upload_id = contracts::new_random_id(context.random);
  operation.revision_id = contracts::new_random_id(context.random);
  operation.skill_id = std::string(skill_id);
  operation.kind = contracts::OperationKind::Content;
  operation.base = base.value_or(contracts::Base{});
  operation.metadata = metadata;
  operation.bundle_hash = contracts::manifest_digest(bundle.manifest());
  partition->queue.push_back(std::move(operation));
  return {};
}

Result<contracts::PendingOperation, SyncError> operation_new(
    contracts::OperationKind kind, std::string_view skill_id, const contracts::Base& base,
    const std::optional<contracts::Metadata>& metadata, const std::optional<std::string>& reference,
    contracts::RandomSource& random) {
  if (metadata) {
    if (auto valid = contracts::metadata_validate(*metadata); !valid) {
      return unexpected(SyncError::protocol(std::move(valid).error()));
    }
  }
  if (reference && !contracts::is_uuid(*reference)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidReference)));
  }
  contracts::PendingOperation operation;
  operation.keys.push_back(contracts::new_random_id(random));
  operation.id = operation.keys.front();
  if (kind == contracts::OperationKind::Restore || kind == contracts::OperationKind::Resolve) {
    operation.revision_id = contracts::new_random_id(random);
  }
  operation.skill_id = std::string(skill_id);
  operation.kind = kind;
  operation.base = base;
  operation.metadata = metadata;
  operation.reference_id = reference;
  return operation;
}

Result<std::string, SyncError> pending_operation_enqueue(
    SyncContext& context, contracts::OperationKind kind, std::string_view skill_id,
    const contracts::Base& base, const std::optional<contracts::Metadata>& metadata,
    const std::optional<std::string>& reference) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  KESTROM_TRY_ASSIGN(contracts::PendingOperation operation,
                     operation_new(kind, skill_id, base, metadata, reference, context.random));
  std::string id = operation.id;
  partition->queue.push_back(std::move(operation));
  KESTROM_TRY(sync_commit(context));
  return id;
}

}  // namespace kestrom::core
