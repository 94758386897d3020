/*
 * Reads group heads, group revisions and revision editors from parsed JSON values. There are no
 * text forms here, so a caller holding text must parse it first, and a failed read returns a
 * json::ReadError.
 */
#include "kestrom/contracts/wire/group.hpp"

namespace kestrom::contracts {

Result<GroupHead, json::ReadError> group_head_from_value(const json::Value& value) {
  return json::from_value<GroupHead>(value);
}
Result<GroupRevision, json::ReadError> group_revision_from_value(const json::Value& value) {
  return json::from_value<GroupRevision>(value);
}
Result<RevisionEditor, json::ReadError> revision_editor_from_value(const json::Value& value) {
  return json::from_value<RevisionEditor>(value);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(GroupHead);
KESTROM_JSON_INSTANTIATE_RECORD(RevisionEditor);
KESTROM_JSON_INSTANTIATE_RECORD(GroupRevision);

}  // namespace kestrom::contracts::json
