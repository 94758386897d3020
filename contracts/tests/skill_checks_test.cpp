#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/skill_checks.hpp"

namespace kestrom::contracts {
namespace {

const std::string kNames =
    "metadata: display name is 1\xe2\x80\x93"
    "100 characters and description at most 1024";
const std::string kProvenance = "metadata: provenance field length";
const std::string kCopiedFrom = "metadata: copiedFromSkillId";
const std::string kScheme = "metadata: sourceUrl needs a scheme";

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

Metadata good_metadata() { return Metadata{"Demo", "", Provenance{}}; }

TEST(MetadataValidate, Table) {
  // "é" is two bytes, one character.
  std::string accented_100;
  for (int i = 0; i < 100; ++i) accented_100 += "\xc3\xa9";
  struct Case {
    const char* name;
    std::function<void(Metadata&)> change;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"good", [](Metadata&) {}, ""},
      {"name of 100", [](Metadata& m) { m.display_name = std::string(100, 'n'); }, ""},
      {"name of 101", [](Metadata& m) { m.display_name = std::string(101, 'n'); }, kNames},
      {"100 characters, 200 bytes", [&](Metadata& m) { m.display_name = accented_100; }, ""},
      {"empty name", [](Metadata& m) { m.display_name = ""; }, kNames},
      {"description of 1024", [](Metadata& m) { m.description = std::string(1024, 'd'); }, ""},
      {"description of 1025", [](Metadata& m) { m.description = std::string(1025, 'd'); }, kNames},
      {"empty author", [](Metadata& m) { m.provenance.author = ""; }, kProvenance},
      {"author of 200", [](Metadata& m) { m.provenance.author = std::string(200, 'a'); }, ""},
      {"author of 201", [](Metadata& m) { m.provenance.author = std::string(201, 'a'); },
       kProvenance},
      {"license of 501", [](Metadata& m) { m.provenance.license = std::string(501, 'l'); },
       kProvenance},
      {"upstream revision of 201",
       [](Metadata& m) { m.provenance.upstream_revision = std::string(201, 'r'); }, kProvenance},
      {"source url of 2049",
       [](Metadata& m) { m.provenance.source_url = "https:" + std::string(2043, 'u'); },
       kProvenance},
      {"empty source url", [](Metadata& m) { m.provenance.source_url = ""; }, kProvenance},
      {"upper-case copied-from id",
       [](Metadata& m) {
         m.provenance.copied_from_skill_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
       },
       kCopiedFrom},
      {"copied-from id", [](Metadata& m) { m.provenance.copied_from_skill_id = kId; }, ""},
      {"url without a colon", [](Metadata& m) { m.provenance.source_url = "github.com/x"; },
       kScheme},
      {"url starting with a colon", [](Metadata& m) { m.provenance.source_url = ":x"; }, kScheme},
      {"scheme starting with a digit", [](Metadata& m) { m.provenance.source_url = "1http://x"; },
       kScheme},
      {"scheme with a space", [](Metadata& m) { m.provenance.source_url = "ht tp://x"; }, kScheme},
      {"mailto", [](Metadata& m) { m.provenance.source_url = "mailto:anything at all"; }, ""},
      {"scheme with + - .", [](Metadata& m) { m.provenance.source_url = "git+ssh.v-2:x"; }, ""},
      {"first failure wins",
       [](Metadata& m) {
         m.description = std::string(1025, 'd');
         m.provenance.source_url = "no-scheme";
       },
       kNames},
  };
  for (const Case& c : cases) {
    Metadata metadata = good_metadata();
    c.change(metadata);
    const auto result = metadata_validate(metadata);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(MetadataToValue, AllMembersInByteOrder) {
  EXPECT_EQ(
      json::to_json(metadata_to_value(good_metadata())),
      R"({"description":"","displayName":"Demo","provenance":{"author":null,)"
      R"("copiedFromSkillId":null,"license":null,"sourceUrl":null,"upstreamRevision":null}})");
  Metadata full{"N", "D", Provenance{"https://x", "me", "MIT", "abc", kId}};
  EXPECT_EQ(json::to_json(metadata_to_value(full)),
            R"({"description":"D","displayName":"N","provenance":{"author":"me",)"
            R"("copiedFromSkillId":")" +
                kId + R"(","license":"MIT","sourceUrl":"https://x","upstreamRevision":"abc"}})");
}

TEST(AccountNew, BothIdsMustBeUuids) {
  auto ok = account_new(kId, kOtherId);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->account_id, kId);
  EXPECT_EQ(ok->device_id, kOtherId);
  for (auto [account, device] :
       {std::pair{kId, std::string("7C9E6679-7425-40DE-944B-E07FC1F90AE7")},
        std::pair{std::string("x"), kOtherId}}) {
    auto bad = account_new(account, device);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "account and device must be UUIDs");
  }
}

CloudSkill personal_skill() {
  CloudSkill skill;
  skill.skill_id = kId;
  skill.owner = Owner{"account", kOtherId, std::nullopt};
  skill.version = 3;
  skill.metadata = good_metadata();
  skill.current_revision_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  skill.state = "active";
  skill.updated_at = "2026-01-01T00:00:00Z";
  return skill;
}

TEST(CloudSkillCheckPersonal, Table) {
  const std::string refused = "skill " + kId + " is not a valid personal skill";
  struct Case {
    const char* name;
    std::function<void(CloudSkill&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sound", [](CloudSkill&) {}, ""},
      {"deleted with both times",
       [](CloudSkill& s) {
         s.state = "deleted";
         s.deleted_at = "t";
         s.restore_until = "u";
       },
       ""},
      {"deleted without restoreUntil",
       [](CloudSkill& s) {
         s.state = "deleted";
         s.deleted_at = "t";
       },
       refused},
      {"active with deletedAt", [](CloudSkill& s) { s.deleted_at = "t"; }, refused},
      {"other state", [](CloudSkill& s) { s.state = "Active"; }, refused},
      {"group owner kind", [](CloudSkill& s) { s.owner.kind = "group"; }, refused},
      {"group id present", [](CloudSkill& s) { s.owner.group_id = kId; }, refused},
      {"no account id", [](CloudSkill& s) { s.owner.account_id.reset(); }, refused},
      {"another account", [](CloudSkill& s) { s.owner.account_id = kId; }, refused},
      {"version 0", [](CloudSkill& s) { s.version = 0; }, refused},
      {"version 2^31 - 1", [](CloudSkill& s) { s.version = 2147483647; }, ""},
      {"version 2^31", [](CloudSkill& s) { s.version = 2147483648; }, refused},
      {"revision id not a uuid", [](CloudSkill& s) { s.current_revision_id = "r1"; }, refused},
      {"skill id in upper case",
       [](CloudSkill& s) { s.skill_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       "skill 0F8FAD5B-D9CB-469F-A165-70867728950E is not a valid personal skill"},
      {"negative removed revisions", [](CloudSkill& s) { s.removed_revisions = -1; }, refused},
      {"unresolved conflicts too many", [](CloudSkill& s) { s.unresolved_conflicts = 2147483648; },
       refused},
      {"unresolved conflicts 0", [](CloudSkill& s) { s.unresolved_conflicts = 0; }, ""},
      {"empty display name", [](CloudSkill& s) { s.metadata.display_name = ""; }, kNames},
  };
  for (const Case& c : cases) {
    CloudSkill skill = personal_skill();
    c.change(skill);
    const auto result = cloud_skill_check_personal(skill, kOtherId);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  // The id is put into the message as received.
  CloudSkill odd = personal_skill();
  odd.skill_id = "Not-A-Uuid";
  EXPECT_EQ(cloud_skill_check_personal(odd, kOtherId).error(),
            "skill Not-A-Uuid is not a valid personal skill");
}

TEST(CloudSkillBase, CopiesRevisionAndVersion) {
  const Base base = cloud_skill_base(personal_skill());
  EXPECT_EQ(base.version, 3);
  EXPECT_EQ(base.revision_id, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
}

}  // namespace
}  // namespace kestrom::contracts
