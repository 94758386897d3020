/*
 * Pins which JSON bodies the strict checker accepts and the exact error text for each refusal,
 * since callers see those texts. The gate, response_json_check, is driven by a table of bodies and
 * then at its size limit. The cursor-based validator and string reader are called directly, to
 * check where they leave the cursor and how the caller's depth counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/contracts/json/strict.hpp"

namespace kestrom::contracts::json {
namespace {

struct GateCase {
  std::string body;
  std::string error;  // empty: accepted
};

// The value placed in inner sits at depth levels, because the outermost array is at depth 0. With
// 33 levels the innermost array is at depth 32, the deepest allowed, so it passes empty but fails
// once it holds a 1 at depth 33.
std::string nested(int levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(ResponseJsonCheck, AcceptsAndRefusesAsTheDialectSays) {
  const std::string kMissing = "malformed JSON: missing value";
  const std::string kDeep = "malformed JSON: nesting too deep";
  const std::string kToken = "malformed JSON: unexpected token";
  const std::string kLiteral = "malformed JSON: unsupported literal";
  const std::string kDuplicate = "malformed JSON: duplicate key";
  const std::string kUnterminated = "malformed JSON: unterminated string";
  const std::string kString = "malformed JSON: string";
  const std::string kTrailing = "trailing data after JSON";
  const std::string kUnbounded = "response is not bounded UTF-8";
  const std::vector<GateCase> cases = {
      {"", kMissing},
      {" \t\r\n", kMissing},
      {"[", kMissing},
      {"{", kToken},
      {"[1", kToken},
      {R"({"a":)", kMissing},
      {"0", ""},
      {"-5", ""},
      {"123456789012345678901234567890", ""},
      {"true", ""},
      {"null", ""},
      {R"("")", ""},
      {"{}", ""},
      {"[]", ""},
      {"-0", kLiteral},
      {"01", kLiteral},
      {"-01", kLiteral},
      {"1.5", kLiteral},
      {"1e3", kLiteral},
      {"+1", kLiteral},
      {"-", kLiteral},
      {"True", kLiteral},
      {"nul", kLiteral},
      {"truex", kLiteral},
      {"[1,]", kLiteral},
      {"[,1]", kLiteral},
      {R"({"a":1,})", kToken},
      {"[1 2]", kToken},
      {R"({"a":1 "b":2})", kToken},
      {R"({"a" 1})", kToken},
      {R"({1:2})", kToken},
      {R"({"a":1,"a":2})", kDuplicate},
      {R"({"a":1,"\u0061":2})", kDuplicate},
      {R"({"a":{"a":1},"b":{"a":1}})", ""},
      {R"({"abc":1,"axc":2,"abd":3,"xbc":4})", ""},
      {R"({"abc":1,"axc":2,"abc":3})", kDuplicate},
      {R"({"":1,"a":2,"":3})", kDuplicate},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"\u006fx":16})",
       ""},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"\u006f":16})",
       kDuplicate},
      {R"("abc)", kUnterminated},
      {R"("abc\")", kUnterminated},
      {"\"a\tb\"", kString},
      {R"("\x")", kString},
      {R"("\ud800")", kString},
      {R"("\udc00")", kString},
      {R"("\ud83d\ude00")", ""},
      {R"("\u00e9 é")", ""},
      {nested(33, ""), ""},
      {nested(33, "1"), kDeep},
      {nested(34, ""), kDeep},
      {std::string(33, '['), kDeep},
      {std::string(32, '['), kMissing},
      {"{} ", ""},
      {"{}\r\n", ""},
      {"{}x", kTrailing},
      {"{}{}", kTrailing},
      {"1 2", kTrailing},
      {"1]", kTrailing},
      {"\xEF\xBB\xBF{}", kLiteral},
      {"\f{}", kLiteral},
      {"\"\xFF\"", kUnbounded},
      {"[1,\xC0\x80]", kUnbounded},
  };
  for (const GateCase& c : cases) {
    const auto result = response_json_check(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.body << " => " << result.error();
    } else {
      // Fatal, since error() is read next and means something only on a refusal; the remaining
      // cases are then skipped.
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error(), c.error) << c.body;
    }
  }
}

TEST(ResponseJsonCheck, SizeBoundComesFirst) {
  // A string body of exactly the bound passes; one byte more fails even though it is valid.
  std::string body = "\"" + std::string(kMaxResponseBytes - 2, 'a') + "\"";
  ASSERT_EQ(body.size(), 6'291'456u);
  EXPECT_TRUE(response_json_check(body));
  // Leading whitespace is valid JSON, so only the size can cause this refusal.
  body.insert(body.begin(), ' ');
  ASSERT_EQ(body.size(), 6'291'457u);
  ASSERT_FALSE(response_json_check(body));
  EXPECT_EQ(response_json_check(body).error(), "response is not bounded UTF-8");
  // Invalid UTF-8 is refused before the JSON is looked at.
  EXPECT_EQ(response_json_check("[x\xFF").error(), "response is not bounded UTF-8");
}

TEST(StrictJsonValidate, AdvancesTheCursorPastOneValue) {
  StrictCursor cursor{R"(  {"a":[1,"x"]} tail)"};
  ASSERT_TRUE(strict_json_validate(cursor, 0));
  // Two leading spaces plus the 13 bytes of the object; the text after it is neither consumed nor
  // refused, unlike in the gate.
  EXPECT_EQ(cursor.position, 15u);
  // The depth passed in counts: a scalar at depth 33 is refused.
  StrictCursor deep{"1"};
  EXPECT_EQ(strict_json_validate(deep, 33).error(), "malformed JSON: nesting too deep");
  // Standalone use still refuses strings that are not UTF-8.
  StrictCursor bad{"\"\xFF\""};
  // The gate reports these same bytes as not bounded UTF-8, before any parsing.
  EXPECT_EQ(strict_json_validate(bad, 0).error(), "malformed JSON: string");
}

TEST(StrictJsonReadString, DecodesEscapes) {
  StrictCursor cursor{R"(  "a\"b\u00e9\ud83d\ude00\/" x)"};
  const auto text = strict_json_read_string(cursor);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "a\"b\xC3\xA9\xF0\x9F\x98\x80/");
  // The cursor stops just past the closing quote, leaving the following space unread.
  EXPECT_EQ(cursor.bytes.substr(cursor.position), " x");
  StrictCursor not_string{" 5"};
  EXPECT_EQ(strict_json_read_string(not_string).error(), "malformed JSON: unexpected token");
}

TEST(StrictJsonError, TextsAndMessages) {
  // The text is the bare reason; the message puts "malformed JSON: " before it.
  EXPECT_EQ(strict_json_error_text(StrictJsonError::UnsupportedLiteral), "unsupported literal");
  EXPECT_EQ(strict_json_error_message(StrictJsonError::String), "malformed JSON: string");
}

}  // namespace
}  // namespace kestrom::contracts::json
