/*
 * Checks the stored pieces of a partition: snapshot progress, Hub restore approvals, hosted
 * operations, removal state, reported state and group state. Each table gives run_cases two
 * readers, one from text and one from a parsed JSON value, and rows state a separate value error
 * where the two are expected to differ. Records may arrive as objects or arrays, and the rows fix
 * which members may be missing in each form. Further tests cover rules beyond reading: approval
 * validity, the numeric comparison of sequence numbers kept as text, and the form of page cursors.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/stored/group_state.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/stored/snapshot_progress.hpp"
#include "kestrom/contracts/validators.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::Case;
using stored_test::kHashA;
using stored_test::kUuidA;
using stored_test::kUuidB;
using stored_test::run_cases;

// A missing next becomes null and an unknown key is dropped, but visited has no default and its
// absence is an error. Items in memberships are kept as arbitrary JSON, with their object keys
// sorted on writing.
TEST(StoredSnapshotProgress, Table) {
  const std::string empty_out =
      R"({"id":"i","expiresAt":"e","next":null,"skills":[],"memberships":[],)"
      R"("subscriptions":[],"visited":[]})";
  run_cases<SnapshotProgress>(
      {
          {.label = "no next",
           .text = R"({"id":"i","expiresAt":"e","skills":[],"memberships":[],)"
                   R"("subscriptions":[],"visited":[],"extra":1})",
           .written = empty_out},
          {.label = "values kept as received, keys sorted",
           .text = R"({"id":"i","expiresAt":"e","next":"n","skills":[],)"
                   R"("memberships":[{"z":1,"a":[true]}],"subscriptions":[7],"visited":["n"]})",
           .written = R"({"id":"i","expiresAt":"e","next":"n","skills":[],)"
                      R"("memberships":[{"a":[true],"z":1}],"subscriptions":[7],"visited":["n"]})"},
          {.label = "no visited",
           .text = R"({"id":"i","expiresAt":"e","skills":[],"memberships":[],"subscriptions":[]})",
           .error = "missing field `visited` at line 1 column 74"},
      },
      snapshot_progress_from_json, snapshot_progress_from_value);
}

// This record refuses unknown keys, where SnapshotProgress drops them. The row with x also lacks
// three required keys, yet the unknown one is reported, because it is met at column 13, before the
// end of the object shows what is missing.
TEST(StoredHubRestoreApproval, Table) {
  const std::string approval = R"({"id":")" + std::string(kUuidA) + R"(","instance":")" +
                               std::string(kUuidB) + R"(","headSequence":"0","stateDigest":")" +
                               kHashA + R"("})";
  // Reading checks shape, not content: the ids "i" and "j" are not UUIDs, but the error in the
  // last row is only the missing digest. Content is the job of hub_restore_approval_valid, tested
  // next.
  run_cases<HubRestoreApproval>(
      {
          {.label = "four keys", .text = approval, .written = approval},
          {.label = "an extra key",
           .text = R"({"id":"i","x":1})",
           .error = "unknown field `x`, expected one of `id`, `instance`, `headSequence`, "
                    "`stateDigest` at line 1 column 13"},
          {.label = "no digest",
           .text = R"({"id":"i","instance":"j","headSequence":"1"})",
           .error = "missing field `stateDigest` at line 1 column 44"},
      },
      hub_restore_approval_from_json, hub_restore_approval_from_value);
}

TEST(StoredHubRestoreApproval, Validity) {
  // Each row below spoils one field of this approval, so a refusal can be traced to that field.
  const HubRestoreApproval good{.id = std::string(kUuidA),
                                .instance = std::string(kUuidB),
                                .head_sequence = "12",
                                .state_digest = kHashA};
  EXPECT_TRUE(hub_restore_approval_valid(good));
  struct Row {
    const char* label;
    // A plain function pointer is enough because the lambdas capture nothing; a capturing one
    // would not convert.
    void (*spoil)(HubRestoreApproval&);
  };
  // Ids must be lower-case UUIDs. The sequence must be decimal without leading zeros, and 21
  // digits is too long. The digest must be lower case and exactly 64 characters, as the rows with
  // 63 and 65 show from both sides.
  const Row rows[] = {
      {"id not a uuid", [](HubRestoreApproval& a) { a.id = "x"; }},
      {"upper-case instance",
       [](HubRestoreApproval& a) { a.instance = "6F1C2D3E-4A5B-4C6D-8E7F-00112233BBBB"; }},
      {"sequence 00", [](HubRestoreApproval& a) { a.head_sequence = "00"; }},
      {"sequence 012", [](HubRestoreApproval& a) { a.head_sequence = "012"; }},
      {"sequence of 21 digits",
       [](HubRestoreApproval& a) { a.head_sequence = std::string(21, '1'); }},
      {"digest with an upper-case A", [](HubRestoreApproval& a) { a.state_digest[5] = 'A'; }},
      {"digest of 63", [](HubRestoreApproval& a) { a.state_digest.pop_back(); }},
      {"digest of 65", [](HubRestoreApproval& a) { a.state_digest += 'a'; }},
  };
  for (const Row& row : rows) {
    // A fresh copy for each row keeps one row's damage from hiding whether the next row is refused
    // for its own reason.
    HubRestoreApproval a = good;
    row.spoil(a);
    EXPECT_FALSE(hub_restore_approval_valid(a)) << row.label;
  }
  HubRestoreApproval zero = good;
  // A single zero is a valid sequence; the ban on leading zeros applies only to longer texts such
  // as "00" and "012".
  zero.head_sequence = "0";
  EXPECT_TRUE(hub_restore_approval_valid(zero));
}

TEST(StoredHubHistoryMinimum, LargerOfTheTwo) {
  // Sets only the sequence and leaves the other fields at their defaults, as the cases below turn
  // on the sequence alone.
  const auto approval = [](std::string sequence) {
    HubRestoreApproval approved;
    approved.head_sequence = std::move(sequence);
    return std::optional<HubRestoreApproval>(std::move(approved));
  };
  // Sequences are text but compare as numbers. Ordinary string order would put "99" above "100"
  // because 9 sorts after 1, and the minimum would then move backwards.
  EXPECT_EQ(*hub_history_minimum(std::string("99"), approval("100")), "100");
  EXPECT_EQ(*hub_history_minimum(std::string("100"), approval("99")), "100");
  EXPECT_EQ(*hub_history_minimum(std::string("100"), approval("100")), "100");
  EXPECT_EQ(*hub_history_minimum(std::nullopt, approval("7")), "7");
  EXPECT_EQ(*hub_history_minimum(std::string("0"), std::nullopt), "0");
  // The result has two layers: the outer one reports malformed input, the inner one may be empty.
  // Having neither source is a success with no minimum, not an error.
  EXPECT_EQ(*hub_history_minimum(std::nullopt, std::nullopt), std::nullopt);
  // A malformed sequence fails the whole call instead of being ignored. The next case shows the
  // same for the approval's side, even though the stored "5" is well formed.
  EXPECT_EQ(hub_history_minimum(std::string("012"), std::nullopt).error(),
            "invalid local Hub history minimum");
  EXPECT_EQ(hub_history_minimum(std::string("5"), approval("")).error(),
            "invalid local Hub history minimum");
  // An event is taken only above the minimum.
  EXPECT_FALSE(sequence_text_greater("100", "100"));
  EXPECT_TRUE(sequence_text_greater("101", "100"));
  // The longer number wins although its first digit is smaller. Equal sequences are not greater,
  // so an event exactly at the minimum is not taken.
  EXPECT_TRUE(sequence_text_greater("1000", "999"));
}

// The length runs from 32 to 2048 inclusive, tested at both ends and one step outside each.
// Allowed characters are ASCII letters, digits, hyphen and underscore.
TEST(StoredPageCursor, LengthAndAlphabet) {
  EXPECT_TRUE(is_page_cursor(std::string(32, 'a')));
  EXPECT_TRUE(is_page_cursor(std::string(2048, 'Z')));
  EXPECT_TRUE(is_page_cursor("abcdefghijklmnopqrstuvwxyz-_0123456789AB"));
  EXPECT_FALSE(is_page_cursor(std::string(31, 'a')));
  EXPECT_FALSE(is_page_cursor(std::string(2049, 'a')));
  // The text is exactly 32 characters long, so the refusal can only be due to the equals sign.
  EXPECT_FALSE(is_page_cursor(std::string(31, 'a') + "="));
  // The last letter takes two bytes in UTF-8, which makes 33 bytes. That length is allowed, so it
  // is the non-ASCII bytes that are refused.
  EXPECT_FALSE(is_page_cursor(std::string(31, 'a') + "\xc3\xa9"));
}

TEST(StoredHostedOperation, Table) {
  // The six keys an object cannot do without; the other nine are filled in on reading.
  const std::string six = R"({"id":"o","publicationId":"p","kind":"draft","method":"PUT",)"
                          R"("path":"/publications/p/draft","body":"{}"})";
  // What the six-key form becomes when written: all fifteen members are spelled out, with null or
  // false for those not given.
  const std::string fifteen =
      R"({"id":"o","publicationId":"p","kind":"draft","method":"PUT",)"
      R"("path":"/publications/p/draft","body":"{}","sourceHash":null,"draft":null,)"
      R"("sourceManifest":null,"uncertain":false,"completed":false,"blocked":null,)"
      R"("responseStatus":null,"response":null,"reconciled":null})";
  // In an array, sourceHash, draft and sourceManifest must hold their places even when null, so
  // nine elements pass and eight fail. The members from uncertain onwards may be left off the end.
  const std::string nine = R"(["o","p","draft","PUT","/publications/p/draft","{}",null,null,null])";
  // With sixteen elements the text reader stops at the surplus one and reports trailing
  // characters, while the value reader already knows the full length and reports 16. A response
  // status must be an integer from 0 to 65535, so 65536, -1 and 200.0 are refused. Those rows lack
  // all the required keys too, but the bad number is met first and is what gets reported.
  run_cases<HostedOperation>(
      {
          {.label = "six required keys", .text = six, .written = fifteen},
          {.label = "nine elements", .text = nine, .written = fifteen},
          {.label = "eight elements",
           .text = R"(["o","p","draft","PUT","/publications/p/draft","{}",null,null])",
           .error = "invalid length 8, expected struct HostedOperation with 15 elements at line 1 "
                    "column 62"},
          {.label = "sixteen elements",
           .text = R"(["o","p","draft","PUT","/publications/p/draft","{}",null,null,null,)"
                   R"(false,false,null,null,null,null,1])",
           .error = "trailing characters at line 1 column 100",
           .value_error = "invalid length 16, expected fewer elements in array"},
          {.label = "draft any value, written back sorted",
           .text = R"({"id":"o","publicationId":"p","kind":"draft","method":"PUT",)"
                   R"("path":"/publications/p/draft","body":"{}","draft":{"b":[1],"a":"x"},)"
                   R"("responseStatus":65535,"reconciled":{"outcome":"unknown"}})",
           .written = R"({"id":"o","publicationId":"p","kind":"draft","method":"PUT",)"
                      R"("path":"/publications/p/draft","body":"{}","sourceHash":null,)"
                      R"("draft":{"a":"x","b":[1]},"sourceManifest":null,"uncertain":false,)"
                      R"("completed":false,"blocked":null,"responseStatus":65535,"response":null,)"
                      R"("reconciled":{"receipt":null,"current":null,"outcome":"unknown"}})"},
          {.label = "no body",
           .text = R"({"id":"o","publicationId":"p","kind":"draft","method":"PUT","path":"/x"})",
           .error = "missing field `body` at line 1 column 72"},
          {.label = "kind twice",
           .text = R"({"kind":"a","kind":"a"})",
           .error = "duplicate field `kind` at line 1 column 18",
           .text_only = true},
          {.label = "response status past u16",
           .text = R"({"responseStatus":65536})",
           .error = "invalid value: integer `65536`, expected u16 at line 1 column 23"},
          {.label = "response status negative",
           .text = R"({"responseStatus":-1})",
           .error = "invalid value: integer `-1`, expected u16 at line 1 column 20"},
          {.label = "response status 200.0",
           .text = R"({"responseStatus":200.0})",
           .error = "invalid type: floating point `200.0`, expected u16 at line 1 column 23"},
      },
      hosted_operation_from_json, hosted_operation_from_value);
}

// With its only member defaulted, an empty object and an empty array are equally valid. An
// explicit null for operations is still refused, so a writer must emit a list or leave the key
// out.
TEST(StoredHostedState, Table) {
  run_cases<HostedState>(
      {
          {.label = "empty object", .text = "{}", .written = R"({"operations":[]})"},
          {.label = "empty array", .text = "[]", .written = R"({"operations":[]})"},
          {.label = "operations null",
           .text = R"({"operations":null})",
           .error = "invalid type: null, expected a sequence at line 1 column 18"},
      },
      hosted_state_from_json, hosted_state_from_value);
}

// In an object only outcome is required. In an array all three positions are needed, and since
// outcome comes last, leaving off the end would drop the one required member.
TEST(StoredReconciliation, Table) {
  run_cases<Reconciliation>(
      {
          {.label = "outcome only",
           .text = R"({"outcome":"applied"})",
           .written = R"({"receipt":null,"current":null,"outcome":"applied"})"},
          {.label = "no outcome",
           .text = R"({"current":{}})",
           .error = "missing field `outcome` at line 1 column 14"},
          {.label = "two elements",
           .text = R"([null,null])",
           .error = "invalid length 2, expected struct Reconciliation with 3 elements at line 1 "
                    "column 11"},
      },
      reconciliation_from_json, reconciliation_from_value);
}

// Empty members are left out on writing, so an empty state becomes {} whatever form it was read
// from. pending is a set: b, a, b comes back as a, b. In seen a repeated key is allowed and the
// later value wins, so x ends as 2, whereas a repeated field name of a record is an error
// elsewhere in these tests.
TEST(StoredRemovalState, Table) {
  run_cases<RemovalState>(
      {
          {.label = "empty object", .text = "{}", .written = "{}"},
          {.label = "empty array", .text = "[]", .written = "{}"},
          {.label = "two empty objects", .text = "[{},{}]", .written = "{}"},
          {.label = "pending alone, a set",
           .text = R"({"pending":["b","a","b"]})",
           .written = R"({"pending":["a","b"]})"},
          {.label = "seen, later value kept, negative read",
           .text = R"({"seen":{"x":1,"x":2,"b":-3}})",
           .written = R"({"seen":{"b":-3,"x":2}})"},
          {.label = "four elements",
           .text = "[{},{},[],1]",
           .error = "trailing characters at line 1 column 11",
           .value_error = "invalid length 4, expected fewer elements in array"},
          {.label = "seen value 1.0",
           .text = R"({"seen":{"x":1.0}})",
           .error = "invalid type: floating point `1.0`, expected i64 at line 1 column 16"},
          {.label = "pending null",
           .text = R"({"pending":null})",
           .error = "invalid type: null, expected a sequence at line 1 column 15"},
      },
      removal_state_from_json, removal_state_from_value);
}

// revisionID may be missing from an object and is then written as null, but an array must spell it
// out, so two elements are refused and three with a final null are accepted.
TEST(StoredReceiveIssueAndReported, Table) {
  run_cases<ReceiveIssue>(
      {
          {.label = "no revision",
           .text = R"({"code":"name_in_use","detail":"d"})",
           .written = R"({"code":"name_in_use","detail":"d","revisionID":null})"},
          {.label = "three elements, last null",
           .text = R"(["c","d",null])",
           .written = R"({"code":"c","detail":"d","revisionID":null})"},
          {.label = "two elements",
           .text = R"(["c","d"])",
           .error = "invalid length 2, expected struct ReceiveIssue with 3 elements at line 1 "
                    "column 9"},
      },
      receive_issue_from_json, receive_issue_from_value);
  // syncState is required but is not checked against a list of known states: "whatever" is read
  // and written back unchanged. Code that uses it has to cope with unfamiliar text.
  run_cases<Reported>(
      {
          {.label = "any state",
           .text = R"({"syncState":"whatever"})",
           .written = R"({"syncState":"whatever","failureCode":null})"},
          {.label = "failure code only",
           .text = R"({"failureCode":"x"})",
           .error = "missing field `syncState` at line 1 column 19"},
      },
      reported_from_json, reported_from_value);
}

// All five members have defaults, so an array may stop early: [true,{}] sets continuityLost and
// collections and leaves the three lists empty. A default applies only to a missing member, so
// null for continuityLost is refused.
TEST(StoredGroupState, Table) {
  const std::string empty_out =
      R"({"continuityLost":false,"collections":{},"queue":[],"retained":[],"pendingShares":[]})";
  // The queued row gives no uncertain or blocked, and both appear here with their defaults. Its
  // body is an explicit null, which is accepted and kept.
  const std::string operation_out =
      R"({"id":"o","key":{"groupId":"g","collectionId":"c"},"kind":"k","body":null,)"
      R"("uncertain":false,"blocked":null})";
  // Errors inside nested records keep the nested record's own wording: a share request that is one
  // element short is reported as a RetainedShareRequest, not as a bad GroupState.
  run_cases<GroupState>(
      {
          {.label = "empty object", .text = "{}", .written = empty_out},
          {.label = "empty array", .text = "[]", .written = empty_out},
          {.label = "two elements",
           .text = "[true,{}]",
           .written = R"({"continuityLost":true,"collections":{},"queue":[],"retained":[],)"
                      R"("pendingShares":[]})"},
          {.label = "queued operation with a null body",
           .text = R"({"queue":[{"id":"o","key":{"groupId":"g","collectionId":"c"},"kind":"k",)"
                   R"("body":null}]})",
           .written = R"({"continuityLost":false,"collections":{},"queue":[)" + operation_out +
                      R"(],"retained":[],"pendingShares":[]})"},
          {.label = "continuity null",
           .text = R"({"continuityLost":null})",
           .error = "invalid type: null, expected a boolean at line 1 column 22"},
          {.label = "a share request of five elements",
           .text = R"({"pendingShares":[["g","s","r",true,"h"]]})",
           .error = "invalid length 5, expected struct RetainedShareRequest with 6 elements at "
                    "line 1 column 40"},
      },
      group_state_from_json, group_state_from_value);
}

// body may be null but not missing, as its absence is an error in both forms. The four leading
// members are required, and uncertain and blocked have defaults. The key may be given as a pair or
// as an object and is written as an object.
TEST(StoredGroupOperation, Table) {
  // A nested key is read completely before the outer record is checked. In the last row the
  // missing collectionId is reported at the inner closing brace, column 22, although id, kind and
  // body are missing as well.
  run_cases<GroupOperation>(
      {
          {.label = "four elements",
           .text = R"(["o",["g","c"],"k",{"desiredReleaseId":"r"}])",
           .written = R"({"id":"o","key":{"groupId":"g","collectionId":"c"},"kind":"k",)"
                      R"("body":{"desiredReleaseId":"r"},"uncertain":false,"blocked":null})"},
          {.label = "three elements",
           .text = R"(["o",["g","c"],"k"])",
           .error = "invalid length 3, expected struct GroupOperation with 6 elements at line 1 "
                    "column 19"},
          {.label = "no body",
           .text = R"({"id":"o","key":["g","c"],"kind":"k"})",
           .error = "missing field `body` at line 1 column 37"},
          {.label = "key without collection",
           .text = R"({"key":{"groupId":"g"}})",
           .error = "missing field `collectionId` at line 1 column 22"},
      },
      group_operation_from_json, group_operation_from_value);
}

// None of the six members has a default that an array could rely on, so the five-element request
// in the group state table is refused. When several keys are missing, the error names the first in
// member order: here revisionId, ahead of publicConsent, shareId and operationId.
TEST(StoredRetainedShareRequest, Table) {
  run_cases<RetainedShareRequest>(
      {
          {.label = "six elements",
           .text = R"(["g","s","r",true,"h","o"])",
           .written = R"({"groupId":"g","skillId":"s","revisionId":"r","publicConsent":true,)"
                      R"("shareId":"h","operationId":"o"})"},
          {.label = "missing revision",
           .text = R"({"groupId":"g","skillId":"s"})",
           .error = "missing field `revisionId` at line 1 column 29"},
      },
      retained_share_request_from_json, retained_share_request_from_value);
}

}  // namespace
}  // namespace kestrom::contracts
