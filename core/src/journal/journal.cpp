// The lifecycle of a file journal: begin, store each step, complete, list; and the guard.
//
// Durability order (what must be on disk before what, and which function makes each step):
//  1. journal_begin makes the journal folder before it inserts the row, so a stored row always
//     has its folder for backups; a failed insert removes the folder again, and a kill between
//     the two leaves a folder no row names, which the next journal_begin (once it finds no
//     stored journal) and journals_undo_all clear, keeping any backup in it. The insert commits
//     without waiting for the disk: the first stored step's flushed commit carries it.
//  2. journal_write_file and journal_remove_file write the backup of the old content with
//     file_write_atomic (temporary flushed, renamed, folder flushed) before the step that names
//     it is stored: a stored step never names a backup that is not durable.
//  3. journal_push_step stores the whole document (a committed UPDATE, synchronous FULL) before
//     the step's operation touches the disk: every operation that may have begun is listed.
//  4. journal_db_step commits the statements and the document in one transaction.
//  5. file_write_atomic flushes the temporary before the rename and the folder after it, so a
//     file is either its old or its new bytes after a crash, never empty.
//  6. journal_complete deletes the row before it removes the folder: once the row is gone the
//     change is settled, and the folder is only clean-up (journals_undo_all clears a leftover).
//  7. The undo (journal_undo.cpp) stores the touched folders before it undoes the first step,
//     stores a kept item (done false) before moving it, stores the document without a step
//     after undoing it, and deletes the row only after every temporary has been cleared and,
//     when it kept items, after `kept.json` is written: a stop before the row goes replays the
//     finished undo again, and none leaves `kept` without its listing once nothing names it.

#include <mutex>
#include <set>

#include "journal/engine_access.hpp"
#include "journal/journal_internal.hpp"
#include "journal/test_seams.hpp"
#include "journal/texts.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/process.hpp"

namespace kestrom::core {

namespace fs = std::filesystem;
namespace texts = journal_texts;
using detail::journal_store;

namespace {

// Ids of the journals open in this process. Recovery must never undo a change that is still
// running beside it; a change that died with its process leaves no entry here.
struct OpenJournals {
  std::mutex mutex;
  std::multiset<std::string, std::less<>> ids;
};

OpenJournals& open_journals() {
  static OpenJournals registry;
  return registry;
}

void open_register(const std::string& id) {
  auto& registry = open_journals();
  std::lock_guard lock(registry.mutex);
  registry.ids.insert(id);
}

void open_unregister(const std::string& id) {
  auto& registry = open_journals();
  std::lock_guard lock(registry.mutex);
  auto it = registry.ids.find(id);
  if (it != registry.ids.end()) registry.ids.erase(it);
}

struct CountRow {
  std::int64_t count = 0;
};
constexpr auto kCountRow = sql_row_shape<CountRow>(sql_column("COUNT(*)", &CountRow::count));

struct ExistsRow {
  bool exists = false;
};
constexpr auto kExistsRow = sql_row_shape<ExistsRow>(sql_column("EXISTS", &ExistsRow::exists));

struct DocumentRow {
  std::string document;
};
constexpr auto kDocumentRow =
    sql_row_shape<DocumentRow>(sql_column("document", &DocumentRow::document));

detail::JournalStoredHook& stored_hook() {
  static detail::JournalStoredHook hook;
  return hook;
}

// Every step stores the whole document, so a change of many steps allocates and frees a buffer of
// tens or hundreds of kilobytes per step (ours and the database's). With glibc's default trim
// threshold each free shrinks the heap and the next allocation grows it again, page faults and
// TLB flushes included, which made the cost per step grow several times faster than the document.
// Keeping up to 8 MiB of freed memory at the top of the heap removes that churn.
void keep_heap_for_documents() {
  static std::once_flag once;
  std::call_once(once, [] { platform::memory_trim_threshold_keep(8 * 1024 * 1024); });
}

}  // namespace

namespace detail {

void journal_set_stored_hook(JournalStoredHook hook) { stored_hook() = std::move(hook); }

void journal_stored_notify(const JournalRecord& record) {
  if (stored_hook()) stored_hook()(record);
}

}  // namespace detail

Journal::Journal(JournalRecord record_in, fs::path folder_in)
    : record(std::move(record_in)), folder(std::move(folder_in)), registered_(record.id) {
  if (!registered_.empty()) open_register(registered_);
}

Journal::~Journal() {
  if (!registered_.empty()) open_unregister(registered_);
}

Journal::Journal(Journal&& other) noexcept
    : record(std::move(other.record)),
      folder(std::move(other.folder)),
      registered_(std::exchange(other.registered_, std::string())) {}

Journal& Journal::operator=(Journal&& other) noexcept {
  if (this != &other) {
    if (!registered_.empty()) open_unregister(registered_);
    record = std::move(other.record);
    folder = std::move(other.folder);
    registered_ = std::exchange(other.registered_, std::string());
  }
  return *this;
}

namespace detail {

bool journal_open_in_process(std::string_view id) {
  auto& registry = open_journals();
  std::lock_guard lock(registry.mutex);
  return registry.ids.find(id) != registry.ids.end();
}

fs::path journal_folders_path(const EngineState& engine) {
  return detail::journal_state_dir(engine) / std::string(texts::kLibraryFolder) /
         std::string(texts::kJournalsFolder);
}

}  // namespace detail

fs::path journal_folder_path(const EngineState& engine, std::string_view id) {
  return detail::journal_folders_path(engine) / fs::path(std::string(id));
}

Result<void, LibraryError> journals_require_settled(EngineState& engine) {
  KESTROM_TRY(detail::journals_waiting_for_room_finish(engine));
  return journals_require_settled(journal_store(engine));
}

Result<void, LibraryError> journals_require_settled(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kCountRow, texts::kCountJournals));
  if (row && row->count > 0) {
    return unexpected(LibraryError::recovery_required(std::string(texts::kRecoveryFirst)));
  }
  return operations_require_settled(store);
}

Result<Journal, LibraryError> journal_begin(EngineState& engine, std::string_view title) {
  keep_heap_for_documents();
  KESTROM_TRY(journals_require_settled(engine));
  // (1) No journal is stored, and the engine's lease keeps every other process out: a folder no
  // open journal of this process names is a leftover of a killed change.
  detail::journal_folders_unnamed_settle(engine);
  StateStore& store = journal_store(engine);
  JournalRecord record;
  record.id = contracts::new_random_id(store.random());
  record.title = std::string(title);
  fs::path folder = journal_folder_path(engine, record.id);
  // (1) The folder first: a row must never name a folder that is not there. It and the folders
  // made above it inside the state are the user's alone, as the state is.
  KESTROM_TRY(
      platform::private_directories_create(folder.native()).transform_error([](const auto& e) {
        return detail::journal_error_from_platform(texts::kJournalContext, e);
      }));
  KESTROM_TRY_ASSIGN(auto document, journal_record_to_json(record));
  const auto insert = [&]() -> Result<void, LibraryError> {
    return store.execute(texts::kInsertJournal,
                         {SqlValue(record.id), SqlValue(record.title),
                          SqlValue(std::move(document)), SqlValue(store.now_seconds())});
  };
  // (1) The row names no step, and nothing acts before a step is stored by a flushed commit
  // (3, 4), which the log writes after this one and flushes with it: its own wait for the disk
  // bought nothing. A power cut before that loses the empty row alone and leaves the folder no
  // row names, as a kill between the two does. Inside a caller's transaction it commits with it.
  auto inserted = [&]() -> Result<void, LibraryError> {
    if (store.in_transaction()) return insert();
    const CommitLosableInPowerCut unflushed(store);
    return store.with_transaction(TransactionMode::Deferred, insert);
  }();
  if (!inserted) {
    // No row names the folder, which is still empty: it goes again, so a change the database
    // refused (its disk full) leaves nothing behind. A kill before this leaves it to the recovery.
    (void)detail::entry_remove_any(folder);
    return unexpected(std::move(inserted).error());
  }
  return Journal(std::move(record), std::move(folder));
}

Result<void, LibraryError> journal_push_step(EngineState& engine, Journal& journal, Step step) {
  journal.record.steps.push_back(std::move(step));
  // (3) Stored before the step acts; the caller acts only when this succeeded.
  return journal_store_document(engine, journal.record);
}

Result<void, LibraryError> journal_push_steps(EngineState& engine, Journal& journal,
                                              std::vector<Step> steps) {
  for (Step& step : steps) journal.record.steps.push_back(std::move(step));
  // (3) Stored before any of them acts.
  return journal_store_document(engine, journal.record);
}

Result<void, LibraryError> journal_store_document(EngineState& engine,
                                                  const JournalRecord& record) {
  KESTROM_TRY_ASSIGN(auto document, journal_record_to_json(record));
  StateStore& store = journal_store(engine);
  KESTROM_TRY(
      store.execute(texts::kUpdateDocument, {SqlValue(record.id), SqlValue(std::move(document))}));
  if (store.changes() > 0) {
    if (stored_hook()) stored_hook()(record);
    return {};
  }
  // No row changed: either the stored text is already this one, or the row is gone. A gone row
  // means nobody could undo the next step, so the change must stop here.
  KESTROM_TRY_ASSIGN(
      auto row, sql_row_query(store, kExistsRow, texts::kJournalExists, {SqlValue(record.id)}));
  if (!row || !row->exists) return unexpected(LibraryError::internal(texts::row_gone(record.id)));
  return {};
}

Result<void, LibraryError> journal_complete(EngineState& engine, Journal&& journal) {
  Journal done = std::move(journal);
  // (6) The row first: once it is gone the change is settled.
  KESTROM_TRY(journal_store(engine).execute(texts::kDeleteJournal, {SqlValue(done.record.id)}));
  // A folder that cannot be removed only wastes space; recovery clears a leftover.
  (void)detail::entry_remove_any(done.folder);
  return {};
}

Result<std::vector<JournalRecord>, LibraryError> journals_list(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto rows,
                     sql_rows_query(journal_store(engine), kDocumentRow, texts::kListDocuments));
  std::vector<JournalRecord> records;
  records.reserve(rows.size());
  for (const auto& row : rows) {
    KESTROM_TRY_ASSIGN(auto record, journal_record_from_json(row.document)
                                        .transform_error([](const contracts::json::ReadError& e) {
                                          return internal_error_from_json(e.display());
                                        }));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace kestrom::core
