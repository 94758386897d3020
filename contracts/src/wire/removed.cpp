/*
 * Reads removed revisions and checks them, singly or as a page. removed_page_read runs the full
 * path from reply body to Page: JSON check, parse, cursor presence, record read, bounds, then each
 * item. The plain readers stop at the record and leave removed_revision_check to the caller.
 */
#include "kestrom/contracts/wire/removed.hpp"

#include <utility>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/texts.hpp"
#include "kestrom/contracts/validators.hpp"
#include "wire/texts.hpp"

namespace kestrom::contracts {

namespace {

// Exactly 64 characters of lower hex; one uppercase letter is enough to fail.
bool is_bundle_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<RemovedRevision, json::ReadError> removed_revision_from_value(const json::Value& value) {
  return json::from_value<RemovedRevision>(value);
}

Result<std::vector<RemovedRevision>, json::ReadError> removed_revision_list_from_value(
    const json::Value& array) {
  return json::from_value<std::vector<RemovedRevision>>(array);
}

Result<void, std::string> removed_revision_check(const RemovedRevision& revision) {
  if (is_uuid(revision.revision_id) && is_uuid(revision.skill_id) &&
      is_bundle_hash(revision.bundle_hash)) {
    return {};
  }
  return unexpected(std::string(wire_texts::kRemovedRevisionInvalid));
}

namespace removed {

// Wire here is the removed page's own record, not the Wire template used for other pages.
Result<Wire, json::ReadError> wire_from_value(const json::Value& value) {
  return json::from_value<Wire>(value);
}

// The page is all or nothing: the first step or item that fails ends the read with its message,
// and no partial list is returned.
Result<Page, std::string> removed_page_read(std::string_view body) {
  KESTROM_TRY(json::response_json_check(body));
  auto value = json::value_from_json(body);
  if (!value) {
    return unexpected(json_texts::response_shape(value.error().display()));
  }
  // The record alone would take an absent cursor as none; a page must say where it ends.
  if (!value->is_object() || value->find("nextAfter") == nullptr) {
    return unexpected(std::string(wire_texts::kRemovedPageOmitsNextAfter));
  }
  auto wire = wire_from_value(*value);
  if (!wire) return unexpected(wire_texts::removed_page_unreadable(wire.error().display()));
  // Page bounds come before any item is examined.
  if (wire->items.size() > kPageMaxItems || (wire->next_after && !is_uuid(*wire->next_after))) {
    return unexpected(std::string(wire_texts::kRemovedPageOutOfBounds));
  }
  for (const RemovedRevision& item : wire->items) {
    KESTROM_TRY(removed_revision_check(item));
  }
  // Items and cursor are moved out only now, after the last check has read them.
  return Page{std::move(wire->items), std::move(wire->next_after)};
}

}  // namespace removed
}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(RemovedRevision);
KESTROM_JSON_INSTANTIATE_RECORD(removed::Wire);

}  // namespace kestrom::contracts::json
