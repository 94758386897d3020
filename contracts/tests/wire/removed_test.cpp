/*
 * Checks removed revisions: single records first, then whole pages as removed_page_read takes them
 * from an answer's body. The small builders below make valid items and pages, and the cases change
 * one thing at a time in that text. The page reader is stricter than the record reader: it refuses
 * malformed bodies, needs nextAfter to be present, limits the number of items, and checks ids,
 * hash and cursor. Its errors are plain strings that tell these stages apart.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/wire/removed.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::run_cases;

const std::string kRemovedSkill = "5f0c6e4e-8d3b-4a51-9c2e-1b7a9d4e6f10";
// 64 lower-case hexadecimal digits, the form that the page's check accepts; the cases below
// shorten it or change its case.
const std::string kHash(64, 'a');

// The UUID whose last two digits are `n` (two hexadecimal digits), so ids ascend with n.
std::string revision_id(int n) {
  // The two digits are the high and low four bits of n: 99 is 6 * 16 + 3 and ends the id in 63.
  // The masks keep the low eight bits, so ids are distinct for n from 0 to 255 and repeat beyond
  // that.
  static const char* hex = "0123456789abcdef";
  std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-0000000000";
  id += hex[(n >> 4) & 15];
  id += hex[n & 15];
  return id;
}
// An item that passes the page's check, with who removed it left out. extra is pasted in before
// the closing brace, so it must begin with a comma. The plain texts t and u are enough for the two
// times.
std::string item(int n, std::string_view extra = "") {
  return R"({"revisionId":")" + revision_id(n) + R"(","skillId":")" + kRemovedSkill +
         R"(","bundleHash":")" + kHash + R"(","createdAt":"t","removedAt":"u")" +
         std::string(extra) + "}";
}
// Numbers the items from 0, so items(100) ends with revision_id(99). A count of 0 gives an empty
// array.
std::string items(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + item(i);
  return out + "]";
}
// Changes the first occurrence of from, which must be present: otherwise find returns npos and
// replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}
// next is pasted in as raw JSON, so a string cursor must bring its own quotes, while null and 5 go
// in bare.
std::string page(const std::string& list, std::string_view next = "null") {
  return R"({"items":)" + list + R"(,"nextAfter":)" + std::string(next) + "}";
}

// The last two of the seven members are optional, so five elements are enough, and four stop at
// removedAt, position 4 counted from 0. removedBy keeps a JSON value of any kind, except that null
// reads as none. The record reader does not check the form of ids or hashes, which is why r, s and
// h pass here.
TEST(WireRemoved, Revision) {
  const std::string out =
      R"({"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t","removedAt":"u",)"
      R"("removedByAccountId":null,"removedBy":null})";
  run_cases<RemovedRevision>(
      {
          {.label = "five members",
           .text =
               R"({"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t","removedAt":"u"})",
           .written = out},
          {.label = "five elements", .text = R"(["r","s","h","t","u"])", .written = out},
          {.label = "removedBy of any kind",
           .text = R"(["r","s","h","t","u","a",{"name":"Ann","roles":[1]}])",
           .written = R"({"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t",)"
                      R"("removedAt":"u","removedByAccountId":"a",)"
                      R"("removedBy":{"name":"Ann","roles":[1]}})"},
          {.label = "removedBy null is none",
           .text = R"(["r","s","h","t","u",null,null])",
           .written = out},
          {.label = "four elements",
           .text = R"(["r","s","h","t"])",
           .error = "invalid length 4, expected struct RemovedRevision with 7 elements"},
          {.label = "eight elements",
           .text = R"(["r","s","h","t","u",null,null,1])",
           .error = "trailing characters",
           .value_error = "invalid length 8, expected fewer elements in array"},
          {.label = "no removedAt",
           .text = R"({"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t"})",
           .error = "missing field `removedAt`"},
          {.label = "a number",
           .text = "3",
           .error = "invalid type: integer `3`, expected struct RemovedRevision"},
      },
      nullptr, removed_revision_from_value);
}

// The wording tells which stage failed. A bare "removed page" means too many items or a badly
// formed cursor, "removed page: ..." carries a record reader's message, and "removed revision"
// means that an item was read but its id or hash has the wrong form. The limit of 100 is
// inclusive. It is tested before the items are checked: an item with an upper-case hash put in
// front of items(101) still gives "removed page".
TEST(WireRemoved, PageRead) {
  const std::string wrong_items = "removed page: invalid type: map, expected a sequence";
  // An empty error marks a case that must succeed, and only then is count compared. nextAfter must
  // be present even on the last page, as null. removedBy may be of any kind, and
  // removedByAccountId need not be a UUID, unlike the skill id. In the UTF-8 case the byte 0xff is
  // joined in from an ordinary literal, because a raw string would keep the escape as four
  // characters.
  const struct {
    std::string label, body, error;
    std::size_t count = 0;
  } cases[] = {
      {"last, empty page", page("[]"), "", 0},
      {"no nextAfter member", R"({"items":[]})", "removed page omits nextAfter"},
      {"a JSON array", R"([[],null])", "removed page omits nextAfter"},
      {"100 items", page(items(100), '"' + revision_id(99) + '"'), "", 100},
      {"101 items", page(items(101)), "removed page"},
      {"101 items, one failing its check",
       page("[" + replaced(item(0), kHash, std::string(64, 'A')) + "," + items(101).substr(1)),
       "removed page"},
      {"empty cursor", page(items(1), R"("")"), "removed page"},
      {"upper-case cursor", page(items(1), "\"0A1B2C3D-4E5F-4A6B-8C7D-000000000000\""),
       "removed page"},
      {"cursor a number", page("[]", "5"),
       "removed page: invalid type: integer `5`, expected a string"},
      {"no items", R"({"nextAfter":null})", "removed page: missing field `items`"},
      {"items an object", R"({"items":{},"nextAfter":null})", wrong_items},
      {"item without removedAt",
       page(R"([{"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t"}])"),
       "removed page: missing field `removedAt`"},
      {"item without who removed it", page("[" + item(1) + "]"), "", 1},
      {"item removed by a number", page("[" + item(1, R"(,"removedBy":7)") + "]"), "", 1},
      {"item removed by a text", page("[" + item(1, R"(,"removedBy":"x")") + "]"), "", 1},
      {"item removed by an array", page("[" + item(1, R"(,"removedBy":[1])") + "]"), "", 1},
      {"item removed by an object", page("[" + item(1, R"(,"removedBy":{"a":1})") + "]"), "", 1},
      {"item as five values",
       page(R"([[")" + revision_id(1) + R"(",")" + kRemovedSkill + R"(",")" + kHash +
            R"(","t","u"]])"),
       "", 1},
      {"item as four values", page(R"([["r","s","h","t"]])"),
       "removed page: invalid length 4, expected struct RemovedRevision with 7 elements"},
      {"item as eight values", page(R"([["r","s","h","t","u",null,null,1]])"),
       "removed page: invalid length 8, expected fewer elements in array"},
      {"upper-case hash", page("[" + replaced(item(1), kHash, std::string(64, 'A')) + "]"),
       "removed revision"},
      {"63-character hash", page("[" + replaced(item(1), kHash, kHash.substr(1)) + "]"),
       "removed revision"},
      {"skill id not a UUID", page("[" + replaced(item(1), kRemovedSkill, "skill") + "]"),
       "removed revision"},
      {"remover id not a UUID", page("[" + item(1, R"(,"removedByAccountId":"ann")") + "]"), "", 1},
      {"unknown members",
       R"({"x":{"y":[]},"items":[)" + item(2, R"(,"z":[1])") + R"(],"nextAfter":null,"w":1})", "",
       1},
      {"repeated member", R"({"items":[],"items":[],"nextAfter":null})",
       "malformed JSON: duplicate key"},
      {"trailing data", page("[]") + " {}", "trailing data after JSON"},
      {"not UTF-8", R"({"items":[],"nextAfter":")" + std::string("\xff") + R"("})",
       "response is not bounded UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = removed::removed_page_read(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->items.size(), c.count);
  }
}

// Covers what the table leaves out: the content of the items, their order, and the cursor value
// that comes back.
TEST(WireRemoved, PageKeepsOrderAndCursor) {
  auto got = removed::removed_page_read(page(items(3), '"' + revision_id(2) + '"'));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->items.size(), 3u);
  EXPECT_EQ(got->items[0].revision_id, revision_id(0));
  EXPECT_EQ(got->items[2].revision_id, revision_id(2));
  EXPECT_EQ(got->next_after, revision_id(2));
  // The builder leaves removedBy out, so the absent member must read as none.
  EXPECT_EQ(got->items[1].removed_by, std::nullopt);

  // The page record written and read back.
  auto value = json::value_from_json(page(items(2), '"' + revision_id(1) + '"'));
  ASSERT_TRUE(value);
  // Takes the record path, without the page reader's limits and checks, to show that writing a
  // page and reading it back gives an equal record.
  auto wire = removed::wire_from_value(*value);
  ASSERT_TRUE(wire);
  auto back = json::from_json<removed::Wire>(json::to_json(*wire));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *wire);

  auto list = json::value_from_json(items(2));
  ASSERT_TRUE(list);
  auto revisions = removed_revision_list_from_value(*list);
  ASSERT_TRUE(revisions);
  EXPECT_EQ(revisions->size(), 2u);
  // Checking is a separate step from reading: the list reader only builds the records, and this
  // call tests the form of one of them.
  EXPECT_TRUE(removed_revision_check((*revisions)[0]));
}

}  // namespace
}  // namespace kestrom::contracts
