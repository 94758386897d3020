// A child process installing a recovery copy is killed at a random moment; a new process then
// begins a sync step. The copy's folder must be absent with no mapping for it, or whole, byte for
// byte, with a mapping bound to it and its upload queued; no install intent may be left. It makes
// 20 kills, a third of them under a sanitizer, which adds nothing to what the kills prove
// (tests/support/child_kill.hpp).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <random>

#include "child_kill.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/retained.hpp"
#include "merge_fixture.hpp"

namespace kestrom::core::recovery_copy_kill_test {
namespace {

namespace fs = std::filesystem;
using sync_test::MergeComputer;

const std::string kSkill = "c1d2e3f4-0000-4000-8000-00000000f101";
const std::string kSkillText = "---\nname: demo\ndescription: killed while copying\n---\nOne.\n";
const std::string kCopyName = "demo-copy";

const std::function<void(std::string_view)> kSpreadCopySteps = [](std::string_view) {
  ::usleep(400);
};

struct CopyKillScene {
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount first = service.account_add("Ada", "first computer");
  fake_service::FakeAccount here = service.device_add(first.account_id, "here");
  journal_test::Workspace ws;
  std::string edit_id;
  sync_test::FolderTree copy_tree;

  // The skill placed here with a waiting edit of several files, whose bytes are to be copied.
  CopyKillScene() {
    MergeComputer computer(service, here, &ws);
    sync_test::account_skill_upload(service, first, kSkill, {{"SKILL.md", kSkillText}});
    computer.receive_current(kSkill);
    for (int i = 0; i < 6; ++i) {
      journal_test::write_text(computer.folder() / ("notes/n" + std::to_string(i) + ".md"),
                               "note " + std::to_string(i) + "\n");
    }
    edit_id = computer.edit(kSkill, "SKILL.md", kSkillText + "Kept.\n");
    copy_tree = computer.tree();
  }

  Result<std::string, SyncError> copy(MergeComputer& computer) const {
    contracts::Metadata metadata;
    metadata.display_name = "Demo copy";
    metadata.description = "The kept edit.";
    auto review =
        recovery_copy_review(computer.context, edit_id, computer.library, kCopyName, metadata);
    if (!review) return unexpected(std::move(review).error());
    return recovery_copy_apply(computer.context, *review);
  }
};

// The copy is whole and adopted, or absent and unrecorded. True when it is whole.
bool expect_copy_settled(MergeComputer& computer, const CopyKillScene& scene, unsigned delay) {
  const contracts::Partition stored = computer.stored();
  const contracts::SkillState* copy = nullptr;
  for (const auto& [skill_id, state] : stored.mappings) {
    EXPECT_FALSE(state.pending_apply) << "delay " << delay;
    if (skill_id != kSkill) copy = &state;
  }
  const fs::path folder = computer.library / kCopyName;
  if (copy == nullptr) {
    EXPECT_FALSE(fs::exists(folder)) << "delay " << delay;
    EXPECT_EQ(stored.queue.size(), 1u) << "delay " << delay;
    return false;
  }
  EXPECT_EQ(sync_test::folder_tree(folder), scene.copy_tree) << "delay " << delay;
  EXPECT_TRUE(copy->local && copy->local->name == kCopyName) << "delay " << delay;
  EXPECT_EQ(stored.queue.size(), 2u) << "delay " << delay;
  EXPECT_EQ(stored.queue.back().skill_id, copy->cloud_id) << "delay " << delay;
  return true;
}

TEST(RecoveryCopyKill, AKilledCopyLeavesNoCopyOrAWholeAdoptedOne) {
  unsigned span_micros = 0;
  {
    CopyKillScene scene;
    MergeComputer computer(scene.service, scene.here, &scene.ws);
    computer.context.install_hook = kSpreadCopySteps;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(scene.copy(computer));
    span_micros = tests::micros_since(start);
    ASSERT_TRUE(expect_copy_settled(computer, scene, 0));
  }

  std::random_device seed;
  std::mt19937 random(seed());
  int absent_seen = 0;
  int whole_seen = 0;
  const int runs = tests::quick_kill_runs(20);
  for (int run = 0; run < runs; ++run) {
    CopyKillScene scene;
    const sync_test::FolderTree original = [&] {
      MergeComputer computer(scene.service, scene.here, &scene.ws);
      return computer.tree();
    }();
    const unsigned delay = tests::random_kill_delay(span_micros, random);
    const auto status = tests::child_killed_after(delay, [&](const auto& ready) {
      MergeComputer computer(scene.service, scene.here, &scene.ws);
      computer.context.install_hook = kSpreadCopySteps;
      ready();
      return scene.copy(computer) ? 0 : 31;
    });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;

    MergeComputer after(scene.service, scene.here, &scene.ws);  // its sync_begin settles
    EXPECT_EQ(after.tree(), original) << "delay " << delay;
    EXPECT_TRUE(operations_require_settled(after.engine.store()));
    if (expect_copy_settled(after, scene, delay)) {
      ++whole_seen;
    } else {
      ++absent_seen;
    }
  }
  std::cout << "kills that left no copy: " << absent_seen << ", a whole copy: " << whole_seen
            << " (span " << span_micros << " us)\n";
}

}  // namespace
}  // namespace kestrom::core::recovery_copy_kill_test
