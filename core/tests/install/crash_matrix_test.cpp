// A child process applying a review is killed at every durable point of each strategy; a new
// process then runs recovery. The destination must hold exactly the prior version or the new
// bundle, the other version must be kept, and the outcome must say which.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/recovery.hpp"
#include "install/review.hpp"
#include "install/strategies.hpp"
#include "install/texts.hpp"
#include "install_fixture.hpp"
#include "kestrom/platform/seams.hpp"

namespace kestrom::core::install_test {
namespace {

namespace point = install_point;
namespace text = install_texts;

struct CrashCase {
  Strategy strategy;
  std::string_view point;
  int occurrence;  // which time the point is reached
  std::string_view outcome;
  bool bundle_in_place;  // else the prior version (or nothing, for a fresh install)
};

std::string case_name(const ::testing::TestParamInfo<CrashCase>& info) {
  std::string name = std::string(kStrategyNames[static_cast<int>(info.param.strategy)]) + "_" +
                     std::string(info.param.point) + "_" + std::to_string(info.param.occurrence);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class CrashMatrixTest : public InstallTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashMatrixTest, RecoverySettlesFromTreeDigests) {
  const CrashCase& c = GetParam();
  const bool has_prior = c.strategy != Strategy::Fresh;
  const std::string destination = dest_root + "/demo";
  if (has_prior) write_tree(destination, kPrior);
  const std::string prior_digest = bundle_tree_digest(make_bundle(kPrior));
  const std::string bundle_digest = bundle_tree_digest(make_bundle(kNew));
  std::string review_id;
  {
    Engine engine(state_dir);
    auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                                dest_root, {});
    ASSERT_TRUE(review) << review.error().display();
    review_id = review->review_id;
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    strategy_seams_install(c.strategy);
    Engine engine(state_dir);
    int seen = 0;
    engine.ctx.hook = [&](std::string_view at) {
      if (at == c.point && ++seen == c.occurrence) ::kill(::getpid(), SIGKILL);
    };
    auto applied = review_apply(engine.ctx, review_id);
    ::_exit(applied ? 10 : 11);  // the point was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child was not stopped at " << c.point << " (status " << status << ")";

  Engine engine(state_dir);
  auto outcomes = install_recover(engine.ctx);
  ASSERT_TRUE(outcomes) << outcomes.error().display();
  ASSERT_EQ(outcomes->size(), 1u);
  const auto& outcome = outcomes->front();
  EXPECT_EQ(outcome.detail, c.outcome);
  EXPECT_TRUE(phase_is_settled(outcome.to)) << phase_text(outcome.to);
  EXPECT_TRUE(operations_select(engine.state.store(), OperationFilter::Unsettled)->empty());

  const auto now = folder_digest(destination);
  if (c.bundle_in_place) {
    EXPECT_EQ(now, bundle_digest);
    if (has_prior) {
      // Not a byte of the prior version is lost: it lies where the retained row says.
      auto row = engine.state.store()
                     .query_row("SELECT location, digest FROM retained WHERE op_id = ?1",
                                {outcome.operation_id})
                     .value();
      ASSERT_TRUE(row);
      EXPECT_EQ(folder_digest(row->text(0).value()), prior_digest);
      EXPECT_EQ(row->text(1).value(), prior_digest);
    }
    EXPECT_EQ(engine.state.store()
                  .query_row("SELECT state FROM reviews WHERE review_id = ?1", {review_id})
                  .value()
                  ->text(0)
                  .value(),
              "applied");
  } else {
    EXPECT_EQ(now, has_prior ? std::optional<std::string>(prior_digest) : std::nullopt);
    EXPECT_FALSE(fs::exists(dest_root + "/" + transaction_folder_name(outcome.operation_id)));
  }
}

const CrashCase kCases[] = {
    {Strategy::Fresh, point::kIntent, 1, text::kOutcomeUntouched, false},
    {Strategy::Fresh, point::kStaged, 1, text::kOutcomeUntouched, false},
    {Strategy::Fresh, point::kSwapping, 1, text::kOutcomeFinishedRename, true},
    {Strategy::Fresh, point::kStrategy, 1, text::kOutcomeFinishedRename, true},
    {Strategy::Fresh, point::kFreshRenamed, 1, text::kOutcomeForward, true},
    {Strategy::Fresh, point::kSwapped, 1, text::kOutcomeForward, true},
    {Strategy::Fresh, point::kRetained, 1, text::kOutcomeCleanup, true},
    {Strategy::Fresh, point::kTxnCleared, 1, text::kOutcomeCleanup, true},

    {Strategy::Exchange, point::kIntent, 1, text::kOutcomeUntouched, false},
    {Strategy::Exchange, point::kStaged, 1, text::kOutcomeUntouched, false},
    {Strategy::Exchange, point::kSwapping, 1, text::kOutcomeUntouched, false},
    {Strategy::Exchange, point::kStrategy, 1, text::kOutcomeUntouched, false},
    {Strategy::Exchange, point::kExchanged, 1, text::kOutcomeForward, true},
    {Strategy::Exchange, point::kExchangeOldNamed, 1, text::kOutcomeForward, true},
    {Strategy::Exchange, point::kSwapped, 1, text::kOutcomeForward, true},
    {Strategy::Exchange, point::kPriorMoved, 1, text::kOutcomeForward, true},
    {Strategy::Exchange, point::kRetained, 1, text::kOutcomeCleanup, true},
    {Strategy::Exchange, point::kTxnCleared, 1, text::kOutcomeCleanup, true},

    {Strategy::TwoStep, point::kStrategy, 1, text::kOutcomeUntouched, false},
    {Strategy::TwoStep, point::kStrategy, 2, text::kOutcomeUntouched, false},
    {Strategy::TwoStep, point::kMovedAside, 1, text::kOutcomeFinishedRename, true},
    {Strategy::TwoStep, point::kTwoStepRenamed, 1, text::kOutcomeForward, true},
    {Strategy::TwoStep, point::kSwapped, 1, text::kOutcomeForward, true},
    {Strategy::TwoStep, point::kPriorMoved, 1, text::kOutcomeForward, true},
    {Strategy::TwoStep, point::kRetained, 1, text::kOutcomeCleanup, true},

    {Strategy::PerFile, point::kStrategy, 3, text::kOutcomeUntouched, false},
    {Strategy::PerFile, point::kPriorCopied, 1, text::kOutcomeUntouched, false},
    {Strategy::PerFile, point::kStrategy, 4, text::kOutcomeUntouched, false},
    {Strategy::PerFile, point::kFileReplaced, 1, text::kOutcomeResumedPerFile, true},
    {Strategy::PerFile, point::kFileReplaced, 2, text::kOutcomeResumedPerFile, true},
    {Strategy::PerFile, point::kPerFileWritten, 1, text::kOutcomeForward, true},
    {Strategy::PerFile, point::kSwapped, 1, text::kOutcomeForward, true},
    {Strategy::PerFile, point::kPriorMoved, 1, text::kOutcomeForward, true},
    {Strategy::PerFile, point::kRetained, 1, text::kOutcomeCleanup, true},
};

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashMatrixTest, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace kestrom::core::install_test
