// Applying received revisions: the checks between plan and apply, the intent committed before
// the install, and what a failed install leaves.
#include <gtest/gtest.h>

#include "install/context.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "receive_fixture.hpp"
#include "sync/library_lookups.hpp"

namespace kestrom::core {
namespace {

namespace point = detail::install_point;
using sync_test::ReceiveHome;
using sync_test::UploadedSkill;

// A home with one skill already uploaded to the service and not yet installed here. The helpers
// abort on failure because gtest's fatal assertions only work in functions returning void.
class Apply : public ::testing::Test, protected ReceiveHome {
 protected:
  UploadedSkill uploaded = upload(sync_test::skill_files("demo", 2), "Demo");

  contracts::Bundle received() {
    auto bundle = revision_bundle_fetch(context, uploaded.skill.skill_id,
                                        uploaded.skill.current_revision_id, {});
    if (!bundle) std::abort();
    return std::move(*bundle);
  }
  // Fetches the bundle anew for every plan; the name is the folder it will take inside the
  // library.
  Result<ApplyPlan, SyncError> plan(std::string_view name = "demo") {
    return received_revision_plan(context, uploaded.skill, received(), library, name);
  }
};

// The plan is for version 5. A stored 6 is newer and refuses it, while 5 and 4 let it through, so
// only a strictly newer record blocks.
TEST_F(Apply, ANewerStoredRevisionRefusesAPlanMadeForAnOlderOne) {
  for (const std::int64_t stored : {6, 5, 4}) {
    ASSERT_TRUE(sync_begin(context));
    // Each round must look like a first install. Clearing removes the mapping of the round before,
    // but its folder stays on disk, which is why the names differ: demo-6, demo-5, demo-4.
    context.partition->mappings.clear();
    contracts::CloudSkill newer = uploaded.skill;
    newer.version = stored;
    cloud_record(newer);
    auto made = plan("demo-" + std::to_string(stored));
    ASSERT_TRUE(made) << made.error();
    // Set after planning, so the plan's version differs from the stored record in the first and
    // last rounds.
    made->skill.version = 5;
    auto applied = received_revision_apply(context, *made, std::nullopt);
    if (stored == 6) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(),
                SyncError::local_conflict("a newer revision arrived; review again"));
      EXPECT_FALSE(stored_partition_maps(uploaded.skill.skill_id));
    } else {
      EXPECT_TRUE(applied) << applied.error();
    }
  }
}

TEST_F(Apply, TheIntentIsCommittedBeforeTheInstallAndAFailedInstallLeavesNoMapping) {
  auto made = plan();
  ASSERT_TRUE(made) << made.error();
  bool intent_stored = false;
  // Runs inside the install. It reads the stored partition, not the one in memory, to prove that
  // the intent was already committed when the files were staged.
  context.install_hook = [&](std::string_view at) {
    if (at != point::kStaged) return;
    const contracts::Partition now = stored();
    const auto mapping = now.mappings.find(uploaded.skill.skill_id);
    intent_stored = mapping != now.mappings.end() && mapping->second.pending_apply.has_value();
    // Someone else takes the name while the install runs: its swap cannot land.
    std::filesystem::create_directory(library / "demo");
  };
  auto applied = received_revision_apply(context, *made, std::nullopt);
  // The hook refers to a local of this test while the context belongs to the fixture and lives
  // longer, so it is removed here.
  context.install_hook = nullptr;
  EXPECT_TRUE(intent_stored);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), SyncError::Kind::Local);
  EXPECT_FALSE(stored_partition_maps(uploaded.skill.skill_id));
  // The mapping must be gone from memory as well as from the store, or a later commit would write
  // it back.
  EXPECT_FALSE(context.partition->mappings.contains(uploaded.skill.skill_id));
  EXPECT_TRUE(operations_require_settled(engine.store()));
  // The folder made by the other party survives and is still empty: no part of the bundle was
  // moved into it.
  EXPECT_TRUE(std::filesystem::is_empty(library / "demo"));
}

TEST_F(Apply, TheDestinationIsCheckedAtPlanAndAgainAtApply) {
  // A name another skill's mapping is bound to is reserved, even with no folder and no record.
  contracts::SkillState other;
  other.cloud_id = "b1c2d3e4-0000-4000-8000-0000000000ee";
  other.local = contracts::LocalBinding{"local-x", library.string(), "demo"};
  other.enabled = true;
  // Changed in memory without a commit, which is enough because the plan looks at the context's
  // partition.
  context.partition->mappings.emplace(other.cloud_id, other);
  auto reserved = plan();
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(),
            SyncError::local_conflict("demo is reserved by another skill record"));
  // Frees the name "demo" for the install further down.
  context.partition->mappings.clear();

  // An existing folder that is not the skill's own.
  std::filesystem::create_directories(library / "taken");
  auto taken = plan("taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(
      taken.error(),
      SyncError::local_conflict(
          "taken already exists and is not this skill's synced folder; choose an empty name"));

  // Applied once, then edited locally between the next plan and its apply.
  auto first = plan();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(received_revision_apply(context, *first, std::nullopt));
  // The same name is accepted now, because the folder belongs to this skill; the plan then carries
  // the binding.
  auto again = plan();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->binding);
  journal_test::write_text(library / "demo" / "SKILL.md", "---\nname: demo\ndescription: x\n---\n");
  // Taken after the edit and before the apply. Equality shows that the refusal came without
  // leaving an intent behind.
  const contracts::Partition before = stored();
  auto applied = received_revision_apply(context, *again, std::nullopt);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), SyncError::local_conflict("the local folder changed after review"));
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace kestrom::core
