// Stored publishing operations, and the small partition parts of receiving and removal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/operation_receipt.hpp"

namespace kestrom::contracts {

// What reconciling a hosted operation with its receipt established.
struct Reconciliation {
  std::optional<OperationReceipt> receipt;
  // The publication's draft as the service returned it during reconciliation.
  std::optional<json::Value> current;
  std::string outcome;

  bool operator==(const Reconciliation&) const = default;
};

// One publishing change, recorded before it is sent so that a lost answer is reconciled with
// the receipt instead of being sent twice.
struct HostedOperation {
  std::string id;
  std::string publication_id;
  std::string kind;
  std::string method;
  std::string path;
  // Compact JSON text of the request body.
  std::string body;
  std::optional<std::string> source_hash;
  std::optional<json::Value> draft;
  std::optional<std::string> source_manifest;
  bool uncertain = false;
  bool completed = false;
  std::optional<std::string> blocked;
  std::optional<std::uint16_t> response_status;
  std::optional<std::string> response;
  std::optional<Reconciliation> reconciled;

  bool operator==(const HostedOperation&) const = default;
};

struct HostedState {
  std::vector<HostedOperation> operations;

  bool operator==(const HostedState&) const = default;
};

// The device status last reported to the service.
struct Reported {
  std::string sync_state;
  std::optional<std::string> failure_code;

  bool operator==(const Reported&) const = default;
};

// Why a received change could not be applied.
struct ReceiveIssue {
  std::string code;
  std::string detail;
  std::optional<std::string> revision_id;

  bool operator==(const ReceiveIssue&) const = default;
};

// Progress of the removed-revision pass. Each collection is left out when empty.
struct RemovalState {
  // Per personal skill or group id: the removed-revision count handled so far.
  std::map<std::string, std::int64_t> seen;
  // Per followed group: its removed-revision count.
  std::map<std::string, std::int64_t> groups;
  // Bundle hashes of removed revisions whose local copies still have to be pruned.
  std::set<std::string> pending;

  bool operator==(const RemovalState&) const = default;
};

Result<HostedState, json::ReadError> hosted_state_from_json(std::string_view text);
Result<HostedState, json::ReadError> hosted_state_from_value(const json::Value& value);
Result<HostedOperation, json::ReadError> hosted_operation_from_json(std::string_view text);
Result<HostedOperation, json::ReadError> hosted_operation_from_value(const json::Value& value);
Result<Reconciliation, json::ReadError> reconciliation_from_json(std::string_view text);
Result<Reconciliation, json::ReadError> reconciliation_from_value(const json::Value& value);
Result<Reported, json::ReadError> reported_from_json(std::string_view text);
Result<Reported, json::ReadError> reported_from_value(const json::Value& value);
Result<ReceiveIssue, json::ReadError> receive_issue_from_json(std::string_view text);
Result<ReceiveIssue, json::ReadError> receive_issue_from_value(const json::Value& value);
Result<RemovalState, json::ReadError> removal_state_from_json(std::string_view text);
Result<RemovalState, json::ReadError> removal_state_from_value(const json::Value& value);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Reconciliation> {
  static constexpr std::string_view name = "Reconciliation";
  static constexpr auto fields = FieldTable{
      optional("receipt", &Reconciliation::receipt),
      optional("current", &Reconciliation::current),
      required("outcome", &Reconciliation::outcome),
  };
};
KESTROM_JSON_EXTERN_RECORD(Reconciliation);

// The array form needs the first nine elements; the last six may be left off.
template <>
struct Record<HostedOperation> {
  static constexpr std::string_view name = "HostedOperation";
  static constexpr auto fields = FieldTable{
      required("id", &HostedOperation::id),
      required("publicationId", &HostedOperation::publication_id),
      required("kind", &HostedOperation::kind),
      required("method", &HostedOperation::method),
      required("path", &HostedOperation::path),
      required("body", &HostedOperation::body),
      optional("sourceHash", &HostedOperation::source_hash),
      optional("draft", &HostedOperation::draft),
      optional("sourceManifest", &HostedOperation::source_manifest),
      defaulted("uncertain", &HostedOperation::uncertain),
      defaulted("completed", &HostedOperation::completed),
      defaulted("blocked", &HostedOperation::blocked),
      defaulted("responseStatus", &HostedOperation::response_status),
      defaulted("response", &HostedOperation::response),
      defaulted("reconciled", &HostedOperation::reconciled),
  };
};
KESTROM_JSON_EXTERN_RECORD(HostedOperation);

template <>
struct Record<HostedState> {
  static constexpr std::string_view name = "HostedState";
  static constexpr auto fields = FieldTable{
      defaulted("operations", &HostedState::operations),
  };
  static constexpr RecordOptions options{.defaulted_whole = true};
};
KESTROM_JSON_EXTERN_RECORD(HostedState);

template <>
struct Record<Reported> {
  static constexpr std::string_view name = "Reported";
  static constexpr auto fields = FieldTable{
      required("syncState", &Reported::sync_state),
      optional("failureCode", &Reported::failure_code),
  };
};
KESTROM_JSON_EXTERN_RECORD(Reported);

template <>
struct Record<ReceiveIssue> {
  static constexpr std::string_view name = "ReceiveIssue";
  static constexpr auto fields = FieldTable{
      required("code", &ReceiveIssue::code),
      required("detail", &ReceiveIssue::detail),
      optional("revisionID", &ReceiveIssue::revision_id),
  };
};
KESTROM_JSON_EXTERN_RECORD(ReceiveIssue);

template <>
struct Record<RemovalState> {
  static constexpr std::string_view name = "RemovalState";
  static constexpr auto fields = FieldTable{
      defaulted("seen", &RemovalState::seen).omit_when_empty(),
      defaulted("groups", &RemovalState::groups).omit_when_empty(),
      defaulted("pending", &RemovalState::pending).omit_when_empty(),
  };
  static constexpr RecordOptions options{.defaulted_whole = true};
  // The partition leaves it out while all three collections are empty.
  static bool is_empty(const RemovalState& v) {
    return v.seen.empty() && v.groups.empty() && v.pending.empty();
  }
};
KESTROM_JSON_EXTERN_RECORD(RemovalState);

}  // namespace kestrom::contracts::json
