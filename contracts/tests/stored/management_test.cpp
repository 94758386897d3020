/*
 * Checks how the stored skill-management records are read from JSON and written back: skill
 * metadata, personal and owned connections, group restore data and removed skills. Each record has
 * a table run through the shared run_cases helper, where a row holds input text and either the
 * exact JSON expected on writing or the exact error with its position. Small reader functions
 * adapt each parser to the signature the table uses. Separate tests cover the owner key, the
 * refusal of paths that cannot be written as UTF-8, and member order in the value form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/stored/removed_skill.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::Case;
using stored_test::run_cases;

// Forwards the result untouched, so the error texts in the table are those of skill_meta_from_json
// itself.
Result<SkillMeta, json::ReadError> skill_meta_reader(std::string_view text) {
  return skill_meta_from_json(text);
}

// Absent and null read alike but are not written alike: agents, source and baseline come back as
// null, while installName and active are left out when unset. An active value of false is not the
// same as unset and must survive the round trip.
TEST(StoredSkillMeta, Table) {
  // Error columns point at the last character of the offending token. In the repeated-key row, the
  // first member and its comma end at column 12, and the second "source" with its quotes fills
  // columns 13 to 20, hence column 20.
  run_cases<SkillMeta>(
      {
          {.label = "empty object",
           .text = "{}",
           .written = R"({"agents":null,"source":null,"baseline":null})"},
          {.label = "nulls read as absent, an unknown key is dropped",
           .text = R"({"agents":null,"active":null,"installName":null,"schema16":{"x":[1]}})",
           .written = R"({"agents":null,"source":null,"baseline":null})"},
          {.label = "active false is kept, free values come back with sorted members",
           .text = R"({"active":false,"source":{"source":"s","importedAt":5,"groupId":"g"},)"
                   R"("agents":{"codex":false,"claude":true},"baseline":[{"b":"1","a":"2"}],)"
                   R"("installName":"my-skill"})",
           .written = R"({"agents":{"claude":true,"codex":false},)"
                      R"("source":{"groupId":"g","importedAt":5,"source":"s"},)"
                      R"("baseline":[{"a":"2","b":"1"}],"installName":"my-skill","active":false})"},
          {.label = "a repeated key",
           .text = R"({"source":1,"source":2})",
           .error = "duplicate field `source` at line 1 column 20",
           .text_only = true},
          {.label = "active of the wrong type",
           .text = R"({"active":"yes"})",
           .error = "invalid type: string \"yes\", expected a boolean at line 1 column 15"},
          {.label = "not an object",
           .text = "true",
           .error = "invalid type: boolean `true`, expected struct SkillMeta at line 1 column 4"},
      },
      skill_meta_reader, nullptr);
  // Free values nest no deeper than the document's budget.
  const std::string deep = R"({"source":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The outer object plus 127 arrays makes 128 levels, which is already too deep. The assertion
  // also has to come first, because the next statement reads error() and that needs a failed
  // result.
  ASSERT_FALSE(skill_meta_from_json(deep).has_value());
  // The position is stripped because only the reason for the refusal matters here, not the column
  // where the reader gave up.
  EXPECT_EQ(stored_test::without_place(skill_meta_from_json(deep).error().display()),
            "recursion limit exceeded");
}

Result<PersonalConnection, json::ReadError> personal_reader(std::string_view text) {
  return personal_connection_from_json(text);
}

// A missing links member means an empty list, but an explicit null is refused, so null and absent
// are not interchangeable here as they are in SkillMeta. A link that lacks an identity is accepted
// and written with an explicit null.
TEST(StoredPersonalConnection, Table) {
  run_cases<PersonalConnection>(
      {
          {.label = "empty object", .text = "{}", .written = R"({"links":[]})"},
          {.label = "a link without identity is written with null",
           .text = R"({"links":[{"link":"/h/.claude/skills/a","target":"/h/.agents/skills/a"}]})",
           .written = R"({"links":[{"link":"/h/.claude/skills/a","target":"/h/.agents/skills/a",)"
                      R"("identity":null}]})"},
          {.label = "null links",
           .text = R"({"links":null})",
           .error = "invalid type: null, expected a sequence at line 1 column 13"},
      },
      personal_reader, nullptr);
}

Result<OwnedConnection, json::ReadError> owned_reader(std::string_view text) {
  return owned_connection_from_json(text);
}

// Keys are accepted in any order and written in one fixed order: home, destination, account, key,
// connection. A link may be an object or an array of link, target and identity, and is written as
// an object. Inside connection only links is required; codexOff and notConnected default to empty
// lists.
TEST(StoredOwnedConnection, Table) {
  // The account and key fragments are used in both the input and the expected text, so each must
  // come back byte for byte.
  const std::string account = R"({"accountID":"a","deviceID":"d"})";
  const std::string key = R"({"groupId":"g1","collectionId":"c1"})";
  // A missing field is reported at the closing brace of the object that lacks it. Without home
  // that is the outer brace, column 113; without links it is the brace of the inner connection
  // object, column 127, one before the end of the text.
  run_cases<OwnedConnection>(
      {
          {.label = "no destination, keys in any order",
           .text = R"({"connection":{"links":[]},"key":)" + key + R"(,"account":)" + account +
                   R"(,"home":"/h"})",
           .written = R"({"home":"/h","destination":null,"account":)" + account + R"(,"key":)" +
                      key + R"(,"connection":{"links":[],"codexOff":[],"notConnected":[]}})"},
          {.label = "every member",
           .text = R"({"home":"/h","destination":"/h/.kestrom/g","account":)" + account +
                   R"(,"key":)" + key +
                   R"(,"connection":{"links":[["/l","/t",null]],"codexOff":[{"file":"/f"}],)"
                   R"("notConnected":["x already contains an unowned name or link"]}})",
           .written = R"({"home":"/h","destination":"/h/.kestrom/g","account":)" + account +
                      R"(,"key":)" + key +
                      R"(,"connection":{"links":[{"link":"/l","target":"/t","identity":null}],)"
                      R"("codexOff":[{"file":"/f","before":null}],)"
                      R"("notConnected":["x already contains an unowned name or link"]}})"},
          {.label = "no home",
           .text =
               R"({"account":)" + account + R"(,"key":)" + key + R"(,"connection":{"links":[]}})",
           .error = "missing field `home` at line 1 column 113"},
          {.label = "a connection without links",
           .text = R"({"home":"/h","account":)" + account + R"(,"key":)" + key +
                   R"(,"connection":{"codexOff":[]}})",
           .error = "missing field `links` at line 1 column 127"},
          {.label = "links twice",
           .text = R"({"home":"/h","account":)" + account + R"(,"key":)" + key +
                   R"(,"connection":{"links":[],"links":[]}})",
           .error = "duplicate field `links` at line 1 column 131",
           .text_only = true},
      },
      owned_reader, nullptr);
}

// The owner is compact JSON text: account id, device id, then the placement key as an object with
// groupId before collectionId. A change in spacing or member order would produce a different
// string for the same owner.
TEST(StoredOwnedConnection, OwnerKey) {
  EXPECT_EQ(owned_connection_owner("acct", "dev", PlacementKey{"g1", "c1"}),
            R"(["acct","dev",{"groupId":"g1","collectionId":"c1"}])");
}

Result<GroupRestore, json::ReadError> group_restore_reader(std::string_view text) {
  return group_restore_from_json(text);
}

// Reading fills in the agents antigravity, claude, codex and pi as false when they are missing,
// and keeps other names such as cursor. From pi false and codex true, the result is all four names
// in byte order with only codex on. The record itself may also be an array of home and agents.
TEST(StoredGroupRestore, AgentsRebuiltLikeTheGroupColumns) {
  run_cases<GroupRestore>(
      {
          {.label = "codex on and pi off: claude and antigravity added as off",
           .text = R"({"home":"/h","agents":{"pi":false,"codex":true}})",
           .written = R"({"home":"/h","agents":{"antigravity":false,"claude":false,"codex":true,)"
                      R"("pi":false}})"},
          {.label = "other entries stay",
           .text = R"(["/h",{"claude":true,"cursor":true}])",
           .written = R"({"home":"/h","agents":{"antigravity":false,"claude":true,"codex":false,)"
                      R"("cursor":true,"pi":false}})"},
          {.label = "a text value",
           .text = R"({"home":"/h","agents":{"claude":"yes"}})",
           .error = "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
          {.label = "no agents",
           .text = R"({"home":"/h"})",
           .error = "missing field `agents` at line 1 column 13"},
      },
      group_restore_reader, nullptr);
}

Result<RemovedSkill, json::ReadError> removed_reader(std::string_view text) {
  return removed_skill_from_json(text);
}

// Of the optional keys, localId is written even when null, while groupRestore, cloudSkillId and
// reason are left out when unset. A reason may arrive as an object such as {"manual":null} and is
// written as the plain string. Array input may stop after six elements, because the last three
// have defaults.
TEST(StoredRemovedSkill, Table) {
  // Held without braces so that a row can append further keys before closing the object. It is
  // also the start of the expected output, because these five come first when written, in this
  // order.
  const std::string five =
      R"("removedId":"r","name":"n","original":"/lib/n","links":[],"removedAt":7)";
  // The position follows from the fixed prefix: the opening brace and the five keys fill 72
  // columns, and the reason member with its unknown value "lost" ends at column 88. Lengthening
  // the shared fragment therefore moves that expected column too.
  run_cases<RemovedSkill>(
      {
          {.label = "the five required keys",
           .text = "{" + five + "}",
           .written = "{" + five + R"(,"localId":null})"},
          {.label = "optional keys given as null",
           .text = "{" + five +
                   R"(,"localId":null,"cloudSkillId":null,"groupRestore":null,"reason":null})",
           .written = "{" + five + R"(,"localId":null})"},
          {.label = "every key, a reason given as an object",
           .text = "{" + five +
                   R"(,"localId":"l","groupRestore":{"home":"/h","agents":{"claude":true,)"
                   R"("codex":true,"pi":true,"antigravity":true}},"cloudSkillId":"c",)"
                   R"("reason":{"manual":null},"later":[1]})",
           .written = "{" + five +
                      R"(,"localId":"l","groupRestore":{"home":"/h","agents":{"antigravity":true,)"
                      R"("claude":true,"codex":true,"pi":true}},"cloudSkillId":"c",)"
                      R"("reason":"manual"})"},
          {.label = "links as pairs; the array form stops before the defaulted three",
           .text = R"(["r","n","/o",[["/l","/t"]],7,null])",
           .written = R"({"removedId":"r","name":"n","original":"/o","links":[["/l","/t"]],)"
                      R"("removedAt":7,"localId":null})"},
          {.label = "two elements",
           .text = R"(["x","y"])",
           .error =
               "invalid length 2, expected struct RemovedSkill with 9 elements at line 1 column 9"},
          {.label = "no links",
           .text = R"({"removedId":"r","name":"n","original":"/o","removedAt":7})",
           .error = "missing field `links` at line 1 column 58"},
          {.label = "null links",
           .text = R"({"removedId":"r","name":"n","original":"/o","links":null,"removedAt":7})",
           .error = "invalid type: null, expected a sequence at line 1 column 56"},
          {.label = "a link of one path",
           .text = R"({"removedId":"r","name":"n","original":"/o","links":[["/l"]],"removedAt":7})",
           .error = "invalid length 1, expected a tuple of size 2 at line 1 column 59"},
          {.label = "removedAt as a fraction",
           .text = R"({"removedId":"r","name":"n","original":"/o","links":[],"removedAt":7.5})",
           .error = "invalid type: floating point `7.5`, expected i64 at line 1 column 70"},
          {.label = "an unknown reason",
           .text = "{" + five + R"(,"reason":"lost"})",
           .error = "unknown variant `lost`, expected one of `manual`, `deleted_remotely`, "
                    "`deleted_from_group`, `removed_from_group` at line 1 column 88"},
      },
      removed_reader, nullptr);
}

// A path that is not UTF-8 cannot be written: nothing would read the document back.
TEST(StoredManagementWriters, PathsThatAreNotUtf8AreRefused) {
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this path has no valid JSON string form.
  const std::filesystem::path bad("/lib/\xff\xfe");
  RemovedSkill removed;
  removed.original = bad;
  EXPECT_EQ(removed_skill_to_json(removed).error(), "path contains invalid UTF-8 characters");
  // The original path is made valid again before the bad link is added, so the second error can
  // only come from the link.
  removed.original = "/lib/n";
  removed.links.emplace_back("/l", bad);
  EXPECT_EQ(removed_skill_to_json(removed).error(), "path contains invalid UTF-8 characters");
  // The bad link has to go before the success check, since one unwritable path anywhere makes the
  // whole record fail.
  removed.links.clear();
  removed.reason = CleanupReason::DeletedFromGroup;
  ASSERT_TRUE(removed_skill_to_json(removed).has_value());
  // The cleanup finds the reason with json_extract on the top level.
  EXPECT_NE(removed_skill_to_json(removed)->find(R"("reason":"deleted_from_group")"),
            std::string::npos);

  OwnedConnection owned;
  // The bad path sits in the link member here and in the target member in the personal case below,
  // so between them both paths of an AgentLink are covered.
  owned.connection.links.push_back(AgentLink{bad, "/t", std::nullopt});
  EXPECT_EQ(owned_connection_to_json(owned).error(), "path contains invalid UTF-8 characters");
  PersonalConnection personal;
  personal.links.push_back(AgentLink{"/l", bad, std::nullopt});
  EXPECT_EQ(personal_connection_to_json(personal).error(),
            "path contains invalid UTF-8 characters");
  GroupRestore restore;
  restore.home = bad;
  EXPECT_EQ(group_restore_to_json(restore).error(), "path contains invalid UTF-8 characters");
}

// The value form orders members by byte, so codexOff comes before links and identity before link.
// The text written for an OwnedConnection puts links first, so the two outputs hold the same data
// but must not be compared as strings.
TEST(StoredManagementValues, MembersInByteOrder) {
  Connection connection;
  connection.links.push_back(AgentLink{"/l", "/t", "1:2"});
  EXPECT_EQ(json::to_json(connection_to_value(connection)),
            R"({"codexOff":[],"links":[{"identity":"1:2","link":"/l","target":"/t"}],)"
            R"("notConnected":[]})");
  // Agents takes its flags by position, claude first and then codex; swapping the two would still
  // compile.
  EXPECT_EQ(json::to_json(agents_to_value(Agents{true, false})),
            R"({"claude":true,"codex":false})");
}

}  // namespace
}  // namespace kestrom::contracts
