/*
 * Checks the stored form of a skill's local state and of the records around it: cloud skill,
 * owner, pending apply, pending merge, conflict candidate and local binding. The tables pass
 * through run_cases with a text reader and a value reader for each type, and rows expect either
 * the exact text written back or an exact error. Records nest, so a change to the binding or the
 * pending apply also shows up in the SkillState tests. Expected texts are joined from shared
 * pieces, some of them unclosed or ending in a comma, so the pieces must be edited together.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "kestrom/contracts/stored/skill_state.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::Case;
using stored_test::kMetadataIn;
using stored_test::kMetadataOut;
using stored_test::run_cases;

// The optional keys of a CloudSkill are left out when absent; "deletedAt" and "restoreUntil"
// stay as null.
TEST(StoredCloudSkill, OptionalKeysLeftOut) {
  // Holds just the ten keys that are written regardless, in written order, so it must come back
  // unchanged. Inside "metadata" the empty provenance keys stay as null, whereas the owner's
  // missing "accountId" is left out.
  const std::string minimal =
      R"({"skillId":"s","owner":{"kind":"account"},"version":1,"metadata":{"displayName":"D",)"
      R"("description":"d","provenance":{"sourceUrl":null,"author":null,"license":null,)"
      R"("upstreamRevision":null,"copiedFromSkillId":null}},"currentRevisionId":"r",)"
      R"("state":"active","deletedAt":null,"restoreUntil":null,"updatedAt":"t",)"
      R"("removedRevisions":0})";
  // The members without their braces, so that a row can add a link or a count before closing the
  // object. It omits "deletedAt", "restoreUntil" and "removedRevisions", which the output must
  // supply as null, null and 0.
  const std::string body =
      R"("skillId":"s","owner":{"kind":"account","accountId":"a"},"version":1,"metadata":)" +
      kMetadataIn + R"(,"currentRevisionId":"r","state":"active","updatedAt":"t")";
  const std::string owner_out = R"({"kind":"account","accountId":"a"})";
  // Left without its closing brace, for the same reason as body: each row appends its own last
  // members.
  const std::string out_head = R"({"skillId":"s","owner":)" + owner_out +
                               R"(,"version":1,"metadata":)" + kMetadataOut +
                               R"(,"currentRevisionId":"r","state":"active","deletedAt":null,)"
                               R"("restoreUntil":null,"updatedAt":"t","removedRevisions":0)";
  // A github link loses its "url" on the way through and keeps its kind. An unfamiliar link kind
  // is no error but becomes "unknown", unlike an operation kind or a skill status, where a wrong
  // capital is refused. An "unresolvedConflicts" of 0 is still written, because given and zero
  // differs from absent, while a null link is dropped.
  run_cases<CloudSkill>(
      {
          {.label = "ten keys", .text = minimal, .written = minimal},
          {.label = "github link keeps only what it may",
           .text = "{" + body + R"(,"link":{"kind":"github","url":"https://github.com/"}})",
           .written = out_head + R"(,"link":{"kind":"github"}})"},
          {.label = "kind with capitals is unknown",
           .text = "{" + body + R"(,"link":{"kind":"GitHub"}})",
           .written = out_head + R"(,"link":{"kind":"unknown"}})"},
          {.label = "conflicts written when present",
           .text = "{" + body + R"(,"unresolvedConflicts":0,"link":null})",
           .written = out_head + R"(,"unresolvedConflicts":0})"},
      },
      cloud_skill_from_json, cloud_skill_from_value);
}

TEST(StoredOwner, IdsLeftOutWhenAbsent) {
  // The array form is positional: kind, account id, group id. A null id and a missing one read the
  // same, and neither is written back.
  run_cases<Owner>(
      {
          {.label = "kind alone",
           .text = R"({"kind":"account"})",
           .written = R"({"kind":"account"})"},
          {.label = "nulls read as absent",
           .text = R"({"kind":"group","accountId":null,"groupId":"g"})",
           .written = R"({"kind":"group","groupId":"g"})"},
          {.label = "both ids",
           .text = R"(["account","a","g"])",
           .written = R"({"kind":"account","accountId":"a","groupId":"g"})"},
      },
      owner_from_json, owner_from_value);
}

const std::string kBaseOut = R"({"version":1,"revisionId":null})";
// Ends in a comma because it is placed directly before "status".
const std::string kStateNulls =
    R"("localHash":null,"installedRevisionID":null,"desiredRevisionID":null,)";

TEST(StoredSkillState, Table) {
  // What the four required keys alone produce. "local", "failureCode" and "pendingApply" appear as
  // null, but "failureDetail" and "mergedConflicts" do not appear at all.
  const std::string minimal_out = R"({"cloudID":"c","local":null,"enabled":true,"base":)" +
                                  kBaseOut + "," + kStateNulls +
                                  R"("status":"pending","failureCode":null,"pendingApply":null})";
  // The count is 4294967295, the largest u32, so this row also shows that the upper limit itself
  // is read and written. One more is refused in a row below.
  const std::string full =
      R"({"cloudID":"c","local":{"localId":"l","root":"/r","name":"n"},"enabled":false,)"
      R"("base":{"version":4,"revisionId":"r4"},"localHash":"h","installedRevisionID":"i",)"
      R"("desiredRevisionID":"d","status":"conflict","failureCode":"revision_conflict",)"
      R"("failureDetail":"why","pendingApply":{"reviewId":"v","skill":null,"bundleHash":"b",)"
      R"("root":"/r","name":"n","copyMetadata":null},"mergedConflicts":4294967295})";
  // "mergedConflicts" may be missing but not null, whereas a null "failureDetail" counts as
  // absent. A missing key is reported at the brace that closes its own object: the binding without
  // "name" fails at column 50, the inner brace, not at 51. A repeated key is reported at the end
  // of its second name, column 24, before its value is read. The error for a bad status lists the
  // accepted names in order, so adding or reordering one changes the message.
  run_cases<SkillState>(
      {
          {.label = "four required keys",
           .text = R"({"cloudID":"c","enabled":true,"base":{"version":1},"status":"pending"})",
           .written = minimal_out},
          {.label = "every key written back", .text = full, .written = full},
          {.label = "status with a capital",
           .text = R"({"cloudID":"c","enabled":true,"base":{"version":1},"status":"Pending"})",
           .error = "unknown variant `Pending`, expected one of `pending`, `installed`, "
                    "`available`, `stopped`, `removedLocally`, `cloudDeleted`, `conflict`, "
                    "`failed`, `recoveryRequired` at line 1 column 69"},
          {.label = "status disabled",
           .text = R"({"status":"disabled"})",
           .error = "unknown variant `disabled`, expected one of `pending`, `installed`, "
                    "`available`, `stopped`, `removedLocally`, `cloudDeleted`, `conflict`, "
                    "`failed`, `recoveryRequired` at line 1 column 20"},
          {.label = "status as a one-member object",
           .text =
               R"({"cloudID":"c","enabled":true,"base":{"version":1},"status":{"installed":null}})",
           .written =
               [&] {
                 // A copy, since the other rows still need minimal_out as it is.
                 std::string s = minimal_out;
                 // The first "pending" in the text is the status value, and 7 is its length.
                 // "pendingApply" comes later and is left alone; a key containing that word placed
                 // before "status" would break this.
                 s.replace(s.find("pending"), 7, "installed");
                 return s;
               }()},
          {.label = "no status",
           .text = R"({"cloudID":"c","enabled":true,"base":{"version":1}})",
           .error = "missing field `status` at line 1 column 51"},
          {.label = "merged conflicts past u32",
           .text = R"({"mergedConflicts":4294967296})",
           .error = "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
          {.label = "merged conflicts negative",
           .text = R"({"mergedConflicts":-1})",
           .error = "invalid value: integer `-1`, expected u32 at line 1 column 21"},
          {.label = "merged conflicts null",
           .text = R"({"mergedConflicts":null})",
           .error = "invalid type: null, expected u32 at line 1 column 23"},
          {.label = "enabled null",
           .text = R"({"cloudID":"c","enabled":null})",
           .error = "invalid type: null, expected a boolean at line 1 column 29"},
          {.label = "a local binding without name",
           .text = R"({"cloudID":"c","local":{"localId":"l","root":"/r"}})",
           .error = "missing field `name` at line 1 column 50"},
          {.label = "repeated cloudID",
           .text = R"({"cloudID":"c","cloudID":"c"})",
           .error = "duplicate field `cloudID` at line 1 column 24",
           .text_only = true},
          {.label = "unknown keys skipped",
           .text = R"({"x":[{"y":1}],"cloudID":"c","enabled":true,"base":{"version":1,"z":2},)"
                   R"("status":"pending","local":null,"pendingApply":null,"failureDetail":null})",
           .written = minimal_out},
      },
      skill_state_from_json, skill_state_from_value);
}

TEST(StoredSkillState, MergedConflictsStopAtTheLargestValue) {
  SkillState state;
  // Starts one below the limit, so the first call reaches it and the second must stay there
  // instead of wrapping to 0.
  state.merged_conflicts = std::numeric_limits<std::uint32_t>::max() - 1;
  merged_conflicts_count_one(state);
  EXPECT_EQ(state.merged_conflicts, std::numeric_limits<std::uint32_t>::max());
  merged_conflicts_count_one(state);
  EXPECT_EQ(state.merged_conflicts, std::numeric_limits<std::uint32_t>::max());
}

// Mappings are written in key order, and a skill id given twice keeps the later mapping.
TEST(StoredSkillState, MappingsMap) {
  using Mappings = std::map<std::string, SkillState>;
  const std::string one =
      R"({"cloudID":"x","enabled":true,"base":{"version":1},"status":"pending"})";
  const std::string two =
      R"({"cloudID":"y","enabled":true,"base":{"version":2},"status":"failed"})";
  // The order given is b, a, b. Repeating a map key is accepted, in contrast to a repeated field
  // of a record such as "cloudID", which is an error.
  auto read =
      json::from_json<Mappings>(R"({"b":)" + one + R"(,"a":)" + one + R"(,"b":)" + two + "}");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 2u);
  // The later entry replaces the earlier one as a whole; "x" was the first value under "b".
  EXPECT_EQ(read->at("b").cloud_id, "y");
  const std::string written = json::to_json(*read);
  // The search texts include the closing quote and colon, so the one for "b" cannot match "base"
  // inside a mapping.
  EXPECT_LT(written.find(R"("a":)"), written.find(R"("b":)"));
}

TEST(StoredPendingApply, Table) {
  // The shared ending for rows without a merge. "copyMetadata" is written as null when absent, but
  // "merge" is left out, so nothing follows here.
  const std::string out_tail = R"("bundleHash":"b","root":"/r","name":"n","copyMetadata":null})";
  // The array form has seven positions, of which the last two, copy metadata and merge, may be
  // missing: five elements pass and four fail. With eight, the text reader stops at the extra
  // element, column 34, and reports trailing characters, while the value reader can see the full
  // length and says so. That row therefore needs its own value_error.
  run_cases<PendingApply>(
      {
          {.label = "without merge and metadata",
           .text = R"({"reviewId":"v","bundleHash":"b","root":"/r","name":"n"})",
           .written = R"({"reviewId":"v","skill":null,)" + out_tail},
          {.label = "merge null is absent",
           .text = R"({"reviewId":"v","skill":null,"bundleHash":"b","root":"/r","name":"n",)"
                   R"("merge":null})",
           .written = R"({"reviewId":"v","skill":null,)" + out_tail},
          {.label = "five elements",
           .text = R"(["v",null,"b","/r","n"])",
           .written = R"({"reviewId":"v","skill":null,)" + out_tail},
          {.label = "a copy with metadata and a merge",
           .text =
               R"(["v",null,"b","/r","n",)" + kMetadataIn + R"(,{"headHash":"h","replaces":"q"}])",
           .written = R"({"reviewId":"v","skill":null,"bundleHash":"b","root":"/r","name":"n",)"
                      R"("copyMetadata":)" +
                      kMetadataOut + R"(,"merge":{"headHash":"h","replaces":"q"}})"},
          {.label = "four elements",
           .text = R"(["v",null,"b","/r"])",
           .error = "invalid length 4, expected struct PendingApply with 7 elements at line 1 "
                    "column 19"},
          {.label = "eight elements",
           .text = R"(["v",null,"b","/r","n",null,null,1])",
           .error = "trailing characters at line 1 column 34",
           .value_error = "invalid length 8, expected fewer elements in array"},
          {.label = "not a record",
           .text = R"("v")",
           .error = "invalid type: string \"v\", expected struct PendingApply at line 1 column 3"},
      },
      pending_apply_from_json, pending_apply_from_value);
}

TEST(StoredPendingMerge, Table) {
  const std::string conflict =
      R"({"conflictId":"c","candidateRevisionId":"r","candidateHash":"h1","baseHash":"h0"})";
  // An empty "held" list is left out on writing, but null is refused in its place, so absent and
  // null are not the same here. The list is no set: "b","a","b" keeps its order and its repeat.
  // For the null row, 50 characters come before the 81-character conflict object, then 8 up to the
  // colon after "held" and 4 for null, which gives column 143.
  run_cases<PendingMerge>(
      {
          {.label = "kept left out when absent",
           .text = R"({"headHash":"h","replaces":"q","kept":null})",
           .written = R"({"headHash":"h","replaces":"q"})"},
          {.label = "kept with an empty held list",
           .text = R"({"headHash":"h","replaces":"q","kept":{"conflict":)" + conflict +
                   R"(,"held":[]}})",
           .written = R"({"headHash":"h","replaces":"q","kept":{"conflict":)" + conflict + "}}"},
          {.label = "held in order, repeats kept",
           .text = R"(["h","q",[)" + conflict + R"(,["b","a","b"]]])",
           .written = R"({"headHash":"h","replaces":"q","kept":{"conflict":)" + conflict +
                      R"(,"held":["b","a","b"]}})"},
          {.label = "held null",
           .text = R"({"headHash":"h","replaces":"q","kept":{"conflict":)" + conflict +
                   R"(,"held":null}})",
           .error = "invalid type: null, expected a sequence at line 1 column 143"},
          {.label = "one element",
           .text = R"(["h"])",
           .error = "invalid length 1, expected struct PendingMerge with 3 elements at line 1 "
                    "column 5"},
      },
      pending_merge_from_json, pending_merge_from_value);
}

TEST(StoredConflictCandidate, Table) {
  const std::string conflict =
      R"({"conflictId":"c","candidateRevisionId":"r","candidateHash":"h1","baseHash":"h0"})";
  // All four keys are needed. The short object closes at column 65, where the missing "baseHash"
  // is reported.
  run_cases<SupersededConflict>(
      {
          {.label = "object", .text = conflict, .written = conflict},
          {.label = "array", .text = R"(["c","r","h1","h0"])", .written = conflict},
          {.label = "no base hash",
           .text = R"({"conflictId":"c","candidateRevisionId":"r","candidateHash":"h1"})",
           .error = "missing field `baseHash` at line 1 column 65"},
      },
      conflict_candidate_from_json, conflict_candidate_from_value);
  // The value form holds the keys sorted.
  auto read = conflict_candidate_from_json(conflict);
  // Stops here on failure, because the next statement dereferences the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(json::to_json(json::to_value(*read)),
            R"({"baseHash":"h0","candidateHash":"h1","candidateRevisionId":"r","conflictId":"c"})");
}

TEST(StoredLocalBinding, Table) {
  // None of the three fields is optional, in either form. An unknown key is skipped and lost on
  // writing, while a short array is refused at its closing bracket, column 10.
  run_cases<LocalBinding>(
      {
          {.label = "with an unknown key",
           .text = R"({"localId":"l","root":"/r","name":"n","x":1})",
           .written = R"({"localId":"l","root":"/r","name":"n"})"},
          {.label = "no name",
           .text = R"({"localId":"l","root":"/r"})",
           .error = "missing field `name` at line 1 column 27"},
          {.label = "two elements",
           .text = R"(["l","/r"])",
           .error = "invalid length 2, expected struct LocalBinding with 3 elements at line 1 "
                    "column 10"},
      },
      local_binding_from_json, local_binding_from_value);
}

}  // namespace
}  // namespace kestrom::contracts
