/*
 * Pins how the metadata records are read from JSON and written back, down to the exact error
 * wording. Each table row pairs an input with either the text expected on writing or an error, and
 * run_cases gets two readers of the same record: one that starts from text and one that starts
 * from a parsed value. The two are expected to agree except where a row gives value_error or is
 * marked text_only. A small record described here through json::Record then shows the integer
 * ranges, and the last test checks whole-text reading and error places without a table.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/wire/metadata.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::kMetadataIn;
using wire_test::kMetadataOut;
using wire_test::kProvenanceNone;
using wire_test::run_cases;

// All five members are optional, so an empty object and an empty array both read as a record of
// nones, and a null member reads the same as an absent one. Absent members are still written, as
// null, while an empty string stays an empty string. In array form the position picks the member:
// `["u",null]` sets sourceUrl to u and leaves the other four as none.
TEST(WireMetadata, Provenance) {
  const std::string all = R"({"sourceUrl":"https://example.org/a","author":"Ann","license":"MIT",)"
                          R"("upstreamRevision":"r1","copiedFromSkillId":"c"})";
  // A sixth element fails differently on the two paths. The text reader has filled its five
  // members and meets more input where the array should close, so it reports trailing characters;
  // the value reader holds the whole array and can name its length, 6.
  run_cases<Provenance>(
      {
          {.label = "empty object", .text = "{}", .written = kProvenanceNone},
          {.label = "empty array", .text = " [ ] ", .written = kProvenanceNone},
          {.label = "all five", .text = all, .written = all},
          {.label = "nulls are none",
           .text = R"({"author":null,"license":null})",
           .written = kProvenanceNone},
          {.label = "unknown member skipped",
           .text = R"({"stars":[1,{"x":2}],"author":"Ann"})",
           .written = R"({"sourceUrl":null,"author":"Ann","license":null,"upstreamRevision":null,)"
                      R"("copiedFromSkillId":null})"},
          {.label = "empty text is a value",
           .text = R"({"license":""})",
           .written = R"({"sourceUrl":null,"author":null,"license":"","upstreamRevision":null,)"
                      R"("copiedFromSkillId":null})"},
          {.label = "two elements, rest defaulted",
           .text = R"(["u",null])",
           .written = R"({"sourceUrl":"u","author":null,"license":null,"upstreamRevision":null,)"
                      R"("copiedFromSkillId":null})"},
          {.label = "six elements",
           .text = R"([null,null,null,null,null,null])",
           .error = "trailing characters",
           .value_error = "invalid length 6, expected fewer elements in array"},
          {.label = "author a number",
           .text = R"({"author":5})",
           .error = "invalid type: integer `5`, expected a string"},
          {.label = "a string",
           .text = R"("x")",
           .error = R"(invalid type: string "x", expected struct Provenance)"},
      },
      provenance_from_json, provenance_from_value);
}

// All three members are required, and null does not stand in for displayName or provenance; a
// provenance with nothing in it must still be present as `{}` or `[]`. Names match by exact case,
// so `DisplayName` is just an unknown member that is skipped, which leaves displayName missing.
TEST(WireMetadata, Metadata) {
  // Members are checked as they are met, and missing ones are reported only once the object has
  // ended. `{"description":7}` therefore reports the integer, although displayName and provenance
  // are absent too. Repeating a known member is an error even when both values are equal, while a
  // repeated unknown member is skipped like a single one.
  run_cases<Metadata>(
      {
          {.label = "short name, empty description, empty provenance",
           .text = R"({"displayName":"L","description":"","provenance":{}})",
           .written =
               R"({"displayName":"L","description":"","provenance":)" + kProvenanceNone + "}"},
          {.label = "members in another order",
           .text = R"({"provenance":[],"description":"d","displayName":"Lint"})",
           .written = kMetadataOut},
          {.label = "array form", .text = R"(["Lint","d",{}])", .written = kMetadataOut},
          {.label = "no provenance",
           .text = R"({"displayName":"L","description":""})",
           .error = "missing field `provenance`"},
          {.label = "null provenance",
           .text = R"({"displayName":"L","description":"","provenance":null})",
           .error = "invalid type: null, expected struct Provenance"},
          {.label = "null displayName",
           .text = R"({"displayName":null,"description":"","provenance":{}})",
           .error = "invalid type: null, expected a string"},
          {.label = "name differs in case only",
           .text = R"({"DisplayName":"L","description":"","provenance":{}})",
           .error = "missing field `displayName`"},
          {.label = "bad early member reported before a missing later one",
           .text = R"({"description":7})",
           .error = "invalid type: integer `7`, expected a string"},
          {.label = "repeated known member",
           .text = R"({"displayName":"L","displayName":"L","description":"","provenance":{}})",
           .error = "duplicate field `displayName`",
           .text_only = true},
          {.label = "repeated unknown member",
           .text = R"({"x":1,"x":2,"displayName":"Lint","description":"d","provenance":{}})",
           .written = kMetadataOut,
           .text_only = true},
          {.label = "two elements",
           .text = R"(["L",""])",
           .error = "invalid length 2, expected struct Metadata with 3 elements"},
          {.label = "empty array",
           .text = "[]",
           .error = "invalid length 0, expected struct Metadata with 3 elements"},
          {.label = "four elements",
           .text = R"(["L","",{},1])",
           .error = "trailing characters",
           .value_error = "invalid length 4, expected fewer elements in array"},
          {.label = "error inside provenance",
           .text = R"({"displayName":"L","description":"","provenance":{"author":true}})",
           .error = "invalid type: boolean `true`, expected a string"},
      },
      metadata_from_json, metadata_from_value);
}

// Only kind is required. It takes the first position in array form, so `["account"]` is complete
// while `[]` fails at length 0. A null id counts as absent, and the output keeps the order kind,
// accountId, groupId whatever the order of the input.
TEST(WireMetadata, Owner) {
  // Absent ids are left out.
  const std::string account = R"({"kind":"account"})";
  // In the four-element row the values after kind are nulls, which the ids accept, so the failure
  // comes from the count alone.
  run_cases<Owner>(
      {
          {.label = "one element", .text = R"(["account"])", .written = account},
          {.label = "kind only", .text = R"({"kind":"account"})", .written = account},
          {.label = "all three",
           .text = R"({"groupId":"g","accountId":"a","kind":"group"})",
           .written = R"({"kind":"group","accountId":"a","groupId":"g"})"},
          {.label = "nulls", .text = R"({"kind":"account","accountId":null})", .written = account},
          {.label = "no kind", .text = R"({"accountId":"a"})", .error = "missing field `kind`"},
          {.label = "null kind",
           .text = R"({"kind":null})",
           .error = "invalid type: null, expected a string"},
          {.label = "empty array",
           .text = "[]",
           .error = "invalid length 0, expected struct Owner with 3 elements"},
          {.label = "four elements",
           .text = R"(["a",null,null,null])",
           .error = "trailing characters",
           .value_error = "invalid length 4, expected fewer elements in array"},
      },
      owner_from_json, owner_from_value);
}

// Rules every record shares, shown on small records: the whole text is the record, the place of
// a failure is reported, and integers keep to their field's width.
struct Narrow {
  // Required, with a range of 0 to 4294967295; the 0 is only the value it has before a read.
  std::uint32_t count = 0;
  // Holds 0 to 255 or nothing. When the member is absent the optional stays empty, and it is
  // written back as null.
  std::optional<std::uint8_t> level;
  bool operator==(const Narrow&) const = default;
};

}  // namespace
}  // namespace kestrom::contracts

// The specialization has to stand in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and opened again after it. It must also come before the
// first use of from_json or from_value with Narrow, or those calls would instantiate the primary
// template instead.
template <>
struct kestrom::contracts::json::Record<kestrom::contracts::Narrow> {
  static constexpr std::string_view name = "Narrow";
  // Ties each JSON name to a struct member and says whether it may be absent. The order matters:
  // count is written before level, as the expected texts below show.
  static constexpr auto fields = FieldTable{
      required("count", &Narrow::count),
      defaulted("level", &Narrow::level),
  };
};

namespace kestrom::contracts {
namespace {

// run_cases takes its readers as functions, so this wrapper and the next give the generic
// templates the same shape as metadata_from_json and metadata_from_value.
Result<Narrow, json::ReadError> narrow_from_json(std::string_view text) {
  return json::from_json<Narrow>(text);
}
Result<Narrow, json::ReadError> narrow_from_value(const json::Value& value) {
  return json::from_value<Narrow>(value);
}

// A number of the wrong kind and a number out of range get different messages. 4294967296 is 2^32,
// one past the largest value, and -1 is below zero; both are integers, so the value is called
// invalid. 1.0 and 1e3 count as floating point because of their spelling, although both are whole,
// so the type is called invalid, and 1e3 is shown as 1000.0. Nothing is wrapped, rounded or taken
// from a quoted string.
TEST(WireConventions, IntegerWidths) {
  // The 8-bit row supplies a valid count, so its failure can come only from level, where 255 is
  // the largest value.
  run_cases<Narrow>(
      {
          {.label = "largest u32",
           .text = R"({"count":4294967295})",
           .written = R"({"count":4294967295,"level":null})"},
          {.label = "2^32 for a 32-bit field",
           .text = R"({"count":4294967296})",
           .error = "invalid value: integer `4294967296`, expected u32"},
          {.label = "-1 for an unsigned field",
           .text = R"({"count":-1})",
           .error = "invalid value: integer `-1`, expected u32"},
          {.label = "1.0 is not an integer",
           .text = R"({"count":1.0})",
           .error = "invalid type: floating point `1.0`, expected u32"},
          {.label = "1e3 is not an integer",
           .text = R"({"count":1e3})",
           .error = "invalid type: floating point `1000.0`, expected u32"},
          {.label = "a quoted number",
           .text = R"({"count":"1"})",
           .error = R"(invalid type: string "1", expected u32)"},
          {.label = "256 for an 8-bit field",
           .text = R"({"count":1,"level":256})",
           .error = "invalid value: integer `256`, expected u8"},
      },
      narrow_from_json, narrow_from_value);
}

TEST(WireConventions, WholeTextAndPlaces) {
  // Whitespace of all four JSON kinds may surround the record. Anything else after it, like the x
  // below, makes the read fail even though the record itself was complete.
  EXPECT_TRUE(metadata_from_json(" \t\r\n" + kMetadataIn + " \t\r\n"));
  auto trailing = metadata_from_json(kMetadataIn + " x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "trailing characters");

  // A failure in text names its place; one from a parsed value has none.
  auto missing = metadata_from_json("{\n  \"displayName\": \"L\"\n}");
  // ASSERT leaves the test when the read has succeeded, so error() is not asked of a result that
  // holds a record.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing field `description` at line 3 column 1");
  // Parsing succeeds because the text is valid JSON; the absent members matter only when a
  // Metadata is asked for.
  auto parsed = json::value_from_json(R"({"displayName":"L"})");
  ASSERT_TRUE(parsed);
  auto from_value = metadata_from_value(*parsed);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().display(), "missing field `description`");

  auto scalar = metadata_from_json("true");
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().message, "invalid type: boolean `true`, expected struct Metadata");
}

}  // namespace
}  // namespace kestrom::contracts
