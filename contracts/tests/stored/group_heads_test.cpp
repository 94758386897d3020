/*
 * Checks what the stored-group readers and validators accept, and the exact error text for what
 * they refuse. Inputs grow from small builders: a valid head or revision is changed in one place
 * and checked directly, or written as JSON and spliced into a head list for the decoder. Two kinds
 * of failure are kept apart: a "response shape: " error means the JSON could not be read into the
 * struct, while a plain text such as "group head list" means it was read and then broke a rule.
 * The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/stored/group_heads.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::kHashA;
using stored_test::kMetadataIn;
using stored_test::kUuidA;
using stored_test::kUuidB;
using stored_test::kUuidC;
using stored_test::kUuidD;

// The baseline that the rows break one value at a time, so it has to pass group_head_check as it
// stands. Its sequence "5" is below the default list sequence "10" in list_json, which lets the
// same head sit in a valid list. The updated_at value "u" passes too, so the check sets no time
// format.
GroupHead valid_head(std::string_view skill_id = kUuidA, std::string install_name = "lint") {
  GroupHead head;
  head.skill_id = std::string(skill_id);
  head.install_name = std::move(install_name);
  head.version = 1;
  head.current_revision_id = std::string(kUuidB);
  head.bundle_hash = kHashA;
  head.file_count = 1;
  head.total_bytes = 10;
  head.metadata.display_name = "Lint";
  head.state = "active";
  head.head_sequence = "5";
  head.updated_at = "u";
  return head;
}

// The rows sit in pairs around each limit, so moving a limit by one breaks a row: a name of 64
// characters passes and 65 fails, 256 files pass and 257 fail, 16777216 bytes pass and 16777217
// fail. A sequence is plain decimal text of 1 to 20 digits, where "0" is allowed but "00", "01"
// and "+1" are not.
TEST(StoredGroupHead, Check) {
  EXPECT_TRUE(group_head_check(valid_head()));
  struct Row {
    const char* label;
    // A plain function pointer, so the row lambdas must stay without captures to convert to it.
    void (*change)(GroupHead&);
    bool passes;
  };
  const Row rows[] = {
      {"install name of 64", [](GroupHead& h) { h.install_name = std::string(64, 'a'); }, true},
      {"install name of 65", [](GroupHead& h) { h.install_name = std::string(65, 'a'); }, false},
      {"install name a-1", [](GroupHead& h) { h.install_name = "a-1"; }, true},
      {"install name -a", [](GroupHead& h) { h.install_name = "-a"; }, false},
      {"install name a-", [](GroupHead& h) { h.install_name = "a-"; }, false},
      {"install name a--b", [](GroupHead& h) { h.install_name = "a--b"; }, false},
      {"install name A", [](GroupHead& h) { h.install_name = "A"; }, false},
      {"install name a_b", [](GroupHead& h) { h.install_name = "a_b"; }, false},
      {"install name empty", [](GroupHead& h) { h.install_name.clear(); }, false},
      {"version top", [](GroupHead& h) { h.version = 2147483647; }, true},
      {"version past i32", [](GroupHead& h) { h.version = 2147483648; }, false},
      {"version 0", [](GroupHead& h) { h.version = 0; }, false},
      {"revision no uuid", [](GroupHead& h) { h.current_revision_id = "r"; }, false},
      {"upper-case hash", [](GroupHead& h) { h.bundle_hash[0] = 'A'; }, false},
      {"256 files", [](GroupHead& h) { h.file_count = 256; }, true},
      {"257 files", [](GroupHead& h) { h.file_count = 257; }, false},
      {"no files", [](GroupHead& h) { h.file_count = 0; }, false},
      {"0 bytes", [](GroupHead& h) { h.total_bytes = 0; }, true},
      {"16 MiB", [](GroupHead& h) { h.total_bytes = 16777216; }, true},
      {"past 16 MiB", [](GroupHead& h) { h.total_bytes = 16777217; }, false},
      {"deleted", [](GroupHead& h) { h.state = "deleted"; }, true},
      {"Deleted", [](GroupHead& h) { h.state = "Deleted"; }, false},
      {"sequence 0", [](GroupHead& h) { h.head_sequence = "0"; }, true},
      {"sequence of 20", [](GroupHead& h) { h.head_sequence = std::string(20, '9'); }, true},
      {"sequence 00", [](GroupHead& h) { h.head_sequence = "00"; }, false},
      {"sequence 01", [](GroupHead& h) { h.head_sequence = "01"; }, false},
      {"sequence empty", [](GroupHead& h) { h.head_sequence.clear(); }, false},
      {"sequence +1", [](GroupHead& h) { h.head_sequence = "+1"; }, false},
      {"sequence of 21", [](GroupHead& h) { h.head_sequence = std::string(21, '9'); }, false},
  };
  for (const Row& row : rows) {
    // A new head for each row keeps one row's change from leaking into the next.
    GroupHead h = valid_head();
    row.change(h);
    auto checked = group_head_check(h);
    EXPECT_EQ(checked.has_value(), row.passes) << row.label;
    if (!checked) {
      // The message carries the head's skill id. No row changes skill_id, so one expected text
      // serves all failing rows.
      EXPECT_EQ(checked.error(), "group head " + std::string(kUuidA)) << row.label;
    }
  }
  GroupHead negative = valid_head();
  negative.total_bytes = -1;
  EXPECT_EQ(group_head_check(negative).error(), "group head " + std::string(kUuidA));
  // Metadata is tested last and keeps its own message; the id is tested first.
  GroupHead unnamed = valid_head();
  // Two faults are put in one after the other to show their order: an empty display name alone
  // gives the metadata message, and adding a bad skill id then replaces it with the group head
  // message, which quotes the bad id as given.
  unnamed.metadata.display_name.clear();
  EXPECT_TRUE(group_head_check(unnamed).error().starts_with("metadata: "));
  unnamed.skill_id = "not-a-uuid";
  EXPECT_EQ(group_head_check(unnamed).error(), "group head not-a-uuid");
}

std::string head_json(const GroupHead& head) { return json::to_json(head); }

// Builds the list as text instead of through a struct, so that tests can send values a struct
// could not hold. The arguments are pasted in unescaped, and extra lands after the last member, so
// it has to begin with its own comma, as in `,"viewer":null`.
std::string list_json(const std::vector<GroupHead>& heads, std::string_view extra = "",
                      std::string_view sequence = "10", std::string_view group_id = kUuidD) {
  std::string skills;
  for (const GroupHead& head : heads) {
    // The text is empty only before the first head, so the comma goes between heads and an empty
    // vector gives `[]`.
    if (!skills.empty()) skills += ",";
    skills += head_json(head);
  }
  return R"({"group":{"groupId":")" + std::string(group_id) +
         R"(","visibility":"private"},"headSequence":")" + std::string(sequence) +
         R"(","skills":[)" + skills + R"(],"complete":true)" + std::string(extra) + "}";
}

// The second argument of the decoder is the group id that the caller expects, and the body's id
// must equal it as text: the same id in upper case is refused. A missing removedRevisions reads as
// 0 and a missing viewer as nullopt.
TEST(StoredGroupHeadList, Decode) {
  const std::string group(kUuidD);
  auto ok = group_head_list_decode(list_json({valid_head()}), group);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->removed_revisions, 0);
  EXPECT_EQ(ok->viewer, std::nullopt);

  struct Row {
    std::string label;
    std::string body;
    std::string error;  // empty: passes
  };
  // A deleted head passes group_head_check by itself, but a list that holds one is refused.
  GroupHead deleted = valid_head();
  deleted.state = "deleted";
  GroupHead newer = valid_head();
  // One above the list's sequence "10". Sequences compare as numbers: "5" is accepted under "10",
  // though as text "5" would sort after it. An equal sequence is accepted as well.
  newer.head_sequence = "11";
  GroupHead bad = valid_head();
  bad.total_bytes = -1;
  const std::string list = "group head list";
  // The duplicate rows each repeat one value: "same skill twice" gives the second head another
  // name, and "same name twice" gives it another skill id. Each of the two rules is therefore
  // tested without help from the other.
  const std::vector<Row> rows = {
      {"viewer null", list_json({}, R"(,"viewer":null)"), ""},
      {"viewer admin", list_json({}, R"(,"viewer":{"role":"admin","membershipVersion":1})"), list},
      {"viewer member without version", list_json({}, R"(,"viewer":{"role":"member"})"), list},
      {"viewer follow only, extra key",
       list_json({}, R"(,"viewer":{"follow":{"version":3,"generation":1},"x":1})"), ""},
      {"viewer follow version 0",
       list_json({}, R"(,"viewer":{"follow":{"version":0,"generation":1}})"), list},
      {"removed revisions top", list_json({}, R"(,"removedRevisions":2147483647)"), ""},
      {"removed revisions past i32", list_json({}, R"(,"removedRevisions":2147483648)"), list},
      {"removed revisions -1", list_json({}, R"(,"removedRevisions":-1)"), list},
      {"group id in other case", list_json({}, "", "10", "6F1C2D3E-4A5B-4C6D-8E7F-00112233DDDD"),
       list},
      {"sequence 010", list_json({}, "", "010"), list},
      {"deleted head", list_json({deleted}), list},
      {"same skill twice", list_json({valid_head(), valid_head(kUuidA, "other")}), list},
      {"same name twice", list_json({valid_head(), valid_head(kUuidC)}), list},
      {"head newer than list", list_json({newer}), list},
      {"head at the list's sequence", list_json({valid_head()}, "", "5"), ""},
      {"head older, shorter text", list_json({valid_head()}, "", "10"), ""},
      {"a bad head keeps its own message", list_json({bad}), "group head " + std::string(kUuidA)},
  };
  for (const Row& row : rows) {
    auto decoded = group_head_list_decode(row.body, group);
    if (row.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a decoded list.
      EXPECT_TRUE(decoded) << row.label << ": " << decoded.error();
    } else {
      // ASSERT leaves the test here if a bad body was accepted, because the next line needs a
      // result that holds an error.
      ASSERT_FALSE(decoded) << row.label;
      EXPECT_EQ(decoded.error(), row.error) << row.label;
    }
  }
}

TEST(StoredGroupHeadList, IncompleteAndShapes) {
  const std::string group(kUuidD);
  std::string incomplete = list_json({});
  // 15 is the length of `"complete":true`, so the whole member is swapped for its false form.
  incomplete.replace(incomplete.find(R"("complete":true)"), 15, R"("complete":false)");
  EXPECT_EQ(group_head_list_decode(incomplete, group).error(), "group head list");

  // A group of the wrong shape still gets through the reader and is refused by the list's own
  // rule, hence the plain message. Only a missing `group` key, tested next, is a response shape
  // error.
  for (std::string_view value : {"null", "[]", R"({"groupId":5})"}) {
    const std::string body =
        R"({"group":)" + std::string(value) + R"(,"headSequence":"1","skills":[],"complete":true})";
    EXPECT_EQ(group_head_list_decode(body, group).error(), "group head list") << value;
  }
  auto no_group =
      group_head_list_decode(R"({"headSequence":"1","skills":[],"complete":true})", group);
  ASSERT_FALSE(no_group);
  EXPECT_TRUE(no_group.error().starts_with("response shape: missing field `group`"))
      << no_group.error();

  // The array form goes by position: group, headSequence, viewer, skills, complete,
  // removedRevisions. Five elements are enough because the sixth falls back to 0. Four lack
  // complete, which has no default, and the error names the full count of 6.
  const std::string group_value = R"({"groupId":")" + group + R"("})";
  auto five = group_head_list_decode("[" + group_value + R"(,"1",null,[],true])", group);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->removed_revisions, 0);
  auto four = group_head_list_decode("[" + group_value + R"(,"1",null,[]])", group);
  ASSERT_FALSE(four);
  EXPECT_TRUE(four.error().starts_with("response shape: "));
  EXPECT_NE(four.error().find("struct GroupHeadList with 6 elements"), std::string::npos);

  // A ViewerFollow without its generation fails in the reader; null removed revisions too.
  auto no_generation =
      group_head_list_decode(list_json({}, R"(,"viewer":{"follow":{"version":3}})"), group);
  EXPECT_TRUE(no_generation.error().starts_with("response shape: missing field `generation`"));
  auto null_removed = group_head_list_decode(list_json({}, R"(,"removedRevisions":null)"), group);
  EXPECT_TRUE(null_removed.error().starts_with("response shape: invalid type: null"));

  // 257 heads with distinct ids and names, so the count is the only rule broken. `%012d` pads the
  // last group, turning 5 into 000000000005, and the 36 characters plus terminator fit in id.
  // Dropping one head leaves 256, which is accepted.
  std::vector<GroupHead> many;
  for (int i = 0; i < 257; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "6f1c2d3e-4a5b-4c6d-8e7f-%012d", i);
    many.push_back(valid_head(id, "s" + std::to_string(i)));
  }
  EXPECT_EQ(group_head_list_decode(list_json(many), group).error(), "group head list");
  many.pop_back();
  EXPECT_TRUE(group_head_list_decode(list_json(many), group));
}

// The bound is on the body as received, before the strict gate and any parsing.
TEST(StoredGroupHeadList, SizeBound) {
  const std::string group(kUuidD);
  const std::string body = list_json({});
  std::string exact = body;
  // Trailing spaces are valid JSON whitespace, so padding changes the size and nothing else. The
  // subtraction is unsigned and relies on the body being shorter than the limit.
  exact.append(kGroupHeadListMaxBytes - body.size(), ' ');
  ASSERT_EQ(exact.size(), 1'048'576u);
  EXPECT_TRUE(group_head_list_decode(exact, group));
  exact.push_back(' ');
  EXPECT_EQ(group_head_list_decode(exact, group).error(), "group head list exceeds 1 MiB");
  // A run of `{` can't be parsed, so getting the size message shows that the bound is tested
  // first.
  EXPECT_EQ(group_head_list_decode(std::string(1'048'577, '{'), group).error(),
            "group head list exceeds 1 MiB");
}

TEST(StoredGroupHead, HostedAnswerShapes) {
  // Left without its closing bracket so that each case can end the array differently. These are
  // the elements before link, in order, with the metadata spliced in as raw JSON.
  const std::string eleven = R"([")" + std::string(kUuidA) + R"(","lint",1,")" +
                             std::string(kUuidB) + R"(",")" + kHashA + R"(",1,10,)" + kMetadataIn +
                             R"(,"active","5","u")";
  auto read = json::decode_response<GroupHead>(eleven + "]");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->link, std::nullopt);
  // An absent link is left out when written, not written as null.
  EXPECT_EQ(json::to_json(*read).find("link"), std::string::npos);

  // Cutting at the last comma drops `"u"` and leaves ten elements. Unlike link, updated_at can't
  // be left out.
  const std::string ten = eleven.substr(0, eleven.rfind(',')) + "]";
  auto short_array = json::decode_response<GroupHead>(ten);
  ASSERT_FALSE(short_array);
  EXPECT_TRUE(short_array.error().starts_with("response shape: "));
  EXPECT_NE(short_array.error().find("struct GroupHead with 12 elements"), std::string::npos);
  // The null fills the twelfth place, link, so the 1 is a thirteenth element and is reported as
  // trailing characters.
  auto long_array = json::decode_response<GroupHead>(eleven + R"(,null,1])");
  ASSERT_FALSE(long_array);
  EXPECT_TRUE(long_array.error().starts_with("response shape: trailing characters"));
}

// Passes group_revision_check with no base, restored revision or editor set. The created_at text
// shows that the time isn't parsed.
GroupRevision valid_revision() {
  GroupRevision r;
  r.revision_id = std::string(kUuidB);
  r.skill_id = std::string(kUuidA);
  r.bundle_hash = kHashA;
  r.created_at = "not a time";
  r.metadata.display_name = "Lint";
  r.state = "accepted";
  return r;
}

// The second argument is the skill the revision must belong to, compared as text, so an upper-case
// id fails. The optional ids are tested only when set. An editor needs a uuid as account id but
// may have an empty name.
TEST(StoredGroupRevision, Check) {
  EXPECT_TRUE(group_revision_check(valid_revision(), kUuidA));
  struct Row {
    const char* label;
    void (*change)(GroupRevision&);
    bool passes;
  };
  const Row rows[] = {
      {"conflict state", [](GroupRevision& r) { r.state = "conflict"; }, true},
      {"state with a space", [](GroupRevision& r) { r.state = "accepted "; }, false},
      {"skill in other case",
       [](GroupRevision& r) { r.skill_id = "6F1C2D3E-4A5B-4C6D-8E7F-00112233AAAA"; }, false},
      {"base not a uuid", [](GroupRevision& r) { r.base_revision_id = "b"; }, false},
      {"restored not a uuid", [](GroupRevision& r) { r.restored_from_revision_id = "b"; }, false},
      {"editor not a uuid",
       [](GroupRevision& r) { r.editor = RevisionEditor{.account_id = "a", .display_name = "A"}; },
       false},
      {"editor without a name",
       [](GroupRevision& r) {
         r.editor = RevisionEditor{.account_id = std::string(kUuidC), .display_name = ""};
       },
       true},
      {"upper-case hash", [](GroupRevision& r) { r.bundle_hash[3] = 'F'; }, false},
  };
  for (const Row& row : rows) {
    GroupRevision r = valid_revision();
    row.change(r);
    auto checked = group_revision_check(r, kUuidA);
    EXPECT_EQ(checked.has_value(), row.passes) << row.label;
    if (!checked) {
      EXPECT_EQ(checked.error(), "group revision") << row.label;
    }
  }
  GroupRevision unnamed = valid_revision();
  unnamed.metadata.display_name.clear();
  EXPECT_TRUE(group_revision_check(unnamed, kUuidA).error().starts_with("metadata: "));
  // With both faults present the bad revision id is reported, so the metadata is tested after it.
  unnamed.revision_id = "r";
  EXPECT_EQ(group_revision_check(unnamed, kUuidA).error(), "group revision");
}

TEST(StoredGroupAccepted, Shapes) {
  const std::string head = head_json(valid_head());
  const std::string revision = json::to_json(valid_revision());
  // The object form takes its keys in any order and skips the unknown `x`. The array form has to
  // be head, then revision. Both must give equal values.
  auto object =
      group_accepted_from_json(R"({"x":[1],"revision":)" + revision + R"(,"head":)" + head + "}");
  ASSERT_TRUE(object) << object.error().display();
  auto array = group_accepted_from_json("[" + head + "," + revision + "]");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, *object);
  auto neither = group_accepted_from_json("{}");
  // Both members are missing, and the one reported is head. Column 2 is the closing brace.
  EXPECT_EQ(neither.error().display(), "missing field `head` at line 1 column 2");
  // The second head is refused as soon as it is met, before the missing revision could be
  // reported.
  auto twice = group_accepted_from_json(R"({"head":)" + head + R"(,"head":)" + head + "}");
  EXPECT_TRUE(twice.error().message == "duplicate field `head`");
  // A revision in a host reply: every key, absent ones null, sorted.
  EXPECT_EQ(json::to_json(json::to_value(valid_revision())),
            R"({"baseRevisionId":null,"bundleHash":")" + kHashA +
                R"(","createdAt":"not a time","editor":null,"metadata":{"description":"",)"
                R"("displayName":"Lint","provenance":{"author":null,"copiedFromSkillId":null,)"
                R"("license":null,"sourceUrl":null,"upstreamRevision":null}},)"
                R"("restoredFromRevisionId":null,"revisionId":")" +
                std::string(kUuidB) + R"(","skillId":")" + std::string(kUuidA) +
                R"(","state":"accepted"})");
}

}  // namespace
}  // namespace kestrom::contracts
