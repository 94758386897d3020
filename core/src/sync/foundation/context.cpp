// The sync context: its construction and starting values, the loaded partition, the commit and
// reload of a step, the sign-out, and the guards steps run before they change anything.
//
// A step's durability rests on three rules:
//   1. The stored document, not the in-memory copy, is the truth between steps: sync_begin
//      reloads it, and what a step did not commit is lost there. It keeps the copy only while
//      that copy is proven the stored one: unchanged since the commit that left it stored, and
//      the row still holding the tag of this context's last parts write.
//   2. sync_commit writes the document in one transaction of the state database, only for the
//      signed-in account and device: the row with the rest of the document and each `cloud` and
//      `mappings` entry that changed (the order is in sync/foundation/partition_store.cpp); a
//      failed write leaves the in-memory copy changed, and sync_reload is how the step's failure
//      bookkeeping gets the stored one back. A commit of the very document it last stored writes
//      nothing only while the store's write mark proves that no row of the database changed since
//      that write was committed.
//   3. The sign-out raises the generation before it drops anything, so a step still running
//      sees Paused and writes nothing more.
#include <algorithm>
#include <atomic>
#include <span>
#include <utility>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/platform/process.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/partition_notes.hpp"
#include "sync/partition_store.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;

namespace {

class SystemSyncClock final : public SyncClock {
 public:
  std::int64_t now_millis() const override { return contracts::system_clock().now_millis(); }
  double random_fraction() const override {
    std::uint64_t bits = 0;
    contracts::system_random().fill(std::span(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits));
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
  }
};

// Tests run every process with the variable set, so that a step that changes an entry it did not
// note fails there instead of leaving the change unwritten; the product trusts the notes.
bool partition_notes_checked_by_environment() {
  return platform::environment_variable(texts::kCheckPartitionNotesVariable) == "1";
}

// Any failure of the settle checks, whatever its kind, keeps its message as is.
SyncError recovery_required_from(const LibraryError& error) {
  return SyncError::recovery_required(error.message());
}

}  // namespace

const SyncClock& system_sync_clock() {
  static const SystemSyncClock clock;
  return clock;
}

std::uint64_t sync_context_instance_next() {
  static std::atomic<std::uint64_t> made{0};
  return ++made;
}

SyncContext::SyncContext(SyncContextParts parts)
    : engine(parts.engine),
      issuer(std::move(parts.issuer)),
      service(std::move(parts.transport), std::move(parts.credentials)),
      clock(parts.clock),
      random(parts.random),
      generation(std::make_shared<SyncGeneration>(0)),
      merge_settlement(&engine_merge_settlement()) {
  partition_entries_noted_checked = partition_notes_checked_by_environment();
}

const contracts::Bundle* revision_bundle_cached(const SyncContext& context, std::string_view key,
                                                std::string_view revision_id) {
  if (!context.revision_bundle_cache) return nullptr;
  const RevisionBundleCacheEntry& entry = *context.revision_bundle_cache;
  auto account = signed_in_identity(context);
  // Another account's, or one read before a sign-out or account change, is never answered from
  // here: a download asks the service, which checks what this session may read.
  if (!account || entry.account_id != account->account_id ||
      entry.session_generation != context.generation->load() || entry.key != key ||
      entry.revision_id != revision_id) {
    return nullptr;
  }
  return &entry.bundle;
}

void revision_bundle_cache_put(SyncContext& context, std::string_view key,
                               std::string_view revision_id, const contracts::Bundle& bundle) {
  context.revision_bundle_cache.reset();
  auto account = signed_in_identity(context);
  if (!account) return;
  context.revision_bundle_cache =
      RevisionBundleCacheEntry{std::string(key), std::string(revision_id), account->account_id,
                               context.generation->load(), bundle};
}

Result<contracts::Partition*, SyncError> loaded_partition(SyncContext& context) {
  KESTROM_TRY(loaded_partition_read(context));
  return &*context.partition;
}

Result<const contracts::Partition*, SyncError> loaded_partition_read(const SyncContext& context) {
  // A step reaching here without sync_begin is a programming error; the long-running host
  // reports it instead of stopping.
  if (!context.partition) {
    return unexpected(
        SyncError::local(LibraryError::internal(std::string(texts::kPartitionLoadedByBegin))));
  }
  return &*context.partition;
}

bool partition_unchanged_since_commit(const SyncContext& context) {
  return context.partition && context.partition_changes_committed == context.partition.changes();
}

std::optional<std::uint64_t> partition_stored_as_step_begins(const SyncContext& context) {
  if (!partition_unchanged_since_commit(context)) return std::nullopt;
  return context.partition.replacements();
}

Result<void, SyncError> partition_unchanged_by_step(
    SyncContext& context, std::optional<std::uint64_t> stored_as_step_began) {
  if (!context.partition || stored_as_step_began != context.partition.replacements()) return {};
  // A step that changed something after all would have it left out of the next commit of noted
  // entries.
  if (context.partition_entries_noted_checked &&
      !(context.partition_text_written.written == *std::as_const(context.partition))) {
    return unexpected(SyncError::local(
        LibraryError::internal(std::string(texts::kPartitionEntryChangedUnnoted))));
  }
  context.partition_changes_committed = context.partition.changes();
  return {};
}

Result<contracts::Account, SyncError> signed_in_identity(const SyncContext& context) {
  if (!context.identity) return unexpected(SyncError::account_required());
  return *context.identity;
}

Result<StateWriteMark, LibraryError> write_mark_lent_or_read(SyncContext& context) {
  StateStore& store = context.engine.store();
  if (context.write_mark_lent) {
    if (auto lent = store.write_mark_unchanged_here_since(*context.write_mark_lent)) return *lent;
  }
  return store.write_mark();
}

namespace {

// How far the loaded document may differ from the one last written, as the caller knows it.
enum class DocumentChange : std::uint8_t { Any, SummaryTimeAlone, NotedEntries };

// The text of the loaded document, comparing only the noted entries of the two maps when the
// record of notes still holds (sync/partition_notes.hpp, rule 2).
Result<contracts::PartitionTextChange, SyncError> noted_entries_text(
    SyncContext& context, const contracts::Partition& partition,
    const std::optional<SyncContext::PartitionEntriesNoted>& noted) {
  contracts::PartitionTextCache& written = context.partition_text_written;
  if (!noted || noted->replacements != context.partition.replacements()) {
    return detail::partition_document_text_reusing(partition, written);
  }
  auto change =
      contracts::partition_document_write_reusing_at_keys(partition, written, noted->keys);
  if (!change) return unexpected(SyncError::local(LibraryError::input(std::move(change).error())));
  // Rule 4: the text is trusted only as far as the notes were complete.
  if (context.partition_entries_noted_checked && !(written.written == partition)) {
    written = contracts::PartitionTextCache{};
    return unexpected(SyncError::local(
        LibraryError::internal(std::string(texts::kPartitionEntryChangedUnnoted))));
  }
  return *change;
}

// How many skills the log of rewritten skills holds before it starts again.
constexpr std::size_t kSkillsRewrittenLongest = 4096;

// The skills the text's last rewrite changed go into the log of rewritten skills, and the
// reconcile's settled skills lose them; a rewrite that went by untaken or did not list its changes
// empties both (rule 3 of the reconcile's passing over, sync/cycle/cycle_reconcile.cpp). Taken
// after every write of the text, whatever its outcome.
void partition_rewrite_changes_take(SyncContext& context) {
  SyncContext::SkillsRewritten& rewritten = context.skills_rewritten;
  SyncContext::ReconcileSettledSkills& settled = context.reconcile_settled;
  const contracts::PartitionTextCache& cache = context.partition_text_written;
  if (cache.rewrites == rewritten.taken) return;
  std::optional<std::vector<std::string>> changed;
  if (cache.rewrites == rewritten.taken + 1) changed = detail::partition_last_rewrite_skills(cache);
  rewritten.taken = cache.rewrites;
  settled.rewrites = cache.rewrites;
  if (!changed || rewritten.log.size() + changed->size() > kSkillsRewrittenLongest) {
    rewritten.log.clear();
    rewritten.known_from = cache.rewrites;
  }
  if (!changed) {
    settled.skills.clear();
    return;
  }
  for (std::string& skill_id : *changed) {
    settled.skills.erase(skill_id);
    if (rewritten.known_from != cache.rewrites) {
      rewritten.log.emplace_back(cache.rewrites, std::move(skill_id));
    }
  }
}

Result<void, SyncError> partition_commit(SyncContext& context, DocumentChange known) {
  // Read only, so that the count of changes the commit notes is the one it stores.
  const LoadedPartition& loaded = context.partition;
  // Nothing is known stored until this commit succeeds, and every commit closes the record of
  // notes (rule 2).
  context.partition_changes_committed.reset();
  const auto noted = std::exchange(context.partition_entries_noted, {});
  if (!loaded || !context.identity || loaded->account.account_id != context.identity->account_id ||
      loaded->account.device_id != context.identity->device_id) {
    return unexpected(SyncError::account_mismatch());
  }
  ++context.partition_commits;
  const contracts::Partition& partition = *loaded;
  contracts::PartitionTextCache& written = context.partition_text_written;
  StateStore& store = context.engine.store();
  auto change = known == DocumentChange::SummaryTimeAlone
                    ? detail::partition_document_text_summary_time(partition, written)
                : known == DocumentChange::NotedEntries
                    ? noted_entries_text(context, partition, noted)
                    : detail::partition_document_text_reusing(partition, written);
  partition_rewrite_changes_take(context);
  // The row is known to hold the cache's text only while the mark taken at its write stands.
  // A mark is kept only for a write whose own transaction committed, so no rollback can take that
  // write back, and any row changed since (another writer of the row, another connection's
  // commit) moves the mark.
  const std::optional<StateWriteMark> stored = std::exchange(context.partition_stored_mark, {});
  if (!change) return unexpected(std::move(change).error());
  if (*change == contracts::PartitionTextChange::Unchanged && stored) {
    // A mark that cannot be read proves nothing: the row is written.
    const auto now = write_mark_lent_or_read(context);
    if (now && *now == *stored) {
      context.partition_stored_mark = stored;
      context.partition_changes_committed = loaded.changes();
      return {};
    }
  }
  // The write stands either way; without a mark the next commit writes again.
  KESTROM_TRY_ASSIGN(
      context.partition_stored_mark,
      detail::partition_parts_commit(store, partition, written, context.partition_parts_written));
  context.partition_changes_committed = loaded.changes();
  return {};
}

}  // namespace

Result<void, SyncError> sync_commit(SyncContext& context) {
  return partition_commit(context, DocumentChange::Any);
}

Result<void, SyncError> sync_commit_summary_time_alone(SyncContext& context) {
  return partition_commit(context, DocumentChange::SummaryTimeAlone);
}

Result<void, SyncError> sync_commit_of_noted_entries(SyncContext& context) {
  return partition_commit(context, DocumentChange::NotedEntries);
}

void partition_entries_noting_begin(SyncContext& context) {
  // Rule 1: only from a document that is the one last stored.
  context.partition_entries_noted.reset();
  if (!partition_unchanged_since_commit(context)) return;
  context.partition_entries_noted =
      SyncContext::PartitionEntriesNoted{{}, context.partition.replacements()};
}

void partition_entries_noting_begin_of_queue_step(SyncContext& context) {
  partition_entries_noting_begin(context);
  if (!context.partition_entries_noted) return;
  contracts::PartitionEntryKeys& keys = context.partition_entries_noted->keys;
  keys.queue.emplace();
  keys.receipts.emplace();
}

void partition_entry_noted(SyncContext& context, PartitionEntryMap map, std::string_view key) {
  if (!context.partition_entries_noted) return;
  contracts::PartitionEntryKeys& keys = context.partition_entries_noted->keys;
  switch (map) {
    case PartitionEntryMap::Cloud:
      keys.cloud.emplace(key);
      return;
    case PartitionEntryMap::Mappings:
      keys.mappings.emplace(key);
      return;
    // A record not opened for a queue step compares the queue and the answers whole.
    case PartitionEntryMap::Queue:
      if (keys.queue) keys.queue->emplace(key);
      return;
    case PartitionEntryMap::Receipts:
      if (keys.receipts) keys.receipts->emplace(key);
      return;
  }
}

void partition_entries_noting_end(SyncContext& context) { context.partition_entries_noted.reset(); }

Result<void, SyncError> sync_reload(SyncContext& context) {
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  KESTROM_TRY_ASSIGN(
      contracts::Partition stored,
      partition_load_or_new(context.engine, context.issuer, account, PartitionStoreDocuments{}));
  context.partition = std::move(stored);
  return {};
}

void sync_context_sign_out(SyncContext& context) {
  if (context.identity && context.group_placements) {
    if (!context.group_placements->group_placements_refresh(context)) {
      context.group_connections_unreadable = true;
    }
  }
  context.generation->fetch_add(1);
  context.last_failure_code.reset();
  context.paused = true;
  context.identity.reset();
  context.partition.reset();
  context.next_automatic_run.reset();
  context.device_report = {};
  context.confirmed_acknowledgement.reset();
  context.downloads_ahead.clear();
  context.follows_listing_last.reset();
  context.group_run_rows_last.reset();
}

std::optional<std::string> scope_text_normal_form(std::span<const std::string> scopes) {
  if (scopes.empty()) return std::nullopt;
  std::vector<std::string> sorted(scopes.begin(), scopes.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string text;
  for (const std::string& scope : sorted) {
    if (!text.empty()) text += ' ';
    text += scope;
  }
  return text;
}

void sync_context_scopes_and_group_editing_set(SyncContext& context,
                                               std::span<const std::string> scopes) {
  context.granted_scopes = scope_text_normal_form(scopes);
  // Group edits leave this computer only from a device granted both permissions.
  const auto granted = [&](std::string_view scope) {
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
  };
  context.group_editing_permitted = granted("groups:publish") && granted("skills:write");
}

Result<void, SyncError> require_no_pending_operations(SyncContext& context) {
  return operations_require_settled(context.engine.store()).transform_error(recovery_required_from);
}

Result<void, SyncError> require_no_interrupted_library_change(SyncContext& context) {
  return journals_require_settled(context.engine).transform_error(recovery_required_from);
}

Result<void, SyncError> require_known_skill(SyncContext& context, std::string_view skill_id) {
  // The identifier test comes first: a text that is no UUID is refused without a map lookup.
  if (!contracts::is_uuid(skill_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kUnknownSkill)));
  }
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition(context));
  const std::string key(skill_id);
  if (!partition->cloud.contains(key) && !partition->mappings.contains(key)) {
    return unexpected(SyncError::protocol(std::string(texts::kUnknownSkill)));
  }
  return {};
}

Result<void, SyncError> queue_retain_blocked(SyncContext& context, std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  std::vector<contracts::PendingOperation> kept;
  kept.reserve(partition->queue.size());
  for (contracts::PendingOperation& operation : partition->queue) {
    const bool retained = operation.skill_id && *operation.skill_id == skill_id &&
                          operation.blocked && !operation.uncertain;
    (retained ? partition->retained : kept).push_back(std::move(operation));
  }
  partition->queue = std::move(kept);
  return {};
}

}  // namespace kestrom::core
