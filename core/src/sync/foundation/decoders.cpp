// The typed readers of the service's response bodies and its paged lists, and the two readers of
// a stored hosted operation's refusal.
#include "sync/decoders.hpp"

#include "kestrom/contracts/json/record.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace json = contracts::json;

// The typed decoders from here to decode_manifest_view, decode_json_value apart, only choose the
// contract type. json::decode_response does the reading, so a rule meant for them all belongs
// there and not in one wrapper.
Decoded<contracts::CloudSkill> decode_cloud_skill(std::string_view body) {
  return json::decode_response<contracts::CloudSkill>(body);
}
Decoded<contracts::ErrorEnvelope> decode_error_envelope(std::string_view body) {
  return json::decode_response<contracts::ErrorEnvelope>(body);
}
Decoded<contracts::OperationReceipt> decode_operation_receipt(std::string_view body) {
  return json::decode_response<contracts::OperationReceipt>(body);
}
Decoded<contracts::SyncPreferencesResponse> decode_sync_preferences_response(
    std::string_view body) {
  return json::decode_response<contracts::SyncPreferencesResponse>(body);
}
Decoded<contracts::Upload> decode_upload(std::string_view body) {
  return json::decode_response<contracts::Upload>(body);
}
Decoded<contracts::Changes> decode_changes(std::string_view body) {
  return json::decode_response<contracts::Changes>(body);
}
Decoded<contracts::Accepted> decode_accepted(std::string_view body) {
  return json::decode_response<contracts::Accepted>(body);
}
Decoded<contracts::Conflict> decode_conflict(std::string_view body) {
  return json::decode_response<contracts::Conflict>(body);
}
Decoded<contracts::Revision> decode_revision(std::string_view body) {
  return json::decode_response<contracts::Revision>(body);
}
Decoded<contracts::Snapshot> decode_snapshot(std::string_view body) {
  return json::decode_response<contracts::Snapshot>(body);
}
// Gives the untyped tree, for a reader that must look at members before it settles on a type, as
// wire_page_read does.
Decoded<json::Value> decode_json_value(std::string_view body) {
  // A body the check refuses returns here with the check's own error, before a tree is built.
  KESTROM_TRY(json::response_json_check(body));
  // The check has passed, so the parse cannot fail on syntax; its message is kept anyway.
  return json::value_from_json(body).transform_error(
      [](const json::ReadError& e) { return e.display(); });
}
Decoded<contracts::FollowRecord> decode_follow_record(std::string_view body) {
  return json::decode_response<contracts::FollowRecord>(body);
}
Decoded<contracts::GroupAccepted> decode_group_accepted(std::string_view body) {
  return json::decode_response<contracts::GroupAccepted>(body);
}
Decoded<contracts::GroupHeadList> decode_group_head_list(std::string_view body) {
  return json::decode_response<contracts::GroupHeadList>(body);
}
Decoded<contracts::GroupMoveResult> decode_group_move_result(std::string_view body) {
  return json::decode_response<contracts::GroupMoveResult>(body);
}
Decoded<contracts::FollowSummaryList> decode_follow_summary_list(std::string_view body) {
  return json::decode_response<contracts::FollowSummaryList>(body);
}
Decoded<contracts::SkillTransferPage> decode_skill_transfer_page(std::string_view body) {
  return json::decode_response<contracts::SkillTransferPage>(body);
}
Decoded<contracts::GroupHead> decode_group_head(std::string_view body) {
  return json::decode_response<contracts::GroupHead>(body);
}
Decoded<contracts::ManifestView> decode_manifest_view(std::string_view body) {
  return json::decode_response<contracts::ManifestView>(body);
}

// Reads a page in two stages, body to tree and tree to typed page, so that the cursor member can
// be looked for in between.
template <contracts::PageItem Item>
Decoded<contracts::Wire<Item>> wire_page_read(std::string_view body) {
  KESTROM_TRY_ASSIGN(const json::Value value, decode_json_value(body));
  // A body such as [] is valid JSON and gets this far; it is refused before a member is looked up.
  if (!value.is_object()) return unexpected(std::string(texts::kPageNotObject));
  // Presence is tested, not the value: a cursor given as JSON null passes, a page without the
  // member is refused.
  if (value.find(texts::kNextCursorKey) == nullptr) {
    return unexpected(std::string(texts::kPageOmitsNextCursor));
  }
  // Works on the tree already parsed. Only failures of this stage get the page_unreadable wording;
  // those of decode_json_value pass on unchanged.
  return contracts::wire_from_value<Item>(value).transform_error(
      [](const json::ReadError& e) { return texts::page_unreadable(e.display()); });
}

// The template's body is in this source file, so a page of a further item type needs its own line
// here, or its callers do not link.
template Decoded<contracts::Wire<json::Value>> wire_page_read(std::string_view);
template Decoded<contracts::Wire<contracts::CloudSkill>> wire_page_read(std::string_view);
template Decoded<contracts::Wire<contracts::Conflict>> wire_page_read(std::string_view);
template Decoded<contracts::Wire<contracts::Revision>> wire_page_read(std::string_view);
template Decoded<contracts::Wire<contracts::GroupRevision>> wire_page_read(std::string_view);

namespace {

// The "error" object of a stored answer, when the answer is JSON and holds one.
std::optional<json::Value> stored_error_object(const std::optional<std::string>& response) {
  if (!response) return std::nullopt;
  // Text that does not parse counts as holding no error object; the parse error is dropped.
  auto value = json::value_from_json(*response);
  if (!value) return std::nullopt;
  const json::Value* error = value->find(texts::kErrorKey);
  if (error == nullptr || !error->is_object()) return std::nullopt;
  // A copy, because the tree that `error` points into ends with this call.
  return *error;
}

// A missing member and one of another type give the same empty result: a code stored as the number
// 7 reads as no code.
std::optional<std::string> string_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

}  // namespace

// Empty for an operation without a status, with a success status, or whose answer holds no error
// object with a text code; the caller cannot tell these apart.
std::optional<std::string> hosted_error_code(const contracts::HostedOperation& operation) {
  // The missing status is tested first because the range test dereferences it. Both bounds count
  // as success: 200 and 299 stop here, 199 and 300 go on to the body.
  if (!operation.response_status ||
      (*operation.response_status >= 200 && *operation.response_status <= 299)) {
    return std::nullopt;
  }
  const auto error = stored_error_object(operation.response);
  if (!error) return std::nullopt;
  return string_member(*error, texts::kCodeKey);
}

// Unlike hosted_error_code this does not look at the status: the code in the stored answer alone
// decides.
std::vector<std::string> hosted_error_fields(const contracts::HostedOperation& operation) {
  std::vector<std::string> fields;
  const auto error = stored_error_object(operation.response);
  // An absent code compares unequal to the constant, so it ends here too, with the empty list.
  if (!error || string_member(*error, texts::kCodeKey) != texts::kRemoteInvalidRequest) {
    return fields;
  }
  const json::Value* details = error->find(texts::kDetailsKey);
  // Absent details leave `list` null, so the next test covers them together with an absent or
  // non-array list.
  const json::Value* list = details ? details->find(texts::kFieldsKey) : nullptr;
  if (list == nullptr || !list->is_array()) return fields;
  for (const json::Value& element : list->as_array()) {
    // Elements that are not text are skipped; order and repeats stay: ["a", 3, "a"] gives "a",
    // "a".
    if (element.is_string()) fields.emplace_back(element.as_string());
  }
  return fields;
}

}  // namespace kestrom::core
