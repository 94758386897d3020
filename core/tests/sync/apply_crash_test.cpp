// A child process applying a received revision is killed between the committed intent and the
// install's outcome, at each of the apply's own points and at the install's durable points; a
// new process then begins a sync step. The stored partition must be exactly the applied one or
// exactly the one before the apply, and the folder on disk must agree with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/context.hpp"
#include "sync_apply_support.hpp"

namespace kestrom::core {
namespace {

namespace point = detail::install_point;
using sync_test::ApplyHome;

struct StopCase {
  std::string_view stop;
  // Whether the recovery must find the install applied; otherwise either outcome is sound, as
  // the install engine settles the interrupted operation forward or back from the disk.
  enum class Outcome { Applied, NotApplied, EitherWay } outcome;
};

std::string case_name(const ::testing::TestParamInfo<StopCase>& info) {
  std::string name(info.param.stop);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class ApplyCrash : public ::testing::TestWithParam<StopCase> {
 protected:
  journal_test::Workspace ws;
};

TEST_P(ApplyCrash, ANewProcessSettlesTheRecordedIntent) {
  const StopCase& c = GetParam();
  { ApplyHome setup(&ws); }  // the library and its first skill, before the child starts

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ApplyHome home(&ws);
    if (!sync_begin(home.context)) ::_exit(20);
    auto applied = home.apply_received(home.context, std::nullopt, c.stop);
    ::_exit(applied ? 10 : 11);  // the stop was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child did not stop at " << c.stop << " (status " << status << ")";

  ApplyHome home(&ws);
  // The intent was committed before the child stopped.
  ASSERT_TRUE(home.stored().mappings.at(std::string(sync_test::kSkillId)).pending_apply);
  auto begun = sync_begin(home.context);
  ASSERT_TRUE(begun) << begun.error();

  const contracts::Partition recovered = home.stored();
  const bool applied = recovered.mappings.contains(std::string(sync_test::kSkillId));
  if (c.outcome != StopCase::Outcome::EitherWay) {
    EXPECT_EQ(applied, c.outcome == StopCase::Outcome::Applied);
  }
  const std::filesystem::path folder = home.library / sync_test::kReceivedName;
  if (applied) {
    EXPECT_EQ(recovered, home.expected_after_apply());
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.md"));
  } else {
    EXPECT_EQ(recovered,
              contracts::partition_document_new(sync_test::kIssuer, *home.context.identity));
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  EXPECT_TRUE(operations_require_settled(home.engine.store()));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ApplyCrash,
    ::testing::Values(StopCase{sync_test::kStopAfterIntent, StopCase::Outcome::NotApplied},
                      StopCase{point::kIntent, StopCase::Outcome::NotApplied},
                      StopCase{point::kStaged, StopCase::Outcome::EitherWay},
                      StopCase{point::kSwapping, StopCase::Outcome::EitherWay},
                      StopCase{point::kFreshRenamed, StopCase::Outcome::EitherWay},
                      StopCase{point::kSwapped, StopCase::Outcome::EitherWay},
                      StopCase{point::kTxnCleared, StopCase::Outcome::Applied},
                      StopCase{sync_test::kStopAfterInstall, StopCase::Outcome::Applied}),
    case_name);

}  // namespace
}  // namespace kestrom::core
