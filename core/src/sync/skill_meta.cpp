// A skill's metadata row in `skill_meta`. Reading is forgiving: a document the reader refuses
// shows as a record with nothing recorded. Writing is not: a stored document that does not read
// is never replaced, since the record written in its place would drop whatever it held.
#include <fmt/format.h>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"
#include "sync/rows.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {
namespace json = contracts::json;
namespace texts = sync_texts;
using contracts::SkillMeta;

namespace {

constexpr std::string_view kReadSkillMeta = "SELECT document FROM skill_meta WHERE local_id = ?1";
constexpr std::string_view kUpsertSkillMeta =
    "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (local_id) DO UPDATE SET document = excluded.document, updated_at = "
    "excluded.updated_at";
constexpr std::string_view kRestoreSkillMeta =
    "UPDATE skill_meta SET document = ?2, updated_at = ?3 WHERE local_id = ?1";
constexpr std::string_view kDeleteSkillMeta = "DELETE FROM skill_meta WHERE local_id = ?1";

struct StoredMeta {
  std::optional<std::string> document;
  // Set when a stored document does not read.
  std::optional<json::ReadError> unreadable;
  SkillMeta meta;
};

Result<StoredMeta, LibraryError> stored_meta_read(StateStore& store, std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto row,
                     sql_row_query(store, detail::kDocumentRow, kReadSkillMeta, {local_id}));
  StoredMeta stored;
  if (!row) return stored;
  stored.document = std::move(row->document);
  auto meta = contracts::skill_meta_from_json(*stored.document);
  if (meta) {
    stored.meta = std::move(*meta);
  } else {
    stored.unreadable = std::move(meta).error();
  }
  return stored;
}

// The record that a write starts from; IncompatibleState for a row that exists but does not read.
Result<StoredMeta, LibraryError> stored_meta_for_write(StateStore& store,
                                                       std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto stored, stored_meta_read(store, local_id));
  if (stored.unreadable) {
    return unexpected(LibraryError::incompatible_state(
        texts::skill_meta_unreadable(local_id, stored.unreadable->display())));
  }
  return stored;
}

}  // namespace

Result<SkillMeta, LibraryError> skill_meta_read(EngineState& state, std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto stored, stored_meta_read(state.store(), local_id));
  return std::move(stored.meta);
}

Result<void, LibraryError> skill_meta_upsert(EngineState& state, std::string_view local_id,
                                             json::Value source) {
  StateStore& store = state.store();
  KESTROM_TRY_ASSIGN(auto stored, stored_meta_for_write(store, local_id));
  stored.meta.source = std::move(source);
  return store.execute(kUpsertSkillMeta,
                       {local_id, contracts::skill_meta_to_json(stored.meta), store.now_seconds()});
}

Result<void, LibraryError> skill_meta_write(EngineState& state, Journal& journal,
                                            std::string_view local_id, const SkillMeta& meta) {
  StateStore& store = state.store();
  KESTROM_TRY_ASSIGN(auto stored, stored_meta_for_write(store, local_id));
  const json::Value id = json::Value::string(std::string(local_id));
  std::vector<Sql> forward{journal_sql_new(
      std::string(kUpsertSkillMeta), {id, json::Value::string(contracts::skill_meta_to_json(meta)),
                                      json::Value::integer(store.now_seconds())})};
  std::vector<Sql> undo;
  if (stored.document) {
    undo.push_back(journal_sql_new(std::string(kRestoreSkillMeta),
                                   {id, json::Value::string(std::move(*stored.document)),
                                    json::Value::integer(store.now_seconds())}));
  } else {
    undo.push_back(journal_sql_new(std::string(kDeleteSkillMeta), {id}));
  }
  return journal_db_step(state, journal, forward, std::move(undo));
}

}  // namespace kestrom::core
