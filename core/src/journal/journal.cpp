#include "kestrom/core/journal/journal.hpp"

#include <malloc.h>

#include <mutex>
#include <set>

#include "journal/engine_access.hpp"
#include "journal/messages.hpp"
#include "journal/path_ops.hpp"
#include "journal/test_seams.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

namespace fs = std::filesystem;
namespace text = journal_text;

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

constexpr std::string_view kCountJournals = "SELECT COUNT(*) FROM file_journals";
constexpr std::string_view kInsertJournal =
    "INSERT INTO file_journals (journal_id, title, document, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpdateDocument =
    "UPDATE file_journals SET document = ?2 WHERE journal_id = ?1 AND document <> ?2";
constexpr std::string_view kJournalExists =
    "SELECT EXISTS (SELECT 1 FROM file_journals WHERE journal_id = ?1)";
constexpr std::string_view kDeleteJournal = "DELETE FROM file_journals WHERE journal_id = ?1";
constexpr std::string_view kListDocuments =
    "SELECT document FROM file_journals ORDER BY created_at";

JournalStoredHook& stored_hook() {
  static JournalStoredHook hook;
  return hook;
}

// Every step stores the whole document, so a change of many steps allocates and frees a buffer of
// tens or hundreds of kilobytes per step (ours and the database's). With glibc's default trim
// threshold each free shrinks the heap and the next allocation grows it again, page faults and
// TLB flushes included, which made the cost per step grow several times faster than the document.
// Keeping up to 8 MiB of freed memory at the top of the heap removes that churn.
void keep_heap_for_documents() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024); });
}

}  // namespace

void journal_set_stored_hook(JournalStoredHook hook) { stored_hook() = std::move(hook); }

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

bool journal_open_in_process(std::string_view id) {
  auto& registry = open_journals();
  std::lock_guard lock(registry.mutex);
  return registry.ids.find(id) != registry.ids.end();
}

fs::path journal_folder_path(const EngineState& engine, std::string_view id) {
  return journal_state_dir(engine) / "library" / "journals" / fs::path(std::string(id));
}

Result<void, LibraryError> journals_require_settled(EngineState& engine) {
  return journals_require_settled(journal_store(engine));
}

Result<void, LibraryError> journals_require_settled(StateStore& store) {
  auto row = store.query_row(kCountJournals);
  if (!row) return unexpected(std::move(row).error());
  auto count = (*row) ? (**row).integer(0) : Result<std::int64_t, LibraryError>(0);
  if (!count) return unexpected(std::move(count).error());
  if (*count > 0)
    return unexpected(LibraryError::recovery_required(std::string(text::kRecoveryFirst)));
  return operations_require_settled(store);
}

Result<Journal, LibraryError> journal_begin(EngineState& engine, std::string_view title) {
  keep_heap_for_documents();
  if (auto settled = journals_require_settled(engine); !settled) {
    return unexpected(std::move(settled).error());
  }
  StateStore& store = journal_store(engine);
  JournalRecord record;
  record.id = contracts::new_random_id(store.random());
  record.title = std::string(title);
  fs::path folder = journal_folder_path(engine, record.id);
  if (auto made = journal_fs::make_dir_all(folder); !made) {
    return unexpected(
        LibraryError::internal(text::with_context(text::kJournalContext, made.error().text)));
  }
  auto document = journal_record_to_json(record);
  if (!document) return unexpected(std::move(document).error());
  if (auto inserted = store.execute(
          kInsertJournal, {SqlValue(record.id), SqlValue(record.title),
                           SqlValue(std::move(*document)), SqlValue(store.now_seconds())});
      !inserted) {
    return unexpected(std::move(inserted).error());
  }
  return Journal(std::move(record), std::move(folder));
}

Result<void, LibraryError> journal_push_step(EngineState& engine, Journal& journal, Step step) {
  journal.record.steps.push_back(std::move(step));
  auto stored = journal_store_document(engine, journal.record);
  if (stored && stored_hook()) stored_hook()(journal.record);
  return stored;
}

Result<void, LibraryError> journal_store_document(EngineState& engine,
                                                  const JournalRecord& record) {
  auto document = journal_record_to_json(record);
  if (!document) return unexpected(std::move(document).error());
  StateStore& store = journal_store(engine);
  if (auto updated =
          store.execute(kUpdateDocument, {SqlValue(record.id), SqlValue(std::move(*document))});
      !updated) {
    return unexpected(std::move(updated).error());
  }
  if (store.changes() > 0) return {};
  // No row changed: either the stored text is already this one, or the row is gone. A gone row
  // means nobody could undo the next step, so the change must stop here.
  auto exists = store.query_row(kJournalExists, {SqlValue(record.id)});
  if (!exists) return unexpected(std::move(exists).error());
  auto flag = (*exists) ? (**exists).integer(0) : Result<std::int64_t, LibraryError>(0);
  if (!flag) return unexpected(std::move(flag).error());
  if (*flag == 0) return unexpected(LibraryError::internal(text::row_gone(record.id)));
  return {};
}

Result<void, LibraryError> journal_complete(EngineState& engine, Journal&& journal) {
  Journal done = std::move(journal);
  if (auto deleted = journal_store(engine).execute(kDeleteJournal, {SqlValue(done.record.id)});
      !deleted) {
    return unexpected(std::move(deleted).error());
  }
  // Settled once the row is gone; a folder that cannot be removed only wastes space.
  (void)journal_fs::remove_tree(done.folder);
  return {};
}

Result<std::vector<JournalRecord>, LibraryError> journals_list(EngineState& engine) {
  auto rows = journal_store(engine).query_rows(kListDocuments);
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<JournalRecord> records;
  records.reserve(rows->size());
  for (const auto& row : *rows) {
    auto document = row.text(0);
    if (!document) return unexpected(std::move(document).error());
    auto record = journal_record_from_json(*document);
    if (!record) return unexpected(internal_error_from_json(record.error().display()));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace kestrom::core
