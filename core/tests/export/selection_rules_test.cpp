/*
 * Checks the pure export rules on small hand-built values: history order, commit time and message,
 * excluded folders, and the two tree listings. Each test compares a whole result with a literal,
 * so a change in order, path or mode fails it. The tests share no state; the history test builds
 * its rows through one helper.
 */
#include <gtest/gtest.h>

#include "kestrom/core/export.hpp"

namespace kestrom::core {
namespace {

using Path = std::filesystem::path;

ExportHistoryEntry entry(std::optional<std::int64_t> time, std::string folder,
                         std::uint64_t sequence) {
  ExportHistoryEntry e;
  e.time = time;
  e.folder = std::move(folder);
  e.sequence = sequence;
  // Reads e.folder because the parameter was moved from above; folder "b" with sequence 5 gives
  // "b#5", which names the row in the expected order.
  e.revision_id = e.folder + "#" + std::to_string(sequence);
  return e;
}

TEST(ExportRules, HistoryOrderTimeThenFolderThenSequenceAndUntimedLast) {
  std::vector<ExportHistoryEntry> entries{
      entry(std::nullopt, "a", 1), entry(20, "b", 2), entry(10, "b", 5),
      entry(10, "a", 9),           entry(10, "b", 3), entry(std::nullopt, "a", 0),
      entry(INT64_MAX, "0", 0),
  };
  export_history_order(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.revision_id);
  // An entry at the largest time and one without a time tie on time; the folder decides.
  EXPECT_EQ(order, (std::vector<std::string>{"a#9", "b#3", "b#5", "b#2", "0#0", "a#0", "a#1"}));
  // The last row, a#1, has no time, so the fallback 1234 is returned; the first, a#9, keeps its
  // own 10.
  EXPECT_EQ(export_commit_time(entries.back(), 1234), 1234);
  EXPECT_EQ(export_commit_time(entries.front(), 1234), 10);
}

TEST(ExportRules, CommitMessageIsFiveLines) {
  ExportHistoryEntry e;
  e.name = "Demo";
  e.skill_id = "S";
  e.revision_id = "R";
  e.bundle_hash = "H";
  EXPECT_EQ(export_commit_message(e), "Demo: revision R\n\nSkill: S\nRevision: R\nBundle: H\n");
}

TEST(ExportRules, ExcludedFoldersAndTrees) {
  const std::vector<ExportSkillEntry> skills{
      {"s1", "l1", ExportFolderParts{"/h/.agents/skills", "demo"}},
      {"s2", std::nullopt, ExportFolderParts{"/h/.agents/skills", "other"}},
      {"s3", "l3", std::nullopt},
      {"s4", "l4", ExportFolderParts{"/h/.kestrom/skills", "x/y"}},
  };
  // s2 drops out for its missing second value and s3 for its missing folder parts; a nested name
  // such as "x/y" is joined whole.
  EXPECT_EQ(export_excluded_folders(skills),
            (std::vector<Path>{"/h/.agents/skills/demo", "/h/.kestrom/skills/x/y"}));

  const std::map<std::string, std::vector<ExportTreeEntry>> folders{
      {"zeta", {{"SKILL.md", "o1", 0100644}}},
      {"alpha", {{"run.sh", "o2", 0100755}, {"SKILL.md", "o3", 0100644}}}};
  // Folders come in map order, but files keep their vector order: run.sh stays ahead of SKILL.md,
  // although a bytewise sort would swap them.
  EXPECT_EQ(history_tree_entries(folders),
            (std::vector<ExportTreeEntry>{{"skills/alpha/run.sh", "o2", 0100755},
                                          {"skills/alpha/SKILL.md", "o3", 0100644},
                                          {"skills/zeta/SKILL.md", "o1", 0100644}}));
  const std::map<std::string, std::optional<ExportTreeEntry>> current{
      {"skills/b/SKILL.md", ExportTreeEntry{"ignored", "o4", 0100644}},
      {"skills/a/gone.md", std::nullopt}};
  // The map key replaces the entry's own path "ignored", and a key holding nullopt yields no
  // entry.
  EXPECT_EQ(current_tree_entries(current),
            (std::vector<ExportTreeEntry>{{"skills/b/SKILL.md", "o4", 0100644}}));
}

}  // namespace
}  // namespace kestrom::core
