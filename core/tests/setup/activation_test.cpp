// Tests of the setup area: activation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/activation.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;
namespace json = contracts::json;

// Switches a skill on and off with skill_active_set in a temporary home, then checks the symlinks
// on disk, the recorded connection text and the skill's metadata. The fixture opens one engine on
// its workspace, and store_skill creates and registers the skill that the tests act on. Tests that
// deactivate activate first, because what deactivation takes away depends on what activation
// recorded. The refusal tests compare the disk, and in two cases the connection text, with the
// state before the refused call.
class Activation : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  // Opened from ws, so ws has to stay declared above it; home in turn has to precede the paths
  // built from it.
  EngineState engine = ws.open();
  // Made canonical so that the paths compared below match even where the temporary folder is
  // itself reached through a link.
  Path home = fs::canonical(ws.home());
  Path shared = home / ".agents/skills";
  Path store = home / ".kestrom/skills";

  // A store skill "demo" in its private folder (0700, a private note, a script).
  std::string store_skill(const char* agents = nullptr) {
    // The folder is named s-1 while the skill is named demo, so a link called demo shows that its
    // name comes from the skill and not from its folder.
    const Path folder = store / "s-1";
    write_text(folder / "SKILL.md", "---\nname: demo\ndescription: does things\n---\nbody\n");
    write_text(folder / "notes.md", "private\n");
    ::chmod((folder / "notes.md").c_str(), 0600);
    write_text(folder / "run.sh", "#!/bin/sh\n");
    ::chmod((folder / "run.sh").c_str(), 0755);
    ::chmod(folder.c_str(), 0700);
    // Registered once the files and modes are in place; the returned id is what the later calls
    // use to name the skill.
    auto id = skill_record_for_folder(engine, folder);
    EXPECT_TRUE(id) << id.error();
    // Without agents no metadata is written, so the skill has no choice for an agent at all, which
    // is not the same as a choice of false. With agents the metadata goes through a journal of its
    // own, completed here so that none is open when a test starts.
    if (agents != nullptr) {
      contracts::SkillMeta meta;
      meta.agents = *json::value_from_json(agents);
      auto journal = journal_begin(engine, "Activate skill");
      EXPECT_TRUE(skill_meta_write(engine, *journal, *id, meta));
      EXPECT_TRUE(journal_complete(engine, std::move(*journal)));
    }
    return *id;
  }
  // Call only after store_skill: fs::canonical throws while the folder does not exist.
  Path folder() { return fs::canonical(store / "s-1"); }

  // nullopt means that no connection was ever recorded; a skill that was activated and then
  // deactivated gives an empty list of links instead.
  std::optional<std::string> connection(const std::string& id) {
    return *personal_agent_connection_text(engine, id);
  }
  // Looks the entry up by name in its opened parent, so the identity is that of the link and not
  // of the folder it leads to. The entry must exist, since the result and the optional inside it
  // are both dereferenced unchecked.
  std::string identity_text(const Path& link) {
    auto root = platform::root_open(link.parent_path().native());
    return platform::file_identity_format(
        **platform::entry_identity(*root, link.filename().native()));
  }
};

TEST_F(Activation, ActivateRecordsItsLinksAndDeactivateTakesThemAway) {
  const std::string id = store_skill();
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
  ASSERT_TRUE(fs::is_symlink(shared / "demo"));
  EXPECT_EQ(fs::read_symlink(shared / "demo"), folder());
  // The whole text is compared, so a second link, a different key order or a stale identity would
  // each fail here.
  EXPECT_EQ(connection(id), R"({"links":[{"link":")" + (shared / "demo").string() +
                                R"(","target":")" + folder().string() + R"(","identity":")" +
                                identity_text(shared / "demo") + R"("}]})");
  auto meta = *skill_meta_read(engine.store(), id);
  EXPECT_EQ(meta.install_name, std::optional<std::string>("demo"));
  EXPECT_EQ(meta.active, std::optional<bool>(true));

  // Activating again records the same link without making it again.
  const std::string made = identity_text(shared / "demo");
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
  EXPECT_EQ(identity_text(shared / "demo"), made);

  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Inactive));
  // fs::exists on the plain path would follow the link and report a dangling one as absent;
  // symlink_status looks at the entry itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "demo")));
  EXPECT_EQ(connection(id), R"({"links":[]})");
  EXPECT_EQ(skill_meta_read(engine.store(), id)->active, std::optional<bool>(false));
  // The note's 0600 mode has to survive both switches, as the skill is linked to and not copied.
  EXPECT_EQ(fs::status(folder() / "notes.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*journals_list(engine), std::vector<JournalRecord>{});
}

TEST_F(Activation, AgentChoicesDecideTheAgentLinks) {
  // Claude is set up, so the link missing below comes from the choice of false and not from an
  // absent agent.
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".gemini/config/skills");
  const std::string id = store_skill(R"({"claude":false})");
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
  EXPECT_TRUE(fs::is_symlink(shared / "demo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/skills/demo")));
  // No choice for Antigravity and Antigravity set up: linked.
  EXPECT_EQ(fs::read_symlink(home / ".gemini/config/skills/demo"), folder());
}

// Deactivation takes away the links the system recorded, and leaves a link to the skill that
// someone else made where it is.
TEST_F(Activation, DeactivateRemovesOnlyRecordedLinks) {
  // The Claude folder exists but its choice is false, so activation leaves the name demo free
  // there for the link made by hand below.
  fs::create_directories(home / ".claude/skills");
  const std::string id = store_skill(R"({"claude":false,"antigravity":false})");
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
  // Both hand-made links lead to the same folder as the recorded one, so a removal that went by
  // target alone would take them too.
  fs::create_directory_symlink(folder(), home / ".claude/skills/demo");
  fs::create_directories(home / "mine");
  fs::create_directory_symlink(folder(), home / "mine/demo");
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Inactive));
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "demo")));
  EXPECT_EQ(fs::read_symlink(home / ".claude/skills/demo"), folder());
  EXPECT_EQ(fs::read_symlink(home / "mine/demo"), folder());
}

TEST_F(Activation, ARecordedLinkMadeAgainBySomeoneElseIsNotRemoved) {
  const std::string id = store_skill();
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
  fs::remove(shared / "demo");
  // A folder made between the removal and the new link can take up the inode number just freed,
  // which keeps the new link from getting the old one's.
  fs::create_directories(home / "spare");
  // Name and target equal those of the recorded link; only the identity tells the two apart.
  fs::create_directory_symlink(folder(), shared / "demo");
  auto done = skill_active_set(engine, home, id, SkillActivity::Inactive);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            (shared / "demo").string() + " changed while deactivating; nothing was removed");
  EXPECT_TRUE(fs::is_symlink(shared / "demo"));
}

TEST_F(Activation, RefusalsChangeNothing) {
  const std::string id = store_skill();
  // A real folder holding a different skill takes the very name that the link needs.
  fs::create_directories(shared / "demo");
  write_text(shared / "demo/SKILL.md", "---\nname: other\ndescription: d\n---\n");
  auto taken = skill_active_set(engine, home, id, SkillActivity::Active);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_EQ(taken.error().message(), "Agent has another skill at this location; nothing changed");
  // The refusal comes before anything is recorded, so there is no connection text, not even an
  // empty list.
  EXPECT_EQ(connection(id), std::nullopt);

  // A shared-library skill is active already and cannot be deactivated here.
  const std::string shared_id = *skill_record_for_folder(engine, fs::canonical(shared / "demo"));
  EXPECT_TRUE(skill_active_set(engine, home, shared_id, SkillActivity::Active));
  auto off = skill_active_set(engine, home, shared_id, SkillActivity::Inactive);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), LibraryErrorKind::Unsupported);
  EXPECT_EQ(off.error().message(),
            "activating and deactivating skills requires symlink support on this platform");
  EXPECT_TRUE(fs::exists(shared / "demo/SKILL.md"));
}

TEST_F(Activation, DeactivateRefusesWhereARealFolderStandsForALink) {
  fs::create_directories(home / ".claude/skills");
  const std::string id = store_skill(R"({"claude":false})");
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
  // Claude is set up and a folder of its own stands where the skill's link would be.
  write_text(home / ".claude/skills/demo/SKILL.md", "---\nname: demo\ndescription: d\n---\n");
  // Read after activation, so the comparison at the end shows that the refusal kept the recorded
  // link.
  const std::string before = *connection(id);
  auto done = skill_active_set(engine, home, id, SkillActivity::Inactive);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), LibraryErrorKind::Unsupported);
  // The choice of false kept Claude's place out of the record, so deactivation also looks at agent
  // folders beyond the links it recorded.
  EXPECT_EQ(done.error().message(), "an independent folder occupies " +
                                        (home / ".claude/skills/demo").string() +
                                        "; nothing was removed");
  EXPECT_TRUE(fs::is_symlink(shared / "demo"));
  EXPECT_EQ(connection(id), before);
}

TEST_F(Activation, DeactivateSplitsAnAliasedAgentFolder) {
  fs::create_directories(home / "agent-folder/other");
  fs::create_directories(home / ".gemini/config");
  // The agent's skills folder is an alias, so the link made through it lands in agent-folder, as
  // the next check but one shows.
  fs::create_directory_symlink(home / "agent-folder", home / ".gemini/config/skills");
  const std::string id = store_skill(R"({"antigravity":true})");
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Active));
  ASSERT_TRUE(fs::is_symlink(home / "agent-folder/demo"));
  ASSERT_TRUE(skill_active_set(engine, home, id, SkillActivity::Inactive));
  // The agent folder became a real folder of links; the folder it aliased keeps its entries.
  EXPECT_FALSE(fs::is_symlink(home / ".gemini/config/skills"));
  // The alias gives way to a real folder with one link for each entry that stays: other leads to
  // agent-folder/other, and demo is left out.
  EXPECT_EQ(fs::read_symlink(home / ".gemini/config/skills/other"), home / "agent-folder/other");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".gemini/config/skills/demo")));
  EXPECT_TRUE(fs::is_directory(home / "agent-folder/other"));
}

}  // namespace
}  // namespace kestrom::core
