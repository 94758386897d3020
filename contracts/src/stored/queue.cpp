/*
 * Converts stored queue records between JSON and C++ types, and operation kinds to and from their
 * text. Most functions hand straight over to the json templates. Upload renewals take a longer
 * path: they are read through the wrapper StoredUploadRenewals, whose codec accepts two forms, and
 * the caller gets the inner UploadRenewal. The text and value readers share one helper for the
 * bare count and differ in how they read the object.
 */
#include "kestrom/contracts/stored/queue.hpp"

#include <limits>

namespace kestrom::contracts {

Result<PendingOperation, json::ReadError> pending_operation_from_json(std::string_view text) {
  return json::from_json<PendingOperation>(text);
}
Result<PendingOperation, json::ReadError> pending_operation_from_value(const json::Value& value) {
  return json::from_value<PendingOperation>(value);
}
Result<StoredResponse, json::ReadError> stored_response_from_json(std::string_view text) {
  return json::from_json<StoredResponse>(text);
}
Result<StoredResponse, json::ReadError> stored_response_from_value(const json::Value& value) {
  return json::from_value<StoredResponse>(value);
}
// The wrapper exists only for reading. transform runs on success alone, so a read error reaches
// the caller unchanged. The text 3 gives a renewal with count 3 and last_at 0.
Result<UploadRenewal, json::ReadError> stored_upload_renewals_from_json(std::string_view text) {
  return json::from_json<StoredUploadRenewals>(text).transform(
      [](StoredUploadRenewals stored) { return stored.renewal; });
}
Result<UploadRenewal, json::ReadError> stored_upload_renewals_from_value(const json::Value& value) {
  return json::from_value<StoredUploadRenewals>(value).transform(
      [](StoredUploadRenewals stored) { return stored.renewal; });
}
// Writes the UploadRenewal record itself, not the wrapper, so a renewal read from a bare count is
// not written back as one.
std::string upload_renewal_to_json(const UploadRenewal& renewal) { return json::to_json(renewal); }

std::string_view operation_kind_text(OperationKind kind) {
  return json::Codec<OperationKind>::text_of(kind);
}
std::optional<OperationKind> operation_kind_from_text(std::string_view text) {
  OperationKind kind{};
  // The zero-initialised kind leaves this function only after a successful lookup; unknown text
  // gives nullopt, never a default kind.
  if (!json::Codec<OperationKind>::lookup(text, kind)) return std::nullopt;
  return kind;
}

// All three must hold: one of the two review codes, an uncertain write, and no outcome yet. Once
// has_outcome is set the block no longer counts as open, whatever the code says.
bool is_open_review_block(const ReviewBlockFacts& write) {
  const bool review_code = write.blocked == "operation_receipt_requires_review" ||
                           write.blocked == "conflict_verification_requires_review";
  return review_code && write.uncertain && !write.has_outcome;
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

namespace {
constexpr std::string_view kRenewalsName = "StoredUploadRenewals";

// The two forms in their order: a bare count (an integer in the u32 range), then the object.
bool renewal_bare_count(const Value& v, UploadRenewal& out) {
  if (!v.is_number()) return false;
  const auto count = v.as_u64();
  // The range is checked before the narrowing cast: 4294967295 is accepted, while 4294967296 is
  // refused instead of wrapping to 0.
  if (!count || *count > std::numeric_limits<std::uint32_t>::max()) return false;
  // Reached only after every check has passed, so a false return leaves out untouched for the
  // object form. A bare count carries no time, hence last_at 0.
  out = UploadRenewal{.count = static_cast<std::uint32_t>(*count), .last_at = 0};
  return true;
}
}  // namespace

bool Codec<StoredUploadRenewals>::read(Reader& r, StoredUploadRenewals& out) {
  return read_untagged(r, kRenewalsName, [&](std::string_view raw, const Value& v) {
    if (renewal_bare_count(v, out.renewal)) return true;
    if (!v.is_object()) return false;
    // Read again as text so that a key given twice is still refused.
    auto record = from_json<UploadRenewal>(raw);
    if (!record) return false;
    out.renewal = *record;
    return true;
  });
}

bool Codec<StoredUploadRenewals>::from_value(const Value& v, StoredUploadRenewals& out,
                                             std::string& error) {
  if (renewal_bare_count(v, out.renewal)) return true;
  // The record's own message is dropped, because a mismatch is reported against the two forms as a
  // whole.
  std::string ignored;
  if (v.is_object() && Codec<UploadRenewal>::from_value(v, out.renewal, ignored)) return true;
  error = untagged_mismatch_message(kRenewalsName);
  return false;
}

}  // namespace kestrom::contracts::json

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(PendingOperation);
KESTROM_JSON_INSTANTIATE_RECORD(StoredResponse);
KESTROM_JSON_INSTANTIATE_RECORD(UploadRenewal);

}  // namespace kestrom::contracts::json
