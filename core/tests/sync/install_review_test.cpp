// Installing an account skill's current revision into a chosen folder through a review: what the
// prepare checks and downloads (reusing the files held here), that it stores nothing, what the
// approved apply refuses, and what a kill at a random moment of the apply in a real child process
// leaves behind.
//
// KESTROM_INSTALL_REVIEW_KILL_RUNS (default 24, a third of it under a sanitizer, which adds nothing
// to what the kills prove: tests/support/child_kill.hpp) sets the number of kills;
// scripts/kill-soak runs more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "child_kill.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "receive_fixture.hpp"
#include "sync/queued_changes.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using sync_test::ReceiveHome;
using sync_test::UploadedSkill;

// Every entry below the folder: its mode, and a file's bytes.
using Tree = std::map<std::string, std::pair<unsigned, std::string>>;
Tree install_tree_of(const fs::path& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    tree[fs::relative(entry.path(), folder).string()] = {
        static_cast<unsigned>(st.st_mode),
        entry.is_regular_file() ? journal_test::read_text(entry.path()) : ""};
  }
  return tree;
}

std::size_t file_requests(const ReceiveHome& home) {
  std::size_t count = 0;
  for (const std::string& path : home.request_paths()) {
    if (path.find("/files/") != std::string::npos) ++count;
  }
  return count;
}

// The skill left out of sync here, with an issue from an earlier pass: the state an install
// review starts from.
void exclusion_and_issue_store(ReceiveHome& home, const std::string& skill_id) {
  home.context.partition->receive_issues[skill_id] =
      contracts::ReceiveIssue{"name_in_use", "a folder of that name exists", std::nullopt};
  if (!personal_exclusion_set(home.context, *home.context.partition, skill_id,
                              PersonalExclusionChange::Remove)) {
    std::abort();
  }
}

bool install_excluded(ReceiveHome& home, const std::string& skill_id) {
  auto reason =
      sync_exclusion_reason(home.context, home.context.issuer, home.account.account_id, skill_id);
  if (!reason) std::abort();
  return reason->has_value();
}

class InstallReview : public ::testing::Test, protected ReceiveHome {
 protected:
  UploadedSkill uploaded = upload(sync_test::skill_files("demo", 3), "Demo");
  const std::string& id() const { return uploaded.skill.skill_id; }
};

TEST_F(InstallReview, ThePlanStoresNothingAndTheApplyInstallsAndSyncsTheSkillAgain) {
  cloud_record(uploaded.skill);
  exclusion_and_issue_store(*this, id());
  const contracts::Partition before = stored();
  service.requests_clear();

  auto plan = sync_install_prepare(context, id(), library, "demo");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(fs::exists(library / "demo"));
  EXPECT_EQ(review_destination_path(*plan), library / "demo");
  EXPECT_EQ(plan->skill, uploaded.skill);
  EXPECT_EQ(file_requests(*this), 4u);

  auto applied = sync_install_review_apply(context, *plan);
  ASSERT_TRUE(applied) << applied.error();
  for (const auto& [path, bytes] : uploaded.files) {
    EXPECT_EQ(journal_test::read_text(library / "demo" / path), bytes) << path;
  }
  const contracts::Partition after = stored();
  const contracts::SkillState& state = after.mappings.at(id());
  EXPECT_EQ(state.status, contracts::SkillStatus::Installed);
  EXPECT_EQ(state.installed_revision_id, uploaded.skill.current_revision_id);
  EXPECT_FALSE(state.pending_apply);
  EXPECT_FALSE(after.receive_issues.contains(id()));
  EXPECT_FALSE(install_excluded(*this, id()));
  EXPECT_TRUE(operations_require_settled(engine.store()));

  // A newer revision into the skill's own folder downloads only the file the folder lacks.
  fake_service::FakeSkillFiles edited = uploaded.files;
  edited.emplace_back("notes/added.md", "one more file\n");
  const UploadedSkill newer = upload_edit(uploaded, edited);
  cloud_record(newer.skill);
  service.requests_clear();
  auto update = sync_install_prepare(context, id(), library, "demo");
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(file_requests(*this), 1u);
  ASSERT_TRUE(update->binding);
  ASSERT_TRUE(sync_install_review_apply(context, *update));
  EXPECT_EQ(journal_test::read_text(library / "demo" / "notes/added.md"), "one more file\n");
  EXPECT_EQ(stored().mappings.at(id()).installed_revision_id, newer.skill.current_revision_id);
}

TEST_F(InstallReview, ThePrepareRefusesWhatItCannotInstall) {
  // Not known here at all.
  service.requests_clear();
  auto unknown = sync_install_prepare(context, id(), library, "demo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), SyncError::Kind::Protocol);
  EXPECT_TRUE(request_paths().empty()) << "refused before any request";

  // Known here, but deleted on the service since: the fetched record decides.
  cloud_record(uploaded.skill);
  const std::string base = "{\"expectedBase\":{\"revisionId\":\"" +
                           uploaded.skill.current_revision_id +
                           "\",\"version\":" + std::to_string(uploaded.skill.version) + "}}";
  ASSERT_EQ(other.send("POST", "/skills/" + id() + "/delete", base).status, 200);
  service.requests_clear();
  auto deleted = sync_install_prepare(context, id(), library, "demo");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), SyncError::local_conflict("the skill is not active"));
  EXPECT_EQ(file_requests(*this), 0u) << "nothing is downloaded for an inactive skill";

  // A pause, or a sign-out, while the record is on its way: nothing is downloaded.
  UploadedSkill second = upload(sync_test::skill_files("second", 1), "Second");
  cloud_record(second.skill);
  const std::string record_path = "/skills/" + second.skill.skill_id;
  transport->after_answer = [&](const HostedRequest& request) {
    if (request.path == record_path) context.generation->fetch_add(1);
  };
  service.requests_clear();
  auto paused = sync_install_prepare(context, second.skill.skill_id, library, "second");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), SyncError::paused());
  transport->after_answer = [&](const HostedRequest& request) {
    if (request.path == record_path) context.identity.reset();
  };
  auto signed_out = sync_install_prepare(context, second.skill.skill_id, library, "second");
  transport->after_answer = nullptr;
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), SyncError::account_required());
  EXPECT_EQ(file_requests(*this), 0u);
  sign_in();
}

TEST_F(InstallReview, TheApplyRefusesAnotherIdentityAndUnsentChangesOfTheSkill) {
  cloud_record(uploaded.skill);
  auto plan = sync_install_prepare(context, id(), library, "demo");
  ASSERT_TRUE(plan) << plan.error();

  ApplyPlan foreign = *plan;
  foreign.device = "b1c2d3e4-0000-4000-8000-00000000dead";
  EXPECT_EQ(sync_install_review_apply(context, foreign).error(), SyncError::account_mismatch());

  auto op = operation_new(contracts::OperationKind::Delete, id(), contracts::Base{}, std::nullopt,
                          std::nullopt, context.random);
  ASSERT_TRUE(op);
  context.partition->queue.push_back(*op);
  ASSERT_TRUE(sync_commit(context));
  EXPECT_EQ(sync_install_review_apply(context, *plan).error(),
            SyncError::local_conflict("this skill has unsent or uncertain changes"));
  EXPECT_FALSE(fs::exists(library / "demo"));
  EXPECT_FALSE(stored().mappings.contains(id()));

  // A blocked entry is not unsent work: the install goes ahead.
  context.partition->queue.back().blocked = "forbidden";
  ASSERT_TRUE(sync_commit(context));
  auto applied = sync_install_review_apply(context, *plan);
  EXPECT_TRUE(applied) << applied.error();
  EXPECT_TRUE(fs::exists(library / "demo" / "SKILL.md"));
}

int install_kill_runs() {
  const char* text = std::getenv("KESTROM_INSTALL_REVIEW_KILL_RUNS");
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : tests::quick_kill_runs(24);
}

// Spreads the install's steps out, so random moments fall between all of them.
const std::function<void(std::string_view)> kInstallSpreadSteps = [](std::string_view) {
  ::usleep(400);
};

TEST(InstallReviewKill, AKilledApplyLeavesNoFolderOrTheWholeSkillAndAPartitionThatSaysWhich) {
  const fake_service::FakeSkillFiles files = sync_test::skill_files("killed", 6, 4096);
  // A plan made by a process that then ends, and the time the whole apply takes.
  const auto plan_make = [&](const journal_test::Workspace& ws) {
    ReceiveHome home(&ws);
    const UploadedSkill uploaded = home.upload(files, "Killed");
    home.cloud_record(uploaded.skill);
    exclusion_and_issue_store(home, uploaded.skill.skill_id);
    auto plan = sync_install_prepare(home.context, uploaded.skill.skill_id, home.library, "killed");
    if (!plan) std::abort();
    return std::move(*plan);
  };
  Tree whole;
  unsigned span_micros = 0;
  {
    journal_test::Workspace ws;
    const ApplyPlan plan = plan_make(ws);
    ReceiveHome home(&ws);
    home.context.install_hook = kInstallSpreadSteps;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sync_install_review_apply(home.context, plan));
    span_micros = tests::micros_since(start);
    whole = install_tree_of(home.library / "killed");
  }

  std::random_device seed;
  std::mt19937 random(seed());
  int none_seen = 0;
  int whole_seen = 0;
  for (int run = 0; run < install_kill_runs(); ++run) {
    journal_test::Workspace ws;
    const ApplyPlan plan = plan_make(ws);
    const std::string& skill_id = plan.skill.skill_id;
    const unsigned delay = tests::random_kill_delay(span_micros, random);
    const auto status = tests::child_killed_after(delay, [&](const auto& ready) {
      ReceiveHome home(&ws);
      home.context.install_hook = kInstallSpreadSteps;
      ready();
      return sync_install_review_apply(home.context, plan) ? 0 : 31;
    });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0) << "status " << *status;

    ReceiveHome after(&ws);  // its sync_begin settles what the child left
    const contracts::Partition stored = after.stored();
    EXPECT_TRUE(operations_require_settled(after.engine.store())) << "delay " << delay;
    const auto mapping = stored.mappings.find(skill_id);
    if (mapping == stored.mappings.end()) {
      ++none_seen;
      EXPECT_FALSE(fs::exists(after.library / "killed")) << "delay " << delay;
      EXPECT_TRUE(install_excluded(after, skill_id)) << "delay " << delay;
      EXPECT_TRUE(stored.receive_issues.contains(skill_id)) << "delay " << delay;
    } else {
      ++whole_seen;
      EXPECT_FALSE(mapping->second.pending_apply) << "delay " << delay;
      EXPECT_EQ(mapping->second.status, contracts::SkillStatus::Installed) << "delay " << delay;
      EXPECT_EQ(install_tree_of(after.library / "killed"), whole) << "delay " << delay;
      // The exclusion and the issue go in one later transaction: both or neither.
      EXPECT_EQ(install_excluded(after, skill_id), stored.receive_issues.contains(skill_id))
          << "delay " << delay;
    }
  }
  std::cout << "kills that left no folder: " << none_seen << ", the whole skill: " << whole_seen
            << " (span " << span_micros << " us)\n";
}

}  // namespace
}  // namespace kestrom::core
