// Merges of a local edit with a newer account revision: the queue settled after a merge, the
// automatic discards a merge allows, and the receive and conflict passes against the fake
// service with real folders, snapshots and state.
#include <gtest/gtest.h>

#include <limits>

#include "kestrom/core/snapshots.hpp"
#include "merge_fixture.hpp"

namespace kestrom::core::merges_test {
namespace {

using contracts::OperationKind;
using contracts::PendingOperation;
using contracts::SkillStatus;
using fake_service::FakeSkillFiles;
using sync_test::bundle_from;
using sync_test::MergeComputer;

const std::string kSkill = "c1d2e3f4-0000-4000-8000-0000000000a1";
// The head revision goes with version 3 and the base revision with version 2 throughout the
// in-memory tests, so a state that moved on to the head shows as Base{3, kHeadRevision}.
const std::string kHeadRevision = "c1d2e3f4-0000-4000-8000-0000000000b3";
const std::string kBaseRevision = "c1d2e3f4-0000-4000-8000-0000000000b2";
const std::string kCandidateRevision = "c1d2e3f4-0000-4000-8000-0000000000c9";
const std::string kConflictId = "c1d2e3f4-0000-4000-8000-0000000000d1";

const std::string kSkillText = "---\nname: demo\ndescription: merged\n---\nFirst.\n";

// The content both sides start from. The two notes are separate files so that one side can change
// notes/a.md and the other notes/b.md without meeting in the same file.
FakeSkillFiles first_files() {
  return {{"SKILL.md", kSkillText}, {"notes/a.md", "a first\n"}, {"notes/b.md", "b first\n"}};
}

// ---- the settlement, on a partition built in memory

struct SettleHome : sync_test::SyncHome {
  // The bundles declared below are member initializers, so they exist before this body runs and
  // can be hashed and stored here. The state starts as a conflict with a failure code, so a test
  // that finds Installed and no code has seen the settlement change both. Setup failures abort
  // because gtest's ASSERT macros can't be used in a constructor.
  SettleHome() {
    if (!sync_begin(context)) std::abort();
    contracts::SkillState& state = context.partition->mappings[kSkill];
    state.cloud_id = kSkill;
    state.local = contracts::LocalBinding{"local-1", "/library", "demo"};
    state.enabled = true;
    state.base = contracts::Base{2, kBaseRevision};
    state.local_hash = contracts::manifest_digest(base.manifest());
    state.status = SkillStatus::Conflict;
    state.failure_code = "revision_conflict";
    context.partition->cloud[kSkill] = head_skill();
    // The settlement is given hashes of the base and of a candidate, not their content, so the
    // bundles behind those hashes have to be in the snapshot store. The merged bundle is not put
    // there by the fixture.
    for (const auto* bundle : {&base, &head, &local}) {
      if (!snapshot_store(engine, *bundle)) std::abort();
    }
  }

  // Against this base, head changes only notes/a.md and local changes only notes/b.md. The merged
  // bundle takes one change from each, so its digest differs from those of the other three.
  contracts::Bundle base = bundle_from(first_files());
  contracts::Bundle head = bundle_from({{"SKILL.md", kSkillText},
                                        {"notes/a.md", "a on the account\n"},
                                        {"notes/b.md", "b first\n"}});
  contracts::Bundle local = bundle_from(
      {{"SKILL.md", kSkillText}, {"notes/a.md", "a first\n"}, {"notes/b.md", "b here\n"}});
  contracts::Bundle merged = bundle_from(
      {{"SKILL.md", kSkillText}, {"notes/a.md", "a on the account\n"}, {"notes/b.md", "b here\n"}});

  // The account's record after the newer edit: version 3 on kHeadRevision, where the skill's own
  // state still says version 2 on kBaseRevision.
  contracts::CloudSkill head_skill() const {
    contracts::CloudSkill skill;
    skill.skill_id = kSkill;
    skill.owner.kind = "account";
    skill.owner.account_id = account.account_id;
    skill.version = 3;
    skill.metadata.display_name = "Demo";
    skill.metadata.description = "on the account";
    skill.current_revision_id = kHeadRevision;
    skill.state = "active";
    skill.updated_at = "2026-12-01T00:00:00Z";
    return skill;
  }

  // The local edit waiting in the queue: refused by the service when `refused`.
  std::string upload_queue(bool refused) {
    // The saved upload is appended to the queue, which is why the code below reaches it through
    // back(). It carries the local bundle on the old base, version 2.
    if (!bundle_snapshot_save(context, kSkill, local, contracts::Base{2, kBaseRevision},
                              head_skill().metadata)) {
      std::abort();
    }
    PendingOperation& upload = context.partition->queue.back();
    upload.automatic = true;
    // A refused upload stands at its last step: with n keys the step is n - 1. An upload that is
    // not refused keeps the step it was queued with, so the tests can treat it as not started.
    if (refused) {
      upload.blocked = "revision_conflict";
      upload.step = upload.keys.size() - 1;
    }
    return upload.id;
  }
  // Queued like an ordinary upload and blocked afterwards. Its block differs from
  // "revision_conflict", so kept() doesn't take it for the refused one.
  std::string held_upload_queue() {
    const std::string id = upload_queue(false);
    context.partition->queue.back().blocked = "unresolved_local_decision";
    return id;
  }

  // The replaced operation carries nothing but its id. Whatever else the settlement needs to know
  // about that upload, such as its step, has to come from the entry in the queue.
  ReceiveItem item(const std::string& replaces) const {
    PendingOperation replaced;
    replaced.id = replaces;
    return {head_skill(), context.partition->mappings.at(kSkill),
            kSkill,       *context.partition->mappings.at(kSkill).local,
            replaced,     std::nullopt};
  }
  // The head hash is that of the fixture's head bundle. A test whose head has other content must
  // overwrite head_hash, or its merge would not count as equal to the head.
  contracts::PendingMerge merge_of(const std::string& replaces,
                                   std::optional<contracts::KeptConflict> kept = {}) const {
    return {contracts::manifest_digest(head.manifest()), replaces, std::move(kept)};
  }
  // Call this after upload_queue(true): the candidate's revision and hash are read from the queued
  // upload blocked by "revision_conflict", and the pointer to it is dereferenced without a check.
  // If several match, the last one in the queue is used.
  contracts::KeptConflict kept(const std::string& conflict_id, std::vector<std::string> held) {
    const PendingOperation* refused = nullptr;
    for (const auto& operation : context.partition->queue) {
      if (operation.blocked == std::optional<std::string>("revision_conflict"))
        refused = &operation;
    }
    // The conflict describes the refused upload as a candidate made from the base bundle.
    // Comparing those two gives the candidate's own change, here notes/b.md. The held ids are the
    // other queued uploads the merge is to drop.
    return {{conflict_id, *refused->revision_id, *refused->bundle_hash,
             contracts::manifest_digest(base.manifest())},
            std::move(held)};
  }
};

// The head bundle is passed as the merge result, so its digest equals head_hash and there is
// nothing left to send. The waiting upload goes without being retained, and the state moves from
// version 2 to version 3.
TEST(RevisionMerge, AReceiveMergeThatEqualsTheHeadDropsTheUploadAndQueuesNothing) {
  SettleHome home;
  const std::string replaced = home.upload_queue(false);
  ASSERT_TRUE(
      merge_record_in_place(home.context, home.item(replaced), home.head, home.merge_of(replaced)));
  const contracts::Partition stored = home.stored();
  EXPECT_TRUE(stored.queue.empty());
  EXPECT_TRUE(stored.retained.empty());
  const contracts::SkillState& state = stored.mappings.at(kSkill);
  EXPECT_EQ(state.status, SkillStatus::Installed);
  EXPECT_EQ(state.local_hash, contracts::manifest_digest(home.head.manifest()));
  EXPECT_EQ(state.base, (contracts::Base{3, kHeadRevision}));
  EXPECT_EQ(state.installed_revision_id, kHeadRevision);
  EXPECT_FALSE(state.failure_code);
}

TEST(RevisionMerge, AReceiveMergeThatDiffersQueuesTheMergedContentOnTheHead) {
  SettleHome home;
  // An upload of another skill stands first in the queue. The settlement must take out only the
  // replaced one: [other, replaced] becomes [other, merged upload], with the other skill's entry
  // still in front.
  const std::string other = home.upload_queue(false);
  home.context.partition->queue.back().skill_id = "c1d2e3f4-0000-4000-8000-0000000000ff";
  const std::string replaced = home.upload_queue(false);
  ASSERT_TRUE(merge_record_in_place(home.context, home.item(replaced), home.merged,
                                    home.merge_of(replaced)));
  const contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 2u);
  EXPECT_EQ(stored.queue[0].id, other);
  const PendingOperation& upload = stored.queue[1];
  EXPECT_NE(upload.id, replaced);
  EXPECT_EQ(upload.kind, OperationKind::Content);
  EXPECT_TRUE(upload.automatic);
  EXPECT_EQ(upload.base, (contracts::Base{3, kHeadRevision}));
  EXPECT_EQ(upload.metadata, home.head_skill().metadata);
  EXPECT_EQ(upload.bundle_hash, contracts::manifest_digest(home.merged.manifest()));
  EXPECT_TRUE(upload.supersedes.empty());
  // The merged content still has to reach the account, so the skill is Pending here, where a merge
  // equal to the head leaves it Installed.
  EXPECT_EQ(stored.mappings.at(kSkill).status, SkillStatus::Pending);
}

TEST(RevisionMerge, AStartedUploadIsNotReplaced) {
  SettleHome home;
  const std::string replaced = home.upload_queue(false);
  // A step above zero marks the upload as started. The merge result is again the head, which
  // empties the queue when the upload is at its first step, so the step alone makes the difference
  // here.
  home.context.partition->queue.back().step = 1;
  ASSERT_TRUE(
      merge_record_in_place(home.context, home.item(replaced), home.head, home.merge_of(replaced)));
  ASSERT_EQ(home.stored().queue.size(), 1u);
  EXPECT_EQ(home.stored().queue[0].id, replaced);
}

TEST(RevisionMerge, AConflictMergeRetainsTheRefusedUploadAndDropsTheHeldOnes) {
  // The counter of merged conflicts stops at its limit: 0 becomes 1, while the largest 32-bit
  // value stays as it is and doesn't wrap to 0.
  for (const std::uint32_t before : {0u, std::numeric_limits<std::uint32_t>::max()}) {
    SettleHome home;
    home.context.partition->mappings.at(kSkill).merged_conflicts = before;
    // One held upload stands before the refused one and one after it, so removal has to go by id
    // and cannot rely on a position in the queue.
    const std::string held_before = home.held_upload_queue();
    const std::string refused = home.upload_queue(true);
    const std::string held_after = home.held_upload_queue();
    const contracts::KeptConflict kept = home.kept(kConflictId, {held_before, held_after});
    ASSERT_TRUE(merge_record_in_place(home.context, home.item(refused), home.merged,
                                      home.merge_of(refused, kept)));
    const contracts::Partition stored = home.stored();
    // Of the three queued uploads, the refused one moves to the retained list with a new block,
    // and both held ones disappear. The single entry left in the queue is new and names the
    // conflict it supersedes.
    ASSERT_EQ(stored.retained.size(), 1u);
    EXPECT_EQ(stored.retained[0].id, refused);
    EXPECT_EQ(stored.retained[0].blocked, std::optional<std::string>("superseded_by_merge"));
    ASSERT_EQ(stored.queue.size(), 1u) << "only the merged upload is left";
    EXPECT_EQ(stored.queue[0].supersedes, std::vector{kept.conflict});
    EXPECT_TRUE(stored.queue[0].automatic);
    const std::uint32_t expected =
        before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
    EXPECT_EQ(stored.mappings.at(kSkill).merged_conflicts, expected);
  }
}

TEST(RevisionMerge, AConflictMergeEqualToTheHeadQueuesTheDiscardWhenItHoldsTheCandidate) {
  // The candidate changed notes/b.md; a head that holds that change allows the discard.
  SettleHome home;
  // The refused candidate is the local bundle, whose only change from the base is notes/b.md with
  // "b here". The fixture's own head still has "b first" there and would not hold that change, so
  // this test needs another head.
  const contracts::Bundle holding = bundle_from(
      {{"SKILL.md", kSkillText}, {"notes/a.md", "a on the account\n"}, {"notes/b.md", "b here\n"}});
  const std::string refused = home.upload_queue(true);
  const contracts::KeptConflict kept = home.kept(kConflictId, {});
  contracts::PendingMerge merge = home.merge_of(refused, kept);
  // Makes the merge result and the head the same content, which leads to a discard of the conflict
  // instead of an upload.
  merge.head_hash = contracts::manifest_digest(holding.manifest());
  ASSERT_TRUE(merge_record_in_place(home.context, home.item(refused), holding, merge));
  const contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  const PendingOperation& discard = stored.queue[0];
  EXPECT_EQ(discard.kind, OperationKind::Discard);
  EXPECT_EQ(discard.reference_id, kConflictId);
  EXPECT_TRUE(discard.automatic);
  EXPECT_EQ(discard.supersedes, std::vector{kept.conflict});
  EXPECT_EQ(discard.base, (contracts::Base{3, kHeadRevision}));
}

TEST(RevisionMerge, ADiscardOnlyForConflictsWhoseChangesTheBundleHolds) {
  SettleHome home;
  // Each candidate differs from this base by exactly one file: added brings new.md, deleted lacks
  // old.md. All three are stored because a conflict names its candidate and base by hash only.
  const contracts::Bundle base = bundle_from({{"SKILL.md", kSkillText}, {"old.md", "old\n"}});
  const contracts::Bundle added =
      bundle_from({{"SKILL.md", kSkillText}, {"old.md", "old\n"}, {"new.md", "new\n"}});
  const contracts::Bundle deleted = bundle_from({{"SKILL.md", kSkillText}});
  for (const auto* bundle : {&base, &added, &deleted}) {
    ASSERT_TRUE(snapshot_store(home.engine, *bundle));
  }
  // The conflicts built here differ only in the candidate's hash, so the different results below
  // come from the candidate's content and the given bundle.
  const auto conflict = [&](const contracts::Bundle& candidate) {
    return contracts::SupersededConflict{kConflictId, kCandidateRevision,
                                         contracts::manifest_digest(candidate.manifest()),
                                         contracts::manifest_digest(base.manifest())};
  };
  struct Case {
    const char* what;
    const contracts::Bundle* candidate;
    contracts::Bundle given;
    bool discard;
  };
  // Only the files the candidate changed count. In the first case SKILL.md differs from the
  // candidate's, yet new.md is held byte for byte and the conflict is discarded. In the second,
  // new.md is there with "newer", so the candidate's content would be lost and nothing is
  // discarded. For a deletion, the given bundle must lack the file.
  const Case cases[] = {
      {"added, held the same", &added,
       bundle_from({{"SKILL.md", "other\n"}, {"old.md", "old\n"}, {"new.md", "new\n"}}), true},
      {"added, held another version", &added,
       bundle_from({{"SKILL.md", kSkillText}, {"old.md", "old\n"}, {"new.md", "newer\n"}}), false},
      {"deleted, gone from the bundle", &deleted, bundle_from({{"SKILL.md", "other\n"}}), true},
      {"deleted, still held", &deleted,
       bundle_from({{"SKILL.md", kSkillText}, {"old.md", "old\n"}}), false},
  };
  for (const Case& c : cases) {
    // A discard from the case before would otherwise still be counted, and the expected size is
    // one or none.
    home.context.partition->queue.clear();
    const contracts::SupersededConflict x = conflict(*c.candidate);
    ASSERT_TRUE(revision_merge(home.context, kSkill, std::span(&x, 1), c.given,
                               contracts::Base{3, kHeadRevision}));
    EXPECT_EQ(home.context.partition->queue.size(), c.discard ? 1u : 0u) << c.what;
  }
  // Content missing from the snapshot store gives no discard; a bad conflict id fails.
  home.context.partition->queue.clear();
  // Without the candidate's content its change can't be compared with the bundle. The call still
  // succeeds and leaves the conflict alone, although the same conflict with the real hash would be
  // discarded.
  contracts::SupersededConflict missing = conflict(added);
  missing.candidate_hash = std::string(64, '0');
  ASSERT_TRUE(revision_merge(home.context, kSkill, std::span(&missing, 1), added,
                             contracts::Base{3, kHeadRevision}));
  EXPECT_TRUE(home.context.partition->queue.empty());
  // Apart from its id this conflict would be discarded, since the given bundle is the candidate
  // itself. The id is only refused when the discard is made.
  contracts::SupersededConflict bad = conflict(added);
  bad.conflict_id = "not-a-uuid";
  auto refused = revision_merge(home.context, kSkill, std::span(&bad, 1), added,
                                contracts::Base{3, kHeadRevision});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::Protocol);
  EXPECT_EQ(refused.error().message(), "invalid reference");
}

TEST(RevisionMerge, AFailedSettleLeavesTheLoadedPartitionAsItWas) {
  // The discard of a conflict with a malformed id fails after the state and the queue were
  // already changed in memory; none of it may stay for a later commit to write.
  SettleHome home;
  const std::string held = home.held_upload_queue();
  const std::string refused = home.upload_queue(true);
  const contracts::KeptConflict kept = home.kept("not-a-uuid", {held});
  contracts::PendingMerge merge = home.merge_of(refused, kept);
  const contracts::Bundle holding = bundle_from(
      {{"SKILL.md", kSkillText}, {"notes/a.md", "a on the account\n"}, {"notes/b.md", "b here\n"}});
  // The result equals the head and holds the candidate's change, so the settlement goes as far as
  // making the discard, where the malformed id stops it.
  merge.head_hash = contracts::manifest_digest(holding.manifest());
  // After this commit the loaded and the stored partition are the same, so one copy serves to
  // check both.
  ASSERT_TRUE(sync_commit(home.context));
  const contracts::Partition before = *home.context.partition;

  auto failed = merge_record_in_place(home.context, home.item(refused), holding, merge);
  ASSERT_FALSE(failed);
  EXPECT_EQ(*home.context.partition, before);
  EXPECT_EQ(home.stored(), before);
  // The settlement called directly, without the recording step around it, must restore the loaded
  // partition by itself.
  auto settled = merge_settle(home.context, kSkill, merge, holding, home.head_skill());
  ASSERT_FALSE(settled);
  EXPECT_EQ(*home.context.partition, before);
}

// ---- the receive pass, against the fake service

struct ReceiveScene {
  // The order of these members matters: the service keeps a pointer to ids, the accounts come from
  // the service, and the skill is uploaded with the first account. The constructor body then
  // brings that first revision into the folder of the second computer.
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount first = service.account_add("Ada", "first computer");
  MergeComputer here{service, service.device_add(first.account_id, "here")};
  contracts::CloudSkill skill =
      sync_test::account_skill_upload(service, first, kSkill, first_files());

  ReceiveScene() { here.receive_current(kSkill); }

  // The account moves on with `files`; the record is brought in.
  contracts::CloudSkill account_moves_on(const FakeSkillFiles& files) {
    // The new record replaces the old one, so a further edit would build on the latest revision.
    // The folder is not touched: only a receive pass brings the content in.
    skill = sync_test::account_skill_edit(service, first, skill, files);
    return here.cloud_refresh(kSkill);
  }
  // Counts over the service's whole request log, so tests compare two readings. Reading a revision
  // starts with its manifest, which makes an unchanged count a sign that no merge was attempted.
  std::size_t manifest_requests() const {
    std::size_t count = 0;
    for (const auto& request : service.requests()) {
      if (request.path.ends_with("/manifest")) ++count;
    }
    return count;
  }
};

TEST(ReceivePass, EditsOfDifferentFilesAreMergedIntoTheFolderAndQueuedOnTheNewRevision) {
  ReceiveScene scene;
  const std::string edit = scene.here.edit(kSkill, "notes/b.md", "b here\n");
  const contracts::CloudSkill head = scene.account_moves_on({{"SKILL.md", kSkillText},
                                                             {"notes/a.md", "a on the account\n"},
                                                             {"notes/b.md", "b first\n"}});

  auto held = receive_pass(scene.here.context);
  ASSERT_TRUE(held) << held.error().message();
  // The returned set names skills held back for the run; a finished merge leaves none.
  EXPECT_TRUE(held->empty());
  EXPECT_EQ(scene.here.text("notes/a.md"), "a on the account\n");
  EXPECT_EQ(scene.here.text("notes/b.md"), "b here\n");
  const contracts::Partition stored = scene.here.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  const PendingOperation& upload = stored.queue[0];
  EXPECT_NE(upload.id, edit);
  EXPECT_TRUE(upload.automatic);
  EXPECT_EQ(upload.base, contracts::cloud_skill_base(head));
  // The queued hash is checked against the folder as read back from disk, so the upload and what
  // the user sees are the same content.
  auto folder = mapped_skill_read(scene.here.engine, *stored.mappings.at(kSkill).local);
  ASSERT_TRUE(folder);
  EXPECT_EQ(upload.bundle_hash, contracts::manifest_digest(folder->bundle.manifest()));
  const contracts::SkillState& state = stored.mappings.at(kSkill);
  EXPECT_EQ(state.base, contracts::cloud_skill_base(head));
  EXPECT_FALSE(state.pending_apply);

  // The merged upload goes out and is accepted on the new revision.
  ASSERT_TRUE(scene.here.drain());
  EXPECT_TRUE(scene.here.stored().queue.empty());
  // The service takes the upload as one new version on top of the head, which it could not do if
  // the upload still named the old base.
  EXPECT_EQ(scene.here.cloud_refresh(kSkill).version, head.version + 1);
}

TEST(ReceivePass, AnAccountEditTheFolderAlreadyHoldsIsRecordedWithoutAWrite) {
  ReceiveScene scene;
  // The account ends up with the very edit made here. The merge equals the head, so the waiting
  // upload is dropped and only the recorded state moves on.
  const FakeSkillFiles same = {
      {"SKILL.md", kSkillText}, {"notes/a.md", "a first\n"}, {"notes/b.md", "b here\n"}};
  scene.here.edit(kSkill, "notes/b.md", "b here\n");
  const contracts::CloudSkill head = scene.account_moves_on(same);
  ASSERT_TRUE(receive_pass(scene.here.context));
  const contracts::Partition stored = scene.here.stored();
  EXPECT_TRUE(stored.queue.empty());
  EXPECT_EQ(stored.mappings.at(kSkill).status, SkillStatus::Installed);
  EXPECT_EQ(stored.mappings.at(kSkill).local_hash,
            contracts::manifest_digest(bundle_from(same).manifest()));
  EXPECT_EQ(stored.mappings.at(kSkill).base, contracts::cloud_skill_base(head));
}

TEST(ReceivePass, AConflictingEditIsLeftAloneAndNotTriedAgainUntilASideChanges) {
  ReceiveScene scene;
  // Both sides append a different last line to SKILL.md, so neither version can be taken without
  // losing the other.
  const std::string edit = scene.here.edit(kSkill, "SKILL.md", kSkillText + "Here.\n");
  scene.account_moves_on({{"SKILL.md", kSkillText + "There.\n"},
                          {"notes/a.md", "a first\n"},
                          {"notes/b.md", "b first\n"}});
  const contracts::Partition before = scene.here.stored();

  auto held = receive_pass(scene.here.context);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty()) << "the upload goes out and the service decides";
  // The whole partition is compared: the waiting upload keeps its id and old base, and no conflict
  // or failure is recorded by the pass.
  EXPECT_EQ(scene.here.stored(), before);
  EXPECT_EQ(scene.here.text("SKILL.md"), kSkillText + "Here.\n");
  const std::size_t fetched = scene.manifest_requests();
  ASSERT_TRUE(receive_pass(scene.here.context));
  EXPECT_EQ(scene.manifest_requests(), fetched) << "the same triple is not merged again";

  // A new local edit is a new triple.
  journal_test::write_text(scene.here.folder() / "SKILL.md", kSkillText + "Here again.\n");
  // The file was written straight into the folder, without the fixture's edit(), so the pass has
  // to notice the change itself. The manifest is then fetched again, while the waiting upload
  // keeps its id.
  ASSERT_TRUE(receive_pass(scene.here.context));
  EXPECT_GT(scene.manifest_requests(), fetched);
  EXPECT_EQ(scene.here.stored().queue.at(0).id, edit);
}

TEST(ReceivePass, OnlyAMovedVersionRebasesTheWaitingUpload) {
  ReceiveScene scene;
  const std::string edit = scene.here.edit(kSkill, "notes/b.md", "b here\n");
  // A metadata change made elsewhere: a new version on the same revision.
  contracts::CloudSkill renamed = scene.skill;
  renamed.version += 1;
  renamed.metadata.display_name = "Renamed";
  // The record is put into the loaded partition only; the service knows nothing of it. With the
  // revision unchanged there is no new content to merge, so the pass has only the base and the
  // metadata to bring up to date.
  scene.here.context.partition->cloud[kSkill] = renamed;
  auto held = receive_pass(scene.here.context);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  const contracts::Partition stored = scene.here.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  // The same id shows that the waiting upload was changed in place, where a content merge would
  // have replaced it with a new one.
  EXPECT_EQ(stored.queue[0].id, edit);
  EXPECT_EQ(stored.queue[0].base, contracts::cloud_skill_base(renamed));
  EXPECT_EQ(stored.queue[0].metadata, renamed.metadata);
  EXPECT_EQ(stored.mappings.at(kSkill).base, contracts::cloud_skill_base(renamed));
  EXPECT_EQ(scene.here.text("notes/b.md"), "b here\n");
}

TEST(ReceivePass, WhichSkillsAreHeldSkippedOrFailThePass) {
  // An invalid folder is held for the run.
  {
    // Each block builds its own scene, so a queued fault or a changed folder can't reach the next
    // case.
    ReceiveScene scene;
    scene.here.edit(kSkill, "notes/b.md", "b here\n");
    scene.account_moves_on({{"SKILL.md", kSkillText}, {"notes/a.md", "a on the account\n"}});
    // A folder without SKILL.md is not a valid skill, so there is no local side to merge. The
    // skill is named in the result, unlike a conflicting edit, which gives an empty set.
    std::filesystem::remove(scene.here.folder() / "SKILL.md");
    auto held = receive_pass(scene.here.context);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, SkillIdSet{kSkill});
  }
  // A revision the service no longer has: skipped, nothing changed.
  {
    ReceiveScene scene;
    scene.here.edit(kSkill, "notes/b.md", "b here\n");
    const auto head =
        scene.account_moves_on({{"SKILL.md", kSkillText}, {"notes/a.md", "a on the account\n"}});
    const contracts::Partition before = scene.here.stored();
    // The fault hits the manifest of the new head, the request a merge needs first. The pass
    // succeeds with the waiting edit and the old base still in place.
    scene.service.fault_queue(sync_test::fault_at(
        "/skills/" + kSkill + "/revisions/" + head.current_revision_id + "/manifest", 404,
        "revision_expired"));
    auto held = receive_pass(scene.here.context);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->empty());
    EXPECT_EQ(scene.here.stored(), before);
  }
  // An outage of the service fails the pass.
  {
    ReceiveScene scene;
    scene.here.edit(kSkill, "notes/b.md", "b here\n");
    const auto head =
        scene.account_moves_on({{"SKILL.md", kSkillText}, {"notes/a.md", "a on the account\n"}});
    // The same request fails as in the case before, but a 503 says nothing about this one
    // revision, so the error ends the pass instead of skipping the skill.
    scene.service.fault_queue(sync_test::fault_at(
        "/skills/" + kSkill + "/revisions/" + head.current_revision_id + "/manifest", 503,
        "temporarily_unavailable"));
    EXPECT_FALSE(receive_pass(scene.here.context));
  }
  // A second queued operation of the skill: untouched.
  {
    ReceiveScene scene;
    scene.here.edit(kSkill, "notes/b.md", "b here\n");
    // The second edit leaves two operations queued for the skill. The pass gives up before asking
    // for the manifest, as the unchanged request count shows.
    scene.here.edit(kSkill, "notes/b.md", "b here, twice\n");
    scene.account_moves_on({{"SKILL.md", kSkillText}, {"notes/a.md", "a on the account\n"}});
    const contracts::Partition before = scene.here.stored();
    const std::size_t fetched = scene.manifest_requests();
    ASSERT_TRUE(receive_pass(scene.here.context));
    EXPECT_EQ(scene.here.stored(), before);
    EXPECT_EQ(scene.manifest_requests(), fetched);
  }
}

}  // namespace
}  // namespace kestrom::core::merges_test
