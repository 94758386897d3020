// The store skills' recorded agent connections and the record of each link made for one.
#include <algorithm>
#include <string>
#include <vector>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/rows.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

bool in_canonical_store(const Path& home, const Path& path) {
  return in_personal_store(home, path);
}

// Returns the stored text unparsed, with nullopt for no row. The write below needs this raw form
// for its undo, even when the text cannot be parsed.
Result<std::optional<std::string>, LibraryError> personal_agent_connection_text(
    EngineState& engine, std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto row,
                     engine.store().query_row(setup_rows::kSelectConnection, {SqlValue(local_id)}));
  if (!row) return std::optional<std::string>{};
  KESTROM_TRY_ASSIGN(std::string text, row->text(0));
  return std::optional<std::string>(std::move(text));
}

// No row and an unreadable row both give nullopt; only a failed query or column read is an error.
Result<std::optional<contracts::PersonalConnection>, LibraryError> personal_agent_connection_read(
    EngineState& engine, std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto text, personal_agent_connection_text(engine, local_id));
  if (!text) return std::optional<contracts::PersonalConnection>{};
  auto connection = contracts::personal_connection_from_json(*text);
  // An unreadable row reads as none; the next write replaces it.
  if (!connection) return std::optional<contracts::PersonalConnection>{};
  return std::optional<contracts::PersonalConnection>(std::move(*connection));
}

// Replaces the whole recorded connection, or deletes the row when `connection` is nullopt. The
// change goes through the journal as a forward list and an undo list of one statement each. For a
// skill without a row, writing a connection gives forward upsert and undo delete.
Result<void, LibraryError> personal_agent_connection_write(
    EngineState& engine, Journal& journal, std::string_view local_id,
    const std::optional<contracts::PersonalConnection>& connection) {
  // Must be read before the journal step runs, or the undo would hold the new text instead of the
  // old one.
  KESTROM_TRY_ASSIGN(auto previous, personal_agent_connection_text(engine, local_id));
  const json::Value id = json::Value::string(std::string(local_id));
  std::vector<Sql> forward;
  if (connection) {
    auto text = contracts::personal_connection_to_json(*connection);
    // A connection that cannot be turned into JSON stops here, before the journal has a step for
    // it.
    if (!text) return unexpected(LibraryError::internal(text.error()));
    forward.push_back(journal_sql_new(std::string(setup_rows::kUpsertConnection),
                                      {id, json::Value::string(*text)}));
  } else {
    forward.push_back(journal_sql_new(std::string(setup_rows::kDeleteConnection), {id}));
  }
  std::vector<Sql> undo;
  // The undo puts back the earlier text exactly as it was stored, so an unreadable row is restored
  // unchanged too.
  if (previous) {
    undo.push_back(journal_sql_new(std::string(setup_rows::kUpsertConnection),
                                   {id, json::Value::string(*previous)}));
  } else {
    undo.push_back(journal_sql_new(std::string(setup_rows::kDeleteConnection), {id}));
  }
  return journal_db_step(engine, journal, forward, std::move(undo));
}

// Maps local id to connection.
Result<std::map<std::string, contracts::PersonalConnection>, LibraryError>
personal_agent_connections_list(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto rows, engine.store().query_rows(setup_rows::kSelectConnections));
  std::map<std::string, contracts::PersonalConnection> out;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string id, row.text(0));
    KESTROM_TRY_ASSIGN(std::string text, row.text(1));
    // An unreadable row is left out instead of failing the list, in line with the single read
    // above.
    if (auto connection = contracts::personal_connection_from_json(text)) {
      out.emplace(std::move(id), std::move(*connection));
    }
  }
  return out;
}

// Brings the record of one link in line with the disk. The old entry for `link` is dropped, and a
// new one is added only if the link is wanted and now leads to the skill folder. A new link must
// therefore exist on disk before this call, or it is not recorded.
Result<void, LibraryError> personal_link_set(EngineState& engine, Journal& journal,
                                             const Path& home, std::string_view local_id,
                                             const Path& skill_folder, const Path& link,
                                             LinkWanted wanted) {
  if (!in_canonical_store(home, skill_folder)) {
    // A skill that has just left the store may still have recorded links; one that never had
    // any is left alone.
    KESTROM_TRY_ASSIGN(auto existing, personal_agent_connection_read(engine, local_id));
    if (!existing) return {};
  }
  KESTROM_TRY_ASSIGN(auto current, personal_agent_connection_read(engine, local_id));
  // A store skill without a row starts from an empty default, and the write below then creates its
  // row even when no link is added.
  contracts::PersonalConnection connection = current.value_or(contracts::PersonalConnection{});
  // Dropping the old entry first keeps a repeated call from recording the same link twice and
  // refreshes its witness.
  std::erase_if(connection.links, [&](const contracts::AgentLink& recorded) {
    return path_components_equal(recorded.link, link);
  });
  if (wanted == LinkWanted::Yes && platform::path_is_link(link.native()) &&
      link_resolves_to(link, skill_folder)) {
    connection.links.push_back(link_object_witness(link, skill_folder));
  }
  // A value is passed even when no links remain, so this path updates the row and does not delete
  // it.
  return personal_agent_connection_write(engine, journal, local_id, connection);
}

// The same check as store_folder_install_name_clash, fixed to the personal store below `home`.
Result<std::optional<std::string>, LibraryError> store_install_name_clash(
    EngineState& engine, const Path& home, std::string_view name,
    std::optional<std::string_view> skip_local_id) {
  return store_folder_install_name_clash(engine, personal_store_folder(home), name, skip_local_id);
}

namespace {

// Calls `visit(local_id, install_name)` for each skill of the store folder that has an install
// name, until it returns true; whether one did.
template <typename Visit>
Result<bool, LibraryError> store_install_names_visit(EngineState& engine, const Path& store_folder,
                                                     Visit visit) {
  // The rows are looked up by the canonical text of the folder, so a path with links or dots in it
  // is resolved first.
  const std::string store = canonicalize_lenient(store_folder).string();
  // The lookup needs valid UTF-8; the lossy form serves only the message.
  if (!contracts::is_valid_utf8(store)) {
    return unexpected(LibraryError::unsupported(std::string(texts::kNonUnicodePathPrefix) +
                                                contracts::utf8_lossy(store)));
  }
  KESTROM_TRY_ASSIGN(auto rows, library_rows::skill_meta_under_root_read(engine.store(), store));
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string id, row.text(0));
    KESTROM_TRY_ASSIGN(std::string document, row.text(1));
    auto meta = contracts::skill_meta_from_json(document);
    // Skills with unreadable metadata or without an install name cannot clash, so they are passed
    // over.
    if (!meta || !meta->install_name || meta->install_name->empty()) continue;
    if (visit(id, *meta->install_name)) return true;
  }
  return false;
}

}  // namespace

// Compares names by their key, so spellings that share a key clash. The result is the other
// skill's install name as recorded, not its key, ready to be shown.
Result<std::optional<std::string>, LibraryError> store_folder_install_name_clash(
    EngineState& engine, const Path& store_folder, std::string_view name,
    std::optional<std::string_view> skip_local_id) {
  const std::string key = name_compare_key(name);
  std::optional<std::string> clash;
  // The visit's bool is dropped because `clash` already tells whether a name was found.
  KESTROM_TRY(store_install_names_visit(
      engine, store_folder, [&](const std::string& id, const std::string& install_name) {
        // Lets a skill keep its own name: its record is skipped and the search goes on with the
        // next.
        if (skip_local_id && id == *skip_local_id) return false;
        if (name_compare_key(install_name) != key) return false;
        clash = install_name;
        return true;
      }));
  return clash;
}

// The binary search relies on `keys_` being sorted, and on the name being turned into the same
// kind of key as the stored ones.
bool StoreInstallNames::holds(std::string_view name) const {
  return std::binary_search(keys_.begin(), keys_.end(), name_compare_key(name));
}

// Reads the names once so that many lookups need no further query. The result is a snapshot and
// does not see names recorded later.
Result<StoreInstallNames, LibraryError> store_folder_install_names_read(EngineState& engine,
                                                                        const Path& store) {
  StoreInstallNames names;
  KESTROM_TRY(store_install_names_visit(engine, store,
                                        [&](const std::string&, const std::string& install_name) {
                                          names.keys_.push_back(name_compare_key(install_name));
                                          // Returning false keeps the visit going, so that the
                                          // names of all skills are gathered.
                                          return false;
                                        }));
  // `holds` gives wrong answers on unsorted keys. Equal keys may stay, since they do not disturb
  // the search.
  std::sort(names.keys_.begin(), names.keys_.end());
  return names;
}

}  // namespace kestrom::core
