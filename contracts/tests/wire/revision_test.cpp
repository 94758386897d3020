/*
 * Checks the revision and conflict records in object and array form, both from text and from a
 * parsed value, and the readers that take a list of them. The shared fragments hold the required
 * members without braces, so a case can add, repeat or alter members before closing the object.
 * The two helper functions build the expected output, with absent optional ids written as null.
 * The list checks show that one bad element fails the whole list.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/contracts/wire/revision.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::kMetadataIn;
using wire_test::kMetadataOut;
using wire_test::run_cases;

// Cases below edit this text by position: the first 12 characters are the quoted revisionId and
// the last 10 the quoted accepted. Another member at either end, or another state, would break
// those edits.
const std::string kRequired =
    R"("revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t","createdByAccountId":"a",)"
    R"("metadata":)" +
    kMetadataIn + R"(,"state":"accepted")";
// The arguments are raw JSON, so a string must be passed with its quotes and none as null. The
// defaults match a revision that has just the required members.
std::string revision_out(std::string_view base = "null", std::string_view restored = "null",
                         std::string_view state = R"("accepted")") {
  return R"({"revisionId":"r","skillId":"s","baseRevisionId":)" + std::string(base) +
         R"(,"bundleHash":"h","createdAt":"t","createdByAccountId":"a","metadata":)" +
         kMetadataOut + R"(,"state":)" + std::string(state) + R"(,"restoredFromRevisionId":)" +
         std::string(restored) + "}";
}

// Two of the nine members are optional: baseRevisionId, third, and restoredFromRevisionId, last.
// An array may therefore stop after eight elements, but a missing base needs a null to hold its
// place. state is kept as any string, not just accepted.
TEST(WireRevision, Table) {
  // The length in an array error is the position of the first required member that was not
  // supplied, not the number of elements. `["r","s"]` has two, but position 2 is the optional base
  // and is passed over, so the hash at position 3 gives "invalid length 3". A member spelt
  // revisionID is unknown and skipped, which leaves revisionId missing.
  run_cases<Revision>(
      {
          {.label = "required only", .text = "{" + kRequired + "}", .written = revision_out()},
          {.label = "optional nulls",
           .text = "{" + kRequired + R"(,"baseRevisionId":null,"restoredFromRevisionId":null})",
           .written = revision_out()},
          {.label = "both optional present",
           .text = "{" + kRequired + R"(,"baseRevisionId":"b","restoredFromRevisionId":"o"})",
           .written = revision_out(R"("b")", R"("o")")},
          {.label = "number as base",
           .text = R"({"baseRevisionId":1})",
           .error = "invalid type: integer `1`, expected a string"},
          {.label = "null state",
           .text = R"({"state":null})",
           .error = "invalid type: null, expected a string"},
          {.label = "id spelt in another case",
           .text = "{" + std::string(kRequired).replace(0, 12, R"("revisionID")") + "}",
           .error = "missing field `revisionId`"},
          {.label = "lacks skillId and state",
           .text = R"({"revisionId":"r","bundleHash":"h"})",
           .error = "missing field `skillId`"},
          {.label = "other state kept",
           .text = "{" + kRequired.substr(0, kRequired.size() - 10) + R"("pending")" + "}",
           .written = revision_out("null", "null", R"("pending")")},
          {.label = "state twice",
           .text = "{" + kRequired + R"(,"state":"accepted"})",
           .error = "duplicate field `state`",
           .text_only = true},
          {.label = "nine elements",
           .text = R"(["r","s","b","h","t","a",["Lint","d",{}],"accepted","o"])",
           .written = revision_out(R"("b")", R"("o")")},
          {.label = "eight elements",
           .text = R"(["r","s",null,"h","t","a",["Lint","d",{}],"accepted"])",
           .written = revision_out()},
          {.label = "two elements report the missing hash",
           .text = R"(["r","s"])",
           .error = "invalid length 3, expected struct Revision with 9 elements"},
          {.label = "empty array",
           .text = "[]",
           .error = "invalid length 0, expected struct Revision with 9 elements"},
          {.label = "ten elements",
           .text = R"(["r","s",null,"h","t","a",["Lint","d",{}],"accepted",null,1])",
           .error = "trailing characters",
           .value_error = "invalid length 10, expected fewer elements in array"},
          {.label = "a string",
           .text = R"("r")",
           .error = R"(invalid type: string "r", expected struct Revision)"},
          {.label = "null metadata",
           .text = R"({"metadata":null})",
           .error = "invalid type: null, expected struct Metadata"},
      },
      revision_from_json, revision_from_value);
}

TEST(WireRevision, ListFailsWhole) {
  const std::string ok = "{" + kRequired + "}";
  // The third element has its first two members, so the first one found missing is bundleHash; the
  // absent baseRevisionId before it is optional and not an error.
  auto value = json::value_from_json("[" + ok + "," + ok + R"(,{"revisionId":"r","skillId":"s"}])");
  ASSERT_TRUE(value);
  auto list = revision_list_from_value(*value);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "missing field `bundleHash`");

  // The same two good elements without the third read well, so the failure above is due to the
  // third alone.
  auto two = json::value_from_json("[" + ok + "," + ok + "]");
  ASSERT_TRUE(two);
  ASSERT_TRUE(revision_list_from_value(*two));
  EXPECT_EQ(revision_list_from_value(*two)->size(), 2u);
}

// Cases below find the version by the first 7 in this text and the status by the word unresolved.
// A 7 in an earlier member would make them change the wrong value.
const std::string kConflict =
    R"("conflictId":"c","skillId":"s","candidateRevisionId":"r","observedVersion":7,)"
    R"("createdAt":"t","retainUntil":"u","status":"unresolved")";
// Takes raw JSON like revision_out. version is text too, so that a case can expect a negative
// number without any formatting.
std::string conflict_out(std::string_view base = "null", std::string_view version = "7",
                         std::string_view status = R"("unresolved")") {
  return R"({"conflictId":"c","skillId":"s","candidateRevisionId":"r","baseRevisionId":)" +
         std::string(base) + R"(,"observedVersion":)" + std::string(version) +
         R"(,"createdAt":"t","retainUntil":"u","status":)" + std::string(status) + "}";
}

// observedVersion is a signed 64-bit integer, so -4 is accepted, while 2^63 is one past the
// largest value. The spelling decides the type: 7e0 equals 7 but is floating point and is shown as
// 7.0. status, like a revision's state, is kept whatever the string says.
TEST(WireConflict, Table) {
  // Three elements give "invalid length 4": position 3 is the optional base, so the first required
  // member without a value is the version at position 4. With seven elements the two numbers
  // agree, since status is at position 7. The rows with a lone bad member show again that a wrong
  // type is reported ahead of absent members.
  run_cases<Conflict>(
      {
          {.label = "required only", .text = "{" + kConflict + "}", .written = conflict_out()},
          {.label = "base null",
           .text = "{" + kConflict + R"(,"baseRevisionId":null})",
           .written = conflict_out()},
          {.label = "base given",
           .text = "{" + kConflict + R"(,"baseRevisionId":"b"})",
           .written = conflict_out(R"("b")")},
          {.label = "negative version",
           .text = "{" + std::string(kConflict).replace(kConflict.find("7"), 1, "-4") + "}",
           .written = conflict_out("null", "-4")},
          {.label = "version with a fraction",
           .text = R"({"observedVersion":7.5})",
           .error = "invalid type: floating point `7.5`, expected i64"},
          {.label = "version with an exponent",
           .text = R"({"observedVersion":7e0})",
           .error = "invalid type: floating point `7.0`, expected i64"},
          {.label = "version quoted",
           .text = R"({"observedVersion":"7"})",
           .error = R"(invalid type: string "7", expected i64)"},
          {.label = "version 2^63",
           .text = R"({"observedVersion":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64"},
          {.label = "null retainUntil",
           .text = R"({"retainUntil":null})",
           .error = "invalid type: null, expected a string"},
          {.label = "id spelt in another case",
           .text = R"({"ConflictId":"c","skillId":"s"})",
           .error = "missing field `conflictId`"},
          {.label = "lacks observedVersion and status",
           .text = R"({"conflictId":"c","skillId":"s","candidateRevisionId":"r","createdAt":"t",)"
                   R"("retainUntil":"u"})",
           .error = "missing field `observedVersion`"},
          {.label = "other status kept",
           .text =
               "{" + std::string(kConflict).replace(kConflict.find("unresolved"), 10, "kept") + "}",
           .written = conflict_out("null", "7", R"("kept")")},
          {.label = "status twice",
           .text = "{" + kConflict + R"(,"status":"unresolved"})",
           .error = "duplicate field `status`",
           .text_only = true},
          {.label = "eight elements",
           .text = R"(["c","s","r",null,7,"t","u","unresolved"])",
           .written = conflict_out()},
          {.label = "seven elements",
           .text = R"(["c","s","r",null,7,"t","u"])",
           .error = "invalid length 7, expected struct Conflict with 8 elements"},
          {.label = "three elements report the version",
           .text = R"(["c","s","r"])",
           .error = "invalid length 4, expected struct Conflict with 8 elements"},
          {.label = "empty array",
           .text = "[]",
           .error = "invalid length 0, expected struct Conflict with 8 elements"},
          {.label = "nine elements",
           .text = R"(["c","s","r",null,7,"t","u","unresolved",0])",
           .error = "trailing characters",
           .value_error = "invalid length 9, expected fewer elements in array"},
          {.label = "a string",
           .text = R"("c")",
           .error = R"(invalid type: string "c", expected struct Conflict)"},
      },
      conflict_from_json, conflict_from_value);

  // The second element has a quoted version and nothing else. Its wrong type is reported rather
  // than the missing conflictId, because absences are looked at only after the members that are
  // there.
  auto list = json::value_from_json("[{" + kConflict + R"(},{"observedVersion":"1"}])");
  ASSERT_TRUE(list);
  auto read = conflict_list_from_value(*list);
  // The good first element is not returned on its own; the list gives either all its records or an
  // error.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, R"(invalid type: string "1", expected i64)");
}

}  // namespace
}  // namespace kestrom::contracts
