// Tests of the skills area: skill remove.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "skill_ops_test_support.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using skill_ops_test::Home;
using skill_ops_test::kNow;
using skill_ops_test::text_request;

// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Each test starts with one skill linked for Claude and Codex. Members initialize in the order
// they are declared, and add() uses home, so home must stay above demo and the two links.
class SkillRemove : public ::testing::Test {
 protected:
  Home home;
  NewSkill demo = add();
  fs::path claude_link = home / ".claude/skills/demo";
  fs::path codex_link = home / ".codex/skills/demo";

  NewSkill add() {
    auto added = skill_add(home.engine(), home.path(), text_request("demo", true, true));
    // Without a skill no test here means anything, and there is no value to return, so a failed
    // add ends the run.
    if (!added) std::abort();
    return *added;
  }
  // Removes the fixture's skill under the display name "Demo", which differs from its folder name
  // so that the stored document shows which of the two was kept. The candidates are paths that may
  // be links to the skill; the removal itself decides which of them are.
  contracts::RemovedSkill remove(std::vector<fs::path> candidates) {
    auto removed = skill_remove(home.engine(), home.path(), demo.local_id, "Demo", candidates);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // success. The test goes on after a failure with a blank record.
    EXPECT_TRUE(removed) << removed.error();
    return removed ? *removed : contracts::RemovedSkill{};
  }
};

TEST_F(SkillRemove, KeepsTheFolderAndOneRowAndOnlyTouchesLinksToTheSkill) {
  // Beside the real links: a plain folder, a link to another folder, and a link to the skill that
  // stands in no agent's folder. None of them may be touched.
  home.mkdirs(".claude/skills/plain");
  home.mkdirs("other");
  home.link(home / "other", ".claude/skills/elsewhere");
  home.link(demo.folder, "notes/demo-link");
  // claude_link stands in the list twice, yet the document below holds it once. The links there
  // follow the order of this list, Claude before Codex.
  const std::vector<fs::path> candidates{claude_link,
                                         home / ".claude/skills/plain",
                                         home / ".claude/skills/elsewhere",
                                         home / "notes/demo-link",
                                         codex_link,
                                         claude_link};
  // Read before the removal, because the skills row it comes from is gone afterwards. The removed
  // row must hold the same JSON in its identity column.
  const std::string identity_before =
      contracts::json::to_json(*skill_record_read(home.store(), demo.local_id));
  const contracts::RemovedSkill removed = remove(candidates);

  EXPECT_TRUE(std::regex_match(removed.removed_id, std::regex(kUuid))) << removed.removed_id;
  // The comparison is byte for byte, so key order and spacing count too. Each link is stored as a
  // pair, the link's path and then the skill folder it pointed to, which is what a restore needs
  // to make it again.
  const std::string document = R"({"removedId":")" + removed.removed_id +
                               R"(","name":"Demo","original":")" + demo.folder.string() +
                               R"(","links":[[")" + claude_link.string() + R"(",")" +
                               demo.folder.string() + R"("],[")" + codex_link.string() + R"(",")" +
                               demo.folder.string() + R"("]],"removedAt":)" + std::to_string(kNow) +
                               R"(,"localId":")" + demo.local_id + R"(","reason":"manual"})";
  EXPECT_EQ(
      home.text("SELECT document FROM removed_skills WHERE removed_id = ?1", removed.removed_id),
      document);
  EXPECT_EQ(
      home.text("SELECT identity FROM removed_skills WHERE removed_id = ?1", removed.removed_id),
      identity_before);
  // The skill's files lie one level down, in "skill" below the folder named by the removed id.
  const fs::path archive = home.removed_area() / removed.removed_id / "skill";
  EXPECT_EQ(home.read(archive / "SKILL.md"), skill_ops_test::demo_md("demo"));
  EXPECT_FALSE(fs::exists(demo.folder));
  // symlink_status looks at the link itself. A plain exists() follows it, and since the skill
  // folder is gone it would report a link left behind as missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude_link)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(codex_link)));
  EXPECT_TRUE(fs::is_directory(home / ".claude/skills/plain"));
  EXPECT_TRUE(fs::is_symlink(home / ".claude/skills/elsewhere"));
  // This link now points at nothing, but is_symlink does not follow it, so the check still sees
  // it.
  EXPECT_TRUE(fs::is_symlink(home / "notes/demo-link"));
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM skills"), 0);
  // Only the skills row goes; the skill_meta row outlives the removal.
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM skill_meta"), 1);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM file_journals"), 0);
}

TEST_F(SkillRemove, RestoreGivesBackTheSameSkillWithItsLinks) {
  // The snapshot holds kinds, modes, file bytes and link targets, so the comparison after the
  // restore covers all of these for every entry below home.
  const auto before = home.tree();
  const contracts::RemovedSkill removed = remove({claude_link, codex_link});
  auto listed = removed_skills_list(home.engine());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // The list is read back from the stored rows, so equality also shows that the document survives
  // being written and parsed.
  EXPECT_EQ(listed->front(), removed);

  auto restored = removed_skill_restore(home.engine(), removed.removed_id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, demo.folder);
  EXPECT_EQ(home.tree(), before);
  // The old local id comes back with the skill; a restore that recorded the folder as new would
  // give it another one.
  EXPECT_EQ(home.text("SELECT local_id FROM skills WHERE name = ?1", "demo"), demo.local_id);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM removed_skills"), 0);
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM file_journals"), 0);
  EXPECT_FALSE(fs::exists(home.removed_area() / removed.removed_id));
  // The restored record is a live skill again: it can be removed once more.
  EXPECT_TRUE(skill_remove(home.engine(), home.path(), demo.local_id, "Demo", {}));
}

TEST_F(SkillRemove, RestoreRefusesAnEntryThatAppearedAndChangesNothing) {
  // Only the Claude link is handed over, so the removal records that one link, and the restore
  // must find both its path and the skill folder free.
  const contracts::RemovedSkill removed = remove({claude_link});
  const std::vector<std::pair<fs::path, std::string>> blockers{
      {demo.folder, "cannot restore: " + demo.folder.string() + " already exists"},
      {claude_link, "cannot restore: " + claude_link.string() + " already exists"},
  };
  for (const auto& [blocker, message] : blockers) {
    // An empty folder is enough to stand in the way, whether the path was a folder or a link
    // before.
    fs::create_directories(blocker);
    const auto before = home.tree();
    auto restored = removed_skill_restore(home.engine(), removed.removed_id);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), "review is stale: " + message);
    // A refusal must come before any change: the tree, the row and the archived files all stay, so
    // the restore can be tried again later.
    EXPECT_EQ(home.tree(), before);
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM removed_skills"), 1);
    EXPECT_TRUE(fs::exists(home.removed_area() / removed.removed_id / "skill/SKILL.md"));
    // Clears the path so that the next round has just one entry in the way and gets the message
    // for that one.
    fs::remove(blocker);
  }
  // An id without a row is bad input, not a stale review, and gets a different kind of error.
  auto unknown = removed_skill_restore(home.engine(), "no-such-id");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid input: unknown removed skill");
}

TEST_F(SkillRemove, ListLeavesOutADocumentThatDoesNotRead) {
  const contracts::RemovedSkill removed = remove({});
  // Here removedId is a number instead of a string and the other fields are missing. One such row
  // must not make the whole list fail or hide the good entry.
  ASSERT_TRUE(home.store().execute(
      "INSERT INTO removed_skills (removed_id, document, identity, removed_at) VALUES "
      "('bad', '{\"removedId\":1}', 'null', 5)"));
  auto listed = removed_skills_list(home.engine());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().removed_id, removed.removed_id);
}

// A group skill's removal as the group folder code writes it: no local id, its agent choices.
TEST(GroupSkillRestore, AdoptsTheFolderSwitchesCodexOffAndRefusesANameAlreadyOwned) {
  // Each round gets a fresh home. In the owned round a recorded skill already sits in "Delta",
  // which differs from "delta" only in case, and that is enough to refuse the restore.
  for (const bool owned : {false, true}) {
    Home home;
    const fs::path original = home / ".kestrom/groups/g/c/delta";
    home.mkdirs(".kestrom/groups/g/c");
    if (owned) {
      fs::create_directories(original.parent_path() / "Delta");
      std::ofstream(original.parent_path() / "Delta/SKILL.md") << skill_ops_test::demo_md("x");
      ASSERT_TRUE(skill_record_for_folder(home.engine(), original.parent_path() / "Delta"));
    }
    // With no local id and an identity of 'null' there is no old record to bring back, so the
    // restore has to record the folder as a new skill.
    contracts::RemovedSkill doc;
    doc.removed_id = "0a1b2c3d-0000-4000-8000-000000000001";
    doc.name = "delta";
    doc.original = original;
    doc.removed_at = kNow;
    contracts::GroupRestore group;
    group.home = home.path();
    // The choices stand in for a list of links. Codex being false must end up as an entry in
    // Codex's own config, which is read back at the end.
    group.agents.agents = {{"claude", true}, {"codex", false}};
    doc.group_restore = group;
    doc.reason = contracts::CleanupReason::RemovedFromGroup;
    ASSERT_TRUE(home.store().execute(
        "INSERT INTO removed_skills (removed_id, document, identity, removed_at) VALUES (?1, ?2, "
        "'null', ?3)",
        {SqlValue(doc.removed_id), SqlValue(contracts::removed_skill_to_json(doc).value()),
         SqlValue(kNow)}));
    // The row was inserted by hand, so the archived folder has to be laid out by hand as well, in
    // the place where the restore looks.
    const fs::path archive = home.removed_area() / doc.removed_id / "skill";
    fs::create_directories(archive);
    std::ofstream(archive / "SKILL.md") << skill_ops_test::demo_md("delta");

    auto restored = removed_skill_restore(home.engine(), doc.removed_id);
    if (owned) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().display(),
                "review is stale: another personal skill still owns " + original.string() +
                    ". Resolve or remove that missing skill in Kestrom before restoring or keeping "
                    "this copy");
      // The refused copy stays in the removed area.
      EXPECT_TRUE(fs::exists(archive / "SKILL.md"));
      continue;
    }
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(home.read(original / "SKILL.md"), skill_ops_test::demo_md("delta"));
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM skills WHERE name = 'delta'"), 1);
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM removed_skills"), 0);
    // The lookup goes by the path of SKILL.md, not of its folder. The first check is that the
    // config could be read, the second that the skill is switched off there.
    auto off = codex_skill_entries_read(home.path(), original / "SKILL.md");
    ASSERT_TRUE(off) << off.error();
    EXPECT_TRUE(*off);
  }
}

// Removals written as sync's cleanup writes them, each with its folder in the removed area.
class Prune : public ::testing::Test {
 protected:
  Home home;
  // Age is in seconds before kNow. A null reason leaves the field unset, as opposed to "manual",
  // which is a reason of its own.
  std::string put(const std::string& id, std::int64_t age, const char* reason) {
    contracts::RemovedSkill doc;
    doc.removed_id = id;
    doc.name = id;
    doc.original = home.shared() / id;
    doc.removed_at = kNow - age;
    if (reason != nullptr) {
      // The reason is given as it is spelled in JSON, so it needs its quotes before it can be
      // parsed.
      doc.reason =
          contracts::json::from_json<contracts::CleanupReason>(std::string("\"") + reason + "\"")
              .value();
    }
    const std::string text = contracts::removed_skill_to_json(doc).value();
    EXPECT_TRUE(home.store().execute(
        "INSERT INTO removed_skills (removed_id, document, identity, removed_at) VALUES (?1, ?2, "
        "'null', ?3)",
        {SqlValue(id), SqlValue(text), SqlValue(doc.removed_at)}));
    // A real file in the folder means pruning has to delete a folder that is not empty.
    fs::create_directories(home.removed_area() / id / "skill");
    std::ofstream(home.removed_area() / id / "skill/SKILL.md") << "x";
    return id;
  }
  // True only when the row and the folder are both there; false when either is gone.
  bool kept(const std::string& id) {
    return home.count("SELECT COUNT(*) FROM removed_skills WHERE removed_id = '" + id + "'") == 1 &&
           fs::exists(home.removed_area() / id);
  }
};

TEST_F(Prune, OnlyAutomaticRemovalsOlderThanThirtyDays) {
  struct Case {
    const char* id;
    std::int64_t age;
    const char* reason;
    bool pruned;
  };
  // Thirty days are 30 * 86'400 = 2'592'000 seconds. An entry of exactly that age stays and one a
  // second older goes. Manual removals and those without a reason stay at any age, here 90'000'000
  // seconds, more than a thousand days.
  const Case cases[] = {
      {"old-remote", 2'592'001, "deleted_remotely", true},
      {"old-group", 9'000'000, "deleted_from_group", true},
      {"old-left", 9'000'000, "removed_from_group", true},
      {"exactly-thirty-days", 2'592'000, "deleted_remotely", false},
      {"manual", 90'000'000, "manual", false},
      {"no-reason", 90'000'000, nullptr, false},
  };
  for (const Case& c : cases) put(c.id, c.age, c.reason);
  auto pruned = removed_skills_prune(home.engine(), kNow);
  ASSERT_TRUE(pruned) << pruned.error();
  // Three of the cases are marked as pruned.
  EXPECT_EQ(*pruned, 3u);
  for (const Case& c : cases) EXPECT_EQ(kept(c.id), !c.pruned) << c.id;
}

TEST_F(Prune, AtMostOneHundredPerRunOldestFirst) {
  for (int i = 0; i < 101; ++i) {
    // Ages run from 3'001'000 seconds for r000 down to 3'000'900 for r100, all past the thirty
    // days, so only the limit per run can hold one back.
    put(fmt::format("r{:03}", i), 3'000'000 + 1000 - i, "deleted_remotely");
  }
  auto first = removed_skills_prune(home.engine(), kNow);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 100u);
  // The youngest stays for the next run.
  EXPECT_TRUE(kept("r100"));
  // The oldest went in the first run, and the second run takes the one that was left.
  EXPECT_FALSE(kept("r000"));
  EXPECT_EQ(removed_skills_prune(home.engine(), kNow).value(), 1u);
}

TEST_F(Prune, NothingWhileAJournalIsStored) {
  put("old", 9'000'000, "deleted_remotely");
  // An open journal stands for a change that is still under way. Pruning then reports success with
  // 0 removed instead of an error, although "old" is well past its time.
  auto journal = journal_begin(home.engine(), "Remove skill");
  ASSERT_TRUE(journal);
  EXPECT_EQ(removed_skills_prune(home.engine(), kNow).value(), 0u);
  EXPECT_TRUE(kept("old"));
  // Completing takes the journal over and clears it from the store, after which the same call
  // prunes the entry.
  ASSERT_TRUE(journal_complete(home.engine(), std::move(*journal)));
  EXPECT_EQ(removed_skills_prune(home.engine(), kNow).value(), 1u);
}

}  // namespace
}  // namespace kestrom::core
