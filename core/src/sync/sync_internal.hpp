// What only the sync engine calls of itself: the partition store's documents and archives and
// the rows of skill files. The other areas and the host call sync.hpp.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"
#include "sync/library_lookups.hpp"

namespace kestrom::core {

// The context's clock in whole seconds since the epoch; a clock before it reads as 0.
inline std::int64_t sync_now_seconds(const SyncContext& context) {
  const std::int64_t millis = context.clock.now_millis();
  return millis > 0 ? millis / 1000 : 0;
}

// A failure of the file system as the sync steps report it.
inline SyncError sync_error_from_platform(const platform::PlatformError& error) {
  return SyncError(library_error_from_platform(error));
}

// A row of `path`, `identity`, `executable` (read in that order; the first column that does not
// read fails the row) as {"executable": <the integer>, "identity": ..., "path": ...}.
Result<contracts::json::Value, LibraryError> skill_file_json(const SqlRow& row);

// partition_bounds_check, reading again only the members whose text changed since `cache` was
// filled; every check runs on the whole document as read. Given `held` (the partition read
// before), the unchanged members it still holds are taken from it; a refused document leaves it
// as it was.
Result<contracts::Partition, SyncError> partition_bounds_check_reusing(
    std::string_view document, std::string_view issuer,
    const std::optional<contracts::Account>& expected, contracts::PartitionReadCache& cache,
    contracts::Partition* held);

// The documents of the state's partition load and export listing, read with the load check;
// given a cache, a load reads only the members that changed since it was filled, and given the
// partition read before too, takes from it the unchanged members it still holds.
class PartitionStoreDocuments final
    : public PartitionDocuments<contracts::Partition, contracts::Account> {
 public:
  PartitionStoreDocuments() = default;
  explicit PartitionStoreDocuments(contracts::PartitionReadCache& cache) : cache_(&cache) {}
  PartitionStoreDocuments(contracts::PartitionReadCache& cache, contracts::Partition* held)
      : cache_(&cache), held_(held) {}
  contracts::Partition document_new(std::string_view issuer,
                                    const contracts::Account& account) const override;
  Result<contracts::Partition, SyncError> bounds_check(
      std::string_view document, std::string_view issuer,
      const contracts::Account* account) const override;

 private:
  contracts::PartitionReadCache* cache_ = nullptr;
  contracts::Partition* held_ = nullptr;
};

// Whether any stored document of the issuer is fenced for a hub history restore; each document
// read passes the load check first, and its failure is returned.
Result<bool, SyncError> partition_document_by_issuer(StateStore& store, std::string_view issuer);

// Keeps a verbatim copy of a document (valid or not) in `sync_archives`; gives the new archive id.
Result<std::string, LibraryError> partition_archive_insert(StateStore& store,
                                                           std::string_view account_id,
                                                           std::string_view document);

// Moves the account's stored document into `sync_archives` in one transaction, deleting its row
// only while it still holds exactly `document`; false (and nothing written) when it does not.
Result<bool, LibraryError> partition_archive_and_remove(StateStore& store,
                                                        std::string_view account_id,
                                                        std::string_view document);

// Whether a document of another account than `account_left_out` maps `local_id` and has not
// switched the mapping off. Documents are read as plain JSON; one that is not JSON fails
// RecoveryRequired "sync state cannot be read: ...".
Result<bool, SyncError> foreign_mapped_local_ids(StateStore& store, std::string_view local_id,
                                                 std::string_view account_left_out);

}  // namespace kestrom::core
