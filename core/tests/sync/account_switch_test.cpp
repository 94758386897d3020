// The signed-in account of a sync context over a real state folder: the switch, the resume check
// and the enrollment of a local folder, with their refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "child_kill.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/platform/tree.hpp"
#include "sending_support.hpp"
#include "sync_apply_support.hpp"

namespace kestrom::core::account_switch_test {
namespace {

using contracts::SkillStatus;
using sync_test::SyncHome;

// Stands in for the deletion cleanup cutoff that a switch calls. It records the account signed in
// at each call and succeeds, so a test can tell whether the switch ran it, how often and for whom.
class CountingCutoff final : public DeletionCleanupCutoff {
 public:
  Result<void, SyncError> deletion_cleanup_cutoff_ensure(SyncContext& context) override {
    // The identity is dereferenced unchecked, so the switch must have set it before making this
    // call; a sign-out must not get here.
    accounts.push_back(context.identity->account_id);
    return {};
  }
  std::vector<std::string> accounts;
};

struct SwitchHome : SyncHome {
  SwitchHome() {
    std::filesystem::create_directories(library);
    if (!library_root_add(engine, library.string())) std::abort();
    if (!sync_begin(context)) std::abort();
  }
  // This initializer runs before the constructor body creates the folder, and canonical fails on a
  // path that does not exist. So only the home is resolved and "library" is appended afterwards.
  std::filesystem::path library = std::filesystem::canonical(ws.home()) / "library";
  CountingCutoff cutoff;
  fake_service::FakeAccount other = service.account_add("Grace", "desk");

  contracts::Account mine() const { return {account.account_id, account.device_id}; }
  contracts::Account theirs() const { return {other.account_id, other.device_id}; }
  // An empty target signs out. The cutoff is passed by pointer, and the kill test at the end of
  // the file passes null instead.
  Result<void, SyncError> switch_to(const std::optional<contracts::Account>& to) {
    return sync_account_switch(context, to, &cutoff);
  }
};

// Switching to the account already signed in is not a shortcut: it raises the generation by one
// and reads the partition from the store again. Here 3 is committed and 9 only set in memory, so 3
// must come back.
TEST(AccountSwitch, TheSameIdentityStillRaisesTheGenerationAndReloads) {
  SwitchHome home;
  home.context.partition->cloud.clear();
  home.context.partition->retry_count = 3;
  ASSERT_TRUE(sync_commit(home.context));
  home.context.partition->retry_count = 9;  // not committed: the reload drops it
  // Compared relative to this value, since the setup may already have moved the counter.
  const std::uint64_t before = home.context.generation->load();
  ASSERT_TRUE(home.switch_to(home.mine()));
  EXPECT_EQ(home.context.generation->load(), before + 1);
  EXPECT_FALSE(home.context.paused) << "nothing blocks this account";
  ASSERT_TRUE(home.context.partition);
  EXPECT_EQ(home.context.partition->retry_count, 3u);
  // The context keeps its own retry count, which the switch fills from the stored partition; the
  // test only ever set the partition's.
  EXPECT_EQ(home.context.retry_count, 3u);
  // Comparing with a one-element vector also proves that the cutoff ran exactly once.
  EXPECT_EQ(home.cutoff.accounts, std::vector{home.account.account_id});
  ASSERT_TRUE(sync_resume_check(home.context));
  EXPECT_FALSE(home.context.paused);
}

// The account id is valid and only the device id, "laptop", is not a UUID. A refused switch does
// not fall back to the previous account: identity and partition are gone and the context is
// paused.
TEST(AccountSwitch, AnIdentityThatIsNotAUuidLeavesTheContextSignedOutAndPaused) {
  SwitchHome home;
  // Cleared first, so that finding it set later shows the refused switch paused the context.
  home.context.paused = false;
  auto refused = home.switch_to(contracts::Account{home.account.account_id, "laptop"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::AccountMismatch);
  EXPECT_FALSE(home.context.identity);
  EXPECT_FALSE(home.context.partition);
  EXPECT_TRUE(home.context.paused);
  // Once the identity is gone, the resume check reports that an account is required and no longer
  // mentions the mismatch.
  EXPECT_EQ(sync_resume_check(home.context).error().kind(), SyncError::Kind::AccountRequired);
}

// Signing out through a switch keeps the failure code and the next run time, whereas
// sync_context_sign_out clears both.
TEST(AccountSwitch, SigningOutKeepsTheLastFailureAndNextRun) {
  SwitchHome home;
  home.context.last_failure_code = "transport_unavailable";
  home.context.next_automatic_run = 42;
  ASSERT_TRUE(home.switch_to(std::nullopt));
  EXPECT_FALSE(home.context.identity);
  EXPECT_FALSE(home.context.partition);
  EXPECT_TRUE(home.context.paused);
  EXPECT_EQ(home.context.last_failure_code, "transport_unavailable");
  EXPECT_EQ(home.context.next_automatic_run, 42);
  // With no account to sign in, the cutoff is not called at all.
  EXPECT_TRUE(home.cutoff.accounts.empty());
}

// The fence lives in the account's own stored partition. Going to the other account and back shows
// that it is read again from there and blocks only through the pause: the switch itself still
// succeeds.
TEST(AccountSwitch, AFencedHistoryKeepsSyncPausedAndTheResumeCheckSaysWhy) {
  SwitchHome home;
  home.context.partition->hub_history_fenced = true;
  // Without this commit the fence would exist in memory only and the first switch would drop it.
  ASSERT_TRUE(sync_commit(home.context));
  ASSERT_TRUE(home.switch_to(home.theirs()));
  ASSERT_TRUE(home.switch_to(home.mine()));
  EXPECT_TRUE(home.context.paused);
  EXPECT_EQ(home.context.last_failure_code, "hub_history_restored");
  auto refused = sync_resume_check(home.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::HubHistoryRestored);
  EXPECT_EQ(refused.error().message(), "The hub's history still needs an exact restore review.");
  EXPECT_TRUE(home.context.paused);
}

// Two ways of having no active placement: "first" has no destination, and "second" names a folder
// that was never created. Both must lose their approval and end as stopped.
TEST(AccountSwitch, AnApprovedCollectionWithoutAnActivePlacementIsStopped) {
  SwitchHome home;
  contracts::LocalCollection collection;
  collection.subscription.group_id = "c1d2e3f4-0000-4000-8000-00000000a001";
  collection.subscription.collection_id = "c1d2e3f4-0000-4000-8000-00000000a002";
  collection.approved = true;
  collection.status = "installed";
  home.context.partition->groups.collections["first"] = collection;
  // The map already holds its own copy of the collection, so setting the destination here affects
  // only "second".
  collection.destination = (home.library / "placed").string();
  home.context.partition->groups.collections["second"] = collection;
  ASSERT_TRUE(sync_commit(home.context));
  ASSERT_TRUE(home.switch_to(home.mine()));
  // Read from the store rather than the context, so the switch must have committed the stops and
  // not just changed them in memory.
  const contracts::Partition stored = home.stored();
  for (const auto& [key, stopped] : stored.groups.collections) {
    EXPECT_FALSE(stopped.approved) << key;
    EXPECT_EQ(stopped.status, "stopped") << key;
  }
}

// ---- enrollment

struct EnrollHome : SwitchHome {
  // Adds a skill folder that is adopted into the library but not synced. The adoption must come
  // before the lookup, which finds the local id by the folder's path.
  EnrollHome() {
    journal_test::write_text(library / "notes" / "SKILL.md",
                             "---\nname: notes\ndescription: enrolled\n---\nBody.\n");
    auto adopted = skill_adopt(engine, library.string(), "notes");
    if (!adopted) std::abort();
    auto id = skill_local_id_by_path(engine, library, "notes");
    // Two layers are checked: the lookup may fail, or it may succeed and find no skill at that
    // path.
    if (!id || !*id) std::abort();
    local_id = **id;
  }
  std::string local_id;

  // The review captures the folder's content at the moment of the call, so where a test takes it
  // relative to an edit decides whether the enrollment accepts it.
  SyncUploadReview review() {
    auto made = sync_upload_review_create(context, local_id, sync_test::skill_metadata());
    if (!made) std::abort();
    return std::move(*made);
  }
  // Binds the notes folder to a skill id in the partition of whichever account is signed in, and
  // commits it so that it outlives a switch. An enabled mapping is stored as Installed, a disabled
  // one as Stopped.
  void mapping_put(const std::string& skill_id, bool enabled) {
    contracts::SkillState& state = context.partition->mappings[skill_id];
    state.cloud_id = skill_id;
    state.local = contracts::LocalBinding{local_id, library.string(), "notes"};
    state.enabled = enabled;
    state.status = enabled ? SkillStatus::Installed : SkillStatus::Stopped;
    if (!sync_commit(context)) std::abort();
  }
};

// A disabled mapping that was never uploaded does not block enrollment. It is replaced by a
// mapping under a new skill id, which is what the call returns.
TEST(Enrollment, AFolderBecomesANewSkillWithItsFirstUploadQueued) {
  EnrollHome home;
  const std::string stale = "c1d2e3f4-0000-4000-8000-00000000b001";
  home.mapping_put(stale, false);
  const SyncUploadReview review = home.review();
  auto enrolled = sync_enrollment_apply(home.context, review);
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  const contracts::Partition stored = home.stored();
  EXPECT_FALSE(stored.mappings.contains(stale)) << "the never-uploaded mapping is replaced";
  const contracts::SkillState& state = stored.mappings.at(*enrolled);
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.status, SkillStatus::Pending);
  EXPECT_EQ(state.local_hash, contracts::manifest_digest(review.bundle.manifest()));
  // An empty base, because no revision of this skill exists at the service yet; the queued
  // operation is the first upload.
  EXPECT_EQ(state.base, contracts::Base{});
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_EQ(stored.queue[0].skill_id, *enrolled);
  // The mapping and the queued upload must name the same content, the one that was reviewed.
  EXPECT_EQ(stored.queue[0].bundle_hash, state.local_hash);
}

TEST(Enrollment, RefusalsChangeNothing) {
  // An enabled mapping of the folder.
  {
    // Every case gets a home of its own, so no mapping or edit carries over.
    EnrollHome home;
    home.mapping_put("c1d2e3f4-0000-4000-8000-00000000b002", true);
    const contracts::Partition before = home.stored();
    // The review is made while the enabled mapping exists and still succeeds (review() would abort
    // otherwise), so the refusal comes from the apply.
    auto refused = sync_enrollment_apply(home.context, home.review());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the skill changed or is already synced; review again");
    EXPECT_EQ(home.stored(), before);
  }
  // The folder changed after the review.
  {
    EnrollHome home;
    const SyncUploadReview review = home.review();
    // One added file changes the folder's manifest, so it no longer matches the reviewed bundle.
    journal_test::write_text(home.library / "notes" / "more.md", "more\n");
    auto refused = sync_enrollment_apply(home.context, review);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the skill changed or is already synced; review again");
    EXPECT_TRUE(home.stored().queue.empty());
  }
  // Another account on this computer maps the folder, even when this one does too.
  {
    EnrollHome home;
    // mapping_put writes to the signed-in account, hence the switch there and back around it.
    ASSERT_TRUE(home.switch_to(home.theirs()));
    home.mapping_put("c1d2e3f4-0000-4000-8000-00000000b003", true);
    ASSERT_TRUE(home.switch_to(home.mine()));
    // On its own, a disabled mapping of this account would simply be replaced, as in the test
    // above. The refusal can therefore only come from the other account's enabled mapping.
    home.mapping_put("c1d2e3f4-0000-4000-8000-00000000b004", false);
    auto refused = sync_enrollment_apply(home.context, home.review());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "this folder already syncs with another account; stop syncing it there first");
  }
}

// ---- a switch killed while it settles an interrupted apply

// The folder holds the received bundle exactly when the stored mapping says it was installed.
void expect_folder_and_mapping_agree(sync_test::ApplyHome& home, unsigned delay) {
  const contracts::Partition stored = home.stored();
  const auto mapping = stored.mappings.find(sync_test::kSkillId);
  const bool placed = std::filesystem::exists(home.library / sync_test::kReceivedName);
  // Whichever way the apply was settled, no recorded intent may be left on the mapping.
  if (mapping != stored.mappings.end()) {
    EXPECT_FALSE(mapping->second.pending_apply) << "delay " << delay;
  }
  // Nothing placed: the mapping must be absent or have no local binding, and there is no content
  // to compare.
  if (!placed) {
    EXPECT_TRUE(mapping == stored.mappings.end() || !mapping->second.local) << "delay " << delay;
    return;
  }
  // From here the folder exists. The fatal check protects the dereferences below, and the folder
  // is read again from disk so that its real content, not only the recorded hash, is compared with
  // the received bundle.
  ASSERT_NE(mapping, stored.mappings.end()) << "delay " << delay;
  EXPECT_EQ(mapping->second.status, SkillStatus::Installed) << "delay " << delay;
  EXPECT_EQ(mapping->second.local_hash, contracts::manifest_digest(home.bundle.manifest()));
  auto read = platform::read_bundle_at((home.library / sync_test::kReceivedName).string());
  ASSERT_TRUE(read);
  EXPECT_EQ(contracts::manifest_digest(read->bundle.manifest()),
            contracts::manifest_digest(home.bundle.manifest()));
}

TEST(AccountSwitchKill, AKilledSwitchLeavesTheFolderAndItsMappingInAgreement) {
  // Leaves a workspace as an interrupted apply would: the intent recorded, the install not run.
  // The home is destroyed on return, before another one opens the same workspace.
  const auto prepare = [](const journal_test::Workspace& ws) {
    sync_test::ApplyHome home(&ws);
    if (!sync_begin(home.context)) std::abort();
    home.intent_record(home.context);
  };
  const auto run_switch = [](sync_test::ApplyHome& home) {
    // Sleeping at least 300 microseconds at each hook call stretches the install, so more of the
    // random kills land between its steps.
    home.context.install_hook = [](std::string_view) { ::usleep(300); };
    return sync_account_switch(home.context, home.context.identity, nullptr).has_value();
  };
  unsigned span_micros = 0;
  {
    journal_test::Workspace ws;
    prepare(ws);
    sync_test::ApplyHome home(&ws);
    // Timing starts once the home is open, just as the child reports ready only after opening its
    // own. The kill delays thus cover the same stretch of work that is measured here.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_switch(home));
    span_micros = tests::micros_since(start);
    expect_folder_and_mapping_agree(home, 0);
  }
  std::random_device seed;
  std::mt19937 random(seed());
  for (int run = 0; run < 12; ++run) {
    journal_test::Workspace ws;
    prepare(ws);
    const unsigned delay = tests::random_kill_delay(span_micros, random);
    const auto status = tests::child_killed_after(delay, [&](const auto& ready) {
      sync_test::ApplyHome home(&ws);
      ready();
      return run_switch(home) ? 0 : 31;
    });
    ASSERT_TRUE(status);
    // A child that finishes before its kill is accepted with status 0. Status 31 means that the
    // switch itself failed, which no timing excuses.
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;

    // Plays the next process: its switch must finish or undo whatever the killed one left, and
    // leave no unsettled operation in the store.
    sync_test::ApplyHome after(&ws);
    ASSERT_TRUE(sync_account_switch(after.context, after.context.identity, nullptr))
        << "delay " << delay;
    expect_folder_and_mapping_agree(after, delay);
    EXPECT_TRUE(operations_require_settled(after.engine.store()));
  }
}

}  // namespace
}  // namespace kestrom::core::account_switch_test
