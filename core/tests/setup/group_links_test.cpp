// Tests of the setup area: group links.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "journal/test_seams.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "setup/group_link_decisions.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::read_text;
using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

// The refusal of an entry that left its placement or became a link, whatever the way.
constexpr std::string_view kOutsideOrLinked =
    "group entry is outside its managed placement or was replaced by a link";

// Runs connect, disconnect, sweep and recovery of group skill links against a workspace home and
// its state store, then checks the verdict functions behind them on plain tables. The fixture
// makes the shared and Claude folders, puts one skill into an active placement and counts journal
// writes through a hook. Tests call connect with agent choices, while disconnect is the same call
// with no entries. Results are judged from the returned connection, the links on disk and the
// stored row. That row and the journals carry over from one call to the next, so the order of
// calls inside a test matters.
class GroupLinks : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  // Resolved once, so that link paths and targets built from it can be compared as text. The paths
  // below are initialized from it in declaration order and must stay after it.
  Path home = fs::canonical(ws.home());
  Path shared = home / ".agents/skills";
  Path claude = home / ".claude/skills";
  Path placement = home / ".kestrom/groups/group-1/collection-1";
  Path delta = placement / "delta";
  contracts::Account account{"acct", "dev"};
  contracts::PlacementKey key{"group-1", "collection-1"};
  // Journal writes seen by the hook. A test sets it back to zero before the call it wants to
  // measure.
  int stores = 0;

  GroupLinks() {
    fs::create_directories(shared);
    fs::create_directories(claude);
    fs::create_directories(home / ".codex");
    write_text(delta / "SKILL.md", "---\nname: delta\ndescription: d\n---\n");
    // Registers the placement under the same account and key that connect passes. Without this row
    // a connect with entries is refused because the placement is no longer active, as
    // RefusalsChangeNothing shows with another key.
    EXPECT_TRUE(managed_placement_insert(engine.store(), placement.string(), {"acct", "dev"},
                                         {"group-1", "collection-1"}));
    // The hook holds a pointer to this fixture, so it must not outlive it; the destructor clears
    // it.
    detail::journal_set_stored_hook([this](const JournalRecord&) { ++stores; });
  }
  ~GroupLinks() override { detail::journal_set_stored_hook(nullptr); }

  // Builds a new entry list on each call, so a repeat in a test hands over equal input and
  // whatever is remembered between calls comes from the store and the disk.
  Result<contracts::Connection, LibraryError> connect(AgentChoices choices) {
    const std::vector<GroupLinkEntry> entries{{"delta", delta, std::move(choices)}};
    return group_links_connect(engine, home, account, key, placement, entries);
  }
  // With no entries nothing is planned, so each recorded link that is still intact becomes one to
  // remove. The placement is still passed, as it is part of what the recorded connection belongs
  // to.
  Result<contracts::Connection, LibraryError> disconnect() {
    return group_links_connect(engine, home, account, key, placement, {});
  }
  // The stored document of this owner. A failed query and a missing row both give an empty string,
  // which the prefix and suffix checks in the tests then reject.
  std::string row() {
    auto found =
        engine.store().query_row("SELECT document FROM group_agent_connections WHERE owner = ?1",
                                 {SqlValue(group_link_owner_text(account, key))});
    return found && *found ? (*found)->text(0).value() : std::string();
  }
  // Names of links moved aside for removal that still lie directly in the folder. Directory order
  // is unspecified, so the tests compare the result with no more than one name.
  std::vector<std::string> quarantined(const Path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(".kestrom-removed-")) {
        out.push_back(entry.path().filename().string());
      }
    }
    return out;
  }
};

TEST_F(GroupLinks, OwnerTextKeepsItsDeclaredOrder) {
  // Rows are looked up by this exact text, so another field order or spacing would leave an
  // already stored connection unfindable. The account becomes two plain strings, while the key
  // stays an object with groupId first.
  EXPECT_EQ(group_link_owner_text(account, key),
            R"(["acct","dev",{"groupId":"group-1","collectionId":"collection-1"}])");
}

TEST_F(GroupLinks, ConnectOnceRepeatWritesNothingDisconnectRemovesOwnedLinks) {
  auto first = connect({{"claude", true}, {"codex", true}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->links.size(), 2u);
  // The shared folder's link comes first although the choices name Claude first; the checks by
  // position here depend on that order.
  EXPECT_EQ(first->links[0].link, shared / "delta");
  EXPECT_EQ(first->links[1].link, claude / "delta");
  for (const auto& link : first->links) {
    EXPECT_TRUE(link.identity) << link.link;
    EXPECT_TRUE(group_link_intact(link));
    EXPECT_EQ(fs::read_symlink(link.link), delta);
  }
  EXPECT_TRUE(first->codex_off.empty());
  const std::string stored = row();
  EXPECT_TRUE(stored.starts_with(R"({"home":")" + home.string() + R"(","destination":")"));

  // Counts the repeat alone. No journal write together with an unchanged row shows that an
  // unchanged connection opens no journal at all.
  stores = 0;
  auto again = connect({{"claude", true}, {"codex", true}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(stores, 0);
  EXPECT_EQ(row(), stored);

  auto gone = disconnect();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, contracts::Connection{});
  EXPECT_GT(stores, 0);
  // symlink_status looks at the entry itself. A plain exists would follow the link and also answer
  // false for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "delta")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude / "delta")));
  // Removal passes through a quarantined name, so the absence of the old name does not prove that
  // the link is gone.
  EXPECT_TRUE(quarantined(shared).empty());
  EXPECT_TRUE(quarantined(claude).empty());
  // The row stays after a disconnect, with its three lists emptied, instead of being deleted.
  EXPECT_TRUE(row().ends_with(R"("connection":{"links":[],"codexOff":[],"notConnected":[]}})"));
  EXPECT_TRUE(fs::exists(delta / "SKILL.md"));
}

// The links of many skills go together once the journal is complete: every link and every
// quarantined name is gone, and no folder they led to loses a file.
TEST_F(GroupLinks, DisconnectOfManySkillsRemovesEveryLinkAsALink) {
  std::vector<GroupLinkEntry> entries;
  // Each skill is linked once in the shared folder and once in Claude's, so 40 skills make the 80
  // links expected below.
  for (int n = 0; n < 40; ++n) {
    const std::string name = "skill-" + std::to_string(n);
    write_text(placement / name / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n");
    entries.push_back({name, placement / name, {{"claude", true}, {"codex", true}}});
  }
  auto made = group_links_connect(engine, home, account, key, placement, entries);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->links.size(), 80u);

  auto gone = disconnect();
  ASSERT_TRUE(gone) << gone.error();
  // An empty folder rules out both the link names and any quarantined names. The agent folders
  // themselves must survive, since is_empty throws on a missing path.
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_TRUE(fs::is_empty(claude));
  for (const GroupLinkEntry& entry : entries) {
    EXPECT_TRUE(fs::exists(entry.folder / "SKILL.md")) << entry.folder;
  }
}

TEST_F(GroupLinks, AChangedLinkIsNeverRemoved) {
  ASSERT_TRUE(connect({{"claude", true}, {"codex", true}}));
  // Someone made Claude's link again: same target, another entry.
  fs::remove(claude / "delta");
  // Without this file the new symlink could be given the inode number just freed and look like the
  // recorded one.
  write_text(home / "placeholder", "keeps the freed inode taken");
  fs::create_symlink(delta, claude / "delta");
  // The disconnect still succeeds: a link whose identity no longer matches is dropped from the
  // record and left on disk, and the untouched link in the shared folder is removed.
  auto gone = disconnect();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(fs::is_symlink(claude / "delta"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "delta")));
}

TEST_F(GroupLinks, ForeignEntriesAreReportedNotReplaced) {
  write_text(claude / "delta", "someone's file");
  auto connected = connect({{"claude", true}, {"codex", true}});
  ASSERT_TRUE(connected) << connected.error();
  // A taken name costs only its own link. The connect succeeds, makes the link in the other folder
  // and reports the refused one.
  ASSERT_EQ(connected->links.size(), 1u);
  EXPECT_EQ(connected->links[0].link, shared / "delta");
  EXPECT_EQ(connected->not_connected,
            std::vector<std::string>{"delta: " + claude.string() +
                                     " already contains an unowned name or link"});
  EXPECT_EQ(read_text(claude / "delta"), "someone's file");
  fs::remove(claude / "delta");
  // The exact name is free now, but names in a folder are also compared without regard to case or
  // accents, so "Delta" blocks "delta" with a message of its own.
  write_text(claude / "Delta", "x");
  auto cased = connect({{"claude", true}, {"codex", true}});
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->not_connected,
            std::vector<std::string>{"delta: " + claude.string() +
                                     " has a name differing only by case or accents"});
}

// Many skills into the same agent folders in one connect: each name meets the entries that folder
// held before the connect, whichever skill asked first, and every link made carries its own
// identity.
TEST_F(GroupLinks, ManySkillsMeetTheFoldersAsTheyWereBeforeTheConnect) {
  const std::vector<std::string> names{"alpha", "bravo", "charlie", "delta", "echo"};
  std::vector<GroupLinkEntry> entries;
  for (const std::string& name : names) {
    write_text(placement / name / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n");
    entries.push_back({name, placement / name, {{"claude", true}, {"codex", true}}});
  }
  // Three different obstacles: "Bravo" blocks bravo by case in Claude's folder only, "ECHO" does
  // the same to echo in the shared folder only, and "charlie" takes the exact name in Claude's
  // folder.
  write_text(claude / "Bravo", "someone's");
  write_text(shared / "ECHO", "someone's");
  write_text(claude / "charlie", "someone's");
  auto connected = group_links_connect(engine, home, account, key, placement, entries);
  ASSERT_TRUE(connected) << connected.error();
  // Reports are grouped by skill, not by folder: echo's refusal in the shared folder comes last,
  // after both refusals in Claude's.
  EXPECT_EQ(connected->not_connected,
            (std::vector<std::string>{
                "bravo: " + claude.string() + " has a name differing only by case or accents",
                "charlie: " + claude.string() + " already contains an unowned name or link",
                "echo: " + shared.string() + " has a name differing only by case or accents"}));
  std::vector<Path> linked;
  for (const contracts::AgentLink& link : connected->links) {
    linked.push_back(link.link);
    ASSERT_TRUE(link.identity);
    // The identity is read again from disk for each link, so an identity copied from a neighbour
    // in the same batch would fail here.
    EXPECT_EQ(link.identity, platform::file_identity_format(*parent_folder_identity(link.link)));
    EXPECT_TRUE(group_link_intact(link));
  }
  // Sorted because the order of links is not what this test is about. The expected list is in path
  // order too, with .agents before .claude.
  std::sort(linked.begin(), linked.end());
  // Five skills in two folders ask for ten links; three are blocked, which leaves these seven. A
  // skill blocked in one folder still gets its link in the other.
  EXPECT_EQ(linked, (std::vector<Path>{shared / "alpha", shared / "bravo", shared / "charlie",
                                       shared / "delta", claude / "alpha", claude / "delta",
                                       claude / "echo"}));
  EXPECT_EQ(read_text(claude / "Bravo"), "someone's");
  EXPECT_EQ(read_text(shared / "ECHO"), "someone's");
  EXPECT_EQ(read_text(claude / "charlie"), "someone's");
}

// Each repeat of an unchanged connection is the idle pass's case; what changed between two
// passes must still be seen.
TEST_F(GroupLinks, ARepeatNoticesLinksChangedSinceThePreviousPass) {
  const AgentChoices both{{"claude", true}, {"codex", true}};
  ASSERT_TRUE(connect(both));
  const Path mine = home / "mine";
  fs::create_directories(mine);

  // Re-pointed: no longer ours, left where it is and reported.
  fs::remove(claude / "delta");
  fs::create_symlink(mine, claude / "delta");
  // The recorded link no longer leads to the skill, so it is forgotten rather than removed. The
  // planned link then meets an entry that this connect did not take away, and the name counts as
  // taken.
  auto repointed = connect(both);
  ASSERT_TRUE(repointed) << repointed.error();
  ASSERT_EQ(repointed->links.size(), 1u);
  EXPECT_EQ(repointed->links[0].link, shared / "delta");
  EXPECT_EQ(repointed->not_connected,
            std::vector<std::string>{"delta: " + claude.string() +
                                     " already contains an unowned name or link"});
  EXPECT_EQ(fs::read_symlink(claude / "delta"), mine);

  // Removed: made again.
  fs::remove(claude / "delta");
  // The previous pass recorded only the shared link, so Claude's is planned and made as a new one.
  // The refusal is worked out afresh on each pass and disappears with its cause.
  auto remade = connect(both);
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_EQ(remade->links.size(), 2u);
  EXPECT_TRUE(remade->not_connected.empty());
  EXPECT_EQ(fs::read_symlink(claude / "delta"), delta);

  // A folder in the way of a recorded link: kept and reported.
  fs::remove(shared / "delta");
  // The link has to be removed first: writing through it would overwrite the skill's own file in
  // the placement. With the link gone this makes a real folder under the same name.
  write_text(shared / "delta" / "SKILL.md", "the person's own");
  auto blocked = connect(both);
  ASSERT_TRUE(blocked) << blocked.error();
  ASSERT_EQ(blocked->links.size(), 1u);
  EXPECT_EQ(blocked->links[0].link, claude / "delta");
  EXPECT_EQ(blocked->not_connected,
            std::vector<std::string>{"delta: " + shared.string() +
                                     " already contains an unowned name or link"});
  EXPECT_EQ(read_text(shared / "delta" / "SKILL.md"), "the person's own");
}

TEST_F(GroupLinks, ARepeatRefusesASkillFolderOrPlacementReplacedByALink) {
  const AgentChoices both{{"claude", true}, {"codex", true}};
  ASSERT_TRUE(connect(both));
  const Path elsewhere = home / "elsewhere";
  fs::create_directories(elsewhere);

  // The skill folder re-pointed at a copy of itself outside the placement.
  fs::rename(delta, elsewhere / "delta");
  // The path still resolves and still shows a valid skill, so only a look at the entry itself can
  // tell that the folder became a link.
  fs::create_symlink(elsewhere / "delta", delta);
  auto skill_linked = connect(both);
  ASSERT_FALSE(skill_linked);
  EXPECT_EQ(skill_linked.error().message(), kOutsideOrLinked);
  // A dangling one as well.
  fs::remove(delta);
  // This link has no target to resolve, and it must give the same refusal rather than some
  // filesystem error.
  fs::create_symlink(elsewhere / "gone", delta);
  EXPECT_EQ(connect(both).error().message(), kOutsideOrLinked);
  fs::remove(delta);
  // Puts the real folder back, so that the placement is the only thing wrong in the next case.
  fs::rename(elsewhere / "delta", delta);

  // The placement folder itself re-pointed.
  const Path moved = home / "moved-placement";
  fs::rename(placement, moved);
  // Here the skill folder is a real folder again and only its parent is a link. Checking the last
  // part of the path alone would let this through.
  fs::create_symlink(moved, placement);
  auto placement_linked = connect(both);
  ASSERT_FALSE(placement_linked);
  EXPECT_EQ(placement_linked.error().message(), kOutsideOrLinked);
  // Nothing of the connection was touched by the refusals.
  EXPECT_EQ(fs::read_symlink(claude / "delta"), delta);
  EXPECT_EQ(fs::read_symlink(shared / "delta"), delta);
  fs::remove(placement);
  fs::rename(moved, placement);
  // With the folders back in place the connection answers as before, so the refusals did not
  // damage the stored record either.
  auto back = connect(both);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->links.size(), 2u);
}

// Several skills are checked from one listing of the placement folder: a skill folder replaced
// by a link, or gone, among others is refused all the same.
TEST_F(GroupLinks, ASkillFolderAmongSeveralReplacedByALinkOrGoneIsRefused) {
  const Path echo = placement / "echo";
  write_text(echo / "SKILL.md", "---\nname: echo\ndescription: e\n---\n");
  const AgentChoices both{{"claude", true}, {"codex", true}};
  const std::vector<GroupLinkEntry> entries{{"delta", delta, both}, {"echo", echo, both}};
  // Repeats the same call with the same two entries, so the state of the placement folder is all
  // that differs between the calls.
  const auto connect_both = [&] {
    return group_links_connect(engine, home, account, key, placement, entries);
  };
  auto first = connect_both();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->links.size(), 4u);
  const Path elsewhere = home / "elsewhere";
  fs::create_directories(elsewhere);

  fs::rename(echo, elsewhere / "echo");
  fs::create_symlink(elsewhere / "echo", echo);
  // The delta entry is still good. One bad entry refuses the whole connect instead of linking the
  // rest.
  EXPECT_EQ(connect_both().error().message(), kOutsideOrLinked);
  fs::remove(echo);
  // A missing skill folder gets the same message as a replaced one.
  EXPECT_EQ(connect_both().error().message(), kOutsideOrLinked);
  fs::rename(elsewhere / "echo", echo);
  auto back = connect_both();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *first);
  EXPECT_EQ(fs::read_symlink(claude / "echo"), echo);
}

TEST_F(GroupLinks, RefusalsChangeNothing) {
  const std::vector<GroupLinkEntry> entries{{"delta", delta, {{"claude", true}}}};
  // The missing placement is refused because there are entries to link; with no entries the same
  // argument is accepted, as the test of one run further down shows.
  auto without = group_links_connect(engine, home, account, key, std::nullopt, entries);
  EXPECT_EQ(without.error(), LibraryError::input("collection has no placement"));
  contracts::PlacementKey other{"group-2", "collection-2"};
  auto inactive = group_links_connect(engine, home, account, other, placement, entries);
  EXPECT_EQ(inactive.error(), LibraryError::input("collection placement is no longer active"));
  const std::vector<GroupLinkEntry> outside{
      {"delta", home / "elsewhere/delta", {{"claude", true}}}};
  auto stray = group_links_connect(engine, home, account, key, placement, outside);
  EXPECT_EQ(stray.error().message(), kOutsideOrLinked);

  // The conflict below needs a recorded connection to run into, so one is made first.
  ASSERT_TRUE(connect({{"claude", true}}));
  const Path other_home = home / "other";
  fs::create_directories(other_home);
  // The row is found by account and key, not by home, so a connect from another home meets the
  // links of the first. Accepting it would leave those links behind with no record.
  auto moved = group_links_connect(engine, other_home, account, key, placement, entries);
  EXPECT_EQ(moved.error(), LibraryError::conflict("disconnect the previous placement before "
                                                  "changing its home or folder"));
  EXPECT_TRUE(fs::is_symlink(claude / "delta"));
}

TEST_F(GroupLinks, CodexOffIsRecordedAndPutBack) {
  fs::remove(claude);
  fs::create_symlink(shared, claude);  // Claude reads the shared folder
  // Claude and Codex read the same folder here, so a link made for Claude also shows the skill to
  // Codex. Turning Codex off therefore has to go into its configuration.
  auto connected = connect({{"claude", true}, {"codex", false}});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(connected->links.size(), 1u);
  ASSERT_EQ(connected->codex_off.size(), 1u);
  // The entry names the skill file inside the placement, not the path through the link.
  EXPECT_EQ(connected->codex_off[0].file, delta / "SKILL.md");
  // No value means that there was no entry before. Disconnect needs this to tell "remove the
  // entry" from "set it back to on".
  EXPECT_EQ(connected->codex_off[0].before, std::nullopt);
  const std::string config = read_text(home / ".codex/config.toml");
  EXPECT_NE(config.find((delta / "SKILL.md").string()), std::string::npos);
  EXPECT_NE(config.find("enabled = false"), std::string::npos);

  ASSERT_TRUE(disconnect());
  // The skill had no entry before it was switched off, so it is left with none, not one that
  // switches it on.
  const std::string after = read_text(home / ".codex/config.toml");
  EXPECT_EQ(after.find("enabled = false"), std::string::npos);
  EXPECT_EQ(after.find((delta / "SKILL.md").string()), std::string::npos) << after;
}

TEST_F(GroupLinks, SweepRemovesOnlyQuarantinedLinksIntoPlacements) {
  fs::create_symlink(delta, shared / ".kestrom-removed-0b3c2e1a-1111-4222-8333-444455556666");
  fs::create_symlink(home / "mine", shared / ".kestrom-removed-mine");
  fs::create_symlink(delta, shared / "keep-me");
  // Both conditions must hold. The first link has the prefix and leads into a placement, so it
  // goes. The second has the prefix but leads elsewhere, and the third leads into a placement
  // under an ordinary name, so both stay.
  group_links_sweep(engine, home);
  EXPECT_EQ(quarantined(shared), std::vector<std::string>{".kestrom-removed-mine"});
  EXPECT_TRUE(fs::is_symlink(shared / "keep-me"));
}

TEST_F(GroupLinks, TheConnectsOfOneRunSweepOnceAndStillAskTheJournalsBeforeAChange) {
  const std::string left = ".kestrom-removed-0b3c2e1a-1111-4222-8333-444455556666";
  // This key has no placement and no recorded links, so a connect with no entries has nothing to
  // make or remove, and the sweep is its only visible effect.
  const contracts::PlacementKey unowned{"group-2", "group-2"};
  // Passed to each connect of the run, it carries the knowledge that the sweep has been done.
  GroupLinksRun run;
  fs::create_symlink(delta, shared / left);
  auto first = group_links_connect(engine, home, account, unowned, std::nullopt, {}, run);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(quarantined(shared).empty());
  // Left by a later connect of the same run: the next run's first connect sweeps it.
  fs::create_symlink(delta, shared / left);
  ASSERT_TRUE(group_links_connect(engine, home, account, unowned, std::nullopt, {}, run));
  EXPECT_EQ(quarantined(shared), std::vector<std::string>{left});

  const std::vector<GroupLinkEntry> entries{{"delta", delta, {{"claude", true}, {"codex", true}}}};
  auto owned = group_links_connect(engine, home, account, key, placement, entries, run);
  ASSERT_TRUE(owned) << owned.error();
  ASSERT_EQ(owned->links.size(), 2u);
  // An interrupted change stops every connect that would change something; one that changes
  // nothing at all still answers.
  auto journal = journal_begin(engine, "Library setup");
  ASSERT_TRUE(journal) << journal.error();
  auto undo = group_links_connect(engine, home, account, key, placement, {}, run);
  ASSERT_FALSE(undo);
  // The run has already been through earlier connects, yet the open journal is noticed. The answer
  // about journals must not be kept in the run as the sweep is.
  EXPECT_EQ(undo.error().kind(), LibraryErrorKind::RecoveryRequired);
  EXPECT_TRUE(fs::is_symlink(claude / "delta"));
  // Repeating the recorded connection is refused as well, although its links still stand. The call
  // that gets through below has neither entries nor recorded links.
  EXPECT_FALSE(group_links_connect(engine, home, account, key, placement, entries, run));
  auto nothing = group_links_connect(engine, home, account, unowned, std::nullopt, {}, run);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_TRUE(nothing->links.empty());
  GroupLinksRun fresh;
  // The same empty call is refused with a new run: its first connect would sweep, and a sweep is a
  // change. The quarantined link therefore stays.
  EXPECT_FALSE(group_links_connect(engine, home, account, unowned, std::nullopt, {}, fresh));
  EXPECT_EQ(quarantined(shared), std::vector<std::string>{left});
  EXPECT_TRUE(journal_complete(engine, std::move(*journal)));
}

TEST_F(GroupLinks, RecoveryUndoesOnlyItsOwnTitles) {
  { EngineState closed = std::move(engine); }  // the child takes the lease
  // A real process has to die here. SIGKILL lets no destructor run, so the journal is left open
  // just as a crash would leave it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    detail::journal_set_stored_hook(nullptr);
    auto e = ws.open();
    // Recovery picks its journals by title, so this text must be one that the group link code
    // treats as its own.
    auto journal = journal_begin(e, "Connect group skills to agents");
    // A step recorded in the journal that recovery must undo. _exit skips the test framework's
    // cleanup in the child, and its normal exit makes the WIFSIGNALED check in the parent fail.
    if (!journal || !journal_create_dir(e, *journal, home / "made-while-connecting")) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Opened only after the child has been waited for, because the child held the lease until it
  // died.
  engine = ws.open();
  // Another change of the library, interrupted too: the library recovery's to settle.
  JournalRecord other;
  other.id = "0b3c2e1a-1111-4222-8333-444455556666";
  other.title = "Move skill";
  // Stored directly as a row, with the title both in its column and inside the document, so that
  // two interrupted journals lie side by side.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO file_journals (journal_id, title, document, created_at) VALUES (?1, ?2, ?3, 0)",
      {SqlValue(other.id), SqlValue(other.title),
       SqlValue(journal_record_to_json(other).value())}));

  // The folder outlived the kill, so its absence after the next call is the work of recovery.
  ASSERT_TRUE(fs::exists(home / "made-while-connecting"));
  ASSERT_TRUE(group_link_journals_recover(engine));
  EXPECT_FALSE(fs::exists(home / "made-while-connecting"));
  auto left = journals_list(engine);
  ASSERT_TRUE(left);
  // One journal is left: the group link one is settled and gone, while the other title is
  // untouched.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().title, "Move skill");
}

// The rows fix an order of questions. A link that leads to its target but whose parent has no
// identity is Unverifiable, whatever the other facts say. After that a link that is not intact is
// forgotten, and an intact one is kept if planned and removed if not.
TEST(GroupLinkDecisions, RecordedLinks) {
  using detail::PreviousLinkVerdict;
  const struct {
    detail::PreviousLinkFacts facts;  // leads to target, parent identified, intact, planned
    PreviousLinkVerdict verdict;
  } cases[] = {
      {{true, false, true, true}, PreviousLinkVerdict::Unverifiable},
      {{true, false, false, false}, PreviousLinkVerdict::Unverifiable},
      {{true, true, false, true}, PreviousLinkVerdict::Forget},
      {{false, false, false, false}, PreviousLinkVerdict::Forget},
      {{true, true, true, true}, PreviousLinkVerdict::Keep},
      {{false, false, true, true}, PreviousLinkVerdict::Keep},
      {{true, true, true, false}, PreviousLinkVerdict::Remove},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::previous_link_verdict(c.facts), c.verdict) << static_cast<int>(c.verdict);
  }
}

// Being kept wins over all other facts. An entry that is present and not removed by this change is
// either reached through an accepted link or taken. An entry removed here counts as free, so the
// case clash is asked next: {present, removed here} gives Make, and with a clash DiffersByCase.
TEST(GroupLinkDecisions, PlannedLinks) {
  using detail::PlannedLinkVerdict;
  const struct {
    detail::PlannedLinkFacts facts;  // kept, present, removed here, reaches accepted, case clash
    PlannedLinkVerdict verdict;
  } cases[] = {
      {{true, true, false, false, true}, PlannedLinkVerdict::AlreadyKept},
      {{false, true, false, false, false}, PlannedLinkVerdict::NameTaken},
      {{false, true, false, true, false}, PlannedLinkVerdict::ReachedThroughAccepted},
      {{false, true, true, false, false}, PlannedLinkVerdict::Make},
      {{false, true, true, false, true}, PlannedLinkVerdict::DiffersByCase},
      {{false, false, false, false, true}, PlannedLinkVerdict::DiffersByCase},
      {{false, false, false, false, false}, PlannedLinkVerdict::Make},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::planned_link_verdict(c.facts), c.verdict) << static_cast<int>(c.verdict);
  }
}

// The first fact is whether the skill is linked where Codex would see it, and without that the
// entry's state does not matter. Absent is treated like On, because a skill with no entry is not
// switched off.
TEST(GroupLinkDecisions, CodexEntries) {
  using detail::CodexOffVerdict;
  const struct {
    detail::CodexOffFacts facts;
    CodexOffVerdict verdict;
  } cases[] = {
      {{false, CodexEntryState::Off}, CodexOffVerdict::NotLinked},
      {{false, CodexEntryState::Absent}, CodexOffVerdict::NotLinked},
      {{true, CodexEntryState::Off}, CodexOffVerdict::AlreadyOff},
      {{true, CodexEntryState::On}, CodexOffVerdict::TurnOff},
      {{true, CodexEntryState::Absent}, CodexOffVerdict::TurnOff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::codex_off_verdict(c.facts), c.verdict) << static_cast<int>(c.verdict);
  }
}

}  // namespace
}  // namespace kestrom::core
