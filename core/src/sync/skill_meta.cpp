// The sync engine's one write of a skill's `skill_meta` row: its `source`, outside any journal.
// The row is read with the skills area's reader, which refuses a document that does not read, so
// what a newer program stored there is never replaced by a record that drops it.
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"

namespace kestrom::core {

namespace {

constexpr std::string_view kUpsertSkillMeta =
    "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (local_id) DO UPDATE SET document = excluded.document, updated_at = "
    "excluded.updated_at";

}  // namespace

Result<void, LibraryError> skill_meta_upsert(EngineState& state, std::string_view local_id,
                                             contracts::json::Value source) {
  StateStore& store = state.store();
  KESTROM_TRY_ASSIGN(auto meta, skill_meta_read(store, local_id));
  meta.source = std::move(source);
  return store.execute(kUpsertSkillMeta,
                       {local_id, contracts::skill_meta_to_json(meta), store.now_seconds()});
}

}  // namespace kestrom::core
