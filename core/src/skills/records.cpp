// Skill records and metadata: the metadata rows, skill folders, record copies and placements.
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/rows.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;

namespace {

using Path = std::filesystem::path;

// The stored text of the row, or none when the skill has no row.
Result<std::optional<std::string>, LibraryError> meta_row_text(StateStore& store,
                                                               std::string_view local_id) {
  // A failed query returns early as an error, while a missing row is an empty optional. Callers
  // rely on the difference: no row means nothing is recorded yet, not that the read went wrong.
  KESTROM_TRY_ASSIGN(auto row, store.query_row(skills_rows::kSelectMeta, {SqlValue(local_id)}));
  if (!row) return std::optional<std::string>{};
  KESTROM_TRY_ASSIGN(std::string text, row->text(0));
  return std::optional<std::string>(std::move(text));
}

// Either failure, a text that is no object or one the record reader refuses, becomes an
// incompatible-state error. The id serves only to name the skill in that message.
Result<contracts::SkillMeta, LibraryError> meta_from_text(std::string_view local_id,
                                                          std::string_view text) {
  // The record reader also takes the array form; a stored document is always an object.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // The end test has to come first, since empty or all-blank text gives npos, which is no index.
  // Text such as "  {}" passes with `first` at 2, and "[1]" is refused.
  if (first == std::string_view::npos || text[first] != '{') {
    return unexpected(
        LibraryError::incompatible_state(texts::meta_unreadable(local_id, texts::kMetaNotObject)));
  }
  auto meta = contracts::skill_meta_from_json(text);
  if (!meta) {
    return unexpected(
        LibraryError::incompatible_state(texts::meta_unreadable(local_id, meta.error().display())));
  }
  return std::move(*meta);
}

// Integers and text carry over with their type; a value of another type becomes a JSON null.
json::Value value_of(const SqlValue& v) {
  switch (v.type()) {
    case SqlValue::Type::Integer:
      return json::Value::integer(v.integer());
    case SqlValue::Type::Text:
      return json::Value::string(v.bytes());
    case SqlValue::Type::Null:
    default:
      return json::Value();
  }
}

// A null object and a missing key both give a JSON null, so a statement built from an incomplete
// snapshot still gets a value in each of its positions.
json::Value member_or_null(const json::Value* object, std::string_view key) {
  if (object == nullptr) return json::Value();
  const json::Value* found = object->find(key);
  return found == nullptr ? json::Value() : *found;
}

}  // namespace

// A skill without a row reads as default metadata, but a row that cannot be read is an error.
// Callers can therefore change and write back what they get without wiping a document they failed
// to understand.
Result<contracts::SkillMeta, LibraryError> skill_meta_read(StateStore& store,
                                                           std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto text, meta_row_text(store, local_id));
  if (!text) return contracts::SkillMeta{};
  return meta_from_text(local_id, *text);
}

namespace {

// The statements that write one skill's metadata and the ones that undo it.
Result<void, LibraryError> meta_write_statements(EngineState& engine, std::string_view local_id,
                                                 const contracts::SkillMeta& meta,
                                                 std::vector<Sql>& forward,
                                                 std::vector<Sql>& undo) {
  // Both checks of the old row come before anything is appended, so a failure here leaves
  // `forward` and `undo` as this call found them.
  KESTROM_TRY_ASSIGN(auto previous, meta_row_text(engine.store(), local_id));
  // A row that does not read may hold what a newer program wrote: never overwrite it blind.
  if (previous) KESTROM_TRY(meta_from_text(local_id, *previous));
  const std::string document = contracts::skill_meta_to_json(meta);
  const std::int64_t now = engine.store().now_seconds();
  const json::Value id = json::Value::string(std::string(local_id));
  // The undo puts back the stored text itself, not a form written anew from the parsed record,
  // though stamped with the current time. Where there was no row, undoing means deleting the one
  // that `forward` creates.
  if (previous) {
    undo.push_back(
        journal_sql_new(std::string(skills_rows::kUpsertMeta),
                        {id, json::Value::string(*previous), json::Value::integer(now)}));
  } else {
    undo.push_back(journal_sql_new(std::string(skills_rows::kDeleteMeta), {id}));
  }
  forward.push_back(
      journal_sql_new(std::string(skills_rows::kUpsertMeta),
                      {id, json::Value::string(document), json::Value::integer(now)}));
  return {};
}

}  // namespace

Result<void, LibraryError> skill_meta_write(EngineState& engine, Journal& journal,
                                            std::string_view local_id,
                                            const contracts::SkillMeta& meta) {
  std::vector<Sql> forward;
  std::vector<Sql> undo;
  KESTROM_TRY(meta_write_statements(engine, local_id, meta, forward, undo));
  return journal_db_step(engine, journal, forward, std::move(undo));
}

// Statements for the whole list are gathered before any is handed to the journal, so one
// unreadable row stops the batch with nothing written. Old texts are read before any of the
// statements runs: if an id occurs twice, both of its undo statements restore the same earlier
// state.
Result<void, LibraryError> skill_metas_write(EngineState& engine, Journal& journal,
                                             std::span<const SkillMetaWrite> writes) {
  std::vector<Sql> forward;
  std::vector<Sql> undo;
  for (const SkillMetaWrite& write : writes) {
    KESTROM_TRY(meta_write_statements(engine, write.local_id, write.meta, forward, undo));
  }
  // An empty list succeeds without making a journal step.
  if (forward.empty()) return {};
  return journal_db_step(engine, journal, forward, std::move(undo));
}

// Changes only the source and writes the rest of the metadata back as it was read. Unlike
// `skill_meta_write` it goes straight to the store, with no journal step and no undo statement. An
// unreadable row fails at the read, before the write could replace it.
Result<void, LibraryError> skill_meta_upsert(EngineState& engine, std::string_view local_id,
                                             json::Value source) {
  StateStore& store = engine.store();
  KESTROM_TRY_ASSIGN(auto meta, skill_meta_read(store, local_id));
  meta.source = std::move(source);
  return store.execute(skills_rows::kUpsertMeta,
                       {SqlValue(local_id), SqlValue(contracts::skill_meta_to_json(meta)),
                        SqlValue(store.now_seconds())});
}

// The path is put together from the recorded root and name; the disk is not consulted, so the
// folder need not exist. An id without a row is an input error.
Result<Path, LibraryError> skill_folder_path(StateStore& store, std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto row, library_rows::skill_place_read(store, local_id));
  if (!row) return unexpected(LibraryError::input(texts::unknown_skill(local_id)));
  KESTROM_TRY_ASSIGN(std::string root, row->text(0));
  KESTROM_TRY_ASSIGN(std::string name, row->text(1));
  return Path(root) / name;
}

namespace {

// (root path, name) of a folder that can be a skill's place.
Result<std::pair<std::string, std::string>, LibraryError> skill_place_of(const Path& folder) {
  // The split works on the path's text alone. "/a/b/skill" gives ("/a/b", "skill"). "/" is its own
  // parent and "skill" has an empty one, so both are refused here.
  const Path parent = folder.parent_path();
  if (parent.empty() || parent == folder) {
    return unexpected(LibraryError::input(std::string(texts::kNeedsParent)));
  }
  // A trailing separator leaves an empty last name, so "/a/b/" is refused although "/a/b" is
  // accepted. "." and ".." are refused because they name a folder relative to the parent rather
  // than an entry in it.
  std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == ".." || !contracts::is_valid_utf8(name)) {
    return unexpected(LibraryError::input(std::string(texts::kInvalidFolderName)));
  }
  return std::pair{parent.string(), std::move(name)};
}

// An adoption can succeed and still carry no id. That case becomes an internal error, so callers
// can count on an id whenever this succeeds.
Result<std::string, LibraryError> skill_place_adopt(EngineState& engine,
                                                    const std::pair<std::string, std::string>& at) {
  KESTROM_TRY_ASSIGN(auto adopted, skill_adopt(engine, at.first, at.second));
  if (!adopted.local_id) {
    return unexpected(LibraryError::internal(std::string(texts::kAdoptionGaveNoIdentity)));
  }
  return *adopted.local_id;
}

}  // namespace

// The lookup comes before the adoption, so a folder already recorded keeps its id. No link is
// resolved here: the spelling the caller passes is the one looked up and, when it has no row,
// adopted.
Result<std::string, LibraryError> skill_record_for_folder(EngineState& engine, const Path& folder) {
  KESTROM_TRY_ASSIGN(const auto at, skill_place_of(folder));
  KESTROM_TRY_ASSIGN(auto row,
                     library_rows::skill_id_at_place_read(engine.store(), at.first, at.second));
  if (row) return row->text(0);
  return skill_place_adopt(engine, at);
}

namespace {

// Rows taken between two releases of the database's pages while every row is read.
constexpr std::size_t kRowsPerPageRelease = 256;

using RootIds = std::map<std::string, std::string, std::less<>>;

}  // namespace

// The pointer leads into the map itself and holds only while that entry stays there; copy the id
// before anything may remove it.
const std::string* RecordedSkills::id_at(const Place& place) const {
  const auto root = ids.find(place.first);
  if (root == ids.end()) return nullptr;
  const auto found = root->second.find(place.second);
  return found == root->second.end() ? nullptr : &found->second;
}

// A place already present keeps its first id, as `emplace` does not replace. The id is
// deliberately absent from `read_ids`: the documents were read before it was added, so its
// metadata has to come from the database.
void RecordedSkills::id_add(const Place& place, std::string id) {
  ids[place.first].emplace(place.second, std::move(id));
}

// Removing an unknown place does nothing. A root that loses its last name stays as an empty map,
// in which `id_at` finds nothing.
void RecordedSkills::id_remove(const Place& place) {
  const auto root = ids.find(place.first);
  if (root == ids.end()) return;
  const auto found = root->second.find(place.second);
  if (found == root->second.end()) return;
  // A view of a read id must not outlive its text.
  read_ids.erase(found->second);
  root->second.erase(found);
}

// `read_ids` holds views of the id strings stored inside `ids`. Moving the result keeps them good
// because map nodes stay where they are; a copy would have views into the original's strings.
Result<RecordedSkills, LibraryError> recorded_skills_read(StateStore& store) {
  RecordedSkills out;
  // Each row is taken as it is read, and the pages read so far are let go every few hundred rows
  // (the statement keeps the pages it stands on): a listing reads them all with every record
  // held, and the pages of both tables, kept until the read ended, took about as much room as
  // the rows made of them.
  std::size_t taken = 0;
  // Both passes share the one counter. With 200 place rows and 100 metadata rows, the single
  // release comes at row 256, the 56th metadata row.
  const auto pages_release_now_and_then = [&] {
    if (++taken % kRowsPerPageRelease == 0) store.cache_release();
  };
  KESTROM_TRY(
      library_rows::skill_places_each(store, [&](const SqlRow& row) -> Result<void, LibraryError> {
        KESTROM_TRY_ASSIGN(std::string root, row.text(0));
        KESTROM_TRY_ASSIGN(std::string name, row.text(1));
        KESTROM_TRY_ASSIGN(std::string id, row.text(2));
        auto at = out.ids.find(root);
        if (at == out.ids.end()) at = out.ids.emplace(std::move(root), RootIds()).first;
        // For a repeated place the first id stays. The later id is then not listed in `read_ids`,
        // so a question about its metadata goes to the database.
        const auto [placed, added] = at->second.emplace(std::move(name), std::move(id));
        if (added) out.read_ids.insert(placed->second);
        pages_release_now_and_then();
        return {};
      }));
  KESTROM_TRY(skills_rows::skill_meta_rows_each(
      store, [&](const SqlRow& row) -> Result<void, LibraryError> {
        KESTROM_TRY_ASSIGN(std::string id, row.text(0));
        KESTROM_TRY_ASSIGN(std::string document, row.text(1));
        out.documents.insert_or_assign(std::move(id), std::move(document));
        pages_release_now_and_then();
        return {};
      }));
  return out;
}

// `recorded` is not updated by an adoption made here. A second call for the same folder misses in
// it again and finds the new row through the database.
Result<std::string, LibraryError> skill_record_for_folder_recorded(EngineState& engine,
                                                                   const Path& folder,
                                                                   const RecordedSkills& recorded) {
  KESTROM_TRY_ASSIGN(const auto at, skill_place_of(folder));
  if (const std::string* found = recorded.id_at(at)) return *found;
  // Recorded since the rows were read, or never: the database has the last word.
  KESTROM_TRY_ASSIGN(auto row,
                     library_rows::skill_id_at_place_read(engine.store(), at.first, at.second));
  if (row) return row->text(0);
  return skill_place_adopt(engine, at);
}

// A best-effort step that reports no errors. Folders it could not adopt stay absent from
// `recorded`, so `skill_record_for_folder_recorded` takes them up singly and returns whatever
// error they meet.
void skill_folders_adopt_together(EngineState& engine, const std::vector<std::string>& folders,
                                  RecordedSkills& recorded, platform::WorkerPool& workers) {
  std::vector<std::pair<std::string, std::string>> unknown;
  for (const std::string& folder : folders) {
    auto at = skill_place_of(Path(folder));
    if (at && recorded.id_at(*at) == nullptr) unknown.push_back(std::move(*at));
  }
  // One folder gains nothing from a batch: its own adoption commits once as well.
  if (unknown.size() < 2) return;
  StateStore& store = engine.store();
  // Immediate: the batch writes, and taking the write lock up front waits for another writer
  // rather than failing when a read transaction would have to be upgraded.
  auto transaction = store.begin(TransactionMode::Immediate);
  if (!transaction) return;
  // The folders are read on the pool's threads first; each adoption is then a savepoint of this
  // transaction, written on this thread, and the one commit below makes them durable together.
  auto adopted = skills_adopt_each(engine, unknown, workers);
  // These pointers lead into `unknown`, which must not grow or shrink from here on. They remember
  // which places to take back out if the commit fails.
  std::vector<const std::pair<std::string, std::string>*> added;
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    // Results match `unknown` by index. A folder that failed or got no id is passed over, and the
    // others still go into the commit.
    if (!adopted[i] || !adopted[i]->local_id) continue;
    recorded.id_add(unknown[i], std::move(*adopted[i]->local_id));
    added.push_back(&unknown[i]);
  }
  // The ids were added before the commit, so a failed one must take them out again; otherwise
  // `recorded` would hand out ids the database does not have.
  if (transaction->commit()) return;
  transaction->rollback();
  for (const auto* at : added) recorded.id_remove(*at);
}

Result<contracts::SkillMeta, LibraryError> skill_meta_read_recorded(StateStore& store,
                                                                    const RecordedSkills& recorded,
                                                                    std::string_view local_id) {
  // For an id that was not among the rows read, a missing document proves nothing, so the database
  // is asked.
  if (!recorded.read_ids.contains(local_id)) return skill_meta_read(store, local_id);
  const auto found = recorded.documents.find(std::string(local_id));
  // Here the id was read and no metadata row came with it, which means default metadata as in
  // `skill_meta_read`. The answer is as old as that read: metadata written since does not show.
  if (found == recorded.documents.end()) return contracts::SkillMeta{};
  return meta_from_text(local_id, found->second);
}

// The snapshot has a "skill" object and a "files" array, and `skill_record_restore_sql` looks
// values up by these same keys. Rename a key in one and the other silently gets nulls.
Result<json::Value, LibraryError> skill_record_read(StateStore& store, std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto row, library_rows::skill_row_read(store, local_id));
  if (!row) {
    return unexpected(internal_error_from_sql(texts::unknown_skill(local_id)));
  }
  // The order is that of the row's columns, since key i labels column i: "identity" takes column 0
  // and "name" column 6. A change to the columns needs the same change here.
  constexpr std::string_view kSkillKeys[] = {"identity",  "bundleHash", "origin", "cloudSkillId",
                                             "createdAt", "rootId",     "name"};
  json::Value skill = json::Value::object();
  skill.set("localId", json::Value::string(std::string(local_id)));
  for (std::size_t i = 0; i < std::size(kSkillKeys); ++i) {
    skill.set(std::string(kSkillKeys[i]), value_of((*row)[i]));
  }
  KESTROM_TRY_ASSIGN(auto rows, library_rows::skill_file_rows_read(store, local_id));
  json::Value files = json::Value::array();
  for (const SqlRow& file : rows) {
    json::Value entry = json::Value::object();
    entry.set("path", value_of(file[0]));
    entry.set("identity", value_of(file[1]));
    entry.set("executable", value_of(file[2]));
    files.as_array().push_back(std::move(entry));
  }
  json::Value snapshot = json::Value::object();
  snapshot.set("skill", std::move(skill));
  snapshot.set("files", std::move(files));
  return snapshot;
}

// Only builds the statements; running them is up to the caller. A snapshot with two files gives
// three statements, the skill's first, and one without a "files" array gives the skill's alone.
std::vector<Sql> skill_record_restore_sql(const json::Value& snapshot, std::int64_t now) {
  const json::Value* skill = snapshot.find("skill");
  std::vector<Sql> out;
  std::vector<json::Value> params;
  // These values are passed by position, in an order that differs from `kSkillKeys`. The eight
  // members come first and the time is the ninth.
  for (std::string_view key : {"localId", "rootId", "name", "identity", "bundleHash", "origin",
                               "cloudSkillId", "createdAt"}) {
    params.push_back(member_or_null(skill, key));
  }
  params.push_back(json::Value::integer(now));
  out.push_back(library_rows::skill_restore_sql(std::move(params)));
  const json::Value* files = snapshot.find("files");
  if (files != nullptr && files->is_array()) {
    for (const json::Value& file : files->as_array()) {
      // An entry that is no object still yields a statement, with nulls for its path, identity and
      // executable values.
      const json::Value* entry = file.is_object() ? &file : nullptr;
      out.push_back(library_rows::skill_file_restore_sql(
          {member_or_null(skill, "localId"), member_or_null(entry, "path"),
           member_or_null(entry, "identity"), member_or_null(entry, "executable")}));
    }
  }
  return out;
}

// The given path is resolved first where it can be, while recorded placements are compared as
// stored. The match goes by whole components and includes the placement itself: "/a/b" covers
// "/a/b" and "/a/b/c" but not "/a/bc".
Result<bool, LibraryError> in_active_placement(StateStore& store, const Path& path) {
  const Path canonical = platform::path_resolved_or_given(path.native());
  KESTROM_TRY_ASSIGN(auto rows, library_rows::placement_active_paths_read(store));
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string placement, row.text(0));
    if (path_starts_with(canonical, placement)) return true;
  }
  return false;
}

// Unlike `in_active_placement`, this compares the folder as given, without resolving links. The
// first matching row wins, so with nested placements the order of the rows decides, not the depth.
// No match is an empty optional, not an error.
Result<std::optional<std::pair<std::string, std::string>>, LibraryError> managing_placement_of(
    StateStore& store, const Path& folder) {
  KESTROM_TRY_ASSIGN(auto rows, library_rows::placement_targets_read(store));
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string placement, row.text(0));
    if (!path_starts_with(folder, placement)) continue;
    KESTROM_TRY_ASSIGN(std::string group, row.text(1));
    KESTROM_TRY_ASSIGN(std::string collection, row.text(2));
    return std::optional<std::pair<std::string, std::string>>({group, collection});
  }
  return std::optional<std::pair<std::string, std::string>>{};
}

// Only forms the two paths under the state folder; neither is created or checked.
LibraryAreaFolders library_area_folders(const Path& state_dir) {
  const Path library = state_dir / texts::kLibraryFolder;
  return {library / texts::kHistoryFolder, library / texts::kRemovedFolder};
}

}  // namespace kestrom::core
