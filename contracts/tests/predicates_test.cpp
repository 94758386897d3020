#include "kestrom/contracts/predicates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrom::contracts {
namespace {

TEST(PageRead, ShapesOfAPage) {
  using Page = Wire<json::Value>;
  const struct {
    std::string body;
    std::string error;  // empty: read
  } cases[] = {
      {"[]", "page is not an object"},
      {R"({"items":[]})", "page omits nextCursor"},
      {R"({"items":[],"nextCursor":null,"extra":1})", ""},
      {R"({"items":[1],"nextCursor":"c2"})", ""},
      {R"({"nextCursor":null})", "page: "},
      {R"({"items":[],"nextCursor":null,"items":[]})", "malformed JSON: duplicate key"},
  };
  for (const auto& c : cases) {
    auto page = page_read<json::Value>(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(page) << c.body << " " << page.error();
    } else {
      ASSERT_FALSE(page) << c.body;
      EXPECT_EQ(page.error().rfind(c.error, 0), 0u) << page.error();
    }
  }
  EXPECT_EQ(*page_read<json::Value>(R"({"items":[1],"nextCursor":"c2"})"),
            (Page{{json::Value::number_text("1")}, "c2"}));
  auto bad_item = page_read<CloudSkill>(R"({"items":[{"skillId":5}],"nextCursor":null})");
  ASSERT_FALSE(bad_item);
  EXPECT_EQ(bad_item.error().rfind("page: ", 0), 0u) << bad_item.error();
}

TEST(Exclusions, WholeGroupOrPair) {
  const ExclusionSets sets{{"g1"}, {{"g2", "s1"}}};
  EXPECT_TRUE(exclusions_contain(sets, "g1", ""));
  EXPECT_TRUE(exclusions_contain(sets, "g1", "anything"));
  EXPECT_TRUE(exclusions_contain(sets, "g2", "s1"));
  EXPECT_FALSE(exclusions_contain(sets, "g2", "s2"));
  EXPECT_FALSE(exclusions_contain(sets, "G1", "s1"));
}

PendingOperation op(std::string id, OperationKind kind, std::optional<std::string> skill,
                    std::vector<std::string> keys = {}) {
  PendingOperation o;
  o.id = std::move(id);
  o.kind = kind;
  o.skill_id = std::move(skill);
  o.keys = std::move(keys);
  return o;
}

TEST(QueuePredicates, DropRestoresOfARemovedRevision) {
  auto restore = op("r1", OperationKind::Restore, "s", {"k1", "k2"});
  restore.blocked = "revision_removed";
  auto second = op("r2", OperationKind::Restore, "s", {"k3"});
  second.blocked = "revision_removed";
  auto uncertain = restore;
  uncertain.id = "u";
  uncertain.uncertain = true;
  auto content = op("c", OperationKind::Content, "s", {"k4"});
  content.blocked = "revision_removed";
  auto other_reason = op("o", OperationKind::Restore, "s", {"k5"});
  other_reason.blocked = "cloud_deleted";
  const std::vector<PendingOperation> all{restore, uncertain, content, second, other_reason};
  std::map<std::string, StoredResponse> receipts{{"k1", {}}, {"k3", {}}, {"k4", {}}, {"k9", {}}};

  auto retained = all;
  auto kept = receipts;
  partition_drop_skill_entries(retained, kept, std::nullopt);
  EXPECT_EQ(retained, all);
  EXPECT_EQ(kept, receipts);

  partition_drop_skill_entries(retained, kept, std::string("s"));
  EXPECT_EQ(retained, (std::vector<PendingOperation>{uncertain, content, other_reason}));
  EXPECT_EQ(kept, (std::map<std::string, StoredResponse>{{"k4", {}}, {"k9", {}}}));
}

TEST(QueuePredicates, CloudDeletedMatch) {
  auto held = op("h", OperationKind::Content, "s", {"k"});
  held.automatic = true;
  held.blocked = "cloud_deleted";
  const std::map<std::string, StoredResponse> none;
  const std::map<std::string, StoredResponse> answered{{"k", {}}};
  EXPECT_TRUE(queued_cloud_deleted_match(held, "s", none));
  EXPECT_FALSE(queued_cloud_deleted_match(held, "t", none));
  EXPECT_FALSE(queued_cloud_deleted_match(held, "s", answered));
  auto stepped = held;
  stepped.step = 1;
  EXPECT_FALSE(queued_cloud_deleted_match(stepped, "s", none));
  auto superseding = held;
  superseding.supersedes.push_back({"c", "r", "h1", "h2"});
  EXPECT_FALSE(queued_cloud_deleted_match(superseding, "s", none));
  auto keyless = held;
  keyless.keys.clear();
  EXPECT_TRUE(queued_cloud_deleted_match(keyless, "s", answered));
  auto manual = held;
  manual.automatic = false;
  EXPECT_FALSE(queued_cloud_deleted_match(manual, "s", none));
}

TEST(QueuePredicates, RefersToConflict) {
  auto current = op("cur", OperationKind::Content, "s");
  current.reference_id = "conf";
  auto by_reference = op("a", OperationKind::Resolve, "s");
  by_reference.reference_id = "conf";
  auto by_revision = op("b", OperationKind::Content, "s");
  by_revision.supersedes.push_back({"other", "rev", "h1", "h2"});
  auto other_skill = by_reference;
  other_skill.skill_id = "t";
  auto both_none = op("n", OperationKind::Resolve, std::nullopt);
  both_none.reference_id = "conf";
  auto current_none = op("cur2", OperationKind::Content, std::nullopt);

  EXPECT_FALSE(operation_refers_to_conflict(current, current, "conf", "rev"));
  EXPECT_TRUE(operation_refers_to_conflict(by_reference, current, "conf", "rev"));
  EXPECT_TRUE(operation_refers_to_conflict(by_revision, current, "conf", "rev"));
  EXPECT_FALSE(operation_refers_to_conflict(by_revision, current, "conf", "rev2"));
  EXPECT_FALSE(operation_refers_to_conflict(other_skill, current, "conf", "rev"));
  EXPECT_TRUE(operation_refers_to_conflict(both_none, current_none, "conf", "rev"));
}

TEST(GroupWrites, MoveOfASkill) {
  GroupWrite move;
  move.kind = FollowOperationKind::Move;
  move.body = *json::value_from_json(R"({"source":{"skillId":"42"}})");
  EXPECT_TRUE(group_write_moves_skill(move, "42"));
  EXPECT_FALSE(group_write_moves_skill(move, "43"));
  GroupWrite copy = move;
  copy.kind = FollowOperationKind::Copy;
  EXPECT_FALSE(group_write_moves_skill(copy, "42"));
  for (const char* body : {R"({"source":{"skillId":42}})", R"({"source":{}})", R"([])", R"({})"}) {
    move.body = *json::value_from_json(body);
    EXPECT_FALSE(group_write_moves_skill(move, "42")) << body;
  }
}

// The questions asked of queued writes, over one list or two, the first walked first.
TEST(GroupWrites, QueuedResolutionsAndTransfersOfASkill) {
  const auto write = [](FollowOperationKind kind, std::optional<std::string> skill,
                        const char* body) {
    GroupWrite made;
    made.kind = kind;
    made.skill_id = std::move(skill);
    made.body = *json::value_from_json(body);
    return made;
  };
  const std::vector<GroupWrite> resolve{
      write(FollowOperationKind::Resolve, "s", R"({"conflictId":"c"})")};
  const std::vector<GroupWrite> discard_no_skill{
      write(FollowOperationKind::Discard, std::nullopt, R"({"conflictId":"c"})")};
  const std::vector<GroupWrite> numbered{
      write(FollowOperationKind::Discard, "s", R"({"conflictId":7})")};
  const std::vector<GroupWrite> save{
      write(FollowOperationKind::Save, "s", R"({"conflictId":"c"})")};
  EXPECT_TRUE(conflict_resolution_queued(save, resolve, "s", "c")) << "the second list";
  EXPECT_FALSE(conflict_resolution_queued(resolve, {}, "other", "c")) << "another skill";
  EXPECT_FALSE(conflict_resolution_queued(resolve, {}, std::nullopt, "c"));
  EXPECT_TRUE(conflict_resolution_queued(discard_no_skill, {}, std::nullopt, "c"));
  EXPECT_FALSE(conflict_resolution_queued(numbered, {}, "s", "7")) << "a number never matches";
  EXPECT_FALSE(conflict_resolution_queued(save, {}, "s", "c"));

  const std::vector<GroupWrite> copy{
      write(FollowOperationKind::Copy, std::nullopt, R"({"source":{"skillId":"42"}})")};
  const std::vector<GroupWrite> move{
      write(FollowOperationKind::Move, std::nullopt, R"({"source":{"skillId":"42"}})")};
  EXPECT_TRUE(skill_move_or_copy_queued(copy, {}, "42"));
  EXPECT_FALSE(skill_move_queued(copy, {}, "42")) << "a copy is no move";
  EXPECT_TRUE(skill_move_queued(copy, move, "42"));
  EXPECT_FALSE(skill_move_or_copy_queued(copy, move, "43"));
}

TEST(PublicationFields, Limits) {
  // The fields are views: every text they see lives here for the whole test.
  std::string title100;
  for (int i = 0; i < 100; ++i) title100 += "\u00E9";
  const std::string title101 = title100 + "x";
  const std::string summary1025(1025, 's');
  const std::string license501(501, 'l');
  const std::string slug64(64, 'a');
  const std::string slug65(65, 'a');
  const struct {
    PublicationFields fields;
    bool valid;
  } cases[] = {
      {{title100, "", "MIT", std::nullopt, std::nullopt}, true},
      {{title101, "", "MIT", std::nullopt, std::nullopt}, false},
      {{"", "", "MIT", std::nullopt, std::nullopt}, false},
      {{"t", summary1025, "MIT", std::nullopt, std::nullopt}, false},
      {{"t", "", "", std::nullopt, std::nullopt}, false},
      {{"t", "", license501, std::nullopt, std::nullopt}, false},
      {{"t", "", "MIT", "", std::nullopt}, false},
      {{"t", "", "MIT", "me", std::nullopt}, true},
      {{"t", "", "MIT", std::nullopt, "a"}, true},
      {{"t", "", "MIT", std::nullopt, "a-1"}, true},
      {{"t", "", "MIT", std::nullopt, slug64}, true},
      {{"t", "", "MIT", std::nullopt, slug65}, false},
      {{"t", "", "MIT", std::nullopt, "-a"}, false},
      {{"t", "", "MIT", std::nullopt, "a-"}, false},
      {{"t", "", "MIT", std::nullopt, "a--b"}, false},
      {{"t", "", "MIT", std::nullopt, "A"}, false},
      {{"t", "", "MIT", std::nullopt, "a_b"}, false},
      {{"t", "", "MIT", std::nullopt, ""}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(publication_fields_valid(cases[i].fields), cases[i].valid) << i;
  }
}

TEST(Base64UrlText, TolerantPaddingStrictBits) {
  const struct {
    std::string text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"aGk", "hi"},
      {"aGk=", "hi"},
      {"aGk==", "hi"},
      {"aGk===", "hi"},
      {"aGl", std::nullopt},  // leftover bits set
      {"a", std::nullopt},    // a lone last character
      {"a+8", std::nullopt},
      {"a/8", std::nullopt},   // not the URL alphabet
      {"aG=k", std::nullopt},  // "=" inside
      {"_w", std::nullopt},    // one byte 0xFF: not UTF-8
      {"", ""},
      {"===", ""},
      {"w6k", "\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_text_decode(c.text), c.decoded) << c.text;
}

TEST(ParentIs, ComponentsWithBothSeparators) {
  const struct {
    std::string path, folder;
    bool inside;
  } cases[] = {
      {"/h/skills/demo/SKILL.md", "/h/skills/demo", true},
      {"/h/skills/demo/SKILL.md", "/h/skills/demo/", true},
      {"/h/skills/demo/SKILL.md", "\\h\\skills\\demo", true},
      {"/h/skills/demo/SKILL.md", "/h//skills/demo", true},
      {"/h/skills/demo/SKILL.md", "/h/skills", false},
      {"/h/skills/demo/SKILL.md", "/h/skills/Demo", false},
      {"/", "/", false},
      {"", "", false},
      {"SKILL.md", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_is(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace kestrom::contracts
