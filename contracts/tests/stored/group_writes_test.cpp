/*
 * Checks how queued group writes and the conflicts they carry are read, written back and
 * validated. The table tests hand run_cases both a text reader and a value reader, with the
 * expected output or the expected error for each input. Reading is looser than validity: a write
 * or conflict can be read without trouble and still be refused by group_write_check,
 * group_conflict_valid or lost_save_valid. The validity tests start from a write or conflict built
 * from JSON and break it in one place. The authority in kAuthority and the one in conflict_json
 * must stay equal, since a write and its carried conflicts have to agree on it.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/stored/group_writes.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::Case;
using stored_test::kHashA;
using stored_test::kHashB;
using stored_test::kUuidA;
using stored_test::kUuidB;
using stored_test::kUuidC;
using stored_test::kUuidD;
using stored_test::run_cases;

// An absent followGeneration reads as none in the object form, but the array form needs its place
// filled: `[3,null]` reads and `[3]` does not. Error columns count characters from 1, so a missing
// field is reported at the closing brace, here column 22, and a bad number at its last digit.
// 9223372036854775808 is one more than an i64 can hold.
TEST(StoredEditorAuthority, Table) {
  run_cases<EditorAuthority>(
      {
          {.label = "generation none written null",
           .text = R"({"membershipVersion":0})",
           .written = R"({"membershipVersion":0,"followGeneration":null})"},
          {.label = "two elements, second null",
           .text = "[3,null]",
           .written = R"({"membershipVersion":3,"followGeneration":null})"},
          {.label = "one element",
           .text = "[3]",
           .error = "invalid length 1, expected struct EditorAuthority with 2 elements at line 1 "
                    "column 3"},
          {.label = "generation only",
           .text = R"({"followGeneration":2})",
           .error = "missing field `membershipVersion` at line 1 column 22"},
          {.label = "version past i64",
           .text = R"({"membershipVersion":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64 at line 1 column "
                    "40"},
          {.label = "version 1.5",
           .text = R"({"membershipVersion":1.5})",
           .error = "invalid type: floating point `1.5`, expected i64 at line 1 column 24"},
      },
      editor_authority_from_json, editor_authority_from_value);
  // Equality has to tell a missing generation from a set one, because carried conflicts are
  // matched by authority.
  EXPECT_NE((EditorAuthority{.membership_version = 1, .follow_generation = 3}),
            (EditorAuthority{.membership_version = 1, .follow_generation = std::nullopt}));
}

// The generation is pasted in without quotes, so "null" gives a JSON null and "1" a number. The
// defaults give the authority 1/1.
std::string conflict_json(std::string_view id = kUuidA, std::string_view generation = "1") {
  return R"({"conflictId":")" + std::string(id) + R"(","candidateRevisionId":")" +
         std::string(kUuidB) + R"(","candidateHash":")" + kHashA + R"(","baseHash":")" + kHashB +
         R"(","authority":{"membershipVersion":1,"followGeneration":)" + std::string(generation) +
         "}}";
}

// The result is dereferenced directly, so the id must leave the text readable. It need not be a
// uuid for that.
GroupConflict conflict(std::string_view id = kUuidA) {
  return *group_conflict_from_json(conflict_json(id));
}

// A surplus key is skipped and not written back. A conflict in array form needs all five elements,
// while a lost save may stop after two, with carried then empty. An empty carried list is also
// left out when written, but an explicit null is an error, reported before the missing conflict.
TEST(StoredGroupConflictAndLostSave, Table) {
  run_cases<GroupConflict>(
      {
          {.label = "with a surplus key",
           .text = conflict_json().insert(1, R"("x":{"y":1},)"),
           .written = conflict_json()},
          {.label = "four elements",
           .text = R"(["c","r","h","b"])",
           .error = "invalid length 4, expected struct GroupConflict with 5 elements at line 1 "
                    "column 17"},
      },
      group_conflict_from_json, group_conflict_from_value);
  run_cases<LostSave>(
      {
          {.label = "carried left out when empty",
           .text = R"({"conflict":)" + conflict_json() + R"(,"audience":"public","carried":[]})",
           .written = R"({"conflict":)" + conflict_json() + R"(,"audience":"public"})"},
          {.label = "two elements",
           .text = "[" + conflict_json() + R"(,"private"])",
           .written = R"({"conflict":)" + conflict_json() + R"(,"audience":"private"})"},
          {.label = "carried null",
           .text = R"({"carried":null})",
           .error = "invalid type: null, expected a sequence at line 1 column 15"},
      },
      lost_save_from_json, lost_save_from_value);
}

TEST(StoredGroupConflictAndLostSave, Validity) {
  EXPECT_TRUE(group_conflict_valid(conflict()));
  // A null generation reads without error, yet a conflict is valid only with a generation.
  auto no_generation = *group_conflict_from_json(conflict_json(kUuidA, "null"));
  EXPECT_FALSE(group_conflict_valid(no_generation));
  GroupConflict short_hash = conflict();
  // Leaves 63 characters. The upper-case case below breaks the other hash, so both hash fields are
  // covered.
  short_hash.candidate_hash.pop_back();
  EXPECT_FALSE(group_conflict_valid(short_hash));
  GroupConflict upper = conflict();
  upper.base_hash[0] = 'B';
  EXPECT_FALSE(group_conflict_valid(upper));

  LostSave lost{.conflict = conflict(), .audience = "private", .carried = {}};
  // Five is the most a lost save may carry. The five share one id, so repeated ids are not refused
  // here.
  for (int i = 0; i < 5; ++i) lost.carried.push_back(conflict(kUuidC));
  EXPECT_TRUE(lost_save_valid(lost));
  lost.carried.push_back(conflict(kUuidC));
  EXPECT_FALSE(lost_save_valid(lost));
  // Back to one carried conflict, so the count is no longer at fault and the next two failures
  // come from the authority.
  lost.carried.resize(1);
  // Both halves of the authority must match the lost save's own conflict, which has 1/1. First the
  // generation differs (1/2), then the membership version (2/1).
  lost.carried[0].authority.follow_generation = 2;
  EXPECT_FALSE(lost_save_valid(lost));
  lost.carried[0].authority = {.membership_version = 2, .follow_generation = 1};
  EXPECT_FALSE(lost_save_valid(lost));
  // Removes the mismatched conflict so that it can't be what fails the audience cases. The
  // comparison is exact, so "Public" is refused.
  lost.carried.clear();
  for (std::string_view audience : {"Public", "group", ""}) {
    lost.audience = std::string(audience);
    EXPECT_FALSE(lost_save_valid(lost)) << audience;
  }
}

TEST(StoredGroupWrite, FollowWriteBytes) {
  // The first argument becomes both the id and the only key. "k" and "g" aren't uuids, so building
  // a write doesn't validate it; group_write_check does that separately. Audience and supersedes
  // are left out of the output while unset, whereas other empty members are written as null.
  const GroupWrite write = follow_write_new("k", "g", 0);
  EXPECT_EQ(json::to_json(write),
            R"({"id":"k","kind":"follow","groupId":"g","skillId":null,)"
            R"("body":{"consent":true,"expectedVersion":0},"bundleHash":null,"keys":["k"],)"
            R"("step":0,"uncertain":false,"blocked":null,"outcome":null})");
}

TEST(StoredGroupWrite, Table) {
  // What a write with only its required members turns into: the optional ones come back as null, 0
  // or false.
  const std::string least_out =
      R"({"id":"i","kind":"save","groupId":"g","skillId":null,"body":null,"bundleHash":null,)"
      R"("keys":["k"],"step":0,"uncertain":false,"blocked":null,"outcome":null})";
  // The write's own members keep a fixed order while those inside body are sorted at each depth. A
  // kind may also come as `{"discard":null}` and is written back as plain text. Body may be null
  // but not absent. Five array elements give "invalid length 6" because the sixth, bundleHash, has
  // a default, so reading first fails at the seventh, keys.
  run_cases<GroupWrite>(
      {
          {.label = "required keys only, body null",
           .text = R"({"id":"i","kind":"save","groupId":"g","body":null,"keys":["k"],"x":[1,[]]})",
           .written = least_out},
          {.label = "body members sorted, audience and supersedes written when set",
           .text = R"({"id":"i","kind":{"discard":null},"groupId":"g","skillId":"s",)"
                   R"("body":{"z":1,"a":{"y":2,"b":3}},"keys":["k"],"audience":"public",)"
                   R"("supersedes":[)" +
                   conflict_json() + "]}",
           .written = R"({"id":"i","kind":"discard","groupId":"g","skillId":"s",)"
                      R"("body":{"a":{"b":3,"y":2},"z":1},"bundleHash":null,"keys":["k"],)"
                      R"("step":0,"uncertain":false,"blocked":null,"outcome":null,)"
                      R"("audience":"public","supersedes":[)" +
                      conflict_json() + "]}"},
          {.label = "largest step",
           .text = R"({"id":"i","kind":"save","groupId":"g","body":null,"keys":["k"],)"
                   R"("step":18446744073709551615})",
           .written =
               [&] {
                 std::string s = least_out;
                 // 8 is the length of `"step":0`. The new number is the largest u64.
                 s.replace(s.find(R"("step":0)"), 8, R"("step":18446744073709551615)");
                 return s;
               }()},
          {.label = "seven elements end with keys",
           .text = R"(["i","save","g",null,null,null,["k"]])",
           .written = least_out},
          {.label = "five elements",
           .text = R"(["i","save","g",null,null])",
           .error = "invalid length 6, expected struct GroupWrite with 13 elements at line 1 "
                    "column 26"},
          {.label = "no body",
           .text = R"({"id":"i","kind":"save","groupId":"g","keys":[]})",
           .error = "missing field `body` at line 1 column 48"},
          {.label = "kind in other case",
           .text = R"({"kind":"Save"})",
           .error =
               "unknown variant `Save`, expected one of `follow`, `unfollow`, `save`, "
               "`restore`, `resolve`, `discard`, `delete`, `move`, `copy` at line 1 column 14"},
          {.label = "step -1",
           .text = R"({"step":-1})",
           .error = "invalid value: integer `-1`, expected u64 at line 1 column 10"},
          {.label = "step null",
           .text = R"({"step":null})",
           .error = "invalid type: null, expected u64 at line 1 column 12"},
      },
      group_write_from_json, group_write_from_value);
}

TEST(StoredRetainedGroupWrite, Table) {
  // The array form of a write, used here to show that it also reads when nested in another array.
  // It is 37 characters long, so the closing bracket of the one-element case falls at column 39.
  const std::string write = R"(["i","save","g",null,null,null,["k"]])";
  run_cases<RetainedGroupWrite>(
      {
          {.label = "two elements, hash null",
           .text = "[" + write + ",null]",
           .written = R"({"write":{"id":"i","kind":"save","groupId":"g","skillId":null,)"
                      R"("body":null,"bundleHash":null,"keys":["k"],"step":0,"uncertain":false,)"
                      R"("blocked":null,"outcome":null},"localHash":null})"},
          {.label = "one element",
           .text = "[" + write + "]",
           .error =
               "invalid length 1, expected struct RetainedGroupWrite with 2 elements at line 1 "
               "column 39"},
      },
      retained_group_write_from_json, retained_group_write_from_value);
}

// Equal to the authority in conflict_json. If one changes without the other, save_write stops
// being valid.
const std::string kAuthority = R"({"membershipVersion":1,"followGeneration":1})";

// A save that passes the check: three uuid keys, the first of them repeating the id, a skill, a
// bundle hash, and one carried conflict under the body's authority.
GroupWrite save_write() {
  auto write = group_write_from_json(
      R"({"id":")" + std::string(kUuidA) + R"(","kind":"save","groupId":")" + std::string(kUuidB) +
      R"(","skillId":")" + std::string(kUuidC) + R"(","body":{"authority":)" + kAuthority +
      R"(},"bundleHash":")" + kHashA + R"(","keys":[")" + std::string(kUuidA) + R"(",")" +
      std::string(kUuidB) + R"(",")" + std::string(kUuidD) + R"("],"supersedes":[)" +
      conflict_json() + "]}");
  // The ASSERT macros need a function that returns void, so a failed read is reported with EXPECT.
  EXPECT_TRUE(write) << write.error().display();
  return *write;
}

json::Value body(std::string_view text) { return *json::value_from_json(text); }

// Step is an index into keys: with three keys, 2 passes and 3 fails. A save must have a skill, a
// hash and all three keys, and may carry at most five conflicts. Blocked takes the one code shown
// in the passing row, and only together with uncertain.
TEST(StoredGroupWrite, Check) {
  EXPECT_TRUE(group_write_check(save_write()));
  EXPECT_TRUE(group_write_check(follow_write_new(std::string(kUuidA), std::string(kUuidB), 0)));

  struct Row {
    const char* label;
    void (*change)(GroupWrite&);
    bool passes;
  };
  const Row rows[] = {
      {"save with two keys", [](GroupWrite& w) { w.keys.pop_back(); }, false},
      {"save without hash", [](GroupWrite& w) { w.bundle_hash.reset(); }, false},
      {"step at the key count", [](GroupWrite& w) { w.step = 3; }, false},
      {"step before the last key", [](GroupWrite& w) { w.step = 2; }, true},
      {"key not a uuid", [](GroupWrite& w) { w.keys[1] = "k"; }, false},
      {"no skill", [](GroupWrite& w) { w.skill_id.reset(); }, false},
      {"body not an object", [](GroupWrite& w) { w.body = json::Value(); }, false},
      {"no authority", [](GroupWrite& w) { w.body = body("{}"); }, false},
      {"authority with a third member",
       [](GroupWrite& w) {
         // The two known members are correct, so the third alone gets the authority refused.
         w.body = body(R"({"authority":{"membershipVersion":1,"followGeneration":1,"x":0}})");
       },
       false},
      {"authority version 0",
       [](GroupWrite& w) {
         w.body = body(R"({"authority":{"membershipVersion":0,"followGeneration":null}})");
         // The carried conflict is under 1/1 and would fail against this authority as well.
         // Clearing it leaves version 0 as the only fault, since the next row shows that a null
         // generation is allowed.
         w.supersedes.clear();
       },
       false},
      {"authority without generation, nothing carried",
       [](GroupWrite& w) {
         w.body = body(R"({"authority":{"membershipVersion":5,"followGeneration":null}})");
         // A carried conflict with generation 1 can't match a null generation, so this passes only
         // with the conflict removed.
         w.supersedes.clear();
       },
       true},
      {"carried conflict under another authority",
       [](GroupWrite& w) { w.supersedes[0].authority.membership_version = 2; }, false},
      {"six carried conflicts", [](GroupWrite& w) { w.supersedes.resize(6, w.supersedes[0]); },
       false},
      {"five carried conflicts", [](GroupWrite& w) { w.supersedes.resize(5, w.supersedes[0]); },
       true},
      {"blocked, uncertain, no outcome",
       [](GroupWrite& w) {
         w.blocked = "operation_receipt_requires_review";
         w.uncertain = true;
       },
       true},
      {"blocked but not uncertain",
       [](GroupWrite& w) { w.blocked = "operation_receipt_requires_review"; }, false},
      {"blocked by another code",
       [](GroupWrite& w) {
         w.blocked = "forbidden";
         // Set as in the passing row above, so that the code is the only thing wrong.
         w.uncertain = true;
       },
       false},
      {"audience public", [](GroupWrite& w) { w.audience = "public"; }, true},
      {"audience Public", [](GroupWrite& w) { w.audience = "Public"; }, false},
      {"upper-case hash", [](GroupWrite& w) { w.bundle_hash = std::string(64, 'A'); }, false},
  };
  for (const Row& row : rows) {
    // Each row starts from a new valid save. The id is left alone by all rows, so the error text,
    // which quotes it, stays the same.
    GroupWrite w = save_write();
    row.change(w);
    auto checked = group_write_check(w);
    EXPECT_EQ(checked.has_value(), row.passes) << row.label;
    if (!checked) {
      EXPECT_EQ(checked.error(), "queued group write " + std::string(kUuidA) + " cannot be read")
          << row.label;
    }
  }
}

TEST(StoredGroupWrite, CheckByKind) {
  const std::string authority = R"("authority":)" + kAuthority;
  // Reshapes the save for the other kinds: no bundle hash, one key, nothing carried. The skill
  // stays kUuidC, which matters for the move and copy bodies below.
  const auto write = [&](FollowOperationKind kind, std::string body_text) {
    GroupWrite w = save_write();
    w.kind = kind;
    w.bundle_hash.reset();
    w.keys.resize(1);
    w.supersedes.clear();
    w.body = body(body_text);
    return w;
  };
  using Kind = FollowOperationKind;
  // A follow is about the group alone, so adding a skill to an otherwise valid one makes it fail.
  GroupWrite follow = follow_write_new(std::string(kUuidA), std::string(kUuidB), 0);
  follow.skill_id = std::string(kUuidC);
  EXPECT_FALSE(group_write_check(follow)) << "a follow with a skill";
  GroupWrite follow_with_authority = follow_write_new(std::string(kUuidA), std::string(kUuidB), 0);
  // Replaces the consent and expected version with an authority, which is what the skill kinds use
  // and a follow may not.
  follow_with_authority.body = body("{" + authority + "}");
  EXPECT_FALSE(group_write_check(follow_with_authority)) << "a follow with an authority";

  EXPECT_TRUE(group_write_check(write(Kind::Delete, "{" + authority + "}")));
  // The same body is enough for a delete, but an unsettled restore also needs expectedVisibility.
  // Once an outcome is set, that demand is dropped.
  EXPECT_FALSE(group_write_check(write(Kind::Restore, "{" + authority + "}")));
  GroupWrite settled_restore = write(Kind::Restore, "{" + authority + "}");
  settled_restore.outcome = "completed";
  EXPECT_TRUE(group_write_check(settled_restore)) << "a settled restore may lack the visibility";
  EXPECT_TRUE(group_write_check(
      write(Kind::Resolve, "{" + authority + R"(,"expectedVisibility":"private"})")));
  EXPECT_FALSE(group_write_check(
      write(Kind::Resolve, "{" + authority + R"(,"expectedVisibility":"secret"})")));

  // Starts with a comma because it is spliced in after the skillId member.
  const std::string source =
      R"(,"source":{"skillId":")" + std::string(kUuidD) + R"(","bundleHash":")" + kHashA + R"("})";
  // The body's skillId equals the write's own skill, kUuidC, and the source names a different one,
  // kUuidD. The copy below puts kUuidD in the body, which is the source's skill and not the
  // write's, and is refused. A move without a source is refused too.
  EXPECT_TRUE(group_write_check(write(Kind::Move, "{" + authority + R"(,"skillId":")" +
                                                      std::string(kUuidC) + "\"" + source + "}")));
  EXPECT_FALSE(group_write_check(write(Kind::Copy, "{" + authority + R"(,"skillId":")" +
                                                       std::string(kUuidD) + "\"" + source + "}")));
  EXPECT_FALSE(group_write_check(
      write(Kind::Move, "{" + authority + R"(,"skillId":")" + std::string(kUuidC) + "\"}")));

  // kUuidA is the default id in conflict(), so this body names the very conflict pushed below. A
  // discard must carry exactly one conflict, and its id must be the one in the body: two, none, or
  // one under kUuidD all fail.
  const std::string discard_body = "{" + authority + R"(,"conflictId":")" + std::string(kUuidA) +
                                   R"(","expectedStatus":"unresolved"})";
  GroupWrite discard = write(Kind::Discard, discard_body);
  discard.supersedes.push_back(conflict());
  EXPECT_TRUE(group_write_check(discard));
  GroupWrite two = discard;
  two.supersedes.push_back(conflict());
  EXPECT_FALSE(group_write_check(two)) << "a discard of two conflicts";
  GroupWrite none = discard;
  none.supersedes.clear();
  EXPECT_FALSE(group_write_check(none)) << "a discard of nothing";
  GroupWrite other = discard;
  other.supersedes[0].conflict_id = std::string(kUuidD);
  EXPECT_FALSE(group_write_check(other)) << "a discard of another conflict";
  // The same delete passes above with nothing carried, so the added conflict is what gets it
  // refused.
  GroupWrite carrying_delete = write(Kind::Delete, "{" + authority + "}");
  carrying_delete.supersedes.push_back(conflict());
  EXPECT_FALSE(group_write_check(carrying_delete)) << "a delete carrying a conflict";
}

}  // namespace
}  // namespace kestrom::contracts
