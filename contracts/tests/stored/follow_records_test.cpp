/*
 * Tests reading and checking of follow grants, follow records and follow summaries. Reading
 * settles the shape only, that is keys, types and array lengths, and accepts objects as well as
 * arrays in field order. A separate check then judges the values, so a caller needs both steps, in
 * that order. Most check tests start from a sound value, spoil one field and expect a refusal
 * whose text does not say which field was wrong.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/stored/follow_records.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::Case;
using stored_test::kUuidA;
using stored_test::kUuidB;
using stored_test::run_cases;

// Unknown keys such as x are skipped, and the array form is written back as an object. A short
// array is reported at its closing bracket, column 5 for [1,1].
TEST(StoredFollowGrant, Table) {
  run_cases<FollowGrant>(
      {
          {.label = "three keys in order",
           .text = R"({"followedAt":"t","generation":1,"version":1,"x":{"y":[]}})",
           .written = R"({"version":1,"generation":1,"followedAt":"t"})"},
          {.label = "array",
           .text = R"([1,1,"t"])",
           .written = R"({"version":1,"generation":1,"followedAt":"t"})"},
          {.label = "two elements",
           .text = R"([1,1])",
           .error = "invalid length 2, expected struct FollowGrant with 3 elements at line 1 "
                    "column 5"},
      },
      follow_grant_from_json, follow_grant_from_value);
}

// A record that passes for kUuidA. While the status is "following" there must be no end time.
FollowRecord following() {
  return FollowRecord{.group_id = std::string(kUuidA),
                      .version = 1,
                      .generation = 1,
                      .status = "following",
                      .reason = std::nullopt,
                      .followed_at = "t",
                      .ended_at = std::nullopt};
}

TEST(StoredFollowRecord, Check) {
  EXPECT_TRUE(follow_record_check(following(), kUuidA));
  // An ended record changes three fields together: the status, a known reason and an end time.
  FollowRecord ended = following();
  ended.status = "not_following";
  ended.reason = "unfollowed";
  ended.ended_at = "e";
  EXPECT_TRUE(follow_record_check(ended, kUuidA));
  FollowRecord top = following();
  // The largest version accepted. The field itself can hold more, so one above this is refused by
  // the check and not by the type.
  top.version = 2147483647;
  EXPECT_TRUE(follow_record_check(top, kUuidA));

  struct Row {
    const char* label;
    void (*spoil)(FollowRecord&);
  };
  // The status and reason words are compared with their case, so "Following" and "Unfollowed"
  // fail.
  const Row rows[] = {
      {"group id in other case",
       [](FollowRecord& r) { r.group_id = "6F1C2D3E-4A5B-4C6D-8E7F-00112233AAAA"; }},
      {"version 0", [](FollowRecord& r) { r.version = 0; }},
      {"version past i32", [](FollowRecord& r) { r.version = 2147483648; }},
      {"generation 0", [](FollowRecord& r) { r.generation = 0; }},
      {"other status", [](FollowRecord& r) { r.status = "Following"; }},
      {"following with an end", [](FollowRecord& r) { r.ended_at = "e"; }},
      {"ended without an end",
       [](FollowRecord& r) {
         // A valid reason is set so that the missing end time is the one thing wrong. The next two
         // rows set the end time for the same purpose and spoil the reason.
         r.status = "not_following";
         r.reason = "unfollowed";
       }},
      {"reason in other case",
       [](FollowRecord& r) {
         r.status = "not_following";
         r.reason = "Unfollowed";
         r.ended_at = "e";
       }},
      {"unknown reason",
       [](FollowRecord& r) {
         r.status = "not_following";
         r.reason = "expired";
         r.ended_at = "e";
       }},
  };
  for (const Row& row : rows) {
    FollowRecord r = following();
    row.spoil(r);
    auto checked = follow_record_check(r, kUuidA);
    ASSERT_FALSE(checked) << row.label;
    EXPECT_EQ(checked.error(), "follow record") << row.label;
  }
}

TEST(StoredFollowRecord, HostedAnswer) {
  const std::string id(kUuidA);
  // Decoding accepts the extra key x and the two nulls. It does not compare the group id with the
  // one asked for; the check that follows does that.
  auto nulls = json::decode_response<FollowRecord>(
      R"({"groupId":")" + id +
      R"(","version":1,"generation":1,"status":"following","reason":null,"followedAt":"t",)"
      R"("endedAt":null,"x":{"y":1}})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_TRUE(follow_record_check(*nulls, id));
  auto array =
      json::decode_response<FollowRecord>(R"([")" + id + R"(",1,1,"following",null,"t",null])");
  ASSERT_TRUE(array) << array.error();
  // The array form needs its last element even when it is null. The column is the closing bracket:
  // 39 characters up to the end of the id, then 26 more make 65.
  auto six = json::decode_response<FollowRecord>(R"([")" + id + R"(",1,1,"following",null,"t"])");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(),
            "response shape: invalid length 6, expected struct FollowRecord with 7 elements at "
            "line 1 column 65");
  // 1.0 is refused although its value is whole, because the number is judged by how it is written.
  // The message member holds the text without the line and column.
  auto fraction = follow_record_from_json(R"({"version":1.0})");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().message, "invalid type: floating point `1.0`, expected i64");
}

// A sound summary placed on the limits: 256 active skills is the most allowed, and "0" is a valid
// head sequence. Role and membership version are both absent, which is allowed only as a pair.
FollowSummary summary(std::string_view group_id) {
  return FollowSummary{.group_id = std::string(group_id),
                       .name = "Team",
                       .visibility = "private",
                       .follow = {.version = 3, .generation = 1, .followed_at = "t"},
                       .role = std::nullopt,
                       .membership_version = std::nullopt,
                       .head_sequence = "0",
                       .active_skills = 256};
}

TEST(StoredFollowSummaryList, Check) {
  FollowSummaryList list{.follows = {summary(kUuidA), summary(kUuidB)}, .complete = true};
  EXPECT_TRUE(follow_summary_list_check(list));
  // Following nothing is valid as long as the list is marked complete.
  EXPECT_TRUE(follow_summary_list_check({.follows = {}, .complete = true}));

  auto incomplete = follow_summary_list_check({.follows = {}, .complete = false});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "follow summary is not complete");
  FollowSummaryList many{.follows = {}, .complete = true};
  // These 51 copies break two rules, the limit of 50 and one entry per group. The answer is the
  // "not complete" text, so the count is tested first; with one copy removed the repeated group is
  // found.
  for (int i = 0; i < 51; ++i) many.follows.push_back(summary(kUuidA));
  EXPECT_EQ(follow_summary_list_check(many).error(), "follow summary is not complete");
  many.follows.pop_back();
  EXPECT_EQ(follow_summary_list_check(many).error(), "follow summary");  // 50, all one group

  // The name and visibility differ but the group id does not, and the list is still refused:
  // entries count as the same group by id alone.
  FollowSummary twin = summary(kUuidA);
  twin.name = "Other";
  twin.visibility = "public";
  EXPECT_EQ(
      follow_summary_list_check({.follows = {summary(kUuidA), twin}, .complete = true}).error(),
      "follow summary");

  struct Row {
    const char* label;
    void (*spoil)(FollowSummary&);
  };
  // A head sequence is plain decimal text, so signs and leading zeros are refused, as is a length
  // of 21 digits.
  const Row rows[] = {
      {"group id no uuid", [](FollowSummary& s) { s.group_id = "g"; }},
      {"empty name", [](FollowSummary& s) { s.name.clear(); }},
      {"visibility", [](FollowSummary& s) { s.visibility = "Public"; }},
      {"follow version 0", [](FollowSummary& s) { s.follow.version = 0; }},
      {"role without membership", [](FollowSummary& s) { s.role = "member"; }},
      {"membership without role", [](FollowSummary& s) { s.membership_version = 1; }},
      {"unknown role",
       [](FollowSummary& s) {
         // The membership version is given so that the pair is complete and the unknown role is
         // what fails.
         s.role = "admin";
         s.membership_version = 1;
       }},
      {"membership 0",
       [](FollowSummary& s) {
         // Here the role is known and the pair complete, which leaves the version 0 as the fault.
         s.role = "owner";
         s.membership_version = 0;
       }},
      {"sequence 00", [](FollowSummary& s) { s.head_sequence = "00"; }},
      {"sequence 007", [](FollowSummary& s) { s.head_sequence = "007"; }},
      {"sequence -1", [](FollowSummary& s) { s.head_sequence = "-1"; }},
      {"sequence of 21 digits", [](FollowSummary& s) { s.head_sequence = std::string(21, '9'); }},
      {"257 skills", [](FollowSummary& s) { s.active_skills = 257; }},
      {"-1 skills", [](FollowSummary& s) { s.active_skills = -1; }},
  };
  for (const Row& row : rows) {
    FollowSummary s = summary(kUuidA);
    row.spoil(s);
    auto checked = follow_summary_list_check({.follows = {s}, .complete = true});
    ASSERT_FALSE(checked) << row.label;
    EXPECT_EQ(checked.error(), "follow summary") << row.label;
  }
  // The accepted counterpart of the role rows: a known role together with the largest membership
  // version.
  FollowSummary member = summary(kUuidA);
  member.role = "publisher";
  member.membership_version = 2147483647;
  EXPECT_TRUE(follow_summary_list_check({.follows = {member}, .complete = true}));
}

TEST(StoredFollowSummaryList, Table) {
  // The ids "g" and the visibility "v" would fail the check, but reading does not look at them. A
  // null follow is refused at the last character of null, column 68, before the later missing keys
  // are noticed.
  run_cases<FollowSummaryList>(
      {
          {.label = "array form",
           .text = R"([[["g","n","public",[1,2,"t"],null,null,"0",0]],true])",
           .written = R"({"follows":[{"groupId":"g","name":"n","visibility":"public",)"
                      R"("follow":{"version":1,"generation":2,"followedAt":"t"},"role":null,)"
                      R"("membershipVersion":null,"headSequence":"0","activeSkills":0}],)"
                      R"("complete":true})"},
          {.label = "follow null",
           .text = R"({"follows":[{"groupId":"g","name":"n","visibility":"v","follow":null}]})",
           .error = "invalid type: null, expected struct FollowGrant at line 1 column 68"},
      },
      follow_summary_list_from_json, follow_summary_list_from_value);
}

// Role names are matched exactly, including case.
TEST(StoredGroupRole, Known) {
  EXPECT_TRUE(group_role_known("owner"));
  EXPECT_TRUE(group_role_known("member"));
  EXPECT_TRUE(group_role_known("publisher"));
  EXPECT_FALSE(group_role_known("admin"));
  EXPECT_FALSE(group_role_known("Owner"));
}

}  // namespace
}  // namespace kestrom::contracts
