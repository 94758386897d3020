/*
 * Checks how query rows are turned into structs through a shape that ties each column to a field.
 * The table accepts a value of any type in the shaped columns, so one fixture serves both good
 * rows and rows the reader must refuse. Queries build their column list from the shape itself,
 * which keeps the order of the SELECT and the order of the fields the same. The tests cover many
 * rows, one row, no row, wrong types, missing columns and text that is not UTF-8.
 */
#include "kestrom/core/state/sql_rows.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"

namespace kestrom::core {
namespace {

using testing::TempDir;

// Has required and optional fields of text, integer and blob, plus a bool read from an integer.
// The optional ones accept NULL, and the others refuse it.
struct SampleRow {
  std::string name;
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::optional<std::int64_t> limit;
  bool flag = false;
  SqlBlob bytes;
  std::optional<SqlBlob> extra;
};

// The order here sets the positions used in error messages, counted from 0, so note is column 1.
// The column name is given apart from the field, as with lim and limit.
constexpr auto kSampleRow = sql_row_shape<SampleRow>(
    sql_column("name", &SampleRow::name), sql_column("note", &SampleRow::note),
    sql_column("count", &SampleRow::count), sql_column("lim", &SampleRow::limit),
    sql_column("flag", &SampleRow::flag), sql_column("bytes", &SampleRow::bytes),
    sql_column("extra", &SampleRow::extra));

class SqlRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = state_store_open(tmp_ / "state.sqlite3");
    ASSERT_TRUE(store) << store.error();
    store_.emplace(std::move(*store));
    // In a STRICT table an ANY column keeps each value in the type it was inserted with, without
    // conversion, so a wrong type reaches the reader unchanged. The seq column is outside the
    // shape and serves to order and pick rows.
    ASSERT_TRUE(store_->execute(
        "CREATE TABLE sample (name ANY, note ANY, count ANY, lim ANY, flag ANY, bytes ANY, "
        "extra ANY, seq INTEGER) STRICT"));
  }
  TempDir tmp_;
  std::optional<StateStore> store_;
};

TEST_F(SqlRowsTest, ReadsEveryFieldTypeThroughTheShape) {
  EXPECT_EQ(sql_columns_text(kSampleRow), "name, note, count, lim, flag, bytes, extra");
  // The blob's length of 2 is given because a string built from the literal alone would end at its
  // leading zero byte.
  ASSERT_TRUE(store_->execute("INSERT INTO sample VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1)",
                              {"a", std::nullopt, 3, std::nullopt, 1,
                               SqlValue::blob(std::string("\0x", 2)), std::nullopt}));
  ASSERT_TRUE(store_->execute("INSERT INTO sample VALUES ('b', 'n', 4, 9, 0, 'text', x'01', 2)"));

  auto rows = sql_rows_query(
      *store_, kSampleRow, "SELECT " + sql_columns_text(kSampleRow) + " FROM sample ORDER BY seq");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const SampleRow& a = (*rows)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.note, std::nullopt);
  EXPECT_EQ(a.count, 3);
  EXPECT_EQ(a.limit, std::nullopt);
  EXPECT_TRUE(a.flag);
  EXPECT_EQ(a.bytes.bytes, std::string("\0x", 2));
  EXPECT_EQ(a.extra, std::nullopt);
  const SampleRow& b = (*rows)[1];
  EXPECT_EQ(b.note, "n");
  EXPECT_EQ(b.limit, 9);
  EXPECT_FALSE(b.flag);
  EXPECT_EQ(b.bytes.bytes, "text");  // a TEXT column reads as bytes
  EXPECT_EQ(b.extra->bytes, "\x01");

  auto one =
      sql_row_query(*store_, kSampleRow,
                    "SELECT " + sql_columns_text(kSampleRow) + " FROM sample WHERE seq = ?1", {2});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "b");
  // No matching row is a success with an empty optional, not an error.
  auto none = sql_row_query(
      *store_, kSampleRow, "SELECT " + sql_columns_text(kSampleRow) + " FROM sample WHERE seq = 7");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(SqlRowsTest, RefusesAColumnOfTheWrongTypeOrTextThatIsNotUtf8WithTheRowReadersError) {
  // The values are one row in the table's column order; the message is a fragment that may stand
  // anywhere in the error's text.
  struct Case {
    const char* values;
    const char* message;
  };
  // Each row spoils a single value and leaves the others readable, so the position named is
  // certain. For example, 2.5 stands fourth, in lim, and is reported as column 3; it is refused,
  // not rounded to an integer.
  const Case cases[] = {
      {"(NULL, NULL, 1, NULL, 0, x'', NULL, 1)", "column 0 holds NULL, not TEXT"},
      {"('a', 5, 1, NULL, 0, x'', NULL, 1)", "column 1 holds INTEGER, not TEXT"},
      {"('a', NULL, 'x', NULL, 0, x'', NULL, 1)", "column 2 holds TEXT, not INTEGER"},
      {"('a', NULL, 1, 2.5, 0, x'', NULL, 1)", "column 3 holds REAL, not INTEGER"},
      {"('a', NULL, 1, NULL, NULL, x'', NULL, 1)", "column 4 holds NULL, not INTEGER"},
      {"('a', NULL, 1, NULL, 0, 7, NULL, 1)", "column 5 holds INTEGER, not BLOB"},
      // The column's name is given beside its position.
      {"('a', 5, 1, NULL, 0, x'', NULL, 1)", "(column \"note\")"},
      // Text whose bytes are not UTF-8 is refused, required or optional, as a text and not
      // passed on: a lone continuation byte, an overlong form, a surrogate, a cut sequence.
      {"(CAST(x'80' AS TEXT), NULL, 1, NULL, 0, x'', NULL, 1)",
       "column 0 holds text that is not valid UTF-8 (column \"name\")"},
      {"('a', CAST(x'c0af' AS TEXT), 1, NULL, 0, x'', NULL, 1)",
       "column 1 holds text that is not valid UTF-8 (column \"note\")"},
      {"(CAST(x'eda080' AS TEXT), NULL, 1, NULL, 0, x'', NULL, 1)",
       "column 0 holds text that is not valid UTF-8"},
      {"(CAST(x'61e282' AS TEXT), NULL, 1, NULL, 0, x'', NULL, 1)",
       "column 0 holds text that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Emptied each time, so the row under test is the only one and no earlier bad row can cause
    // the failure.
    ASSERT_TRUE(store_->execute("DELETE FROM sample"));
    ASSERT_TRUE(store_->execute(std::string("INSERT INTO sample VALUES ") + c.values));
    auto rows = sql_rows_query(*store_, kSampleRow,
                               "SELECT " + sql_columns_text(kSampleRow) + " FROM sample");
    ASSERT_FALSE(rows) << c.values;
    EXPECT_EQ(rows.error().kind(), LibraryErrorKind::Internal) << c.values;
    EXPECT_NE(rows.error().message().find(c.message), std::string::npos) << rows.error().message();
  }
  // Fewer columns than the shape declares: the missing one is named.
  ASSERT_TRUE(store_->execute("DELETE FROM sample"));
  // This row is valid in full, so the failure comes from the SELECT alone: it gives one column, at
  // position 0, and the shape next asks for position 1.
  ASSERT_TRUE(store_->execute("INSERT INTO sample VALUES ('a', NULL, 1, NULL, 0, x'', NULL, 1)"));
  auto short_row = sql_rows_query(*store_, kSampleRow, "SELECT name FROM sample");
  ASSERT_FALSE(short_row);
  EXPECT_NE(short_row.error().message().find("column 1 is absent (the row has 1)"),
            std::string::npos)
      << short_row.error().message();
}

TEST_F(SqlRowsTest, BytesThatAreNotUtf8StayReadableAsABlob) {
  ASSERT_TRUE(store_->execute(
      "INSERT INTO sample VALUES ('a', NULL, 1, NULL, 0, CAST(x'ff00' AS TEXT), NULL, 1)"));
  auto rows = sql_rows_query(*store_, kSampleRow,
                             "SELECT " + sql_columns_text(kSampleRow) + " FROM sample");
  ASSERT_TRUE(rows) << rows.error();
  // The same kind of bytes would be refused in a text field. A blob field takes them as they are,
  // and the length of 2 keeps the trailing zero byte in the comparison.
  EXPECT_EQ(rows->at(0).bytes.bytes, std::string("\xff\0", 2));
}

}  // namespace
}  // namespace kestrom::core
