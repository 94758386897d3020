// Tests of a group's head list and revision reads, against the fake service: the bounds, every
// refusal of a manifest or file answer, and the reuse of bytes already held here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups.hpp"
#include "sync/receive_fixture.hpp"

namespace kestrom::core {
namespace group_revisions_test {

namespace json = contracts::json;
using sync_test::service_bundle_of;

const std::string kGroup = "c1c2d3e4-0000-4000-8000-0000000000d1";
const std::string kSkill = "c1c2d3e4-0000-4000-8000-0000000000c1";
const std::string kRevision = "c1c2d3e4-0000-4000-8000-0000000000e1";
// Has the shape of a digest, 64 hex digits, but isn't the digest of the bundle used here. It
// serves where a hash must be well formed and yet not match.
const std::string kHash(64, 'a');
// Built from the ids above, which must stay before it: constants in one file are set in the order
// they are written.
const std::string kRevisionPath =
    "/groups/" + kGroup + "/sync/skills/" + kSkill + "/revisions/" + kRevision;

// The order gives each file its index in the request path, so notes/a.md is /files/1. The lengths
// matter too: the notes have 12 and 13 bytes, which gives one Base64 text without padding and one
// with two signs of it.
const fake_service::FakeSkillFiles kThreeFiles = {
    {"SKILL.md", "---\nname: team\ndescription: shared\n---\nBody.\n"},
    {"notes/a.md", "first notes\n"},
    {"notes/b.md", "second notes\n"},
};

// Makes a complete, active head. The number is filled up to twelve digits, so 256 gives nine zeros
// and then 256. The heads share one revision id and one hash, and differ in skill id and install
// name.
contracts::GroupHead head_numbered(int n) {
  contracts::GroupHead head;
  head.skill_id = "c1c2d3e4-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                  std::to_string(n);
  head.install_name = "skill-" + std::to_string(n);
  head.version = 1;
  head.current_revision_id = kRevision;
  head.bundle_hash = kHash;
  head.file_count = 1;
  head.total_bytes = 10;
  head.metadata.display_name = "Skill";
  head.state = "active";
  head.head_sequence = "1";
  head.updated_at = "2026-01-01T00:00:00Z";
  return head;
}

// Numbers the heads from 1 to count, and the group object carries just its id. Tests that need a
// visibility or a viewer add them to the result.
contracts::GroupHeadList heads_of(int count) {
  contracts::GroupHeadList list;
  list.group = json::Value::object({{"groupId", json::Value::string(kGroup)}});
  list.head_sequence = "1";
  list.complete = true;
  for (int n = 1; n <= count; ++n) list.skills.push_back(head_numbered(n));
  return list;
}

class GroupRevisions : public ::testing::Test, protected sync_test::ReceiveHome {
 protected:
  // The bundle is declared further down but is already built here, because members are initialised
  // before the body of the constructor runs.
  GroupRevisions() {
    context.group_sync_enabled = true;
    service.group_revision_put(kGroup, kSkill, kRevision, bundle);
  }

  // Keeps the order in which the requests were sent and leaves out those for heads and manifests,
  // so a test can compare exactly which files were asked for.
  std::vector<std::string> file_requests() const {
    std::vector<std::string> paths;
    for (const std::string& path : request_paths()) {
      if (path.find("/files/") != std::string::npos) paths.push_back(path);
    }
    return paths;
  }

  contracts::Bundle bundle = service_bundle_of(kThreeFiles);
};

TEST_F(GroupRevisions, HeadListBoundsAtOneMebibyteAndTwoHundredFiftySixHeads) {
  service.group_heads_set(kGroup, heads_of(256));
  auto body = service_get(context, "/groups/" + kGroup + "/sync/heads");
  ASSERT_TRUE(body) << body.error().message();
  auto read = group_head_list_read(*body, kGroup);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->skills.size(), 256u);
  EXPECT_EQ(read->skills.back().install_name, "skill-256");

  // Goes straight to the reader without the service. One head too many refuses the whole list; it
  // isn't cut down to 256.
  const std::string over = json::to_json(heads_of(257));
  auto refused = group_head_list_read(over, kGroup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::Protocol);
  EXPECT_EQ(refused.error().message(), "group head list");

  // Trailing whitespace is JSON's own, so a valid list fills exactly 1 MiB.
  std::string full = json::to_json(heads_of(1));
  // Fills the text with spaces up to 1024 * 1024 bytes. It stays valid JSON with a single head, so
  // the size is the one thing under test.
  full.resize(1'048'576, ' ');
  EXPECT_TRUE(group_head_list_read(full, kGroup));
  // Now 1,048,577 bytes and still valid JSON. The limit itself is allowed and one byte above it
  // isn't, with a message of its own.
  full.push_back(' ');
  auto large = group_head_list_read(full, kGroup);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind(), SyncError::Kind::Protocol);
  EXPECT_EQ(large.error().message(), "group head list exceeds 1 MiB");

  // A well-formed id that isn't the group of this list. An answer meant for another group is
  // refused although its content is in order.
  auto other_group = group_head_list_read(*body, kSkill);
  ASSERT_FALSE(other_group);
  EXPECT_EQ(other_group.error().message(), "group head list");
}

TEST_F(GroupRevisions, WholeRevisionVerifiesAndRequestsEveryFileInOrder) {
  const std::string digest = contracts::manifest_digest(bundle.manifest());
  // No bundle is given for reuse, so each of the three files has to be requested.
  auto read = group_revision_bundle_fetch(context, kGroup, kSkill, kRevision, digest, nullptr);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->file_bytes(), bundle.file_bytes());
  EXPECT_EQ(file_requests(),
            (std::vector<std::string>{kRevisionPath + "/files/0", kRevisionPath + "/files/1",
                                      kRevisionPath + "/files/2"}));
}

TEST_F(GroupRevisions, HeldFilesOfTheSamePathSizeAndDigestAreNotRequested) {
  // Read once, before the loop, since the call under test takes the manifest as an argument.
  auto manifest = group_revision_manifest_fetch(context, kGroup, kSkill, kRevision, std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // What is held here, as the files of zero or more bundles, and the exact requests that should
  // remain.
  struct Case {
    const char* label;
    std::vector<fake_service::FakeSkillFiles> local;
    std::vector<std::string> requested;
  };
  // Leaves a gap in the middle, so one request for index 1 is expected between two reused files.
  const fake_service::FakeSkillFiles first_and_last = {kThreeFiles[0], kThreeFiles[2]};
  // The same bytes under another path are not this entry's.
  const fake_service::FakeSkillFiles moved = {kThreeFiles[0], {"notes/c.md", "first notes\n"}};
  // Its SKILL.md has the right path but other bytes, so that file must not be taken from here.
  // Next to first_and_last, notes/a.md comes from this bundle and the other two from that one,
  // which leaves nothing to request.
  const fake_service::FakeSkillFiles middle_only = {
      {"SKILL.md", "---\nname: other\ndescription: other\n---\nOther.\n"}, kThreeFiles[1]};
  // In "moved bytes" the text of notes/a.md is held as notes/c.md. Entry 1 therefore finds no
  // match by path and entry 2 has none at all, so files 1 and 2 are requested and only SKILL.md is
  // reused.
  const Case cases[] = {
      {"all held", {kThreeFiles}, {}},
      {"second fetched", {first_and_last}, {kRevisionPath + "/files/1"}},
      {"moved bytes", {moved}, {kRevisionPath + "/files/1", kRevisionPath + "/files/2"}},
      {"two bundles", {middle_only, first_and_last}, {}},
      {"none held",
       {},
       {kRevisionPath + "/files/0", kRevisionPath + "/files/1", kRevisionPath + "/files/2"}},
  };
  for (const Case& c : cases) {
    std::vector<contracts::Bundle> local;
    for (const auto& files : c.local) local.push_back(service_bundle_of(files));
    // Forgets the manifest request and those of earlier cases, so the comparison covers this case
    // alone.
    service.requests_clear();
    auto read = group_revision_files_fetch(context, kGroup, kSkill, kRevision, *manifest, local);
    ASSERT_TRUE(read) << c.label << ": " << read.error().message();
    // The result must be the same wherever the bytes came from, reused or fetched.
    EXPECT_EQ(read->file_bytes(), bundle.file_bytes()) << c.label;
    EXPECT_EQ(file_requests(), c.requested) << c.label;
  }

  // The whole read takes its one local bundle.
  const contracts::Bundle held = service_bundle_of(first_and_last);
  service.requests_clear();
  ASSERT_TRUE(group_revision_bundle_fetch(context, kGroup, kSkill, kRevision, std::nullopt, &held));
  EXPECT_EQ(file_requests(), std::vector<std::string>{kRevisionPath + "/files/1"});
}

TEST_F(GroupRevisions, AnswersThatDoNotVerifyAreRefused) {
  const std::string manifest_text = contracts::manifest_write_canonical(bundle.manifest());
  const std::string digest = contracts::manifest_digest(bundle.manifest());
  const std::string second = kThreeFiles[1].second;  // 12 bytes: Base64 without padding
  const std::string third = kThreeFiles[2].second;   // 13 bytes: Base64 with "=="
  std::string third_stray = contracts::base64_encode(third);
  // Thirteen bytes give 20 characters, so this is index 17, the last one before "==". 'R' is
  // 010001 in Base64: its two high bits finish the last byte, and the low four, 0001, belong to no
  // byte and should be zero in canonical text.
  third_stray[third_stray.size() - 3] = 'R';  // set bits after the last byte
  // Makes sure the sample separates the two decoders: the padded one accepts it and the canonical
  // one doesn't. Without this the case below could be refused for plain bad Base64.
  ASSERT_TRUE(contracts::base64_decode_padded(third_stray));
  ASSERT_FALSE(contracts::base64_decode_canonical(third_stray));
  const std::string encoded_second = contracts::base64_encode(second);
  // As long as the real file, 12 bytes, with an underscore for the space. The length check can't
  // catch it, so the digest has to.
  const std::string wrong_bytes = contracts::base64_encode("first_notes\n");
  auto file = [](const std::string& text) {
    return json::to_json(json::Value::object({{"dataBase64", json::Value::string(text)}}));
  };
  // An empty path means that no answer is replaced, and an empty message that the text of the
  // error isn't compared.
  struct Case {
    const char* label;
    std::string path;  // of the faulted answer
    std::string body;
    std::optional<std::string> expected_hash;
    SyncError::Kind kind;
    std::string message;
  };
  const std::string manifest_path = kRevisionPath + "/manifest";
  const std::string file_1 = kRevisionPath + "/files/1";
  const std::string file_2 = kRevisionPath + "/files/2";
  // The first two cases check different hashes: the one sent with the manifest must fit it even
  // when no hash is expected, and a correct answer is still refused when the head named another.
  // For files, the message tells the stage. Broken Base64 text gives "invalid base64"; a missing
  // value, a wrong length or wrong bytes give "invalid transfer bytes". The 5,592,409 characters
  // aren't a multiple of four and yet give the second message, so length is judged before
  // decoding.
  const Case cases[] = {
      {"hash of another manifest", manifest_path,
       R"({"bundleHash":")" + kHash + R"(","manifest":)" + manifest_text + "}", std::nullopt,
       SyncError::Kind::InvalidBundle, "manifest digest mismatch"},
      {"not the head's hash", "", "", kHash, SyncError::Kind::InvalidBundle,
       "manifest digest mismatch"},
      {"manifest answer not json", manifest_path, "{", std::nullopt, SyncError::Kind::Protocol, ""},
      {"no dataBase64", file_1, "{}", digest, SyncError::Kind::InvalidBundle,
       "invalid transfer bytes"},
      {"dataBase64 not text", file_1, R"({"dataBase64":12})", digest,
       SyncError::Kind::InvalidBundle, "invalid transfer bytes"},
      {"5,592,409 characters", file_1, file(std::string(5'592'409, 'A')), digest,
       SyncError::Kind::InvalidBundle, "invalid transfer bytes"},
      {"not base64", file_1, file("!!!!" + encoded_second.substr(4)), digest,
       SyncError::Kind::InvalidBundle, "invalid base64"},
      {"line break", file_1, file(encoded_second.substr(0, 8) + "\n" + encoded_second.substr(8)),
       digest, SyncError::Kind::InvalidBundle, "invalid base64"},
      {"padding left off", file_2, file(contracts::base64_encode(third).substr(0, 18)), digest,
       SyncError::Kind::InvalidBundle, "invalid base64"},
      {"stray trailing bits", file_2, file(third_stray), digest, SyncError::Kind::InvalidBundle,
       "invalid transfer bytes"},
      {"other bytes of the same size", file_1, file(wrong_bytes), digest,
       SyncError::Kind::InvalidBundle, "invalid transfer bytes"},
      {"short by one byte", file_1, file(contracts::base64_encode(second.substr(1))), digest,
       SyncError::Kind::InvalidBundle, "invalid transfer bytes"},
  };
  for (const Case& c : cases) {
    // The replaced answer serves one request. Later cases rely on this, as they need the true
    // manifest before they reach their faulted file.
    if (!c.path.empty()) service.fault_body_queue("GET", c.path, 200, c.body);
    auto read =
        group_revision_bundle_fetch(context, kGroup, kSkill, kRevision, c.expected_hash, nullptr);
    ASSERT_FALSE(read) << c.label;
    EXPECT_EQ(read.error().kind(), c.kind) << c.label << ": " << read.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(read.error().message(), c.message) << c.label;
    }
  }
  // A file of no bytes travels as empty text.
  const fake_service::FakeSkillFiles with_empty = {kThreeFiles[0], {"empty.md", ""}};
  const contracts::Bundle empty_bundle = service_bundle_of(with_empty);
  // Takes the place of the three-file revision under the same id, which is why this part comes
  // after the table.
  service.group_revision_put(kGroup, kSkill, kRevision, empty_bundle);
  auto empty =
      group_revision_bundle_fetch(context, kGroup, kSkill, kRevision, std::nullopt, nullptr);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->file_bytes(), empty_bundle.file_bytes());
}

TEST_F(GroupRevisions, AGenerationMovedDuringARequestPausesTheRead) {
  service.group_heads_set(kGroup, heads_of(1));
  for (const std::string moved_at : {"/sync/heads", "/manifest", "/files/0", "/files/2"}) {
    // Raises the generation once the chosen answer has arrived, so the answer itself is good and
    // only the moment is wrong. The last file, /files/2, is among the points: the generation is
    // looked at even when nothing more will be requested.
    transport->after_answer = [&](const HostedRequest& request) {
      if (request.path.ends_with(moved_at)) context.generation->fetch_add(1);
    };
    const bool heads = moved_at == "/sync/heads";
    // The two reads return different types. Mapping each success to 0 gives both branches one type
    // and leaves the error as it was.
    auto read = heads ? group_heads_fetch(context, kGroup).transform([](auto&&) { return 0; })
                      : group_revision_bundle_fetch(context, kGroup, kSkill, kRevision,
                                                    std::nullopt, nullptr)
                            .transform([](auto&&) { return 0; });
    // The hook holds a reference to moved_at, which ends with this round, so it must be taken off
    // before the next one.
    transport->after_answer = nullptr;
    ASSERT_FALSE(read) << moved_at;
    EXPECT_EQ(read.error().kind(), SyncError::Kind::Paused) << moved_at;
  }
}

TEST_F(GroupRevisions, HostReadChecksIdsAndAvailabilityFirst) {
  service.requests_clear();
  // Group sync is on at this point, so the refusal is due to the skill id alone.
  auto bad = group_revision_read(context, kGroup, "skill", kRevision);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SyncError::Kind::Protocol);
  EXPECT_EQ(bad.error().message(), "invalid identifiers");
  context.group_sync_enabled = false;
  auto off = group_revision_read(context, kGroup, kSkill, kRevision);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), SyncError::Kind::Unavailable);
  EXPECT_EQ(off.error().message(), "following groups is not available on this service");
  // Covers both refusals above: neither sent anything to the service.
  EXPECT_TRUE(request_paths().empty());
  context.group_sync_enabled = true;
  auto read = group_revision_read(context, kGroup, kSkill, kRevision);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->file_bytes(), bundle.file_bytes());
}

TEST_F(GroupRevisions, OnlyAnEditorOfAnActiveSkillWithNothingInFlightMayChangeIt) {
  const std::string skill = head_numbered(1).skill_id;
  // Replaces the group object with one that also has a visibility, and sets the viewer. An empty
  // viewer is the answer given to someone who isn't signed in.
  auto heads_with = [](std::optional<contracts::Viewer> viewer, std::string visibility) {
    contracts::GroupHeadList list = heads_of(1);
    list.group = json::Value::object({{"groupId", json::Value::string(kGroup)},
                                      {"visibility", json::Value::string(visibility)}});
    list.viewer = std::move(viewer);
    return list;
  };
  const contracts::Viewer owner{"owner", 3, std::nullopt};
  struct Case {
    const char* label;
    contracts::GroupHeadList heads;
    std::string skill_id;
    SyncError::Kind kind;
    std::string message;
  };
  // Each list has one thing wrong. The odd visibility comes with an owner, so the list itself is
  // refused as a protocol error before roles count. A public group gives no right to edit: a
  // viewer without a role is turned away like a member. In the last case the owner may edit, but
  // kSkill isn't in the list.
  const Case cases[] = {
      {"odd visibility", heads_with(owner, "secret"), skill, SyncError::Kind::Protocol,
       "group head list"},
      {"no viewer", heads_with(std::nullopt, "private"), skill, SyncError::Kind::LocalConflict,
       "sign in to edit this group"},
      {"a member", heads_with(contracts::Viewer{"member", 1, std::nullopt}, "private"), skill,
       SyncError::Kind::LocalConflict, "only the group's owners and editors can change its skills"},
      {"no membership", heads_with(contracts::Viewer{}, "public"), skill,
       SyncError::Kind::LocalConflict, "only the group's owners and editors can change its skills"},
      {"not active", heads_with(owner, "public"), kSkill, SyncError::Kind::LocalConflict,
       "this skill is not active in the group"},
  };
  for (const Case& c : cases) {
    service.group_heads_set(kGroup, c.heads);
    auto checked = group_skill_editable_check(context, kGroup, c.skill_id);
    ASSERT_FALSE(checked) << c.label;
    EXPECT_EQ(checked.error().kind(), c.kind) << c.label;
    EXPECT_EQ(checked.error().message(), c.message) << c.label;
  }

  // The role "publisher" passes as well as an owner would. Its membership version, 7, must come
  // back in the authority, since a change is sent with it.
  service.group_heads_set(kGroup,
                          heads_with(contracts::Viewer{"publisher", 7, std::nullopt}, "public"));
  auto editable = group_skill_editable_check(context, kGroup, skill);
  ASSERT_TRUE(editable) << editable.error().message();
  EXPECT_EQ(editable->authority, (contracts::EditorAuthority{7, std::nullopt}));
  EXPECT_EQ(editable->head.skill_id, skill);
  EXPECT_EQ(editable->visibility, "public");

  // Any queued write of the skill without its outcome, whatever its kind, holds the change back.
  contracts::GroupWrite write;
  write.id = "c1c2d3e4-0000-4000-8000-0000000000f1";
  write.kind = contracts::FollowOperationKind::Delete;
  write.group_id = kGroup;
  write.skill_id = skill;
  write.keys = {write.id};
  write.body =
      json::Value::object({{"authority", json::Value::object({
                                             {"followGeneration", json::Value()},
                                             {"membershipVersion", json::Value::integer(3)},
                                         })}});
  // The service still lists the skill as active and the viewer as a publisher, so the refusal
  // below can only come from this queued write.
  context.partition->follows.queue.push_back(write);
  ASSERT_TRUE(sync_commit(context));
  auto held = group_skill_editable_check(context, kGroup, skill);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "this skill has a change still being sent");
}

TEST_F(GroupRevisions, RemovedRevisionsOfOneSkillComeOldestFirstOverEveryPage) {
  // 150 removed revisions of the group across two pages; every third is this skill's.
  const std::string other = "c1c2d3e4-0000-4000-8000-0000000000c2";
  // Every third of 150 belongs to kSkill, which makes 50, from i = 0 to i = 147. Six in a row
  // share a day, so two of this skill's fall on each: i = 144 and 147 give 28 - 24 = 4, the oldest
  // day, and i = 0 and 3 give 28, the newest.
  for (int i = 0; i < 150; ++i) {
    contracts::RemovedRevision removed;
    removed.revision_id = "c1c2d3e4-0000-4000-8000-" + fmt::format("{:012d}", i);
    removed.skill_id = i % 3 == 0 ? kSkill : other;
    removed.bundle_hash = kHash;
    // Later ids were made earlier; ties keep the service's order.
    removed.created_at = fmt::format("2026-01-{:02d}T00:00:00Z", 28 - i / 6);
    removed.removed_at = "2026-02-01T00:00:00Z";
    service.group_removed_revision_put(kGroup, removed);
  }
  auto listed = group_removed_revisions_list(context, kGroup, kSkill);
  ASSERT_TRUE(listed) << sync_error_display(listed.error());
  ASSERT_EQ(listed->size(), 50U);
  EXPECT_EQ(listed->front().created_at, "2026-01-04T00:00:00Z");
  // Both 144 and 147 were made on the 4th. Sorting by time alone must leave them in the order they
  // arrived; simply turning the list round would put 147 first. For the same reason 3, and not 0,
  // comes last.
  EXPECT_EQ(listed->front().revision_id, "c1c2d3e4-0000-4000-8000-000000000144");
  EXPECT_EQ(listed->at(1).revision_id, "c1c2d3e4-0000-4000-8000-000000000147");
  EXPECT_EQ(listed->back().revision_id, "c1c2d3e4-0000-4000-8000-000000000003");
  std::size_t pages = 0;
  // Each comparison adds 1 for a matching path and 0 for others, which counts the pages asked for.
  for (const std::string& path : request_paths())
    pages += path.find("removed-revisions") != std::string::npos;
  EXPECT_EQ(pages, 2U);

  // A head list that counted no removed revision spares the request.
  context.group_removed_revisions[kGroup] = 0;
  ASSERT_TRUE(group_removed_revisions_list(context, kGroup, kSkill).value().empty());
  pages = 0;
  for (const std::string& path : request_paths())
    pages += path.find("removed-revisions") != std::string::npos;
  // The log of requests wasn't cleared, so a count that is still 2 means the call above sent none.
  EXPECT_EQ(pages, 2U);
  // The count of zero is still in place, so the ids are checked before that shortcut is taken.
  EXPECT_EQ(group_removed_revisions_list(context, kGroup, "C1").error().message(),
            "invalid group or skill");
}

}  // namespace group_revisions_test
}  // namespace kestrom::core
