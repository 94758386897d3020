// Recovery of installs left in states a crash alone does not produce: damaged or edited
// folders, a replaced root, and the person's decision to keep the folder as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/batch.hpp"
#include "install/recovery.hpp"
#include "install/review.hpp"
#include "install/strategies.hpp"
#include "install/texts.hpp"
#include "install_fixture.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/platform/seams.hpp"
#include "tree_snapshot.hpp"

namespace kestrom::core::install_test {
namespace {

namespace text = install_texts;

class RecoveryTest : public InstallTest {
 protected:
  // Applies a review of kNew over kPrior in a child process stopped at `point`; returns the
  // operation id.
  std::string interrupt_at(std::string_view point, bool two_step = false) {
    write_tree(dest_root + "/demo", kPrior);
    std::string review_id;
    {
      Engine engine(state_dir);
      review_id = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                                dest_root, {})
                      ->review_id;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      platform::PlatformSeams seams;
      seams.exchange_unsupported = two_step;
      platform::ScopedPlatformSeams scoped(seams);
      Engine engine(state_dir);
      engine.ctx.hook = [&](std::string_view at) {
        if (at == point) ::kill(::getpid(), SIGKILL);
      };
      (void)review_apply(engine.ctx, review_id);
      ::_exit(10);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    Engine engine(state_dir);
    return operations_list(engine.state.store()).value().back().op_id;
  }

  std::string txn(const std::string& op_id) {
    return dest_root + "/" + transaction_folder_name(op_id);
  }

  const std::string prior_digest = bundle_tree_digest(make_bundle(kPrior));
  const std::string bundle_digest = bundle_tree_digest(make_bundle(kNew));
};

TEST_F(RecoveryTest, DamagedStagingBetweenRenamesRestoresPrior) {
  const auto op = interrupt_at(install_point::kMovedAside, true);
  write_file(txn(op) + "/new/SKILL.md", "damaged");
  Engine engine(state_dir);
  auto outcomes = install_recover(engine.ctx).value();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].detail, text::kOutcomeRestored);
  EXPECT_EQ(outcomes[0].to, OperationPhase::RolledBack);
  EXPECT_EQ(folder_digest(dest_root + "/demo"), prior_digest);
  EXPECT_FALSE(fs::exists(txn(op)));
}

TEST_F(RecoveryTest, BundleWithoutProvablePriorRemovesNothingAndStaysSilent) {
  const auto op = interrupt_at(install_point::kExchangeOldNamed);
  write_file(txn(op) + "/old/shared.txt", "edited while it waited");
  Engine engine(state_dir);
  auto first = install_recover(engine.ctx).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].detail, text::kBundleNoPrior);
  EXPECT_EQ(first[0].to, OperationPhase::RecoveryRequired);
  EXPECT_TRUE(fs::exists(txn(op) + "/old/shared.txt"));
  EXPECT_EQ(folder_digest(dest_root + "/demo"), bundle_digest);
  // Still undecidable: no outcome, no new event.
  auto events = [&] {
    return engine.state.store()
        .query_row(
            "SELECT COUNT(*) FROM operation_events WHERE op_ordinal = (SELECT ordinal "
            "FROM operations WHERE op_id = ?1)",
            {op})
        .value()
        ->integer(0)
        .value();
  };
  const auto before = events();
  EXPECT_TRUE(install_recover(engine.ctx).value().empty());
  EXPECT_EQ(events(), before);
  // The guard refuses new work meanwhile.
  auto refused = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("x", kNew)),
                               dest_root, std::string("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::RecoveryRequired);
  EXPECT_NE(refused.error().message().find(op), std::string::npos);
}

TEST_F(RecoveryTest, RecoveryRequiredAfterSwapIsFinishedFromItsLastPhase) {
  const auto op = interrupt_at(install_point::kSwapped);
  Engine engine(state_dir);
  InstallOperation loaded =
      operations_select(engine.state.store(), OperationFilter::Unsettled).value().front();
  operation_phase_set(engine.state.store(), loaded, OperationPhase::RecoveryRequired,
                      std::string("finishing failed"))
      .value();
  auto outcomes = install_recover(engine.ctx).value();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].from, OperationPhase::RecoveryRequired);
  EXPECT_EQ(outcomes[0].to, OperationPhase::Complete);
  EXPECT_EQ(outcomes[0].detail, text::kOutcomeForward);
  auto swapped = engine.state.store()
                     .query_row(
                         "SELECT COUNT(*) FROM operation_events WHERE op_ordinal = (SELECT "
                         "ordinal FROM operations WHERE op_id = ?1) AND phase = 'swapped'",
                         {op})
                     .value()
                     ->integer(0)
                     .value();
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(folder_digest(state_dir + "/recovery/" + op), prior_digest);
}

TEST_F(RecoveryTest, ReplacedRootAndEditedFolder) {
  const auto op = interrupt_at(install_point::kTwoStepRenamed, true);
  // The destination was edited after the bundle went in, with txn/new gone and txn/old intact:
  // the install finishes and the edits stay.
  write_file(dest_root + "/demo/mine.txt", "my edit");
  {
    Engine engine(state_dir);
    auto outcomes = install_recover(engine.ctx).value();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].detail, text::kOutcomeEdited);
    EXPECT_EQ(read_file(dest_root + "/demo/mine.txt"), "my edit");
    EXPECT_EQ(folder_digest(state_dir + "/recovery/" + op), prior_digest);
  }
  fs::remove_all(base + "/state");
  fs::remove_all(dest_root);
  fs::create_directories(dest_root);
  interrupt_at(install_point::kStaged);
  // Someone swapped the whole skills folder for another with the same path.
  fs::rename(dest_root, base + "/skills-moved");
  fs::create_directories(dest_root);
  Engine engine(state_dir);
  auto outcomes = install_recover(engine.ctx).value();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].detail,
            "recovery could not prove a state: review is stale: destination root was replaced");
  EXPECT_EQ(outcomes[0].to, OperationPhase::RecoveryRequired);
}

// The person's own folder, made where a batch was placing a skill: a private file, a private
// folder, a script, an empty folder and a nested repository.
void own_folder_write(const fs::path& folder) {
  write_file(folder / "SKILL.md", "---\nname: b\ndescription: mine\n---\nmine\n");
  write_file(folder / "private.md", "mine alone\n");
  fs::permissions(folder / "private.md", fs::perms(0600));
  write_file(folder / "keys/id", "key\n");
  fs::permissions(folder / "keys/id", fs::perms(0600));
  fs::permissions(folder / "keys", fs::perms(0700));
  write_file(folder / "run.sh", "#!/bin/sh\necho mine\n", true);
  fs::create_directories(folder / "empty");
  write_file(folder / "nested/.git/HEAD", "ref: refs/heads/main\n");
}

// A batch placing three skills fresh (two in transaction folders taken back from the trash),
// killed at each of its points: until its last commit each row says only "intent", and recovery
// finishes each skill found in place and rolls back the others, staged whole or not, and the
// start empties the trash. A folder the person made at a destination not yet renamed into is
// theirs: it stays as it is, its txn goes, and nothing is recorded for it.
TEST_F(RecoveryTest, AFreshBatchKilledAtEachPointIsFinishedOrRolledBackLeavingThePersonsFolder) {
  struct Stop {
    std::string_view point;
    bool own_folder_made;  // the person makes a folder at "b" after the kill
    std::set<std::string> installed;
  };
  namespace point = install_point;
  const Stop stops[] = {
      {point::kIntent, false, {}},
      {point::kIntent, true, {}},
      {point::kStaged, false, {}},
      {point::kStaged, true, {}},
      {point::kSwapping, false, {}},
      {point::kSwapping, true, {}},
      {point::kFreshRenamed, false, {"a"}},  // "a" renamed, the others staged
      {point::kFreshRenamed, true, {"a"}},
      {point::kSwapped, false, {"a", "b", "c"}},
      {point::kTxnCleared, false, {"a", "b", "c"}},
      {point::kComplete, false, {"a", "b", "c"}},
  };
  const std::vector<std::string> names{"a", "b", "c"};
  for (const Stop& stop : stops) {
    const std::string context =
        std::string(stop.point) + (stop.own_folder_made ? " with the person's folder" : "");
    const std::string dir = make_temp_dir(base);
    const std::string state = dir + "/state";
    const std::string skills = dir + "/skills";
    fs::create_directories(skills);
    std::vector<std::string> ids;
    std::map<std::string, std::string> digests;
    {
      Engine engine(state);
      for (const std::string& name : names) {
        std::map<std::string, std::string> files = kNew;
        files["SKILL.md"] = "---\nname: " + name + "\ndescription: new\n---\n" + name + "\n";
        auto review = review_create(
            engine.ctx, ReviewSource::skill_folder(source_folder(name, files)), skills, name);
        ASSERT_TRUE(review) << review.error().display();
        ids.push_back(review->review_id);
        digests[name] = bundle_tree_digest(make_bundle(files));
      }
    }
    // Two empty transaction folders an earlier batch left in the trash: two of the members take
    // them back as their own.
    for (const char* left :
         {"empty-left-by-an-earlier-batch-1", "empty-left-by-an-earlier-batch-2"}) {
      fs::create_directories(state + "/trash/" + left);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      Engine engine(state);
      engine.ctx.hook = [&](std::string_view at) {
        if (at == stop.point) ::kill(::getpid(), SIGKILL);
      };
      (void)review_apply_batch(engine.ctx, ids);
      ::_exit(10);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << context << ": status " << status;
    std::optional<std::vector<std::string>> own;
    if (stop.own_folder_made) {
      ASSERT_FALSE(fs::exists(skills + "/b")) << context;
      own_folder_write(skills + "/b");
      own = tree_snapshot(skills + "/b");
    }

    Engine engine(state);
    ASSERT_TRUE(install_recover(engine.ctx)) << context;
    const std::vector<OperationSummary> ops = operations_list(engine.state.store()).value();
    ASSERT_EQ(ops.size(), names.size()) << context;
    for (const auto& op : ops) {
      const std::string name = fs::path(op.destination).filename().string();
      const bool installed = stop.installed.contains(name);
      EXPECT_EQ(op.phase, installed ? OperationPhase::Complete : OperationPhase::RolledBack)
          << context << ": " << name;
      const auto recorded = engine.state.store()
                                .query_row("SELECT COUNT(*) FROM skills WHERE name = ?1", {name})
                                .value()
                                ->integer(0)
                                .value();
      EXPECT_EQ(recorded, installed ? 1 : 0) << context << ": " << name;
    }
    for (const std::string& name : names) {
      const fs::path folder = skills + "/" + name;
      if (stop.installed.contains(name)) {
        EXPECT_EQ(folder_digest(folder), digests[name]) << context << ": " << name;
      } else if (name == "b" && own) {
        EXPECT_EQ(tree_snapshot(folder), own) << context;
      } else {
        EXPECT_FALSE(fs::exists(folder)) << context << ": " << name;
      }
    }
    for (const auto& entry : fs::directory_iterator(skills)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrom-txn-"))
          << context << ": " << entry.path();
    }
    EXPECT_TRUE(install_recover(engine.ctx).value().empty()) << context;
    EXPECT_TRUE(fs::is_empty(state + "/trash")) << context;
  }
}

TEST_F(RecoveryTest, KeepCurrentSettlesAnUndecidableInstall) {
  const auto op = interrupt_at(install_point::kMovedAside, true);
  // The person put their own folder at the destination while the install waited.
  write_tree(dest_root + "/demo", {{"SKILL.md", "---\nname: demo\ndescription: mine\n---\n"}});
  Engine engine(state_dir);
  auto outcomes = install_recover(engine.ctx).value();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].detail, text::neither_version(txn(op)));

  auto wrong = recovery_keep_current(engine.ctx, op, dest_root + "/other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "nothing was changed, because " + dest_root +
                                         "/other is not the folder that is waiting for your "
                                         "decision");
  EXPECT_EQ(recovery_keep_current(engine.ctx, "nope", dest_root + "/demo").error().message(),
            "no interrupted library change nope");

  const auto mine = folder_digest(dest_root + "/demo");
  auto kept = recovery_keep_current(engine.ctx, op, dest_root + "/demo");
  ASSERT_TRUE(kept) << kept.error().display();
  ASSERT_EQ(kept->size(), 1u);
  const std::string saved = state_dir + "/recovery/" + op;
  EXPECT_EQ((*kept)[0].from, txn(op));
  EXPECT_EQ((*kept)[0].to, saved);
  EXPECT_EQ(folder_digest(dest_root + "/demo"), mine);
  EXPECT_EQ(folder_digest(saved + "/old"), prior_digest);
  auto ops = operations_list(engine.state.store()).value();
  EXPECT_EQ(ops.back().phase, OperationPhase::RolledBack);
  EXPECT_EQ(ops.back().detail, text::outcome_text_nothing_installed(saved));
}

}  // namespace
}  // namespace kestrom::core::install_test

namespace kestrom::core::install_test {
namespace {

// A journal whose undo stopped at a rename whose two ends are both taken: keeping the current
// state puts the entry at `from` aside in the journal's kept folder.
TEST_F(RecoveryTest, KeepCurrentOfAJournalPutsTheOtherCopyAside) {
  Engine engine(state_dir);
  const std::string from = base + "/sources/moved";
  const std::string to = base + "/sources/target";
  write_tree(from, {{"a.txt", "from"}});
  write_tree(to, {{"a.txt", "to"}});
  std::string id;
  {
    auto journal = journal_begin(engine.state, "Move skill").value();
    id = journal.record.id;
    journal_push_step(engine.state, journal, step::Rename{from, to, std::nullopt}).value();
    journal.record.refused = fs::path(from);
    journal_store_document(engine.state, journal.record).value();
  }
  auto other = recovery_keep_current(engine.ctx, id, to);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "recovery did not stop at " + to + "; run recovery first and keep the path it names");

  auto kept = recovery_keep_current(engine.ctx, id, from);
  ASSERT_TRUE(kept) << kept.error().display();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].from, from);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(fs::path((*kept)[0].to) / "a.txt"), "from");
  EXPECT_EQ(read_file(to + "/a.txt"), "to");
}

// A journal whose undo stopped at a rewritten file: keeping the current state first proves the
// journal's backup of the old bytes. The backup is read through the platform's capped read that
// follows no link: a planted link and an oversized file are refused, and nothing changes.
TEST_F(RecoveryTest, KeepCurrentRefusesAPlantedOrOversizedJournalBackup) {
  Engine engine(state_dir);
  const std::string path = base + "/sources/settings.json";
  write_file(path, "edited since");
  std::string id;
  fs::path backup;
  {
    auto journal = journal_begin(engine.state, "Edit settings").value();
    id = journal.record.id;
    const fs::path folder = journal_folder_path(engine.state, id);
    backup = folder / "b0";
    write_file(backup, "old");
    journal_push_step(engine.state, journal,
                      step::WriteFile{path, std::string("b0"), contracts::sha256_hex("old"),
                                      contracts::sha256_hex("new")})
        .value();
    journal.record.refused = fs::path(path);
    journal_store_document(engine.state, journal.record).value();
  }
  struct Plant {
    const char* what;
    std::function<void()> plant;
    std::string_view message_part;
  };
  const std::string elsewhere = base + "/elsewhere";
  const Plant plants[] = {
      {"a link to a file holding the recorded bytes",
       [&] {
         write_file(elsewhere, "old");
         fs::remove(backup);
         fs::create_symlink(elsewhere, backup);
       },
       "journal backup: "},
      {"a 300 MiB file",
       [&] {
         fs::remove(backup);
         write_file(backup, "");
         fs::resize_file(backup, 300ull << 20);
       },
       "exceeds its size limit"},
  };
  for (const auto& p : plants) {
    p.plant();
    auto kept = recovery_keep_current(engine.ctx, id, path);
    ASSERT_FALSE(kept) << p.what;
    EXPECT_EQ(kept.error().kind(), LibraryErrorKind::Internal) << p.what;
    EXPECT_NE(kept.error().message().find(p.message_part), std::string::npos)
        << p.what << ": " << kept.error().message();
    EXPECT_EQ(read_file(path), "edited since") << p.what;
    auto stored = journals_list(engine.state).value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_FALSE(stored[0].resolving) << p.what;
  }
}

}  // namespace
}  // namespace kestrom::core::install_test
