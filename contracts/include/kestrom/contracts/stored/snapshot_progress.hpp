// A paged snapshot download kept between runs, and the approval of a hub's restored history.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"

namespace kestrom::contracts {

struct SnapshotProgress {
  // The snapshot's id and expiry exactly as the first page gave them.
  std::string id;
  std::string expires_at;
  // The cursor to request next; none only before a first page was stored.
  std::optional<std::string> next;
  std::vector<CloudSkill> skills;
  // Kept exactly as received.
  std::vector<json::Value> memberships;
  std::vector<json::Value> subscriptions;
  // Every page cursor received so far, in order of arrival.
  std::vector<std::string> visited;

  bool operator==(const SnapshotProgress&) const = default;
};

// Refuses unknown keys: an approval is either exactly what was approved or unreadable.
struct HubRestoreApproval {
  std::string id;
  std::string instance;
  std::string head_sequence;
  std::string state_digest;

  bool operator==(const HubRestoreApproval&) const = default;
};

Result<SnapshotProgress, json::ReadError> snapshot_progress_from_json(std::string_view text);
Result<SnapshotProgress, json::ReadError> snapshot_progress_from_value(const json::Value& value);
Result<HubRestoreApproval, json::ReadError> hub_restore_approval_from_json(std::string_view text);
Result<HubRestoreApproval, json::ReadError> hub_restore_approval_from_value(
    const json::Value& value);

// Two canonical lower-case UUIDs, a sequence that is "0" or a canonical positive integer, and a
// 64-character lower-case hexadecimal digest, tested in that order.
bool hub_restore_approval_valid(const HubRestoreApproval& approval);

// "0" or a canonical positive integer text.
bool is_sequence_text(std::string_view text);
// Compares two sequence texts as numbers without converting them: the longer is the larger, and
// texts of equal length compare byte by byte.
bool sequence_text_greater(std::string_view a, std::string_view b);

// The larger of the acknowledged sequence and the approval's sequence, each taken when present;
// none when neither is. Fails with "invalid local Hub history minimum" when a present one is no
// sequence text.
Result<std::optional<std::string>, std::string> hub_history_minimum(
    const std::optional<std::string>& acknowledged,
    const std::optional<HubRestoreApproval>& approval);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<SnapshotProgress> {
  static constexpr std::string_view name = "SnapshotProgress";
  static constexpr auto fields = FieldTable{
      required("id", &SnapshotProgress::id),
      required("expiresAt", &SnapshotProgress::expires_at),
      optional("next", &SnapshotProgress::next),
      required("skills", &SnapshotProgress::skills),
      required("memberships", &SnapshotProgress::memberships),
      required("subscriptions", &SnapshotProgress::subscriptions),
      required("visited", &SnapshotProgress::visited),
  };
};
KESTROM_JSON_EXTERN_RECORD(SnapshotProgress);

template <>
struct Record<HubRestoreApproval> {
  static constexpr std::string_view name = "HubRestoreApproval";
  static constexpr auto fields = FieldTable{
      required("id", &HubRestoreApproval::id),
      required("instance", &HubRestoreApproval::instance),
      required("headSequence", &HubRestoreApproval::head_sequence),
      required("stateDigest", &HubRestoreApproval::state_digest),
  };
  static constexpr RecordOptions options{.refuse_unknown = true};
};
KESTROM_JSON_EXTERN_RECORD(HubRestoreApproval);

}  // namespace kestrom::contracts::json
