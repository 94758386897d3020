// The per-skill sync actions of the host: their refusals in order, what they queue, and the
// upload review from its scan to its application.
#include <gtest/gtest.h>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/snapshots.hpp"
#include "sending_support.hpp"
#include "sync/library_lookups.hpp"

namespace kestrom::core {
namespace {

using contracts::OperationKind;
using sync_test::SendingHome;

// Runs the per-skill actions and the upload review against an account with one cloud skill, and
// judges them by the returned result and the stored partition. ActionHome begins sync and commits
// that skill; ReviewHome adds an adopted local folder and a mapping that binds it to the same
// skill. Tests edit the partition in memory and commit it before they act, so that the stored
// queue can be compared before and after. An accepted action returns the id of its queued
// operation, and a refused one leaves the queue as it was.
const std::string kActionSkill = "c0ffee00-0000-4000-8000-0000000000a1";
const std::string kConflict = "c0ffee00-0000-4000-8000-0000000000c1";
const std::string kRevision = "c0ffee00-0000-4000-8000-0000000000b1";

struct ActionHome : SendingHome {
  // Aborts on failure because gtest's fatal assertions cannot be used in a constructor.
  ActionHome() {
    if (!sync_begin(context)) std::abort();
    context.partition->cloud.emplace(kActionSkill, skill());
    if (!sync_commit(context)) std::abort();
  }
  // Builds the skill as the constructor stored it. Later tests compute the expected base from a
  // new call, so it must give equal values each time.
  contracts::CloudSkill skill() const {
    contracts::CloudSkill s;
    s.skill_id = kActionSkill;
    s.owner.kind = "account";
    s.owner.account_id = account.account_id;
    s.version = 3;
    s.metadata = sync_test::skill_metadata();
    s.current_revision_id = "c0ffee00-0000-4000-8000-0000000000b0";
    s.state = "active";
    s.updated_at = "2026-12-01T00:00:00Z";
    return s;
  }
  // Refers to the copy in memory; a change made through it is not stored until commit() runs.
  contracts::CloudSkill& cloud() { return context.partition->cloud.at(kActionSkill); }
  void commit() {
    if (!sync_commit(context)) std::abort();
  }
};

enum class Action { Resolve, Restore, Rename, Delete, Discard };

// The reference is a conflict id for Resolve and Discard and a revision id for Restore; Rename and
// Delete ignore it. With the default, Restore gets kConflict as its revision id, which is enough
// where the skill has no removed revisions.
Result<std::string, SyncError> act(ActionHome& home, Action action,
                                   const std::string& reference = kConflict) {
  const contracts::Metadata metadata = sync_test::skill_metadata("Renamed");
  switch (action) {
    case Action::Resolve:
      return sync_conflict_resolve(home.context, kActionSkill, reference, metadata);
    case Action::Restore:
      return sync_revision_restore(home.context, kActionSkill, reference, metadata);
    case Action::Rename:
      return sync_skill_rename(home.context, kActionSkill, metadata);
    case Action::Delete:
      return sync_skill_delete(home.context, kActionSkill);
    case Action::Discard:
      return sync_conflict_discard(home.context, kActionSkill, reference);
  }
  // Reached only for a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new action is not handled.
  std::abort();
}

TEST(SkillActions, EachActionRefusesWhatItCannotQueueAndQueuesTheRest) {
  // A GitHub link is named in the text; the gitlab row shows that another provider gets the
  // general wording.
  const std::string synced_github =
      "This skill is synced from GitHub. Change it there, or move it to Kestrom on kestrom.dev.";
  const std::string synced_other =
      "This skill is synced from its repository. Change it there, or move it to Kestrom on "
      "kestrom.dev.";
  // The setup string is matched by the ifs in the loop. "plain" matches none of them and leaves
  // the home untouched, and so would a misspelled name.
  struct Case {
    std::string setup;
    Action action;
    std::string refusal;  // empty: queued
  };
  // The rows pair refusals with actions that stay open in the same state: a deleted skill still
  // lets a conflict be discarded, and a linked skill can still be deleted though its content and
  // name cannot be changed here.
  const Case cases[] = {
      {"deleted", Action::Resolve, "restore the skill before resolving its conflicts"},
      {"deleted", Action::Rename, "the skill is deleted"},
      {"deleted", Action::Discard, ""},
      {"github", Action::Resolve, synced_github},
      {"github", Action::Restore, synced_github},
      {"github", Action::Rename, synced_github},
      {"gitlab", Action::Rename, synced_other},
      {"github", Action::Delete, ""},
      {"unsent", Action::Delete, "unknown skill, or it has work in progress"},
      {"unsent", Action::Discard, "unknown skill, or it has work in progress"},
      {"blocked", Action::Rename, ""},
      {"plain", Action::Resolve, ""},
      {"plain", Action::Restore, ""},
  };
  for (const Case& c : cases) {
    // A new home for each row, because a queued action would count as work in progress for the
    // next one.
    ActionHome home;
    if (c.setup == "deleted") {
      home.cloud().state = "deleted";
      home.cloud().deleted_at = "2026-12-02T00:00:00Z";
      home.cloud().restore_until = "2027-01-01T00:00:00Z";
    }
    if (c.setup == "github" || c.setup == "gitlab") {
      home.cloud().link = contracts::SourceLink{c.setup, "https://example.com/repo"};
    }
    // Both setups queue the same Delete and differ only in the blocked reason. Without one the
    // operation counts as work in progress and stops the action; with one, a rename can still be
    // queued.
    if (c.setup == "unsent" || c.setup == "blocked") {
      auto op = operation_new(OperationKind::Delete, kActionSkill, contracts::Base{}, std::nullopt,
                              std::nullopt, home.context.random);
      if (c.setup == "blocked") op->blocked = "forbidden";
      home.context.partition->queue.push_back(*op);
    }
    home.commit();
    // Taken after the setup is committed, so it already counts the operation of an "unsent" row: 1
    // there, 0 for "github".
    const std::size_t before = home.stored().queue.size();

    auto result = act(home, c.action);
    const std::string label = c.setup + " " + std::to_string(int(c.action));
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << label << ": " << result.error();
      // The queued operation is expected last, also in the "blocked" row, where the setup put
      // another operation in the queue first.
      EXPECT_EQ(home.stored().queue.back().id, *result) << label;
    } else {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(sync_error_text(result.error()), c.refusal) << label;
      EXPECT_EQ(home.stored().queue.size(), before) << label;
      // The text differs by provider but the code is shared, so a caller can test for a linked
      // skill without reading the message.
      if (c.setup == "github" || c.setup == "gitlab") {
        EXPECT_EQ(sync_error_code(result.error()), "synced_skill");
      }
    }
  }
}

TEST(SkillActions, AConflictIdThatIsNotAUuidIsRefusedAfterTheOtherChecks) {
  for (Action action : {Action::Resolve, Action::Discard}) {
    ActionHome home;
    // The same id as kConflict in capitals: the reference has to be a lower-case UUID, and the
    // action refuses this one instead of converting it.
    auto result = act(home, action, "C0FFEE00-0000-4000-8000-0000000000C1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SyncError::protocol("invalid reference"));
    EXPECT_TRUE(home.stored().queue.empty());
  }
}

TEST(SkillActions, RestoringARemovedRevisionIsRefusedAndTheListIsReadOnlyWhenThereIsOne) {
  ActionHome home;
  ASSERT_TRUE(act(home, Action::Restore, kRevision));
  EXPECT_TRUE(home.removed.paths.empty()) << "removedRevisions 0: the list is not read";

  ActionHome removed;
  // The count on the cloud skill decides whether the removed list is read at all; at 0, as in the
  // first home, the restore is queued without a request.
  removed.cloud().removed_revisions = 1;
  removed.commit();
  contracts::RemovedRevision entry;
  entry.revision_id = kRevision;
  entry.skill_id = kActionSkill;
  removed.removed.listed.push_back(entry);
  auto refused = act(removed, Action::Restore, kRevision);
  ASSERT_FALSE(refused);
  EXPECT_EQ(sync_error_text(refused.error()), "That version was removed and can't be restored.");
  EXPECT_EQ(sync_error_code(refused.error()), "revision_removed");
  // Exactly one listing was requested, and for this skill.
  EXPECT_EQ(removed.removed.paths,
            std::vector<std::string>{"/skills/" + kActionSkill + "/removed-revisions"});
  EXPECT_TRUE(removed.stored().queue.empty());

  // A listing that fails does not stop the restore.
  removed.removed.fail_listing = true;
  // The entry is still listed, so the restore is queued here only because the list could not be
  // read.
  EXPECT_TRUE(act(removed, Action::Restore, kRevision));
}

// A local folder bound to the account skill.
struct ReviewHome : ActionHome {
  ReviewHome() {
    journal_test::write_text(library / "notes" / "SKILL.md",
                             "---\nname: notes\ndescription: what the skill is for\n---\n");
    // Gives 25 distinct findings, numbered 100 to 124, five more than a review shows, so the scan
    // has to report itself as truncated.
    std::string secrets;
    for (int i = 0; i < 25; ++i)
      secrets += "password = \"k8Vq2mZt9Lw" + std::to_string(100 + i) + "\"\n";
    journal_test::write_text(library / "notes" / "secrets.md", secrets);
    // The length is given because the literal holds a zero byte: without it the string would end
    // after "PNG" with 3 bytes instead of 6, and the file would be plain text to the scan.
    journal_test::write_text(library / "notes" / "logo.png", std::string("PNG\0\1\2", 6));
    // The files must be on disk before the folder is adopted, and the folder adopted before its
    // local id can be looked up.
    if (!skill_adopt(engine, library.string(), "notes")) std::abort();
    auto id = skill_local_id_by_path(engine, library, "notes");
    // The first test catches a lookup that failed, the second one that worked but found no skill
    // at the path.
    if (!id || !*id) std::abort();
    local_id = **id;
    // Creates the mapping, since the partition has only the cloud skill so far. Its binding must
    // name the adopted folder, because applying a review compares the two.
    contracts::SkillState& mapping = context.partition->mappings[kActionSkill];
    mapping.cloud_id = kActionSkill;
    mapping.local = contracts::LocalBinding{local_id, library.string(), "notes"};
    mapping.status = contracts::SkillStatus::Installed;
    commit();
  }
  // canonical needs an existing path, so it is applied to the home and "library" is added
  // afterwards. As a member initializer it runs before the constructor body writes the files.
  std::filesystem::path library = std::filesystem::canonical(ws.home()) / "library";
  std::string local_id;
};

TEST(SkillActions, AnUploadReviewShowsTwentyFindingsAndTheFilesItCouldNotScan) {
  ReviewHome home;
  // The review is made from the local id, while applying it names the cloud skill; the mapping
  // connects the two.
  auto review = sync_upload_review_create(home.context, home.local_id, sync_test::skill_metadata());
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(review->scan.findings.size(), 20u);
  EXPECT_TRUE(review->scan.truncated);
  const auto notes = upload_review_notes(*review);
  ASSERT_EQ(notes.size(), 1u);
  // rfind from position 0 matches only at the start, so this checks the beginning of the note and
  // leaves the rest of its wording free.
  EXPECT_EQ(notes[0].rfind("logo.png was not scanned", 0), 0u) << notes[0];

  // The findings do not stop the upload here: applying the review is the person's approval of
  // them.
  auto queued = sync_upload_review_apply(home.context, kActionSkill, *review);
  ASSERT_TRUE(queued) << queued.error();
  const contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_EQ(stored.queue[0].id, *queued);
  EXPECT_EQ(stored.queue[0].bundle_hash, contracts::manifest_digest(review->bundle.manifest()));
  EXPECT_EQ(stored.queue[0].base, contracts::cloud_skill_base(home.skill()));
  // ReviewHome does not set enabled, so applying the review is what turned syncing on for the
  // skill.
  EXPECT_TRUE(stored.mappings.at(kActionSkill).enabled);
}

TEST(SkillActions, AnUploadReviewOfAFolderThatChangedSinceIsRefused) {
  ReviewHome home;
  auto review = sync_upload_review_create(home.context, home.local_id, sync_test::skill_metadata());
  ASSERT_TRUE(review) << review.error();
  // A new file is enough: the folder no longer gives the bundle that was reviewed, so the approval
  // does not cover it.
  journal_test::write_text(home.library / "notes" / "later.md", "written after the review\n");
  auto refused = sync_upload_review_apply(home.context, kActionSkill, *review);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::local_conflict("the skill changed; review again"));
  EXPECT_TRUE(home.stored().queue.empty());

  // A review made for another binding is refused the same way.
  auto fresh = sync_upload_review_create(home.context, home.local_id, sync_test::skill_metadata());
  ASSERT_TRUE(fresh);
  // This review was made after later.md was written, so its content matches the folder and the
  // changed name is the one difference left to refuse.
  fresh->binding.name = "elsewhere";
  EXPECT_EQ(sync_upload_review_apply(home.context, kActionSkill, *fresh).error(),
            SyncError::local_conflict("the skill changed; review again"));
}

// Approval finds the held operation by its content and returns that operation's id. What is left
// in blocked depends on the mapping: for Installed it is cleared, for Conflict the reason becomes
// unresolved_local_decision and the upload stays held.
TEST(SkillActions, ApprovingTheHeldBackUploadReleasesItInsteadOfQueueingASecond) {
  struct Case {
    contracts::SkillStatus status;
    std::optional<std::string> blocked_after;
  };
  for (const Case& c : {Case{contracts::SkillStatus::Installed, std::nullopt},
                        Case{contracts::SkillStatus::Conflict, "unresolved_local_decision"}}) {
    ReviewHome home;
    auto review =
        sync_upload_review_create(home.context, home.local_id, sync_test::skill_metadata());
    ASSERT_TRUE(review);
    // The engine held the same content back for its sensitive findings.
    ASSERT_TRUE(bundle_snapshot_save(home.context, kActionSkill, review->bundle,
                                     contracts::cloud_skill_base(home.skill()),
                                     sync_test::skill_metadata()));
    // bundle_snapshot_save has just queued the operation at the back; these fields make it look
    // like an automatic upload stopped for sensitive content.
    home.context.partition->queue.back().automatic = true;
    home.context.partition->queue.back().blocked = "sensitive_content";
    home.context.partition->mappings.at(kActionSkill).status = c.status;
    home.commit();
    const std::string held = home.context.partition->queue.back().id;

    auto released = sync_upload_review_apply(home.context, kActionSkill, *review);
    ASSERT_TRUE(released) << released.error();
    // The same id and a queue of one together show that the held operation was reused.
    EXPECT_EQ(*released, held);
    const contracts::Partition stored = home.stored();
    ASSERT_EQ(stored.queue.size(), 1u);
    EXPECT_EQ(stored.queue[0].blocked, c.blocked_after);
  }
}

TEST(SkillActions, SensitiveContentIsJudgedAgainstTheBaseline) {
  ReviewHome home;
  auto review = sync_upload_review_create(home.context, home.local_id, sync_test::skill_metadata());
  ASSERT_TRUE(review);
  // Without a baseline, each finding in the bundle counts as new.
  EXPECT_TRUE(skill_has_sensitive_content(home.context, review->bundle, std::nullopt));
  // The baseline is passed as a digest alone, so its content must be in the engine's snapshots
  // before the next check. There the baseline is the bundle itself, and findings it already had do
  // not count again.
  ASSERT_TRUE(snapshot_store(home.engine, review->bundle));
  EXPECT_FALSE(skill_has_sensitive_content(home.context, review->bundle,
                                           contracts::manifest_digest(review->bundle.manifest())));
}

}  // namespace
}  // namespace kestrom::core
