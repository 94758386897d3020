// A child process keeping the account's version of a refused edit is killed at a random moment;
// a new process then begins a sync step. The folder must hold the refused edit with the conflict
// still open for a review, or the account's version with the discard queued, never the account's
// version with nothing that would close the conflict. The new process then finishes: it sends
// what is queued, or reviews again, and the service's conflict ends discarded.
//
// KESTROM_CONFLICT_KILL_RUNS or CRASH_RUNS (default 8) sets the number of kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <random>

#include "child_kill.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/state.hpp"
#include "merge_fixture.hpp"

namespace kestrom::core::conflict_kill_test {
namespace {

using contracts::OperationKind;
using sync_test::FolderTree;
using sync_test::MergeComputer;

const std::string kSkill = "c1d2e3f4-0000-4000-8000-0000000000f2";
const std::string kSkillText = "---\nname: demo\ndescription: killed while choosing\n---\nOne.\n";

// Spreads the install's steps out, so random moments fall between all of them.
const std::function<void(std::string_view)> kSpreadSteps = [](std::string_view) { ::usleep(400); };

// The status of the skill's only conflict on the service.
std::string conflict_status(MergeComputer& computer) {
  auto body = service_get(computer.context, "/skills/" + kSkill + "/conflicts");
  if (!body) std::abort();
  auto value = contracts::json::value_from_json(*body);
  if (!value || value->find("items")->as_array().size() != 1) std::abort();
  return std::string(value->find("items")->as_array()[0].find("status")->as_string());
}

std::string conflict_id(MergeComputer& computer) {
  auto body = service_get(computer.context, "/skills/" + kSkill + "/conflicts");
  if (!body) std::abort();
  auto value = contracts::json::value_from_json(*body);
  if (!value) std::abort();
  return std::string(value->find("items")->as_array().at(0).find("conflictId")->as_string());
}

// Computer A's edit of SKILL.md accepted, then B's edit of the same line refused: a conflict that
// B's person reviews.
struct Scene {
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount ada = service.account_add("Ada", "computer A");
  fake_service::FakeAccount here = service.device_add(ada.account_id, "computer B");
  journal_test::Workspace ws;
  FolderTree edit_tree;
  FolderTree account_tree;

  Scene() {
    MergeComputer a(service, ada);
    MergeComputer b(service, here, &ws);
    sync_test::account_skill_upload(service, ada, kSkill,
                                    {{"SKILL.md", kSkillText}, {"notes/a.md", "a first\n"}});
    a.receive_current(kSkill);
    b.receive_current(kSkill);
    a.edit(kSkill, "SKILL.md", kSkillText + "A's line.\n");
    b.edit(kSkill, "SKILL.md", kSkillText + "B's line.\n");
    if (!a.drain()) std::abort();
    b.cloud_refresh(kSkill);
    if (!receive_pass(b.context)) std::abort();
    if (!b.drain()) std::abort();
    edit_tree = b.tree();
    account_tree = a.tree();
  }
};

Result<std::string, SyncError> account_version_choose(MergeComputer& computer) {
  KESTROM_TRY_ASSIGN(ConflictReview review,
                     conflict_review_open(computer.context, kSkill, conflict_id(computer)));
  return conflict_review_apply(computer.context, review, ConflictChoice::Account);
}

bool discard_queued(const contracts::Partition& partition) {
  for (const contracts::PendingOperation& operation : partition.queue) {
    if (operation.kind == OperationKind::Discard && operation.skill_id == kSkill) return true;
  }
  return false;
}

TEST(ConflictKill, AKilledAccountChoiceLeavesTheEditOrTheAccountVersionWithItsDiscard) {
  unsigned span_micros = 0;
  {
    Scene scene;
    MergeComputer computer(scene.service, scene.here, &scene.ws);
    computer.context.install_hook = kSpreadSteps;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(account_version_choose(computer));
    span_micros = tests::micros_since(start);
    ASSERT_EQ(computer.tree(), scene.account_tree);
    ASSERT_TRUE(discard_queued(computer.stored()));
  }

  std::mt19937 random(std::random_device{}());
  int edit_seen = 0;
  int account_seen = 0;
  const int runs = tests::kill_runs("KESTROM_CONFLICT_KILL_RUNS", 8);
  for (int run = 0; run < runs; ++run) {
    Scene scene;
    const unsigned delay = tests::random_kill_delay(span_micros, random);
    const auto status = tests::child_killed_after(delay, [&](const auto& ready) {
      MergeComputer computer(scene.service, scene.here, &scene.ws);
      computer.context.install_hook = kSpreadSteps;
      ready();
      return account_version_choose(computer) ? 0 : 31;
    });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;

    MergeComputer after(scene.service, scene.here, &scene.ws);  // its sync_begin settles
    const contracts::Partition stored = after.stored();
    EXPECT_FALSE(stored.mappings.at(kSkill).pending_apply) << "delay " << delay;
    EXPECT_TRUE(operations_require_settled(after.engine.store()));
    if (after.tree() == scene.edit_tree) {
      ++edit_seen;
      EXPECT_FALSE(discard_queued(stored)) << "delay " << delay;
      // The choice did not happen: the person makes it again.
      ASSERT_TRUE(account_version_choose(after)) << "delay " << delay;
    } else {
      ++account_seen;
      ASSERT_EQ(after.tree(), scene.account_tree) << "delay " << delay;
      EXPECT_TRUE(discard_queued(stored)) << "delay " << delay;
    }
    ASSERT_TRUE(after.drain()) << "delay " << delay;
    EXPECT_EQ(conflict_status(after), "discarded") << "delay " << delay;
    EXPECT_EQ(after.tree(), scene.account_tree) << "delay " << delay;
  }
  std::cout << "kills that left the edit: " << edit_seen
            << ", the account version: " << account_seen << " (span " << span_micros << " us)\n";
}

}  // namespace
}  // namespace kestrom::core::conflict_kill_test
