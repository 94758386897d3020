// A child process merging the account's newer revision into a folder with a waiting local edit is
// killed at a random moment; a new process then begins a sync step. The folder must hold the
// local edit or the merge, byte for byte, and the stored queue must say which: the waiting edit
// on the old base, or one upload of the merged content on the new one. A receive pass in the new
// process then finishes the merge, and its queue drain puts the merged content on the account. The
// new process's context is made as the host makes one, with no settlement put in by the test.
//
// KESTROM_MERGE_KILL_RUNS or CRASH_RUNS (default 20, a third of it under a sanitizer, which adds
// nothing to what the kills prove: tests/support/child_kill.hpp) sets the number of kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <random>

#include "child_kill.hpp"
#include "kestrom/core/state.hpp"
#include "merge_fixture.hpp"

namespace kestrom::core::merge_kill_test {
namespace {

using sync_test::FolderTree;
using sync_test::MergeComputer;

const std::string kSkill = "c1d2e3f4-0000-4000-8000-0000000000f1";
const std::string kSkillText = "---\nname: demo\ndescription: killed while merging\n---\nOne.\n";
const std::string kAccountText = "a on the account\n";

// Spreads the install's steps out, so random moments fall between all of them.
const std::function<void(std::string_view)> kSpreadSteps = [](std::string_view) { ::usleep(400); };

struct Scene {
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount first = service.account_add("Ada", "first computer");
  fake_service::FakeAccount here = service.device_add(first.account_id, "here");
  journal_test::Workspace ws;
  contracts::CloudSkill head;
  std::string edit_id;
  FolderTree edit_tree;

  // The skill placed here, edited here (notes/b.md) and on the account (notes/a.md).
  Scene() {
    MergeComputer computer(service, here, &ws);
    const auto skill = sync_test::account_skill_upload(
        service, first, kSkill,
        {{"SKILL.md", kSkillText}, {"notes/a.md", "a first\n"}, {"notes/b.md", "b first\n"}});
    computer.receive_current(kSkill);
    edit_id = computer.edit(kSkill, "notes/b.md", "b here\n");
    head = sync_test::account_skill_edit(
        service, first, skill,
        {{"SKILL.md", kSkillText}, {"notes/a.md", kAccountText}, {"notes/b.md", "b first\n"}});
    computer.cloud_refresh(kSkill);
    edit_tree = computer.tree();
  }

  FolderTree merged_tree() const {
    FolderTree merged = edit_tree;
    merged.at("notes/a.md").second = kAccountText;
    return merged;
  }
};

// The stored queue holds exactly the merged upload on the account's revision, matching the folder.
void expect_merge_recorded(MergeComputer& computer, const Scene& scene, unsigned delay) {
  const contracts::Partition stored = computer.stored();
  const contracts::SkillState& state = stored.mappings.at(kSkill);
  EXPECT_EQ(state.base, contracts::cloud_skill_base(scene.head)) << "delay " << delay;
  ASSERT_EQ(stored.queue.size(), 1u) << "delay " << delay;
  const contracts::PendingOperation& upload = stored.queue[0];
  EXPECT_NE(upload.id, scene.edit_id);
  EXPECT_TRUE(upload.automatic);
  EXPECT_EQ(upload.base, contracts::cloud_skill_base(scene.head));
  auto folder = mapped_skill_read(computer.engine, *state.local);
  ASSERT_TRUE(folder);
  EXPECT_EQ(upload.bundle_hash, contracts::manifest_digest(folder->bundle.manifest()));
}

TEST(MergeKill, AKilledMergeLeavesTheEditOrTheMergeAndAQueueThatSaysWhich) {
  unsigned span_micros = 0;
  {
    Scene scene;
    MergeComputer computer(scene.service, scene.here, &scene.ws);
    computer.context.install_hook = kSpreadSteps;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(receive_pass(computer.context));
    span_micros = tests::micros_since(start);
    ASSERT_EQ(computer.tree(), scene.merged_tree());
    expect_merge_recorded(computer, scene, 0);
  }

  std::random_device seed;
  std::mt19937 random(seed());
  int edit_seen = 0;
  int merge_seen = 0;
  const int runs = tests::kill_runs("KESTROM_MERGE_KILL_RUNS", 20);
  for (int run = 0; run < runs; ++run) {
    Scene scene;
    const unsigned delay = tests::random_kill_delay(span_micros, random);
    const auto status = tests::child_killed_after(delay, [&](const auto& ready) {
      MergeComputer computer(scene.service, scene.here, &scene.ws);
      computer.context.install_hook = kSpreadSteps;
      ready();
      return receive_pass(computer.context) ? 0 : 31;
    });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;

    MergeComputer after(scene.service, scene.here, &scene.ws);  // its sync_begin settles
    const contracts::Partition stored = after.stored();
    EXPECT_FALSE(stored.mappings.at(kSkill).pending_apply) << "delay " << delay;
    const FolderTree now = after.tree();
    if (now == scene.edit_tree) {
      ++edit_seen;
      ASSERT_EQ(stored.queue.size(), 1u) << "delay " << delay;
      EXPECT_EQ(stored.queue[0].id, scene.edit_id) << "delay " << delay;
      EXPECT_EQ(stored.mappings.at(kSkill).base.revision_id, stored.queue[0].base.revision_id);
    } else {
      ++merge_seen;
      ASSERT_EQ(now, scene.merged_tree()) << "delay " << delay;
      expect_merge_recorded(after, scene, delay);
    }
    EXPECT_TRUE(operations_require_settled(after.engine.store()));

    // The next pass finishes what the kill interrupted.
    ASSERT_TRUE(receive_pass(after.context)) << "delay " << delay;
    EXPECT_EQ(after.tree(), scene.merged_tree()) << "delay " << delay;
    expect_merge_recorded(after, scene, delay);

    // The next sync step sends the merge: the account's revision is the folder's content.
    ASSERT_TRUE(after.drain()) << "delay " << delay;
    EXPECT_TRUE(after.stored().queue.empty()) << "delay " << delay;
    const contracts::CloudSkill sent = after.cloud_refresh(kSkill);
    auto bundle = revision_bundle_fetch(after.context, kSkill, sent.current_revision_id, {});
    ASSERT_TRUE(bundle) << "delay " << delay;
    auto folder = mapped_skill_read(after.engine, *after.stored().mappings.at(kSkill).local);
    ASSERT_TRUE(folder) << "delay " << delay;
    EXPECT_EQ(contracts::manifest_digest(bundle->manifest()),
              contracts::manifest_digest(folder->bundle.manifest()))
        << "delay " << delay;
  }
  std::cout << "kills that left the edit: " << edit_seen << ", the merge: " << merge_seen
            << " (span " << span_micros << " us)\n";
}

}  // namespace
}  // namespace kestrom::core::merge_kill_test
