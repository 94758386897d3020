// Skills synced from a repository are changed at their source: their conflicts are settled in
// favour of the repository's (account) version, and queued changes the service refuses for them
// are dropped rather than retried (queue_entry_settle, beside the queue drain).
// Durability: each applied review commits as conflict_review_apply orders it.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/agents/repository_texts.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "sync/guards.hpp"
#include "sync/merge/merge_steps.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace json = contracts::json;

namespace {

constexpr std::size_t kSyncedConflictCursorLimit = 100;

SyncError not_repository_synced() {
  return SyncError::local_conflict(std::string(texts::kNotRepositorySynced));
}

// Gathers the pages in the order the service gives them. A failure on any page drops what was
// read, so callers get the full list or an error.
Result<std::vector<contracts::Conflict>, SyncError> skill_conflicts_all(SyncContext& context,
                                                                        std::string_view skill_id) {
  std::vector<contracts::Conflict> all;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    KESTROM_TRY_ASSIGN(ConflictPage page, conflicts_page_fetch(context, skill_id, cursor));
    std::move(page.items.begin(), page.items.end(), std::back_inserter(all));
    if (!page.next_cursor) return all;
    // The cursor is added before the size is tested, so 100 distinct cursors pass and the 101st
    // fails, as does one seen before. At most 101 pages are fetched.
    if (!seen.insert(*page.next_cursor).second || seen.size() > kSyncedConflictCursorLimit) {
      return unexpected(SyncError::protocol(std::string(texts::kConflictPaginationDidNotFinish)));
    }
    cursor = std::move(page.next_cursor);
  }
}

}  // namespace

std::string synced_version_notice_json(const SyncedVersionNotice& notice) {
  // The host's order, not the byte order free objects are written in.
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key(texts::kOutcomeKey);
  writer.string(notice.outcome);
  writer.key(texts::kMessageKey);
  writer.string(notice.message);
  // The key is left out when there is no operation, not written as null, so a reader must test for
  // its presence.
  if (notice.operation_id) {
    writer.key(texts::kOperationIdKey);
    writer.string(*notice.operation_id);
  }
  writer.end_object();
  return out;
}

SyncedVersionNotice notice_upstream_used(std::string_view display_name,
                                         const contracts::SourceLink& link,
                                         std::string operation_id) {
  return {std::string(texts::kOutcomeUsed),
          texts::upstream_used(display_name, repository_source_label(link)),
          std::move(operation_id)};
}

// Carries no operation id because nothing was applied: conflicts were found, but none of them
// could be settled with the account version.
SyncedVersionNotice notice_changed_again(std::string_view display_name,
                                         const contracts::SourceLink& link) {
  return {std::string(texts::kOutcomeChangedAgain),
          texts::changed_again(display_name, repository_source_label(link)), std::nullopt};
}

// Takes a ready label instead of a link, so the caller may name something other than a repository,
// as use_synced_version does with the account.
SyncedVersionNotice notice_already_set_aside(std::string_view display_name,
                                             std::string_view label) {
  return {std::string(texts::kOutcomeAlreadySetAside),
          texts::already_set_aside(display_name, label), std::nullopt};
}

// The outcome is the same in both cases and only the message differs, so a host can't tell from
// the outcome whether the change had been set aside before.
SyncedVersionNotice notice_next_sync(std::string_view display_name,
                                     const contracts::SourceLink& link, ChangeSetAside set_aside,
                                     std::optional<std::string> operation_id) {
  const std::string source = repository_source_label(link);
  return {std::string(texts::kOutcomeNextSync),
          set_aside == ChangeSetAside::Already
              ? texts::set_aside_used_next_sync(display_name, source)
              : texts::set_aside_at_next_sync(display_name, source),
          std::move(operation_id)};
}

SyncedVersionNotice notice_refused(std::string_view display_name,
                                   const std::optional<std::string>& code,
                                   std::optional<std::string> operation_id) {
  // Compares an optional with text: a missing code equals neither, so it gets the general message.
  // Only these two codes give the locked one.
  const bool locked = code == "forbidden" || code == "authority_changed";
  return {std::string(texts::kOutcomeRefused),
          locked ? std::string(texts::kGroupSkillsLocked) : texts::not_set_aside(display_name),
          std::move(operation_id)};
}

json::Value repository_source_value(const contracts::SourceLink& link) {
  // The link may have been built or stored without the reader's checks: the address goes out only
  // once it passes them again.
  json::Value::Object raw;
  raw.push_back({std::string(texts::kKindKey), json::Value::string(link.kind)});
  if (link.url) raw.push_back({std::string(texts::kUrlKey), json::Value::string(*link.url)});
  // The label and the address below are both taken from the checked link, never from `link`
  // itself, so a value the reader rejects doesn't slip out through either.
  const contracts::SourceLink checked =
      contracts::provenance_source_value(json::Value::object(std::move(raw)));
  json::Value::Object members;
  members.push_back(
      {std::string(texts::kSourceKey), json::Value::string(repository_source_label(checked))});
  // The key is written even without an address, then with a default value, unlike the operation id
  // of a notice, which is omitted.
  members.push_back({std::string(texts::kUrlKey),
                     checked.url ? json::Value::string(*checked.url) : json::Value()});
  return json::Value::object(std::move(members));
}

// Settles at most one conflict per call, the oldest that can take the account version, and returns
// straight after applying it. Further conflicts of the skill need further calls.
Result<SyncedVersionNotice, SyncError> use_synced_version(
    SyncContext& context, std::string_view skill_id,
    const std::optional<std::string>& conflict_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_known_skill(context, skill_id));
  // Refused before any conflict is fetched, so a malformed id gives a protocol error and not the
  // answer for an empty list.
  if (conflict_id && !contracts::is_uuid(*conflict_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidKeptChange)));
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto record = partition->cloud.find(std::string(skill_id));
  if (record == partition->cloud.end() || !record->second.link) {
    return unexpected(not_repository_synced());
  }
  // Name and link are copied out of the record because the calls below work on the same context;
  // the closing notices then don't depend on `record` staying valid.
  const std::string display_name = record->second.metadata.display_name;
  const contracts::SourceLink link = *record->second.link;

  KESTROM_TRY_ASSIGN(std::vector<contracts::Conflict> conflicts,
                     skill_conflicts_all(context, skill_id));
  // Oldest first; the stable sort keeps the service's order for conflicts created at the same
  // time.
  std::stable_sort(conflicts.begin(), conflicts.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  if (conflict_id) {
    // An id that matches no listed conflict empties the list, and the call ends with the notice
    // that the change was already set aside.
    std::erase_if(conflicts, [&](const auto& c) { return c.conflict_id != *conflict_id; });
  }
  for (const contracts::Conflict& conflict : conflicts) {
    // A failure to open a review ends the call; later conflicts are not tried. Only a review that
    // opens but can't take the account version is passed over.
    KESTROM_TRY_ASSIGN(const ConflictReview review,
                       conflict_review_open(context, skill_id, conflict.conflict_id));
    // Tested again on the skill the review brought, which may differ from the loaded record: the
    // link can be gone by now, and it is dereferenced for the notice below.
    if (!review.account_skill.link) return unexpected(not_repository_synced());
    if (!review_can_use_account(review)) continue;
    KESTROM_TRY_ASSIGN(std::string operation_id,
                       conflict_review_apply(context, review, ConflictChoice::Account));
    return notice_upstream_used(review.account_skill.metadata.display_name,
                                *review.account_skill.link, std::move(operation_id));
  }
  // Conflicts were there but each was passed over, which is reported as a change in between. With
  // conflicts A and B both unusable the result is this notice; with no conflict at all it is the
  // one below.
  if (!conflicts.empty()) return notice_changed_again(display_name, link);
  return notice_already_set_aside(display_name, texts::kYourAccount);
}

}  // namespace kestrom::core
