/*
 * Checks how three small wire records are read from object and array text and written back in
 * declared order. The object form skips unknown members and takes members in any order, while the
 * array form goes strictly by position. Expected refusals are messages without line or column. The
 * last test turns from the reader to the writer, checking that a placement key can be appended to
 * text already begun and read back unchanged.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::run_cases;

// Member names must match in case, so "accountId" is skipped as unknown and accountID is then
// reported missing. A repeated member is refused even when both values agree. The ids are plain
// strings to this reader, which is why "not-a-uuid" passes.
TEST(WireAccount, Table) {
  const std::string out = R"({"accountID":"a","deviceID":"d"})";
  run_cases<Account>(
      {
          {.label = "declared order", .text = out, .written = out},
          {.label = "device first", .text = R"({"deviceID":"d","accountID":"a"})", .written = out},
          {.label = "spelt with Id",
           .text = R"({"accountId":"a","deviceId":"d"})",
           .error = "missing field `accountID`"},
          {.label = "third member",
           .text = R"({"accountID":"a","x":[1],"deviceID":"d"})",
           .written = out},
          {.label = "two texts", .text = R"(["a","d"])", .written = out},
          {.label = "one element",
           .text = R"(["a"])",
           .error = "invalid length 1, expected struct Account with 2 elements"},
          {.label = "three elements", .text = R"(["a","d","e"])", .error = "trailing characters"},
          {.label = "not a UUID is read",
           .text = R"(["not-a-uuid","d"])",
           .written = R"({"accountID":"not-a-uuid","deviceID":"d"})"},
          {.label = "repeated",
           .text = R"({"accountID":"a","accountID":"a","deviceID":"d"})",
           .error = "duplicate field `accountID`"},
          {.label = "a string",
           .text = R"("a")",
           .error = R"(invalid type: string "a", expected struct Account)"},
      },
      account_from_json, nullptr);
  // Text of blanks alone holds no value to begin reading, which gives a message of its own rather
  // than a missing field.
  auto empty = account_from_json("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "EOF while parsing a value");
}

// In an object the revision may be absent or null, and both are written as null; in an array its
// position must be filled, so [3] is refused and [3,null] is read. The version has no such
// default. It may be negative, and 9223372036854775808 is refused as one more than the largest
// i64.
TEST(WireBase, Table) {
  run_cases<Base>(
      {
          {.label = "version only",
           .text = R"({"version":3})",
           .written = R"({"version":3,"revisionId":null})"},
          {.label = "null revision",
           .text = R"({"revisionId":null,"version":3})",
           .written = R"({"version":3,"revisionId":null})"},
          {.label = "both",
           .text = R"({"revisionId":"r","version":-5})",
           .written = R"({"version":-5,"revisionId":"r"})"},
          {.label = "one element, although the revision is optional",
           .text = "[3]",
           .error = "invalid length 1, expected struct Base with 2 elements"},
          {.label = "version and null",
           .text = "[3,null]",
           .written = R"({"version":3,"revisionId":null})"},
          {.label = "three elements", .text = "[3,null,1]", .error = "trailing characters"},
          {.label = "revision only",
           .text = R"({"revisionId":"r"})",
           .error = "missing field `version`"},
          {.label = "version quoted",
           .text = R"({"version":"3"})",
           .error = R"(invalid type: string "3", expected i64)"},
          {.label = "version null",
           .text = R"({"version":null})",
           .error = "invalid type: null, expected i64"},
          {.label = "version 2^63",
           .text = R"({"version":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64"},
          {.label = "revision a number",
           .text = R"({"version":1,"revisionId":2})",
           .error = "invalid type: integer `2`, expected a string"},
      },
      base_from_json, nullptr);
}

// The two ids may be equal, and neither may be null. In the repeated case the second groupId is
// refused although its value differs, so no value wins over the other.
TEST(WirePlacementKey, Table) {
  const std::string out = R"({"groupId":"g","collectionId":"c"})";
  run_cases<PlacementKey>(
      {
          {.label = "declared order", .text = out, .written = out},
          {.label = "collection first",
           .text = R"({"collectionId":"c","groupId":"g"})",
           .written = out},
          {.label = "same ids",
           .text = R"(["g","g"])",
           .written = R"({"groupId":"g","collectionId":"g"})"},
          {.label = "one element",
           .text = R"(["g"])",
           .error = "invalid length 1, expected struct PlacementKey with 2 elements"},
          {.label = "no group",
           .text = R"({"collectionId":"c"})",
           .error = "missing field `groupId`"},
          {.label = "null collection",
           .text = R"({"groupId":"g","collectionId":null})",
           .error = "invalid type: null, expected a string"},
          {.label = "repeated",
           .text = R"({"groupId":"g","groupId":"h","collectionId":"c"})",
           .error = "duplicate field `groupId`"},
      },
      placement_key_from_json, nullptr);
}

TEST(WirePlacementKey, TextFormInsideLargerText) {
  std::string out = R"(["a","b",)";
  // The writer appends to its argument: the array opened above must still be there afterwards, and
  // the caller adds the closing bracket.
  placement_key_to_json({"g\"1\\\n", "c\u00e9"}, out);
  out += "]";
  // Quote, backslash and newline come out as escapes, while the accented letter is written as
  // itself. That letter sits in an ordinary literal between the raw ones because a raw string
  // would keep its escape as typed.
  EXPECT_EQ(out, R"(["a","b",{"groupId":"g\"1\\\n","collectionId":"c)"
                 "\u00e9"
                 R"("}])");
  // None of the inputs holds a space, so finding one would mean the writer had added it.
  EXPECT_EQ(out.find(' '), std::string::npos);

  std::string alone;
  const PlacementKey key{"g\"1", "c"};
  placement_key_to_json(key, alone);
  EXPECT_EQ(alone, R"({"groupId":"g\"1","collectionId":"c"})");
  auto back = placement_key_from_json(alone);
  ASSERT_TRUE(back);
  // Comparing whole keys shows that the escaped quote is turned back into the original character
  // on reading.
  EXPECT_EQ(*back, key);
}

}  // namespace
}  // namespace kestrom::contracts
