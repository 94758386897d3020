// The partition store's writers on serialised documents: what `partition_upsert` and
// `partition_save` do once the `Partition` is written as bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core::detail {

// The bounds of a stored document: at most 64 MiB of JSON text, at most 1000 queued operations.
inline constexpr std::size_t kPartitionDocumentMaxBytes = 67'108'864;
inline constexpr std::size_t kPartitionQueueMaxEntries = 1000;

// A serialised partition with what its row needs.
struct PartitionBytes {
  std::string_view account_id;
  std::string_view device_id;
  std::string_view issuer;
  std::string_view document;
  std::size_t queue_entries = 0;
};

// RecoveryRequired "sync state exceeds its bounds" past either bound.
Result<void, SyncError> partition_bounds_of_write(const PartitionBytes& partition);
// The same for a document of `document_size` bytes and `queue_entries` queued operations.
Result<void, SyncError> partition_bounds_of_size(std::size_t document_size,
                                                 std::size_t queue_entries);

// Inserts the row or replaces its device, issuer, document and time.
Result<void, SyncError> partition_upsert_bytes(StateStore& store, const PartitionBytes& partition);

// The document's stored text; a path that is not UTF-8 is refused as bad input.
Result<std::string, SyncError> partition_document_text(const contracts::Partition& partition);
// partition_document_text into `cache`, writing only the members that changed since.
Result<contracts::PartitionTextChange, SyncError> partition_document_text_reusing(
    const contracts::Partition& partition, contracts::PartitionTextCache& cache);
// The same for a document proven to differ from the cache's only in its follows' summary time.
Result<contracts::PartitionTextChange, SyncError> partition_document_text_summary_time(
    const contracts::Partition& partition, contracts::PartitionTextCache& cache);

// partition_upsert with the document's text already written by partition_document_text.
Result<void, SyncError> partition_upsert_text(StateStore& store,
                                              const contracts::Partition& partition,
                                              std::string_view document);

// Stores the document whose text `cache` holds in parts: the rest in the row, and of the `cloud`
// and `mappings` entries only those that differ from the stored ones (known from `written` and
// the cache's listed changes, or read), in one transaction (the open one when there is one).
// `written` then names what was stored; it is emptied on a failure. Gives
// the store's write mark as the commit left it when the transaction was its own (nothing inside
// the caller's, whose commit is still to come, or when the mark could not be read).
Result<std::optional<StateWriteMark>, SyncError> partition_parts_commit(
    StateStore& store, const contracts::Partition& partition,
    const contracts::PartitionTextCache& cache, SyncContext::PartitionPartsWritten& written);

// The skills whose `cloud` or `mappings` entries, or whose queued operations (written or added),
// the cache's last rewrite changed, or dropped; nothing when that rewrite did not list its
// changes to those members.
std::optional<std::vector<std::string>> partition_last_rewrite_skills(
    const contracts::PartitionTextCache& cache);

// True when the account's row holds `tag`, the tag of a parts write (never 0): no write of the
// row or of its entries came after that one (step 3 above partition_store.cpp's writers).
Result<bool, SyncError> partition_parts_tag_stands(StateStore& store, std::string_view account_id,
                                                   std::int64_t tag);

// The journal step that replaces the stored document; writes nothing.
Result<PartitionSqlStep, SyncError> partition_save_bytes(StateStore& store,
                                                         const PartitionBytes& partition);

}  // namespace kestrom::core::detail
