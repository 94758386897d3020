/*
 * Checks the reading and writing of cloud skills, alone, in lists, paired with a revision, and as
 * hosted answers. Small helpers build JSON text from shared pieces, one set for input and one for
 * the fuller written form, so a case states just what differs. The skill table runs through both
 * the text reader and the value reader, with a separate expected refusal where their messages
 * part. Hosted answers go through json::decode_response, which applies stricter rules before the
 * record is read.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::kMetadataIn;
using wire_test::kMetadataOut;
using wire_test::run_cases;

// An owner reads and writes as the same text; the two names keep input and expected output apart
// in the builders below.
const std::string kOwnerIn = R"({"kind":"account","accountId":"a"})";
const std::string kOwnerOut = R"({"kind":"account","accountId":"a"})";

// The nine required-through-"updatedAt" members, as an object body without braces.
std::string skill_members(std::string_view state = R"("active")") {
  // The state is pasted in as raw JSON, so a caller must include its quotes. deletedAt and
  // restoreUntil are left out here, though the written form places them between state and
  // updatedAt.
  return R"("skillId":"s","owner":)" + kOwnerIn + R"(,"version":3,"metadata":)" + kMetadataIn +
         R"(,"currentRevisionId":"r","state":)" + std::string(state) + R"(,"updatedAt":"u")";
}
// The extra text goes in just before the closing brace, so it must begin with its own comma.
std::string skill(std::string_view extra = "") {
  return "{" + skill_members() + std::string(extra) + "}";
}
// The written form with the last three fields given.
std::string skill_out(std::string_view tail = R"("removedRevisions":0)",
                      std::string_view deleted = R"("deletedAt":null,"restoreUntil":null)") {
  // Absent optional members are written in two ways: deletedAt and restoreUntil appear as null,
  // while unresolvedConflicts and link are omitted. The tail therefore starts with
  // removedRevisions, written as 0 when it was not given, and a case adds link after it.
  return R"({"skillId":"s","owner":)" + kOwnerOut + R"(,"version":3,"metadata":)" + kMetadataOut +
         R"(,"currentRevisionId":"r","state":"active",)" + std::string(deleted) +
         R"(,"updatedAt":"u",)" + std::string(tail) + "}";
}

TEST(WireCloudSkill, Table) {
  const std::string defaults = skill_out();
  // Nine positions reach updatedAt, the last required member. The owner and metadata are arrays
  // too, and must read the same as their object forms.
  const std::string nine = R"(["s",["account","a"],3,["Lint","d",{}],"r","active",null,null,"u"])";
  // Gives a value to all twelve members in written order, so the same text can be input and
  // expected output.
  const std::string full =
      R"({"skillId":"s","owner":)" + kOwnerOut + R"(,"version":3,"metadata":)" + kMetadataOut +
      R"(,"currentRevisionId":"r","state":"deleted","deletedAt":"d","restoreUntil":"e",)"
      R"("updatedAt":"u","removedRevisions":2,"unresolvedConflicts":1,)"
      R"("link":{"kind":"github","url":"https://github.com/o/r"}})";
  // Null counts as absence for deletedAt, restoreUntil, unresolvedConflicts and link, but not for
  // removedRevisions, which has a default only when left out. A link never makes these rows fail:
  // a string, number, array or boolean becomes the kind "unknown", and another service's object
  // keeps its kind and loses its url. A state outside the known ones is kept as text. Arrays may
  // stop after nine elements; eight are refused, and the message names twelve.
  run_cases<CloudSkill>(
      {
          {.label = "required members only", .text = skill(), .written = defaults},
          {.label = "all twelve written back", .text = full, .written = full},
          {.label = "members in reverse order",
           .text =
               R"({"link":null,"unresolvedConflicts":null,"removedRevisions":0,"updatedAt":"u",)"
               R"("restoreUntil":null,"deletedAt":null,"state":"active","currentRevisionId":"r",)"
               R"("metadata":)" +
               kMetadataIn + R"(,"version":3,"owner":)" + kOwnerIn + R"(,"skillId":"s"})",
           .written = defaults},
          {.label = "null removedRevisions",
           .text = skill(R"(,"removedRevisions":null)"),
           .error = "invalid type: null, expected i64"},
          {.label = "null optional members",
           .text = skill(R"(,"deletedAt":null,"restoreUntil":null,"unresolvedConflicts":null)"),
           .written = defaults},
          {.label = "link a string",
           .text = skill(R"(,"link":"https://github.com/o/r")"),
           .written = skill_out(R"("removedRevisions":0,"link":{"kind":"unknown"})")},
          {.label = "link a number",
           .text = skill(R"(,"link":12)"),
           .written = skill_out(R"("removedRevisions":0,"link":{"kind":"unknown"})")},
          {.label = "link an array",
           .text = skill(R"(,"link":[{"kind":"github"}])"),
           .written = skill_out(R"("removedRevisions":0,"link":{"kind":"unknown"})")},
          {.label = "link a boolean",
           .text = skill(R"(,"link":false)"),
           .written = skill_out(R"("removedRevisions":0,"link":{"kind":"unknown"})")},
          {.label = "link of another service keeps its kind, drops the url",
           .text = skill(R"(,"link":{"kind":"gitlab","url":"https://github.com/o/r","x":[1]})"),
           .written = skill_out(R"("removedRevisions":0,"link":{"kind":"gitlab"})")},
          {.label = "null link", .text = skill(R"(,"link":null)"), .written = defaults},
          {.label = "version 1.0",
           .text = R"({"version":1.0})",
           .error = "invalid type: floating point `1.0`, expected i64"},
          {.label = "version quoted",
           .text = R"({"version":"3"})",
           .error = R"(invalid type: string "3", expected i64)"},
          {.label = "negative version",
           .text = R"({"skillId":"s","owner":)" + kOwnerIn + R"(,"version":-5,"metadata":)" +
                   kMetadataIn + R"(,"currentRevisionId":"r","state":"active","updatedAt":"u"})",
           .written = R"({"skillId":"s","owner":)" + kOwnerOut + R"(,"version":-5,"metadata":)" +
                      kMetadataOut +
                      R"(,"currentRevisionId":"r","state":"active","deletedAt":null,)"
                      R"("restoreUntil":null,"updatedAt":"u","removedRevisions":0})"},
          {.label = "version past i64",
           .text = R"({"version":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64"},
          {.label = "unknown state kept",
           .text = "{" + skill_members(R"("archived")") + "}",
           .written =
               [] {
                 std::string s = skill_out();
                 // skill_out has no parameter for the state, so it is swapped in the finished
                 // text. The 8 is the length of "active" with its quotes.
                 s.replace(s.find(R"("active")"), 8, R"("archived")");
                 return s;
               }()},
          {.label = "no owner and no updatedAt",
           .text = R"({"skillId":"s","version":1})",
           .error = "missing field `owner`"},
          {.label = "unknown members with nested values",
           .text = skill(R"(,"extra":{"a":[1,{"b":null}]},"more":[[],{}])"),
           .written = defaults},
          {.label = "nine elements", .text = nine, .written = defaults},
          {.label = "eight elements",
           .text = R"(["s",["account","a"],3,["Lint","d",{}],"r","active",null,null])",
           .error = "invalid length 8, expected struct CloudSkill with 12 elements"},
          {.label = "thirteen elements",
           .text =
               R"(["s",["account","a"],3,["Lint","d",{}],"r","active",null,null,"u",0,null,null,1])",
           .error = "trailing characters",
           .value_error = "invalid length 13, expected fewer elements in array"},
          {.label = "error inside owner",
           .text = R"({"owner":{"accountId":"a"}})",
           .error = "missing field `kind`"},
          {.label = "repeated state",
           .text = skill(R"(,"state":"active")"),
           .error = "duplicate field `state`",
           .text_only = true},
      },
      cloud_skill_from_json, cloud_skill_from_value);
}

TEST(WireCloudSkill, List) {
  auto list = json::value_from_json("[" + skill() + "," + skill() + "]");
  ASSERT_TRUE(list);
  auto read = cloud_skill_list_from_value(*list);
  ASSERT_TRUE(read) << read.error().display();
  // The two skills are identical, and both are kept: the list reader does not drop duplicates.
  EXPECT_EQ(read->size(), 2u);

  auto empty = json::value_from_json("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(cloud_skill_list_from_value(*empty)->empty());

  std::string second = skill();
  // The 17 characters take in the leading comma, so what remains is still valid JSON and the
  // failure comes from the skill reader, not from parsing.
  second.replace(second.find(R"(,"state":"active")"), 17, "");
  auto broken = json::value_from_json("[" + skill() + "," + second + "," + skill() + "]");
  ASSERT_TRUE(broken);
  // One bad skill fails the whole list, even with good ones on either side. The message is the
  // skill's own and does not give its position.
  auto failed = cloud_skill_list_from_value(*broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "missing field `state`");
}

// The revision text leaves out baseRevisionId and restoredFromRevisionId, and both are written as
// null. The skill comes first in written order whichever came first in the input, and it is also
// the one reported when both are absent.
TEST(WireCloudSkill, Accepted) {
  const std::string revision =
      R"({"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t",)"
      R"("createdByAccountId":"a","metadata":)" +
      kMetadataIn + R"(,"state":"accepted"})";
  const std::string revision_out =
      R"({"revisionId":"r","skillId":"s","baseRevisionId":null,"bundleHash":"h","createdAt":"t",)"
      R"("createdByAccountId":"a","metadata":)" +
      kMetadataOut + R"(,"state":"accepted","restoredFromRevisionId":null})";
  const std::string accepted =
      R"({"skill":)" + skill_out() + R"(,"revision":)" + revision_out + "}";
  run_cases<Accepted>(
      {
          {.label = "object",
           .text = R"({"revision":)" + revision + R"(,"skill":)" + skill() + "}",
           .written = accepted},
          {.label = "two-element array",
           .text = "[" + skill() + "," + revision + "]",
           .written = accepted},
          {.label = "no revision",
           .text = R"({"skill":)" + skill() + "}",
           .error = "missing field `revision`"},
          {.label = "neither", .text = "{}", .error = "missing field `skill`"},
          {.label = "one element",
           .text = "[" + skill() + "]",
           .error = "invalid length 1, expected struct Accepted with 2 elements"},
          {.label = "repeated skill",
           .text = R"({"skill":)" + skill() + R"(,"skill":)" + skill() + "}",
           .error = "duplicate field `skill`",
           .text_only = true},
      },
      accepted_from_json, nullptr);
}

// A hosted answer passes the gate first; a reading failure then becomes "response shape: ".
TEST(WireCloudSkill, HostedAnswer) {
  auto ok = json::decode_response<CloudSkill>(skill());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->version, 3);

  // The skill reader would skip an unknown member x, so this refusal can come only from the gate,
  // which rejects repeated keys whether or not the record uses them.
  auto gate = json::decode_response<CloudSkill>(skill(R"(,"x":1,"x":2)"));
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error(), "malformed JSON: duplicate key");

  // The gate refuses the fraction before the reader can report a floating point where an i64 is
  // expected, as it does in the table above.
  auto fraction = json::decode_response<CloudSkill>(R"({"version":1.5})");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error(), "malformed JSON: unsupported literal");

  // This text passes the gate and fails in the reader, whose refusal keeps its place: the object
  // ends at column 15, where the absent owner is noticed.
  auto shape = json::decode_response<CloudSkill>(R"({"skillId":"s"})");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error(), "response shape: missing field `owner` at line 1 column 15");
}

}  // namespace
}  // namespace kestrom::contracts
