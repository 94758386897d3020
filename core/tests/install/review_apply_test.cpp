// Reviews and their apply against real folders and a real state database.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "install/batch.hpp"
#include "install/finish.hpp"
#include "install/recovery.hpp"
#include "install/review.hpp"
#include "install/strategies.hpp"
#include "install/texts.hpp"
#include "install_fixture.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/platform/seams.hpp"
#include "small_disk.hpp"
#include "sqlite_counting_vfs.hpp"
#include "tree_snapshot.hpp"

namespace kestrom::core::install_test {
namespace {

const bool kFlushesCounted = test_support::sqlite_counting_vfs_install();

std::vector<std::string> event_details(StateStore& store, const std::string& op_id) {
  std::vector<std::string> out;
  auto rows = store.query_rows(
      "SELECT phase, detail FROM operation_events WHERE op_ordinal = (SELECT ordinal FROM "
      "operations WHERE op_id = ?1) ORDER BY seq",
      {op_id});
  for (const auto& row : rows.value()) {
    auto detail = row.optional_text(1).value();
    out.push_back(row.text(0).value() + (detail ? "|" + *detail : ""));
  }
  return out;
}

std::int64_t count(StateStore& store, std::string_view table) {
  return store.query_row("SELECT COUNT(*) FROM " + std::string(table)).value()->integer(0).value();
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class ReviewApplyTest : public InstallTest {};

// A batch applies each review as a single apply would, with the same records and outcomes: a
// fresh folder, a replacement whose prior version (a private file among it) is kept, a review
// refused before anything is recorded, and one whose destination is made while the batch is
// staged, which is rolled back alone.
TEST_F(ReviewApplyTest, ABatchAppliesEachReviewAsASingleApplyWould) {
  Engine engine(state_dir);
  auto first = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kPrior)),
                             dest_root, {});
  ASSERT_TRUE(first && review_apply(engine.ctx, first->review_id));
  write_file(dest_root + "/demo/private.md", "mine\n");
  fs::permissions(dest_root + "/demo/private.md", fs::perms(0600));
  const auto prior_digest = folder_digest(dest_root + "/demo");

  auto replace = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                               dest_root, {});
  auto fresh = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("fresh", kNew)),
                             dest_root, {});
  auto changed = review_create(
      engine.ctx, ReviewSource::skill_folder(source_folder("changed", kPrior)), dest_root, {});
  ASSERT_TRUE(replace && fresh && changed);
  // Made once every member is staged, after its review saw no folder there.
  engine.ctx.hook = [&](std::string_view point) {
    if (point == install_point::kStaged) write_tree(dest_root + "/changed", kNew);
  };

  const std::vector<std::string> ids{replace->review_id, fresh->review_id, "no-such-review",
                                     changed->review_id};
  auto outcomes = review_apply_batch(engine.ctx, ids);
  ASSERT_TRUE(outcomes) << outcomes.error().display();
  ASSERT_EQ(outcomes->size(), 4u);
  const auto& replaced = (*outcomes)[0];
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(folder_digest(dest_root + "/demo"), bundle_tree_digest(make_bundle(kNew)));
  ASSERT_TRUE(replaced->location);
  EXPECT_EQ(folder_digest(*replaced->location), prior_digest);
  EXPECT_EQ(fs::status(*replaced->location + "/private.md").permissions(), fs::perms(0600));
  const auto& placed = (*outcomes)[1];
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_FALSE(placed->location);
  EXPECT_EQ(folder_digest(dest_root + "/fresh"), bundle_tree_digest(make_bundle(kNew)));
  EXPECT_EQ(event_details(engine.state.store(), replaced->op_id),
            (std::vector<std::string>{"intent", "staged", "swapping", "swapping|strategy exchange",
                                      "swapped", "retained", "complete"}));
  // A member with no prior version goes from its "intent", which names its strategy, to its last
  // commit.
  EXPECT_EQ(event_details(engine.state.store(), placed->op_id),
            (std::vector<std::string>{"intent", "swapped", "retained", "complete"}));
  const auto strategy_of = [&](const std::string& op_id) {
    return engine.state.store()
        .query_row("SELECT strategy FROM operations WHERE op_id = ?1", {op_id})
        .value()
        ->text(0)
        .value();
  };
  EXPECT_EQ(strategy_of(replaced->op_id), "exchange");
  EXPECT_EQ(strategy_of(placed->op_id), "fresh");
  ASSERT_FALSE((*outcomes)[2]);
  EXPECT_EQ((*outcomes)[2].error().display(),
            review_apply(engine.ctx, "no-such-review").error().display());
  ASSERT_FALSE((*outcomes)[3]);
  EXPECT_EQ((*outcomes)[3].error().message(), install_texts::kChangedAfterReview);
  EXPECT_EQ(folder_digest(dest_root + "/changed"), bundle_tree_digest(make_bundle(kNew)));
  auto changed_op = engine.state.store().query_row(
      "SELECT op_id FROM operations WHERE review_id = ?1", {changed->review_id});
  ASSERT_TRUE(changed_op && *changed_op);
  EXPECT_EQ(event_details(engine.state.store(), (*changed_op)->text(0).value()),
            (std::vector<std::string>{"intent", "rolled_back|destination changed before apply"}));

  EXPECT_TRUE(operations_require_settled(engine.state.store()));
  for (const auto& entry : fs::directory_iterator(dest_root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrom-txn-")) << entry.path();
  }
  auto states = engine.state.store().query_rows(
      "SELECT state FROM reviews WHERE review_id IN (?1, ?2, ?3) ORDER BY state",
      {replace->review_id, fresh->review_id, changed->review_id});
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ((*states)[0].text(0).value(), "applied");
  EXPECT_EQ((*states)[1].text(0).value(), "applied");
  EXPECT_EQ((*states)[2].text(0).value(), "open");
}

// A batch leaves each fresh member's transaction folder, emptied, in the trash, and the next
// batch takes those folders back as its own (the same inodes under new names) instead of making
// new ones; whatever else the trash held is emptied beside it: a file with the name such a folder
// has, a folder an earlier install left, and the empty folders it has no member for.
TEST_F(ReviewApplyTest, ABatchTakesBackTheEmptyTransactionFoldersOfTheLastOne) {
  Engine engine(state_dir);
  const std::string trash = state_dir + "/trash";
  const auto apply_fresh = [&](const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    for (const std::string& name : names) {
      auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder(name, kNew)),
                                  dest_root, {});
      EXPECT_TRUE(review) << review.error().display();
      if (review) ids.push_back(review->review_id);
    }
    auto outcomes = review_apply_batch(engine.ctx, ids);
    ASSERT_TRUE(outcomes) << outcomes.error().display();
    for (const auto& outcome : *outcomes) EXPECT_TRUE(outcome) << outcome.error().display();
  };
  // The trash's entries: name, and the inode of each empty folder.
  const auto trash_entries = [&] {
    std::map<std::string, std::optional<ino_t>> entries;
    for (const auto& entry : fs::directory_iterator(trash)) {
      const bool empty_folder = entry.is_directory() && fs::is_empty(entry.path());
      entries[entry.path().filename().string()] =
          empty_folder ? std::optional<ino_t>(inode_of(entry.path().string())) : std::nullopt;
    }
    return entries;
  };

  apply_fresh({"one", "two", "three"});
  const auto first = trash_entries();
  ASSERT_EQ(first.size(), 3u);
  std::set<ino_t> first_inodes;
  for (const auto& [name, inode] : first) {
    EXPECT_TRUE(name.starts_with("empty-")) << name;
    ASSERT_TRUE(inode) << name;
    first_inodes.insert(*inode);
  }
  write_file(trash + "/empty-a-file", "not a folder\n");
  write_file(trash + "/left-by-an-earlier-install/kept.md", "left by a crash\n");

  apply_fresh({"four", "five"});
  const auto second = trash_entries();
  ASSERT_EQ(second.size(), 2u);
  for (const auto& [name, inode] : second) {
    EXPECT_FALSE(first.count(name)) << name;
    ASSERT_TRUE(inode) << name;
    EXPECT_TRUE(first_inodes.count(*inode)) << name;
  }
  for (const char* name : {"one", "two", "three", "four", "five"}) {
    EXPECT_EQ(folder_digest(dest_root + "/" + name), bundle_tree_digest(make_bundle(kNew)));
  }
}

// A batch given trees written ahead takes each in whole as the staging folder of a fresh member
// of its bundle: the installed files are the tree's own (their inodes), one tree serves one
// member (a second member of that bundle writes its files), a member whose tree is gone by then
// writes its files as any other, and none is left in the trash. No
// batch's emptying of the trash takes a tree meanwhile (here the batch's own, begun before the
// trees are taken); a tree no batch took goes to the trash proper with its holder, and one a crash
// left is removed by a start.
TEST_F(ReviewApplyTest, ABatchTakesInTheTreesWrittenAheadAndLeavesNoneBehind) {
  Engine engine(state_dir);
  const std::string trash = state_dir + "/trash";
  const auto ahead_in_trash = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(trash)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("ahead-")) names.push_back(name);
    }
    return names;
  };
  const std::map<std::string, std::map<std::string, std::string>> sources{
      {"one", kNew}, {"two", kNew}, {"three", kPrior}};
  std::vector<std::string> ids;
  for (const auto& [name, files] : sources) {
    auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder(name, files)),
                                dest_root, {});
    ASSERT_TRUE(review) << review.error().display();
    ids.push_back(review->review_id);
  }
  const contracts::Bundle fresh = make_bundle(kNew);
  const contracts::Bundle prior = make_bundle(kPrior);
  InstallTreesAhead trees(*engine.session);
  const contracts::Bundle* const written[] = {&fresh, &prior};
  trees.write(written);
  std::map<std::string, ino_t> tree_inodes;  // the SKILL.md of each tree, by its text
  for (const std::string& name : ahead_in_trash()) {
    const std::string skill_md = trash + "/" + name + "/new/SKILL.md";
    EXPECT_EQ(fs::status(trash + "/" + name).permissions(), fs::perms::owner_all) << name;
    const std::string text = read_file(skill_md);
    tree_inodes[text] = inode_of(skill_md);
    if (text == kPrior.at("SKILL.md")) fs::remove_all(trash + "/" + name);
  }
  ASSERT_EQ(tree_inodes.size(), 2u);

  BatchCommits commits;
  commits.trees_ahead = &trees;
  auto outcomes = review_apply_batch(engine.ctx, ids, commits);
  ASSERT_TRUE(outcomes) << outcomes.error().display();
  for (const auto& outcome : *outcomes) ASSERT_TRUE(outcome) << outcome.error().display();
  for (const auto& [name, files] : sources) {
    EXPECT_EQ(folder_digest(dest_root + "/" + name), bundle_tree_digest(make_bundle(files)));
    for (const auto& [path, bytes] : files) {
      EXPECT_EQ(read_file(dest_root + "/" + name + "/" + path), bytes) << name << " " << path;
    }
  }
  // "one" and "two" hold the same bundle: one of them took its tree, the other wrote its own.
  const ino_t fresh_tree = tree_inodes.at(kNew.at("SKILL.md"));
  EXPECT_NE(inode_of(dest_root + "/one/SKILL.md") == fresh_tree,
            inode_of(dest_root + "/two/SKILL.md") == fresh_tree);
  EXPECT_TRUE(ahead_in_trash().empty());
  EXPECT_TRUE(operations_require_settled(engine.state.store()));

  {
    InstallTreesAhead unused(*engine.session);
    unused.write(written);
    EXPECT_EQ(ahead_in_trash().size(), 2u);
  }
  EXPECT_TRUE(ahead_in_trash().empty());
  fs::create_directories(trash + "/ahead-left-by-a-crash/new");
  write_file(trash + "/ahead-left-by-a-crash/new/SKILL.md", kNew.at("SKILL.md"));
  auto again = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("four", kNew)),
                             dest_root, {});
  ASSERT_TRUE(again) << again.error().display();
  const std::vector<std::string> four{again->review_id};
  ASSERT_TRUE(review_apply_batch(engine.ctx, four));
  EXPECT_EQ(ahead_in_trash(), std::vector<std::string>{"ahead-left-by-a-crash"});
  ASSERT_TRUE(install_recover(engine.ctx));
  EXPECT_TRUE(ahead_in_trash().empty());
}

// A batch given a review's bundle in memory stages its bytes, and the staged digest still proves
// them: the snapshot's numbered files are not read (one is gone here). A bundle in memory whose
// manifest is not the review's is passed over, and that review is staged from its snapshot.
TEST_F(ReviewApplyTest, ABatchStagesABundleInMemoryOnlyWhenItIsTheReviewedOne) {
  Engine engine(state_dir);
  auto held = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("held", kNew)),
                            dest_root, {});
  auto other = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("other", kPrior)),
                             dest_root, {});
  ASSERT_TRUE(held && other);
  fs::remove(state_dir + "/snapshots/" + held->bundle_hash + "/0");
  const contracts::Bundle in_memory = make_bundle(kNew);
  BatchCommits commits;
  commits.bundle_in_memory = [&](std::size_t) { return &in_memory; };
  const std::vector<std::string> ids{held->review_id, other->review_id};
  auto outcomes = review_apply_batch(engine.ctx, ids, commits);
  ASSERT_TRUE(outcomes) << outcomes.error().display();
  for (const auto& outcome : *outcomes) ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(folder_digest(dest_root + "/held"), bundle_tree_digest(make_bundle(kNew)));
  EXPECT_EQ(folder_digest(dest_root + "/other"), bundle_tree_digest(make_bundle(kPrior)));
  for (const auto& [path, bytes] : kPrior)
    EXPECT_EQ(read_file(dest_root + "/other/" + path), bytes);
  // Written with the mode a copy gives.
  EXPECT_EQ(fs::status(dest_root + "/held/SKILL.md").permissions(),
            fs::status(dest_root + "/other/SKILL.md").permissions());
  EXPECT_TRUE(operations_require_settled(engine.state.store()));
}

// A batch asked to leave its last commit to the caller's next flush stores the same records
// without waiting for the disk at that commit, whether they were written ahead or once the
// renames were done (a member refused its rename drops the ones written ahead), and every later
// commit waits for the disk again; unasked, that commit waits as before.
TEST_F(ReviewApplyTest, ABatchLeavesItsLastCommitUnflushedOnlyWhenAsked) {
  ASSERT_TRUE(kFlushesCounted);
  int round = 0;
  for (const bool asked : {false, true}) {
    for (const bool one_refused : {false, true}) {
      SCOPED_TRACE(std::to_string(asked) + " " + std::to_string(one_refused));
      fs::remove_all(dest_root);
      fs::create_directories(dest_root);
      Engine engine(state_dir + std::to_string(round++));
      const std::vector<std::string> names{"one", "two", "three"};
      std::vector<std::string> ids;
      for (const std::string& name : names) {
        auto review = review_create(
            engine.ctx, ReviewSource::skill_folder(source_folder(name, kNew)), dest_root, {});
        ASSERT_TRUE(review) << review.error().display();
        ids.push_back(review->review_id);
      }
      std::uint64_t before_commit = 0;
      std::uint64_t after_commit = 0;
      engine.ctx.hook = [&](std::string_view point) {
        if (point == install_point::kTxnCleared)
          before_commit = test_support::sqlite_flushes_so_far();
        if (point == install_point::kComplete) after_commit = test_support::sqlite_flushes_so_far();
      };
      platform::PlatformSeams seams;
      seams.sleeper = [](std::chrono::milliseconds) {};
      seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
        if (one_refused && op == "rename" && path.ends_with("/new -> two")) return EBUSY;
        return std::nullopt;
      };
      platform::ScopedPlatformSeams scoped(seams);
      BatchCommits commits;
      commits.complete_losable_in_power_cut = asked;
      auto outcomes = review_apply_batch(engine.ctx, ids, commits);
      ASSERT_TRUE(outcomes) << outcomes.error().display();
      ASSERT_GT(after_commit, 0U);
      if (asked) {
        EXPECT_EQ(after_commit - before_commit, 0U);
      } else {
        EXPECT_GE(after_commit - before_commit, 1U);
      }
      StateStore& store = engine.state.store();
      EXPECT_EQ((*store.query_row("PRAGMA synchronous"))->integer(0).value(), 2);
      const std::uint64_t later = test_support::sqlite_flushes_so_far();
      ASSERT_TRUE(store.execute("INSERT INTO settings VALUES ('after', '1', 0)"));
      EXPECT_GE(test_support::sqlite_flushes_so_far() - later, 1U);
      for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const bool placed = !one_refused || names[i] != "two";
        EXPECT_EQ((*outcomes)[i].has_value(), placed);
        auto op = store.query_row("SELECT op_id FROM operations WHERE review_id = ?1", {ids[i]});
        ASSERT_TRUE(op && *op);
        const std::vector<std::string> events = event_details(store, (*op)->text(0).value());
        ASSERT_FALSE(events.empty());
        if (placed) {
          EXPECT_EQ(events.back(), "complete");
          EXPECT_EQ(folder_digest(dest_root + "/" + names[i]),
                    bundle_tree_digest(make_bundle(kNew)));
        } else {
          EXPECT_TRUE(events.back().starts_with("rolled_back|")) << events.back();
        }
      }
      EXPECT_TRUE(operations_require_settled(store));
    }
  }
}

// A folder placed by a batch is recorded with the identities its staged tree's digest read, and
// they are the installed folder's and files' own, as a stat of each after the rename finds them.
TEST_F(ReviewApplyTest, ABatchRecordsTheIdentitiesTheInstalledFilesHave) {
  Engine engine(state_dir);
  auto fresh = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("fresh", kNew)),
                             dest_root, {});
  ASSERT_TRUE(fresh) << fresh.error().display();
  const std::vector<std::string> ids{fresh->review_id};
  auto outcomes = review_apply_batch(engine.ctx, ids);
  ASSERT_TRUE(outcomes && (*outcomes)[0]) << (outcomes ? (*outcomes)[0].error().display() : "");

  const auto root = platform::root_open(dest_root).value();
  const auto identity_of = [&](const std::string& path) {
    const auto found = platform::entry_identity(root, path).value();
    return found ? platform::file_identity_format(*found) : std::string("absent");
  };
  StateStore& store = engine.state.store();
  auto folder = store.query_row("SELECT identity FROM skills WHERE name = 'fresh'");
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->text(0).value(), identity_of("fresh"));
  auto files = store.query_rows(
      "SELECT f.path, f.identity FROM skill_files f JOIN skills s ON s.local_id = f.local_id "
      "WHERE s.name = 'fresh' ORDER BY f.path");
  ASSERT_TRUE(files);
  std::vector<std::string> paths;
  for (const auto& row : *files) {
    const std::string path = row.text(0).value();
    paths.push_back(path);
    EXPECT_EQ(row.text(1).value(), identity_of("fresh/" + path)) << path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "notes/new.txt", "shared.txt"}));
}

// A batch whose members all go in fresh writes their last records while its staging flush waits,
// uncommitted, and keeps them only for the members renamed into place: with every member placed,
// with one refused once staged (its destination made meanwhile) and with one whose rename is
// refused as in use, each placed member ends with the records a single apply writes and each
// other one rolled back, nothing left open.
TEST_F(ReviewApplyTest, ABatchPlacedFreshKeepsItsRecordsWrittenAheadOnlyForThePlacedMembers) {
  enum class Failing { None, ChangedOnceStaged, RenameInUse };
  for (const Failing failing : {Failing::None, Failing::ChangedOnceStaged, Failing::RenameInUse}) {
    SCOPED_TRACE(static_cast<int>(failing));
    fs::remove_all(dest_root);
    fs::create_directories(dest_root);
    Engine engine(state_dir + std::to_string(static_cast<int>(failing)));
    const std::vector<std::string> names{"one", "two", "three"};
    std::vector<std::string> ids;
    for (const std::string& name : names) {
      auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder(name, kNew)),
                                  dest_root, {});
      ASSERT_TRUE(review) << review.error().display();
      ids.push_back(review->review_id);
    }
    bool written_ahead = false;
    engine.ctx.hook = [&](std::string_view point) {
      if (point != install_point::kStaged) return;
      written_ahead = engine.state.store().in_transaction();
      if (failing == Failing::ChangedOnceStaged) write_tree(dest_root + "/two", kPrior);
    };
    platform::PlatformSeams seams;
    seams.sleeper = [](std::chrono::milliseconds) {};
    seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
      if (failing == Failing::RenameInUse && op == "rename" && path.ends_with("/new -> two")) {
        return EBUSY;
      }
      return std::nullopt;
    };
    platform::ScopedPlatformSeams scoped(seams);
    auto outcomes = review_apply_batch(engine.ctx, ids);
    ASSERT_TRUE(outcomes) << outcomes.error().display();
    EXPECT_TRUE(written_ahead);
    StateStore& store = engine.state.store();
    EXPECT_FALSE(store.in_transaction());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const auto& outcome = (*outcomes)[i];
      const bool placed = failing == Failing::None || names[i] != "two";
      auto op = store.query_row("SELECT op_id FROM operations WHERE review_id = ?1", {ids[i]});
      ASSERT_TRUE(op && *op);
      const std::vector<std::string> events = event_details(store, (*op)->text(0).value());
      auto review_state =
          store.query_row("SELECT state FROM reviews WHERE review_id = ?1", {ids[i]}).value();
      auto skill = store.query_row("SELECT COUNT(*) FROM skills WHERE name = ?1", {names[i]});
      if (placed) {
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(events, (std::vector<std::string>{"intent", "swapped", "retained", "complete"}));
        EXPECT_EQ(review_state->text(0).value(), "applied");
        EXPECT_EQ(folder_digest(dest_root + "/" + names[i]), bundle_tree_digest(make_bundle(kNew)));
        EXPECT_EQ(skill.value()->integer(0).value(), 1);
      } else {
        EXPECT_FALSE(outcome);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[1].starts_with("rolled_back|")) << events[1];
        EXPECT_EQ(review_state->text(0).value(), "open");
      }
    }
    EXPECT_TRUE(operations_require_settled(store));
    for (const auto& entry : fs::directory_iterator(dest_root)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrom-txn-")) << entry.path();
    }
  }
}

// A batch's staged files, many of them, are made durable by one flush of the file system: that
// flush failing stops the batch before "staged", as a failed fsync does; nothing reaches the
// destination, and the next batch rolls the member back and applies the review.
// An apply into a folder whose disk is read-only, then full, is rolled back and says, of that
// whole folder, what to do, as the person's fault to mend, leaving nothing in it; once the disk
// takes writes a new review of the same skill applies.
TEST_F(ReviewApplyTest, AnApplyOntoAFullOrReadOnlyDiskNamesTheFolderAndLeavesNothing) {
  Engine engine(state_dir);
  tests::SmallDisk disk(dest_root + "/disk", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  const std::string root = disk.folder().string();
  std::map<std::string, std::string> files = kNew;
  files["reference/large.md"] = std::string(300000, 'l');
  const std::string source = source_folder("skill", files);
  using Refusing = tests::SmallDisk::Refusing;
  struct Case {
    Refusing how;
    std::string said;
  };
  for (const Case& c :
       {Case{Refusing::ReadOnly, root + " is on a disk mounted read-only, so nothing was "
                                        "installed there ("},
        Case{Refusing::Full, "The disk that holds " + root +
                                 " is full, so nothing was installed "
                                 "there ("}}) {
    SCOPED_TRACE(c.said);
    auto review = review_create(engine.ctx, ReviewSource::skill_folder(source), root, {});
    ASSERT_TRUE(review) << review.error().display();
    ASSERT_TRUE(disk.refuse(c.how));
    auto refused = review_apply(engine.ctx, review->review_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Input) << refused.error().display();
    EXPECT_TRUE(refused.error().message().starts_with(c.said)) << refused.error().display();
    for (const auto& entry : fs::directory_iterator(root)) {
      EXPECT_EQ(entry.path(), disk.filler()) << entry.path();
    }
  }
  disk.free();
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(source), root, {});
  ASSERT_TRUE(review) << review.error().display();
  auto applied = review_apply(engine.ctx, review->review_id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(folder_digest(root + "/skill"), bundle_tree_digest(make_bundle(files)));
}

TEST_F(ReviewApplyTest, FailedFileSystemFlushStopsTheBatchBeforeStaged) {
  Engine engine(state_dir);
  std::map<std::string, std::string> files = kNew;
  for (int i = 0; i < 150; ++i) files["part/" + std::to_string(i) + ".md"] = "part\n";
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("many", files)),
                              dest_root, {});
  ASSERT_TRUE(review) << review.error().display();
  const std::string root_path = platform::root_open(dest_root).value().path();
  const std::vector<std::string> ids{review->review_id};
  {
    platform::PlatformSeams seams;
    seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
      if (op == "flush" && path == root_path) return EIO;
      return std::nullopt;
    };
    platform::ScopedPlatformSeams scoped(seams);
    auto stopped = review_apply_batch(engine.ctx, ids);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              "flush " + root_path + ": Input/output error (os error 5)");
  }
  EXPECT_FALSE(fs::exists(dest_root + "/many"));
  auto ops = operations_list(engine.state.store()).value();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].phase, OperationPhase::Intent);

  auto applied = review_apply_batch(engine.ctx, ids);
  ASSERT_TRUE(applied && (*applied)[0]) << (applied ? (*applied)[0].error().display() : "");
  EXPECT_EQ(folder_digest(dest_root + "/many"), bundle_tree_digest(make_bundle(files)));
  EXPECT_EQ(operations_list(engine.state.store()).value().size(), 2u);
  EXPECT_EQ(event_details(engine.state.store(), ops[0].op_id).back().rfind("rolled_back", 0), 0u);
}

// A large batch is staged in chunks, each chunk's flush of the file system waiting while the next
// chunk is staged. No member is renamed into place before the flushes of every chunk have
// succeeded; a chunk's flush failing stops the batch with nothing renamed, the chunks staged after
// it (during that flush) included, and the next batch rolls every member back and places it whole.
TEST_F(ReviewApplyTest, AChunkedBatchRenamesOnlyAfterEveryChunkFlushSucceeded) {
  struct Case {
    const char* name;
    int failing_flush;  // which flush of the file system fails, counted from 1; 0: none
  };
  const Case cases[] = {{"every flush succeeds", 0},
                        {"the first chunk's flush fails", 1},
                        {"the last chunk's flush fails", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dest_root + "/" + std::to_string(c.failing_flush);
    fs::create_directories(root);
    Engine engine(state_dir + "/" + std::to_string(c.failing_flush));
    std::map<std::string, std::string> files = kNew;
    for (int i = 0; i < 40; ++i) files["part/" + std::to_string(i) + ".md"] = "part\n";
    std::vector<std::string> names;
    std::vector<std::string> ids;
    for (int m = 0; m < 4; ++m) {
      names.push_back("chunked" + std::to_string(m));
      auto review = review_create(
          engine.ctx, ReviewSource::skill_folder(source_folder(names.back(), files)), root, {});
      ASSERT_TRUE(review) << review.error().display();
      ids.push_back(review->review_id);
    }
    const std::string root_path = platform::root_open(root).value().path();
    // The flushes of the file system and the renames, in the order they are made.
    std::mutex events_mutex;
    std::vector<std::string> events;
    int flushes = 0;
    {
      platform::PlatformSeams seams;
      seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
        const std::lock_guard<std::mutex> lock(events_mutex);
        if (op == "flush" && path == root_path) {
          events.push_back("flush");
          if (++flushes == c.failing_flush) return EIO;
        } else if (op == "rename") {
          events.push_back("rename " + std::string(path));
        }
        return std::nullopt;
      };
      platform::ScopedPlatformSeams scoped(seams);
      auto applied = review_apply_batch(engine.ctx, ids);
      if (c.failing_flush == 0) {
        ASSERT_TRUE(applied) << applied.error().display();
        for (const auto& outcome : *applied) ASSERT_TRUE(outcome) << outcome.error().display();
      } else {
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().message(),
                  "flush " + root_path + ": Input/output error (os error 5)");
      }
    }
    // More than one chunk, each flushed; every rename into place after the last of them.
    EXPECT_EQ(flushes, c.failing_flush == 0 ? 2 : c.failing_flush);
    std::size_t last_flush = 0;
    std::size_t first_rename = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] == "flush") last_flush = i;
      for (const std::string& name : names) {
        if (events[i].starts_with("rename ") && events[i].ends_with("-> " + name)) {
          first_rename = std::min(first_rename, i);
        }
      }
    }
    EXPECT_LT(last_flush, first_rename);
    if (c.failing_flush == 0) {
      EXPECT_NE(first_rename, events.size());
      for (const std::string& name : names) {
        EXPECT_EQ(folder_digest(root + "/" + name), bundle_tree_digest(make_bundle(files)));
      }
      EXPECT_TRUE(operations_require_settled(engine.state.store()));
      continue;
    }
    EXPECT_EQ(first_rename, events.size());
    for (const std::string& name : names) EXPECT_FALSE(fs::exists(root + "/" + name)) << name;
    const auto stopped = operations_list(engine.state.store()).value();
    ASSERT_EQ(stopped.size(), names.size());
    for (const auto& op : stopped) EXPECT_EQ(op.phase, OperationPhase::Intent);

    // The next batch rolls each stopped member back, then places it whole and records it.
    auto again = review_apply_batch(engine.ctx, ids);
    ASSERT_TRUE(again) << again.error().display();
    for (const auto& outcome : *again) ASSERT_TRUE(outcome) << outcome.error().display();
    for (const std::string& name : names) {
      EXPECT_EQ(folder_digest(root + "/" + name), bundle_tree_digest(make_bundle(files)));
    }
    for (const auto& op : stopped) {
      EXPECT_EQ(event_details(engine.state.store(), op.op_id).back().rfind("rolled_back", 0), 0u);
    }
    EXPECT_EQ(operations_list(engine.state.store()).value().size(), 2 * names.size());
    EXPECT_TRUE(operations_require_settled(engine.state.store()));
    for (const auto& entry : fs::directory_iterator(root)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrom-txn-")) << entry.path();
    }
  }
}

// Ids counted up, the same sequence in every engine given one.
class CountingRandom final : public contracts::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++);
  }

 private:
  unsigned next_ = 1;
};

// Every row of the query (each column given as quote(column)) as text, paths written relative to
// `base` and identities left out (they differ between two folders), in a fixed order.
std::vector<std::string> table_rows(StateStore& store, const std::string& sql,
                                    const std::string& base) {
  std::vector<std::string> out;
  const auto rows = store.query_rows(sql);
  EXPECT_TRUE(rows) << rows.error().display();
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::string cell = row.text(i).value();
      for (auto at = cell.find(base); at != std::string::npos; at = cell.find(base)) {
        cell.replace(at, base.size(), "<base>");
      }
      line += cell + "|";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// A batch of reviews, in one transaction and with the digests of snapshots that this process
// just stored, writes what the same reviews made one by one write: a replacement, a fresh
// folder, one refused after its root was bound (a link in the destination's place), one into a
// root that cannot be opened, and one more into the first root after it, which the batch opened
// once for both.
TEST_F(ReviewApplyTest, ABatchOfReviewsWritesWhatSingleReviewsWrite) {
  struct Written {
    std::vector<std::string> outcomes, reviews, roots, snapshots;
  };
  const auto run = [&](const std::string& mode) {
    const std::string dir = base + "/" + mode;
    const std::string dest = dir + "/skills";
    fs::create_directories(dest);
    fs::create_symlink(dir, dest + "/linked");
    contracts::ManualClock clock(1'000'000);
    CountingRandom random;
    Engine engine(dir + "/state", &clock, &random);
    auto first = review_create(engine.ctx, ReviewSource::in_memory(make_bundle(kPrior)), dest,
                               std::string("demo"));
    EXPECT_TRUE(first && review_apply(engine.ctx, first->review_id));
    std::map<std::string, std::string> other = kNew;
    other["SKILL.md"] = "---\nname: fresh\ndescription: new\n---\nfresh body\n";
    std::map<std::string, std::string> later = kNew;
    later["SKILL.md"] = "---\nname: later\ndescription: new\n---\nlater body\n";
    const std::vector<contracts::Bundle> bundles{make_bundle(kNew), make_bundle(other),
                                                 make_bundle(kPrior), make_bundle(other),
                                                 make_bundle(later)};
    const std::vector<std::string> names{"demo", "fresh", "linked", "elsewhere", "later"};
    const std::vector<std::string> roots{dest, dest, dest, dir + "/absent", dest};
    std::vector<const contracts::Bundle*> given;
    for (const auto& bundle : bundles) given.push_back(&bundle);
    auto stored = snapshots_store_together(engine.state, given);
    EXPECT_TRUE(stored) << stored.error().display();

    std::vector<Result<InstallReview, LibraryError>> made;
    if (mode == "single") {
      for (std::size_t i = 0; i < bundles.size(); ++i) {
        made.push_back(
            review_create(engine.ctx, ReviewSource::in_memory(bundles[i]), roots[i], names[i]));
      }
    } else {
      std::vector<ReviewRequest> requests;
      for (std::size_t i = 0; i < bundles.size(); ++i) {
        requests.push_back({ReviewSource::in_memory(bundles[i]), roots[i], names[i], std::nullopt});
      }
      auto batch = review_create_batch(engine.ctx, requests, &*stored);
      EXPECT_TRUE(batch) << batch.error().display();
      made = std::move(*batch);
    }
    Written written;
    for (const auto& review : made) {
      std::string line = review ? review->review_id + " " + review->bundle_hash + " " +
                                      review->destination + " " + (review->prior ? "prior" : "-")
                                : "refused: " + review.error().display();
      for (auto at = line.find(base); at != std::string::npos; at = line.find(base)) {
        line.replace(at, base.size() + mode.size() + 1, "<base>");
      }
      written.outcomes.push_back(std::move(line));
    }
    StateStore& store = engine.state.store();
    const std::string prefix = base + "/" + mode;
    written.reviews = table_rows(store,
                                 "SELECT quote(review_id), quote(bundle_hash), quote(root_path), "
                                 "quote(name), quote(prior_digest), quote(prior_identity IS NULL), "
                                 "quote(created_at), quote(expires_at), quote(state), "
                                 "quote(root_id) FROM reviews ORDER BY review_id",
                                 prefix);
    written.roots =
        table_rows(store,
                   "SELECT quote(root_id), quote(path), quote(bound_at), quote(kind) FROM roots "
                   "ORDER BY root_id",
                   prefix);
    written.snapshots =
        table_rows(store,
                   "SELECT quote(bundle_hash), quote(manifest), quote(created_at) FROM snapshots "
                   "ORDER BY bundle_hash",
                   prefix);
    return written;
  };
  const Written single = run("single");
  const Written batch = run("batch");
  ASSERT_EQ(single.outcomes.size(), 5u);
  EXPECT_TRUE(single.outcomes[2].starts_with("refused: ")) << single.outcomes[2];
  EXPECT_TRUE(single.outcomes[3].starts_with("refused: ")) << single.outcomes[3];
  EXPECT_FALSE(single.outcomes[4].starts_with("refused: ")) << single.outcomes[4];
  EXPECT_EQ(batch.outcomes, single.outcomes);
  EXPECT_EQ(batch.reviews, single.reviews);
  EXPECT_EQ(single.reviews.size(), 4u);  // the first install's and three of the batch
  EXPECT_EQ(batch.roots, single.roots);
  EXPECT_EQ(batch.snapshots, single.snapshots);
}

// The apply copies the stored files and lets the staged digest prove them (read back by a single
// apply, taken while copying by a batch): a damaged snapshot is still reported as loading it
// reports it, and the destination is untouched.
TEST_F(ReviewApplyTest, ADamagedSnapshotIsReportedAsItsLoadReportsIt) {
  enum class Apply { Single, Batch };
  struct Case {
    const char* damage;
    std::function<void(const std::string& folder)> apply;
  };
  const std::vector<Case> cases{
      {"altered, same size",
       [](const std::string& f) { write_file(f + "/1", "ONLY in the new version\n"); }},
      {"truncated", [](const std::string& f) { write_file(f + "/1", "only"); }},
      {"grown", [](const std::string& f) { write_file(f + "/1", "only in the new version\n!"); }},
      {"missing file", [](const std::string& f) { fs::remove(f + "/2"); }},
      {"missing folder", [](const std::string& f) { fs::remove_all(f); }},
      {"a link",
       [](const std::string& f) {
         fs::remove(f + "/0");
         fs::create_symlink("1", f + "/0");
       }},
  };
  int n = 0;
  for (const Apply how : {Apply::Single, Apply::Batch})
    for (const Case& c : cases) {
      const std::string dir = base + "/case" + std::to_string(n++);
      const std::string dest = dir + "/skills";
      fs::create_directories(dest);
      Engine engine(dir + "/state");
      auto first = review_create(
          engine.ctx, ReviewSource::skill_folder(source_folder("demo", kPrior)), dest, {});
      ASSERT_TRUE(first && review_apply(engine.ctx, first->review_id)) << c.damage;
      auto review = review_create(
          engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)), dest, {});
      ASSERT_TRUE(review) << c.damage;
      c.apply(dir + "/state/snapshots/" + review->bundle_hash);
      auto loaded = core::snapshot_load(engine.state, review->bundle_hash);
      ASSERT_FALSE(loaded) << c.damage;

      const std::vector<std::string> ids{review->review_id};
      auto applied = how == Apply::Single ? review_apply(engine.ctx, review->review_id)
                                          : review_apply_batch(engine.ctx, ids).value()[0];
      ASSERT_FALSE(applied) << c.damage;
      EXPECT_EQ(applied.error().display(), loaded.error().display()) << c.damage;
      EXPECT_EQ(folder_digest(dest + "/demo"), bundle_tree_digest(make_bundle(kPrior))) << c.damage;
      auto phase = engine.state.store()
                       .query_row("SELECT phase, detail FROM operations WHERE review_id = ?1",
                                  {review->review_id})
                       .value();
      ASSERT_TRUE(phase) << c.damage;
      EXPECT_EQ(phase->text(0).value(), "rolled_back") << c.damage;
      EXPECT_EQ(phase->text(1).value(), "staging failed: " + loaded.error().display()) << c.damage;
      for (const auto& entry : fs::directory_iterator(dest)) {
        EXPECT_EQ(entry.path().filename(), "demo") << c.damage;
      }
    }
}

TEST_F(ReviewApplyTest, FreshInstallThenReplacementKeepsPriorInRecovery) {
  Engine engine(state_dir);
  const auto first = source_folder("demo", kPrior);
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(first), dest_root, {});
  ASSERT_TRUE(review) << review.error().display();
  EXPECT_EQ(review->name, "demo");
  EXPECT_FALSE(review->prior);
  auto row = engine.state.store()
                 .query_row(
                     "SELECT prior_digest, prior_identity, state, expires_at - created_at "
                     "FROM reviews WHERE review_id = ?1",
                     {review->review_id})
                 .value();
  EXPECT_TRUE((*row)[0].is_null());
  EXPECT_TRUE((*row)[1].is_null());
  EXPECT_EQ(row->text(2).value(), "open");
  EXPECT_EQ(row->integer(3).value(), 3600);

  auto fresh = review_apply(engine.ctx, review->review_id);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_FALSE(fresh->location);
  EXPECT_EQ(fresh->destination, dest_root + "/demo");
  EXPECT_EQ(folder_digest(dest_root + "/demo"), bundle_tree_digest(make_bundle(kPrior)));
  EXPECT_EQ(count(engine.state.store(), "retained"), 0);

  // Replace it: the prior version moves to recovery/<op>, the transaction folder goes.
  const auto second = source_folder("demo", kNew);
  auto replace = review_create(engine.ctx, ReviewSource::skill_folder(second), dest_root, {});
  ASSERT_TRUE(replace) << replace.error().display();
  ASSERT_TRUE(replace->prior);
  auto applied = review_apply(engine.ctx, replace->review_id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(folder_digest(dest_root + "/demo"), bundle_tree_digest(make_bundle(kNew)));
  ASSERT_TRUE(applied->location);
  EXPECT_EQ(*applied->location, state_dir + "/recovery/" + applied->op_id);
  EXPECT_EQ(folder_digest(*applied->location), replace->prior->digest);
  EXPECT_FALSE(fs::exists(dest_root + "/" + transaction_folder_name(applied->op_id)));
  EXPECT_EQ(event_details(engine.state.store(), applied->op_id),
            (std::vector<std::string>{"intent", "staged", "swapping", "swapping|strategy exchange",
                                      "swapped", "retained", "complete"}));
  EXPECT_EQ(engine.state.store()
                .query_row("SELECT state FROM reviews WHERE review_id = ?1", {replace->review_id})
                .value()
                ->text(0)
                .value(),
            "applied");

  // Applying it again names the state.
  auto again = review_apply(engine.ctx, replace->review_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "review is stale: review " + replace->review_id + " is applied");
}

TEST_F(ReviewApplyTest, ExpiresAfterOneHour) {
  contracts::ManualClock clock(1'000'000);
  const auto source = source_folder("demo", kPrior);
  {
    Engine engine(state_dir, &clock);
    auto late = review_create(engine.ctx, ReviewSource::skill_folder(source), dest_root, {});
    ASSERT_TRUE(late);
    clock.set_seconds(1'000'000 + 3601);
    auto refused = review_apply(engine.ctx, late->review_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "review is stale: review " + late->review_id + " expired; review again");
    EXPECT_EQ(count(engine.state.store(), "operations"), 0);

    clock.set_seconds(2'000'000);
    auto in_time = review_create(engine.ctx, ReviewSource::skill_folder(source), dest_root, {});
    ASSERT_TRUE(in_time);
    clock.set_seconds(2'000'000 + 3600);
    auto applied = review_apply(engine.ctx, in_time->review_id);
    EXPECT_TRUE(applied) << applied.error().display();
  }
}

TEST_F(ReviewApplyTest, DestinationChangedAfterReviewRecordsNothing) {
  Engine engine(state_dir);
  write_tree(dest_root + "/demo", kPrior);
  const auto source = source_folder("demo", kNew);
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(source), dest_root, {});
  ASSERT_TRUE(review);
  write_file(dest_root + "/demo/extra.txt", "added later");
  auto refused = review_apply(engine.ctx, review->review_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_EQ(refused.error().message(), install_texts::kChangedAfterReview);
  EXPECT_EQ(count(engine.state.store(), "operations"), 0);

  // A reviewed absent destination that appears is a change too.
  auto absent = review_create(engine.ctx, ReviewSource::skill_folder(source), dest_root,
                              std::string("other"));
  ASSERT_TRUE(absent);
  write_tree(dest_root + "/other", kPrior);
  EXPECT_EQ(review_apply(engine.ctx, absent->review_id).error().message(),
            install_texts::kChangedAfterReview);
}

TEST_F(ReviewApplyTest, ChangeBetweenStagingAndSwapRollsBack) {
  Engine engine(state_dir);
  write_tree(dest_root + "/demo", kPrior);
  const auto before = folder_digest(dest_root + "/demo");
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                              dest_root, {});
  ASSERT_TRUE(review);
  engine.ctx.hook = [&](std::string_view point) {
    if (point == install_point::kStaged) write_file(dest_root + "/demo/late.txt", "late");
  };
  auto refused = review_apply(engine.ctx, review->review_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), install_texts::kChangedAfterReview);
  auto ops = operations_list(engine.state.store()).value();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].phase, OperationPhase::RolledBack);
  EXPECT_EQ(ops[0].detail, std::string(install_texts::kChangedBeforeApply));
  EXPECT_FALSE(fs::exists(dest_root + "/" + transaction_folder_name(ops[0].op_id)));
  fs::remove(dest_root + "/demo/late.txt");
  EXPECT_EQ(folder_digest(dest_root + "/demo"), before);
}

TEST_F(ReviewApplyTest, PreExistingTransactionFolderRefusedBeforeAnyRecord) {
  ConstantRandom random;
  Engine engine(state_dir, nullptr, &random);
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                              dest_root, {});
  ASSERT_TRUE(review);
  // Every id of this engine is the same, so the next op id is the review id.
  fs::create_directory(dest_root + "/" + transaction_folder_name(review->review_id));
  auto refused = review_apply(engine.ctx, review->review_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "internal error: transaction directory already exists");
  EXPECT_EQ(count(engine.state.store(), "operations"), 0);
}

TEST_F(ReviewApplyTest, RefusalsOfNamesNestingAndGit) {
  Engine engine(state_dir);
  const auto source = source_folder("demo", kNew);
  auto bad_name = review_create(engine.ctx, ReviewSource::skill_folder(source), dest_root,
                                std::string("con.txt"));
  EXPECT_EQ(bad_name.error().display(), "invalid input: unsupported destination name \"con.txt\"");

  auto nested =
      review_create(engine.ctx, ReviewSource::skill_folder(source), state_dir + "/recovery", {});
  EXPECT_EQ(nested.error().message(), install_texts::kNested);
  auto containing = review_create(engine.ctx, ReviewSource::skill_folder(source), base, {});
  EXPECT_EQ(containing.error().message(), install_texts::kNested);

  auto no_name =
      review_create(engine.ctx, ReviewSource::in_memory(make_bundle(kNew)), dest_root, {});
  EXPECT_EQ(no_name.error().message(), install_texts::kNoName);

  // A top-level .git in any letter case.
  write_tree(dest_root + "/cased", kPrior);
  fs::create_directory(dest_root + "/cased/.GIT");
  auto dotgit = review_create(engine.ctx, ReviewSource::skill_folder(source), dest_root,
                              std::string("cased"));
  ASSERT_FALSE(dotgit);
  EXPECT_EQ(dotgit.error().kind(), LibraryErrorKind::Refused);
  EXPECT_EQ(dotgit.error().reason(), "git_checkout");
  EXPECT_EQ(dotgit.error().message(), "cased" + std::string(install_texts::kGitCheckoutSuffix));
}

TEST_F(ReviewApplyTest, FolderTrackedByItsRepositoryIsRefusedUntrackedIsNot) {
  Engine engine(state_dir);
  const std::string repo = base + "/repo";
  write_tree(repo + "/skills/demo", kPrior);
  write_tree(repo + "/skills/loose", kPrior);
  const std::string git = "git -C '" + repo + "' ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add skills/demo").c_str()), 0);
  const auto source = source_folder("x", kNew);

  auto tracked = review_create(engine.ctx, ReviewSource::skill_folder(source), repo + "/skills",
                               std::string("demo"));
  ASSERT_FALSE(tracked);
  EXPECT_EQ(tracked.error().reason(), "git_checkout");
  EXPECT_EQ(tracked.error().message(), "demo" + std::string(install_texts::kGitCheckoutSuffix));

  auto untracked = review_create(engine.ctx, ReviewSource::skill_folder(source), repo + "/skills",
                                 std::string("loose"));
  EXPECT_TRUE(untracked) << untracked.error().display();
  // An absent destination is never tested, even inside a work tree.
  auto absent = review_create(engine.ctx, ReviewSource::skill_folder(source), repo + "/skills",
                              std::string("new-one"));
  EXPECT_TRUE(absent) << absent.error().display();
}

// tmpfs beside the disk: the prior version cannot move into the state directory, so it stays
// in txn/old and the outcome names it.
TEST_F(ReviewApplyTest, CrossVolumeKeepsPriorInTransactionFolder) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const std::string shm = make_temp_dir("/dev/shm");
  Engine engine(state_dir);
  write_tree(shm + "/demo", kPrior);
  const auto prior = folder_digest(shm + "/demo");
  auto review =
      review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)), shm, {});
  ASSERT_TRUE(review) << review.error().display();
  auto applied = review_apply(engine.ctx, review->review_id);
  ASSERT_TRUE(applied) << applied.error().display();
  const std::string old = shm + "/" + transaction_folder_name(applied->op_id) + "/old";
  EXPECT_EQ(applied->location, old);
  EXPECT_EQ(folder_digest(old), prior);
  EXPECT_EQ(engine.state.store()
                .query_row("SELECT location FROM retained WHERE op_id = ?1", {applied->op_id})
                .value()
                ->text(0)
                .value(),
            old);
  EXPECT_EQ(folder_digest(shm + "/demo"), bundle_tree_digest(make_bundle(kNew)));
  fs::remove_all(shm);
}

// Without an atomic exchange the install moves the destination aside and renames the staged
// folder into place; when something holds the destination open it rewrites it file by file.
TEST_F(ReviewApplyTest, TwoStepAndPerFileThroughSeams) {
  Engine engine(state_dir);
  write_tree(dest_root + "/demo", kPrior);
  {
    platform::PlatformSeams seams;
    seams.exchange_unsupported = true;
    platform::ScopedPlatformSeams scoped(seams);
    auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                                dest_root, {});
    ASSERT_TRUE(review);
    auto applied = review_apply(engine.ctx, review->review_id);
    ASSERT_TRUE(applied) << applied.error().display();
    auto events = event_details(engine.state.store(), applied->op_id);
    EXPECT_EQ(events[3], "swapping|strategy exchange");
    EXPECT_EQ(events[4], "swapping|strategy two_step");
    EXPECT_EQ(folder_digest(dest_root + "/demo"), bundle_tree_digest(make_bundle(kNew)));
  }
  {
    auto before = platform::root_open(dest_root).value();
    const auto identity = platform::entry_identity(before, "demo").value();
    auto review = review_create(
        engine.ctx, ReviewSource::skill_folder(source_folder("demo", kPrior)), dest_root, {});
    ASSERT_TRUE(review);
    platform::PlatformSeams seams;
    seams.exchange_unsupported = true;
    seams.sleeper = [](std::chrono::milliseconds) {};
    seams.fault = [](std::string_view op, std::string_view path) -> std::optional<int> {
      if (op == "rename" && path.starts_with("demo -> ") && path.ends_with("/old")) return EBUSY;
      return std::nullopt;
    };
    platform::ScopedPlatformSeams scoped(seams);
    auto applied = review_apply(engine.ctx, review->review_id);
    ASSERT_TRUE(applied) << applied.error().display();
    auto events = event_details(engine.state.store(), applied->op_id);
    EXPECT_EQ(events[5], "swapping|strategy per_file_prepare");
    EXPECT_EQ(events[6], "swapping|strategy per_file");
    EXPECT_EQ(events[7], "swapped|replaced file by file");
    EXPECT_EQ(folder_digest(dest_root + "/demo"), bundle_tree_digest(make_bundle(kPrior)));
    // The folder itself never moved, and its prior content was retained.
    EXPECT_EQ(platform::entry_identity(before, "demo").value(), identity);
    EXPECT_EQ(folder_digest(*applied->location), bundle_tree_digest(make_bundle(kNew)));
  }
}

// A file held open while the per-file rewrite cannot replace it: the prior files come back and
// the message names the holder.
TEST_F(ReviewApplyTest, InUseMessageNamesTheHolder) {
  Engine engine(state_dir);
  write_tree(dest_root + "/demo", kPrior);
  const auto prior = folder_digest(dest_root + "/demo");
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                              dest_root, {});
  ASSERT_TRUE(review);
  const int held = ::open((dest_root + "/demo/shared.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  int replace_attempts = 0;
  platform::PlatformSeams seams;
  seams.exchange_unsupported = true;
  seams.sleeper = [](std::chrono::milliseconds) {};
  seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
    if (op == "rename" && path.starts_with("demo -> ")) return EBUSY;
    // The first replacement runs out of retries; the restore after it goes through.
    if (op == "replace" && replace_attempts < platform::kBusyAttempts) {
      ++replace_attempts;
      return EBUSY;
    }
    return std::nullopt;
  };
  auto refused = [&] {
    platform::ScopedPlatformSeams scoped(seams);
    return review_apply(engine.ctx, review->review_id);
  }();
  ::close(held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Busy);
  const std::string head = dest_root + "/demo is in use by ";
  EXPECT_EQ(refused.error().message().substr(0, head.size()), head);
  EXPECT_NE(refused.error().message().find("(pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find(
                "; nothing was changed. Close it (or wait) and apply the same review again. ("),
            std::string::npos);
  EXPECT_EQ(folder_digest(dest_root + "/demo"), prior);
  auto ops = operations_list(engine.state.store()).value();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].phase, OperationPhase::RolledBack);
  // The review stays open and can be applied once nothing holds the folder.
  auto applied = review_apply(engine.ctx, review->review_id);
  EXPECT_TRUE(applied) << applied.error().display();
}

TEST_F(ReviewApplyTest, FreshRenameInUseNamesAnotherProgram) {
  Engine engine(state_dir);
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                              dest_root, {});
  ASSERT_TRUE(review);
  platform::PlatformSeams seams;
  seams.sleeper = [](std::chrono::milliseconds) {};
  seams.fault = [](std::string_view op, std::string_view path) -> std::optional<int> {
    if (op == "rename" && path.ends_with("/new -> demo")) return EBUSY;
    return std::nullopt;
  };
  platform::ScopedPlatformSeams scoped(seams);
  auto refused = review_apply(engine.ctx, review->review_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().substr(
                0, (dest_root + "/demo is in use by another program;").size()),
            dest_root + "/demo is in use by another program;");
  auto ops = operations_list(engine.state.store()).value();
  EXPECT_EQ(ops[0].phase, OperationPhase::RolledBack);
  EXPECT_EQ(ops[0].detail->rfind(install_texts::install_rename_failed(""), 0), 0u);
  EXPECT_FALSE(fs::exists(dest_root + "/demo"));
}

// A per-file install that stops midway writes the prior version back: the rolled-back folder is
// as it was, a nested git repository, a .DS_Store, an empty folder, private files and folders
// and their modification times included; and a per-file install that finishes keeps all of them
// in the retained prior version.
TEST_F(ReviewApplyTest, PerFileKeepsIgnoredNamesModesAndTimes) {
  const fs::path d = dest_root + "/demo";
  write_tree(d, kPrior);
  write_file(d / "secret.txt", "mine\n");
  ::chmod((d / "secret.txt").c_str(), 0600);
  write_file(d / "private/run.sh", "#!/bin/sh\n");
  ::chmod((d / "private/run.sh").c_str(), 0700);
  ::chmod((d / "private").c_str(), 0700);
  fs::create_directories(d / "empty");
  write_file(d / "nested/.git/HEAD", "ref: refs/heads/main\n");
  write_file(d / "nested/.DS_Store", "finder");
  const auto prior = tree_snapshot(d);
  Engine engine(state_dir);
  auto review = review_create(engine.ctx, ReviewSource::skill_folder(source_folder("demo", kNew)),
                              dest_root, {});
  ASSERT_TRUE(review) << review.error().display();

  platform::PlatformSeams seams;
  seams.exchange_unsupported = true;
  seams.sleeper = [](std::chrono::milliseconds) {};
  bool failed_once = false;
  seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
    if (op == "rename" && path.starts_with("demo -> ")) return EBUSY;
    // The second file of the rewrite cannot be replaced; the restore after it goes through.
    if (op == "replace" && path.ends_with("-> demo/notes/new.txt") && !failed_once) {
      failed_once = true;
      return EIO;
    }
    return std::nullopt;
  };
  {
    platform::ScopedPlatformSeams scoped(seams);
    auto refused = review_apply(engine.ctx, review->review_id);
    ASSERT_FALSE(refused);
  }
  ASSERT_TRUE(failed_once);
  auto ops = operations_list(engine.state.store()).value();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].phase, OperationPhase::RolledBack) << ops[0].detail.value_or("");
  EXPECT_EQ(tree_snapshot(d), prior);

  platform::ScopedPlatformSeams scoped(seams);
  auto applied = review_apply(engine.ctx, review->review_id);
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(applied->location);
  EXPECT_EQ(tree_snapshot(*applied->location), prior);
  EXPECT_FALSE(fs::exists(d / "nested"));  // removed from the folder only because it is kept
}

}  // namespace
}  // namespace kestrom::core::install_test
