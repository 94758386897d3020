// The typed readers of the service's response bodies. Every body passes the strict response
// check first (its message unchanged: "response is not bounded UTF-8", "malformed JSON: ...",
// "trailing data after JSON"); a body that passes but has another shape fails with
// "response shape: " and the reader's description. Nothing partial is ever built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/group_heads.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/stored/transfers.hpp"
#include "kestrom/contracts/wire/changes.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/contracts/wire/group.hpp"
#include "kestrom/contracts/wire/operation_receipt.hpp"
#include "kestrom/contracts/wire/page.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/revision.hpp"
#include "kestrom/contracts/wire/snapshot.hpp"
#include "kestrom/contracts/wire/sync_preferences.hpp"
#include "kestrom/contracts/wire/upload.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

template <typename T>
using Decoded = Result<T, std::string>;

// One decoder per record; each is contracts::json::decode_response of its record.
Decoded<contracts::CloudSkill> decode_cloud_skill(std::string_view body);
Decoded<contracts::ErrorEnvelope> decode_error_envelope(std::string_view body);
Decoded<contracts::OperationReceipt> decode_operation_receipt(std::string_view body);
Decoded<contracts::SyncPreferencesResponse> decode_sync_preferences_response(std::string_view body);
Decoded<contracts::Upload> decode_upload(std::string_view body);
Decoded<contracts::Changes> decode_changes(std::string_view body);
Decoded<contracts::Accepted> decode_accepted(std::string_view body);
Decoded<contracts::Conflict> decode_conflict(std::string_view body);
Decoded<contracts::Revision> decode_revision(std::string_view body);
Decoded<contracts::Snapshot> decode_snapshot(std::string_view body);
Decoded<contracts::json::Value> decode_json_value(std::string_view body);
Decoded<contracts::FollowRecord> decode_follow_record(std::string_view body);
Decoded<contracts::GroupAccepted> decode_group_accepted(std::string_view body);
Decoded<contracts::GroupHeadList> decode_group_head_list(std::string_view body);
Decoded<contracts::GroupMoveResult> decode_group_move_result(std::string_view body);
Decoded<contracts::FollowSummaryList> decode_follow_summary_list(std::string_view body);
Decoded<contracts::SkillTransferPage> decode_skill_transfer_page(std::string_view body);
Decoded<contracts::GroupHead> decode_group_head(std::string_view body);
Decoded<contracts::ManifestView> decode_manifest_view(std::string_view body);

// A decoder's failure as the Protocol error that carries its message (the forms used for skills,
// error envelopes and manifest answers).
template <typename T>
Result<T, SyncError> protocol_on_failure(Decoded<T> decoded) {
  return std::move(decoded).transform_error(
      [](std::string message) { return SyncError::protocol(std::move(message)); });
}

// A page of the service's paged lists: "page is not an object", "page omits nextCursor" (a null
// cursor is present) or "page: " and the reader's description.
template <contracts::PageItem Item>
Decoded<contracts::Wire<Item>> wire_page_read(std::string_view body);

// hosted_error_code and hosted_error_fields, which publishing reads too, are declared in
// kestrom/core/sync/receiving.hpp.

}  // namespace kestrom::core
