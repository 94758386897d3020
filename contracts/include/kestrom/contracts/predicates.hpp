// Small pure rules that the sync, group, publishing and scanner code share: the reader of one page
// of a paged hosted answer, the exclusion test, the queue and group-write predicates, the
// publication field limits, a tolerant Base64url text decoder and a path-parent test. None keeps
// state or touches a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/wire/page.hpp"

namespace kestrom::contracts {

// The longest slug (a published skill's address, an installed skill's folder name), in bytes.
inline constexpr std::size_t kSlugMaxBytes = 64;
// 1 to kSlugMaxBytes bytes of runs of a-z and 0-9 joined by single "-".
bool slug_valid(std::string_view slug);

// ---- pages and exclusions ------------------------------------------------------------------

namespace predicate_texts {
inline constexpr std::string_view kPageNotObject = "page is not an object";
inline constexpr std::string_view kPageOmitsCursor = "page omits nextCursor";
inline constexpr std::string_view kPagePrefix = "page: ";
inline constexpr std::string_view kPublicationLimits =
    "check the title (1\u2013100), summary (\u22641024), license (1\u2013500), credit and address";
}  // namespace predicate_texts

// One page of a paged hosted answer: the bounded gate of hosted answers (its message as is), then
// an object that holds "nextCursor" (null on the last page), read with the caller's item record
// ("page: " and the reader's message).
template <PageItem Item>
Result<Wire<Item>, std::string> page_read(std::string_view body) {
  KESTROM_TRY(json::response_json_check(body));
  auto value = json::value_from_json(body);
  if (!value) return unexpected(value.error().display());
  if (!value->is_object()) return unexpected(std::string(predicate_texts::kPageNotObject));
  if (value->find("nextCursor") == nullptr) {
    return unexpected(std::string(predicate_texts::kPageOmitsCursor));
  }
  return wire_from_value<Item>(*value).transform_error([](const json::ReadError& e) {
    return std::string(predicate_texts::kPagePrefix) + e.display();
  });
}

// The groups excluded whole on this computer and the single (group, skill) pairs.
struct ExclusionSets {
  std::set<std::string> groups;
  std::set<std::pair<std::string, std::string>> skills;
};

bool exclusions_contain(const ExclusionSets& sets, std::string_view group_id,
                        std::string_view skill_id);

// ---- queue and group-write predicates ------------------------------------------------------

// Takes out of the partition's `retained` every restore of the skill, not uncertain, blocked
// exactly "revision_removed", and drops the receipts of all their keys. No skill: no change.
void partition_drop_skill_entries(std::vector<PendingOperation>& retained,
                                  std::map<std::string, StoredResponse>& receipts,
                                  const std::optional<std::string>& skill_id);

// An automatic content upload of the skill held back as "cloud_deleted" that has made no
// progress: step 0, not uncertain, nothing superseded, no receipt for any of its keys.
bool queued_cloud_deleted_match(const PendingOperation& operation, std::string_view skill_id,
                                const std::map<std::string, StoredResponse>& receipts);

// Another operation of the same skill (both without a skill count as one) that refers to the
// conflict through its reference or its superseded entries.
bool operation_refers_to_conflict(const PendingOperation& candidate,
                                  const PendingOperation& current, std::string_view conflict_id,
                                  std::string_view revision_id);

// A "move" write whose body's "source"."skillId" is the JSON string `skill_id`.
bool group_write_moves_skill(const GroupWrite& write, std::string_view skill_id);

// Over the writes of `first`, then of `second`, stopping at the first hit:
// a resolve or discard in the same skill scope (no `skill_id`: a write without one; else a write
// of that skill) whose body's "conflictId" is the JSON string `conflict_id`;
bool conflict_resolution_queued(std::span<const GroupWrite> first,
                                std::span<const GroupWrite> second,
                                const std::optional<std::string>& skill_id,
                                std::string_view conflict_id);
// a move or copy whose body's "source"."skillId" is the JSON string `skill_id`;
bool skill_move_or_copy_queued(std::span<const GroupWrite> first,
                               std::span<const GroupWrite> second, std::string_view skill_id);
// the same, of a move alone.
bool skill_move_queued(std::span<const GroupWrite> first, std::span<const GroupWrite> second,
                       std::string_view skill_id);

// ---- publication fields --------------------------------------------------------------------

// The fields of a publication's metadata that its limits concern.
struct PublicationFields {
  std::string_view title;
  std::string_view summary;
  std::string_view license;
  std::optional<std::string_view> source_credit;
  std::optional<std::string_view> slug;  // the publication's address
};

// Title 1-100, summary at most 1024, license 1-500, credit (when present) 1-2048 characters; a
// present slug 1-64 bytes of runs of a-z and 0-9 joined by single "-".
bool publication_fields_valid(const PublicationFields& fields);

// ---- texts and paths -----------------------------------------------------------------------

// Base64url without padding (trailing "=" are dropped first, any number); the bytes when they are
// UTF-8 text, else none. Set leftover bits, a lone last character and "+" or "/" give none.
std::optional<std::string> base64url_text_decode(std::string_view text);

// The path's parent equals the folder, component by component; "/" and "\" both separate, a
// doubled or trailing separator makes no difference, letter case does. No parent: false.
bool parent_is(std::string_view path, std::string_view folder);

}  // namespace kestrom::contracts
