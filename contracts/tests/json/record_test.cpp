/*
 * Reads small JSON documents into sample record types and compares the outcome, as one string,
 * with the exact text expected. A document that is accepted comes back as the record written
 * compactly, and a refused one as ERR with its message. Documents go either straight from text to
 * record, where faults carry a line and column, or through a parsed Value first, where a fault in
 * the record's shape has a message alone. Columns are counted in bytes from the start of the line,
 * so respelling a document moves the column its case expects. The tests hold no changing state in
 * common, so their order does not matter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sample_records.hpp"

namespace kestrom::contracts::json {
namespace {

// Reads a document and gives either the record written back compactly or the error's display.
template <typename T>
std::string read_text(std::string_view doc) {
  // Both outcomes fold into one string, so a case needs a single comparison. They cannot be
  // confused, because a written record begins with a brace and a failure with ERR.
  auto r = from_json<T>(doc);
  return r ? to_json(*r) : "ERR " + r.error().display();
}

// The same through a parsed value (errors carry no place there).
template <typename T>
std::string read_via_value(std::string_view doc) {
  // Two stages can fail here. A syntax fault stops at the first and still has its line and column;
  // a fault in the record's shape comes from the second, which sees just the tree. A repeated name
  // is already merged into one member by then, so this route cannot report a duplicate field.
  auto v = value_from_json(doc);
  if (!v) return "ERR " + v.error().display();
  auto r = from_value<T>(*v);
  return r ? to_json(*r) : "ERR " + r.error().display();
}

// One row of a table. The reader is held as a function, so rows for different record types can
// stand in the same table.
struct Case {
  std::function<std::string(std::string_view)> read;
  std::string doc;
  std::string expected;
};

// Holds the five members a Removal cannot do without and leaves the object open: a case appends
// either a closing brace or a comma, more members and the brace. It is 68 bytes long, which gives
// the columns of what follows: in ,"reason":5 the value lands on 79.
const std::string kRemovalBase =
    R"({"removedId":"r","name":"n","original":"/o","links":[],"removedAt":5)";
// What the writer gives for the base above: absent optional members are written out as null. It
// stops before reason, the last member, and stays open so that a case can supply that member's
// value and the brace.
const std::string kRemovalOut =
    R"({"removedId":"r","name":"n","original":"/o","links":[],"removedAt":5,"localId":null,"restore":null,"cloudSkillId":null)";

// A record may also be given as an array, its values taken by position. For Removal five values
// are too few and six are enough: localId, the sixth, must be present there even if null, while
// the three after it may be left out. Given by name, localId may be missing as well.
TEST(RecordReader, StoredRulesWithMessagesAndPlaces) {
  const auto removal = read_text<sample::Removal>;
  // Counters reads with any of its members absent, numbers becoming 0 and side null, so a case can
  // name just the member it is about.
  const auto counters = read_text<sample::Counters>;
  // The columns follow a few rules. A scalar of the wrong kind or range is placed at its last
  // byte, a missing field at the closing brace, a repeated field at the end of its second name,
  // and a trailing comma at the bracket after it. In {"status":65536} the number fills columns 11
  // to 15, so 15 is expected.
  const std::vector<Case> cases = {
      // Shapes, presence and defaults.
      {removal, "{}", "ERR missing field `removedId` at line 1 column 2"},
      {removal, kRemovalBase + "}", kRemovalOut + R"(,"reason":null})"},
      {removal,
       kRemovalBase + R"(,"localId":null,"restore":null,"cloudSkillId":null,"reason":null})",
       kRemovalOut + R"(,"reason":null})"},
      {removal, R"(["r","n","/o",[],5,null])", kRemovalOut + R"(,"reason":null})"},
      {removal, R"(["r","n","/o",[],5])",
       "ERR invalid length 5, expected struct Removal with 9 elements at line 1 column 19"},
      {removal, "[]",
       "ERR invalid length 0, expected struct Removal with 9 elements at line 1 column 2"},
      {removal, R"(["r","n","/o",[],5,null,null,null,null,1])",
       "ERR trailing characters at line 1 column 40"},
      {removal, R"(["r","n","/o",[],5,null,null,null,null,])",
       "ERR trailing comma at line 1 column 40"},
      {removal, R"("x")",
       "ERR invalid type: string \"x\", expected struct Removal at line 1 column 3"},
      {removal, "", "ERR EOF while parsing a value at line 1 column 0"},
      // Repeated and unknown keys.
      {removal, R"({"removedId":"r","removedId":"r"})",
       "ERR duplicate field `removedId` at line 1 column 28"},
      {removal, R"({"removedId":"r","remov\u0065dId":"r"})",
       "ERR duplicate field `removedId` at line 1 column 33"},
      {removal, kRemovalBase + R"(,"x":{"y":[1,{"z":null}]},"x":2,"RemovedId":3})",
       kRemovalOut + R"(,"reason":null})"},
      {removal, R"({"removedID":"r"})", "ERR missing field `removedId` at line 1 column 17"},
      // Value kinds.
      {removal, R"({"removedId":"r","name":"n","original":"/o","links":null,"removedAt":5})",
       "ERR invalid type: null, expected a sequence at line 1 column 56"},
      {removal, R"({"removedId":null})",
       "ERR invalid type: null, expected a string at line 1 column 17"},
      {removal, R"({"removedId":"r","name":"n","original":7})",
       "ERR invalid type: integer `7`, expected path string at line 1 column 40"},
      {removal,
       R"({"removedId":"r","name":"n","original":"/o","links":[["a","b"]],"removedAt":1.0})",
       "ERR invalid type: floating point `1.0`, expected i64 at line 1 column 79"},
      {removal,
       R"({"removedId":"r","name":"n","original":"/o","links":[["a","b"]],"removedAt":"5"})",
       "ERR invalid type: string \"5\", expected i64 at line 1 column 79"},
      {removal, R"({"removedId":"r","name":"n","original":"/o","links":[["a"]],"removedAt":5})",
       "ERR invalid length 1, expected a tuple of size 2 at line 1 column 58"},
      {removal,
       R"({"removedId":"r","name":"n","original":"/o","links":[["a","b","c"]],"removedAt":5})",
       "ERR trailing characters at line 1 column 63"},
      {removal,
       R"({"removedId":"r","name":"n","original":"/o","links":[],"removedAt":9223372036854775808})",
       "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 86"},
      {removal, kRemovalBase + R"(,"restore":{"home":"/h","agents":{"a":true,"a":false}}})",
       kRemovalOut.substr(0, kRemovalOut.find(R"("restore":null)")) +
           R"("restore":{"home":"/h","agents":{"a":false}},"cloudSkillId":null,"reason":null})"},
      {removal, kRemovalBase + R"(,"restore":{"home":"/h"}})",
       "ERR missing field `agents` at line 1 column 92"},
      // Enumerations.
      {removal, kRemovalBase + R"(,"reason":"bogus"})",
       "ERR unknown variant `bogus`, expected one of `manual`, `deleted_remotely`, "
       "`deleted_from_group`, `removed_from_group` at line 1 column 85"},
      {removal, kRemovalBase + R"(,"reason":{"manual":null}})",
       kRemovalOut + R"(,"reason":"manual"})"},
      {removal, kRemovalBase + R"(,"reason":{"manual":1}})",
       "ERR invalid type: integer `1`, expected unit at line 1 column 89"},
      {removal, kRemovalBase + R"(,"reason":{"manual":null,"x":null}})",
       "ERR expected value at line 1 column 92"},
      {removal, kRemovalBase + R"(,"reason":5})", "ERR expected value at line 1 column 79"},
      {counters, R"({"side":"up"})",
       "ERR unknown variant `up`, expected `left` or `right` at line 1 column 12"},
      // Integers of each width.
      {counters,
       R"({"status":65535,"count":4294967295,"total":18446744073709551615,"delta":-9223372036854775808})",
       R"({"status":65535,"count":4294967295,"total":18446744073709551615,"delta":-9223372036854775808,"side":null})"},
      {counters, R"({"status":65536})",
       "ERR invalid value: integer `65536`, expected u16 at line 1 column 15"},
      {counters, R"({"status":-1})",
       "ERR invalid value: integer `-1`, expected u16 at line 1 column 12"},
      {counters, R"({"status":2.5})",
       "ERR invalid type: floating point `2.5`, expected u16 at line 1 column 13"},
      {counters, R"({"status":"1"})",
       "ERR invalid type: string \"1\", expected u16 at line 1 column 13"},
      {counters, R"({"count":4294967296})",
       "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {counters, R"({"total":-1})",
       "ERR invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {counters, R"({"delta":1e3})",
       "ERR invalid type: floating point `1000.0`, expected i64 at line 1 column 12"},
      {counters, R"({"delta":-0,"status":-0})",
       R"({"status":0,"count":0,"total":0,"delta":0,"side":null})"},
      {counters, R"({"delta":-0.0})",
       "ERR invalid type: floating point `-0.0`, expected i64 at line 1 column 13"},
      {counters, R"({"delta":1e400})", "ERR number out of range at line 1 column 14"},
      {counters, R"({"delta":-})", "ERR invalid number at line 1 column 11"},
      {counters, R"({"delta":01})", "ERR invalid number at line 1 column 11"},
      {counters, R"({"delta":1.})", "ERR invalid number at line 1 column 12"},
      // Syntax.
      {counters, R"({"delta":nul})", "ERR expected ident at line 1 column 13"},
      {counters, R"({"delta":1} x)", "ERR trailing characters at line 1 column 13"},
      {counters, "{\"delta\":1} \t\r\n",
       R"({"status":0,"count":0,"total":0,"delta":1,"side":null})"},
      {counters, R"({"delta" 1})", "ERR expected `:` at line 1 column 10"},
      {counters, R"({"delta":1,})", "ERR trailing comma at line 1 column 12"},
      {counters, R"({"delta":1 "count":2})", "ERR expected `,` or `}` at line 1 column 12"},
      {counters, R"({1:2})", "ERR key must be a string at line 1 column 2"},
      {counters, R"({"delta":1)", "ERR EOF while parsing an object at line 1 column 10"},
      {counters, R"({"x":[1,2)", "ERR EOF while parsing a list at line 1 column 9"},
      {counters, R"({"x":[1 2]})", "ERR expected `,` or `]` at line 1 column 9"},
      {counters, "{\n  \"delta\": 1,\n  \"count\": true\n}",
       "ERR invalid type: boolean `true`, expected u32 at line 3 column 15"},
      // Strings.
      {removal, R"({"removedId":"r\ud800","name":"n"})",
       "ERR unexpected end of hex escape at line 1 column 22"},
      {removal, R"({"removedId":"r\udc00"})",
       "ERR lone leading surrogate in hex escape at line 1 column 21"},
      {removal, R"({"removedId":"r\ud800\u0041"})",
       "ERR lone leading surrogate in hex escape at line 1 column 27"},
      {removal, "{\"removedId\":\"r\tx\"}",
       "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {removal, R"({"removedId":"r\x"})", "ERR invalid escape at line 1 column 17"},
      {removal, R"({"removedId":"r\u12)", "ERR EOF while parsing a string at line 1 column 19"},
      {removal, R"({"removedId":"r\u12g4"})", "ERR invalid escape at line 1 column 21"},
      {removal, R"({"removedId":"r)", "ERR EOF while parsing a string at line 1 column 15"},
      {removal, "{\"removedId\":\"\xC3\x28\"}",
       "ERR invalid unicode code point at line 1 column 17"},
  };
  // The check does not stop at a mismatch, so one run shows every row that differs, each with its
  // document.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.doc), c.expected) << c.doc;
}

TEST(RecordReader, NestingBudget) {
  // The record's own object is the first level; a free value nests inside it.
  const auto doc = [](int arrays) {
    // The text before the first bracket is 31 bytes long, so the bracket numbered n stands at
    // column 31 + n.
    return R"({"path":"p","size":1,"details":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  // With the record as level 1, 126 arrays reach level 127, the deepest allowed. The first three
  // characters are enough to tell a written record from an ERR text.
  EXPECT_EQ(read_text<sample::Entry>(doc(126)).substr(0, 3), R"({"p)");
  // One array more reaches level 128. The refusal stands at the bracket that goes too deep, the
  // 127th: 31 + 127 = 158.
  EXPECT_EQ(read_text<sample::Entry>(doc(127)),
            "ERR recursion limit exceeded at line 1 column 158");
  // Deep unknown values are skipped without the budget, and without recursion.
  const std::string deep =
      R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"id":"a"})";
  EXPECT_EQ(read_text<sample::Approval>(R"({"id":"a"})"), R"({"id":"a","note":null})");
  // Counters has no member x, so its value is skipped. Reading delta after it shows that the skip
  // ends exactly at the value's last bracket.
  EXPECT_EQ(read_text<sample::Counters>(R"({"x":)" + std::string(100000, '[') +
                                        std::string(100000, ']') + R"(,"delta":3})"),
            R"({"status":0,"count":0,"total":0,"delta":3,"side":null})");
  // A skipped value must still be well formed.
  EXPECT_EQ(read_text<sample::Counters>(R"({"x":[1,{"a" 2}]})"),
            "ERR expected `:` at line 1 column 14");
  // A trailing comma gets the answer it gets in a known field.
  EXPECT_EQ(read_text<sample::Counters>(R"({"x":[1,]})"), "ERR trailing comma at line 1 column 9");
  // The same inside a skipped object: the comma is at column 12 and the brace that makes it
  // trailing at 13.
  EXPECT_EQ(read_text<sample::Counters>(R"({"x":{"a":1,}})"),
            "ERR trailing comma at line 1 column 13");
  // Here a list and an object open and close inside the skipped list. Once they are closed, the
  // skip must still know that it is in the outer list and that a value has to follow the comma.
  EXPECT_EQ(read_text<sample::Counters>(R"({"x":[[],{},]})"),
            "ERR trailing comma at line 1 column 13");
  // "pending" is a known list of Bookkeeping, "unknown" (as long) is skipped.
  for (const char* key : {"pending", "unknown"}) {
    // Both keys have seven letters, so the closing bracket is at column 17 either way and one
    // expected text serves the known and the skipped list. The doubled braces are how fmt writes a
    // single one.
    EXPECT_EQ(read_text<sample::Bookkeeping>(fmt::format(R"({{"{}":["a",]}})", key)),
              "ERR trailing comma at line 1 column 17")
        << key;
  }
}

// Bookkeeping has a default for each of its four members, so an empty object and an empty array
// are both accepted, unlike the array form of Removal, which needs its first six values.
TEST(RecordReader, RecordsDefaultedAsAWhole) {
  const auto books = read_text<sample::Bookkeeping>;
  const std::string empty = R"({"lost":false,"seen":{},"pending":[],"extra":[]})";
  EXPECT_EQ(books("{}"), empty);
  EXPECT_EQ(books("[]"), empty);
  // A short array fills members from the front, and the rest keep their defaults.
  EXPECT_EQ(books("[true]"), R"({"lost":true,"seen":{},"pending":[],"extra":[]})");
  // The first four values are well formed for their members. The fifth, the 5 at column 50, has no
  // member to go to and is refused where it stands.
  EXPECT_EQ(books(R"([false,{},["b","a","b"],[null,[1,{"z":1,"a":2}]],5])"),
            "ERR trailing characters at line 1 column 50");
  // The list pending comes back sorted and without repeats, so b, a, b gives a, b. A repeated key
  // in the map seen is no error, unlike a repeated record field: the later value wins, so x is 2,
  // and the keys are written in order.
  EXPECT_EQ(books(R"({"pending":["b","a","b"],"seen":{"x":1,"x":2,"a":-4}})"),
            R"({"lost":false,"seen":{"a":-4,"x":2},"pending":["a","b"],"extra":[]})");
  EXPECT_EQ(books(R"({"pending":null})"),
            "ERR invalid type: null, expected a sequence at line 1 column 15");
  // A container of the wrong kind is refused before its opening bracket is taken, so the place is
  // the colon at column 8. The null given for pending above is read first and placed at its end.
  EXPECT_EQ(books(R"({"seen":[]})"),
            "ERR invalid type: sequence, expected a map at line 1 column 8");
  // A number written with a fraction is not taken as an integer, even when its value is whole.
  EXPECT_EQ(books(R"({"seen":{"x":1.0}})"),
            "ERR invalid type: floating point `1.0`, expected i64 at line 1 column 16");
  EXPECT_EQ(books(R"({"pending":["a",1]})"),
            "ERR invalid type: integer `1`, expected a string at line 1 column 17");
  EXPECT_EQ(books(R"({"lost":null})"),
            "ERR invalid type: null, expected a boolean at line 1 column 12");
  // Free values keep any JSON, numbers as written.
  EXPECT_EQ(books(R"({"extra":[null,-0,1.50,[],{"b":1,"a":{}}]})"),
            R"({"lost":false,"seen":{},"pending":[],"extra":[null,-0,1.50,[],{"a":{},"b":1}]})");
}

TEST(RecordReader, RefusingUnknownKeys) {
  const auto approval = read_text<sample::Approval>;
  // The refusal comes as soon as the name has been read, at its closing quote in column 17, before
  // the value is looked at.
  EXPECT_EQ(approval(R"({"id":"a","extra":1})"),
            "ERR unknown field `extra`, expected `id` or `note` at line 1 column 17");
  EXPECT_EQ(approval(R"({"note":"n"})"), "ERR missing field `id` at line 1 column 12");
  // The parsed route gives the same message without the place.
  EXPECT_EQ(read_via_value<sample::Approval>(R"({"id":"a","extra":1})"),
            "ERR unknown field `extra`, expected `id` or `note`");
  // Singular length text.
  EXPECT_EQ(read_text<sample::Envelope>("[]"),
            "ERR invalid length 0, expected struct Envelope with 1 element at line 1 column 2");
}

TEST(RecordReader, RawTextAndFreeValues) {
  // The members stand in another order than the record writes them, and size has spaces on both
  // sides, to show what is kept of the input and what is not.
  const std::string doc = R"({"details":{"b":[1,2],"a":null},"size":  "12" ,"path":"p"})";
  auto entry = from_json<sample::Entry>(doc);
  ASSERT_TRUE(entry) << entry.error().display();
  // The raw text keeps the quotes of the value but not the spaces around it.
  EXPECT_EQ(entry->size.text, R"("12")");
  // The record's members come out in the record's own order, and those of the free value details
  // sorted by name.
  EXPECT_EQ(to_json(*entry), R"({"path":"p","size":"12","details":{"a":null,"b":[1,2]}})");
  // Raw text takes a value of any kind as it is spelled: -0 and 1e3 are not turned into other
  // numbers, and the spaces inside the array stay.
  for (const char* size : {"+1", "1.0", "-0", "1e3", "true", "null", "[1, {\"a\": 2}]", "012"}) {
    auto r =
        from_json<sample::Entry>(std::string(R"({"path":"p","details":0,"size":)") + size + "}");
    // The view makes this compare characters; comparing the bare pointers would compare addresses.
    if (std::string_view(size) == "+1" || std::string_view(size) == "012") {
      EXPECT_FALSE(r) << size;  // not JSON at all
    } else {
      ASSERT_TRUE(r) << size << " " << r.error().display();
      EXPECT_EQ(r->size.text, size);
    }
  }
  // A free value field that is required takes null as its value, but not absence.
  EXPECT_EQ(read_text<sample::Entry>(R"({"path":"p","size":1,"details":null})"),
            R"({"path":"p","size":1,"details":null})");
  // The fault is placed at the closing brace, column 21, since absence is known just when the
  // object ends.
  EXPECT_EQ(read_text<sample::Entry>(R"({"path":"p","size":1})"),
            "ERR missing field `details` at line 1 column 21");
}

TEST(RecordReader, ParsedValuesGiveTheSameRecords) {
  // Both documents are valid, so the two routes must agree to the byte. One gives the members by
  // name, with the enumeration as an object holding null; the other gives all nine by position.
  const std::vector<std::string> docs = {
      R"({"removedId":"r","name":"n","original":"/o","links":[["a","b"]],"removedAt":5,"reason":{"deleted_remotely":null}})",
      R"(["r","n","/o",[["x","y"]],-3,"l",{"home":"/h","agents":{"c":true}},"c","manual"])",
  };
  for (const std::string& d : docs) {
    EXPECT_EQ(read_via_value<sample::Removal>(d), read_text<sample::Removal>(d)) << d;
  }
  EXPECT_EQ(read_via_value<sample::Removal>("{}"), "ERR missing field `removedId`");
  EXPECT_EQ(read_via_value<sample::Removal>("[]"),
            "ERR invalid length 0, expected struct Removal with 9 elements");
  // From a tree the whole array is there to be counted, so the message names its length, 10. The
  // text reader meets the tenth value as it goes and reports trailing characters.
  EXPECT_EQ(read_via_value<sample::Removal>(R"(["r","n","/o",[],5,null,null,null,null,1])"),
            "ERR invalid length 10, expected fewer elements in array");
  EXPECT_EQ(read_via_value<sample::Counters>(R"({"delta":1.0})"),
            "ERR invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(read_via_value<sample::Counters>(R"({"status":70000})"),
            "ERR invalid value: integer `70000`, expected u16");
  // The wording differs by route: for a payload that is not null, the text reader says "expected
  // unit".
  EXPECT_EQ(read_via_value<sample::Counters>(R"({"side":{"left":1}})"),
            "ERR invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(read_via_value<sample::Counters>(R"({"side":"left"})"),
            R"({"status":0,"count":0,"total":0,"delta":0,"side":"left"})");
  EXPECT_EQ(read_via_value<sample::Removal>("5"),
            "ERR invalid type: integer `5`, expected struct Removal");
}

// A hosted answer passes two stages, and the prefix of the error tells which one refused it. The
// error here is a plain string, so it is compared without display().
TEST(RecordReader, HostedAnswersPassTheGateFirst) {
  // The first stage refuses the repeated key, so the record reader's own duplicate field message
  // does not appear.
  EXPECT_EQ(decode_response<sample::Envelope>(R"({"error":"e","error":"f"})").error(),
            "malformed JSON: duplicate key");
  // This text passes the first stage, and the record reader's message follows the second prefix
  // with its place kept.
  EXPECT_EQ(decode_response<sample::Envelope>(R"({"error":5})").error(),
            "response shape: invalid type: integer `5`, expected a string at line 1 column 10");
  EXPECT_EQ(decode_response<sample::Envelope>(R"(["e"])")->error, "e");
}

}  // namespace
}  // namespace kestrom::contracts::json

namespace kestrom::contracts::json {
namespace {

// An element of steps is one of several alternatives, chosen by its member step. The tag may stand
// anywhere among the members, so the choice cannot rest on the first one, and it is written first
// whatever its place was. createDir ignores the unknown x, while rename refuses unknown members.
TEST(TaggedUnion, ReadsAndWritesByTheTagMember) {
  const auto journal = read_text<sample::Journal>;
  EXPECT_EQ(journal(R"({"id":"j","steps":[{"path":"/a","step":"createDir","x":1},)"
                    R"({"step":"rename","from":"/a","to":"/b"}]})"),
            R"({"id":"j","steps":[{"step":"createDir","path":"/a"},)"
            R"({"step":"rename","from":"/a","to":"/b"}]})");
  // Faults of the tag itself are placed at the closing brace of the step, here column 32, because
  // the tag could have come as late as that. The unknown mkdir and the number 7 below follow the
  // same rule.
  EXPECT_EQ(journal(R"({"id":"j","steps":[{"path":"/a"}]})"),
            "ERR missing field `step` at line 1 column 32");
  EXPECT_EQ(journal(R"({"id":"j","steps":[{"step":"mkdir"}]})"),
            "ERR unknown variant `mkdir`, expected `createDir` or `rename` at line 1 column 35");
  // A step that is not an object is placed at its own end: the string closes at column 30.
  EXPECT_EQ(journal(R"({"id":"j","steps":["createDir"]})"),
            "ERR invalid type: string \"createDir\", expected internally tagged enum Step at line "
            "1 column 30");
  // A fault inside the alternative fails the whole document.
  // Its members' faults are placed as in any record: where they stand, or at its close.
  EXPECT_EQ(journal(R"({"id":"j","steps":[{"step":"rename","from":"/a"},{"step":"x"}]})"),
            "ERR missing field `to` at line 1 column 48");
  // With the tag known, a member's fault is placed where it stands: the name y ends at column 61,
  // well before the brace.
  EXPECT_EQ(journal(R"({"id":"j","steps":[{"step":"rename","from":"/a","to":"/b","y":0}]})"),
            "ERR unknown field `y`, expected `from` or `to` at line 1 column 61");
  // Lines are counted through the step too: the 5 is the eleventh byte of the third line.
  EXPECT_EQ(journal("{\"id\":\"j\",\"steps\":[\n  {\"step\":\"createDir\",\n   \"path\":5\n  }]}"),
            "ERR invalid type: integer `5`, expected a string at line 3 column 11");
  // A repeated tag is placed at the closing brace, column 74, and not at the second name as a
  // repeated record field would be.
  EXPECT_EQ(
      journal(R"({"id":"j","steps":[{"step":"rename","step":"rename","from":"/a","to":"/b"}]})"),
      "ERR duplicate field `step` at line 1 column 74");
  EXPECT_EQ(journal(R"({"id":"j","steps":[{"step":7,"path":"/a"}]})"),
            "ERR invalid type: integer `7`, expected variant identifier at line 1 column 41");
  // The text ends before the step closes. That is reported as such, although a valid tag and path
  // have already been seen.
  EXPECT_EQ(journal(R"({"id":"j","steps":[{"path":"/a","step":"createDir")"),
            "ERR EOF while parsing an object at line 1 column 50");
  // The steps nest within the document's budget: the journal, the list and the step take
  // three levels, so 124 arrays inside a step reach the 127th level and 125 the 128th.
  const auto nested = [](int arrays) {
    // The text before the first bracket is 60 bytes long. Its members are in the order the writer
    // uses, so the document can serve as its own expected output.
    return R"({"id":"j","steps":[{"step":"createDir","path":"/a","detail":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}]}";
  };
  EXPECT_EQ(journal(nested(124)), nested(124));
  // The 125th bracket is the one refused: 60 + 125 = 185.
  EXPECT_EQ(journal(nested(125)), "ERR recursion limit exceeded at line 1 column 185");
  sample::Step step = sample::Rename{"/x", "/y"};
  // Written through a Value, the members come out sorted by name, so the tag falls between from
  // and to instead of coming first as in the direct writing above.
  EXPECT_EQ(to_json(to_value(step)), R"({"from":"/x","step":"rename","to":"/y"})");
}

}  // namespace
}  // namespace kestrom::contracts::json
