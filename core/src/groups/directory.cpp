// The group directory and detail reads, the collection summary, the collection stop and the
// personal copy of a collection's entry. Collections are the earlier form of group delivery:
// every one that is not stopped reads as retired, and nothing here places one again.
#include "kestrom/core/groups/directory.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "groups/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// Shared start of both directory reads. Missing group support is refused before sync_begin runs,
// so in that case no other step is taken. The callers read the generation only after this returns,
// so whatever sync_begin does to it is not mistaken for a change during the request.
Result<void, SyncError> directory_begin(SyncContext& context) {
  if (!context.groups_available) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupsUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  // sync_begin can succeed on a paused context, so the flag is read separately after it.
  if (context.paused) return unexpected(SyncError::paused());
  return {};
}

// Key into the partition's collections map: ids "g1" and "c1" give "g1/c1". local_collection_stop
// in disposition.cpp builds the same form by itself, so the two must change together or one will
// miss the other's records.
std::string collection_key(std::string_view group_id, std::string_view collection_id) {
  return std::string(group_id) + "/" + std::string(collection_id);
}

// The optional text member of an operation's body.
std::optional<std::string> body_text(const Value& body, std::string_view name) {
  // A body that is not an object, an absent member and a member of another type all read as
  // nullopt, which lets collection_release_id go on to its next name.
  if (!body.is_object()) return std::nullopt;
  const Value* value = body.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Takes away a link recorded for a collection only while it still points where it was made to:
// anything else at that path is the person's.
void recorded_link_release(const contracts::AgentLink& link) {
  std::error_code error;
  // The error_code overloads keep filesystem failures from throwing. A path that is gone or can't
  // be examined counts as no symlink, and nothing is removed.
  if (!fs::is_symlink(link.link, error)) return;
  const fs::path target = fs::read_symlink(link.link, error);
  // read_symlink gives the text stored in the link, not a resolved path. A link to the same folder
  // written another way, for instance relatively, therefore differs from the record and stays.
  if (error || target != link.target) return;
  (void)detail::link_remove(link.link);
}

// Both the review and the apply step read the entry through here, so their digests come from the
// same kind of read and can be compared. A failed read is reported as a local conflict that names
// the entry's path.
Result<contracts::Bundle, SyncError> personal_copy_source_read(SyncContext& context,
                                                               const contracts::OwnedEntry& entry) {
  const fs::path folder(entry.path);
  auto read = skill_folder_bundle_only(context.engine, folder.parent_path().string(),
                                       folder.filename().string());
  if (!read) {
    return unexpected(SyncError::local_conflict(entry.path + ": " + read.error().display()));
  }
  return std::move(*read);
}

}  // namespace

// Fetches one page and checks its shape before handing it on. The items themselves are passed
// through as raw JSON values; only their number is checked.
Result<DirectoryPage, SyncError> group_directory_page(SyncContext& context,
                                                      std::string_view resource,
                                                      const std::optional<std::string>& cursor) {
  KESTROM_TRY(directory_begin(context));
  std::string path;
  if (resource == texts::kResourceMemberships) {
    path = texts::kMembershipsPath;
  } else if (resource == texts::kResourceGroups) {
    path = texts::kGroupsPath;
  } else {
    return unexpected(SyncError::protocol(std::string(texts::kUnknownDirectoryResource)));
  }
  // A malformed cursor is refused before it can become part of the request's query.
  if (cursor && !contracts::is_page_cursor(*cursor)) {
    return unexpected(SyncError::protocol(std::string(texts::kCursor)));
  }
  std::vector<std::pair<std::string, std::string>> query{
      {"limit", std::to_string(kDirectoryPageItems)}};
  if (cursor) query.emplace_back("cursor", *cursor);
  // The generation is noted before the request and compared after it. If it moved meanwhile, the
  // answer belongs to an earlier state and is dropped as paused.
  const std::uint64_t noted = context.generation->load();
  KESTROM_TRY_ASSIGN(const std::string body, service_get(context, path, query));
  auto value = contracts::json::value_from_json(body);
  if (!value || !value->is_object()) {
    return unexpected(SyncError::protocol(std::string(texts::kPageNotObject)));
  }
  const Value* next = value->find("nextCursor");
  // The member must be present even on the last page, where it is null. Its absence is an error,
  // so a truncated answer can't pass for the end of the list.
  if (next == nullptr) return unexpected(SyncError::protocol(std::string(texts::kPageOmitsNext)));
  const Value* items = value->find("items");
  if (items == nullptr || !items->is_array()) {
    return unexpected(
        SyncError::protocol(std::string(texts::kPagePrefix) + std::string(texts::kPageItemsArray)));
  }
  if (!next->is_null() && !next->is_string()) {
    return unexpected(
        SyncError::protocol(std::string(texts::kPagePrefix) + std::string(texts::kPageCursorText)));
  }
  // This comes after the shape checks, so a malformed page is reported as a protocol error even
  // when the generation has moved as well.
  if (context.generation->load() != noted) return unexpected(SyncError::paused());
  // The limit sent in the query is enforced on the answer too; a page of exactly
  // kDirectoryPageItems passes.
  if (items->as_array().size() > kDirectoryPageItems) {
    return unexpected(SyncError::protocol(std::string(texts::kDirectoryPage)));
  }
  DirectoryPage page;
  page.items = items->as_array();
  // A null cursor leaves next_cursor unset, which is what ends the loop in group_memberships_list.
  if (next->is_string()) page.next_cursor = std::string(next->as_string());
  return page;
}

// Follows the cursors until a page has none and returns the joined items in page order. The loop
// is bounded by pages, by items and by repeated cursors, and hitting a bound is an error, not a
// shortened list. Each page goes through directory_begin again, so a pause between two pages ends
// the listing.
Result<Value::Array, SyncError> group_memberships_list(SyncContext& context) {
  Value::Array all;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (std::size_t pages = 0;; ++pages) {
    // Tested before the fetch, so at most kDirectoryPageBudget pages are requested. A list that
    // ends exactly on the last allowed page still succeeds, because the return below comes first.
    if (pages == kDirectoryPageBudget) {
      return unexpected(SyncError::unavailable(std::string(texts::kDirectoryPageBudget)));
    }
    KESTROM_TRY_ASSIGN(DirectoryPage page,
                       group_directory_page(context, texts::kResourceMemberships, cursor));
    for (auto& item : page.items) all.push_back(std::move(item));
    // Exactly kDirectoryItemLimit items are accepted. The test stands before the end-of-list
    // return, so the last page is held to it as well.
    if (all.size() > kDirectoryItemLimit) {
      return unexpected(SyncError::protocol(std::string(texts::kDirectoryTooLarge)));
    }
    if (!page.next_cursor) return all;
    // Catches a cycle at its first repeat. If the pages answer with the cursors "a", "b", "a", the
    // third insert fails and the listing stops instead of fetching page "a" again.
    if (!seen.insert(*page.next_cursor).second) {
      return unexpected(SyncError::protocol(std::string(texts::kDirectoryCursorRepeated)));
    }
    cursor = std::move(page.next_cursor);
  }
}

// Fetches one group and returns its JSON unchanged once the required keys, the id and the
// visibility have been checked.
Result<Value, SyncError> group_detail_fetch(SyncContext& context, std::string_view group_id) {
  // The id becomes a segment of the request path, so its form is checked before anything is sent.
  if (!contracts::is_uuid(group_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kGroupWord)));
  }
  KESTROM_TRY(directory_begin(context));
  const std::uint64_t noted = context.generation->load();
  KESTROM_TRY_ASSIGN(const std::string body, service_get(context, std::string(texts::kGroupsPath) +
                                                                      "/" + std::string(group_id)));
  auto value = contracts::json::value_from_json(body);
  if (!value) return unexpected(SyncError::protocol(value.error().display()));
  // Once the body parses, the generation is compared before the members are judged, so an outdated
  // answer reads as paused, not as a bad group detail.
  if (context.generation->load() != noted) return unexpected(SyncError::paused());
  const auto refused = [] {
    return unexpected(SyncError::protocol(std::string(texts::kGroupDetail)));
  };
  if (!value->is_object()) return refused();
  // The members read below are dereferenced without a null test. That relies on this loop, so
  // kGroupDetailKeys has to keep both "groupId" and "visibility".
  for (const std::string_view key : texts::kGroupDetailKeys) {
    if (value->find(key) == nullptr) return refused();
  }
  const Value* id = value->find("groupId");
  const Value* visibility = value->find("visibility");
  // The answer must name the very group that was asked for, compared as exact text, and one of the
  // two known visibilities. A new visibility value would be refused until it is added here.
  if (!id->is_string() || id->as_string() != group_id || !visibility->is_string() ||
      (visibility->as_string() != "private" && visibility->as_string() != "public")) {
    return refused();
  }
  return std::move(*value);
}

// Absent data keeps its key: empty lists become empty arrays and a missing release id becomes
// null, so a reader finds the same members whatever the state.
Value GroupStatusView::to_json() const {
  Value out = Value::object();
  out.set("available", Value::boolean(available));
  Value::Array collection_values;
  for (const auto& collection : collections) {
    collection_values.push_back(contracts::json::to_value(collection));
  }
  out.set("collections", Value::array(std::move(collection_values)));
  out.set("memberships", Value::array(Value::Array(memberships.begin(), memberships.end())));
  Value::Array operation_values;
  for (const auto& operation : operations) {
    Value entry = Value::object();
    entry.set("blocked", Value::boolean(operation.blocked));
    entry.set("collectionId", Value::string(operation.key.collection_id));
    entry.set("groupId", Value::string(operation.key.group_id));
    entry.set("id", Value::string(operation.id));
    entry.set("kind", Value::string(operation.kind));
    entry.set("releaseId", operation.release_id ? Value::string(*operation.release_id) : Value());
    entry.set("uncertain", Value::boolean(operation.uncertain));
    operation_values.push_back(std::move(entry));
  }
  out.set("operations", Value::array(std::move(operation_values)));
  out.set("subscriptions", Value::array(Value::Array(subscriptions.begin(), subscriptions.end())));
  return out;
}

// Builds the view from the loaded partition without calling sync_begin. With no partition loaded,
// only the availability flag is filled and the lists stay empty.
GroupStatusView group_status_view(SyncContext& context) {
  GroupStatusView view;
  view.available = context.groups_available;
  if (!context.partition) return view;
  const contracts::Partition& partition = *context.partition;
  view.memberships = partition.memberships;
  view.subscriptions = partition.subscriptions;
  // Here the pending-operations check is a question, not a gate: a failure does not end the call
  // but changes the status shown for the collections. Whatever the reason for the failure, it
  // counts as unsettled.
  const InstallSettlement installs = require_no_pending_operations(context)
                                         ? InstallSettlement::Settled
                                         : InstallSettlement::Unsettled;
  view.collections = release_states_retire(partition.groups.collections, installs);
  for (const auto& operation : partition.groups.queue) {
    view.operations.push_back({operation.id, operation.key, operation.kind,
                               operation.blocked.has_value(), operation.uncertain,
                               collection_release_id(operation)});
  }
  return view;
}

// Works on copies, so the retired status is only shown and the stored collections keep their own.
// The result follows the map's key order.
std::vector<contracts::LocalCollection> release_states_retire(
    const std::map<std::string, contracts::LocalCollection>& collections,
    InstallSettlement installs) {
  std::vector<contracts::LocalCollection> shown;
  shown.reserve(collections.size());
  for (const auto& [key, stored] : collections) {
    contracts::LocalCollection state = stored;
    // A stopped collection passes through with its own status and failure code. With installs
    // unsettled, one stopped and one placed collection come out as stopped and recovery required;
    // with installs settled, as stopped and retired.
    if (state.status != texts::kCollectionStopped) {
      // Installs that need attention come first: until they are settled a collection's files
      // may be half placed, which "retired" would hide.
      state.status = installs == InstallSettlement::Unsettled
                         ? std::string(texts::kRecoveryRequiredCode)
                         : std::string(texts::kCollectionRetired);
      // Set under both statuses, so the retirement can still be read from the code while the
      // status reports unsettled installs.
      state.failure_code = std::string(texts::kCollectionsRetired);
    }
    shown.push_back(std::move(state));
  }
  return shown;
}

// The desired release wins and the accepted one is only the fallback. An empty desired text still
// counts as present and keeps the fallback from being used.
std::optional<std::string> collection_release_id(const contracts::GroupOperation& operation) {
  auto release = body_text(operation.body, "desiredReleaseId");
  if (!release) release = body_text(operation.body, "acceptedReleaseId");
  return release;
}

// Stops a collection in three steps: the loaded record is changed and committed, its placements
// are made inactive, and its recorded links are taken away. The placed files are left where they
// are. An unknown collection is a conflict here, whereas local_collection_stop treats it as
// already done.
Result<void, SyncError> group_collection_stop(SyncContext& context, std::string_view group_id,
                                              std::string_view collection_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = partition->groups.collections.find(collection_key(group_id, collection_id));
  if (found == partition->groups.collections.end()) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNotSubscribedHere)));
  }
  contracts::LocalCollection& collection = found->second;
  collection.status = std::string(texts::kCollectionStopped);
  collection.approved = false;
  collection.failure_code.reset();
  // The exchange empties the stored connection before the commit while keeping the links here,
  // since they are needed for the removal at the end.
  const contracts::Connection released = std::exchange(collection.connection, {});
  // The paths are copied before the commit, so the steps after it don't read through the reference
  // into the loaded partition.
  std::vector<std::string> paths;
  if (collection.destination) paths.push_back(*collection.destination);
  for (const auto& entry : collection.entries) paths.push_back(entry.path);
  // The stop is recorded first: a crash after it leaves links of a stopped collection, which
  // the person can remove, rather than a placed collection whose links are gone.
  KESTROM_TRY(sync_commit(context));
  for (const auto& path : paths) {
    if (auto done =
            managed_placement_set_active(context.engine.store(), path, PlacementActivity::Inactive);
        !done) {
      return as_sync_failure(std::move(done));
    }
  }
  // Best effort: a link that now leads elsewhere or can't be removed is passed over, and the stop
  // still succeeds.
  for (const auto& link : released.links) recorded_link_release(link);
  return {};
}

// First half of a personal copy: it checks that the entry can be copied and records what was seen.
// The account and bundle hash in the review are what group_personal_copy_apply later compares
// against, so the copy can't be made from other content or for another account.
Result<GroupPersonalCopyReviewed, SyncError> group_personal_copy_review(
    SyncContext& context, std::string_view group_id, std::string_view collection_id,
    std::string_view skill_id, std::string_view name) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto found = partition->groups.collections.find(collection_key(group_id, collection_id));
  // Stopping a collection clears its approval, so a stopped collection is refused here even though
  // its record is still present.
  if (found == partition->groups.collections.end() || !found->second.approved) {
    return unexpected(SyncError::local_conflict(std::string(texts::kCollectionNotPlaced)));
  }
  const contracts::OwnedEntry* entry = nullptr;
  for (const auto& candidate : found->second.entries) {
    // The scan does not stop at a match, so if a skill id occurred twice the last entry would be
    // used. The pointer leads into the loaded partition and is copied into the review below.
    if (candidate.skill_id == skill_id) entry = &candidate;
  }
  if (entry == nullptr) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNotManagedEntry)));
  }
  // The name must already be in slug form. It is refused rather than quietly changed, so the copy
  // gets exactly the name that was reviewed.
  if (name.empty() || slugify_name(name) != name) {
    return unexpected(SyncError::local_conflict(std::string(texts::kCopyNameForm)));
  }
  auto placed = in_active_placement(context.engine.store(), fs::path(entry->path));
  if (!placed) return as_sync_failure(std::move(placed));
  if (!*placed) return unexpected(SyncError::local_conflict(std::string(texts::kEntryNotManaged)));
  KESTROM_TRY_ASSIGN(contracts::Bundle bundle, personal_copy_source_read(context, *entry));
  GroupPersonalCopyReview review;
  review.account = account;
  review.group_id = std::string(group_id);
  review.collection_id = std::string(collection_id);
  review.entry = *entry;
  review.bundle_hash = contracts::manifest_digest(bundle.manifest());
  review.name = std::string(name);
  // Only information for the review: an entry edited since it was placed can still be copied, with
  // its edits.
  review.locally_modified = review.bundle_hash != entry->bundle_hash;
  return GroupPersonalCopyReviewed{std::move(review), std::move(bundle)};
}

// Second half of a personal copy. It trusts only the review's recorded values: account and folder
// are read again and compared before skill_add runs.
Result<NewSkill, SyncError> group_personal_copy_apply(SyncContext& context,
                                                      const GroupPersonalCopyReview& review,
                                                      const AgentChoices& agents) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  if (account != review.account) return unexpected(SyncError::account_mismatch());
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::Bundle now, personal_copy_source_read(context, review.entry));
  // Equal hashes mean equal bytes: the folder read now is the content that was reviewed.
  if (contracts::manifest_digest(now.manifest()) != review.bundle_hash) {
    return unexpected(SyncError::local_conflict(std::string(texts::kEntryChanged)));
  }
  const std::string* skill_md = nullptr;
  const auto& files = now.manifest().files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The file contents lie in the same order as the manifest's files, so one index serves both.
    // Only the exact path matches; a "docs/SKILL.md" is not taken for the skill's own file.
    if (files[i].path == "SKILL.md") skill_md = &now.file_bytes()[i];
  }
  if (skill_md == nullptr || !contracts::is_valid_utf8(*skill_md)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kEntryNoSkillMd)));
  }
  // The new text must be made before the bundle is moved into the request, because skill_md points
  // into that bundle.
  auto renamed = skill_md_set_name(*skill_md, review.name);
  if (!renamed) return as_sync_failure(std::move(renamed));
  // The ids come from the review, so the copy's origin names the entry and revision that were
  // reviewed, whatever the partition records by now.
  Value provenance =
      Value::object({{"source", Value::string(std::string(texts::kCollectionCopySource))},
                     {"groupId", Value::string(review.group_id)},
                     {"collectionId", Value::string(review.collection_id)},
                     {"skillId", Value::string(review.entry.skill_id)},
                     {"revisionId", Value::string(review.entry.revision_id)},
                     {"personalCopy", Value::string(std::string(kPersonalCopyMarker))}});
  NewSkillRequest request;
  request.from = new_skill_source::FromBundle{std::move(now)};
  request.name = review.name;
  request.text = std::move(*renamed);
  request.origin = std::move(provenance);
  request.agents = agents;
  if (!context.home) {
    return unexpected(SyncError::unavailable(std::string(texts::kNoLibraryHome)));
  }
  auto added = skill_add(context.engine, *context.home, request);
  if (!added) {
    // A stale review of the copy's source is the entry's conflict, not a library failure.
    if (added.error().kind() == LibraryErrorKind::Conflict) {
      return unexpected(SyncError::local_conflict(added.error().message()));
    }
    return as_sync_failure(std::move(added));
  }
  return std::move(*added);
}

}  // namespace kestrom::core
