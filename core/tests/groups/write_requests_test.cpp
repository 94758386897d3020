// Tests of the requests made from queued group writes, the receipt paths, the check of an upload
// answer against its save, and the lost save made from a refused one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "groups/write_requests.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace write_requests_test {

namespace json = contracts::json;
using contracts::FollowOperationKind;

const std::string kGroup = "a9c2d3e4-0000-4000-8000-000000000001";
const std::string kSkill = "a9c2d3e4-0000-4000-8000-000000000002";
const std::string kUpload = "a9c2d3e4-0000-4000-8000-000000000003";
const std::string kRevision = "a9c2d3e4-0000-4000-8000-000000000004";
const std::string kConflict = "a9c2d3e4-0000-4000-8000-000000000005";

contracts::Bundle three_files() {
  return sync_test::service_bundle_of(
      {{"SKILL.md", "---\nname: t\ndescription: d\n---\n"}, {"a.md", "a\n"}, {"b.md", "b\n"}});
}

json::Value authority() {
  return contracts::editor_authority_to_json(contracts::EditorAuthority{3, std::nullopt});
}

contracts::GroupWrite save_of(const contracts::Bundle& bundle) {
  contracts::GroupWrite write;
  write.id = "a9c2d3e4-0000-4000-8000-000000000099";
  write.kind = FollowOperationKind::Save;
  write.group_id = kGroup;
  write.skill_id = kSkill;
  write.bundle_hash = contracts::manifest_digest(bundle.manifest());
  write.keys.assign(bundle.file_bytes().size() + 2, "k");
  write.audience = "private";
  json::Value body = json::Value::object();
  body.set("skillId", json::Value::string(kSkill));
  body.set("uploadId", json::Value::string(kUpload));
  body.set("revisionId", json::Value::string(kRevision));
  json::Value base = json::Value::object();
  base.set("version", json::Value::integer(1));
  base.set("revisionId", json::Value::string(kRevision));
  body.set("expectedBase", std::move(base));
  body.set("authority", authority());
  body.set("bundleHash", json::Value::string(*write.bundle_hash));
  write.body = std::move(body);
  return write;
}

TEST(GroupWriteRequests, ASavesStepsUploadEachFileThenFinalize) {
  const contracts::Bundle bundle = three_files();
  contracts::GroupWrite write = save_of(bundle);
  write.step = 2;
  auto file = group_write_request(write, &bundle);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->method, "PUT");
  EXPECT_EQ(file->path, "/uploads/" + kUpload + "/files/1");
  EXPECT_EQ(*file->body,
            R"({"dataBase64":")" + contracts::base64_encode(bundle.file_bytes()[1]) + R"("})");
  write.step = 4;
  auto finalize = group_write_request(write, &bundle);
  ASSERT_TRUE(finalize);
  EXPECT_EQ(finalize->method, "POST");
  EXPECT_EQ(finalize->path, "/groups/" + kGroup + "/sync/uploads/" + kUpload + "/finalize");
  EXPECT_EQ(*finalize->body, R"({"authority":{"followGeneration":null,"membershipVersion":3}})");
  EXPECT_EQ(finalize->idempotency_key, "k");
}

TEST(GroupWriteRequests, DamagedWritesAreIncompleteAndNoIdLeavesItsPathSegment) {
  const contracts::Bundle bundle = three_files();
  struct Case {
    const char* label;
    std::function<void(contracts::GroupWrite&)> damage;
  };
  const std::vector<Case> cases = {
      {"step past the keys", [](auto& w) { w.keys.resize(3), w.step = 3; }},
      {"keys not files + 2", [](auto& w) { w.keys.resize(4); }},
      {"upload id not a UUID",
       [](auto& w) { w.body.set("uploadId", json::Value::string("../x")); }},
      {"upload id a number", [](auto& w) { w.body.set("uploadId", json::Value::integer(7)); }},
      {"body hash differs", [](auto& w) { w.body.set("bundleHash", json::Value::string("x")); }},
      {"no bundle hash", [](auto& w) { w.bundle_hash.reset(); }},
  };
  for (const Case& c : cases) {
    contracts::GroupWrite write = save_of(bundle);
    write.step = 1;
    c.damage(write);
    auto refused = group_write_request(write, &bundle);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::RecoveryRequired) << c.label;
    EXPECT_EQ(refused.error().message(), "queued group write " + write.id + " is incomplete")
        << c.label;
  }
  EXPECT_FALSE(group_write_request(save_of(bundle), nullptr));

  contracts::GroupWrite discard;
  discard.id = "a9c2d3e4-0000-4000-8000-000000000098";
  discard.kind = FollowOperationKind::Discard;
  discard.group_id = kGroup;
  discard.skill_id = kSkill;
  discard.keys = {"d"};
  json::Value body = json::Value::object();
  body.set("conflictId", json::Value::string(kConflict));
  body.set("authority", authority());
  body.set("expectedStatus", json::Value::string("unresolved"));
  body.set("extra", json::Value::boolean(true));
  discard.body = body;
  auto made = group_write_request(discard, nullptr);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, "/groups/" + kGroup + "/sync/skills/" + kSkill + "/conflicts/" + kConflict +
                            "/discard");
  EXPECT_EQ(*made->body, R"({"authority":{"followGeneration":null,"membershipVersion":3},)"
                         R"("expectedStatus":"unresolved"})");
  for (const json::Value& bad :
       {json::Value::integer(7), json::Value::string("A9C2D3E4-0000-4000-8000-000000000005")}) {
    discard.body.set("conflictId", bad);
    EXPECT_FALSE(group_write_request(discard, nullptr));
  }
  EXPECT_EQ(group_write_receipt_paths(discard, "/p", "acct", "dev"),
            (std::vector<std::string>{"/api/native/v1/p", "/p"}));
  EXPECT_EQ(group_write_receipt_paths(save_of(bundle), "/p", "acct", "dev").back(),
            "/api/native/v1/groups/" + kGroup + "/sync/saves?creatorDeviceId=dev");
}

TEST(GroupWriteRequests, AMoveACopyAndADeleteAreOnePostOfTheStoredBodyUnderTheWritesKey) {
  struct Case {
    FollowOperationKind kind;
    std::optional<std::string> skill_id;
    std::string path;
  };
  const std::vector<Case> cases = {
      {FollowOperationKind::Move, kSkill, "/groups/" + kGroup + "/sync/moves"},
      {FollowOperationKind::Copy, kSkill, "/groups/" + kGroup + "/sync/copies"},
      {FollowOperationKind::Delete, kSkill,
       "/groups/" + kGroup + "/sync/skills/" + kSkill + "/delete"},
      {FollowOperationKind::Delete, std::nullopt, "/groups/" + kGroup + "/sync/skills//delete"},
  };
  for (const Case& c : cases) {
    contracts::GroupWrite write;
    write.id = "a9c2d3e4-0000-4000-8000-000000000097";
    write.kind = c.kind;
    write.group_id = kGroup;
    write.skill_id = c.skill_id;
    write.keys = {"only-key"};
    write.body = json::Value::object({{"installName", json::Value::string("notes")},
                                      {"revisionId", json::Value::string(kRevision)}});
    const std::string label = write.skill_id ? c.path : "no skill id";
    const HostedRequest transfer = group_transfer_request(write);
    EXPECT_EQ(transfer.method, "POST") << label;
    EXPECT_EQ(transfer.path, c.path) << label;
    EXPECT_EQ(*transfer.body, json::to_json(write.body)) << label;
    EXPECT_FALSE(transfer.idempotency_key) << label;
    auto sent = group_write_request(write, nullptr);
    ASSERT_TRUE(sent) << label;
    EXPECT_EQ(sent->path, c.path) << label;
    EXPECT_EQ(*sent->body, *transfer.body) << label;
    EXPECT_EQ(sent->idempotency_key, "only-key") << label;
  }
}

TEST(GroupWriteRequests, AnUploadAnswerMustBeThisSavesAndALostSaveItsBase) {
  const contracts::Bundle bundle = three_files();
  const contracts::GroupWrite write = save_of(bundle);
  contracts::Upload upload{kUpload, kSkill, kRevision, "2026-01-01T00:00:00Z", {2, 0}, "pending"};
  EXPECT_TRUE(save_upload_check(upload, write, &bundle));
  for (const std::vector<std::int64_t>& bad :
       std::vector<std::vector<std::int64_t>>{{1, 1}, {-1}, {3}}) {
    upload.missing_file_indices = bad;
    EXPECT_EQ(save_upload_check(upload, write, &bundle).error().message(),
              "upload status does not match the save");
  }
  upload.missing_file_indices = {};
  upload.status = "expired";
  EXPECT_FALSE(save_upload_check(upload, write, &bundle));

  contracts::GroupSkill skill;
  skill.skill_id = kSkill;
  skill.local_hash = std::string(64, 'b');
  skill.base = contracts::GroupHead{};
  skill.base->version = 1;
  skill.base->current_revision_id = kRevision;
  auto lost = lost_save_from_refusal(write, skill, kConflict);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->conflict.conflict_id, kConflict);
  EXPECT_EQ(lost->conflict.candidate_hash, *write.bundle_hash);
  EXPECT_EQ(lost->conflict.base_hash, *skill.local_hash);
  EXPECT_EQ(lost->audience, "private");
  skill.base->version = 2;
  EXPECT_FALSE(lost_save_from_refusal(write, skill, kConflict));
  skill.base->version = 1;
  contracts::GroupWrite carrying = write;
  carrying.supersedes.resize(6);
  EXPECT_FALSE(lost_save_from_refusal(carrying, skill, kConflict));
}

}  // namespace write_requests_test
}  // namespace kestrom::core
