// The row shapes of the sync tables read against a real state database, column by column.
#include "kestrom/core/sync/rows.hpp"

#include <gtest/gtest.h>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"
#include "state/state_test_support.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {
namespace {

using testing::TempDir;

// A list read with one optional column, as the library reads the skills of a root.
struct SkillOfRootRow {
  std::string local_id;
  std::string name;
  std::string identity;
  // The optional type is what allows NULL in this column. NULL in one of the plain string fields
  // fails the read.
  std::optional<std::string> bundle_hash;
};
// Values are matched to fields by position, as the queries below show by giving other column names
// or none. A SELECT must therefore keep the order listed here.
inline constexpr auto kSkillOfRootRow = sql_row_shape<SkillOfRootRow>(
    sql_column("local_id", &SkillOfRootRow::local_id), sql_column("name", &SkillOfRootRow::name),
    sql_column("identity", &SkillOfRootRow::identity),
    sql_column("bundle_hash", &SkillOfRootRow::bundle_hash));

class RowsTest : public ::testing::Test {
 protected:
  // A failed fatal assertion in SetUp makes GoogleTest skip the test body, so store() is not
  // reached with an empty state_.
  void SetUp() override {
    auto state = engine_state_open(tmp_ / "state");
    ASSERT_TRUE(state) << state.error();
    state_.emplace(std::move(*state));
  }
  StateStore& store() { return state_->store(); }

  // Declared before state_, so it is destroyed after it: the state is closed while its directory
  // object still exists.
  TempDir tmp_;
  std::optional<EngineState> state_;
};

TEST_F(RowsTest, ReadsTheStoredRowsOfTheRealTables) {
  // A table without rows is a successful read of an empty list and not an error.
  auto none = sql_rows_query(store(), detail::kPartitionIssuerRow,
                             "SELECT issuer, document FROM sync_partitions ORDER BY account_id");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // Row b goes in before row a, so finding a first below is the work of ORDER BY. The byte 0xff
  // cannot occur in valid UTF-8. Its escape ends at the brace because that is not a hex digit; a
  // digit or a letter from a to f there would be read as part of it.
  ASSERT_TRUE(
      store().execute("INSERT INTO sync_partitions (account_id, device_id, issuer, document, "
                      "updated_at) VALUES (?1, 'd', ?2, ?3, 0)",
                      {"b", "https://b", SqlValue::blob(std::string("{\"b\":\xff}"))}));
  ASSERT_TRUE(
      store().execute("INSERT INTO sync_partitions (account_id, device_id, issuer, document, "
                      "updated_at) VALUES (?1, 'd', ?2, ?3, 0)",
                      {"a", "https://a", SqlValue::blob(std::string("{}"))}));
  // Building the select list from the shape keeps names and order in step with the fields, so a
  // column added to the shape needs no edit here.
  auto partitions = sql_rows_query(store(), detail::kPartitionIssuerRow,
                                   "SELECT " + sql_columns_text(detail::kPartitionIssuerRow) +
                                       " FROM sync_partitions ORDER BY account_id");
  ASSERT_TRUE(partitions) << partitions.error();
  ASSERT_EQ(partitions->size(), 2u);
  EXPECT_EQ((*partitions)[0].issuer, "https://a");
  // Bytes stay bytes, valid UTF-8 or not.
  EXPECT_EQ((*partitions)[1].document.bytes, "{\"b\":\xff}");

  // A document that reaches the reader as TEXT is a type error, not bytes.
  auto text = sql_rows_query(store(), detail::kPartitionDocumentRow,
                             "SELECT CAST(document AS TEXT) AS document FROM sync_partitions");
  ASSERT_FALSE(text);
  // Columns are counted from 0 in these messages. The test looks for a part of the text, so
  // wording around it may change freely.
  EXPECT_NE(text.error().message().find("column 0 holds TEXT, not BLOB"), std::string::npos)
      << text.error().message();

  // The statement leaves out extra_agents, and the table supplies the empty JSON object that is
  // checked at the end.
  ASSERT_TRUE(store().execute(
      "INSERT INTO group_agent_choices (issuer, account_id, group_id, skill_id, claude, codex, "
      "created_at) VALUES ('i', 'a', 'g', 's', 1, 0, 0)"));
  auto choices =
      sql_rows_query(store(), detail::kGroupAgentChoiceRow,
                     "SELECT " + sql_columns_text(detail::kGroupAgentChoiceRow) +
                         " FROM group_agent_choices WHERE issuer = ?1 AND account_id = ?2",
                     {"i", "a"});
  ASSERT_TRUE(choices) << choices.error();
  ASSERT_EQ(choices->size(), 1u);
  EXPECT_TRUE((*choices)[0].claude);
  EXPECT_FALSE((*choices)[0].codex);
  EXPECT_EQ((*choices)[0].extra_agents, "{}");
}

// The storage class decides, with no conversion: each case is one row given as a VALUES list.
TEST_F(RowsTest, EachColumnShapeAcceptsOnlyItsStorageClass) {
  struct Case {
    const char* values;   // group_id, skill_id, claude, codex, extra_agents
    const char* failure;  // empty when the row reads
    bool claude;
  };
  // Any of the integers 2, -1 and 0 is accepted as a flag, and the nonzero ones read as true. The
  // text '1' and the real 1.0 are refused, although SQL could convert them. The third value fails
  // as column 2, counting from 0.
  const Case cases[] = {
      {"('g', 's', 2, 0, '{}')", "", true},
      {"('g', 's', -1, 0, '{}')", "", true},
      {"('g', 's', 0, 0, '{}')", "", false},
      {"('g', 's', '1', 0, '{}')", "column 2 holds TEXT, not INTEGER", false},
      {"('g', 's', 1.0, 0, '{}')", "column 2 holds REAL, not INTEGER", false},
      {"('g', 's', 1, 0, NULL)", "column 4 holds NULL, not TEXT", false},
      {"('g', 7, 1, 0, '{}')", "column 1 holds INTEGER, not TEXT", false},
      {"('g', x'73', 1, 0, '{}')", "column 1 holds BLOB, not TEXT", false},
  };
  for (const auto& c : cases) {
    // SQLite names the columns of a VALUES list column1, column2 and so on. These have no declared
    // type that could convert a value, so the literal's own storage class reaches the reader.
    auto rows = sql_rows_query(
        store(), detail::kGroupAgentChoiceRow,
        std::string("SELECT column1 AS group_id, column2 AS skill_id, column3 AS claude, column4 "
                    "AS codex, column5 AS extra_agents FROM (VALUES ") +
            c.values + ")");
    // An empty failure text marks a row that must read, so its first character is the terminator.
    if (*c.failure == '\0') {
      ASSERT_TRUE(rows) << c.values << ": " << rows.error();
      EXPECT_EQ(rows->at(0).claude, c.claude) << c.values;
    } else {
      ASSERT_FALSE(rows) << c.values;
      EXPECT_EQ(rows.error().kind(), LibraryErrorKind::Internal);
      EXPECT_NE(rows.error().message().find(c.failure), std::string::npos)
          << rows.error().message();
    }
  }

  auto skills = sql_rows_query(store(), kSkillOfRootRow,
                               "SELECT column1, column2, column3, column4 FROM (VALUES ('l1', "
                               "'alpha', 'id', NULL), ('l2', 'beta', 'id', 'h'))");
  ASSERT_TRUE(skills) << skills.error();
  // NULL becomes an absent value and not an empty string, while the second row shows that a text
  // in the same column still arrives.
  EXPECT_EQ((*skills)[0].bundle_hash, std::nullopt);
  EXPECT_EQ((*skills)[1].bundle_hash, "h");
  // The last column is NULL too but is allowed to be, so the error names column 1, the name.
  auto unnamed = sql_rows_query(store(), kSkillOfRootRow, "SELECT 'l1', NULL, 'id', NULL");
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().message().find("column 1 holds NULL, not TEXT"), std::string::npos);
}

TEST_F(RowsTest, OneBadRowFailsTheWholeReadWithNoRows) {
  // The bad value is third of five. The two good rows before it are not handed out, so a caller
  // does not have to deal with half a list.
  auto rows = sql_rows_query(store(), detail::kGroupInactiveRow,
                             "SELECT column1 AS group_id FROM (VALUES ('g1'), ('g2'), (3), "
                             "('g4'), ('g5'))");
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message().find("column 0 holds INTEGER, not TEXT"), std::string::npos)
      << rows.error().message();
}

TEST_F(RowsTest, SkillFileJsonKeepsTheFlagAsAnInteger) {
  auto row = store().query_row("SELECT 'SKILL.md' AS path, 'ino:7' AS identity, 1 AS executable");
  // Two layers are checked: the query may fail, and a successful query may find no row. That is
  // why the row is reached through a double dereference.
  ASSERT_TRUE(row && *row);
  auto file = skill_file_json(**row);
  ASSERT_TRUE(file) << file.error();
  // The flag is written as the number 1 and not as true, and the keys come in alphabetical order.
  // Both matter when the text is compared as a whole.
  EXPECT_EQ(contracts::json::to_json(*file),
            R"({"executable":1,"identity":"ino:7","path":"SKILL.md"})");

  // Path first, then identity, then the flag: the first bad column names the failure.
  struct Case {
    const char* select;
    const char* failure;
  };
  // The second case has two bad columns, 1 and 2, and the error names column 1. This shows that
  // reading stops at the first failure.
  const Case cases[] = {
      {"SELECT NULL, 'i', 1", "column 0 holds NULL, not TEXT"},
      {"SELECT 'p', 5, 'x'", "column 1 holds INTEGER, not TEXT"},
      {"SELECT 'p', 'i', 'true'", "column 2 holds TEXT, not INTEGER"},
  };
  for (const auto& c : cases) {
    auto bad = store().query_row(c.select);
    ASSERT_TRUE(bad && *bad);
    auto failed = skill_file_json(**bad);
    ASSERT_FALSE(failed) << c.select;
    EXPECT_NE(failed.error().message().find(c.failure), std::string::npos)
        << failed.error().message();
  }
}

}  // namespace
}  // namespace kestrom::core
