/*
 * Reads snapshot progress and Hub restore approvals from JSON, and works out the lowest Hub
 * history position to accept. Sequences stay decimal text throughout: is_sequence_text fixes their
 * form, and sequence_text_greater relies on that form to order them.
 */
#include "kestrom/contracts/stored/snapshot_progress.hpp"

#include "kestrom/contracts/validators.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {

Result<SnapshotProgress, json::ReadError> snapshot_progress_from_json(std::string_view text) {
  return json::from_json<SnapshotProgress>(text);
}
Result<SnapshotProgress, json::ReadError> snapshot_progress_from_value(const json::Value& value) {
  return json::from_value<SnapshotProgress>(value);
}
Result<HubRestoreApproval, json::ReadError> hub_restore_approval_from_json(std::string_view text) {
  return json::from_json<HubRestoreApproval>(text);
}
Result<HubRestoreApproval, json::ReadError> hub_restore_approval_from_value(
    const json::Value& value) {
  return json::from_value<HubRestoreApproval>(value);
}

namespace {
// Accepts exactly 64 characters of 0-9 and a-f; uppercase hex fails.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

bool hub_restore_approval_valid(const HubRestoreApproval& approval) {
  return is_uuid(approval.id) && is_uuid(approval.instance) &&
         is_sequence_text(approval.head_sequence) && is_lower_hex_digest(approval.state_digest);
}

// Zero needs its own case because the canonical check refuses a leading '0'. So "0" and "10" pass,
// while "", "00" and "010" fail.
bool is_sequence_text(std::string_view text) {
  return text == "0" || is_canonical_positive_integer(text);
}

// Both texts must already pass is_sequence_text. With no leading zeros the longer number is the
// larger, so "10" beats "9", which plain text order would reverse. Equal lengths compare digit by
// digit.
bool sequence_text_greater(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

// Returns the larger of the two sequences, or none when neither is given: "9" acknowledged with
// "10" approved gives "10". A tie keeps the acknowledged one. Of the approval only head_sequence
// is checked here.
Result<std::optional<std::string>, std::string> hub_history_minimum(
    const std::optional<std::string>& acknowledged,
    const std::optional<HubRestoreApproval>& approval) {
  const auto invalid = [] {
    return unexpected(std::string(stored_texts::kHubHistoryMinimumInvalid));
  };
  if (acknowledged && !is_sequence_text(*acknowledged)) return invalid();
  if (!approval) return acknowledged;
  if (!is_sequence_text(approval->head_sequence)) return invalid();
  if (!acknowledged || sequence_text_greater(approval->head_sequence, *acknowledged)) {
    return std::optional<std::string>(approval->head_sequence);
  }
  return acknowledged;
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(SnapshotProgress);
KESTROM_JSON_INSTANTIATE_RECORD(HubRestoreApproval);

}  // namespace kestrom::contracts::json
