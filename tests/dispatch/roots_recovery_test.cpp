// Roots, scans and the recovery methods: folders made for a refused root are taken away again
// (only those), and interrupted changes left by a killed process are listed and settled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "dispatch_fixture.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;
namespace fs = std::filesystem;

class RootsRecovery : public DispatchFixture {
 protected:
  // Leaves a journal behind: a child process begins a change, makes a folder as its step and
  // is killed before the change completes.
  void journal_left_by_killed_child(const fs::path& made) {
    engine_close();
    const pid_t child = ::fork();
    if (child == 0) {
      auto engine = core::engine_state_open(state_dir());
      if (!engine) ::_exit(2);
      auto journal = core::journal_begin(*engine, "Rename skill");
      if (!journal) ::_exit(3);
      if (!core::journal_create_dir(*engine, *journal, made)) ::_exit(4);
      ::kill(::getpid(), SIGKILL);
      ::_exit(5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    engine_open();
  }
};

TEST_F(RootsRecovery, ARefusedRootTakesAwayOnlyTheFoldersItMade) {
  // A root may not overlap the engine's own state folder, which lies inside this home.
  home_.mkdirs(".local/state/kestrom/default/kept");
  const fs::path deep = state_dir() / "kept/one/two/three";
  const HostError error =
      refusal("roots.add", R"({"path":")" + deep.string() + R"(","create":true})");
  EXPECT_NE(error.code, "local_failure");
  EXPECT_FALSE(fs::exists(state_dir() / "kept/one"));
  EXPECT_TRUE(fs::is_directory(state_dir() / "kept"));

  // "create" counts only as the JSON value true; a missing folder is then the core's refusal.
  const std::string missing = (home_.path() / "later/skills").string();
  refusal("roots.add", R"({"path":")" + missing + R"(","create":"yes"})");
  EXPECT_FALSE(fs::exists(home_.path() / "later"));
  // Dot components are refused before anything is made.
  const std::string dotted = (home_.path() / "a/../../b").string();
  EXPECT_EQ(refusal("roots.add", R"({"path":")" + dotted + R"(","create":true})").code,
            "invalid_input");
  EXPECT_FALSE(fs::exists(home_.path() / "a"));
  EXPECT_EQ(refusal("roots.add", R"({"path":"relative/dir"})").message,
            "path must be an absolute path");
  EXPECT_TRUE(events().empty());
}

TEST_F(RootsRecovery, RootsAreAddedListedAndScanned) {
  const fs::path root = home_.path() / "skills/work";
  const Value added = ok("roots.add", R"({"path":")" + root.string() + R"(","create":true})");
  EXPECT_EQ(added.find("path")->as_string(), root.string());
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"(status.changed {"domains":["library"],"reason":"roots.add"})"});
  EXPECT_EQ(json_text(ok("library.scan", R"({"root":")" + root.string() + R"("})")), "[]");
  home_.skill("skills/work/tidy", "tidy");
  const Value scanned = ok("library.scan", R"({"root":")" + root.string() + R"("})");
  ASSERT_EQ(scanned.as_array().size(), 1u);
  EXPECT_EQ(scanned.as_array()[0].find("status")->as_string(), "unadopted");
  const Value adopted = ok("library.adopt", R"({"root":")" + root.string() + R"(","name":"tidy"})");
  EXPECT_TRUE(adopted.find("localId")->is_string());
  const Value roots = ok("roots.list");
  ASSERT_EQ(roots.as_array().size(), 1u);
  EXPECT_EQ(roots.as_array()[0].find("status")->as_string(), "Ok");
  EXPECT_EQ(roots.as_array()[0].find("rootId")->as_string(), added.find("rootId")->as_string());
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"(status.changed {"domains":["library"],"reason":"library.adopt"})"});
}

TEST_F(RootsRecovery, AJournalLeftByAKilledProcessIsListedAndUndone) {
  const fs::path made = home_.path() / "half-made";
  journal_left_by_killed_child(made);
  ASSERT_TRUE(fs::is_directory(made));

  const Value listed = ok("recovery.list");
  ASSERT_EQ(listed.find("libraryJournals")->as_array().size(), 1u);
  const Value& journal = listed.find("libraryJournals")->as_array()[0];
  EXPECT_EQ(journal.find("title")->as_string(), "Rename skill");
  EXPECT_EQ(json_text(*journal.find("paths")), "[\"" + made.string() + "\"]");
  // Library changes wait for it.
  EXPECT_EQ(refusal("library.create", R"({"name":"Blocked","agents":[]})").code,
            "recovery_required");
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(refusal("recovery.keepCurrent", R"({"path":"x"})").message, "journalId is required");
  EXPECT_TRUE(events().empty());

  const Value run = ok("recovery.run");
  ASSERT_EQ(run.find("libraryJournals")->as_array().size(), 1u);
  EXPECT_EQ(json_text(*run.find("outcomes")), "[]");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(
      events(),
      std::vector<std::string>{
          R"(status.changed {"domains":["sync","library","operations"],"reason":"recovery.run"})"});
  EXPECT_EQ(json_text(ok("recovery.list")), R"({"libraryJournals":[],"operations":[]})");
}

TEST_F(RootsRecovery, RecoveryRefusesWhileAChangeIsStillOpen) {
  auto journal = core::journal_begin(*engine_, "Install skill");
  ASSERT_TRUE(journal.has_value());
  const fs::path made = home_.path() / "in-progress";
  ASSERT_TRUE(core::journal_create_dir(*engine_, *journal, made).has_value());
  const HostError error = refusal("recovery.run");
  EXPECT_EQ(error.code, "busy");
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(core::journal_complete(*engine_, std::move(*journal)).has_value());
  EXPECT_EQ(json_text(ok("recovery.run")), R"({"libraryJournals":[],"outcomes":[]})");
}

}  // namespace
}  // namespace kestrom::host::testing
