// Retained changes over a real state folder: a blocked change set aside by the person, the
// fresh-start marking, and an upload of unknown outcome settled against the fake service.
#include <gtest/gtest.h>

#include "kestrom/core/sync/retained.hpp"
#include "merge_fixture.hpp"

namespace kestrom::core::retained_test {
namespace {

using contracts::OperationKind;
using contracts::PendingOperation;
using contracts::SkillStatus;
using fake_service::FakeSkillFiles;
using sync_test::MergeComputer;

const std::string kSkill = "c1d2e3f4-0000-4000-8000-00000000e001";
// These names tell the state in which RetainHome stores each operation: kBlocked and kFree start
// in the queue, the other three in the retained list.
const std::string kBlocked = "c1d2e3f4-0000-4000-8000-00000000e010";
const std::string kFree = "c1d2e3f4-0000-4000-8000-00000000e011";
const std::string kSettled = "c1d2e3f4-0000-4000-8000-00000000e012";
const std::string kUncertain = "c1d2e3f4-0000-4000-8000-00000000e013";
const std::string kWaiting = "c1d2e3f4-0000-4000-8000-00000000e014";

// Each operation uses its own id as its only key, so no two of them share one. Passing nullopt for
// blocked makes an ordinary queued change that is free to be sent.
PendingOperation operation_of(const std::string& id, std::optional<std::string> blocked) {
  PendingOperation operation;
  operation.id = id;
  operation.skill_id = kSkill;
  operation.kind = OperationKind::Metadata;
  operation.keys = {id};
  operation.blocked = std::move(blocked);
  return operation;
}

// The order of the pushes matters: the tests find retained entries by index, with kSettled at 0,
// kUncertain at 1 and kWaiting at 2.
struct RetainHome : sync_test::SyncHome {
  RetainHome() {
    if (!sync_begin(context)) std::abort();
    contracts::SkillState& state = context.partition->mappings[kSkill];
    state.cloud_id = kSkill;
    // Starts enabled and Installed so that a test can see both values change when a change of this
    // skill is set aside.
    state.enabled = true;
    state.status = SkillStatus::Installed;
    auto& queue = context.partition->queue;
    queue.push_back(operation_of(kBlocked, "skill_too_large"));
    queue.push_back(operation_of(kFree, std::nullopt));
    auto& retained = context.partition->retained;
    retained.push_back(operation_of(kSettled, "copied_for_fresh_start"));
    retained.push_back(operation_of(kUncertain, "skill_too_large"));
    // This entry carries the same blocked code as kBlocked. Only the uncertain flag sets it apart,
    // and that flag is what makes a fresh start refuse to mark it.
    retained.back().uncertain = true;
    retained.push_back(operation_of(kWaiting, "retained_by_user"));
    // The constructor ends with everything committed, so a test's first stored() already shows all
    // five operations.
    if (!sync_commit(context)) std::abort();
  }
};

TEST(Retained, ABlockedChangeMovesAsideAndStopsItsSkillAnUnblockedOneStays) {
  RetainHome home;
  // Snapshots from stored() are compared whole, so a refusal that wrote even one field would be
  // noticed.
  const contracts::Partition before = home.stored();
  auto refused = operation_retain_by_user(home.context, kFree);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only a blocked operation can be retained");
  EXPECT_EQ(home.stored(), before);

  ASSERT_TRUE(operation_retain_by_user(home.context, kBlocked));
  const contracts::Partition after = home.stored();
  ASSERT_EQ(after.queue.size(), 1u);
  EXPECT_EQ(after.queue[0].id, kFree);
  // The three retained at the start plus the moved one make 4. The moved change is appended at the
  // end, and its former reason, skill_too_large, is replaced by retained_by_user.
  ASSERT_EQ(after.retained.size(), 4u);
  EXPECT_EQ(after.retained.back().id, kBlocked);
  EXPECT_EQ(after.retained.back().blocked, "retained_by_user");
  // Setting aside one change stops the whole skill, although kFree for the same skill is still
  // queued.
  EXPECT_FALSE(after.mappings.at(kSkill).enabled);
  EXPECT_EQ(after.mappings.at(kSkill).status, SkillStatus::Stopped);
}

TEST(Retained, FreshStartMarksUnsentChangesAndLeavesSettledOnesAlone) {
  RetainHome home;
  // KeptCopy on a queued change moves it to the end of the retained list and marks it as copied.
  // DontSend on kWaiting, which is retained already, rewrites its reason where it stands, so it
  // keeps index 2.
  ASSERT_TRUE(fresh_start_operation_keep(home.context, kBlocked, FreshStartKeep::KeptCopy));
  ASSERT_TRUE(fresh_start_operation_keep(home.context, kWaiting, FreshStartKeep::DontSend));
  const contracts::Partition marked = home.stored();
  // kSettled already has a fresh-start reason. The call succeeds but changes nothing, so asking
  // for DontSend does not overwrite the earlier mark that a copy was kept.
  ASSERT_TRUE(fresh_start_operation_keep(home.context, kSettled, FreshStartKeep::DontSend));
  EXPECT_EQ(home.stored(), marked);
  EXPECT_EQ(marked.retained.back().id, kBlocked);
  EXPECT_EQ(marked.retained.back().blocked, "copied_for_fresh_start");
  EXPECT_EQ(marked.retained[2].blocked, "set_aside_for_fresh_start");
  EXPECT_EQ(marked.retained[0].blocked, "copied_for_fresh_start");

  // Three different causes give one message: an outcome that is still unknown, a change that is
  // not blocked, and an id that is in neither list.
  for (const std::string& id : {kUncertain, kFree, std::string("missing")}) {
    auto refused = fresh_start_operation_keep(home.context, id, FreshStartKeep::DontSend);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), "only a blocked operation can be retained");
  }
  EXPECT_EQ(home.stored(), marked);
}

// ---- an upload of unknown outcome, against the fake service

const std::string kSkillText = "---\nname: demo\ndescription: retained\n---\nFirst.\n";

// Must spell the path exactly as the transport sees it in a request. A difference would keep the
// hook in the generation test from matching, and the reconcile would no longer pause.
std::string revision_path_of(const std::string& revision_id) {
  return "/skills/" + kSkill + "/revisions/" + revision_id;
}

struct ReconcileScene {
  // Members are built in the order they are declared. The service takes a pointer to ids, so ids
  // must come first and outlive it, and the skill has to be uploaded before the constructor body
  // can receive it.
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount first = service.account_add("Ada", "first computer");
  MergeComputer here{service, service.device_add(first.account_id, "here")};
  contracts::CloudSkill skill = sync_test::account_skill_upload(
      service, first, kSkill, FakeSkillFiles{{"SKILL.md", kSkillText}});
  PendingOperation sent;

  // An edit is sent and accepted, but this computer keeps it queued as if the answer was lost.
  ReconcileScene() {
    here.receive_current(kSkill);
    const std::string id = here.edit(kSkill, "SKILL.md", kSkillText + "Here.\n");
    // Copied before the drain, because the drain sends the change and empties the queue. This copy
    // is all that is left to rebuild the lost-answer state from.
    sent = here.partition().queue.back();
    if (sent.id != id || !here.drain()) std::abort();
    if (!here.partition().queue.empty()) std::abort();
    // Once the copy is back in the queue with this flag, the service holds the revision while this
    // computer does not know whether it was accepted.
    sent.uncertain = true;
    here.partition().queue.push_back(sent);
    if (!sync_commit(here.context)) std::abort();
  }
};

TEST(Retained, AnAcceptedUploadOfUnknownOutcomeIsSettledAsSent) {
  ReconcileScene scene;
  ASSERT_TRUE(content_operation_reconcile(scene.here.context, scene.sent.id));
  const contracts::Partition stored = scene.here.stored();
  // The settled change is moved to the retained list and not dropped. It gets a reason that
  // records the check, and its uncertain flag is cleared.
  EXPECT_TRUE(stored.queue.empty());
  ASSERT_FALSE(stored.retained.empty());
  EXPECT_EQ(stored.retained.back().id, scene.sent.id);
  EXPECT_EQ(stored.retained.back().blocked, "accepted_revision_verified");
  EXPECT_FALSE(stored.retained.back().uncertain);
  const contracts::SkillState& mapping = stored.mappings.at(kSkill);
  // The mapping moves to the revision that the upload created. A change sent against version 1
  // leaves the base at version 2 with the operation's own revision id.
  EXPECT_EQ(mapping.base, (contracts::Base{scene.sent.base.version + 1, scene.sent.revision_id}));
  EXPECT_EQ(mapping.local_hash, scene.sent.bundle_hash);
  EXPECT_EQ(stored.cloud.at(kSkill).current_revision_id, *scene.sent.revision_id);
  // Settling is bookkeeping only: the edited file on disk keeps its text and is not fetched again.
  EXPECT_EQ(scene.here.text("SKILL.md"), kSkillText + "Here.\n");
}

TEST(Retained, ReconcileRefusesWhatTheServiceDoesNotHoldExactly) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to a plain function pointer, so each case can carry its own
    // edit of the queued operation.
    void (*change)(PendingOperation&);
    std::string message;
  };
  // The first three cases end in the answer that no accepted revision matches. The last two fail
  // on the operation itself and have messages of their own: without a revision id it is
  // incomplete, and with another kind it is not found as a content operation.
  const Case cases[] = {
      {"other bytes", [](PendingOperation& op) { op.bundle_hash = std::string(64, 'a'); },
       "the service holds no matching accepted revision"},
      {"other base", [](PendingOperation& op) { op.base.revision_id.reset(); },
       "the service holds no matching accepted revision"},
      {"no metadata", [](PendingOperation& op) { op.metadata.reset(); },
       "the service holds no matching accepted revision"},
      {"no revision", [](PendingOperation& op) { op.revision_id.reset(); }, "incomplete operation"},
      {"not content", [](PendingOperation& op) { op.kind = OperationKind::Metadata; },
       "no such content operation"},
  };
  for (const Case& c : cases) {
    // A new scene for each case, since the edits would otherwise add up and an earlier one could
    // cause the refusal.
    ReconcileScene scene;
    // Changes the queued operation and not scene.sent, so the id used for the call below still
    // finds it.
    c.change(scene.here.partition().queue.back());
    ASSERT_TRUE(sync_commit(scene.here.context));
    // Taken after the altered operation is committed, so equality afterwards means that the
    // refusal itself wrote nothing.
    const contracts::Partition before = scene.here.stored();
    auto refused = content_operation_reconcile(scene.here.context, scene.sent.id);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
    EXPECT_EQ(scene.here.stored(), before) << c.name;
  }
}

TEST(Retained, ReconcilePausesWhenTheGenerationMovesDuringAnyRequest) {
  // The tails stand for three requests of one reconcile: empty for the skill record, /manifest for
  // the manifest of the revision, and /revisions/ for the revision itself.
  for (const std::string tail : {"", "/manifest", "/revisions/"}) {
    ReconcileScene scene;
    const contracts::Partition before = scene.here.stored();
    const std::string revision = revision_path_of(*scene.sent.revision_id);
    const std::string target = tail == "/revisions/" ? revision
                               : tail.empty()        ? "/skills/" + kSkill
                                                     : revision + tail;
    auto generation = scene.here.context.generation;
    // The hook moves the generation when the chosen request has been answered, in the middle of
    // the reconcile. Even an answer that would match must then not be stored, because it belongs
    // to an earlier generation.
    scene.here.transport->after_answer = [&, generation](const HostedRequest& request) {
      if (request.path == target) generation->fetch_add(1);
    };
    auto paused = content_operation_reconcile(scene.here.context, scene.sent.id);
    ASSERT_FALSE(paused) << target;
    EXPECT_EQ(paused.error().kind(), SyncError::Kind::Paused) << target;
    // Pausing leaves the operation queued and still uncertain, so the same reconcile can be tried
    // again.
    EXPECT_EQ(scene.here.stored(), before) << target;
  }
}

// ---- a recovery copy of a change's bytes

struct CopyScene {
  // Declared in the same order as in ReconcileScene and for the same reason: the service needs
  // ids, and the upload needs both the service and the account.
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount first = service.account_add("Ada", "first computer");
  MergeComputer here{service, service.device_add(first.account_id, "here")};
  contracts::CloudSkill skill = sync_test::account_skill_upload(
      service, first, kSkill, FakeSkillFiles{{"SKILL.md", kSkillText}});
  // The id of the queued edit. The recovery copy uses it to find the bytes to install.
  std::string edit;

  CopyScene() {
    here.receive_current(kSkill);
    // No drain follows, so the change stays queued and its bytes are those of an edit not yet
    // sent.
    edit = here.edit(kSkill, "SKILL.md", kSkillText + "Kept.\n");
  }
  // Leaves the provenance unset on purpose for the checks: the source skill seen in the review is
  // filled in by recovery_copy_review.
  contracts::Metadata metadata() const {
    contracts::Metadata copy;
    copy.display_name = "Demo copy";
    copy.description = "The kept edit.";
    return copy;
  }
};

TEST(Retained, ARecoveryCopyInstallsTheChangesBytesAsANewSkill) {
  CopyScene scene;
  const sync_test::FolderTree original = scene.here.tree();
  auto review = recovery_copy_review(scene.here.context, scene.edit, scene.here.library,
                                     "demo-copy", scene.metadata());
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ(review->metadata.provenance.copied_from_skill_id, kSkill);
  // The review only plans the copy. No folder exists until the apply step, so a review can be
  // dropped without cleaning up.
  EXPECT_FALSE(std::filesystem::exists(scene.here.library / "demo-copy"));

  auto copied = recovery_copy_apply(scene.here.context, *review);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(journal_test::read_text(scene.here.library / "demo-copy" / "SKILL.md"),
            kSkillText + "Kept.\n");
  // The copy comes from the saved bytes of the change, and the original skill's folder is the same
  // before and after.
  EXPECT_EQ(scene.here.tree(), original);
  const contracts::Partition stored = scene.here.stored();
  // On success the apply step returns the id of the new skill, which is the key of its mapping.
  const contracts::SkillState& state = stored.mappings.at(*copied);
  ASSERT_TRUE(state.local);
  EXPECT_EQ(state.local->name, "demo-copy");
  // No apply is left open, so the install on disk is finished. The status is still Pending because
  // the new skill's own upload is waiting in the queue.
  EXPECT_FALSE(state.pending_apply);
  EXPECT_EQ(state.status, SkillStatus::Pending);
  ASSERT_FALSE(stored.queue.empty());
  EXPECT_EQ(stored.queue.back().skill_id, *copied);
  ASSERT_TRUE(stored.queue.back().metadata);
  // The link to the source skill travels with the queued upload and not just with the review.
  EXPECT_EQ(stored.queue.back().metadata->provenance.copied_from_skill_id, kSkill);

  // The same review once more: its destination is taken now.
  auto again = recovery_copy_apply(scene.here.context, *review);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the destination is no longer vacant");
}

TEST(Retained, ARecoveryCopyRefusesATakenDestinationAndAnotherContent) {
  CopyScene scene;
  // The destination is the folder that the original skill already occupies, so the review refuses
  // before any copy is planned.
  auto taken = recovery_copy_review(scene.here.context, scene.edit, scene.here.library,
                                    std::string(sync_test::kMergeFolder), scene.metadata());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "demo is not vacant");
  // The destination here is free, which leaves the unknown operation id as the only cause of the
  // refusal.
  auto no_bytes = recovery_copy_review(scene.here.context, "missing", scene.here.library,
                                       "demo-copy", scene.metadata());
  ASSERT_FALSE(no_bytes);
  EXPECT_EQ(no_bytes.error().message(), "no bytes for that operation");

  auto review = recovery_copy_review(scene.here.context, scene.edit, scene.here.library,
                                     "demo-copy", scene.metadata());
  ASSERT_TRUE(review) << review.error().message();
  const contracts::Partition before = scene.here.stored();
  RecoveryCopyReview other = *review;
  // Only the operation id is changed in an otherwise valid review, which shows that the apply step
  // checks whether review and operation still belong together.
  other.operation_id = "missing";
  auto mismatch = recovery_copy_apply(scene.here.context, other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), SyncError::Kind::AccountMismatch);

  // A folder made by the person between review and apply is left alone.
  journal_test::write_text(scene.here.library / "demo-copy" / "mine.md", "mine\n");
  auto late = recovery_copy_apply(scene.here.context, *review);
  // The folder holds only mine.md and no SKILL.md, yet it counts as taken: it is enough that the
  // folder exists. Nothing is added to it.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the destination is no longer vacant");
  EXPECT_EQ(journal_test::read_text(scene.here.library / "demo-copy" / "mine.md"), "mine\n");
  EXPECT_FALSE(std::filesystem::exists(scene.here.library / "demo-copy" / "SKILL.md"));
  // Covers both refused applies above: neither leaves a mapping or a queued upload behind.
  EXPECT_EQ(scene.here.stored(), before);
}

}  // namespace
}  // namespace kestrom::core::retained_test
