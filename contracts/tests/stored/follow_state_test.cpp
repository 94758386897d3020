/*
 * Tests how the stored follow state and the records nested in it are read from JSON and written
 * back. Most tables pair an input, often a short array or an object with keys left out, with the
 * one full text it must be written as, or with the error and its position. Expected texts are
 * built from shared strings, from the skill head up to the whole skill, so a change to one of them
 * affects several tables. The remaining tests cover a manifest's exact text, enum names and
 * sentences shown to users.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/stored/follow_state.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::Case;
using stored_test::kMetadataIn;
using stored_test::kMetadataOut;
using stored_test::run_cases;

// Ten of the eleven fields; adoptionFailures is written only when it has entries, so an empty
// state does not show it.
const std::string kEmptyFollowState =
    R"({"groups":{},"queue":[],"retained":[],"settled":[],"receipts":{},"failureCode":null,)"
    R"("summarizedAt":null,"transferAfter":null,"transferFailure":null,"transfers":{}})";

// The same head as kHeadOut, given as eleven positional values. Using the array as input and the
// object as expected output shows that either form is written as an object.
const std::string kHeadIn =
    R"(["s","lint",1,"r","h",1,10,)" + kMetadataIn + R"(,"active","5","u"])";
const std::string kHeadOut = R"({"skillId":"s","installName":"lint","version":1,)"
                             R"("currentRevisionId":"r","bundleHash":"h","fileCount":1,)"
                             R"("totalBytes":10,"metadata":)" +
                             kMetadataOut +
                             R"(,"state":"active","headSequence":"5","updatedAt":"u"})";

// Every field may be left out, and a short array fills the rest with defaults, but a list given as
// null is refused. Map keys are written in byte order, so "B" comes before "a". With twelve
// elements the two readers differ: the text reader stops at the extra 1 in column 43, while the
// value reader reports the array's length.
TEST(StoredFollowState, Table) {
  run_cases<FollowState>(
      {
          {.label = "empty object", .text = "{}", .written = kEmptyFollowState},
          {.label = "empty array", .text = "[]", .written = kEmptyFollowState},
          {.label = "three elements", .text = "[{},[],[]]", .written = kEmptyFollowState},
          {.label = "maps written in key order, failures kept",
           .text = R"({"receipts":{"b":{"status":1,"body":""},"a":{"status":2,"body":"QQ=="},)"
                   R"("B":{"status":3,"body":""}},"adoptionFailures":{"y":2,"x":4294967295},)"
                   R"("summarizedAt":-9223372036854775808})",
           .written = R"({"groups":{},"queue":[],"retained":[],"settled":[],"receipts":{)"
                      R"("B":{"status":3,"body":""},"a":{"status":2,"body":"QQ=="},)"
                      R"("b":{"status":1,"body":""}},"failureCode":null,)"
                      R"("summarizedAt":-9223372036854775808,"transferAfter":null,)"
                      R"("transferFailure":null,"transfers":{},)"
                      R"("adoptionFailures":{"x":4294967295,"y":2}})"},
          {.label = "twelve elements",
           .text = "[{},[],[],[],{},null,null,null,null,{},{},1]",
           .error = "trailing characters at line 1 column 43",
           .value_error = "invalid length 12, expected fewer elements in array"},
          {.label = "adoption failure -1",
           .text = R"({"adoptionFailures":{"x":-1}})",
           .error = "invalid value: integer `-1`, expected u32 at line 1 column 27"},
          {.label = "adoption failure 2^32",
           .text = R"({"adoptionFailures":{"x":4294967296}})",
           .error = "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
          {.label = "queue null",
           .text = R"({"queue":null})",
           .error = "invalid type: null, expected a sequence at line 1 column 13"},
      },
      follow_state_from_json, follow_state_from_value);
}

// A group given just its required keys, as written back. Other expected texts are edited copies of
// this one, found by searching for exact fragments, so those fragments must remain in it.
const std::string kGroupOut =
    R"({"groupId":"g","name":"n","visibility":"private","grant":null,"recordVersion":0,)"
    R"("endedReason":null,"role":null,"membershipVersion":null,"headSequence":null,)"
    R"("appliedSequence":null,"appliedGeneration":null,"folder":null,"skills":{},)"
    R"("connection":{"links":[],"codexOff":[],"notConnected":[]},"failureCode":null,)"
    R"("hinted":false})";

TEST(StoredFollowedGroup, Table) {
  // Nine elements are enough, and the later fields take defaults. Five are refused with the number
  // 6, so the number in that message is not simply the array's length. The version 2^63 is one
  // more than a signed 64-bit integer holds.
  run_cases<FollowedGroup>(
      {
          {.label = "four required keys, a legacy agents key ignored",
           .text = R"({"groupId":"g","name":"n","visibility":"private","recordVersion":0,)"
                   R"("agents":{"claude":true,"codex":false}})",
           .written = kGroupOut},
          {.label = "capture allowed false is written",
           .text = R"({"groupId":"g","name":"n","visibility":"private","recordVersion":0,)"
                   R"("captureAllowed":false,"grant":[1,1,"t"]})",
           .written =
               [] {
                 std::string s = kGroupOut;
                 // 12 is the length of the fragment "grant":null with its quotes; a different
                 // count would leave stray characters or cut into the next key.
                 s.replace(s.find(R"("grant":null)"), 12,
                           R"("grant":{"version":1,"generation":1,"followedAt":"t"})");
                 // Inserting one place before the end puts the key inside the closing brace, as
                 // the last member, where the writer places it.
                 s.insert(s.size() - 1, R"(,"captureAllowed":false)");
                 return s;
               }()},
          {.label = "nine elements",
           .text = R"(["g","n","private",null,0,"unfollowed",null,null,null])",
           .written =
               [] {
                 std::string s = kGroupOut;
                 // 18 is the length of "endedReason":null with its quotes. It is the sixth of the
                 // nine elements that fills this field.
                 s.replace(s.find(R"("endedReason":null)"), 18, R"("endedReason":"unfollowed")");
                 return s;
               }()},
          {.label = "five elements",
           .text = R"(["g","n","private",null,0])",
           .error = "invalid length 6, expected struct FollowedGroup with 17 elements at line 1 "
                    "column 26"},
          {.label = "skills null",
           .text = R"({"skills":null})",
           .error = "invalid type: null, expected a map at line 1 column 14"},
          {.label = "hinted null",
           .text = R"({"hinted":null})",
           .error = "invalid type: null, expected a boolean at line 1 column 14"},
          {.label = "record version 2^63",
           .text = R"({"recordVersion":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64 at line 1 column "
                    "36"},
      },
      followed_group_from_json, followed_group_from_value);
}

// A repeated key inside the skills map is not an error. Both entries use "s", the first with
// generation 1 and the second with 2, and the single entry left has generation 2.
TEST(StoredFollowedGroup, SkillsMapKeepsTheLaterValue) {
  const std::string skill = R"({"skillId":"s","installName":"a","generation":1,"folder":"/f",)"
                            R"("latest":)" +
                            kHeadIn + R"(,"status":"installed"})";
  std::string later = skill;
  later.replace(later.find(R"("generation":1)"), 14, R"("generation":2)");
  auto read = followed_group_from_json(
      R"({"groupId":"g","name":"n","visibility":"public","recordVersion":1,"skills":{"s":)" +
      skill + R"(,"s":)" + later + "}}");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->skills.size(), 1u);
  EXPECT_EQ(read->skills.at("s").generation, 2);
}

// Fourteen of the seventeen fields. The other three, lostSave, mergedConflicts and hold, are left
// out when they are null or 0, so giving them empty leads to this same text.
const std::string kSkillOut =
    R"({"skillId":"s","installName":"a","generation":0,"folder":"/f","base":null,"latest":)" +
    kHeadOut +
    R"(,"localHash":null,"status":"retired","failureCode":null,"failureDetail":null,)"
    R"("conflictId":null,"replaceableHash":null,"keptHash":null,"pendingApply":null})";

TEST(StoredGroupSkill, Table) {
  // A status may be a plain string or an object with one null member, and is written as a string.
  // It is the eighth element, so seven are too few. A count of 6 merged conflicts reads without
  // complaint, since reading limits it just to 32 bits; the bounds check on the whole state is
  // what refuses it.
  run_cases<GroupSkill>(
      {
          {.label = "six required keys, status as an object",
           .text = R"({"skillId":"s","installName":"a","generation":0,"folder":"/f","latest":)" +
                   kHeadIn + R"(,"status":{"retired":null}})",
           .written = kSkillOut},
          {.label = "eight elements",
           .text = R"(["s","a",0,"/f",null,)" + kHeadIn + R"(,null,"retired"])",
           .written = kSkillOut},
          {.label = "left-out keys given empty",
           .text = R"({"skillId":"s","installName":"a","generation":0,"folder":"/f","latest":)" +
                   kHeadIn +
                   R"(,"status":"retired","lostSave":null,"mergedConflicts":0,)"
                   R"("hold":null})",
           .written = kSkillOut},
          {.label = "merged conflicts and hold written when set",
           .text = R"({"skillId":"s","installName":"a","generation":0,"folder":"/f","latest":)" +
                   kHeadIn +
                   R"(,"status":"retired","mergedConflicts":6,"hold":"sensitive_content"})",
           .written = kSkillOut.substr(0, kSkillOut.size() - 1) +
                      R"(,"mergedConflicts":6,"hold":"sensitive_content"})"},
          {.label = "seven elements",
           .text = R"(["s","a",0,"/f",null,)" + kHeadIn + R"(,null])",
           .error = "invalid length 7, expected struct GroupSkill with 17 elements at line 1 "
                    "column 125"},
          {.label = "status with an underscore",
           .text = R"({"status":"needs_attention"})",
           .error = "unknown variant `needs_attention`, expected one of `gettingReady`, "
                    "`installed`, `savedHere`, `needsAttention`, `retired` at line 1 column 27"},
          {.label = "merged conflicts 2^32",
           .text = R"({"mergedConflicts":4294967296})",
           .error = "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      },
      group_skill_from_json, group_skill_from_value);
  // Status names are in camel case, unlike the cleanup reasons further down, which use
  // underscores.
  EXPECT_EQ(group_skill_status_text(GroupSkillStatus::NeedsAttention), "needsAttention");
}

TEST(StoredPendingGroupApplyAndMerge, Table) {
  const std::string apply_out = R"({"reviewId":"v","head":)" + kHeadOut + R"(,"bundleHash":"b"})";
  // An absent merge and an empty one are different states. Null or a missing fourth element writes
  // no merge key, while [] is kept and written as {}, so reading the text back preserves the
  // difference.
  run_cases<PendingGroupApply>(
      {
          {.label = "merge null",
           .text = R"({"reviewId":"v","head":)" + kHeadIn + R"(,"bundleHash":"b","merge":null})",
           .written = apply_out},
          {.label = "three elements",
           .text = R"(["v",)" + kHeadIn + R"(,"b"])",
           .written = apply_out},
          {.label = "an empty merge is written as {}",
           .text = R"(["v",)" + kHeadIn + R"(,"b",[]])",
           .written = apply_out.substr(0, apply_out.size() - 1) + R"(,"merge":{}})"},
          {.label = "two elements",
           .text = R"(["v",)" + kHeadIn + "]",
           .error = "invalid length 2, expected struct PendingGroupApply with 4 elements at line 1 "
                    "column 104"},
      },
      pending_group_apply_from_json, pending_group_apply_from_value);
  // All of its keys are optional, and null or empty ones are not written. A null is accepted for
  // supersedes but not for queue, which must be a list when it is given.
  run_cases<PendingGroupMerge>(
      {
          {.label = "empty object", .text = "{}", .written = "{}"},
          {.label = "empty array", .text = "[]", .written = "{}"},
          {.label = "replaces only",
           .text = R"({"replaces":"r","supersedes":null,"queue":[]})",
           .written = R"({"replaces":"r"})"},
          {.label = "queue null",
           .text = R"({"queue":null})",
           .error = "invalid type: null, expected a sequence at line 1 column 13"},
      },
      pending_group_merge_from_json, pending_group_merge_from_value);
}

TEST(StoredManifestView, ExactText) {
  // The odd spacing and the repeated key are deliberate: both would be lost if the manifest were
  // parsed and written again, so they show whether the text was kept as received.
  const std::string manifest = R"({ "format" : "kestrom.bundle.v1",  "skills": 1, "skills": 2 })";
  auto read = manifest_view_from_json(R"({"bundleHash":"h","manifest":)" + manifest + "}");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->manifest.text, manifest);
  EXPECT_EQ(read->bundle_hash, "h");

  // A parsed answer holds each member once: the later "skills" value.
  auto parsed = json::value_from_json(R"({"manifest":)" + manifest + R"(,"bundleHash":"h"})");
  ASSERT_TRUE(parsed);
  // Going through a parsed value cannot restore the original text, so the manifest is written
  // again in compact form. Code that needs the exact bytes has to read from text.
  auto from_value = manifest_view_from_value(*parsed);
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(from_value->manifest.text, R"({"format":"kestrom.bundle.v1","skills":2})");

  // The complaint is about the missing hash and not about the manifest being an array, so reading
  // does not require an object there. The column is the closing brace.
  auto no_hash = manifest_view_from_json(R"({"manifest":[]})");
  EXPECT_EQ(no_hash.error().display(), "missing field `bundleHash` at line 1 column 15");
  auto one = manifest_view_from_json("[{}]");
  EXPECT_EQ(one.error().display(),
            "invalid length 1, expected struct ManifestView with 2 elements at line 1 column 4");
}

TEST(StoredCleanupReason, Texts) {
  EXPECT_EQ(json::to_json(CleanupReason::RemovedFromGroup), R"("removed_from_group")");
  // Like the skill status, a reason may arrive as an object with one null member. The names are
  // matched with case, so "Manual" is refused below.
  auto read = json::from_json<CleanupReason>(R"({"deleted_remotely":null})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, CleanupReason::DeletedRemotely);
  auto other = json::from_json<CleanupReason>(R"("Manual")");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "unknown variant `Manual`, expected one of `manual`, `deleted_remotely`, "
            "`deleted_from_group`, `removed_from_group`");
}

TEST(StoredGroupSkillTexts, Sentences) {
  EXPECT_EQ(group_refusal_detail("forbidden"),
            "Only the group's editors can change it from this device; your changes stay here.");
  EXPECT_EQ(group_refusal_detail("content_removed"),
            "This version was removed for good, so it wasn't sent.");
  // A code without a sentence of its own gets a general one, which still tells the user that the
  // change is kept.
  EXPECT_EQ(group_refusal_detail("quota"), "The change was refused; it stays on this computer.");
  // The write's id is put at the end of the command, so the sentence can be followed as it stands.
  EXPECT_EQ(group_unverified_detail("w1"),
            "Could not verify this change. Your files are kept. Stop retrying and keep the "
            "request with: kestrom groups retain w1");
  EXPECT_EQ(group_retained_detail(),
            "Retry stopped. Your files and earlier request are kept here. A later edit can sync "
            "as a new change.");
}

}  // namespace
}  // namespace kestrom::contracts
