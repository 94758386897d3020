/*
 * Checks how the state database is created, migrated from older schemas to 23, backed up, and
 * refused when its file or markers cannot be used. Most tests build an old database over a raw
 * connection, fill it with rows in the form of that schema, and let state_store_open migrate it.
 * They then compare what a raw connection reads with the earlier rows or with a fresh database.
 * Raw writers sit in inner scopes so that they are closed before the store opens. Some tests go on
 * to replay a stored journal, and two kill the migration in child processes.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/state/whole_setup.hpp"
#include "state/schema.hpp"
#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

using testing::RawDb;
using testing::store_open_killed_at_random;
using testing::store_open_span;
using testing::TempDir;

// The columns of every table at schema 23, in order, written out independently of the scripts.
// One snapshot and one review of it, then the head of an insert of operations of that review.
constexpr std::string_view kOneReviewThenOperations =
    "INSERT INTO snapshots VALUES ('h1', x'7b7d', 1);"
    "INSERT INTO reviews (review_id, bundle_hash, root_path, root_identity, name, created_at, "
    "expires_at, state) VALUES ('r1', 'h1', '/lib', '-', 'a', 1, 2, 'applied');"
    "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, bundle_hash, "
    "txn, phase, created_at, updated_at) VALUES ";

// Holds the columns of schema 23, whatever number the name carries. A new table or column must be
// added here in its declared place, because the fresh-database test compares the names in sequence
// and counts the tables. The schema 17 test also builds its SELECT lists from this map and leaves
// out the columns that schema did not have yet.
const std::map<std::string, std::vector<std::string>> kSchema21Columns = {
    {"meta", {"key", "value"}},
    {"snapshots", {"bundle_hash", "manifest", "created_at"}},
    {"reviews",
     {"review_id", "bundle_hash", "root_path", "root_identity", "name", "prior_digest",
      "prior_identity", "created_at", "expires_at", "state", "root_id"}},
    {"operations",
     {"op_id", "review_id", "root_path", "root_identity", "name", "bundle_hash", "prior_digest",
      "prior_identity", "txn", "phase", "detail", "created_at", "updated_at", "strategy",
      "ordinal"}},
    {"operation_events", {"op_ordinal", "seq", "phase", "detail", "at"}},
    {"retained", {"op_id", "location", "digest", "retained_at"}},
    {"roots", {"root_id", "path", "identity", "bound_at", "kind"}},
    {"skills",
     {"local_id", "root_id", "name", "identity", "bundle_hash", "origin", "cloud_skill_id",
      "created_at", "updated_at", "ordinal"}},
    {"skill_file_records", {"skill_ordinal", "path", "identity", "executable"}},
    {"identity_events", {"seq", "subject", "kind", "old_value", "new_value", "at"}},
    {"sync_partitions", {"account_id", "device_id", "issuer", "document", "updated_at", "parts"}},
    {"sync_partition_entries", {"account_id", "member", "entry_key", "entry", "packing"}},
    {"sync_archives", {"archive_id", "account_id", "document", "archived_at"}},
    {"settings", {"key", "value", "updated_at"}},
    {"managed_placements",
     {"path", "account_id", "device_id", "group_id", "collection_id", "active", "updated_at",
      "owner"}},
    {"file_journals", {"journal_id", "title", "document", "created_at"}},
    {"skill_meta", {"local_id", "document", "updated_at"}},
    {"removed_skills", {"removed_id", "document", "identity", "removed_at"}},
    {"group_agent_connections", {"owner", "document"}},
    {"sync_exclusions", {"issuer", "account_id", "group_id", "skill_id", "reason", "created_at"}},
    {"group_agent_choices",
     {"issuer", "account_id", "group_id", "skill_id", "claude", "codex", "created_at",
      "extra_agents"}},
    {"personal_agent_connections", {"local_id", "document"}},
    {"group_saved_agents",
     {"issuer", "account_id", "group_id", "skill_id", "claude", "codex", "extra_agents",
      "updated_at"}},
    {"group_inactive", {"issuer", "account_id", "group_id", "updated_at"}},
};
// The views, under the names of the tables they stand for.
const std::map<std::string, std::vector<std::string>> kSchema21Views = {
    {"skill_files", {"local_id", "path", "identity", "executable"}},
};

// The full description of a database's tables and views: columns with type, null, default and
// key, and the foreign keys, and the indexes and triggers written out, so two databases compare
// equal only when their schemas agree.
std::map<std::string, std::vector<std::vector<std::string>>> describe(
    const std::filesystem::path& db) {
  RawDb raw(db, true);
  std::map<std::string, std::vector<std::vector<std::string>>> description;
  for (auto& table : raw.rows("SELECT name, type FROM sqlite_master WHERE type IN ('table', "
                              "'view') AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    // Tables are filed under their bare name and views under a "view " prefix, so a table that
    // turned into a view makes two descriptions differ, and a caller can sort the entries by
    // prefix.
    auto& rows = description[table[1] == "view" ? "view " + table[0] : table[0]];
    // The column name notnull is quoted because NOTNULL is an SQL keyword.
    for (auto& column : raw.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                 "pragma_table_info('" +
                                 table[0] + "')")) {
      rows.push_back(column);
    }
    for (auto& fk : raw.rows("SELECT \"table\", \"from\", \"to\", on_delete FROM "
                             "pragma_foreign_key_list('" +
                             table[0] + "')")) {
      // The leading "fk" tells a foreign key row from a column row, since both kinds share one
      // list. A reader that wants column names has to skip the rows that start with it.
      fk.insert(fk.begin(), "fk");
      rows.push_back(fk);
    }
  }
  // SQLite stores a null sql for the indexes it makes itself for PRIMARY KEY and UNIQUE
  // constraints, so this condition leaves just the indexes and triggers that a statement created.
  for (auto& index : raw.rows("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN "
                              "('index', 'trigger') AND sql IS NOT NULL ORDER BY name")) {
    description[index[0] + " " + index[1]].push_back(index);
  }
  return description;
}

// A database as a program of `version` left it: the scripts up to it, the structural parts of
// the data steps, and the markers.
void build_old_database(const std::filesystem::path& db, int version) {
  RawDb raw(db);
  // The WAL mode is recorded in the database file, so a later connection finds the database in
  // that mode without asking for it.
  raw.exec("PRAGMA journal_mode = WAL");
  for (int v = 1; v <= version; ++v) {
    raw.exec(std::string(state_schema_script(v)));
    // Script 2 leaves the old table in place and the data step of version 2 removes it. No rows
    // need carrying over here, so dropping the table is enough. A database built at version 1
    // keeps it.
    if (v == 2) raw.exec("DROP TABLE installations;");
    // The column comes from the data step of version 14 and not from its script. A database built
    // at 13 therefore lacks it, and one built at 14 or later has it.
    if (v == 14) {
      raw.exec(
          "ALTER TABLE group_agent_choices ADD COLUMN extra_agents TEXT NOT NULL DEFAULT '{}';");
    }
  }
  // The markers go in last because the meta table itself comes from script 1. Both are set to the
  // same version, which is what state_store_open then finds as the starting point of the
  // migration.
  raw.exec("INSERT INTO meta (key, value) VALUES ('schema_version', '" + std::to_string(version) +
           "'), ('min_writer_version', '" + std::to_string(version) + "')");
}

std::vector<std::filesystem::path> backups_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With an error_code the iterator of a missing folder is simply the end, so the result is an
  // empty list and no exception. Tests use this to state that no backup was made in a folder that
  // may not exist.
  for (auto& entry : std::filesystem::directory_iterator(folder, ec)) found.push_back(entry.path());
  return found;
}

TEST(SchemaTest, AFreshDatabaseHasEveryTableOfSchema21) {
  TempDir tmp;
  auto store = state_store_open(tmp / "state.sqlite3");
  ASSERT_TRUE(store) << store.error();
  auto description = describe(tmp / "state.sqlite3");
  std::map<std::string, std::vector<std::string>> indexes;
  std::map<std::string, std::vector<std::vector<std::string>>> views;
  // Sorts the description into parts: indexes and views are moved to their own maps, triggers are
  // dropped, and tables stay behind. Since erase returns the next iterator, the loop steps forward
  // by itself only for an entry it keeps.
  for (auto it = description.begin(); it != description.end();) {
    if (it->first.rfind("index ", 0) == 0) {
      indexes[it->first] = it->second.front();
    } else if (it->first.rfind("view ", 0) == 0) {
      views[it->first.substr(5)] = it->second;
    } else if (it->first.rfind("trigger ", 0) != 0) {
      ++it;
      continue;
    }
    it = description.erase(it);
  }
  // The loops below walk the expected names only, so an unlisted table or view would pass them
  // unnoticed. Comparing the counts first catches it.
  ASSERT_EQ(description.size(), kSchema21Columns.size());
  ASSERT_EQ(views.size(), kSchema21Views.size());
  for (const auto& [view, columns] : kSchema21Views) {
    std::vector<std::string> names;
    for (auto& column : views[view]) names.push_back(column[0]);
    EXPECT_EQ(names, columns) << view;
  }
  // The indexes written out; every other is a key's own.
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes.begin()->first, "index operations_unsettled");
  for (const auto& [table, columns] : kSchema21Columns) {
    std::vector<std::string> names;
    for (auto& column : description[table]) {
      if (column[0] != "fk") names.push_back(column[0]);
    }
    EXPECT_EQ(names, columns) << table;
  }
  // A new database has no earlier state to copy, so the backup folder is not even created.
  EXPECT_FALSE(std::filesystem::exists(tmp / "migration-backups"));
}

// Every object SQLite keeps for a database: its kind, name, table and the text it was made from.
std::vector<std::vector<std::string>> schema_texts(const std::filesystem::path& db) {
  // Unlike describe, this includes the indexes SQLite makes for keys, whose null sql is written as
  // the word NULL, and it compares the CREATE statements character by character.
  RawDb raw(db, true);
  return raw.rows(
      "SELECT type, name, tbl_name, coalesce(sql, 'NULL') FROM sqlite_master ORDER BY type, name");
}

// A new database takes the whole schema in one script: the same objects, text for text, as every
// version's script and data step in turn build, and the same markers.
TEST(SchemaTest, ANewDatabaseHasTheSchemaEveryVersionBuildsInTurn) {
  TempDir fresh;
  TempDir replayed;
  {
    auto store = state_store_open(fresh / "state.sqlite3");
    ASSERT_TRUE(store) << store.error();
  }
  build_old_database(replayed / "state.sqlite3", static_cast<int>(kStateSchemaVersion));
  // SQLite keeps the CREATE text as it was written, and ALTER TABLE edits that text. The single
  // script for new databases must therefore carry the wording that the chain of versions ends
  // with, down to the spacing; equal columns alone would satisfy describe but not this line.
  EXPECT_EQ(schema_texts(fresh / "state.sqlite3"), schema_texts(replayed / "state.sqlite3"));
  EXPECT_EQ(describe(fresh / "state.sqlite3"), describe(replayed / "state.sqlite3"));
  RawDb raw(fresh / "state.sqlite3", true);
  // Comparing the whole of meta also shows that creation writes these two markers and no other
  // key.
  EXPECT_EQ(raw.rows("SELECT key, value FROM meta ORDER BY key"),
            (std::vector<std::vector<std::string>>{
                {"min_writer_version", std::to_string(kStateSchemaVersion)},
                {"schema_version", std::to_string(kStateSchemaVersion)}}));
}

TEST(SchemaTest, ConstraintsOfTheSchemaHold) {
  TempDir tmp;
  auto store = state_store_open(tmp / "state.sqlite3");
  ASSERT_TRUE(store) << store.error();
  const char* refused[] = {
      // STRICT: a text in an integer column.
      "INSERT INTO settings (key, value, updated_at) VALUES ('k', 'v', 'soon')",
      // Flags are 0 or 1.
      "INSERT INTO managed_placements VALUES ('/p', 'a', 'd', 'g', 'c', 2, 0, 'follow')",
      // An exclusion names a group or a skill; a group exclusion is always 'stopped'.
      "INSERT INTO sync_exclusions (issuer, account_id, reason, created_at) "
      "VALUES ('i', 'a', 'stopped', 0)",
      "INSERT INTO sync_exclusions (issuer, account_id, group_id, reason, created_at) "
      "VALUES ('i', 'a', 'g', 'removed', 0)",
      // Foreign keys are enforced.
      "INSERT INTO skills VALUES ('s', 'no-root', 'n', '-', NULL, 'adopted', NULL, 0, 0)",
      "INSERT INTO roots (root_id, path, identity, bound_at, kind) VALUES ('r', '/x', '-', 0, 'x')",
      "INSERT INTO group_agent_choices (issuer, account_id, group_id, claude, codex, created_at) "
      "VALUES ('i', 'a', '', 1, 1, 0)",
  };
  for (const char* sql : refused) EXPECT_FALSE(store->execute(sql)) << sql;
  // The same root with kind 'x' was refused above; without a kind it is accepted and takes the
  // column's default, read back below.
  ASSERT_TRUE(
      store->execute("INSERT INTO roots (root_id, path, identity, bound_at) "
                     "VALUES ('r', '/x', '-', 0)"));
  auto kind = store->query_row("SELECT kind FROM roots");
  EXPECT_EQ((*kind)->text(0).value(), "library");
}

// The parameter is the schema version the database starts from.
class MigrationFromEveryVersionTest : public ::testing::TestWithParam<int> {};

TEST_P(MigrationFromEveryVersionTest, BacksUpThenMigratesTo21) {
  const int version = GetParam();
  TempDir tmp;
  TempDir fresh;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, version);

  auto store = state_store_open(db);
  ASSERT_TRUE(store) << store.error();

  auto backups = backups_in(tmp / "migration-backups");
  // One backup is made for the whole run, however many versions it passes through: a database at
  // schema 1 still gets a single copy and not one for each step.
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  // The folder name is the starting schema followed by a random version 4 UUID, which is why the
  // third group must begin with 4 and the fourth with 8, 9, a or b. For a database at schema 7 it
  // begins with "schema-7-".
  EXPECT_TRUE(std::regex_match(
      name, std::regex("schema-" + std::to_string(version) +
                       "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << name;
  {
    // The copy must be a sound database that still carries the old version, which shows that it
    // was taken before the first migration step changed anything.
    RawDb copy(backups[0] / "state.sqlite3", true);
    EXPECT_EQ(copy.one("PRAGMA quick_check"), "ok");
    EXPECT_EQ(copy.one("SELECT value FROM meta WHERE key = 'schema_version'"),
              std::to_string(version));
  }
  {
    RawDb raw(db, true);
    // The number is written out here and in other tests, so raising the schema version means
    // changing these literals as well as the end of the parameter range below.
    EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'schema_version'"), "23");
    EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'min_writer_version'"), "23");
  }
  auto reference = state_store_open(fresh / "state.sqlite3");
  ASSERT_TRUE(reference);
  // A migrated database must end up with the same columns, keys, indexes and triggers as one
  // created directly. For tables this compares the columns and foreign keys, not the CREATE text.
  EXPECT_EQ(describe(db), describe(fresh / "state.sqlite3"));
}

// Range leaves out its end, so the starting versions are 1 to 22. Schema 23 is the current one and
// has its own test, in which nothing is migrated.
INSTANTIATE_TEST_SUITE_P(Versions, MigrationFromEveryVersionTest, ::testing::Range(1, 23));

// A database that schema 17 left keeps every row of every table (`skill_files` read through the
// view that stands for it), and its unsettled operations are then found through the new index, in
// the order recovery takes them, without a sort.
TEST(MigrationTest, ADatabaseOfSchema17KeepsEveryRowAndFindsUnsettledOperationsByTheirIndex) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, 17);
  // Runs once on schema 17 and once on the migrated database, so its queries have to give the same
  // rows on both. What differs between the two, such as added columns, renumbered rows or a table
  // replaced by a view, is evened out inside.
  const auto every_row = [&] {
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    RawDb raw(db, true);
    std::map<std::string, std::vector<std::string>> read = kSchema21Columns;
    // The storage table does not exist at schema 17. The name skill_files does on both sides, as a
    // table before and as a view after, so the rows are read through that name.
    read.erase("skill_file_records");
    read.insert(kSchema21Views.begin(), kSchema21Views.end());
    // Migrated events name their operation by its ordinal only.
    const bool events_by_ordinal = raw.one(
                                       "SELECT COUNT(*) FROM pragma_table_info("
                                       "'operation_events') WHERE name = 'op_id'") == "0";
    for (const auto& [table, columns] : read) {
      // The version markers are meant to change, so meta would never compare equal.
      if (table == "meta") continue;
      // The columns schema 17 had, in the order of each table's key.
      std::string names = table == "operation_events" ? "op_id" : "";
      for (const std::string& column : columns) {
        if (column == "ordinal" || column == "op_ordinal" || column == "packing") continue;
        names += (names.empty() ? "" : ", ") + column;
      }
      // Operations are numbered in the order they began, and that number becomes their rowid.
      const std::string order = table == "skill_files"        ? "local_id, path"
                                : table == "operation_events" ? "op_id, seq"
                                : table == "operations"       ? "op_id"
                                                              : "rowid";
      // After the migration an event no longer holds its op_id, so the join with operations brings
      // it back and both sides can select and sort by the same column name.
      const std::string source =
          table == "operation_events" && events_by_ordinal
              ? "(SELECT o.op_id, e.* FROM operation_events e JOIN operations o ON o.ordinal = "
                "e.op_ordinal)"
              : table;
      rows[table] = raw.rows("SELECT " + names + " FROM " + source + " ORDER BY " + order);
    }
    return rows;
  };
  {
    RawDb raw(db);
    // The operations are inserted as o3, o2, o1, o0 but began at 3, 2, 1 and 2, so insertion order
    // and starting order disagree. Two of them, o2 and o0, are unsettled and share the time 2,
    // which leaves the op_id to decide between them.
    raw.exec(
        "INSERT INTO snapshots VALUES ('h1', x'7b7d', 1);"
        "INSERT INTO reviews (review_id, bundle_hash, root_path, root_identity, name, created_at, "
        "expires_at, state) VALUES ('r1', 'h1', '/lib', '-', 'a', 1, 2, 'applied'), "
        "('r2', 'h1', '/lib', '-', 'b', 1, 2, 'open');"
        "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, bundle_hash, "
        "txn, phase, created_at, updated_at) VALUES "
        "('o3', 'r1', '/lib', '-', 'a', 'h1', 't3', 'complete', 3, 3), "
        "('o2', 'r2', '/lib', '-', 'b', 'h1', 't2', 'staged', 2, 2), "
        "('o1', 'r2', '/lib', '-', 'b', 'h1', 't1', 'rolled_back', 1, 1), "
        "('o0', 'r2', '/lib', '-', 'b', 'h1', 't0', 'recovery_required', 2, 2);"
        "INSERT INTO operation_events VALUES ('o3', 0, 'intent', NULL, 3), "
        "('o3', 1, 'complete', 'strategy fresh', 3), ('o2', 0, 'intent', NULL, 2);"
        "INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at, parts) "
        "VALUES ('acc', 'dev', 'https://kestrom.example', "
        "CAST('{\"cloud\":{},\"mappings\":{}}' AS BLOB), 1, 5);"
        "INSERT INTO sync_partition_entries VALUES ('acc', 'cloud', 's1', "
        "CAST('\"s1\":{}' AS BLOB));"
        "INSERT INTO settings VALUES ('k', 'true', 5);"
        "INSERT INTO roots (root_id, path, identity, bound_at) VALUES ('root', '/lib', '-', 1);"
        "INSERT INTO skills (local_id, root_id, name, identity, origin, created_at, updated_at) "
        "VALUES ('s-b', 'root', 'b', '-', 'adopted', 1, 1), ('s-a', 'root', 'a', '-', 'adopted', "
        "1, 1);"
        "INSERT INTO skill_files VALUES ('s-b', 'SKILL.md', 'i1', 0), ('s-a', 'run.sh', 'i2', 1), "
        "('s-a', 'SKILL.md', 'i3', 0);");
  }
  const auto before = every_row();
  {
    auto store = state_store_open(db);
    ASSERT_TRUE(store) << store.error();
  }
  EXPECT_EQ(every_row(), before);
  RawDb raw(db, true);
  const std::string unsettled =
      "SELECT op_id FROM operations WHERE phase NOT IN ('complete', 'rolled_back') "
      "ORDER BY created_at, op_id";
  // The last column of EXPLAIN QUERY PLAN holds the readable text of a step. SQLite reports a sort
  // there as a temp b-tree, so the absence of those words shows that the index already delivers
  // the rows in the requested order.
  std::string plan;
  for (const auto& step : raw.rows("EXPLAIN QUERY PLAN " + unsettled)) plan += step.back() + "\n";
  EXPECT_NE(plan.find("USING INDEX operations_unsettled"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  // Both operations began at 2, so the op_id breaks the tie and o0 comes first although it was
  // inserted after o2.
  EXPECT_EQ(raw.rows(unsettled), (std::vector<std::vector<std::string>>{{"o0"}, {"o2"}}));
  // A skill's files are one b-tree ordered by their key, still removed with their skill.
  EXPECT_EQ(raw.one("SELECT wr FROM pragma_table_list('skill_file_records')"), "1");
  auto store = state_store_open(db);
  ASSERT_TRUE(store) << store.error();
  // The skill s-a had two files, run.sh and SKILL.md. Both must go with it although the statement
  // names only skills, which leaves the single file of s-b.
  ASSERT_TRUE(store->execute("DELETE FROM skills WHERE local_id = 's-a'"));
  auto left = store->query_rows("SELECT local_id, path FROM skill_files");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].text(0).value(), "s-b");
}

// A database that schema 18 left keeps every event with its seq and texts: each operation takes
// an ordinal in the order it began, the events are one b-tree in the order of those ordinals,
// and a new operation takes the next ordinal.
TEST(MigrationTest, ADatabaseOfSchema18KeepsItsEventsInTheOrderTheirOperationsBegan) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, 18);
  {
    RawDb raw(db);
    // The operation o-late is inserted first but began last, at 9, while o-a and o-b both began at
    // 4. Numbering by start and then by op_id gives o-a 1, o-b 2 and o-late 3. The events are
    // inserted out of that order as well, so the later read without ORDER BY would show a copy
    // that was merely appended.
    raw.exec(std::string(kOneReviewThenOperations) +
             "('o-late', 'r1', '/lib', '-', 'a', 'h1', 't1', 'complete', 9, 9), "
             "('o-b', 'r1', '/lib', '-', 'a', 'h1', 't2', 'staged', 4, 4), "
             "('o-a', 'r1', '/lib', '-', 'a', 'h1', 't3', 'intent', 4, 4);"
             "INSERT INTO operation_events VALUES ('o-late', 0, 'intent', NULL, 9), "
             "('o-b', 0, 'intent', NULL, 4), ('o-late', 1, 'complete', 'strategy fresh', 9), "
             "('o-b', 1, 'staged', NULL, 5), ('o-a', 0, 'intent', NULL, 4);");
  }
  {
    auto store = state_store_open(db);
    ASSERT_TRUE(store) << store.error();
    // A phase written after the migration takes the next seq of its operation.
    ASSERT_TRUE(
        store->execute("INSERT INTO operation_events (op_ordinal, seq, phase, detail, at) "
                       "SELECT ordinal, 1, 'staged', NULL, 6 FROM operations WHERE op_id = 'o-a'"));
    // This operation has the earliest time of all, 1, and still gets ordinal 4. The starting time
    // decides the numbers only during the migration; afterwards an operation takes the next free
    // number when it is inserted.
    ASSERT_TRUE(
        store->execute("INSERT INTO operations (op_id, review_id, root_path, root_identity, name, "
                       "bundle_hash, txn, phase, created_at, updated_at) VALUES "
                       "('o-new', 'r1', '/lib', '-', 'a', 'h1', 't4', 'intent', 1, 1)"));
  }
  RawDb raw(db, true);
  EXPECT_EQ(raw.rows("SELECT op_id, ordinal FROM operations ORDER BY ordinal"),
            (std::vector<std::vector<std::string>>{
                {"o-a", "1"}, {"o-b", "2"}, {"o-late", "3"}, {"o-new", "4"}}));
  EXPECT_EQ(raw.one("SELECT wr FROM pragma_table_list('operation_events')"), "1");
  EXPECT_EQ(raw.one("PRAGMA quick_check"), "ok");
  // The table's own order, with no ORDER BY: the b-tree of the events' key.
  EXPECT_EQ(raw.rows("SELECT (SELECT op_id FROM operations WHERE ordinal = e.op_ordinal), seq, "
                     "phase, IFNULL(detail, '-'), at, op_ordinal FROM operation_events e"),
            (std::vector<std::vector<std::string>>{
                {"o-a", "0", "intent", "-", "4", "1"},
                {"o-a", "1", "staged", "-", "6", "1"},
                {"o-b", "0", "intent", "-", "4", "2"},
                {"o-b", "1", "staged", "-", "5", "2"},
                {"o-late", "0", "intent", "-", "9", "3"},
                {"o-late", "1", "complete", "strategy fresh", "9", "3"}}));
}

// A database's skills in the order they were recorded, then their files in key order, each
// column as text, through the names older programs and stored journals use.
std::vector<std::vector<std::string>> skills_and_files(const std::filesystem::path& db) {
  // Skills are read by rowid, so comparing the result before and after a migration also checks
  // that the copy kept the order in which they were recorded.
  RawDb raw(db, true);
  auto rows = raw.rows(
      "SELECT local_id, root_id, name, identity, IFNULL(bundle_hash, '-'), origin, "
      "IFNULL(cloud_skill_id, '-'), created_at, updated_at FROM skills ORDER BY rowid");
  // The name skill_files is a table at schema 19 and a view after the migration, so the same query
  // serves both. The explicit order is needed because the two are stored differently.
  for (auto& file : raw.rows("SELECT local_id, path, identity, executable FROM skill_files "
                             "ORDER BY local_id, path")) {
    rows.push_back(std::move(file));
  }
  return rows;
}

// The skills are recorded as s-b, s-a, s-d, which is not the order of their ids, so a migration
// that numbered them by id would be noticed. There are five file rows; the test with the orphaned
// row counts on that number.
constexpr std::string_view kSchema19Skills =
    "INSERT INTO roots (root_id, path, identity, bound_at) VALUES ('root', '/lib', '-', 1);"
    "INSERT INTO skills (local_id, root_id, name, identity, bundle_hash, origin, cloud_skill_id, "
    "created_at, updated_at) VALUES ('s-b', 'root', 'b', 'i-b', NULL, 'adopted', NULL, 1, 2), "
    "('s-a', 'root', 'a', 'i-a', 'h-a', 'installed', 'cloud-a', 3, 4), "
    "('s-d', 'root', 'd', 'i-d', NULL, 'adopted', NULL, 5, 6);"
    "INSERT INTO skill_files VALUES ('s-b', 'SKILL.md', 'f-b1', 0), ('s-a', 'run.sh', 'f-a1', 1), "
    "('s-a', 'SKILL.md', 'f-a2', 0), ('s-d', 'SKILL.md', 'f-d1', 0), "
    "('s-d', 'notes/x.md', 'f-d2', 0);";

// A database that schema 19 left keeps every skill and file row, the skills numbered in the
// order they were recorded, and a journal stored by that program, whose statements name
// `skill_files`, replays against the new tables: rows put back (one in the place of another),
// removed by skill and by place, and added.
TEST(MigrationTest, ADatabaseOfSchema19KeepsEverySkillFileAndReplaysItsStoredJournal) {
  TempDir tmp;
  const auto dir = tmp / "state";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const auto db = dir / "state.sqlite3";
  build_old_database(db, 19);
  namespace json = contracts::json;
  const auto text = [](std::string_view value) { return json::Value::string(std::string(value)); };
  const std::string_view put_file =
      "INSERT OR REPLACE INTO skill_files (local_id, path, identity, executable) VALUES (?1, ?2, "
      "?3, ?4)";
  // The result depends on these running in the order listed. The skill s-c must exist before its
  // files can refer to it, and the files of the skill named a are deleted before new.md is added,
  // so new.md survives. The third file statement hits the existing key s-d with SKILL.md and
  // replaces that row.
  const std::vector<Sql> undo = {
      journal_sql_new(
          "INSERT OR REPLACE INTO skills (local_id, root_id, name, identity, bundle_hash, origin, "
          "cloud_skill_id, created_at, updated_at)\n"
          "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          {text("s-c"), text("root"), text("c"), text("i-c"), json::Value(), text("adopted"),
           json::Value(), json::Value::integer(7), json::Value::integer(8)}),
      journal_sql_new(std::string(put_file),
                      {text("s-c"), text("SKILL.md"), text("f-c1"), json::Value::integer(0)}),
      journal_sql_new(std::string(put_file),
                      {text("s-c"), text("bin/go"), text("f-c2"), json::Value::integer(1)}),
      journal_sql_new(std::string(put_file),
                      {text("s-d"), text("SKILL.md"), text("f-d3"), json::Value::integer(1)}),
      journal_sql_new("DELETE FROM skill_files WHERE local_id = ?1", {text("s-b")}),
      journal_sql_new(
          "DELETE FROM skill_files WHERE local_id IN (SELECT s.local_id FROM skills s JOIN roots r "
          "USING (root_id) WHERE r.path = ?1 AND s.name = ?2)",
          {text("/lib"), text("a")}),
      journal_sql_new(
          "INSERT INTO skill_files (local_id, path, identity, executable) VALUES (?1, ?2, ?3, ?4)",
          {text("s-a"), text("new.md"), text("f-a3"), json::Value::integer(1)}),
  };
  JournalRecord journal;
  journal.id = "j-1";
  journal.title = "remove c";
  journal.steps.push_back(step::Db{undo});
  auto document = journal_record_to_json(journal);
  ASSERT_TRUE(document) << document.error();
  {
    RawDb raw(db);
    raw.exec(std::string(kSchema19Skills));
    // The JSON is pasted into a quoted SQL literal, so the title, the statements and the values of
    // the journal must not contain a single quote.
    raw.exec("INSERT INTO file_journals VALUES ('j-1', 'remove c', '" + *document + "', 9)");
  }
  const auto before = skills_and_files(db);
  auto engine = engine_state_open(dir);
  ASSERT_TRUE(engine) << engine.error();
  // Opening the engine migrates the database but leaves the stored journal alone, so the rows
  // still match. The replay happens in journals_undo_all below.
  EXPECT_EQ(skills_and_files(db), before);
  {
    RawDb raw(db, true);
    EXPECT_EQ(raw.one("PRAGMA quick_check"), "ok");
    // The numbers follow the order of recording: s-b was first and gets 1, although s-a sorts
    // before it.
    EXPECT_EQ(raw.rows("SELECT local_id, ordinal FROM skills ORDER BY ordinal"),
              (std::vector<std::vector<std::string>>{{"s-b", "1"}, {"s-a", "2"}, {"s-d", "3"}}));
  }
  auto undone = journals_undo_all(*engine);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(undone->size(), 1u);
  RawDb raw(db, true);
  // Trace of the replay: s-b lost its file, s-a has only new.md, s-d has the replaced SKILL.md
  // beside its untouched note, and s-c was put back with the next ordinal, 4. Within a skill the
  // paths sort by byte value, so SKILL.md comes before bin/go.
  EXPECT_EQ(raw.rows("SELECT s.local_id, s.ordinal, f.path, f.identity, f.executable FROM "
                     "skill_file_records f JOIN skills s ON s.ordinal = f.skill_ordinal"),
            (std::vector<std::vector<std::string>>{{"s-a", "2", "new.md", "f-a3", "1"},
                                                   {"s-d", "3", "SKILL.md", "f-d3", "1"},
                                                   {"s-d", "3", "notes/x.md", "f-d2", "0"},
                                                   {"s-c", "4", "SKILL.md", "f-c1", "0"},
                                                   {"s-c", "4", "bin/go", "f-c2", "1"}}));
  // A journal that has been undone is removed, so a later start does not apply it again.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM file_journals"), "0");
}

// A database that schema 19 left keeps every event, named by its operation's ordinal alone, and
// the foreign key now holds an event to an operation by that ordinal.
TEST(MigrationTest, ADatabaseOfSchema19KeepsEveryEventUnderItsOperationsOrdinal) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, 19);
  // Both op_ordinal and ordinal exist at schema 19 as well as after the migration, so one query
  // reads either database. It takes the op_id from operations, because the events lose their own
  // copy of it.
  const std::string events =
      "SELECT o.op_id, e.seq, e.phase, IFNULL(e.detail, '-'), e.at FROM operation_events e "
      "JOIN operations o ON o.ordinal = e.op_ordinal ORDER BY o.op_id, e.seq";
  {
    RawDb raw(db);
    // The operations are inserted without ordinals, yet the events refer to 1 and 2: they are
    // numbered as they are inserted, so o-b is 1 and o-a is 2.
    raw.exec(std::string(kOneReviewThenOperations) +
             "('o-b', 'r1', '/lib', '-', 'a', 'h1', 't1', 'complete', 1, 1), "
             "('o-a', 'r1', '/lib', '-', 'a', 'h1', 't2', 'staged', 2, 2);"
             "INSERT INTO operation_events (op_ordinal, seq, op_id, phase, detail, at) VALUES "
             "(1, 0, 'o-b', 'intent', NULL, 1), (1, 1, 'o-b', 'complete', 'strategy fresh', 3), "
             "(2, 0, 'o-a', 'intent', NULL, 2), (2, 1, 'o-a', 'staged', NULL, 2);");
  }
  const auto before = RawDb(db, true).rows(events);
  // The join silently drops an event whose ordinal matches no operation. Without this count, a
  // badly linked seed could compare equal before and after while holding nothing.
  ASSERT_EQ(before.size(), 4u);
  auto store = state_store_open(db);
  ASSERT_TRUE(store) << store.error();
  RawDb raw(db, true);
  EXPECT_EQ(raw.rows(events), before);
  EXPECT_EQ(raw.one("PRAGMA quick_check"), "ok");
  // Operations 1 and 2 exist and 3 does not, so the foreign key refuses the event.
  EXPECT_FALSE(
      store->execute("INSERT INTO operation_events (op_ordinal, seq, phase, detail, at) "
                     "VALUES (3, 0, 'intent', NULL, 4)"));
}

// A file row whose skill is gone (written past the foreign key) has no ordinal to take: the
// migration stops whole and the database stays at schema 19 with every row.
TEST(MigrationTest, AFileRowWithoutItsSkillKeepsTheDatabaseAtSchema19) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, 19);
  {
    RawDb raw(db);
    raw.exec(std::string(kSchema19Skills));
    raw.exec("INSERT INTO skill_files VALUES ('s-gone', 'SKILL.md', 'f-g', 0)");
  }
  const auto before = skills_and_files(db);
  auto store = state_store_open(db);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), LibraryErrorKind::Internal);
  RawDb raw(db, true);
  EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'schema_version'"), "19");
  // At schema 23 this name belongs to a view. Finding a table shows that the change of layout was
  // rolled back together with the version marker.
  EXPECT_EQ(raw.one("SELECT type FROM sqlite_master WHERE name = 'skill_files'"), "table");
  // Five rows from the seed and the one without a skill: the orphan is kept too and not dropped to
  // let the migration through.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM skill_files"), "6");
  EXPECT_EQ(skills_and_files(db).size(), before.size());
}

// A database's operations by ordinal, their events and their retained copies, each column as
// text.
std::vector<std::vector<std::string>> operations_events_retained(const std::filesystem::path& db) {
  // Reads the layout that schemas 20 and 23 have in common, so the same function gives the rows
  // before and after that migration. Ordinals are part of the result, which means a renumbered
  // operation would show as a difference.
  RawDb raw(db, true);
  auto rows = raw.rows(
      "SELECT ordinal, op_id, review_id, root_path, root_identity, name, bundle_hash, "
      "IFNULL(prior_digest, '-'), IFNULL(prior_identity, '-'), txn, phase, IFNULL(detail, '-'), "
      "created_at, updated_at, IFNULL(strategy, '-') FROM operations ORDER BY ordinal");
  for (auto& event : raw.rows("SELECT o.op_id, e.seq, e.phase, IFNULL(e.detail, '-'), e.at FROM "
                              "operation_events e JOIN operations o ON o.ordinal = e.op_ordinal "
                              "ORDER BY e.op_ordinal, e.seq")) {
    rows.push_back(std::move(event));
  }
  for (auto& kept : raw.rows("SELECT op_id, location, digest, retained_at FROM retained ORDER BY "
                             "op_id")) {
    rows.push_back(std::move(kept));
  }
  return rows;
}

// A database that schema 20 left keeps every operation under the ordinal it had, now its rowid,
// with its events and retained copies; a new operation takes the next number with no trigger;
// an entry stored as plain text still joins; and a journal stored by that program, which writes
// the partition's whole document, replays and drops the parts.
TEST(MigrationTest, ADatabaseOfSchema20KeepsEveryOperationAndReplaysItsStoredJournal) {
  TempDir tmp;
  const auto dir = tmp / "state";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const auto db = dir / "state.sqlite3";
  build_old_database(db, 20);
  namespace json = contracts::json;
  const auto text = [](std::string_view value) { return json::Value::string(std::string(value)); };
  // This is the document that results when the entry s1, stored on its own, is put back into the
  // stored head. The journal below writes the same text as one piece.
  const std::string whole = R"({"cloud":{"s1":{}},"mappings":{}})";
  JournalRecord journal;
  journal.id = "j-1";
  journal.title = "save the partition";
  // This statement sets the whole document but says nothing of the parts column or the entries
  // table, which is what makes its replay on the new schema worth checking.
  journal.steps.push_back(step::Db{{journal_sql_new(
      "UPDATE sync_partitions SET document = CAST(?2 AS BLOB), updated_at = ?3 WHERE account_id "
      "= ?1",
      {text("acc"), text(whole), json::Value::integer(9)})}});
  auto document = journal_record_to_json(journal);
  ASSERT_TRUE(document) << document.error();
  {
    RawDb raw(db);
    // The head of the partition has an empty cloud member, and the content of that member is a
    // separate entry row. The entry is inserted with the four columns of schema 20, before the
    // packing column existed.
    raw.exec(std::string(kOneReviewThenOperations) +
             "('o-b', 'r1', '/lib', '-', 'a', 'h1', 't1', 'complete', 1, 3), "
             "('o-a', 'r1', '/lib', '-', 'a', 'h1', 't2', 'swapped', 2, 2), "
             "('o-c', 'r1', '/lib', '-', 'a', 'h1', 't3', 'intent', 3, 3);"
             "UPDATE operations SET prior_digest = 'd0', prior_identity = 'p0', strategy = "
             "'exchange', detail = 'strategy exchange' WHERE op_id = 'o-a';"
             "INSERT INTO operation_events VALUES (1, 0, 'intent', NULL, 1), "
             "(1, 1, 'complete', 'strategy fresh', 3), (2, 0, 'intent', NULL, 2), "
             "(2, 1, 'swapped', 'strategy exchange', 2), (3, 0, 'intent', NULL, 3);"
             "INSERT INTO retained VALUES ('o-b', '/lib/.kept-a', 'd1', 4);"
             "INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at, "
             "parts) VALUES ('acc', 'dev', 'https://kestrom.example', "
             "CAST('{\"cloud\":{},\"mappings\":{}}' AS BLOB), 1, 5);"
             "INSERT INTO sync_partition_entries VALUES ('acc', 'cloud', 's1', "
             "CAST('\"s1\":{}' AS BLOB));");
    raw.exec("INSERT INTO file_journals VALUES ('j-1', 'save the partition', '" + *document +
             "', 9)");
  }
  const auto before = operations_events_retained(db);
  // Three operations, five events and one retained copy make nine rows.
  ASSERT_EQ(before.size(), 9u);
  auto engine = engine_state_open(dir);
  ASSERT_TRUE(engine) << engine.error();
  StateStore& store = engine->store();
  EXPECT_EQ(operations_events_retained(db), before);
  {
    RawDb raw(db, true);
    EXPECT_EQ(raw.one("PRAGMA quick_check"), "ok");
    // IS NOT also counts a null as different, so zero means that each ordinal equals its rowid.
    // New rows are then numbered by SQLite itself, which is why the table can do without a
    // trigger.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM operations WHERE rowid IS NOT ordinal"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'operations' AND "
                      "type = 'trigger'"),
              "0");
  }
  auto joined = partition_document_read(store, "acc");
  // Two things are checked: that the read succeeded, and that it found a document for the account.
  ASSERT_TRUE(joined && *joined) << joined.error();
  EXPECT_EQ(**joined, whole);

  auto undone = journals_undo_all(*engine);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(undone->size(), 1u);
  {
    RawDb raw(db, true);
    // After the replay the document holds the full text and parts is 0. The entry rows must go as
    // well, as checked below, or the content of s1 would exist in two places.
    EXPECT_EQ(raw.one("SELECT CAST(document AS TEXT) || ' ' || parts FROM sync_partitions"),
              whole + " 0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sync_partition_entries"), "0");
  }
  ASSERT_TRUE(store.execute(
      "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, bundle_hash, "
      "txn, phase, created_at, updated_at) VALUES ('o-d', 'r1', '/lib', '-', 'a', 'h1', 't4', "
      "'intent', 4, 4)"));
  // The three migrated operations hold 1 to 3, so the new one gets 4 without naming an ordinal.
  EXPECT_EQ(RawDb(db, true).one("SELECT ordinal FROM operations WHERE op_id = 'o-d'"), "4");
  // The keys still hold events and retained copies to their operations.
  EXPECT_FALSE(store.execute("INSERT INTO operation_events VALUES (9, 0, 'intent', NULL, 4)"));
  EXPECT_FALSE(store.execute("INSERT INTO retained VALUES ('o-none', '/lib/.kept-b', 'd2', 4)"));
}

// The migration from `seed` killed at random moments in 16 children: every reopen finds what
// `rows_of` read from `seed`, migrated or not yet, and the database at the current schema.
template <typename RowsOf>
void migration_killed_at_random_keeps_rows(const TempDir& tmp, const std::filesystem::path& seed,
                                           std::uint32_t rng_seed, RowsOf rows_of) {
  // The expected rows are read at the seed's schema and compared with rows read after the
  // migration, so rows_of may use only names and orders that give the same result on both.
  const auto expected = rows_of(seed);
  const auto whole = store_open_span(seed, tmp / "whole");
  // The fixed seed repeats the same sequence of random numbers on each run, although how far a
  // child has come when it is killed still depends on the machine.
  std::mt19937 rng(rng_seed);
  for (int run = 0; run < 16; ++run) {
    // Each run works in a folder of its own, so what one killed child leaves behind cannot affect
    // the next run.
    const auto dir = tmp / ("run" + std::to_string(run));
    store_open_killed_at_random(seed, dir, whole, rng);
    {
      // The reopen has to cope with whatever the killed child left: it migrates the database if
      // the change was not committed, and otherwise opens it as it is. The inner scope closes the
      // store before the rows are read.
      auto reopened = state_store_open(dir / "state.sqlite3");
      ASSERT_TRUE(reopened) << run << ": " << reopened.error();
    }
    EXPECT_EQ(rows_of(dir / "state.sqlite3"), expected) << run;
    RawDb raw(dir / "state.sqlite3", true);
    EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'schema_version'"), "23") << run;
    EXPECT_EQ(raw.one("PRAGMA quick_check"), "ok") << run;
  }
}

// The migration from schema 20 killed at random moments: every open after it finds the
// operations, events and retained copies of schema 20 as they were, migrated or not yet.
TEST(MigrationTest, AMigrationFromSchema20KilledAnywhereKeepsEveryOperation) {
  TempDir tmp;
  const auto seed = tmp / "seed.sqlite3";
  build_old_database(seed, 20);
  {
    RawDb raw(seed);
    // Enough rows that the copies take a while: 4,000 operations of 7 events, a tenth retained.
    raw.exec(std::string(kOneReviewThenOperations) +
             "('first', 'r1', '/lib', '-', 'a', 'h1', 't', 'complete', 0, 0);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3999) "
             "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, "
             "bundle_hash, txn, phase, created_at, updated_at) SELECT "
             "lower(hex(randomblob(16))), 'r1', '/lib', 'fe00:ab46c2:1798485790.394868042:-', "
             "'skill-' || i, 'h1', '.kestrom-txn-' || i, 'complete', i, i FROM n;"
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
             "INSERT INTO operation_events SELECT o.ordinal, n.i, 'staged', "
             "CASE n.i WHEN 3 THEN 'strategy fresh' END, o.created_at FROM operations o, n;"
             "INSERT INTO retained SELECT op_id, '/lib/.kept-' || ordinal, 'd' || ordinal, "
             "ordinal FROM operations WHERE ordinal % 10 = 0;");
    // Moves the content of the write-ahead log into the main file and empties the log, so the seed
    // is complete in a single file and a copy of that file misses nothing.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // One operation named first and 3,999 generated ones make 4,000. Each adds its own row and 7
  // events, which gives 32,000, and the ordinals divisible by 10 add 400 retained rows, 32,400 in
  // all.
  ASSERT_EQ(operations_events_retained(seed).size(), 4000u * 8 + 400);
  migration_killed_at_random_keeps_rows(tmp, seed, 20261229, [](const std::filesystem::path& db) {
    return operations_events_retained(db);
  });
}

// The migration from schema 19 killed at random moments: every open after it finds the skills and
// files of schema 19 as they were, migrated or not yet.
TEST(MigrationTest, AMigrationKilledAnywhereKeepsEverySkillFile) {
  TempDir tmp;
  const auto seed = tmp / "seed.sqlite3";
  build_old_database(seed, 19);
  {
    RawDb raw(seed);
    // Enough rows that the copies take a while: 2,000 skills of 10 files.
    raw.exec(
        "INSERT INTO roots (root_id, path, identity, bound_at) VALUES ('root', '/lib', '-', 1);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO skills (local_id, root_id, name, identity, origin, created_at, updated_at) "
        "SELECT lower(hex(randomblob(16))), 'root', 'skill-' || i, 'i', 'adopted', i, i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
        "INSERT INTO skill_files SELECT s.local_id, 'part/file' || n.i || '.md', "
        "'fe00:' || hex(s.rowid * 10 + n.i) || ':1798473794.504475871:-', n.i % 2 "
        "FROM skills s, n;");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // 2,000 skill rows and 10 file rows for each of them.
  ASSERT_EQ(skills_and_files(seed).size(), 22000u);
  migration_killed_at_random_keeps_rows(
      tmp, seed, 20261228, [](const std::filesystem::path& db) { return skills_and_files(db); });
}

// The fingerprint reads a table without rowids in the order of its key, so the same rows give
// the same fingerprint whatever order they were written in.
TEST(WholeSetupTest, TheFingerprintReadsATableWithoutRowidsByItsKey) {
  const std::string_view tables[] = {"skill_file_records", "skills", "roots"};
  // Each call builds a new database with fixed ids and times, so two fingerprints can differ only
  // through the file rows or the order in which they were written.
  const auto fingerprint_of = [&](const std::vector<std::string>& files) {
    TempDir tmp;
    auto store = state_store_open(tmp / "state.sqlite3");
    // EXPECT is used in this lambda because the ASSERT macros return without a value, which a
    // function returning a string does not allow.
    EXPECT_TRUE(store) << store.error();
    EXPECT_TRUE(store->execute_script(
        "INSERT INTO roots (root_id, path, identity, bound_at) VALUES ('root', '/lib', '-', 1);"
        "INSERT INTO skills (local_id, root_id, name, identity, origin, created_at, updated_at) "
        "VALUES ('s', 'root', 'a', '-', 'adopted', 1, 1);"));
    for (const std::string& file : files) {
      // The rows are written through the view skill_files and stored in skill_file_records, the
      // table that the fingerprint reads.
      EXPECT_TRUE(store->execute("INSERT INTO skill_files VALUES ('s', ?1, 'i', 0)", {file}));
    }
    auto fingerprint = state_tables_fingerprint(*store, tables);
    EXPECT_TRUE(fingerprint) << fingerprint.error();
    return fingerprint.value_or("");
  };
  const std::string in_order = fingerprint_of({"SKILL.md", "a.md", "b.md"});
  EXPECT_EQ(fingerprint_of({"b.md", "SKILL.md", "a.md"}), in_order);
  // The counterpart to the equality above: leaving out a row has to change the fingerprint, so a
  // constant result would not pass.
  EXPECT_NE(fingerprint_of({"SKILL.md", "a.md"}), in_order);
}

// A new database is made with 1 KiB pages; one made before keeps its 4 KiB pages, and so does the
// backup its migration copies. The log's checkpoint threshold is 32 MiB in each one's pages.
TEST(StateStoreOpenTest, OnlyANewDatabaseTakesSmallPages) {
  TempDir tmp;
  const auto fresh = tmp / "fresh.sqlite3";
  const auto old = tmp / "state.sqlite3";
  build_old_database(old, 3);
  { EXPECT_EQ(RawDb(old, true).one("PRAGMA page_size"), "4096"); }
  // The page counts both come to 32 MiB: 32768 pages of 1024 bytes and 8192 pages of 4096 bytes
  // are each 33,554,432 bytes. A fixed page count would let the log grow to a different size in
  // each database.
  const struct {
    std::filesystem::path db;
    const char* page_size;
    std::int64_t checkpoint_pages;
  } cases[] = {{fresh, "1024", 32768}, {old, "4096", 8192}};
  for (const auto& c : cases) {
    {
      auto store = state_store_open(c.db);
      ASSERT_TRUE(store) << store.error();
      // This threshold is a setting of the connection and is not kept in the file, so it has to be
      // asked of the store itself. The page size belongs to the file and can be read later over
      // another connection.
      auto checkpoint = store->query_row("PRAGMA wal_autocheckpoint");
      ASSERT_TRUE(checkpoint && *checkpoint);
      EXPECT_EQ((**checkpoint)[0].integer(), c.checkpoint_pages) << c.db;
    }
    EXPECT_EQ(RawDb(c.db, true).one("PRAGMA page_size"), c.page_size) << c.db;
  }
  const auto backups = backups_in(tmp / "migration-backups");
  // Both databases lie in the same folder, and the single backup belongs to the old one; creating
  // the new database added none.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(RawDb(backups[0] / "state.sqlite3", true).one("PRAGMA page_size"), "4096");
}

TEST(MigrationTest, ACurrentDatabaseIsNeitherCopiedNorChanged) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  { ASSERT_TRUE(state_store_open(db)); }
  {
    RawDb raw(db);
    raw.exec("INSERT INTO settings VALUES ('k', 'true', 5)");
  }
  auto store = state_store_open(db);
  ASSERT_TRUE(store) << store.error();
  // The second open found the current schema, so it had nothing to migrate and made no copy.
  EXPECT_FALSE(std::filesystem::exists(tmp / "migration-backups"));
  auto row = store->query_row("SELECT value FROM settings WHERE key = 'k'");
  EXPECT_EQ((*row)->text(0).value(), "true");
}

TEST(MigrationTest, Version1InstallationsBecomeRootsAndSkills) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  {
    RawDb raw(db);
    // Only script 1 is run, without the steps of build_old_database, because the installations
    // table has to be there with rows in it when the migration starts.
    raw.exec(std::string(state_schema_script(1)));
    raw.exec(R"sql(
      INSERT INTO meta VALUES ('schema_version', '1'), ('min_writer_version', '1');
      INSERT INTO snapshots VALUES ('h1', x'7b7d', 1), ('h2', x'7b7d', 1);
      INSERT INTO installations VALUES ('id-r', 'alpha', '/lib', 'h1', NULL, 100);
      INSERT INTO installations VALUES ('id-r', 'beta', '/lib', 'h2', NULL, 200);
      INSERT INTO installations VALUES ('id-s', 'gamma', '/other', 'h1', NULL, 300);
    )sql");
  }
  auto store = state_store_open(db);
  ASSERT_TRUE(store) << store.error();
  RawDb raw(db, true);
  // The two installations under /lib share a root identity and become one root, bound at 100, the
  // earlier of their times 100 and 200. The one under /other gets a root of its own.
  EXPECT_EQ(raw.rows("SELECT path, identity, bound_at, kind FROM roots ORDER BY path"),
            (std::vector<std::vector<std::string>>{{"/lib", "id-r", "100", "library"},
                                                   {"/other", "id-s", "300", "library"}}));
  // Each skill takes its name, bundle hash and time from its installation, and that time fills
  // both created_at and updated_at. The identity kept for the installation was that of the root,
  // so the skill itself starts with "-".
  EXPECT_EQ(raw.rows("SELECT r.path, s.name, s.identity, s.bundle_hash, s.origin, s.created_at, "
                     "s.updated_at, s.cloud_skill_id FROM skills s JOIN roots r USING (root_id) "
                     "ORDER BY s.name"),
            (std::vector<std::vector<std::string>>{
                {"/lib", "alpha", "-", "h1", "installed", "100", "100", "NULL"},
                {"/lib", "beta", "-", "h2", "installed", "200", "200", "NULL"},
                {"/other", "gamma", "-", "h1", "installed", "300", "300", "NULL"}}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'installations'"), "0");
  // The old rows had no id for a skill, so the migration has to make one up for each, and no two
  // may be equal.
  EXPECT_EQ(raw.one("SELECT COUNT(DISTINCT local_id) FROM skills"), "3");
}

TEST(MigrationTest, AFailingDataStepRollsTheWholeMigrationBack) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  {
    RawDb raw(db);
    raw.exec(std::string(state_schema_script(1)));
    // Two installations of one name under one root path (under two root witnesses): the second
    // cannot become a skill of the same root.
    raw.exec(R"sql(
      INSERT INTO meta VALUES ('schema_version', '1'), ('min_writer_version', '1');
      INSERT INTO snapshots VALUES ('h1', x'7b7d', 1);
      INSERT INTO installations VALUES ('id-a', 'alpha', '/lib', 'h1', NULL, 100);
      INSERT INTO installations VALUES ('id-b', 'alpha', '/lib', 'h1', NULL, 200);
    )sql");
  }
  auto store = state_store_open(db);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), LibraryErrorKind::Internal);
  EXPECT_EQ(store.error().message().rfind("state database: ", 0), 0u) << store.error();
  RawDb raw(db, true);
  EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM installations"), "2");
  // Creating a table is part of a transaction in SQLite, so the tables that earlier steps of the
  // same run had added are gone again, along with the new version marker.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('roots', 'settings')"), "0");
  EXPECT_EQ(backups_in(tmp / "migration-backups").size(), 1u);  // the copy stays
}

TEST(MigrationTest, Version11MappingsBecomeSyncExclusions) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, 11);
  {
    RawDb raw(db);
    raw.exec(R"sql(
      INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES ('acct', 'dev', 'https://svc', CAST('{"schema":3,
        "mappings":{"s3":{"status":"stopped","enabled":true},
                    "s1":{"status":"stopped","enabled":false},
                    "s2":{"status":"removedLocally","enabled":false},
                    "s4":{"status":"synced","enabled":false}}}' AS BLOB), 1);
      INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES ('other', 'dev', 'https://svc', CAST('{"mappings":[]}' AS BLOB), 1);
    )sql");
  }
  auto store = state_store_open(db);
  ASSERT_TRUE(store) << store.error();
  RawDb raw(db, true);
  // A mapping becomes an exclusion when it is disabled and either stopped or removed locally. That
  // holds for s1 and s2. The mapping s3 is stopped but enabled, and s4 is disabled but synced, so
  // neither gives a row. The other account's mappings are an array and not an object, which yields
  // nothing and is no error.
  EXPECT_EQ(raw.rows("SELECT issuer, account_id, group_id, skill_id, reason FROM sync_exclusions "
                     "ORDER BY skill_id"),
            (std::vector<std::vector<std::string>>{{"https://svc", "acct", "", "s1", "stopped"},
                                                   {"https://svc", "acct", "", "s2", "removed"}}));
}

TEST(MigrationTest, Version12GroupAgentsBecomeWholeGroupChoices) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, 12);
  {
    RawDb raw(db);
    raw.exec(R"sql(
      INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES ('acct', 'dev', 'https://svc', CAST('{"follows":{"groups":{
        "g1":{"agents":{"claude":true,"codex":false}},
        "g2":{"agents":{"claude":true}},
        "g3":{"agents":{"claude":"yes","codex":true}}}}}' AS BLOB), 1);
    )sql");
  }
  auto store = state_store_open(db);
  ASSERT_TRUE(store) << store.error();
  RawDb raw(db, true);
  // A group is carried over only when both agents are given as booleans. In g2 codex is missing
  // and in g3 claude is a string, so g1 alone gives a row. Its empty skill_id makes the choice one
  // for the whole group.
  EXPECT_EQ(
      raw.rows("SELECT issuer, account_id, group_id, skill_id, claude, codex, extra_agents "
               "FROM group_agent_choices"),
      (std::vector<std::vector<std::string>>{{"https://svc", "acct", "g1", "", "1", "0", "{}"}}));
}

TEST(MigrationTest, Version13WithExtraAgentsAlreadyPresentPassesVersion14) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, 13);
  {
    RawDb raw(db);
    // Adds the column ahead of the migration. SQLite refuses to add a column that already exists,
    // so the step of version 14 has to notice it and leave the stored value alone.
    raw.exec(
        "ALTER TABLE group_agent_choices ADD COLUMN extra_agents TEXT NOT NULL DEFAULT '{}';"
        "INSERT INTO group_agent_choices VALUES ('i', 'a', 'g', '', 1, 1, 0, '{\"pi\":true}')");
  }
  auto store = state_store_open(db);
  ASSERT_TRUE(store) << store.error();
  auto row = store->query_row("SELECT extra_agents FROM group_agent_choices");
  EXPECT_EQ((*row)->text(0).value(), "{\"pi\":true}");
}

TEST(MigrationTest, AnUnreadablePartitionStopsTheMigrationAndKeepsVersion11) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  build_old_database(db, 11);
  {
    RawDb raw(db);
    // The first document parses and would yield an exclusion; the second does not parse.
    raw.exec(R"sql(
      INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES ('a1', 'dev', 'https://svc',
        CAST('{"mappings":{"s1":{"status":"stopped","enabled":false}}}' AS BLOB), 1);
      INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES ('a2', 'dev', 'https://svc', CAST('{"mappings": ' AS BLOB), 1);
    )sql");
  }
  auto store = state_store_open(db);
  ASSERT_FALSE(store);
  // A document that cannot be read is reported as needing recovery, unlike the constraint failure
  // in the earlier rollback test, which comes back as an internal error.
  EXPECT_EQ(store.error().kind(), LibraryErrorKind::RecoveryRequired);
  EXPECT_EQ(store.error().display().rfind("recovery required: sync state cannot be read: ", 0), 0u)
      << store.error();
  RawDb raw(db, true);
  EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'schema_version'"), "11");
  // The table belongs to version 12, so its absence shows that neither it nor the exclusion from
  // the first, readable document was committed.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_exclusions'"), "0");
}

TEST(MigrationTest, PartitionDocumentsMustBeOneJsonValue) {
  const struct {
    const char* document;
    bool parses;
  } cases[] = {
      {"", false},
      {"{} \t\r\n", true},
      {"{} x", false},
      {"{\"schema\":3}", true},  // no mappings, no follows: nothing to carry, no error
      {"[1,2]", true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto db = tmp / "state.sqlite3";
    build_old_database(db, 11);
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(raw,
                         "INSERT INTO sync_partitions (account_id, device_id, issuer, document, "
                         "updated_at) VALUES ('a', 'd', 'i', ?1, 0)",
                         -1, &stmt, nullptr);
      // Binding passes the document as bytes, so it needs no SQL quoting. The pointer for the
      // empty document is not null, so SQLite stores a blob of length zero and not a NULL.
      // SQLITE_TRANSIENT makes SQLite take its own copy.
      sqlite3_bind_blob(stmt, 1, c.document, static_cast<int>(std::strlen(c.document)),
                        SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_finalize(stmt);
      sqlite3_close(raw);
    }
    auto store = state_store_open(db);
    EXPECT_EQ(store.has_value(), c.parses) << c.document;
    // Both conditions are needed: if the store opened against expectation, the line above has
    // already reported it and there is no error to look at.
    if (!c.parses && !store) {
      // The same text goes through the JSON reader directly, so the test asks for that reader's
      // message within the store's own without spelling out its wording.
      auto reader = contracts::json::value_from_json(c.document);
      ASSERT_FALSE(reader);
      EXPECT_EQ(store.error().display(),
                "recovery required: sync state cannot be read: " + reader.error().display());
      EXPECT_EQ(RawDb(db, true).one("SELECT value FROM meta WHERE key = 'schema_version'"), "11");
    }
  }
}

TEST(MigrationTest, ADatabaseOfANewerWriterIsRefused) {
  struct Case {
    const char* schema;
    const char* min_writer;
    const char* message;
  };
  // Either marker above 23 is enough for a refusal. The first case fails on the minimum writer
  // alone. The last one fails on the schema alone, even though its minimum writer is 23. The
  // message names the stored schema in each case, not the minimum writer.
  const Case cases[] = {
      {"23", "24", "state schema 23 needs a newer kestrom (this binary writes schema 23)"},
      {"24", "24", "state schema 24 needs a newer kestrom (this binary writes schema 23)"},
      {"25", "23", "state schema 25 needs a newer kestrom (this binary writes schema 23)"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const auto db = tmp / "state.sqlite3";
    { ASSERT_TRUE(state_store_open(db)); }
    {
      RawDb raw(db);
      raw.exec(std::string("UPDATE meta SET value = '") + c.schema +
               "' WHERE key = 'schema_version'");
      raw.exec(std::string("UPDATE meta SET value = '") + c.min_writer +
               "' WHERE key = 'min_writer_version'");
    }
    auto store = state_store_open(db);
    ASSERT_FALSE(store) << c.schema;
    EXPECT_EQ(store.error().kind(), LibraryErrorKind::IncompatibleState);
    EXPECT_EQ(store.error().display(), std::string("incompatible state: ") + c.message);
    RawDb raw(db, true);
    // A refused database must be left as it was, with the newer version still in place for the
    // program that wrote it.
    EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'schema_version'"), c.schema);
  }
}

TEST(MigrationTest, StoredSchemaVersionsThatCannotBeRead) {
  struct Case {
    const char* stored;  // nullptr: no schema_version row
    LibraryErrorKind kind;
    const char* display_prefix;
  };
  // These are a text without digits, a sign alone, a number too large for 64 bits, a negative
  // number and a missing row. The marker parser accepts -2 as a number, so the store has to check
  // the range separately. The missing row is a failed read and not a bad value, which is why its
  // kind differs.
  const Case cases[] = {
      {"abc", LibraryErrorKind::RecoveryRequired,
       "recovery required: The database schema cannot be read."},
      {"+", LibraryErrorKind::RecoveryRequired,
       "recovery required: The database schema cannot be read."},
      {"99999999999999999999", LibraryErrorKind::RecoveryRequired,
       "recovery required: The database schema cannot be read."},
      // A negative version must not open as current.
      {"-2", LibraryErrorKind::RecoveryRequired,
       "recovery required: The database schema cannot be read."},
      {nullptr, LibraryErrorKind::Internal, "internal error: state database: "},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const auto db = tmp / "state.sqlite3";
    { ASSERT_TRUE(state_store_open(db)); }
    {
      RawDb raw(db);
      if (c.stored == nullptr) {
        raw.exec("DELETE FROM meta WHERE key = 'schema_version'");
      } else {
        raw.exec(std::string("UPDATE meta SET value = '") + c.stored +
                 "' WHERE key = 'schema_version'");
      }
    }
    auto store = state_store_open(db);
    ASSERT_FALSE(store) << (c.stored ? c.stored : "(none)");
    EXPECT_EQ(store.error().kind(), c.kind);
    EXPECT_EQ(store.error().display().rfind(c.display_prefix, 0), 0u) << store.error();
    // The version is read before a backup is considered, so a marker that cannot be used leaves no
    // copy behind.
    EXPECT_FALSE(std::filesystem::exists(tmp / "migration-backups"));
  }
}

TEST(MigrationTest, MarkerTextsParseAsSigned64BitDecimals) {
  EXPECT_EQ(schema_marker_parse("16"), 16);
  EXPECT_EQ(schema_marker_parse("+7"), 7);
  EXPECT_EQ(schema_marker_parse("-2"), -2);
  EXPECT_EQ(schema_marker_parse("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(schema_marker_parse("-9223372036854775808"), INT64_MIN);
  // The whole text has to be a decimal number: spaces on either side, a fraction, a hexadecimal
  // prefix and a sign alone are refused. The value 9223372036854775808 is one above the largest
  // signed 64-bit number and is refused instead of wrapping around.
  for (const char* bad : {"", "+", "-", "abc", "1 ", " 1", "1.0", "9223372036854775808", "0x10"}) {
    EXPECT_EQ(schema_marker_parse(bad), std::nullopt) << bad;
  }
}

TEST(StateStoreOpenTest, ADamagedDatabaseNeedsRecovery) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  {
    RawDb raw(db);
    // The page size is set before the first table is created, since it is fixed once the file has
    // content. The 2,000 rows of 200 characters spread the table over many pages, and the scope
    // closes the connection before the file is changed from outside.
    raw.exec(
        "PRAGMA page_size = 4096; CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT i, printf('%0200d', i) FROM n;");
  }
  {
    // Overwrite an interior page of the table's b-tree with noise.
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    // The offset is 12,296, eight bytes into the fourth page. The 2,000 bytes end at 14,296,
    // before the page does at 16,384, and the first page with the file header stays intact, so
    // SQLite still recognizes the file as a database.
    file.seekp(4096 * 3 + 8);
    const std::string noise(2000, '\x5a');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  auto store = state_store_open(db);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), LibraryErrorKind::RecoveryRequired) << store.error();
  EXPECT_EQ(store.error().display().rfind(
                "recovery required: the state database failed its integrity check: ", 0),
            0u)
      << store.error();
}

TEST(BackupTest, ABackupLocationThatIsNoFolderStopsTheMigration) {
  // The backup location is once an ordinary file and once a link to a real folder. The link is
  // refused as well, although following it would lead to a directory.
  for (bool as_link : {false, true}) {
    TempDir tmp;
    const auto db = tmp / "state.sqlite3";
    build_old_database(db, 3);
    if (as_link) {
      std::filesystem::create_directories(tmp / "elsewhere");
      std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "migration-backups");
    } else {
      std::ofstream(tmp / "migration-backups") << "x";
    }
    auto store = state_store_open(db);
    ASSERT_FALSE(store);
    EXPECT_EQ(
        store.error().display(),
        "recovery required: The backup location is not a directory. No records were changed.");
    RawDb raw(db, true);
    EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'schema_version'"), "3");
    // In the link case nothing may have been written through the link. In the file case this
    // folder does not exist, and backups_in returns an empty list for it.
    EXPECT_TRUE(backups_in(tmp / "elsewhere").empty());
  }
}

TEST(BackupTest, EveryBackupGetsAFolderOfItsOwn) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  auto store = state_store_open(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->execute("INSERT INTO settings VALUES ('k', '1', 1)"));
  // Both calls get the same arguments, so the folder name must contain a part that differs from
  // one call to the next, or the second copy would land on the first.
  auto first = state_store_backup(*store, db, kResetBackupsFolder, kResetBackupStem);
  auto second = state_store_backup(*store, db, kResetBackupsFolder, kResetBackupStem);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->parent_path(), second->parent_path());
  // The layout is the folder of the database, then reset-backups, then a folder starting with
  // local-setup-, and in it a copy under the name of the database.
  EXPECT_EQ(first->parent_path().parent_path(), tmp / "reset-backups");
  EXPECT_EQ(first->filename(), "state.sqlite3");
  EXPECT_EQ(first->parent_path().filename().string().rfind("local-setup-", 0), 0u);
  // The copy holds the same data as the database, so only its owner may read and write it.
  EXPECT_EQ(testing::mode_of(*first), 0600);
  RawDb copy(*second, true);
  EXPECT_EQ(copy.one("SELECT value FROM settings WHERE key = 'k'"), "1");

  // A bare file name has an empty parent path, so there is no folder to put the backups beside.
  // The call refuses this as invalid input and does not fall back to the working directory.
  auto no_folder = state_store_backup(*store, "state.sqlite3", kResetBackupsFolder, "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().display(), "invalid input: The database path has no folder.");
}

}  // namespace
}  // namespace kestrom::core
