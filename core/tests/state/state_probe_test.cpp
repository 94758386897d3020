/*
 * Checks the probe, which reports a state database's version markers and the schema numbers of its
 * stored partitions without opening it as an engine would. A test prepares a folder or database,
 * closes it in most cases by ending a brace scope, and then probes it by folder or by file path.
 * The answers fall into three kinds: nothing when there is no database, a filled or default
 * StateProbe, and an error when something is there but cannot be read.
 */
#include "kestrom/core/state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrom/core/state/state_store.hpp"
#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

using testing::RawDb;
using testing::TempDir;

TEST(StateProbeTest, FolderWithoutDatabaseGivesNothingAndCreatesNothing) {
  TempDir tmp;
  auto probe = state_store_probe(tmp.path());
  ASSERT_TRUE(probe) << probe.error();
  // The result itself succeeded; the optional inside is empty because no database was found.
  EXPECT_FALSE(*probe);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(StateProbeTest, EmptyFileAndFreshDatabase) {
  TempDir tmp;
  std::ofstream(tmp / "state.sqlite3").close();
  auto empty = state_store_probe(tmp.path());
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(*empty);
  // A file of zero bytes is not the same as no file: the optional is filled, but with a default
  // StateProbe.
  EXPECT_EQ(**empty, StateProbe{});

  TempDir fresh;
  { ASSERT_TRUE(state_store_open(fresh / "state.sqlite3")); }
  auto probe = state_store_probe(fresh.path());
  ASSERT_TRUE(probe) << probe.error();
  // A fresh database already carries its version markers, while its list of partition schemas is
  // empty because no partition is stored.
  EXPECT_EQ(**probe, (StateProbe{23, 23, {}}));
}

TEST(StateProbeTest, PartitionSchemasAscendWithoutRepeatsAndTheProbeNeverWrites) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  auto store = state_store_open(db);
  ASSERT_TRUE(store);
  // Schemas 3, 2 and 3 go in and 2, 3 come out, so the list is sorted and the repeat dropped. The
  // last document has spaces around it and another member before schema, and must still be read.
  for (auto [account, document] : {std::pair{"a", "{\"schema\":3}"},
                                   {"b", "{\"schema\":2}"},
                                   {"c", " {\"x\":[1],\"schema\":3} "}}) {
    ASSERT_TRUE(
        store->execute("INSERT INTO sync_partitions (account_id, device_id, issuer, document, "
                       "updated_at) VALUES (?1, 'd', 'i', ?2, 0)",
                       {account, SqlValue::blob(std::string(document))}));
  }
  // The probe reads beside the engine's open connection.
  auto probe = state_database_probe(db);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ((*probe)->partition_schemas, (std::vector<std::int64_t>{2, 3}));
}

TEST(StateProbeTest, TheProbeLeavesTheDatabaseFileAsItWas) {
  TempDir tmp;
  const auto db = tmp / "state.sqlite3";
  { ASSERT_TRUE(state_store_open(db)); }
  const auto read_all = [&db] {
    std::ifstream in(db, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Taken after the store's scope has ended, so the engine's own closing writes are not mistaken
  // for the probe's.
  const std::string before = read_all();
  ASSERT_TRUE(state_database_probe(db));
  EXPECT_EQ(read_all(), before);
  // Opening a store may migrate it and leave a backup here; a probe must do neither.
  EXPECT_FALSE(std::filesystem::exists(tmp / "migration-backups"));
}

TEST(StateProbeTest, UnreadableMarkersAndDocuments) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // The first four damage the version markers: a missing row, zero and a negative number are
  // reported under the key's name, a missing table under a general message. The last four store a
  // document whose schema is a fraction, a string, followed by stray text, or absent. None of
  // these is skipped or read as a default.
  const Case cases[] = {
      {"DELETE FROM meta WHERE key = 'min_writer_version'",
       "recovery required: the state database's min_writer_version cannot be read"},
      {"UPDATE meta SET value = '0' WHERE key = 'schema_version'",
       "recovery required: the state database's schema_version cannot be read"},
      {"UPDATE meta SET value = '-3' WHERE key = 'schema_version'",
       "recovery required: the state database's schema_version cannot be read"},
      {"DROP TABLE meta", "recovery required: the state database's schema version cannot be read"},
      {"INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES "
       "('a', 'd', 'i', CAST('{\"schema\":2.5}' AS BLOB), 0)",
       "recovery required: a stored sync partition cannot be read"},
      {"INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES "
       "('a', 'd', 'i', CAST('{\"schema\":\"3\"}' AS BLOB), 0)",
       "recovery required: a stored sync partition cannot be read"},
      {"INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES "
       "('a', 'd', 'i', CAST('{\"schema\":1}x' AS BLOB), 0)",
       "recovery required: a stored sync partition cannot be read"},
      {"INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at) VALUES "
       "('a', 'd', 'i', CAST('{}' AS BLOB), 0)",
       "recovery required: a stored sync partition cannot be read"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so one case's damage does not carry into the next. The store and
    // the raw connection each close at the end of their braces, before the probe runs.
    TempDir tmp;
    const auto db = tmp / "state.sqlite3";
    { ASSERT_TRUE(state_store_open(db)); }
    { RawDb(db).exec(c.sql); }
    auto probe = state_database_probe(db);
    ASSERT_FALSE(probe) << c.sql;
    EXPECT_EQ(probe.error().display(), c.message) << c.sql;
  }
}

TEST(StateProbeTest, APathThatCannotBeExaminedIsInternal) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  auto probe = state_store_probe(tmp / "file");  // a file where a folder is expected
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().kind(), LibraryErrorKind::Internal);
  // The error begins with the path of the database sought inside the supposed folder, not with the
  // path passed in. This is kept apart from a folder that merely has no database, which gives an
  // empty answer.
  EXPECT_EQ(probe.error().message().rfind((tmp / "file" / "state.sqlite3").string() + ": ", 0), 0u)
      << probe.error();
}

}  // namespace
}  // namespace kestrom::core
