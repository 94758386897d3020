// The partition store: one `sync_partitions` row per account holding its `Partition` document as
// a blob, and verbatim copies in `sync_archives`. A sync commit stores the document in parts: the
// row holds it with `cloud`, `mappings`, `queue` and `receipts` empty, each entry of those three
// maps is a row of `sync_partition_entries`, and so is each queued operation, under a key that
// sorts as the queue holds it: a receive changes a few mappings of a thousand per commit and the
// cloud records not at all, and a queue step changes one operation of a thousand and stores one
// answer beside the thousand kept for the changes sent before. Readers join the parts back
// (sync/foundation/rows.cpp), byte for byte the document committed. The parts are written in this
// order:
//   1. in one transaction (the caller's, when one is open, under a savepoint), the row's `parts`
//      is checked: only when it still holds the tag of this context's last parts write are the
//      entries known to be as that write left them, the entry texts of one rewrite of the
//      context's document text; otherwise they are read from the table. With a tag known, the
//      check is the write of step 2 itself, made only where the row holds it;
//   2. the row is written with the document's rest and a fresh tag, then each entry that
//      differs is written and each one gone deleted, in the same transaction, so a stop leaves
//      the parts of one commit or of the one before, never a mix. Entries known to be the
//      rewrite just before the text's are brought to it by the changes that rewrite lists, which
//      its comparison of every entry found; entries known to be of an older rewrite, or read from
//      the table, are compared entry by entry. An operation new to the queue takes a key after
//      every key given before; where the queue's order would not follow its keys (an operation
//      put before one already stored), or its rows are not known to be this context's, they are
//      all written again, keyed afresh, in that same transaction;
//   3. any other write of the row's document (a whole document: the journaled saves and their
//      undo, device recovery) leaves the tag as it was, and the schema's trigger then drops the
//      entries and zeroes the tag in that same statement, so a whole document is never joined
//      with entries of an older commit.
//
// A journaled save (`partition_save`) writes nothing itself. Its undo puts the stored document
// back only while the row still holds exactly the document that the forward statement wrote: a
// sync commit made after the change must survive the change's undo, so an undo that finds another
// document refuses, and the journal's undo stops there with the row left as it is.
#include "sync/partition_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/shared_texts.hpp"
#include "kestrom/core/sync/rows.hpp"
#include "sync/entry_packing.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {
namespace json = contracts::json;
namespace texts = sync_texts;

namespace {

// A row that already holds these exact bytes is left as it is: rewriting it would change nothing
// but the time, and would still cost a write and a flush of the whole document. The comparison
// is with the row itself, not with a copy the caller remembers: the row has other writers (the
// journaled saves and their undo, device recovery, exclusions, the archive that removes it), so
// only the stored bytes can tell that a write would change nothing. (sync_commit leaves the
// statement out only where the store's write mark proves that no row changed since its own last
// write of the same bytes.)
constexpr std::string_view kUpsertPartition =
    "INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT (account_id) DO UPDATE SET device_id = excluded.device_id, issuer = "
    "excluded.issuer,\n"
    "document = excluded.document, updated_at = excluded.updated_at\n"
    "WHERE document IS NOT excluded.document OR device_id IS NOT excluded.device_id OR issuer IS "
    "NOT excluded.issuer OR parts <> 0";
constexpr std::string_view kSaveDocument =
    "UPDATE sync_partitions SET document = CAST(?2 AS BLOB), updated_at = ?3 WHERE account_id = ?1";
// ?4: the document the forward statement wrote.
constexpr std::string_view kUndoDocument =
    "UPDATE sync_partitions SET document = CAST(?2 AS BLOB), updated_at = ?3 WHERE account_id = ?1 "
    "AND document = CAST(?4 AS BLOB) AND parts = 0";
// Fails the undo with its message when the statement before it changed no row.
std::string refuse_unchanged_statement() {
  return fmt::format("SELECT {}(?1) WHERE changes() = 0", kSqlRefuseFunction);
}
constexpr std::string_view kInsertArchive =
    "INSERT INTO sync_archives (archive_id, account_id, document, archived_at) VALUES (?1, ?2, "
    "?3, ?4)";

// The parts write (steps 1 and 2 above). The rest of the document always goes with a new tag, so
// the trigger of whole writes never fires for it.
constexpr std::string_view kPartsTag = "SELECT parts FROM sync_partitions WHERE account_id = ?1";
constexpr std::string_view kUpsertPartitionRest =
    "INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at, parts)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT (account_id) DO UPDATE SET device_id = excluded.device_id, issuer = "
    "excluded.issuer, document = excluded.document, updated_at = excluded.updated_at, parts = "
    "excluded.parts";
// Steps 1 and 2 in one statement, for a row that should still hold the tag of this context's last
// parts write (?7): a row holding any other changes nothing, and is then read as in step 1.
constexpr std::string_view kUpdatePartitionRestOfTag =
    "UPDATE sync_partitions SET device_id = ?2, issuer = ?3, document = ?4, updated_at = ?5, "
    "parts = ?6 WHERE account_id = ?1 AND parts = ?7";
constexpr std::string_view kStoredEntries =
    "SELECT member, entry_key, entry, packing FROM sync_partition_entries WHERE account_id = ?1";
constexpr std::string_view kEntriesOfWholeDocument =
    "DELETE FROM sync_partition_entries WHERE account_id = ?1";
// Each entry as the packer gives it (sync/entry_packing.hpp), with the form it took.
constexpr std::string_view kUpsertEntry =
    "INSERT INTO sync_partition_entries (account_id, member, entry_key, entry, packing) VALUES "
    "(?1, ?2, ?3, ?4, ?5) ON CONFLICT (account_id, member, entry_key) DO UPDATE SET entry = "
    "excluded.entry, packing = excluded.packing";
constexpr std::string_view kDeleteEntry =
    "DELETE FROM sync_partition_entries WHERE account_id = ?1 AND member = ?2 AND entry_key = ?3";
constexpr std::string_view kDeleteQueueEntries =
    "DELETE FROM sync_partition_entries WHERE account_id = ?1 AND member = 'queue'";
constexpr std::string_view kQueueMemberName = "queue";

struct StoredEntryRow {
  std::string member;
  std::string entry_key;
  SqlBlob entry;
  std::int64_t packing = 0;
};
inline constexpr auto kStoredEntryRow = sql_row_shape<StoredEntryRow>(
    sql_column("member", &StoredEntryRow::member),
    sql_column("entry_key", &StoredEntryRow::entry_key),
    sql_column("entry", &StoredEntryRow::entry), sql_column("packing", &StoredEntryRow::packing));

}  // namespace

namespace detail {

Result<void, SyncError> partition_bounds_of_size(std::size_t document_size,
                                                 std::size_t queue_entries) {
  if (document_size > kPartitionDocumentMaxBytes || queue_entries > kPartitionQueueMaxEntries) {
    return unexpected(SyncError::recovery_required(std::string(texts::kSyncStateExceedsBounds)));
  }
  return {};
}

Result<void, SyncError> partition_bounds_of_write(const PartitionBytes& partition) {
  return partition_bounds_of_size(partition.document.size(), partition.queue_entries);
}

Result<void, SyncError> partition_upsert_bytes(StateStore& store, const PartitionBytes& partition) {
  KESTROM_TRY(partition_bounds_of_write(partition));
  const std::int64_t now = store.now_seconds();
  KESTROM_TRY(
      store.execute(kUpsertPartition, {partition.account_id, partition.device_id, partition.issuer,
                                       SqlValue::blob(std::string(partition.document)), now}));
  return {};
}

Result<PartitionSqlStep, SyncError> partition_save_bytes(StateStore& store,
                                                         const PartitionBytes& partition) {
  // The bounds come before the row is read: an oversized document is refused as such even for an
  // account that has no row.
  KESTROM_TRY(partition_bounds_of_write(partition));
  KESTROM_TRY_ASSIGN(auto stored, partition_document_read(store, partition.account_id));
  if (!stored) {
    return unexpected(SyncError::recovery_required(std::string(texts::kSyncStateMissing)));
  }
  const std::string forward_text(partition.document);
  PartitionSqlStep step;
  step.forward = journal_sql_new(
      std::string(kSaveDocument),
      {json::Value::string(std::string(partition.account_id)), json::Value::string(forward_text),
       json::Value::integer(store.now_seconds())});
  if (!contracts::is_valid_utf8(*stored)) {
    return unexpected(SyncError::recovery_required(std::string(texts::kSyncStateNotText)));
  }
  step.undo.push_back(journal_sql_new(
      std::string(kUndoDocument),
      {json::Value::string(std::string(partition.account_id)),
       json::Value::string(std::move(*stored)), json::Value::integer(store.now_seconds()),
       json::Value::string(forward_text)}));
  step.undo.push_back(
      journal_sql_new(refuse_unchanged_statement(),
                      {json::Value::string(std::string(texts::kSyncStateChangedSince))}));
  return step;
}

}  // namespace detail

namespace {

detail::PartitionBytes bytes_of(const contracts::Partition& partition, std::string_view document) {
  return {partition.account.account_id, partition.account.device_id, partition.issuer, document,
          partition.queue.size()};
}

// A path that is not UTF-8 could never be read back, so it is refused as bad input before
// anything is written.
SyncError document_text_error(std::string message) {
  return SyncError::local(LibraryError::input(std::move(message)));
}

}  // namespace

namespace detail {

Result<std::string, SyncError> partition_document_text(const contracts::Partition& partition) {
  return contracts::partition_document_write(partition).transform_error(document_text_error);
}

Result<contracts::PartitionTextChange, SyncError> partition_document_text_reusing(
    const contracts::Partition& partition, contracts::PartitionTextCache& cache) {
  return contracts::partition_document_write_reusing(partition, cache)
      .transform_error(document_text_error);
}

Result<contracts::PartitionTextChange, SyncError> partition_document_text_summary_time(
    const contracts::Partition& partition, contracts::PartitionTextCache& cache) {
  return contracts::partition_document_write_summary_time(partition, cache)
      .transform_error(document_text_error);
}

namespace {

const std::size_t kCloudMember = json::detail::find_key<contracts::Partition>("cloud");
const std::size_t kMappingsMember = json::detail::find_key<contracts::Partition>("mappings");
const std::size_t kQueueMember = json::detail::find_key<contracts::Partition>("queue");
const std::size_t kReceiptsMember = json::detail::find_key<contracts::Partition>("receipts");

// The written document with its three maps and its queue empty, from the member texts the cache
// holds.
std::string document_rest(const contracts::PartitionTextCache& cache) {
  // Each member's text in the rest: the maps' and the queue's emptied. Only these are measured
  // for the room the rest takes: the maps' own texts, most of a thousand skills' document, are
  // not in it.
  const auto rest_of = [](std::size_t index, const std::string& member) -> std::string_view {
    if (index == kCloudMember) return "\"cloud\":{}";
    if (index == kMappingsMember) return "\"mappings\":{}";
    if (index == kQueueMember) return "\"queue\":[]";
    if (index == kReceiptsMember) return "\"receipts\":{}";
    return member;
  };
  std::size_t size = 2;
  for (std::size_t index = 0; index < cache.member_texts.size(); ++index) {
    size += rest_of(index, cache.member_texts[index]).size() + 1;
  }
  std::string rest;
  rest.reserve(size);
  rest.push_back('{');
  for (std::size_t index = 0; index < cache.member_texts.size(); ++index) {
    const std::string& member = cache.member_texts[index];
    if (member.empty()) continue;
    if (rest.size() > 1) rest.push_back(',');
    rest += rest_of(index, member);
  }
  rest.push_back('}');
  return rest;
}

// Never `known`: a write that left the row's tag as it was would be taken for a whole document,
// and the schema's trigger would drop the entries.
std::int64_t fresh_parts_tag(StateStore& store, std::int64_t known) {
  while (true) {
    std::uint64_t bits = 0;
    store.random().fill(std::span(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits));
    // Positive and never 0, the tag of a whole document.
    const auto tag = static_cast<std::int64_t>((bits >> 1) | 1);
    if (tag != known) return tag;
  }
}

// Writes the entries of one map that differ from `stored`, deletes those gone, and brings
// `stored` to the map. Both maps are in key order, so they are walked side by side and `stored`
// is changed in place: a commit that changes a few entries of a thousand copies only those,
// where building the next copy whole copied every key and text on every commit.
template <typename Map>
Result<void, LibraryError> entries_written(StateStore& store, EntryPacker& packer,
                                           std::string_view account_id, std::string_view member,
                                           const Map& map, const std::vector<std::string>& texts,
                                           std::map<std::string, std::string>& stored) {
  if (texts.size() != map.size()) {
    return unexpected(LibraryError::internal("the partition's entry texts do not match its map"));
  }
  const auto entry_write = [&](const std::string& key,
                               const std::string& text) -> Result<void, LibraryError> {
    KESTROM_TRY_ASSIGN(std::string packed, packer.pack(text));
    return store.execute(
        kUpsertEntry,
        {SqlValue(account_id), SqlValue(member), SqlValue(key), SqlValue::blob(std::move(packed)),
         SqlValue(static_cast<std::int64_t>(EntryPacker::packing()))});
  };
  const auto entry_delete = [&](const std::string& key) {
    return store.execute(kDeleteEntry, {SqlValue(account_id), SqlValue(member), SqlValue(key)});
  };
  // A failure leaves `stored` part way; the caller then forgets it, and the next commit reads the
  // stored entries again.
  auto at = stored.begin();
  std::size_t n = 0;
  for (const auto& entry : map) {
    const std::string& key = entry.first;
    const std::string& text = texts[n++];
    // Each stored entry passed over is gone from the map.
    while (at != stored.end() && at->first < key) {
      KESTROM_TRY(entry_delete(at->first));
      at = stored.erase(at);
    }
    if (at != stored.end() && at->first == key) {
      if (at->second != text) {
        KESTROM_TRY(entry_write(key, text));
        at->second = text;
      }
      ++at;
      continue;
    }
    KESTROM_TRY(entry_write(key, text));
    stored.emplace_hint(at, key, text);
  }
  while (at != stored.end()) {
    KESTROM_TRY(entry_delete(at->first));
    at = stored.erase(at);
  }
  return {};
}

// The entries that the text's last rewrite changed, written, and those it dropped, deleted: the
// table holds the rewrite before it, so these are all that differ.
Result<void, LibraryError> entry_changes_written(
    StateStore& store, EntryPacker& packer, std::string_view account_id, std::string_view member,
    const std::vector<std::string>& texts,
    const contracts::PartitionTextCache::EntryChanges& changes) {
  for (const std::string& key : changes.dropped) {
    KESTROM_TRY(
        store.execute(kDeleteEntry, {SqlValue(account_id), SqlValue(member), SqlValue(key)}));
  }
  for (const contracts::PartitionTextCache::EntryWritten& entry : changes.written) {
    if (entry.text >= texts.size()) {
      return unexpected(LibraryError::internal("the partition's entry texts do not match its map"));
    }
    KESTROM_TRY_ASSIGN(std::string packed, packer.pack(texts[entry.text]));
    KESTROM_TRY(
        store.execute(kUpsertEntry, {SqlValue(account_id), SqlValue(member), SqlValue(entry.key),
                                     SqlValue::blob(std::move(packed)),
                                     SqlValue(static_cast<std::int64_t>(EntryPacker::packing()))}));
  }
  return {};
}

// Whether the text's last rewrite listed what it changed in the three maps and the queue, so that
// entries held as the rewrite before it need only those.
bool entry_changes_listed(const contracts::PartitionTextCache& cache) {
  if (!cache.entry_changes_known || cache.entry_changes.size() != cache.entry_texts.size()) {
    return false;
  }
  for (const std::size_t member : {kCloudMember, kMappingsMember, kQueueMember, kReceiptsMember}) {
    const auto& changes = cache.entry_changes[member];
    if (changes.rewrite == cache.rewrites && !changes.listed) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> partition_last_rewrite_skills(
    const contracts::PartitionTextCache& cache) {
  if (!entry_changes_listed(cache)) return std::nullopt;
  std::vector<std::string> skills;
  // By key, and by the id the entry holds where that differs.
  for (const std::size_t member : {kCloudMember, kMappingsMember}) {
    const auto& changes = cache.entry_changes[member];
    if (changes.rewrite != cache.rewrites) continue;
    for (const auto& entry : changes.written) skills.push_back(entry.key);
    skills.insert(skills.end(), changes.dropped.begin(), changes.dropped.end());
  }
  if (const auto& changes = cache.entry_changes[kCloudMember]; changes.rewrite == cache.rewrites) {
    for (const auto& entry : changes.written) {
      const auto found = cache.written.cloud.find(entry.key);
      if (found != cache.written.cloud.end() && found->second.skill_id != entry.key) {
        skills.push_back(found->second.skill_id);
      }
    }
  }
  if (const auto& changes = cache.entry_changes[kMappingsMember];
      changes.rewrite == cache.rewrites) {
    for (const auto& entry : changes.written) {
      const auto found = cache.written.mappings.find(entry.key);
      if (found != cache.written.mappings.end() && found->second.cloud_id != entry.key) {
        skills.push_back(found->second.cloud_id);
      }
    }
  }
  // An operation written again or added stands at its text's place in the written queue; one
  // dropped names no skill any more, and was of a skill that was not settled (rule 2 of the
  // reconcile's passing over).
  if (const auto& changes = cache.entry_changes[kQueueMember]; changes.rewrite == cache.rewrites) {
    for (const auto& entry : changes.written) {
      if (entry.text >= cache.written.queue.size()) return std::nullopt;
      const auto& skill_id = cache.written.queue[entry.text].skill_id;
      if (skill_id) skills.push_back(*skill_id);
    }
  }
  return skills;
}

namespace {

// The stored entries of the three maps and the queue's rows, each key to its text.
struct StoredEntries {
  std::map<std::string, std::string> cloud;
  std::map<std::string, std::string> mappings;
  std::map<std::string, std::string> queue;
  std::map<std::string, std::string> receipts;
};

Result<StoredEntries, LibraryError> stored_entries_read(StateStore& store,
                                                        std::string_view account_id) {
  StoredEntries stored;
  KESTROM_TRY_ASSIGN(
      auto rows, sql_rows_query(store, kStoredEntryRow, kStoredEntries, {SqlValue(account_id)}));
  for (StoredEntryRow& row : rows) {
    auto& map = row.member == "cloud"            ? stored.cloud
                : row.member == kQueueMemberName ? stored.queue
                : row.member == "receipts"       ? stored.receipts
                                                 : stored.mappings;
    KESTROM_TRY_ASSIGN(std::string text,
                       entry_text_unpacked(std::move(row.entry.bytes), row.packing));
    map.emplace(std::move(row.entry_key), std::move(text));
  }
  return stored;
}

// The key of the queue row given `n`th: fixed-width hexadecimal, so the keys sort as they were
// given.
std::string queue_row_key(std::uint64_t n) { return fmt::format("{:016x}", n); }

Result<void, LibraryError> queue_row_write(StateStore& store, EntryPacker& packer,
                                           std::string_view account_id, const std::string& key,
                                           const std::string& text) {
  KESTROM_TRY_ASSIGN(std::string packed, packer.pack(text));
  return store.execute(kUpsertEntry, {SqlValue(account_id), SqlValue(kQueueMemberName),
                                      SqlValue(key), SqlValue::blob(std::move(packed)),
                                      SqlValue(static_cast<std::int64_t>(EntryPacker::packing()))});
}

Result<void, LibraryError> queue_texts_match(const contracts::Partition& partition,
                                             const std::vector<std::string>& texts) {
  if (texts.size() != partition.queue.size()) {
    return unexpected(LibraryError::internal("the partition's entry texts do not match its map"));
  }
  return {};
}

// Every queue row written again, keyed afresh from the first key on: whatever rows the table
// held are gone in the same transaction.
Result<void, LibraryError> queue_rows_rewritten(StateStore& store, EntryPacker& packer,
                                                const contracts::Partition& partition,
                                                const std::vector<std::string>& texts,
                                                SyncContext::PartitionPartsWritten& written) {
  KESTROM_TRY(queue_texts_match(partition, texts));
  const std::string& account_id = partition.account.account_id;
  KESTROM_TRY(store.execute(kDeleteQueueEntries, {SqlValue(account_id)}));
  written.queue_rows.clear();
  written.queue_rows.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string key = queue_row_key(i + 1);
    KESTROM_TRY(queue_row_write(store, packer, account_id, key, texts[i]));
    written.queue_rows.emplace_back(partition.queue[i].id, std::move(key));
  }
  written.queue_keys_given = texts.size();
  return {};
}

// The queue rows of `stored` taken as this text's when they hold its operations' texts in its
// order, else written again afresh.
Result<void, LibraryError> queue_rows_compared(StateStore& store, EntryPacker& packer,
                                               const contracts::Partition& partition,
                                               const std::vector<std::string>& texts,
                                               const std::map<std::string, std::string>& stored,
                                               SyncContext::PartitionPartsWritten& written) {
  KESTROM_TRY(queue_texts_match(partition, texts));
  bool same = stored.size() == texts.size();
  std::uint64_t given = 0;
  std::vector<std::pair<std::string, std::string>> rows;
  if (same) {
    rows.reserve(texts.size());
    std::size_t i = 0;
    for (const auto& [key, text] : stored) {
      std::uint64_t n = 0;
      const auto parsed = std::from_chars(key.data(), key.data() + key.size(), n, 16);
      // Keys of another form (or another width) would not take the next given key after them.
      if (key.size() != 16 || parsed.ptr != key.data() + key.size() || text != texts[i]) {
        same = false;
        break;
      }
      given = std::max(given, n);
      rows.emplace_back(partition.queue[i++].id, key);
    }
  }
  if (!same) return queue_rows_rewritten(store, packer, partition, texts, written);
  written.queue_rows = std::move(rows);
  written.queue_keys_given = given;
  return {};
}

// The queue rows brought from the rewrite before the text's to the text's by the changes that
// rewrite lists: the rows of the operations it wrote again or added are written, those of the
// operations it dropped deleted, and the others left. A new operation takes the next key; where
// that would not keep the keys ascending in queue order, every row is written again instead.
// Each operation's row is first looked for where the one before it was found, plus one, as the
// queue mostly keeps its order; the ids are searched only where that misses.
Result<void, LibraryError> queue_changes_written(
    StateStore& store, EntryPacker& packer, const contracts::Partition& partition,
    const std::vector<std::string>& texts,
    const contracts::PartitionTextCache::EntryChanges& changes,
    SyncContext::PartitionPartsWritten& written) {
  KESTROM_TRY(queue_texts_match(partition, texts));
  std::vector<std::pair<std::string, std::string>>& held = written.queue_rows;
  const std::string& account_id = partition.account.account_id;
  // Each operation where its row stands and none gone (a queue step's mark or step): the rows of
  // those written again are written where they are, and the others, keys and all, stay.
  const auto rows_in_place = [&] {
    if (!changes.dropped.empty() || held.size() != partition.queue.size()) return false;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].first != partition.queue[i].id) return false;
    }
    return std::all_of(changes.written.begin(), changes.written.end(),
                       [&](const auto& entry) { return entry.text < held.size(); });
  };
  if (rows_in_place()) {
    for (const auto& entry : changes.written) {
      KESTROM_TRY(
          queue_row_write(store, packer, account_id, held[entry.text].second, texts[entry.text]));
    }
    return {};
  }
  std::map<std::string_view, std::size_t> held_at;
  const auto held_place = [&](std::string_view id, std::size_t in_order) {
    if (in_order < held.size() && held[in_order].first == id) return in_order;
    if (held_at.empty()) {
      for (std::size_t k = 0; k < held.size(); ++k) held_at.emplace(held[k].first, k);
    }
    const auto found = held_at.find(id);
    return found != held_at.end() ? found->second : held.size();
  };
  std::vector<bool> rewritten(texts.size(), false);
  for (const auto& entry : changes.written) {
    if (entry.text >= texts.size()) {
      return unexpected(LibraryError::internal("the partition's entry texts do not match its map"));
    }
    rewritten[entry.text] = true;
  }
  // Where each operation's row is held (held.size() for a new one), every one looked up before
  // any is moved: the ids searched view the held rows' bytes.
  std::vector<std::size_t> row_at(partition.queue.size(), held.size());
  std::uint64_t given = written.queue_keys_given;
  std::size_t in_order = 0;
  // The key of the operation before, copied: a view would see the next new key written over the
  // last one (or that key's freed bytes) by the time it is compared.
  std::string key_before;
  std::string new_key;
  for (std::size_t i = 0; i < partition.queue.size(); ++i) {
    const std::size_t at = held_place(partition.queue[i].id, in_order);
    // An operation left as it was must have its row already.
    if (at == held.size() && !rewritten[i]) {
      return queue_rows_rewritten(store, packer, partition, texts, written);
    }
    std::string_view key;
    if (at < held.size()) {
      row_at[i] = at;
      in_order = at + 1;
      key = held[at].second;
    } else {
      new_key = queue_row_key(++given);
      key = new_key;
    }
    if (i > 0 && key <= key_before) {
      return queue_rows_rewritten(store, packer, partition, texts, written);
    }
    key_before.assign(key);
  }
  for (const std::string& id : changes.dropped) {
    const std::size_t at = held_place(id, held.size());
    if (at == held.size()) continue;
    KESTROM_TRY(store.execute(kDeleteEntry, {SqlValue(account_id), SqlValue(kQueueMemberName),
                                             SqlValue(held[at].second)}));
  }
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(partition.queue.size());
  std::uint64_t next_key = written.queue_keys_given;
  for (std::size_t i = 0; i < partition.queue.size(); ++i) {
    if (row_at[i] < held.size()) {
      rows.push_back(std::move(held[row_at[i]]));
    } else {
      rows.emplace_back(partition.queue[i].id, queue_row_key(++next_key));
    }
  }
  for (const auto& entry : changes.written) {
    KESTROM_TRY(
        queue_row_write(store, packer, account_id, rows[entry.text].second, texts[entry.text]));
  }
  written.queue_rows = std::move(rows);
  written.queue_keys_given = given;
  return {};
}

Result<void, LibraryError> parts_written(StateStore& store, const contracts::Partition& partition,
                                         const contracts::PartitionTextCache& cache,
                                         SyncContext::PartitionPartsWritten& written) {
  const std::string& account_id = partition.account.account_id;
  const std::int64_t known_tag = written.tag;
  SqlValue rest = SqlValue::blob(document_rest(cache));
  // The stored entries when they are not known to be a rewrite of the text's: compared whole.
  std::optional<StoredEntries> stored;
  bool rest_written = false;
  if (known_tag != 0) {
    // Steps 1 and 2 at once: the row changes only where it still holds the known tag.
    const std::int64_t next_tag = fresh_parts_tag(store, known_tag);
    const std::array<SqlValue, 7> params{
        SqlValue(account_id), SqlValue(partition.account.device_id), SqlValue(partition.issuer),
        std::move(rest),      SqlValue(store.now_seconds()),         SqlValue(next_tag),
        SqlValue(known_tag)};
    KESTROM_TRY(store.execute(kUpdatePartitionRestOfTag, params));
    rest_written = store.changes() == 1;
    if (rest_written) {
      written.tag = next_tag;
    } else {
      rest = params[3];
    }
  }
  if (!rest_written) {
    KESTROM_TRY_ASSIGN(auto tag_row, store.query_row(kPartsTag, {SqlValue(account_id)}));
    std::int64_t tag = 0;
    if (tag_row) {
      KESTROM_TRY_ASSIGN(tag, tag_row->integer(0));
    }
    // Step 1: the entries are not known to be ours; they are what the table holds.
    if (tag == 0) {
      KESTROM_TRY(store.execute(kEntriesOfWholeDocument, {SqlValue(account_id)}));
      stored.emplace();
    } else {
      KESTROM_TRY_ASSIGN(stored, stored_entries_read(store, account_id));
    }
    const std::int64_t next_tag = fresh_parts_tag(store, tag);
    const std::array<SqlValue, 6> params{
        SqlValue(account_id), SqlValue(partition.account.device_id), SqlValue(partition.issuer),
        std::move(rest),      SqlValue(store.now_seconds()),         SqlValue(next_tag)};
    KESTROM_TRY(store.execute(kUpsertPartitionRest, params));
    // Until the entries are written the tag stands for none of them; a failure below empties
    // `written` anyway.
    written.tag = next_tag;
  } else if (written.rewrite == cache.rewrites) {
    // The entries are this very text's already.
    return {};
  } else if (written.rewrite + 1 == cache.rewrites && entry_changes_listed(cache)) {
    EntryPacker packer;
    for (const auto& [member, name] : {std::pair{kCloudMember, std::string_view("cloud")},
                                       std::pair{kMappingsMember, std::string_view("mappings")},
                                       std::pair{kReceiptsMember, std::string_view("receipts")}}) {
      const auto& changes = cache.entry_changes[member];
      // A map the last rewrite left as it was.
      if (changes.rewrite != cache.rewrites) continue;
      KESTROM_TRY(entry_changes_written(store, packer, account_id, name, cache.entry_texts[member],
                                        changes));
    }
    // The queue's rows change only where its last rewrite changed it.
    if (const auto& changes = cache.entry_changes[kQueueMember];
        changes.rewrite == cache.rewrites) {
      KESTROM_TRY(queue_changes_written(store, packer, partition, cache.entry_texts[kQueueMember],
                                        changes, written));
    }
    written.rewrite = cache.rewrites;
    return {};
  } else {
    // Ours, but of a rewrite further back than the changes reach.
    KESTROM_TRY_ASSIGN(stored, stored_entries_read(store, account_id));
  }
  EntryPacker packer;
  KESTROM_TRY(entries_written(store, packer, account_id, "cloud", partition.cloud,
                              cache.entry_texts[kCloudMember], stored->cloud));
  KESTROM_TRY(entries_written(store, packer, account_id, "mappings", partition.mappings,
                              cache.entry_texts[kMappingsMember], stored->mappings));
  KESTROM_TRY(entries_written(store, packer, account_id, "receipts", partition.receipts,
                              cache.entry_texts[kReceiptsMember], stored->receipts));
  KESTROM_TRY(queue_rows_compared(store, packer, partition, cache.entry_texts[kQueueMember],
                                  stored->queue, written));
  written.rewrite = cache.rewrites;
  return {};
}

}  // namespace

Result<bool, SyncError> partition_parts_tag_stands(StateStore& store, std::string_view account_id,
                                                   std::int64_t tag) {
  if (tag == 0) return false;
  KESTROM_TRY_ASSIGN(auto row, store.query_row(kPartsTag, {SqlValue(account_id)}));
  if (!row) return false;
  KESTROM_TRY_ASSIGN(const std::int64_t stored, row->integer(0));
  return stored == tag;
}

Result<std::optional<StateWriteMark>, SyncError> partition_parts_commit(
    StateStore& store, const contracts::Partition& partition,
    const contracts::PartitionTextCache& cache, SyncContext::PartitionPartsWritten& written) {
  if (auto bounded = partition_bounds_of_size(cache.text_size, partition.queue.size()); !bounded) {
    // The entries stay of an earlier rewrite than the next commit's but one.
    written = {};
    return unexpected(std::move(bounded).error());
  }
  const auto write = [&]() -> Result<void, LibraryError> {
    return parts_written(store, partition, cache, written);
  };
  Result<void, LibraryError> done;
  std::optional<StateWriteMark> mark;
  if (store.in_transaction()) {
    // Inside the caller's transaction: a savepoint keeps the parts of a failed write out of it.
    done = store.execute("SAVEPOINT partition_parts");
    if (done) {
      done = write();
      if (done) {
        done = store.execute("RELEASE partition_parts");
      } else {
        (void)store.execute("ROLLBACK TO partition_parts");
        (void)store.execute("RELEASE partition_parts");
      }
    }
  } else {
    done = store.with_transaction(TransactionMode::Immediate, [&]() -> Result<void, LibraryError> {
      KESTROM_TRY(write());
      // Taken after the last write, under the write lock, and kept only once the commit is
      // made: no other connection commits in between, and the commit itself moves neither
      // count, so this is the mark that a read right after the commit would take, without a
      // read transaction of its own. A mark that cannot be read only costs the next commit a
      // write.
      if (auto taken = store.write_mark()) mark = *taken;
      return {};
    });
  }
  // What a failed write left is unknown; the next commit reads the stored entries again.
  if (!done) {
    written = {};
    return unexpected(SyncError::local(std::move(done).error()));
  }
  return mark;
}

Result<void, SyncError> partition_upsert_text(StateStore& store,
                                              const contracts::Partition& partition,
                                              std::string_view document) {
  return partition_upsert_bytes(store, bytes_of(partition, document));
}

}  // namespace detail

Result<void, SyncError> partition_upsert(StateStore& store, const contracts::Partition& partition) {
  KESTROM_TRY_ASSIGN(const std::string document, detail::partition_document_text(partition));
  return detail::partition_upsert_text(store, partition, document);
}

Result<PartitionSqlStep, SyncError> partition_save(StateStore& store,
                                                   const contracts::Partition& partition) {
  KESTROM_TRY_ASSIGN(const std::string document, detail::partition_document_text(partition));
  return detail::partition_save_bytes(store, bytes_of(partition, document));
}

Result<bool, SyncError> partition_document_by_issuer(StateStore& store, std::string_view issuer) {
  KESTROM_TRY_ASSIGN(auto rows, sync_rows::partition_issuer_rows_read(store));
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(const std::string row_issuer, row.text(0));
    if (row_issuer != issuer) continue;
    KESTROM_TRY_ASSIGN(const std::string document, row.blob(1));
    KESTROM_TRY_ASSIGN(auto partition, partition_bounds_check(document, issuer, std::nullopt));
    // Later rows are not read once one is fenced.
    if (partition.hub_history_fenced) return true;
  }
  return false;
}

contracts::Partition PartitionStoreDocuments::document_new(
    std::string_view issuer, const contracts::Account& account) const {
  return contracts::partition_document_new(issuer, account);
}

Result<contracts::Partition, SyncError> PartitionStoreDocuments::bounds_check(
    std::string_view document, std::string_view issuer, const contracts::Account* account) const {
  const auto expected =
      account != nullptr ? std::optional<contracts::Account>(*account) : std::nullopt;
  if (cache_ != nullptr) {
    return partition_bounds_check_reusing(document, issuer, expected, *cache_, held_);
  }
  return partition_bounds_check(document, issuer, expected);
}

Result<std::string, LibraryError> partition_archive_insert(StateStore& store,
                                                           std::string_view account_id,
                                                           std::string_view document) {
  std::string archive_id = contracts::new_random_id(store.random());
  KESTROM_TRY(store.execute(
      kInsertArchive,
      {archive_id, account_id, SqlValue::blob(std::string(document)), store.now_seconds()}));
  return archive_id;
}

Result<bool, LibraryError> partition_archive_and_remove(StateStore& store,
                                                        std::string_view account_id,
                                                        std::string_view document) {
  auto tx = store.begin(TransactionMode::Immediate);
  if (!tx) return unexpected(std::move(tx).error());
  // The stored document is compared joined, as it was read.
  KESTROM_TRY_ASSIGN(auto stored, partition_document_read(store, account_id));
  if (!stored || *stored != document) {
    tx->rollback();
    return false;
  }
  KESTROM_TRY(partition_archive_insert(store, account_id, document));
  KESTROM_TRY(
      store.execute("DELETE FROM sync_partitions WHERE account_id = ?1", {SqlValue(account_id)}));
  if (store.changes() != 1) {
    // The row was written again after it was read: nothing unseen is archived.
    tx->rollback();
    return false;
  }
  KESTROM_TRY(tx->commit());
  return true;
}

Result<bool, SyncError> foreign_mapped_local_ids(StateStore& store, std::string_view local_id,
                                                 std::string_view account_left_out) {
  // Every document is read before any is looked at.
  KESTROM_TRY_ASSIGN(auto documents,
                     sync_rows::partition_documents_of_others_read(store, account_left_out));
  for (const std::string& document : documents) {
    // Plain JSON, not the typed reader: a document that the reader would refuse still counts.
    auto value = json::value_from_json(document);
    if (!value) {
      return unexpected(SyncError::recovery_required(
          state_texts::sync_state_unreadable(value.error().display())));
    }
    const json::Value* mappings = value->find("mappings");
    if (mappings == nullptr || !mappings->is_object()) continue;
    for (const auto& member : mappings->as_object()) {
      const json::Value* local = member.value.find("local");
      const json::Value* id = local != nullptr ? local->find("localId") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string() != local_id) continue;
      // A missing `enabled` counts as on; only the literal false switches the mapping off.
      const json::Value* enabled = member.value.find("enabled");
      if (enabled == nullptr || !enabled->is_bool() || enabled->as_bool()) return true;
    }
  }
  return false;
}

}  // namespace kestrom::core
