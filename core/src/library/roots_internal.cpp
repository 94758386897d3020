/*
 * Reads recorded roots, skills and skill file rows from the state store and turns them into typed
 * rows. Each row shape supplies both the column list of its SELECT and the members that receive
 * the values, so the two stay in step. Root lookup also compares the stored identity with that of
 * the open root handle before it gives out a root id, which the skill queries then take as their
 * key. Flag resolution touches no database: it combines files on disk with records that were read
 * earlier.
 */
#include "kestrom/core/library/roots.hpp"

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "library/common.hpp"
#include "library/texts.hpp"

namespace kestrom::core::detail {

namespace {

// The columns carry the alias f, so a query that uses this shape must name the file record table
// f.
inline constexpr auto kSkillFileRecordRow =
    sql_row_shape<SkillFileRecord>(sql_column("f.path", &SkillFileRecord::path),
                                   sql_column("f.identity", &SkillFileRecord::identity),
                                   sql_column("f.executable", &SkillFileRecord::executable));

// These columns are unqualified, which suits a SELECT from skills alone. Joined to roots, identity
// would be ambiguous, since both tables have that column.
inline constexpr auto kSkillRow = sql_row_shape<SkillRow>(
    sql_column("local_id", &SkillRow::local_id), sql_column("name", &SkillRow::name),
    sql_column("identity", &SkillRow::identity), sql_column("bundle_hash", &SkillRow::bundle_hash));

struct RootIdentityRow {
  std::string root_id;
  std::string identity;
};
inline constexpr auto kRootIdentityRow =
    sql_row_shape<RootIdentityRow>(sql_column("root_id", &RootIdentityRow::root_id),
                                   sql_column("identity", &RootIdentityRow::identity));

}  // namespace

// The statement has no ORDER BY, so callers can't rely on the order of the rows. An unknown local
// id and a skill without file records both give an empty vector.
Result<std::vector<SkillFileRecord>, LibraryError> skill_file_records(StateStore& store,
                                                                      std::string_view local_id) {
  return sql_rows_query(store, kSkillFileRecordRow,
                        "SELECT " + sql_columns_text(kSkillFileRecordRow) +
                            " FROM skills s JOIN skill_file_records f ON f.skill_ordinal = "
                            "s.ordinal WHERE s.local_id = ?1",
                        {SqlValue(local_id)});
}

// Entry i of the result belongs to files[i]. The loop runs over the resolved entries and indexes
// files with the same i, so executable_flags_resolve must return them in file order and no more of
// them than there are files.
std::vector<bool> library_flags_resolve(const std::vector<platform::SkillFile>& files,
                                        const std::vector<SkillFileRecord>& records,
                                        PathMatches path_matches,
                                        std::vector<SkillFileView>* views) {
  auto resolved = executable_flags_resolve(files, records, path_matches);
  std::vector<bool> flags;
  flags.reserve(resolved.size());
  // A caller's vector is replaced, not appended to; null means that only the flags are wanted.
  if (views) views->clear();
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    flags.push_back(resolved[i].executable);
    if (views) views->push_back({files[i].path, resolved[i].executable, resolved[i].source});
  }
  return flags;
}

// Three outcomes to keep apart: an empty optional when no root is recorded at the path, the root
// id when path and identity both agree, and a conflict when the path is recorded with another
// identity.
Result<std::optional<std::string>, LibraryError> root_lookup_checked(
    EngineState& state, const platform::RootHandle& root) {
  KESTROM_TRY_ASSIGN(auto path, library_path_text(root.path()));
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(state.store(), kRootIdentityRow,
                                             "SELECT " + sql_columns_text(kRootIdentityRow) +
                                                 " FROM roots WHERE path = ?1",
                                             {SqlValue(path)}));
  if (!row) return std::optional<std::string>();
  // The path alone doesn't prove that this is the recorded directory, as another one may have
  // taken its place. Without this check, the old root's skills would be attributed to the new
  // directory.
  if (!library_identity_text_matches(root.identity(), row->identity)) {
    return unexpected(
        LibraryError::conflict(library_texts::root_lookup_replaced(path, row->root_id)));
  }
  return std::optional<std::string>(std::move(row->root_id));
}

Result<std::vector<SkillRow>, LibraryError> skills_of_root(EngineState& state,
                                                           std::string_view root_id) {
  return sql_rows_query(
      state.store(), kSkillRow,
      "SELECT " + sql_columns_text(kSkillRow) + " FROM skills WHERE root_id = ?1 ORDER BY name",
      {SqlValue(root_id)});
}

// A name not recorded under the root is an empty optional, not an error.
Result<std::optional<SkillRow>, LibraryError> skill_row_named(EngineState& state,
                                                              std::string_view root_id,
                                                              std::string_view name) {
  return sql_row_query(
      state.store(), kSkillRow,
      "SELECT " + sql_columns_text(kSkillRow) + " FROM skills WHERE root_id = ?1 AND name = ?2",
      {SqlValue(root_id), SqlValue(name)});
}

// A name gets a key only if its skill has a known identity and at least one file record, so look
// names up with find and treat a missing key as no usable records. Repeated names don't repeat
// rows, because IN only tests membership: for a, a, b, where b has no file records, the map holds
// just a, with each of its files once.
Result<std::map<std::string, std::vector<SkillFileRecord>, std::less<>>, LibraryError>
skill_file_records_of_names(EngineState& state, std::string_view root_id,
                            std::span<const std::string> names) {
  struct NamedFileRecord {
    std::string name;
    std::string path;
    std::string identity;
    bool executable = false;
  };
  static constexpr auto kNamedFileRecordRow = sql_row_shape<NamedFileRecord>(
      sql_column("s.name", &NamedFileRecord::name), sql_column("f.path", &NamedFileRecord::path),
      sql_column("f.identity", &NamedFileRecord::identity),
      sql_column("f.executable", &NamedFileRecord::executable));
  // With no names this stays an empty array, json_each yields no rows and the result is an empty
  // map.
  contracts::json::Value listed = contracts::json::Value::array();
  for (const std::string& name : names) {
    listed.as_array().push_back(contracts::json::Value::string(name));
  }
  // The names travel as one bound JSON array, so no name ever becomes SQL text. Each folder's
  // rows come in path order, the order of the per-folder read's primary key.
  KESTROM_TRY_ASSIGN(
      auto rows,
      sql_rows_query(state.store(), kNamedFileRecordRow,
                     "SELECT " + sql_columns_text(kNamedFileRecordRow) +
                         " FROM skills s "
                         "JOIN skill_file_records f ON f.skill_ordinal = s.ordinal "
                         "WHERE s.root_id = ?1 AND s.identity <> ?2 "
                         "AND s.name IN (SELECT value FROM json_each(?3)) ORDER BY s.name, f.path",
                     {SqlValue(root_id), SqlValue(unknown_identity_text()),
                      SqlValue(contracts::json::to_json(listed))}));
  std::map<std::string, std::vector<SkillFileRecord>, std::less<>> by_name;
  for (NamedFileRecord& row : rows) {
    // Appending keeps the path order of the query within each name. The name is copied as the key,
    // while path and identity are moved out of the row, which isn't read again.
    by_name[row.name].push_back(
        SkillFileRecord{std::move(row.path), std::move(row.identity), row.executable});
  }
  return by_name;
}

}  // namespace kestrom::core::detail
