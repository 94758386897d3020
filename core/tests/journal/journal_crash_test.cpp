// A change whose process is killed (SIGKILL) right after a step was stored and before it acted,
// or right after it acted, is undone by a later process: the folders and the database are as they
// were before the change, and the recovery reports each journal with its exact line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "journal/test_seams.hpp"
#include "journal_test_support.hpp"
#include "kestrom/core/agents/codex_config_write.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/journal/files.hpp"

namespace kestrom::core {
namespace {

using namespace detail;

namespace fs = std::filesystem;
namespace json = contracts::json;
using journal_test::Workspace;
using journal_test::write_text;

constexpr std::string_view kTitle = "Move skill";

enum class Kill { AfterStore, AfterAct };

using Change = std::function<Result<void, LibraryError>(EngineState&, Journal&, const fs::path&)>;

struct CrashCase {
  std::string name;
  std::function<void(const fs::path& home)> setup;
  Change change;
  // The number of steps the stored document holds once the step under test is stored.
  std::size_t steps_when_stored;
  std::vector<Kill> kills = {Kill::AfterStore, Kill::AfterAct};
  // Only for a tree that was never finished: what the change made is kept, not deleted.
  bool keeps = false;
};

void skill_at(const fs::path& folder) { write_text(folder / "SKILL.md", "---\nname: s\n---\n"); }

// Two skills to link, one link into the agent's folder and one into a folder not made yet.
void two_skills_and_an_agent_folder(const fs::path& h) {
  skill_at(h / "lib" / "a");
  skill_at(h / "lib" / "b");
  fs::create_directories(h / "agent");
}

std::vector<OwnedLinkWanted> two_links_one_with_a_new_parent(const fs::path& h) {
  return {{h / "lib" / "a", h / "agent" / "a"}, {h / "lib" / "b", h / "agent" / "new" / "b"}};
}

std::vector<CrashCase> cases() {
  return {
      {"createDir", [](const fs::path&) {},
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_create_dir(e, j, h / "new" / "deep");
       },
       1},
      {"newTree", [](const fs::path&) {},
       [](EngineState& e, Journal& j, const fs::path& h) -> Result<void, LibraryError> {
         fs::path staging = h / ".kestrom-staging-1";
         if (auto r = journal_new_tree_begin(e, j, staging); !r) return r;
         skill_at(staging);
         return journal_new_tree_finish(e, j, staging);
       },
       1},
      {"newTreeUnfinished",
       [](const fs::path&) {},
       [](EngineState& e, Journal& j, const fs::path& h) -> Result<void, LibraryError> {
         fs::path staging = h / ".kestrom-staging-1";
         if (auto r = journal_new_tree_begin(e, j, staging); !r) return r;
         skill_at(staging);
         return {};
       },
       1,
       {Kill::AfterAct},
       true},
      {"rename", [](const fs::path& h) { skill_at(h / "a"); },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_rename(e, j, h / "a", h / "b");
       },
       1},
      // Killed once every entry's step is stored and before the first moves, or after the last.
      {"renames",
       [](const fs::path& h) {
         skill_at(h / "a");
         skill_at(h / "b");
       },
       [](EngineState& e, Journal& j, const fs::path& h) {
         const EntryRename renames[] = {{h / "a", h / "a-aside"}, {h / "b", h / "b-aside"}};
         return journal_renames(e, j, renames);
       },
       2},
      {"writeFile", [](const fs::path& h) { write_text(h / "settings.json", "{}"); },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_write_file(e, j, h / "settings.json", "{\"a\":1}");
       },
       1},
      {"writeFileNew", [](const fs::path&) {},
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_write_file(e, j, h / "fresh.json", "{}");
       },
       1},
      {"removeFile", [](const fs::path& h) { write_text(h / "old.txt", "bytes"); },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_remove_file(e, j, h / "old.txt");
       },
       1},
      {"removeDir", [](const fs::path& h) { fs::create_directories(h / "empty"); },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_remove_dir(e, j, h / "empty");
       },
       1},
      {"makeLink", [](const fs::path& h) { skill_at(h / "lib" / "s"); },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_make_link(e, j, h / "lib" / "s", h / "agent" / "skills" / "s");
       },
       3},
      {"removeLink",
       [](const fs::path& h) {
         skill_at(h / "lib" / "s");
         fs::create_directories(h / "agent");
         fs::create_symlink(h / "lib" / "s", h / "agent" / "s");
       },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_remove_link(e, j, h / "agent" / "s");
       },
       1},
      {"makeOwnedLink",
       [](const fs::path& h) {
         skill_at(h / "lib" / "s");
         fs::create_directories(h / "agent");
       },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_make_owned_link(e, j, h / "lib" / "s", h / "agent" / "s");
       },
       1},
      // Killed once every link's step is stored and before the first link, or after the last.
      {"makeOwnedLinks", two_skills_and_an_agent_folder,
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_make_owned_links(e, j, two_links_one_with_a_new_parent(h));
       },
       3},
      // The same with the identities left to a store that never came: a kill after the last link
      // finds the steps as stored before the first.
      {"makeOwnedLinksIdentitiesLater", two_skills_and_an_agent_folder,
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_make_owned_links(e, j, two_links_one_with_a_new_parent(h),
                                         OwnedLinkIdentities::StoredWithNextStore);
       },
       3},
      {"splitAlias",
       [](const fs::path& h) {
         skill_at(h / ".agents" / "skills" / "one");
         skill_at(h / ".agents" / "skills" / "two");
         fs::create_directories(h / ".claude");
         fs::create_symlink(h / ".agents" / "skills", h / ".claude" / "skills");
       },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return journal_split_alias(e, j, h / ".claude" / "skills");
       },
       1},
      {"db", [](const fs::path&) {},
       [](EngineState& e, Journal& j, const fs::path& h) -> Result<void, LibraryError> {
         if (auto r = journal_create_dir(e, j, h / "dbdir"); !r) return r;
         return journal_db_step(
             e, j,
             {journal_sql_new("INSERT INTO probe (v) VALUES (?1)", {json::Value::string("new")}),
              journal_sql_new("UPDATE probe SET v = 'changed' WHERE v = 'kept'")},
             {journal_sql_new("UPDATE probe SET v = 'kept' WHERE v = 'changed'"),
              journal_sql_new("DELETE FROM probe WHERE v = ?1", {json::Value::string("new")})});
       },
       1},
      // Written as the product writes config.toml, undone through the agents' own editor.
      {"codexEntry",
       [](const fs::path& h) {
         write_text(h / ".codex" / "config.toml", "model = \"o3\"\n\n[[skills.config]]\npath = \"" +
                                                      (h / "s").string() + "\"\nenabled = true\n");
       },
       [](EngineState& e, Journal& j, const fs::path& h) {
         return codex_config_write_with_backup(e, j, h, h / "s", CodexEntryState::Off);
       },
       1},
      {"codexPlugin",
       [](const fs::path& h) { write_text(h / ".codex" / "config.toml", "unrelated=true\n"); },
       [](EngineState& e, Journal& j, const fs::path& h) -> Result<void, LibraryError> {
         fs::path config = h / ".codex" / "config.toml";
         if (auto r = journal_push_step(e, j, step::CodexPlugin{config, "p", std::nullopt, true});
             !r) {
           return r;
         }
         auto text = codex_config_editor()->plugin_state_write("unrelated=true\n", "p", true);
         if (!text) return unexpected(text.error());
         return file_write_atomic(config, *text);
       },
       1},
  };
}

std::string probe_rows(EngineState& engine) {
  auto rows =
      engine.store().query_row("SELECT group_concat(v, ',') FROM (SELECT v FROM probe ORDER BY v)");
  return rows && *rows && !(**rows)[0].is_null() ? *(**rows).text(0) : std::string();
}

// Runs the change in a child process that kills itself at the chosen point.
void run_and_kill(const Workspace& ws, const CrashCase& c, Kill kill) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto engine = engine_state_open(ws.state());
    if (!engine) ::_exit(2);
    if (kill == Kill::AfterStore) {
      journal_set_stored_hook([n = c.steps_when_stored](const JournalRecord& record) {
        if (record.steps.size() == n) ::raise(SIGKILL);
      });
    }
    auto journal = journal_begin(*engine, kTitle);
    if (!journal) ::_exit(3);
    if (!c.change(*engine, *journal, ws.home())) ::_exit(4);
    if (kill == Kill::AfterAct) ::raise(SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with status " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

class JournalCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(JournalCrash, ALaterProcessUndoesTheInterruptedChange) {
  const CrashCase& c = GetParam();
  for (Kill kill : c.kills) {
    SCOPED_TRACE(kill == Kill::AfterStore ? "killed after the store" : "killed after the act");
    Workspace ws;
    c.setup(ws.home());
    std::string before_tree;
    std::string before_rows;
    {
      EngineState engine = ws.open();
      ASSERT_TRUE(engine.store().execute("CREATE TABLE probe (v TEXT NOT NULL) STRICT"));
      ASSERT_TRUE(engine.store().execute("INSERT INTO probe (v) VALUES ('kept')"));
      before_tree = *tree_fingerprint(ws.home());
      before_rows = probe_rows(engine);
    }
    run_and_kill(ws, c, kill);
    if (HasFatalFailure()) return;

    EngineState engine = ws.open();
    auto stored = journals_list(engine);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const std::string id = (*stored)[0].id;
    EXPECT_EQ(journal_begin(engine, "Rename skill").error().kind(),
              LibraryErrorKind::RecoveryRequired);

    auto lines = journals_undo_all(engine);
    ASSERT_TRUE(lines) << lines.error().display();
    ASSERT_EQ(lines->size(), 1u);
    const std::string line = std::string(kTitle) + " (" + id + ") undone";
    fs::path folder = engine.path() / "library" / "journals" / id;
    if (c.keeps) {
      ASSERT_EQ((*lines)[0].rfind(
                    line + "; what it had created was kept in " + folder.string() + "/kept/", 0),
                0u)
          << (*lines)[0];
      EXPECT_TRUE(fs::exists(folder / "kept.json"));
    } else {
      EXPECT_EQ((*lines)[0], line);
      EXPECT_FALSE(fs::exists(folder));
    }
    EXPECT_EQ(*tree_fingerprint(ws.home()), before_tree);
    EXPECT_EQ(probe_rows(engine), before_rows);
    EXPECT_TRUE(journals_require_settled(engine));
  }
}

// An undo killed after it took a step off: the step's temporary lies in a folder no remaining
// step names, and the next undo must still find it.
TEST(JournalCrashDuringUndo, ASecondUndoFindsTheTemporariesOfStepsAlreadyUndone) {
  Workspace ws;
  fs::create_directories(ws.home() / "dir");
  const fs::path temporary =
      ws.home() / "dir" / ".kestrom-9d1c2b3a-4e5f-4a6b-8c7d-0e1f2a3b4c5d.tmp";
  {
    EngineState engine = ws.open();
    auto journal = journal_begin(engine, kTitle);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal_write_file(engine, *journal, ws.home() / "dir" / "f", "new"));
    // The change died inside a later write into the same folder.
    write_text(temporary, "");
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto engine = engine_state_open(ws.state());
    if (!engine) ::_exit(2);
    // Killed once the only step is undone and its removal stored, before the clean-up.
    journal_set_stored_hook([](const JournalRecord& record) {
      if (record.steps.empty()) ::raise(SIGKILL);
    });
    (void)journals_undo_all(*engine);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with status " << WEXITSTATUS(status);
  EXPECT_TRUE(fs::exists(temporary));

  EngineState engine = ws.open();
  auto lines = journals_undo_all(engine);
  ASSERT_TRUE(lines) << lines.error().display();
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(ws.home() / "dir" / "f"));
  EXPECT_TRUE(fs::is_empty(ws.home() / "dir"));
}

INSTANTIATE_TEST_SUITE_P(EveryStepKind, JournalCrash, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrom::core
