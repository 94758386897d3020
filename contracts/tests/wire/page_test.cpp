/*
 * Checks pages, which are a list of items plus a cursor, for free JSON values and for several
 * record types, and then the map of cutoff records. The page tables go through wire_from_value and
 * pass no text reader, so they exercise the parsed-value path alone. A page is read as a unit: one
 * bad item fails it, with the item's own message. The cutoff cases parse a text, build the map,
 * compare its written form and read that form again.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/wire/page.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::run_cases;

// A page is read only from a parsed value; text readers here serve the table runner.
template <typename Item>
Result<Wire<Item>, json::ReadError> page_value(const json::Value& v) {
  return wire_from_value<Item>(v);
}

// metadata is in array form with an empty array for provenance, and both optional revision ids are
// left out, so the page tests also cover the short forms of nested records.
const std::string kRevision =
    R"({"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t","createdByAccountId":"a",)"
    R"("metadata":["L","d",[]],"state":"accepted"})";
// The written form of kRevision: metadata has become an object, provenance is spelled out with its
// nulls, and baseRevisionId and restoredFromRevisionId appear as null at their places in the
// order.
const std::string kRevisionOut =
    R"({"revisionId":"r","skillId":"s","baseRevisionId":null,"bundleHash":"h","createdAt":"t",)"
    R"("createdByAccountId":"a","metadata":{"displayName":"L","description":"d","provenance":)" +
    wire_test::kProvenanceNone + R"(},"state":"accepted","restoredFromRevisionId":null})";

// Removes the first occurrence of part, which must be present: if find returns npos, erase throws
// std::out_of_range. Callers include the comma after a member in part, so that the rest stays
// valid JSON.
std::string without(std::string text, std::string_view part) {
  return text.erase(text.find(part), part.size());
}

// In object form the cursor may be left out and reads as none, but in array form its place must be
// filled, if only with null: `[[true],null]` is a page and `[[]]` is not. Items of type
// json::Value keep their content and order, nested nulls and arrays included, while the members of
// an object come out sorted by name, a before b.
TEST(WirePage, FreeValues) {
  run_cases<Wire<json::Value>>(
      {
          {.label = "empty page, null cursor",
           .text = R"({"items":[],"nextCursor":null})",
           .written = R"({"items":[],"nextCursor":null})"},
          {.label = "items only",
           .text = R"({"items":[]})",
           .written = R"({"items":[],"nextCursor":null})"},
          {.label = "items kept exactly",
           .text = R"({"items":[null,[1,[2]],{"b":1,"a":"x"},-7],"nextCursor":"c2"})",
           .written = R"({"items":[null,[1,[2]],{"a":"x","b":1},-7],"nextCursor":"c2"})"},
          {.label = "array of items and null",
           .text = R"([[true],null])",
           .written = R"({"items":[true],"nextCursor":null})"},
          {.label = "array of the items alone",
           .text = R"([[]])",
           .error = "invalid length 1, expected struct Wire with 2 elements"},
          {.label = "no items", .text = R"({"nextCursor":"c"})", .error = "missing field `items`"},
          {.label = "items not an array",
           .text = R"({"items":{},"nextCursor":null})",
           .error = "invalid type: map, expected a sequence"},
          {.label = "cursor a number",
           .text = R"({"items":[],"nextCursor":5})",
           .error = "invalid type: integer `5`, expected a string"},
          {.label = "a page that is a string",
           .text = R"("page")",
           .error = R"(invalid type: string "page", expected struct Wire)"},
      },
      nullptr, page_value<json::Value>);
}

// The errors carry the message of the failing record, with neither the item's index nor the page's
// name added.
TEST(WirePage, ElementRecords) {
  const std::string conflict =
      R"({"conflictId":"c","skillId":"s","candidateRevisionId":"r","observedVersion":3,)"
      R"("createdAt":"t","retainUntil":"u","status":"unresolved"})";
  // The first two revisions in the failing row are good, so the row shows that a later bad item
  // discards the page instead of giving a shorter one.
  run_cases<Wire<Revision>>(
      {
          {.label = "revisions",
           .text = R"({"items":[)" + kRevision + "," + kRevision + R"(],"nextCursor":"n"})",
           .written =
               R"({"items":[)" + kRevisionOut + "," + kRevisionOut + R"(],"nextCursor":"n"})"},
          {.label = "third revision lacks bundleHash",
           .text = R"({"items":[)" + kRevision + "," + kRevision + "," +
                   without(kRevision, R"("bundleHash":"h",)") + R"(],"nextCursor":null})",
           .error = "missing field `bundleHash`"},
      },
      nullptr, page_value<Revision>);
  // The conflict leaves out baseRevisionId, which is written as null between candidateRevisionId
  // and observedVersion. The quoted 3 in the second row is not converted to a number.
  run_cases<Wire<Conflict>>(
      {
          {.label = "conflicts",
           .text = R"({"items":[)" + conflict + R"(],"nextCursor":null})",
           .written = R"({"items":[{"conflictId":"c","skillId":"s","candidateRevisionId":"r",)"
                      R"("baseRevisionId":null,"observedVersion":3,"createdAt":"t",)"
                      R"("retainUntil":"u","status":"unresolved"}],"nextCursor":null})"},
          {.label = "conflict with a quoted version",
           .text = R"({"items":[{"conflictId":"c","skillId":"s","candidateRevisionId":"r",)"
                   R"("observedVersion":"3","createdAt":"t","retainUntil":"u","status":"x"}]})",
           .error = R"(invalid type: string "3", expected i64)"},
      },
      nullptr, page_value<Conflict>);
  run_cases<Wire<CloudSkill>>(
      {
          {.label = "a skill that is a number",
           .text = R"({"items":[1],"nextCursor":null})",
           .error = "invalid type: integer `1`, expected struct CloudSkill"},
      },
      nullptr, page_value<CloudSkill>);
  // metadata is given as an array with its display name in place, so the missing displayName can
  // only be the one in editor, two levels below the page.
  run_cases<Wire<GroupRevision>>(
      {
          {.label = "group revision without its editor's name",
           .text = R"({"items":[{"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t",)"
                   R"("metadata":["L","d",{}],"state":"accepted","editor":{"accountId":"a"}}],)"
                   R"("nextCursor":null})",
           .error = "missing field `displayName`"},
      },
      nullptr, page_value<GroupRevision>);
}

// Works in two steps, text to value and value to map, and passes a failure of either step on as
// the same error type, so the cases below need not tell them apart.
Result<CutoffMap, json::ReadError> cutoff_from_json(std::string_view text) {
  auto value = json::value_from_json(text);
  if (!value) return unexpected(value.error());
  return cutoff_record_from_value(*value);
}

// In array form a record reads as establishedAt, personal, group, but it is written with its names
// sorted: `[1,["p"],["g:s"]]` gives establishedAt 1, group g:s, personal p. The two sets may be
// absent and are then empty, but null is refused. The sets are sorted and lose duplicates, so
// `["b","a","b"]` is stored as a, b. 9223372036854775808 is 2^63, one more than an i64 can hold.
TEST(WirePage, CutoffMap) {
  // An empty error marks a case that must succeed; stored is then the exact text expected on
  // writing. Failing cases leave stored empty, and the loop does not look at it.
  const struct {
    std::string label, text, stored, error;
  } cases[] = {
      {"empty map", "{}", "{}", ""},
      {"time stamp only", R"({"https://k.example|a1":{"establishedAt":1700000000000}})",
       R"({"https://k.example|a1":{"establishedAt":1700000000000,"group":[],"personal":[]}})", ""},
      {"sets sorted, duplicates collapse, keys sorted",
       R"({"z|2":{"personal":["b","a","b"],"group":["g:2","g:1"],"establishedAt":-1},)"
       R"("a|1":[5]})",
       R"({"a|1":{"establishedAt":5,"group":[],"personal":[]},)"
       R"("z|2":{"establishedAt":-1,"group":["g:1","g:2"],"personal":["a","b"]}})",
       ""},
      {"array form with sets", R"({"k":[1,["p"],["g:s"]]})",
       R"({"k":{"establishedAt":1,"group":["g:s"],"personal":["p"]}})", ""},
      {"not an object", "[]", "", "invalid type: sequence, expected a map"},
      {"no time stamp", R"({"k":{"personal":[]}})", "", "missing field `establishedAt`"},
      {"time stamp with a fraction", R"({"k":{"establishedAt":1.5}})", "",
       "invalid type: floating point `1.5`, expected i64"},
      {"time stamp past i64", R"({"k":{"establishedAt":9223372036854775808}})", "",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"null set", R"({"k":{"establishedAt":1,"personal":null}})", "",
       "invalid type: null, expected a sequence"},
      {"set of numbers", R"({"k":{"establishedAt":1,"group":[1]}})", "",
       "invalid type: integer `1`, expected a string"},
      {"empty array record", R"({"k":[]})", "",
       "invalid length 0, expected struct CutoffRecord with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = cutoff_from_json(c.text);
    if (!c.error.empty()) {
      // A failing case has no map to compare, so it goes on to the next one after its message is
      // checked.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(cutoff_map_to_json(*got), c.stored);
    // Reads the expected text rather than the original input. Equality with the first result shows
    // that sorting, collapsing duplicates and filling in empty sets lose nothing the map holds.
    auto back = cutoff_from_json(c.stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *got);
  }
  // Pins the literal name, so a change to the constant cannot go unnoticed.
  EXPECT_EQ(kDeletionCleanupCutoffSetting, "sync.deletionCleanup.cutoff");
}

}  // namespace
}  // namespace kestrom::contracts
