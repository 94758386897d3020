// Stored sync partitions: one document per account in `sync_partitions`, read through the
// engine's own connection. The sync engine owns the document format; it supplies, through
// PartitionDocuments, how a fresh document is made and how stored bytes are read and checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The stored bytes of the account's document; nothing when the account has none.
Result<std::optional<std::string>, LibraryError> partition_document_read(
    StateStore& store, std::string_view account_id);

// One stored partition as the export listing reads it.
struct StoredPartition {
  std::string issuer;
  std::string document;
};

// Every stored partition in `account_id` order.
Result<std::vector<StoredPartition>, LibraryError> partition_rows_by_account(StateStore& store);

// What the sync engine supplies: `Partition` is its document type, `Account` carries at least
// `account_id` and `device_id`.
template <typename Partition, typename Account>
class PartitionDocuments {
 public:
  virtual ~PartitionDocuments() = default;
  // A fresh document of this issuer and account (nothing synced yet); writes nothing.
  virtual Partition document_new(std::string_view issuer, const Account& account) const = 0;
  // Reads stored bytes and checks them against their bounds, the issuer and, when one account's
  // partition is loaded, that account and device.
  virtual Result<Partition, SyncError> bounds_check(std::string_view document,
                                                    std::string_view issuer,
                                                    const Account* account) const = 0;
};

// The account's stored document, read and checked, or a fresh one when it has none.
template <typename Partition, typename Account>
Result<Partition, SyncError> partition_load_or_new(
    EngineState& state, std::string_view issuer, const Account& account,
    const PartitionDocuments<Partition, Account>& documents) {
  auto stored = partition_document_read(state.store(), account.account_id);
  if (!stored) return unexpected(SyncError::local(std::move(stored).error()));
  if (!*stored) return documents.document_new(issuer, account);
  return documents.bounds_check(**stored, issuer, &account);
}

// Every stored partition, read and checked, in `account_id` order; the first that fails ends the
// listing with its error.
template <typename Partition, typename Account>
Result<std::vector<Partition>, SyncError> partitions_list_for_export(
    StateStore& store, const PartitionDocuments<Partition, Account>& documents) {
  auto rows = partition_rows_by_account(store);
  if (!rows) return unexpected(SyncError::local(std::move(rows).error()));
  std::vector<Partition> partitions;
  partitions.reserve(rows->size());
  for (const StoredPartition& row : *rows) {
    auto partition = documents.bounds_check(row.document, row.issuer, nullptr);
    if (!partition) return unexpected(std::move(partition).error());
    partitions.push_back(std::move(*partition));
  }
  return partitions;
}

// The account of a minimal partition.
struct PartitionAccount {
  std::string account_id;
  std::string device_id;
};

// The minimal documents used until the sync engine's own: a document is any JSON value read
// from the stored bytes, and a fresh one is the empty object.
class JsonPartitionDocuments final
    : public PartitionDocuments<contracts::json::Value, PartitionAccount> {
 public:
  contracts::json::Value document_new(std::string_view issuer,
                                      const PartitionAccount& account) const override;
  Result<contracts::json::Value, SyncError> bounds_check(
      std::string_view document, std::string_view issuer,
      const PartitionAccount* account) const override;
};

}  // namespace kestrom::core
