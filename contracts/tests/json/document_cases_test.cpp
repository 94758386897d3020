// Documents at the edges of the grammar, read whole as values: each case's text gives exactly
// the value (written back compactly, with its members' names in the order held and a number's
// integer readings) or the refusal, message and place, that this reading has always given. The
// byte-by-byte reading agrees on every one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::contracts::json {
namespace {

using namespace std::string_view_literals;

// Both fields are views made with the sv suffix, which takes the literal's full length. The case
// with a member named by a NUL needs this: its expected outcome holds a raw zero byte, where a
// view made from a plain character pointer would end.
struct DocumentCase {
  std::string_view text;
  // The value written back (" names=" and the names as held, for an object; " i64=" and
  // " u64=" with "-" for none, for a number), or "error: " and the refusal as displayed.
  std::string_view outcome;
};

// clang-format off
constexpr DocumentCase kCases[] = {
    {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""sv,
     "\"\\\"\\\\/\\b\\f\\n\\r\\t\""sv},
    {"\"\\u0000\\u001f\\u007f\\u00e9\\u4e2d\""sv,
     "\"\\u0000\\u001f\x7F\xC3\xA9\xE4\xB8\xAD\""sv},
    {"\"\\uD83D\\uDE00\""sv,
     "\"\xF0\x9F\x98\x80\""sv},
    {"\"\\ud83d\\ude00 and \\uDBFF\\uDFFF\""sv,
     "\"\xF0\x9F\x98\x80 and \xF4\x8F\xBF\xBF\""sv},
    {"\"\\ud800\""sv,
     "error: unexpected end of hex escape at line 1 column 8"sv},
    {"\"\\udc00\""sv,
     "error: lone leading surrogate in hex escape at line 1 column 7"sv},
    {"\"\\ud800\\u0041\""sv,
     "error: lone leading surrogate in hex escape at line 1 column 13"sv},
    {"\"\\ud800\\ud800\""sv,
     "error: lone leading surrogate in hex escape at line 1 column 13"sv},
    {"\"\\ud800x\""sv,
     "error: unexpected end of hex escape at line 1 column 8"sv},
    {"\"\\u12\""sv,
     "error: EOF while parsing a string at line 1 column 6"sv},
    {"\"\\u12g4\""sv,
     "error: invalid escape at line 1 column 7"sv},
    {"\"\\x\""sv,
     "error: invalid escape at line 1 column 3"sv},
    {"\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""sv,
     "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""sv},
    {"\"\xC3(\""sv,
     "error: invalid unicode code point at line 1 column 4"sv},
    {"\"\xED\xA0\x80\""sv,
     "error: invalid unicode code point at line 1 column 5"sv},
    {"\"\xF4\x90\x80\x80\""sv,
     "error: invalid unicode code point at line 1 column 6"sv},
    {"\"a\x01""b\""sv,
     "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"sv},
    {"\"tab\x09here\""sv,
     "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"sv},
    {"\"\x7F\""sv,
     "\"\x7F\""sv},
    {"9223372036854775807"sv,
     "9223372036854775807 i64=9223372036854775807 u64=9223372036854775807"sv},
    {"9223372036854775808"sv,
     "9223372036854775808 i64=- u64=9223372036854775808"sv},
    {"-9223372036854775808"sv,
     "-9223372036854775808 i64=-9223372036854775808 u64=-"sv},
    {"-9223372036854775809"sv,
     "-9223372036854775809 i64=- u64=-"sv},
    {"18446744073709551615"sv,
     "18446744073709551615 i64=- u64=18446744073709551615"sv},
    {"18446744073709551616"sv,
     "18446744073709551616 i64=- u64=-"sv},
    {"-0"sv,
     "-0 i64=0 u64=-"sv},
    {"0"sv,
     "0 i64=0 u64=0"sv},
    {"-1"sv,
     "-1 i64=-1 u64=-"sv},
    {"1.0"sv,
     "1.0 i64=- u64=-"sv},
    {"1e2"sv,
     "1e2 i64=- u64=-"sv},
    {"1E+2"sv,
     "1E+2 i64=- u64=-"sv},
    {"1e-2"sv,
     "1e-2 i64=- u64=-"sv},
    {"-1.5e-300"sv,
     "-1.5e-300 i64=- u64=-"sv},
    {"1.7976931348623157e308"sv,
     "1.7976931348623157e308 i64=- u64=-"sv},
    {"1.7976931348623159e308"sv,
     "error: number out of range at line 1 column 22"sv},
    {"1e309"sv,
     "error: number out of range at line 1 column 5"sv},
    {"-1e400"sv,
     "error: number out of range at line 1 column 6"sv},
    {"4.9e-324"sv,
     "4.9e-324 i64=- u64=-"sv},
    {"1e-400"sv,
     "1e-400 i64=- u64=-"sv},
    {"0.1"sv,
     "0.1 i64=- u64=-"sv},
    {"123456789012345678901234567890"sv,
     "123456789012345678901234567890 i64=- u64=-"sv},
    {"01"sv,
     "error: invalid number at line 1 column 2"sv},
    {"-"sv,
     "error: EOF while parsing a value at line 1 column 1"sv},
    {"1."sv,
     "error: EOF while parsing a value at line 1 column 2"sv},
    {".5"sv,
     "error: expected value at line 1 column 1"sv},
    {"1e"sv,
     "error: EOF while parsing a value at line 1 column 2"sv},
    {"1e+"sv,
     "error: EOF while parsing a value at line 1 column 3"sv},
    {"+1"sv,
     "error: expected value at line 1 column 1"sv},
    {"0x10"sv,
     "error: trailing characters at line 1 column 2"sv},
    {"[]"sv,
     "[]"sv},
    {"{}"sv,
     "{} names="sv},
    {"[[],{},[{}]]"sv,
     "[[],{},[{}]]"sv},
    {"{\"a\":{},\"b\":[]}"sv,
     "{\"a\":{},\"b\":[]} names=a,b,"sv},
    {" \x09\x0A\x0D[ 1 , { \"a\" : null } ] \x0A"sv,
     "[1,{\"a\":null}]"sv},
    {"\x0A\x0A  [1,\x0A   2,]"sv,
     "error: trailing comma at line 4 column 6"sv},
    {"[1] x"sv,
     "error: trailing characters at line 1 column 5"sv},
    {"{} {}"sv,
     "error: trailing characters at line 1 column 4"sv},
    {"true false"sv,
     "error: trailing characters at line 1 column 6"sv},
    {"nulll"sv,
     "error: trailing characters at line 1 column 5"sv},
    {"["sv,
     "error: EOF while parsing a list at line 1 column 1"sv},
    {"[1,"sv,
     "error: EOF while parsing a value at line 1 column 3"sv},
    {"{\"a\""sv,
     "error: EOF while parsing an object at line 1 column 4"sv},
    {"{\"a\":"sv,
     "error: EOF while parsing a value at line 1 column 5"sv},
    {"{\"a\":1"sv,
     "error: EOF while parsing an object at line 1 column 6"sv},
    {"\"open"sv,
     "error: EOF while parsing a string at line 1 column 5"sv},
    {""sv,
     "error: EOF while parsing a value at line 1 column 0"sv},
    {"   "sv,
     "error: EOF while parsing a value at line 1 column 3"sv},
    {"tru"sv,
     "error: EOF while parsing a value at line 1 column 3"sv},
    {"{\"b\":1,\"a\":2,\"b\":3}"sv,
     "{\"a\":2,\"b\":3} names=b,a,"sv},
    {"{\"\":1,\"\\u0000\":2}"sv,
     "{\"\":1,\"\\u0000\":2} names=,\x00,"sv},
    {"{1:2}"sv,
     "error: key must be a string at line 1 column 2"sv},
    {"{\"a\" 1}"sv,
     "error: expected `:` at line 1 column 6"sv},
    {"[1 2]"sv,
     "error: expected `,` or `]` at line 1 column 4"sv},
    {"[,]"sv,
     "error: expected value at line 1 column 2"sv},
    {"{\"a\":1,}"sv,
     "error: trailing comma at line 1 column 8"sv},
};
// clang-format on

std::string outcome_of(const Value& v) {
  std::string out = to_json(v);
  // The order held can differ from the order written. For {"b":1,"a":2,"b":3} the text comes back
  // as {"a":2,"b":3}, but the names are b,a, because the repeated b keeps its first place and
  // takes its last value.
  if (v.is_object()) {
    out += " names=";
    // A comma follows each name, the last included, so an empty name still leaves a trace: an
    // object with no members gives nothing after the equals sign, one with an empty name gives a
    // comma.
    for (const Member& m : v.as_object()) out += m.name + ",";
  }
  if (v.is_number()) {
    // The two readings are independent. 9223372036854775808 is one too large for the signed
    // reading and fits the unsigned; -0 reads as signed 0 and has no unsigned reading; 1.0 and 1e2
    // have neither, though their values are whole.
    const auto i = v.as_i64();
    const auto u = v.as_u64();
    out += " i64=" + (i ? std::to_string(*i) : "-") + " u64=" + (u ? std::to_string(*u) : "-");
  }
  return out;
}

std::string outcome_of_text(std::string_view text) {
  const auto read = value_from_json(text);
  return read ? outcome_of(*read) : "error: " + read.error().display();
}

std::string outcome_byte_by_byte(std::string_view text) {
  Reader r(text);
  Value v;
  // Reading a value stops at its end, so end_document is needed to refuse what follows: "[1] x"
  // reads as a list and fails only there, at column 5. The order matters, since the end can be
  // checked only after a value was read; a failure of either leaves its error in the reader.
  if (!r.read_value(v) || !r.end_document()) return "error: " + r.error().display();
  return outcome_of(v);
}

TEST(DocumentCases, ReadAsAlways) {
  // Each text goes through three readings: whole, byte by byte, and a check that builds no value.
  // The first two must agree on the message and place of a refusal, the third only on whether
  // there is one. The text is printed on failure, as the table's entries have no names.
  for (const DocumentCase& c : kCases) {
    EXPECT_EQ(outcome_of_text(c.text), c.outcome) << c.text;
    EXPECT_EQ(outcome_byte_by_byte(c.text), c.outcome) << c.text;
    // Checked without a value, a text reads exactly when its outcome is no refusal.
    EXPECT_EQ(Reader(c.text).document_checked_indexed(0), !c.outcome.starts_with("error: "))
        << c.text;
  }
}

// The 128th level of nesting is refused where it opens; the 127th reads and writes back as read.
TEST(DocumentCases, NestingStopsAtItsBudget) {
  // An empty refusal marks a depth that must be accepted.
  struct Nesting {
    int levels;
    std::string_view open;
    std::string_view close;
    std::string_view refusal;
  };
  // The columns follow from the length of an opening. A bracket is one byte, so the 128th stands
  // at column 128; the object's opening is five bytes, so 127 of them take 635 and the next brace
  // stands at column 636.
  constexpr Nesting kNestings[] = {
      {125, "["sv, "]"sv, ""sv},
      {126, R"({"k":)"sv, "}"sv, ""sv},
      {127, "["sv, "]"sv, ""sv},
      {127, R"({"k":)"sv, "}"sv, ""sv},
      {128, "["sv, "]"sv, "recursion limit exceeded at line 1 column 128"sv},
      {128, R"({"k":)"sv, "}"sv, "recursion limit exceeded at line 1 column 636"sv},
  };
  for (const Nesting& n : kNestings) {
    // The levels are wrapped around a single 0: two levels would give [[0]] or {"k":{"k":0}}.
    // There is no white space and each object has one member, so a compact writing can reproduce
    // the text exactly.
    std::string text;
    for (int i = 0; i < n.levels; ++i) text += n.open;
    text += "0";
    for (int i = 0; i < n.levels; ++i) text += n.close;
    const auto read = value_from_json(text);
    // Checked as a value that stood inside two more containers, it has two levels fewer.
    EXPECT_EQ(Reader(text).document_checked_indexed(0), n.refusal.empty()) << n.levels << n.open;
    // Two levels already spent leave 125 of the 127 allowed, so 125 passes, while 126 and 127,
    // accepted on their own, are refused here.
    EXPECT_EQ(Reader(text).document_checked_indexed(2), n.levels < 126) << n.levels << n.open;
    if (n.refusal.empty()) {
      ASSERT_TRUE(read) << n.levels << n.open;
      EXPECT_EQ(to_json(*read), text);
    } else {
      // The assertion ends the test if a value was read, so error() is not asked of a successful
      // result.
      ASSERT_FALSE(read) << n.levels << n.open;
      EXPECT_EQ(read.error().display(), n.refusal);
    }
  }
}

}  // namespace
}  // namespace kestrom::contracts::json
