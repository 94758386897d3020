// Tests of the setup area: store links.
#include <gtest/gtest.h>

#include <filesystem>

#include "journal/journal_test_support.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

// Checks how the links made for a skill are recorded, one JSON document for each skill id, and how
// install names are compared across the store. Writes go through a journal that the test either
// completes or undoes, and the stored text is then read back to see what remained. Workspace,
// engine and home are shared by the helpers and built anew for each test. Links and folders have
// to be on disk before personal_link_set is called, because what it records depends on where the
// link points at that moment.
class StoreLinks : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  Path home = fs::canonical(ws.home());
  Path store = home / ".kestrom/skills";

  // Gives the raw text so that a missing row (nullopt) can be told from a row with no links,
  // {"links":[]}. A failed read also returns nullopt, but by then EXPECT_TRUE has failed the test.
  std::optional<std::string> stored(std::string_view id) {
    auto text = personal_agent_connection_text(engine, id);
    EXPECT_TRUE(text);
    return text ? *text : std::nullopt;
  }

  // Runs `body` inside one journal, then completes it or undoes it.
  enum class End { Complete, Undo };
  // The body receives the open journal and returns a result that is tested for success. The helper
  // returns void because the ASSERT macros need that, and a failed ASSERT leaves only this helper,
  // not the test that called it.
  template <typename Body>
  void in_journal(End end, Body body) {
    auto journal = journal_begin(engine, "Activate skill");
    ASSERT_TRUE(journal);
    auto done = body(*journal);
    ASSERT_TRUE(done) << done.error();
    if (end == End::Complete) {
      ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
    } else {
      // Ends the journal as if a later step had failed, so what the body wrote is taken back.
      journal_abort(engine, std::move(*journal), LibraryError::internal("later step"));
    }
  }
};

TEST_F(StoreLinks, WriteFormsAndUndo) {
  contracts::PersonalConnection connection{
      {{"/h/.agents/skills/demo", "/h/.kestrom/skills/1", "1:2:3"},
       {"/h/.claude/skills/demo", "/h/.kestrom/skills/1", std::nullopt}}};
  in_journal(End::Complete, [&](Journal& j) {
    return personal_agent_connection_write(engine, j, "1", connection);
  });
  // The whole text is compared, so field order counts too, and a link without an identity is
  // written with null rather than without the field.
  EXPECT_EQ(stored("1"),
            R"({"links":[{"link":"/h/.agents/skills/demo","target":"/h/.kestrom/skills/1",)"
            R"("identity":"1:2:3"},{"link":"/h/.claude/skills/demo","target":)"
            R"("/h/.kestrom/skills/1","identity":null}]})");
  EXPECT_EQ(*personal_agent_connection_read(engine, "1"), connection);

  const auto before = stored("1");
  // Undoing a replacement has to bring back the former document, both links included, and not
  // merely drop the new one.
  in_journal(End::Undo, [&](Journal& j) {
    return personal_agent_connection_write(engine, j, "1", contracts::PersonalConnection{});
  });
  EXPECT_EQ(stored("1"), before);
  in_journal(End::Complete, [&](Journal& j) {
    return personal_agent_connection_write(engine, j, "1", contracts::PersonalConnection{});
  });
  EXPECT_EQ(stored("1"), R"({"links":[]})");
  // Writing nullopt removes the row, whereas the empty connection written before it kept a row
  // with an empty list.
  in_journal(End::Complete, [&](Journal& j) {
    return personal_agent_connection_write(engine, j, "1", std::nullopt);
  });
  EXPECT_EQ(stored("1"), std::nullopt);
  // Id 2 never had a row, so undoing its first write must leave none behind.
  in_journal(End::Undo, [&](Journal& j) {
    return personal_agent_connection_write(engine, j, "2", contracts::PersonalConnection{});
  });
  EXPECT_EQ(stored("2"), std::nullopt);
}

TEST_F(StoreLinks, UnreadableRowsReadAsNone) {
  // The text '[1' is an unclosed array and cannot be parsed. It is inserted with SQL to get round
  // the normal write path.
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO personal_agent_connections (local_id, document) VALUES ('bad', '[1')"));
  ASSERT_TRUE(engine.store().execute(
      "INSERT INTO personal_agent_connections (local_id, document) VALUES ('ok', "
      "'{\"links\":[]}')"));
  // The read succeeds and finds nothing, and the list below leaves the row out, so one bad
  // document does not hide the good ones.
  EXPECT_EQ(*personal_agent_connection_read(engine, "bad"), std::nullopt);
  auto all = personal_agent_connections_list(engine);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_TRUE(all->contains("ok"));
}

TEST_F(StoreLinks, LinkSetRecordsOnlyLinksToTheSkill) {
  const Path skill = store / "id-1";
  fs::create_directories(skill);
  fs::create_directories(home / ".agents/skills");
  fs::create_directories(home / "elsewhere");
  const Path link = home / ".agents/skills/demo";
  fs::create_directory_symlink(skill, link);

  in_journal(End::Complete, [&](Journal& j) {
    return personal_link_set(engine, j, home, "id-1", skill, link, LinkWanted::Yes);
  });
  auto recorded = *personal_agent_connection_read(engine, "id-1");
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->links.size(), 1u);
  // The expected identity is read from disk through the opened parent folder and the entry name,
  // then formatted as text, since the document holds it in that form.
  auto root = platform::root_open((home / ".agents/skills").native());
  auto identity = platform::entry_identity(*root, "demo");
  EXPECT_EQ(recorded->links[0],
            (contracts::AgentLink{link, skill, platform::file_identity_format(**identity)}));

  // A link that points elsewhere (or a real folder) replaces the record with nothing.
  fs::remove(link);
  // The link path, the skill and LinkWanted::Yes stay as before; only the target on disk differs.
  // The recorded link is dropped, but the row stays with an empty list.
  fs::create_directory_symlink(home / "elsewhere", link);
  in_journal(End::Complete, [&](Journal& j) {
    return personal_link_set(engine, j, home, "id-1", skill, link, LinkWanted::Yes);
  });
  EXPECT_EQ(stored("id-1"), R"({"links":[]})");

  // Outside the store and without a row: nothing is written, not even a journal step.
  auto journal = journal_begin(engine, "Activate skill");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(personal_link_set(engine, *journal, home, "other", home / "elsewhere", link,
                                LinkWanted::Yes));
  EXPECT_TRUE(journal->record.steps.empty());
  EXPECT_EQ(stored("other"), std::nullopt);
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
}

TEST_F(StoreLinks, InstallNameClashByCompareKey) {
  for (const char* id : {"id-a", "id-b"}) {
    // Both skills carry the same name x in their front matter, so the clashes found below can only
    // come from the installName values set later.
    write_text(store / id / "SKILL.md", "---\nname: x\ndescription: d\n---\n");
    ASSERT_TRUE(skill_adopt(engine, store.string(), id));
  }
  auto local_of = [&](const char* name) { return *skill_record_for_folder(engine, store / name); };
  auto set_meta = [&](const std::string& id, const std::string& document) {
    ASSERT_TRUE(engine.store().execute(
        "INSERT INTO skill_meta (local_id, document, updated_at) VALUES (?1, ?2, 0)",
        {SqlValue(id), SqlValue(document)}));
  };
  // The metadata rows are keyed by the recorded id, which is looked up from the folder.
  const std::string a = local_of("id-a");
  const std::string b = local_of("id-b");
  set_meta(a, R"({"installName":"My-Tool"})");
  set_meta(b, R"({"installName":"other"})");

  // my-tool and My-Tool count as the same name, and the answer is the spelling that is stored, not
  // the one asked for.
  EXPECT_EQ(*store_install_name_clash(engine, home, "my-tool", std::nullopt), "My-Tool");
  // Passing a's own id leaves it out of the search, so a skill does not clash with itself.
  EXPECT_EQ(*store_install_name_clash(engine, home, "my-tool", std::string_view(a)), std::nullopt);
  EXPECT_EQ(*store_install_name_clash(engine, home, "third", std::nullopt), std::nullopt);
  EXPECT_TRUE(in_canonical_store(home, store / "id-a"));
}

}  // namespace
}  // namespace kestrom::core
