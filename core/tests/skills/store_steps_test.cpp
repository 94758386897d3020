// Tests of the skills area: store steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "skills/journal_steps_fixture.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

using steps_test::StepsFixture;
using Path = std::filesystem::path;
namespace fs = std::filesystem;
namespace json = contracts::json;

// Runs the journaled steps that move skill folders between the store, the shared library, group
// folders and the archive, and those that make or retire agent links. Most failure tests take
// tree() and rows() as snapshots, provoke a refusal or a stop, and expect both to match again.
// fail_when_steps_reach stops a step partway and the step has to undo itself; fail_completion
// stops it at the very end, after which journals_undo_all is run as recovery would. stop_failing
// has to come before any recovery or retry. The three fixtures differ mainly in the input they
// prepare.
class StoreSteps : public StepsFixture {
 protected:
  Path store = home / ".kestrom/skills";
  Path shared = home / ".agents/skills";

  // A store skill with its own link in the shared library and a link in Claude's folder.
  struct StoreSkill {
    std::string id;
    Path folder;
    MaterializeStepInput input;
  };
  // Builds a skill in the state materializing starts from: a recorded folder in the store, two
  // links to it, and a stored connection listing both. The folder name is a parameter so that one
  // test can create several skills in the same home.
  StoreSkill store_skill(const std::string& folder_name = "s-1") {
    const Path folder = skill_at(store / folder_name);
    const std::string id = adopt(folder);
    // Creating a symlink does not create its parent folders, so they are made first here and for
    // Claude's folder below.
    fs::create_directories(shared);
    fs::create_directory_symlink(folder, shared / "demo");
    fs::create_directories(home / ".claude/skills");
    fs::create_directory_symlink(folder, home / ".claude/skills/demo");
    auto journal = journal_begin(engine, "Activate skill");
    EXPECT_TRUE(personal_agent_connection_write(
        engine, *journal, id,
        contracts::PersonalConnection{
            {link_object_witness(shared / "demo", folder),
             link_object_witness(home / ".claude/skills/demo", folder)}}));
    // The setup journal is completed so that the step under test starts with none pending. Tests
    // that expect an empty journal list, or that undo all journals, rely on this.
    EXPECT_TRUE(journal_complete(engine, std::move(*journal)));

    MaterializeStepInput input;
    input.dest = shared / "demo";
    input.dest_holder = shared;
    input.dest_name = "demo";
    input.source = folder;
    // Says that the entry at the destination is the skill's own link and may give way to the
    // folder. With Empty instead, the same files on disk are refused as a taken name.
    input.destination = DestinationEntry::OwnLink;
    // Identity and hash describe the folder at this moment. A test that edits the folder after
    // this call makes the step see a mismatch.
    input.expected_identity = identity_of(folder);
    input.expected_hash = hash_of(folder);
    input.agent_links = {home / ".claude/skills/demo"};
    input.forward = {journal_sql_new("UPDATE skills SET name = 'demo' WHERE local_id = ?1",
                                     {json::Value::string(id)})};
    // The undo statement has to restore exactly what the forward one replaced. For the default
    // folder the name goes from s-1 to demo, and back to s-1 when undone.
    input.undo = {journal_sql_new("UPDATE skills SET name = ?2 WHERE local_id = ?1",
                                  {json::Value::string(id), json::Value::string(folder_name)})};
    input.local_id = id;
    input.meta.active = true;
    return {id, folder, std::move(input)};
  }
};

TEST_F(StoreSteps, MaterializeMovesTheFolderAndRepointsItsLinks) {
  StoreSkill skill = store_skill();
  auto done = skill_materialize_step(engine, skill.input);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, shared / "demo");
  EXPECT_FALSE(fs::exists(skill.folder));
  // The destination was a link before the step. Checking that it no longer is one proves that the
  // folder itself moved there.
  EXPECT_FALSE(fs::is_symlink(shared / "demo"));
  // Masking with perms::all drops the set-id and sticky bits, so just the nine permission bits are
  // compared: read and write for the owner, nothing for others.
  EXPECT_EQ(fs::status(shared / "demo/notes.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::read_symlink(home / ".claude/skills/demo"), shared / "demo");
  // Once the folder lives in the shared library, the stored connection of the store skill is gone.
  // The outer result is still a success; the text inside it is what is empty.
  EXPECT_EQ(*personal_agent_connection_text(engine, skill.id), std::nullopt);
  EXPECT_EQ(skill_meta_read(engine.store(), skill.id)->active, std::optional<bool>(true));
  auto name =
      engine.store().query_row("SELECT name FROM skills WHERE local_id = ?1", {SqlValue(skill.id)});
  EXPECT_EQ(*(*name)->text(0), "demo");
  EXPECT_EQ(*journals_list(engine), std::vector<JournalRecord>{});
}

// Every way the moved folder can differ from the one reviewed, and a destination that is taken:
// each is refused and leaves files and rows as they were.
TEST_F(StoreSteps, MaterializeRefusalsPutEverythingBack) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything. That is why the home path
    // is handed in as an argument.
    void (*spoil)(MaterializeStepInput&, const Path& home);
    LibraryErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"files changed", [](MaterializeStepInput& in, const Path&) { in.expected_hash = "0"; },
       LibraryErrorKind::Conflict,
       "the folder's files changed while materializing; it was put back"},
      {"folder changed",
       [](MaterializeStepInput& in, const Path& home) {
         // Creates a second real folder and borrows its identity, so the expected value is well
         // formed but belongs to something other than the skill.
         fs::create_directories(home / "other");
         auto root = platform::root_open(home.native());
         in.expected_identity = **platform::entry_identity(*root, "other");
       },
       LibraryErrorKind::Conflict, "the folder changed while materializing; it was put back"},
      {"destination taken",
       [](MaterializeStepInput& in, const Path&) { in.destination = DestinationEntry::Empty; },
       LibraryErrorKind::NameTaken, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal before this put both links back, and store_skill could not create them again
    // while they exist. On the first pass there is nothing to remove, and fs::remove accepts that.
    fs::remove(shared / "demo");
    fs::remove(home / ".claude/skills/demo");
    StoreSkill skill = store_skill("s-" + std::to_string(++n));
    // Spoiling comes before the snapshots because one case creates a folder in the home; taken
    // earlier, the tree would differ for a reason unrelated to the step.
    c.spoil(skill.input, home);
    const std::string files = tree();
    const std::string before = rows();
    auto done = skill_materialize_step(engine, skill.input);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind);
    // The taken-destination case carries no text, so for that one just the error kind is checked.
    if (c.message != nullptr) {
      EXPECT_EQ(done.error().message(), c.message);
    }
    EXPECT_EQ(tree(), files);
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(StoreSteps, MaterializeInterruptedBeforeCompletionIsUndoneByRecovery) {
  StoreSkill skill = store_skill();
  const std::string files = tree();
  const std::string before = rows();
  fail_completion();
  ASSERT_FALSE(skill_materialize_step(engine, skill.input));
  stop_failing();
  // Recovery has to rebuild files and rows from what the journal stored, since the interrupted
  // call did not finish by itself.
  ASSERT_TRUE(journals_undo_all(engine));
  EXPECT_EQ(tree(), files);
  EXPECT_EQ(rows(), before);
}

TEST_F(StoreSteps, MaterializeStoppedAfterAnyStepIsUndoneWhole) {
  StoreSkill probe = store_skill();
  const std::string files = tree();
  const std::string before = rows();
  // Each pass lets the step get one further before it is stopped, until a pass succeeds. The bound
  // of 40 merely keeps the loop finite if that does not happen.
  for (std::size_t steps = 1; steps < 40; ++steps) {
    SCOPED_TRACE(steps);
    fail_when_steps_reach(steps);
    auto done = skill_materialize_step(engine, probe.input);
    stop_failing();
    if (done) {
      // Success at the sixth pass or later means that at least five different stopping points were
      // tried, so the loop cannot pass by succeeding at once.
      ASSERT_GT(steps, 5u);
      return;
    }
    // Internal marks the injected stop. A Conflict or NameTaken here would mean that an earlier
    // pass left the folder or its destination altered.
    ASSERT_EQ(done.error().kind(), LibraryErrorKind::Internal) << done.error();
    // The same input is used on every pass, so the undo must bring back the very folder whose
    // identity and hash were recorded, not just an equal listing.
    ASSERT_EQ(tree(), files);
    ASSERT_EQ(rows(), before);
  }
  ADD_FAILURE() << "the materialization never completed";
}

class GroupSteps : public StepsFixture {
 protected:
  Path group = home / ".kestrom/groups/g/c";
  Path archive = engine.path() / "library/removed/r-1";

  // Describes the folder as it is on disk now, so the folder must exist before the call: its
  // identity, hash and canonical path are all read here.
  GroupFolderRemoveInput removal(const Path& folder) {
    GroupFolderRemoveInput input;
    input.reason = contracts::CleanupReason::RemovedFromGroup;
    input.folder = folder;
    input.archive = archive;
    // Has to agree with the last component of the archive path and with the id that the row query
    // in the first removal test looks for.
    input.removed_id = "r-1";
    input.name = "demo";
    input.original = folder;
    input.expected_identity = identity_of(folder);
    input.expected_hash = hash_of(folder);
    input.canonical_folder = fs::canonical(folder);
    // A fixed time, so that the stored removed_at can be compared exactly.
    input.now = 1700000000;
    return input;
  }
};

TEST_F(GroupSteps, RemovalTitles) {
  using contracts::CleanupReason;
  EXPECT_EQ(group_folder_remove_title(CleanupReason::Manual), "Remove group skill");
  EXPECT_EQ(group_folder_remove_title(CleanupReason::DeletedRemotely), "Archive deleted skill");
  EXPECT_EQ(group_folder_remove_title(CleanupReason::DeletedFromGroup),
            "Archive removed group skill");
  EXPECT_EQ(group_folder_remove_title(CleanupReason::RemovedFromGroup),
            "Archive removed group skill");
}

TEST_F(GroupSteps, RemovalArchivesTheFolderAndOnlyItsLinks) {
  const Path folder = skill_at(group / "demo");
  fs::create_directories(home / ".claude/skills/demo-real");
  fs::create_directories(home / ".agents/skills");
  fs::create_directory_symlink(folder, home / ".agents/skills/demo");
  GroupFolderRemoveInput input = removal(folder);
  // One candidate is a link to the folder, one does not exist, and one is a real directory. The
  // step may take just the first; the other two must neither fail the removal nor be touched.
  input.link_candidates = {
      {home / ".agents/skills", home / ".agents/skills/demo", "demo", folder},
      {home / ".claude/skills", home / ".claude/skills/missing", "missing", std::nullopt},
      {home / ".claude/skills", home / ".claude/skills/demo-real", "demo-real", std::nullopt},
  };
  auto done = group_folder_remove_step(engine, input);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(fs::exists(archive / "skill/SKILL.md"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".agents/skills/demo")));
  EXPECT_TRUE(fs::is_directory(home / ".claude/skills/demo-real"));
  // The returned record lists the link that was really removed, not the candidates that were
  // passed in.
  EXPECT_EQ(done->links,
            (std::vector<std::pair<Path, Path>>{{home / ".agents/skills/demo", folder}}));
  auto row = engine.store().query_row(
      "SELECT document, identity, removed_at FROM removed_skills WHERE removed_id = 'r-1'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->text(0), *contracts::removed_skill_to_json(*done));
  // This folder was not adopted and the input has no local id, so the identity column holds the
  // JSON text null instead of a snapshot.
  EXPECT_EQ(*(*row)->text(1), "null");
  EXPECT_EQ(*(*row)->integer(2), 1700000000);
}

TEST_F(GroupSteps, RemovalRefusedWhenALinkLeadsElsewhere) {
  const Path folder = skill_at(group / "demo");
  fs::create_directories(home / "elsewhere");
  fs::create_directories(home / ".agents/skills");
  fs::create_directory_symlink(home / "elsewhere", home / ".agents/skills/demo");
  GroupFolderRemoveInput input = removal(folder);
  // The candidate claims that its link leads to the skill folder, while on disk it leads to
  // elsewhere. That disagreement must stop the whole removal, not merely skip the link.
  input.link_candidates = {{home / ".agents/skills", home / ".agents/skills/demo", "demo", folder}};
  const std::string files = tree();
  const std::string before = rows();
  auto done = group_folder_remove_step(engine, input);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), (home / ".agents/skills/demo").string() +
                                        " changed during removal; nothing was removed");
  EXPECT_EQ(tree(), files);
  EXPECT_EQ(rows(), before);
  EXPECT_FALSE(fs::exists(archive / "skill"));
}

TEST_F(GroupSteps, RemovalOfARecordedSkillTakesItsRowsAndPutsThemBackOnUndo) {
  const Path folder = skill_at(group / "demo");
  const std::string id = adopt(folder);
  GroupFolderRemoveInput input = removal(folder);
  input.local_id = id;
  input.skill_snapshot = *skill_record_read(engine.store(), id);
  input.connection_document = R"({"links":[]})";
  // Stores the same text that the input carries, so the connection row and the document the
  // removal works from agree.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO personal_agent_connections (local_id, document) VALUES (?1, ?2)",
      {SqlValue(id), SqlValue(*input.connection_document)}));
  // The caller's own statement travels with the removal, paired with its reverse. The settings row
  // shows whether it was applied and undone together with the rest.
  input.extra = ExtraStatement{
      journal_sql_new("INSERT INTO settings (key, value, updated_at) VALUES ('x', '1', 0)"),
      journal_sql_new("DELETE FROM settings WHERE key = 'x'")};
  const std::string before = rows();
  // Stopped at its database step, the removal leaves the rows as they were.
  fail_when_steps_reach(4);
  ASSERT_FALSE(group_folder_remove_step(engine, input));
  stop_failing();
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
  // Interrupted just before completing, recovery puts the rows and the folder back.
  const std::string files = tree();
  fail_completion();
  ASSERT_FALSE(group_folder_remove_step(engine, input));
  stop_failing();
  ASSERT_TRUE(journals_undo_all(engine));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(tree(), files);
  EXPECT_FALSE(*engine.store().query_row("SELECT 1 FROM settings WHERE key = 'x'"));

  // The third run uses the unchanged input. It can succeed because both undone attempts left the
  // folder with its recorded identity and hash.
  auto done = group_folder_remove_step(engine, input);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*engine.store().query_row("SELECT 1 FROM skills WHERE local_id = ?1", {SqlValue(id)}),
            std::nullopt);
  auto identity = engine.store().query_row("SELECT identity FROM removed_skills");
  auto stored = json::value_from_json(*(*identity)->text(0));
  ASSERT_TRUE(stored);
  // The stored snapshot keeps the cloudSkillId key with an explicit null instead of leaving it
  // out.
  EXPECT_TRUE(stored->find("skill")->find("cloudSkillId")->is_null());
  EXPECT_TRUE(*engine.store().query_row("SELECT 1 FROM settings WHERE key = 'x'"));
}

TEST_F(GroupSteps, KeepMakesTheFolderThePersonsOwnSkill) {
  const Path folder = skill_at(group / "demo");
  const Path shared = home / ".agents/skills";
  GroupSkillKeepInput input;
  input.dest_parent = shared;
  input.source = folder;
  input.dest = shared / "demo";
  input.links = {home / ".claude/skills/demo"};
  input.home = home;
  input.root_path = shared.string();
  input.name = "demo";
  input.agents = {{"claude", true}, {"codex", false}};
  input.source_value = json::Value::string("group");
  // Gives Codex a config file whose bytes can be checked later: keeping a skill with Codex off
  // must leave it as it was.
  journal_test::write_text(home / ".codex/config.toml", "model = \"x\"\n");
  const std::string files = tree();
  const std::string before = rows();

  // Stopped after its rows were created, the keep takes them away again.
  fail_when_steps_reach(6);
  auto failed = group_skill_keep_step(engine, input);
  stop_failing();
  ASSERT_FALSE(failed);
  EXPECT_EQ(tree(), files);
  // Compares rows() just up to the first double dash found in the earlier text. What follows that
  // mark is left out of the comparison.
  EXPECT_EQ(rows().substr(0, before.find("--")), before.substr(0, before.find("--")));

  auto kept = group_skill_keep_step(engine, input);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->folder, shared / "demo");
  EXPECT_EQ(fs::read_symlink(home / ".claude/skills/demo"), shared / "demo");
  EXPECT_EQ(journal_test::read_text(home / ".codex/config.toml"), "model = \"x\"\n");
  auto meta = skill_meta_read(engine.store(), kept->local_id);
  EXPECT_EQ(json::to_json(*meta->agents), R"({"claude":true,"codex":false})");
  EXPECT_EQ(*meta->source, json::Value::string("group"));
  // The kept skill gets a source and agent choices but no install name of its own.
  EXPECT_EQ(meta->install_name, std::nullopt);
}

class ConnectSteps : public StepsFixture {
 protected:
  Path group = home / ".kestrom/groups/g/c";
  Path claude = home / ".claude/skills";

  GroupLinksConnectInput connect(std::vector<contracts::AgentLink> old_links,
                                 std::vector<LinkToMake> new_links) {
    GroupLinksConnectInput input;
    input.old_links = std::move(old_links);
    // Copied and not moved, because the loop below still reads new_links to fill the document.
    input.new_links = new_links;
    input.home = home;
    input.owner = R"(["a","d",{"groupId":"g","collectionId":"c"}])";
    input.document.home = home;
    for (const LinkToMake& made : new_links) {
      // The identity stays empty here, as the link does not exist yet. The connect test below
      // shows that the stored document has it filled in.
      input.document.connection.links.push_back({made.link, made.target, std::nullopt});
    }
    return input;
  }
  // Empty both when the query fails and when there is no row, so a test that expects nothing
  // stored cannot tell these two apart.
  std::optional<std::string> stored_document() {
    auto row = engine.store().query_row("SELECT document FROM group_agent_connections");
    if (!row || !*row) return std::nullopt;
    return *(*row)->text(0);
  }
};

TEST_F(ConnectSteps, ConnectRecordsIdentitiesAndDisconnectQuarantines) {
  const Path folder = skill_at(group / "demo");
  std::vector<Path> quarantined;
  auto first = connect({}, {{claude / "demo", folder}});
  ASSERT_TRUE(group_links_connect_step(engine, first, quarantined));
  EXPECT_TRUE(quarantined.empty());
  auto document = contracts::owned_connection_from_json(*stored_document());
  ASSERT_TRUE(document);
  const contracts::AgentLink made = document->connection.links.at(0);
  EXPECT_EQ(made.identity, platform::file_identity_format(identity_of(claude / "demo")));
  EXPECT_TRUE(group_link_intact(made));

  // Passes back the link exactly as it was stored, identity included. Without that identity the
  // disconnect would be refused.
  auto second = connect({made}, {});
  ASSERT_TRUE(group_links_connect_step(engine, second, quarantined));
  // Disconnecting renames the link inside its own folder instead of deleting it, and reports the
  // new path through the vector. The link still leads to the skill folder.
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(quarantined[0].parent_path(), claude);
  EXPECT_EQ(quarantined[0].filename().string().rfind(".kestrom-removed-", 0), 0u);
  // The prefix is 17 characters long, and 36 more follow it.
  EXPECT_EQ(quarantined[0].filename().string().size(), 17u + 36u);
  EXPECT_EQ(fs::read_symlink(quarantined[0]), folder);
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude / "demo")));
}

TEST_F(ConnectSteps, ChangedLinksAreNeverMoved) {
  const Path folder = skill_at(group / "demo");
  fs::create_directories(claude);
  fs::create_directory_symlink(folder, claude / "demo");
  const std::string recorded = platform::file_identity_format(identity_of(claude / "demo"));
  struct Case {
    const char* name;
    std::optional<std::string> identity;
    bool remake;
  };
  for (const Case& c :
       {Case{"no identity", std::nullopt, false}, Case{"made again since", recorded, true}}) {
    SCOPED_TRACE(c.name);
    if (c.remake) {
      fs::remove(claude / "demo");
      // A file system may reuse a freed inode number for the next entry it creates. Making another
      // folder in between leaves the new link less likely to get the number of the old one.
      fs::create_directories(home / "spare");
      fs::create_directory_symlink(folder, claude / "demo");
    }
    std::vector<Path> quarantined;
    // Path and target match the link on disk in both cases; the identity alone is absent or out of
    // date. That is enough to refuse, so a link that merely looks the same is not moved.
    auto input = connect({{claude / "demo", folder, c.identity}}, {});
    const std::string files = tree();
    auto done = group_links_connect_step(engine, input, quarantined);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "agent link changed during disconnect");
    EXPECT_EQ(tree(), files);
    EXPECT_EQ(stored_document(), std::nullopt);
  }
}

// The row lands with the journal's end: a connect stopped there stores neither, and its links
// are undone with the previous document kept.
TEST_F(ConnectSteps, ConnectStoppedAtItsEndKeepsThePreviousDocument) {
  const Path folder = skill_at(group / "demo");
  std::vector<Path> quarantined;
  // Empty lists still store the document.
  auto empty = connect({}, {});
  ASSERT_TRUE(group_links_connect_step(engine, empty, quarantined));
  const auto previous = stored_document();
  ASSERT_EQ(previous, *contracts::owned_connection_to_json(empty.document));

  auto next = connect({}, {{claude / "demo", folder}});
  const std::string files = tree();
  fail_completion();
  ASSERT_FALSE(group_links_connect_step(engine, next, quarantined));
  stop_failing();
  EXPECT_EQ(stored_document(), previous);
  // The new link is already gone before recovery runs. The undo below must then leave everything
  // as it is and clear the journal list.
  EXPECT_EQ(tree(), files);
  ASSERT_TRUE(journals_undo_all(engine));
  EXPECT_EQ(stored_document(), previous);
  EXPECT_EQ(tree(), files);
  auto journals = journals_list(engine);
  ASSERT_TRUE(journals);
  EXPECT_TRUE(journals->empty());
}

TEST_F(GroupSteps, MoveToGroupRefusesATakenDestination) {
  const Path folder = skill_at(home / ".agents/skills/demo");
  const std::string id = adopt(folder);
  // An empty folder is enough to make the destination count as taken.
  fs::create_directories(group / "demo");
  SkillMoveToGroupInput input{
      folder,
      group / "demo",
      group,
      "demo",
      identity_of(folder),
      hash_of(folder),
      {journal_sql_new("DELETE FROM skill_files WHERE local_id = ?1", {json::Value::string(id)})},
      {}};
  const std::string files = tree();
  const std::string before = rows();
  auto done = skill_move_to_group_step(engine, input);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), LibraryErrorKind::NameTaken);
  EXPECT_EQ(done.error().message(),
            (group / "demo").string() + " already exists; choose a different name");
  EXPECT_EQ(tree(), files);
  EXPECT_EQ(rows(), before);

  // fs::remove deletes a directory just when it is empty. With the place free, the same input is
  // accepted, since the refusal changed neither the folder's identity nor its hash.
  fs::remove(group / "demo");
  ASSERT_TRUE(skill_move_to_group_step(engine, input));
  EXPECT_TRUE(fs::exists(group / "demo/SKILL.md"));
  // The delete passed in as a forward statement has run, which shows that the rows change along
  // with the move.
  EXPECT_EQ(
      *engine.store().query_row("SELECT 1 FROM skill_files WHERE local_id = ?1", {SqlValue(id)}),
      std::nullopt);
}

}  // namespace
}  // namespace kestrom::core
