// The fake's group directory: the account's memberships and the groups it may see (its own and
// every public one), page by page with opaque cursors, and one group's detail record. The shape
// set by directory_shape_set makes the pages small, repeats a cursor, or pads the membership
// list, so the client's paging limits can be reached.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "fake_service.hpp"
#include "kestrom/contracts/json.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;

namespace {

// 32 characters: the shortest cursor the client accepts.
std::string directory_cursor(std::size_t offset) {
  // The prefix is 17 characters and the zero-padded offset 15, so offset 40 ends in
  // 000000000000040; directory_offset relies on that split.
  return fmt::format("directory-cursor-{:015d}", offset);
}

// Reads back the offset written by directory_cursor. A missing cursor, or one that is not 32
// characters long, starts again from the first item.
std::size_t directory_offset(const FakeRequest& request) {
  const std::string* cursor = request.query_value("cursor");
  if (cursor == nullptr || cursor->size() != 32) return 0;
  return static_cast<std::size_t>(std::stoull(cursor->substr(17)));
}

}  // namespace

// Cursors carry only an offset, so a shape changed in the middle of a listing applies from the
// next page on.
void FakeService::directory_shape_set(DirectoryShape shape) {
  std::lock_guard lock(mutex_);
  directory_shape_ = shape;
}

std::size_t FakeService::directory_requests() const {
  std::lock_guard lock(mutex_);
  return directory_requests_;
}

// Needs a non-empty `s`: two segments starting with "groups" give one group's detail, "account"
// first lists memberships, and the rest lists visible groups. No lock is taken here, so guarding
// the shared state is left to the caller.
FakeResponse FakeService::directory_route(const FakeRequest& request, Caller caller,
                                          const std::vector<std::string>& s) {
  const std::string& account_id = caller.account->account_id;
  if (s[0] == "groups" && s.size() == 2) {
    const auto group = groups_.find(s[1]);
    // A hidden group gets the same 404 as a missing one, so the answer does not reveal that it
    // exists.
    if (group == groups_.end() ||
        (group->second.visibility != "public" && !group->second.members.contains(account_id))) {
      return error(404, "not_found", "no such group");
    }
    // Stays empty when no member has the owner role; with several, the last one visited wins.
    std::string owner;
    for (const auto& [member, standing] : group->second.members) {
      if (standing.first == "owner") owner = member;
    }
    return json_answer(
        200,
        json::to_json(json::Value::object(
            {{"groupId", json::Value::string(group->second.group_id)},
             {"version", json::Value::integer(group->second.version)},
             {"name", json::Value::string(group->second.name)},
             {"description", json::Value::string("")},
             {"visibility", json::Value::string(group->second.visibility)},
             {"ownerAttribution", json::Value::object({{"accountId", json::Value::string(owner)}})},
             {"createdAt", json::Value::string("2026-01-01T00:00:00Z")}})));
  }
  // Counts pages of either list; detail requests have already returned.
  ++directory_requests_;
  json::Value::Array all;
  if (s[0] == "account") {
    // Reuses the membership answer by parsing its body; if that fails, only the padding is listed.
    auto listed = json::value_from_json(account_memberships_get(caller).body);
    if (listed) all = listed->find("items")->as_array();
    for (std::size_t i = 0; i < directory_shape_.padding_items; ++i) {
      all.push_back(
          json::Value::object({{"groupId", json::Value::string(fmt::format("padding-{}", i))},
                               {"role", json::Value::string("member")}}));
    }
  } else {
    for (const auto& [group_id, group] : groups_) {
      if (group.visibility != "public" && !group.members.contains(account_id)) continue;
      all.push_back(json::Value::object({{"groupId", json::Value::string(group_id)},
                                         {"name", json::Value::string(group.name)},
                                         {"version", json::Value::integer(group.version)},
                                         {"visibility", json::Value::string(group.visibility)}}));
    }
  }
  std::size_t limit = directory_shape_.page_items;
  if (const std::string* asked = request.query_value("limit")) {
    // The client can shrink a page but not enlarge it: with page_items 3, limit=100 still gives 3.
    limit = std::min(limit, static_cast<std::size_t>(std::stoull(*asked)));
  }
  // Clamped so a cursor past the end yields an empty page instead of an iterator out of range.
  const std::size_t offset = std::min(directory_offset(request), all.size());
  const std::size_t end = std::min(all.size(), offset + limit);
  json::Value::Array items(all.begin() + static_cast<std::ptrdiff_t>(offset),
                           all.begin() + static_cast<std::ptrdiff_t>(end));
  json::Value next;
  if (directory_shape_.repeat_cursor) {
    // Depends on the limit alone, not the offset: with limit 2, the page at 0 and the page at 2
    // both hand out the cursor for 2, so the listing never ends.
    next = json::Value::string(directory_cursor(limit));
  } else if (end < all.size()) {
    // With 5 items and limit 2, the pages start at 0, 2 and 4; the last has end 5 and sets no
    // cursor.
    next = json::Value::string(directory_cursor(end));
  }
  return json_answer(
      200, json::to_json(json::Value::object({{"items", json::Value::array(std::move(items))},
                                              {"nextCursor", std::move(next)}})));
}

}  // namespace kestrom::fake_service
