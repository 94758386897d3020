// The history of one synced skill as the person browses it: its revisions and removed revisions
// page by page, its conflicts, a comparison of two versions (or of one with this computer's
// copy), one revision's files, and the removal of one revision for good.
#include <algorithm>
#include <set>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/removals.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/core/sync/skill_pages.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/records.hpp"
#include "service/sync_methods.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;

namespace {

// Answers questions about one synced skill's past by turning request params into core sync calls
// and their results into JSON. The arms at the end fetch the host's sync context and hand it to
// the method of the same name. Comparing and reading go through two bundle loaders:
// skill_version_bundle picks between this computer's copy and an account revision, and
// account_revision_bundle looks in the context's cache before it downloads. That cache and the
// sync partition are the state the calls share. A failed core call ends the method with a host
// error, so no partial answer is returned.
constexpr std::string_view kLocalVersion = "local";

// A cursor counts only as a string; any other value asks for the first page.
std::optional<std::string> cursor_param(const Value& params) {
  // A number such as 5 is taken as no cursor at all, while an empty string still counts as one and
  // is passed on.
  const Value* cursor = params.find("cursor");
  if (cursor == nullptr || !cursor->is_string()) return std::nullopt;
  return std::string(cursor->as_string());
}

// Absent or null: not given; anything else must be a non-empty string.
Result<std::optional<std::string>, HostError> version_param(const Value& params,
                                                            std::string_view name) {
  const Value* value = params.find(name);
  // Tested before param_required_str, which would refuse an absent value instead of letting the
  // caller choose its default.
  if (value == nullptr || value->is_null()) return std::nullopt;
  KESTROM_TRY_ASSIGN(const auto text, param_required_str(params, name));
  return std::string(text);
}

// The key is set on the last page too, with a default Value in place of the cursor, so a caller
// need not test whether the key exists.
Value next_cursor_json(const std::optional<std::string>& cursor) {
  return cursor ? Value::string(*cursor) : Value();
}

// Keeps the order the core listed the records in; an empty list gives an empty array.
template <typename Record>
Value records_json(const std::vector<Record>& records) {
  Value::Array out;
  for (const Record& record : records) out.push_back(contracts::json::to_value(record));
  return Value::array(std::move(out));
}

// Keyed by path so that bundle_file_change can look the same path up on both sides; the manifest's
// own order is lost here.
BundleFileMap bundle_file_map(const contracts::ValidatedManifest& manifest) {
  BundleFileMap out;
  for (const auto& entry : manifest.files()) {
    out.emplace(entry.path, BundleFileFacts{entry.sha256, entry.executable, entry.size});
  }
  return out;
}

// The revision this computer last synced of the skill, as the overview records it.
std::optional<std::string> synced_revision_here(core::SyncContext& sync,
                                                std::string_view skill_id) {
  // The overview is read from the partition, so one is begun if the context has none yet. The
  // result is dropped on purpose of the cast: a failure is not the answer here, and the overview
  // is read either way.
  if (!sync.partition) (void)core::sync_begin(sync);
  const core::SyncStateOverview overview = core::sync_state_overview(sync);
  for (const contracts::SkillState& state : overview.skills) {
    if (state.cloud_id != skill_id) continue;
    // The installed revision wins over the sync base. With "r7" installed and a base of "r5" the
    // answer is "r7"; only without an installed revision is the base used.
    if (state.installed_revision_id) return state.installed_revision_id;
    return state.base.revision_id;
  }
  // The skill is not in the overview; sync_compare_method turns this into its refusal when no
  // "from" was given.
  return std::nullopt;
}

// The cached revision, or a download that replaces the cache.
Result<contracts::Bundle, HostError> account_revision_bundle(core::SyncContext& sync,
                                                             std::string_view skill_id,
                                                             std::string_view revision_id) {
  // The bundle is returned by value, not as the cache's pointer: a comparison loads two revisions,
  // and the second download replaces what the first pointer would refer to.
  if (const contracts::Bundle* cached = core::revision_bundle_cached(sync, skill_id, revision_id)) {
    return *cached;
  }
  auto downloaded = core::skill_revision_download(sync, skill_id, revision_id);
  if (!downloaded) return unexpected(host_error_from_sync(std::move(downloaded.error())));
  // Must stay ahead of the return, which moves the bundle out and would leave nothing to cache.
  core::revision_bundle_cache_put(sync, skill_id, revision_id, *downloaded);
  return std::move(*downloaded);
}

}  // namespace

// One change per path that differs, over the union of both sides' paths in byte order.
Value manifest_changes_json(const contracts::ValidatedManifest& from,
                            const contracts::ValidatedManifest& to) {
  const BundleFileMap before = bundle_file_map(from);
  const BundleFileMap after = bundle_file_map(to);
  // The set removes duplicates and gives the order at once. Sides holding {b, a} and {c, b} are
  // walked as a, b, c, and "B.md" comes before "a.md" because bytes are compared, not letters.
  std::set<std::string> paths;
  for (const auto& [path, facts] : before) paths.insert(path);
  for (const auto& [path, facts] : after) paths.insert(path);
  Value::Array changes;
  for (const std::string& path : paths) {
    // An empty result means the path is the same on both sides, and it leaves no entry; two equal
    // manifests therefore give an empty array.
    if (auto change = bundle_file_change(path, before, after))
      changes.push_back(std::move(*change));
  }
  return Value::array(std::move(changes));
}

// {"executable","path","sha256","size"} per entry, in manifest order.
Value manifest_files_json(const contracts::ValidatedManifest& manifest) {
  // The review arms use this list as well, so a key changed here changes their answers too.
  Value::Array files;
  for (const auto& entry : manifest.files()) {
    Value file = Value::object();
    file.set("executable", Value::boolean(entry.executable));
    file.set("path", Value::string(entry.path));
    file.set("sha256", Value::string(entry.sha256));
    file.set("size", Value::unsigned_integer(entry.size));
    files.push_back(std::move(file));
  }
  return Value::array(std::move(files));
}

Result<contracts::Bundle, HostError> skill_version_bundle(core::SyncContext& sync,
                                                          std::string_view skill_id,
                                                          std::string_view version) {
  // The match is exact: "local" is a reserved word, and any other text, "Local" included, goes on
  // as a revision id.
  if (version == kLocalVersion) {
    // This computer's copy never enters the cache, which holds account revisions only.
    auto local = core::synced_skill_local_read(sync, skill_id);
    if (!local) return unexpected(host_error_from_sync(std::move(local.error())));
    return std::move(*local);
  }
  return account_revision_bundle(sync, skill_id, version);
}

// Answers one page of revisions. The cursor decides both where the page starts and whether the
// removed revisions are read at all.
SyncAnswer sync_history_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  const std::optional<std::string> cursor = cursor_param(params);
  auto page = core::skill_history_page(sync, skill_id, cursor);
  if (!page) return unexpected(host_error_from_sync(std::move(page.error())));
  // Starts as an empty array so that later pages carry the key as well, just without entries.
  Value removed = Value::array();
  // Removed revisions belong to the first page only; a failure to read them drops the page.
  if (!cursor) {
    auto listed = core::removed_revisions_list(sync, skill_id);
    if (!listed) return unexpected(host_error_from_sync(std::move(listed.error())));
    removed = records_json(*listed);
  }
  Value out = Value::object();
  out.set("nextCursor", next_cursor_json(page->next_cursor));
  out.set("removed", std::move(removed));
  out.set("revisions", records_json(page->revisions));
  return out;
}

// Pages as the history does, with the same reading of the cursor, but makes only the one core
// call.
SyncAnswer sync_conflicts_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  auto page = core::skill_conflicts_page(sync, skill_id, cursor_param(params));
  if (!page) return unexpected(host_error_from_sync(std::move(page.error())));
  Value out = Value::object();
  out.set("conflicts", records_json(page->items));
  out.set("nextCursor", next_cursor_json(page->next_cursor));
  return out;
}

// With neither version given, compares the revision last synced here with the local copy, which
// shows what the folder changed since then. Either side may be named alone, and "from" may be
// "local" too.
SyncAnswer sync_compare_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(auto from, version_param(params, "from"));
  // The default is looked up only when needed. It comes before "to" is read, so a skill with no
  // synced revision is refused even if "to" is malformed.
  if (!from) from = synced_revision_here(sync, skill_id);
  if (!from) return unexpected(refused(texts::kNoSyncedRevision));
  KESTROM_TRY_ASSIGN(auto to, version_param(params, "to"));
  if (!to) to = std::string(kLocalVersion);
  // Both sides are held as bundles of their own, because loading "to" may replace the cached
  // revision that "from" came from.
  KESTROM_TRY_ASSIGN(const auto from_bundle, skill_version_bundle(sync, skill_id, *from));
  KESTROM_TRY_ASSIGN(const auto to_bundle, skill_version_bundle(sync, skill_id, *to));
  Value out = Value::object();
  out.set("changes", manifest_changes_json(from_bundle.manifest(), to_bundle.manifest()));
  // The versions actually compared are answered, defaults filled in: a request without "from" and
  // "to" learns, for example, "r7" and "local".
  out.set("from", Value::string(*from));
  out.set("fromHash", Value::string(contracts::manifest_digest(from_bundle.manifest())));
  out.set("to", Value::string(*to));
  out.set("toHash", Value::string(contracts::manifest_digest(to_bundle.manifest())));
  return out;
}

// Has two answers: without a "path" text the revision's file list, with one a window of that
// single file.
SyncAnswer sync_revision_read_method(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto revision_id, param_required_str(params, "revisionId"));
  // Calls the account loader directly, so "local" has no special meaning here and is treated as a
  // revision id.
  KESTROM_TRY_ASSIGN(const auto bundle, account_revision_bundle(sync, skill_id, revision_id));
  // A "path" that is not a string is ignored and gives the file list. The whole params go along,
  // since bundle_file_window reads the rest of the request from them.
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

// Removes one revision through the core and passes the core's own answer on unchanged.
SyncAnswer sync_revision_remove_method(core::SyncContext& sync, const Value& params) {
  // The confirmation comes before anything else is read: nothing is looked up unconfirmed.
  if (const Value* permanent = params.find("permanent");
      permanent == nullptr || !permanent->is_bool() || !permanent->as_bool()) {
    // Only the JSON true confirms: an absent key, false, the number 1 and the text "true" all end
    // here.
    return unexpected(host_error(texts::kConfirmationRequiredCode, texts::kRemoveRevisionConfirm));
  }
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto revision_id, param_required_str(params, "revisionId"));
  auto removed = core::revision_remove(sync, skill_id, revision_id);
  if (!removed) return unexpected(host_error_from_sync(std::move(removed.error())));
  return std::move(*removed);
}

// The context comes first in these arms, so when it cannot be had, that error is answered and the
// method never looks at the params.
ArmResult arm_sync_history(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return sync_history_method(*sync, params);
}

ArmResult arm_sync_conflicts(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return sync_conflicts_method(*sync, params);
}

ArmResult arm_sync_compare(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return sync_compare_method(*sync, params);
}

ArmResult arm_sync_revision_read(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return sync_revision_read_method(*sync, params);
}

// The context is needed even for an unconfirmed request: without one, the context's error is
// answered rather than the request for confirmation.
ArmResult arm_sync_revision_remove(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return sync_revision_remove_method(*sync, params);
}

}  // namespace kestrom::host
