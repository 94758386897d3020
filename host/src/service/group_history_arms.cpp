// The host's reads of one group skill's history: its revisions page by page (with the removed
// revisions on the first page), its conflicts, one version's files and the comparison of two.
// A downloaded revision is kept as the context's one cached revision under "{groupId}/{skillId}",
// good only for the account and sync generation it was read in; "local" is this computer's copy,
// read afresh every time.
#include <optional>
#include <string>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/group_change_texts.hpp"
#include "service/records.hpp"
#include "service/sync_methods.hpp"
#include "service/sync_runtime.hpp"

namespace kestrom::host {
namespace texts = group_change_texts;
using contracts::json::Value;

namespace {

// This word is reserved among selectors: group_revision_bundle_load tests for it first, so a
// revision whose id was "local" could not be reached through it.
constexpr std::string_view kLocalSelector = "local";

// Both the context and the switch are checked before an arm reads any parameter, so with group
// sync off even a request without ids is answered with "unsupported". The returned pointer is
// borrowed.
Result<core::SyncContext*, HostError> group_reads_sync(ArmContext& context) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, sync_context_for_arm(context));
  if (!sync->group_sync_enabled) {
    return unexpected(host_error(texts::kUnsupportedCode, texts::kGroupsNotAvailable));
  }
  return sync;
}

// A cursor of another type counts as absent and so asks for the first page. An empty string is
// still a cursor, and the history arm then leaves out the removed revisions.
std::optional<std::string> group_cursor_param(const Value& params) {
  const Value* cursor = params.find("cursor");
  if (cursor == nullptr || !cursor->is_string()) return std::nullopt;
  return std::string(cursor->as_string());
}

// Works for any record type that to_value accepts, and keeps the order of the input. An empty list
// becomes an empty JSON array, not null.
template <typename Record>
Value group_records_json(const std::vector<Record>& records) {
  Value::Array out;
  for (const Record& record : records) out.push_back(contracts::json::to_value(record));
  return Value::array(std::move(out));
}

}  // namespace

// Gives the caller a bundle of its own, from this computer's copy, the cache or a download, in
// that order of checks. The reading and comparing arms both go through it, so a revision that one
// has fetched can serve the other.
Result<contracts::Bundle, HostError> group_revision_bundle_load(core::SyncContext& sync,
                                                                std::string_view group_id,
                                                                std::string_view skill_id,
                                                                std::string_view selector) {
  // Returning before the cache is touched keeps the local copy out of it; a cached one would hide
  // later edits to the folder. It also leaves the cached revision in place.
  if (selector == kLocalSelector) {
    auto local = core::group_skill_local_folder(sync, group_id, skill_id);
    if (!local) return unexpected(host_error_from_sync(std::move(local.error())));
    return std::move(*local);
  }
  // The key names the skill and the selector names the revision: for group g1 and skill s1 the key
  // is "g1/s1", and revisions r1 and r2 differ only by selector. Both have to match for a hit.
  const std::string key = std::string(group_id) + "/" + std::string(skill_id);
  // The bundle is copied because the pointer refers to the cache's own entry, which a later put
  // can replace.
  if (const contracts::Bundle* cached = core::revision_bundle_cached(sync, key, selector)) {
    return *cached;
  }
  auto downloaded = core::group_revision_read(sync, group_id, skill_id, selector);
  if (!downloaded) return unexpected(host_error_from_sync(std::move(downloaded.error())));
  // The cache has to be filled before the move in the return, or it would be given a moved-from
  // bundle. A failed download has already returned, so errors are not cached.
  core::revision_bundle_cache_put(sync, key, selector, *downloaded);
  return std::move(*downloaded);
}

ArmResult arm_groups_skill_history(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, group_reads_sync(context));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  const std::optional<std::string> cursor = group_cursor_param(params);
  auto page = core::group_skill_history_page(*sync, group_id, skill_id, cursor);
  if (!page) return unexpected(host_error_from_sync(std::move(page.error())));
  // Starts as an empty array so that "removed" is present with the same type on later pages too.
  Value removed = Value::array();
  // The removed revisions belong to the first page only.
  if (!cursor) {
    // A failure here fails the whole request, although the page itself was already read; the
    // caller does not get revisions with the removed list silently missing.
    auto listed = core::group_removed_revisions_list(*sync, group_id, skill_id);
    if (!listed) return unexpected(host_error_from_sync(std::move(listed.error())));
    removed = group_records_json(*listed);
  }
  Value out = Value::object();
  // A JSON null tells the caller that there are no more pages. Otherwise the text is to be sent
  // back as "cursor" to get the next one.
  out.set("nextCursor", page->next_cursor ? Value::string(*page->next_cursor) : Value());
  out.set("removed", std::move(removed));
  out.set("revisions", group_records_json(page->items));
  return out;
}

ArmResult arm_groups_skill_conflicts(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, group_reads_sync(context));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  auto page =
      core::group_skill_conflicts_page(*sync, group_id, skill_id, group_cursor_param(params));
  if (!page) return unexpected(host_error_from_sync(std::move(page.error())));
  Value out = Value::object();
  out.set("conflicts", group_records_json(page->items));
  out.set("nextCursor", page->next_cursor ? Value::string(*page->next_cursor) : Value());
  return out;
}

ArmResult arm_groups_skill_revision_read(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, group_reads_sync(context));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto revision_id, param_required_str(params, "revisionId"));
  // The whole bundle is loaded whether or not a path was given, so reading one file window after
  // another from the same revision can be served from the cache. A revisionId of "local" reads
  // this computer's copy.
  KESTROM_TRY_ASSIGN(const contracts::Bundle bundle,
                     group_revision_bundle_load(*sync, group_id, skill_id, revision_id));
  // A string path switches the answer from the summary of files to a window of that one file. A
  // path of another type is ignored and gives the summary.
  if (const Value* path = params.find("path"); path != nullptr && path->is_string()) {
    return bundle_file_window(bundle, path->as_string(), params);
  }
  Value out = Value::object();
  out.set("bundleHash", Value::string(contracts::manifest_digest(bundle.manifest())));
  out.set("files", manifest_files_json(bundle.manifest()));
  out.set("totalBytes",
          Value::unsigned_integer(contracts::manifest_total_bytes(bundle.manifest())));
  return out;
}

ArmResult arm_groups_skill_compare(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(core::SyncContext * sync, group_reads_sync(context));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto from, param_required_str(params, "from"));
  // Without a "to" the comparison is against this computer's copy: from "r1" alone compares r1
  // with "local".
  std::string to(kLocalSelector);
  if (const Value* given = params.find("to"); given != nullptr && given->is_string()) {
    to = std::string(given->as_string());
  }
  // Each side is held as its own copy, which matters because the cache keeps one revision:
  // comparing r1 with r2 replaces r1 there while from_bundle is still in use. Repeating that
  // comparison downloads both again.
  KESTROM_TRY_ASSIGN(const contracts::Bundle from_bundle,
                     group_revision_bundle_load(*sync, group_id, skill_id, from));
  KESTROM_TRY_ASSIGN(const contracts::Bundle to_bundle,
                     group_revision_bundle_load(*sync, group_id, skill_id, to));
  Value out = Value::object();
  // The argument order sets the direction: the changes lead from the "from" side to the "to" side,
  // so swapping them would turn added files into removed ones.
  out.set("changes", manifest_changes_json(from_bundle.manifest(), to_bundle.manifest()));
  out.set("from", Value::string(std::string(from)));
  out.set("fromHash", Value::string(contracts::manifest_digest(from_bundle.manifest())));
  // Sends back the selector actually used, so a caller that gave no "to" sees "local".
  out.set("to", Value::string(to));
  out.set("toHash", Value::string(contracts::manifest_digest(to_bundle.manifest())));
  return out;
}

}  // namespace kestrom::host
