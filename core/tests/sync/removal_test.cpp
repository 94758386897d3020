// Removed revisions and the pruning of the bytes they free: a referenced snapshot keeps its row
// and its folder, a free one goes, and a clean pass leaves no holding folder behind.
#include <gtest/gtest.h>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/sync/removals.hpp"
#include "receive_fixture.hpp"

namespace kestrom::core {
namespace {

using sync_test::ReceiveHome;
using sync_test::service_bundle_of;
using sync_test::UploadedSkill;

// Runs snapshot pruning and the removed-revision passes against a fake service and a local store,
// and checks the database row and the folder on disk separately, since a prune has to keep or drop
// both together. Hashes waiting to be freed sit in the partition's pending set, which the prune
// pass empties except for those still referenced. The later tests follow a revision from its
// removal through the pass that lists it, then feed scripted pages to the list fetch to pin down
// its order and length rules.
class Removal : public ::testing::Test, protected ReceiveHome {
 protected:
  std::filesystem::path snapshot_folder(const std::string& hash) const {
    return ws.state() / "snapshots" / hash;
  }
  // A failed query reads as false, just like a count of zero, so a true result is the stronger
  // evidence.
  bool snapshot_row(const std::string& hash) {
    auto row = engine.store().query_row("SELECT COUNT(*) FROM snapshots WHERE bundle_hash = ?1",
                                        {SqlValue(hash)});
    return row && *row && (*row)->integer(0).value() == 1;
  }
};

TEST_F(Removal, AReferencedSnapshotKeepsItsRowAndItsFolder) {
  const UploadedSkill uploaded = upload(sync_test::skill_files("demo", 1), "Demo");
  cloud_record(uploaded.skill);
  ASSERT_TRUE(placement_pass(context, RunStart::ByUser));
  // The hash is read from the mapping the placement pass just made; at() throws if there is none.
  const std::string installed = *context.partition->mappings.at(uploaded.skill.skill_id).local_hash;
  ASSERT_TRUE(snapshot_row(installed));

  // The installation's row references the snapshot: its row cannot go, so its folder stays.
  auto pruned = snapshot_prune(context, installed);
  ASSERT_FALSE(pruned);
  EXPECT_TRUE(snapshot_row(installed));
  EXPECT_TRUE(std::filesystem::exists(snapshot_folder(installed)));
  EXPECT_TRUE(snapshot_load(engine, installed).has_value());

  // The hash doubles as a folder name, so text that forms a path must be refused: joined as in
  // snapshot_folder, this one would resolve to the whole snapshots folder.
  auto invalid = snapshot_prune(context, "../snapshots");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid bundle hash");
}

TEST_F(Removal, ACleanPassFreesUnreferencedBundlesAndLeavesNoHoldingFolder) {
  const contracts::Bundle free_bundle = service_bundle_of(sync_test::skill_files("gone", 2));
  const std::string free_hash = contracts::manifest_digest(free_bundle.manifest());
  ASSERT_TRUE(snapshot_store(engine, free_bundle));
  const contracts::Bundle kept_bundle = service_bundle_of(sync_test::skill_files("kept", 1));
  const std::string kept_hash = contracts::manifest_digest(kept_bundle.manifest());
  ASSERT_TRUE(snapshot_store(engine, kept_bundle));
  // Another account's partition still names the kept bundle.
  contracts::Partition other = contracts::partition_document_new(
      sync_test::kIssuer,
      contracts::Account{"b1c2d3e4-0000-4000-8000-000000000077", account.device_id});
  // This partition is written to the store and never placed in the context, so the kept bundle
  // survives only if the pass looks for references beyond the current account.
  other.retained.push_back({});
  other.retained.back().bundle_hash = kept_hash;
  ASSERT_TRUE(partition_upsert(engine.store(), other));

  // One hash for each outcome: stored and unreferenced, stored but referenced, and never stored.
  // The last must also leave the pending set, or a hash with nothing to free would be retried on
  // each pass.
  context.partition->removals.pending = {free_hash, kept_hash, std::string(64, 'f')};
  removal_prune_pass(context);
  EXPECT_EQ(context.partition->removals.pending, (std::set<std::string>{kept_hash}));
  EXPECT_FALSE(snapshot_row(free_hash));
  EXPECT_FALSE(std::filesystem::exists(snapshot_folder(free_hash)));
  EXPECT_TRUE(snapshot_load(engine, kept_hash).has_value());
  EXPECT_FALSE(std::filesystem::exists(ws.state() / "removed-versions"));
}

TEST_F(Removal, TheRemovalPassRecordsRemovedRevisionsAndPrunesThem) {
  UploadedSkill uploaded = upload(sync_test::skill_files("demo", 1), "Demo");
  // The first revision's id and bundle are saved now because uploaded is overwritten by the edit
  // below.
  const std::string first_revision = uploaded.skill.current_revision_id;
  const contracts::Bundle first = service_bundle_of(uploaded.files);
  ASSERT_TRUE(snapshot_store(engine, first));
  fake_service::FakeSkillFiles edited = uploaded.files;
  // Changed text gives the bundle a new hash and makes a second revision current, so the first can
  // be removed and its bytes are not shared with the current one.
  edited[0].second += "Edited.\n";
  uploaded = upload_edit(uploaded, edited);
  cloud_record(uploaded.skill);

  auto removed = revision_remove(context, uploaded.skill.skill_id, first_revision);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->find("removed")->as_array().size(), 1u);
  const std::string hash = contracts::manifest_digest(first.manifest());
  // These checks come before removal_pass is called, so revision_remove itself must have pruned
  // the bytes and cleared the pending entry.
  EXPECT_FALSE(stored().removals.pending.contains(hash));
  EXPECT_FALSE(snapshot_row(hash));
  EXPECT_GE(stored().cloud.at(uploaded.skill.skill_id).removed_revisions, 1);

  // The pass lists what the count announces and remembers it has seen it.
  ASSERT_TRUE(removal_pass(context));
  EXPECT_EQ(stored().removals.seen.at(uploaded.skill.skill_id),
            stored().cloud.at(uploaded.skill.skill_id).removed_revisions);
  // Clearing the log isolates the second pass: with the seen count equal to the announced one, it
  // must send no request at all.
  service.requests_clear();
  ASSERT_TRUE(removal_pass(context));
  EXPECT_TRUE(service.requests().empty());
  auto listed = removed_revisions_list(context, uploaded.skill.skill_id);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].revision_id, first_revision);
}

TEST_F(Removal, RemovedPagesMustComeInOrderAndEndWithinTheirBudget) {
  const std::string path = "/skills/b1c2d3e4-0000-4000-8000-0000000000aa/removed-revisions";
  const std::string item =
      R"({"revisionId":"b1c2d3e4-0000-4000-8000-0000000000b2","skillId":)"
      R"("b1c2d3e4-0000-4000-8000-0000000000aa","bundleHash":")" +
      std::string(64, 'a') +
      R"(","createdAt":"2026-01-01T00:00:00Z","removedAt":"2026-01-02T00:00:00Z"})";
  // A page's cursor has to be the revisionId of its last item, here the id ending in b2.
  const std::string next = "b1c2d3e4-0000-4000-8000-0000000000b2";
  struct Case {
    std::string body;
    // The first case has a cursor but no items, so there is nothing for it to match. In the second
    // the only item ends in b2 while the cursor ends in b9.
    std::string message;
  } cases[] = {
      {R"({"items":[],"nextAfter":")" + next + R"("})", "removed page order"},
      {R"({"items":[)" + item + R"(],"nextAfter":"b1c2d3e4-0000-4000-8000-0000000000b9"})",
       "removed page order"},
  };
  for (const Case& c : cases) {
    fake_service::ScriptedFault fault;
    fault.kind = fake_service::ScriptedFault::Kind::Body;
    fault.path = path;
    fault.status = 200;
    fault.body = c.body;
    service.fault_queue(fault);
    auto listed = removed_list_fetch(context, path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), SyncError::protocol(c.message)) << c.body;
  }
  // Without the key nextAfter the page is refused, whatever it holds.
  fake_service::ScriptedFault missing;
  missing.kind = fake_service::ScriptedFault::Kind::Body;
  missing.path = path;
  missing.status = 200;
  missing.body = R"({"items":[)" + item + "]}";
  service.fault_queue(missing);
  auto refused = removed_list_fetch(context, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::Protocol);

  // A list that never ends stops after 100 pages.
  for (int page = 0; page < 100; ++page) {
    fake_service::ScriptedFault endless;
    endless.kind = fake_service::ScriptedFault::Kind::Body;
    endless.path = path;
    endless.status = 200;
    char id[64];
    // The number is padded to 12 digits, so page 0 ends in 000000000001 and page 99 in
    // 000000000100. Ids rise and each cursor matches its own item, which keeps the order rule
    // satisfied and leaves the page budget as the only reason to stop.
    std::snprintf(id, sizeof id, "b1c2d3e4-0000-4000-8000-%012d", page + 1);
    endless.body = R"({"items":[{"revisionId":")" + std::string(id) +
                   R"(","skillId":"b1c2d3e4-0000-4000-8000-0000000000aa","bundleHash":")" +
                   std::string(64, 'a') +
                   R"(","createdAt":"2026-01-01T00:00:00Z","removedAt":"2026-01-02T00:00:00Z"}],)" +
                   R"("nextAfter":")" + std::string(id) + R"("})";
    service.fault_queue(endless);
  }
  auto budget = removed_list_fetch(context, path);
  ASSERT_FALSE(budget);
  // The hundredth page still names a next one, so the fetch fails instead of returning the 100
  // items it has read. The error is unavailable, not protocol, because each page was well formed.
  EXPECT_EQ(budget.error(), SyncError::unavailable("removed list page budget"));
}

}  // namespace
}  // namespace kestrom::core
