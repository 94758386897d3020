// Tests of the agents' small selection rules, row by row.
#include "agents/selection_rules.hpp"

#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"
#include "kestrom/core/agents.hpp"

namespace kestrom::core {
namespace {

namespace json = contracts::json;
using Path = std::filesystem::path;

// Feeds the selection functions rows, paths and JSON held in memory and compares whole results, so
// order, duplicates and passed-over input are all pinned. Paths such as /h are made up, and no
// test here creates a file. Most functions return a new collection; personal_links_drop and
// removed_restores_drop edit the vector they are given, so their tests look at what is left.
TEST(AgentSelectionRules, AgentsInTableOrder) {
  EXPECT_EQ(agent_ids_collect(agent_table()),
            (std::vector<std::string>{"claude", "codex", "antigravity"}));
  // Vector equality covers order too, so the literal list above and choosable_agent_ids must both
  // follow the row order of the table.
  EXPECT_EQ(agent_ids_collect(agent_table()), choosable_agent_ids());
  const auto rows = agent_folder_rows(agent_table(), "/h");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().second, Path("/h/.claude/skills"));
}

TEST(AgentSelectionRules, InstalledPluginPathsSkipWhatIsNotAPath) {
  auto plugins = json::value_from_json(
      R"({"b@m":[{"installPath":"/p/b1"},{"installPath":7},"x",{},{"installPath":"/p/b2"}],)"
      R"("a@m":"not an array"})");
  ASSERT_TRUE(plugins);
  // The key a@m stays with an empty list although its value is not an array. Under b@m the number
  // 7, the bare string and the empty object are passed over, and the two string paths keep their
  // array order.
  EXPECT_EQ(installed_plugin_paths(*plugins), (std::map<std::string, std::vector<std::string>>{
                                                  {"a@m", {}}, {"b@m", {"/p/b1", "/p/b2"}}}));
}

TEST(AgentSelectionRules, PluginCacheVersionsOfOnePlugin) {
  // Only the first two folders count: the third has no version below the plugin, the fourth is
  // another plugin, the fifth lies in another agent's cache and the last in no plugin cache.
  const std::vector<Path> folders{
      "/h/.codex/plugins/cache/market/tool/2.0",  "/h/.codex/plugins/cache/market/tool/1.0",
      "/h/.codex/plugins/cache/market/tool",      "/h/.codex/plugins/cache/market/other/3.0",
      "/h/.claude/plugins/cache/market/tool/9.0", "/h/elsewhere/market/tool/4.0"};
  EXPECT_EQ(plugin_cache_versions(folders, "codex", "market", "tool"),
            (std::set<std::string>{"1.0", "2.0"}));
}

TEST(AgentSelectionRules, PiPlainSettingPaths) {
  // Entries starting with !, + or - are dropped. The rest are trimmed, "~" becomes the home,
  // relative ones start at /h/.pi/agent, and dot parts are folded: "rel/../other" gives
  // /h/.pi/agent/other. An empty entry therefore names the base folder itself.
  const std::vector<std::string> entries{"!skip",  "+on",        "-off",          "",
                                         "  ~  ",  "~/skills/a", "/abs/./x/../y", "rel/../other",
                                         " local "};
  EXPECT_EQ(pi_plain_setting_paths(entries, "/h/.pi/agent", "/h"),
            (std::vector<Path>{"/h/.pi/agent", "/h", "/h/skills/a", "/abs/y", "/h/.pi/agent/other",
                               "/h/.pi/agent/local"}));
}

TEST(AgentSelectionRules, PersonalLinksDropByPathEitherSeparator) {
  std::vector<contracts::AgentLink> links{{"/h/.claude/skills/demo", "/t", std::nullopt},
                                          {"/h/.codex/skills/demo", "/t", std::nullopt},
                                          {"\\h\\.claude\\skills\\demo", "/t", "id"}};
  // The doubled and the trailing slash must not hide the match. The third link goes too, since its
  // backslashes compare equal to slashes, and having an id does not spare it.
  personal_links_drop(links, "/h//.claude/skills/demo/");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].link, Path("/h/.codex/skills/demo"));
  // Only the separator is forgiven: letter case still counts, and a relative path differs from the
  // absolute one.
  EXPECT_FALSE(path_equal_either_separator("/a/B", "/a/b"));
  EXPECT_FALSE(path_equal_either_separator("a/b", "/a/b"));
}

TEST(AgentSelectionRules, RemovedRestoresDropOnlyCertainBlockedRestoresOfTheSkill) {
  const auto op = [](std::string id, contracts::OperationKind kind, bool uncertain,
                     std::optional<std::string> blocked, std::optional<std::string> skill) {
    contracts::PendingOperation o;
    o.id = id;
    o.kind = kind;
    o.uncertain = uncertain;
    o.blocked = std::move(blocked);
    o.skill_id = std::move(skill);
    // Keys are built from the id, so the released list shows which operation gave them and in what
    // order.
    o.keys = {id + "-k1", id + "-k2"};
    return o;
  };
  using K = contracts::OperationKind;
  // Each row between drop1 and drop2 differs from drop1 in one condition, which is enough to keep
  // it in the queue.
  std::vector<contracts::PendingOperation> queue{
      op("drop1", K::Restore, false, "revision_removed", "s1"),
      op("uncertain", K::Restore, true, "revision_removed", "s1"),
      op("other-block", K::Restore, false, "other", "s1"),
      op("other-skill", K::Restore, false, "revision_removed", "s2"),
      op("content", K::Content, false, "revision_removed", "s1"),
      op("drop2", K::Restore, false, "revision_removed", "s1"),
  };
  // Starts with an entry, to show that released keys are appended and earlier ones kept.
  std::vector<std::string> released{"earlier"};
  removed_restores_drop(queue, "s1", released);
  EXPECT_EQ(released,
            (std::vector<std::string>{"earlier", "drop1-k1", "drop1-k2", "drop2-k1", "drop2-k2"}));
  std::vector<std::string> left;
  for (const auto& o : queue) left.push_back(o.id);
  EXPECT_EQ(left, (std::vector<std::string>{"uncertain", "other-block", "other-skill", "content"}));
}

TEST(AgentSelectionRules, PublishReviewIds) {
  const auto op = [](std::string kind, std::string body) {
    contracts::HostedOperation o;
    o.kind = std::move(kind);
    o.body = std::move(body);
    return o;
  };
  // The kind must match exactly, so "Publish" is passed over, as are a numeric reviewId and a body
  // that is not JSON. The repeated r2 collapses in the set.
  const std::vector<contracts::HostedOperation> operations{
      op("publish", R"({"reviewId":"r2"})"),   op("publish", R"({"reviewId":7})"),
      op("Publish", R"({"reviewId":"r9"})"),   op("publish", "not json"),
      op("unpublish", R"({"reviewId":"r8"})"), op("publish", R"({"reviewId":"r1"})"),
      op("publish", R"({"reviewId":"r2"})")};
  EXPECT_EQ(publish_review_ids(operations), (std::set<std::string>{"r1", "r2"}));
}

}  // namespace
}  // namespace kestrom::core
