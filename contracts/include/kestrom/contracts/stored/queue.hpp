// The change queue's stored records: a queued operation, the recorded answer of one request and
// the upload renewal counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/extra_kinds.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/metadata.hpp"

namespace kestrom::contracts {

enum class OperationKind : std::uint8_t {
  Content,
  Metadata,
  Delete,
  Restore,
  Resolve,
  Discard,
  Ack
};

// One queued change: a fixed program of hosted requests, one idempotency key per request.
struct PendingOperation {
  std::string id;
  std::optional<std::string> skill_id;
  OperationKind kind = OperationKind::Content;
  Base base;
  std::optional<Metadata> metadata;
  std::optional<std::string> bundle_hash;
  std::optional<std::string> upload_id;
  std::optional<std::string> revision_id;
  std::optional<std::string> reference_id;
  // Only "ack" entries carry it: the partition's last sequence when the acknowledgement was queued.
  std::optional<std::string> ack_sequence;
  std::vector<std::string> keys;
  // Index into `keys` of the next request to send.
  std::uint64_t step = 0;
  bool uncertain = false;
  std::optional<std::string> blocked;
  bool automatic = false;
  std::vector<SupersededConflict> supersedes;

  bool operator==(const PendingOperation&) const = default;
};

// The answer recorded for one request. Status 0 is a valid value (a stored refusal).
struct StoredResponse {
  std::uint16_t status = 0;
  json::Base64Bytes body;

  bool operator==(const StoredResponse&) const = default;
};

struct UploadRenewal {
  std::uint32_t count = 0;
  // Unix milliseconds.
  std::int64_t last_at = 0;

  bool operator==(const UploadRenewal&) const = default;
};

// The value of the partition's "uploadRenewals" map: read from the object form or from the older
// bare count (which reads as that count at time 0), written as the object form.
struct StoredUploadRenewals {
  UploadRenewal renewal;

  bool operator==(const StoredUploadRenewals&) const = default;
};

Result<PendingOperation, json::ReadError> pending_operation_from_json(std::string_view text);
Result<PendingOperation, json::ReadError> pending_operation_from_value(const json::Value& value);
Result<StoredResponse, json::ReadError> stored_response_from_json(std::string_view text);
Result<StoredResponse, json::ReadError> stored_response_from_value(const json::Value& value);
Result<UploadRenewal, json::ReadError> stored_upload_renewals_from_json(std::string_view text);
Result<UploadRenewal, json::ReadError> stored_upload_renewals_from_value(const json::Value& value);
std::string upload_renewal_to_json(const UploadRenewal& renewal);

std::string_view operation_kind_text(OperationKind kind);
std::optional<OperationKind> operation_kind_from_text(std::string_view text);

// What a blocked write shows of itself.
struct ReviewBlockFacts {
  bool has_outcome = false;
  bool uncertain = false;
  std::string_view blocked;
};
// True for a write that waits for a receipt or conflict review: one of the two review codes,
// uncertain, and no outcome.
bool is_open_review_block(const ReviewBlockFacts& write);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Enum<OperationKind> {
  static constexpr std::array variants{
      variant_text(OperationKind::Content, "content"),
      variant_text(OperationKind::Metadata, "metadata"),
      variant_text(OperationKind::Delete, "delete"),
      variant_text(OperationKind::Restore, "restore"),
      variant_text(OperationKind::Resolve, "resolve"),
      variant_text(OperationKind::Discard, "discard"),
      variant_text(OperationKind::Ack, "ack"),
  };
};

template <>
struct Record<PendingOperation> {
  static constexpr std::string_view name = "PendingOperation";
  static constexpr auto fields = FieldTable{
      required("id", &PendingOperation::id),
      optional("skillID", &PendingOperation::skill_id),
      required("kind", &PendingOperation::kind),
      required("base", &PendingOperation::base),
      optional("metadata", &PendingOperation::metadata),
      optional("bundleHash", &PendingOperation::bundle_hash),
      optional("uploadID", &PendingOperation::upload_id),
      optional("revisionID", &PendingOperation::revision_id),
      optional("referenceID", &PendingOperation::reference_id),
      defaulted("ackSequence", &PendingOperation::ack_sequence).omit_when_empty(),
      required("keys", &PendingOperation::keys),
      defaulted("step", &PendingOperation::step),
      defaulted("uncertain", &PendingOperation::uncertain),
      optional("blocked", &PendingOperation::blocked),
      defaulted("automatic", &PendingOperation::automatic).omit_when_empty(),
      defaulted("supersedes", &PendingOperation::supersedes).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(PendingOperation);

template <>
struct Record<StoredResponse> {
  static constexpr std::string_view name = "StoredResponse";
  static constexpr auto fields = FieldTable{
      required("status", &StoredResponse::status),
      required("body", &StoredResponse::body),
  };
};
KESTROM_JSON_EXTERN_RECORD(StoredResponse);

template <>
struct Record<UploadRenewal> {
  static constexpr std::string_view name = "UploadRenewal";
  static constexpr auto fields = FieldTable{
      required("count", &UploadRenewal::count),
      required("lastAt", &UploadRenewal::last_at),
  };
};
KESTROM_JSON_EXTERN_RECORD(UploadRenewal);

template <>
struct Codec<StoredUploadRenewals> {
  static bool read(Reader& r, StoredUploadRenewals& out);
  static bool from_value(const Value& v, StoredUploadRenewals& out, std::string& error);
  static void write(Writer& w, const StoredUploadRenewals& v) {
    Codec<UploadRenewal>::write(w, v.renewal);
  }
  static Value to_value(const StoredUploadRenewals& v) {
    return Codec<UploadRenewal>::to_value(v.renewal);
  }
  static bool is_empty(const StoredUploadRenewals&) { return false; }
};

}  // namespace kestrom::contracts::json
