// Two homes that sync through the fake hosted service over real HTTP, driven the way a person
// drives them: `kestrom auth login --device-code` on a terminal (approved through the fake),
// a skill enrolled and sent from one home, `kestrom sync once`, `kestrom status` and `sync status`
// on the other showing it, crossing edits listed as a conflict; the account's devices listed, one
// disconnected and deleted; colour only on a terminal and never with NO_COLOR; every --json
// envelope valid JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "binary_run.hpp"
#include "fake_account.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "small_disk.hpp"
#include "state_integrity.hpp"
#include "test_files.hpp"

namespace kestrom::tests {
namespace sync_end_to_end {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tests::fake_control_post;
using tests::json_result;

class SyncEndToEnd : public FakeAccountTest {
 protected:
  // A skill "notes" (its text ending with `more`) made in the home's shared library, enrolled,
  // applied and sent to the account.
  void notes_send(const BinaryHome& home, const std::string& more = "") {
    const fs::path skills = home.root() / ".agents" / "skills";
    fs::create_directories(skills / "notes");
    std::ofstream(skills / "notes" / "SKILL.md")
        << "---\nname: notes\ndescription: Keeps notes.\n---\nWrite things down.\n"
        << more;
    enroll_apply(home, skills, "notes");
    ASSERT_EQ(home.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  }
  // The skill `name` of the library `skills` enrolled and its review applied.
  void enroll_apply(const BinaryHome& home, const fs::path& skills, const std::string& name) {
    const BinaryRun enrolled = home.run({"sync", "enroll", skills.string(), name, "--json"},
                                        OutputTarget::Pipes, environment());
    auto review = contracts::json::value_from_json(enrolled.out);
    ASSERT_TRUE(review.has_value()) << enrolled.out << enrolled.err;
    const std::string token(review->find("result")->find("reviewToken")->as_string());
    ASSERT_EQ(home.run({"apply", token}, OutputTarget::Pipes, environment()).status, 0);
  }
  // Skills of one SKILL.md each, with the given description, made in the home's shared library
  // and enrolled; the library's folder.
  fs::path skills_enroll(const BinaryHome& home, const std::vector<std::string>& names,
                         const std::string& description) {
    const fs::path skills = home.root() / ".agents" / "skills";
    for (const std::string& name : names) {
      fs::create_directories(skills / name);
      std::ofstream(skills / name / "SKILL.md")
          << "---\nname: " << name << "\ndescription: " << description << "\n---\nSteps.\n";
      enroll_apply(home, skills, name);
    }
    return skills;
  }
  void edits_behind_the_hosts_back_reach_the_other_home();
};

TEST_F(SyncEndToEnd, ASkillSentFromOneHomeShowsInTheOthersStatus) {
  BinaryHome first;
  BinaryHome second;
  sign_in(first);
  sign_in(second);

  const fs::path skills = first.root() / ".agents" / "skills";
  notes_send(first);

  const BinaryRun received = second.run({"sync", "once"}, OutputTarget::Pipes, environment());
  ASSERT_EQ(received.status, 0) << received.err;
  const BinaryRun listed = second.run({"sync", "status"}, OutputTarget::Pipes, environment());
  EXPECT_NE(listed.out.find("  notes"), std::string::npos) << listed.out;
  // A run's --json answer is the whole snapshot: the account's skills it reads only when asked
  // are those the status snapshot lists, and the revision the sending home's account holds.
  const auto cloud_of = [](const BinaryRun& run) {
    const contracts::json::Value result = json_result(run);
    const contracts::json::Value* sync = result.is_object() ? result.find("sync") : nullptr;
    return sync != nullptr && sync->find("cloud") != nullptr ? *sync->find("cloud")
                                                             : contracts::json::Value();
  };
  const contracts::json::Value run_cloud =
      cloud_of(second.run({"sync", "once", "--json"}, OutputTarget::Pipes, environment()));
  ASSERT_TRUE(run_cloud.is_array());
  ASSERT_EQ(run_cloud.as_array().size(), 1u) << contracts::json::to_json(run_cloud);
  EXPECT_EQ(run_cloud,
            cloud_of(second.run({"sync", "status", "--json"}, OutputTarget::Pipes, environment())));
  const contracts::json::Value sent_cloud =
      cloud_of(first.run({"sync", "status", "--json"}, OutputTarget::Pipes, environment()));
  ASSERT_TRUE(sent_cloud.is_array() && sent_cloud.as_array().size() == 1u);
  for (const char* key : {"skillId", "currentRevisionId", "state"}) {
    EXPECT_EQ(json_text(run_cloud.as_array()[0], key), json_text(sent_cloud.as_array()[0], key))
        << key;
    EXPECT_NE(json_text(run_cloud.as_array()[0], key), "") << key;
  }
  EXPECT_EQ(listed.out.find("\x1b["), std::string::npos);  // no colour into a pipe
  // The everyday view names the account and counts the received skill (no background sync runs
  // here, so it is set up rather than syncing).
  const BinaryRun status = second.run({"status"}, OutputTarget::Pipes, environment());
  EXPECT_NE(status.out.find("Signed in as Ann.\n1 skill is set up to sync on this computer.\n"),
            std::string::npos)
      << status.out;
  // The received copy is the account's latest revision, named the way the person sees it.
  const BinaryRun compared =
      second.run({"sync", "compare", "NOTES"}, OutputTarget::Pipes, environment());
  EXPECT_EQ(compared.out, "No differences.\n") << compared.err;
  const BinaryRun no_conflicts =
      second.run({"sync", "conflicts"}, OutputTarget::Pipes, environment());
  EXPECT_EQ(no_conflicts.out, "No conflicts.\n") << no_conflicts.err;
  const BinaryRun unnamed =
      second.run({"sync", "compare", "nothing"}, OutputTarget::Pipes, environment());
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_NE(unnamed.err.find("No synced skill named \"nothing\"."), std::string::npos)
      << unnamed.err;

  // On a terminal the warning styles colour; NO_COLOR keeps every byte plain.
  const BinaryRun plain = second.run({"sync", "history", "missing-skill"}, OutputTarget::Terminal,
                                     environment({{"NO_COLOR", "1"}}));
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos) << plain.out;
  const BinaryRun coloured =
      second.run({"sync", "history", "missing-skill"}, OutputTarget::Terminal, environment());
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos) << coloured.out;

  for (const std::vector<std::string>& words : {std::vector<std::string>{"status", "--json"},
                                                {"sync", "status", "--json"},
                                                {"auth", "status", "--json"},
                                                {"devices", "--json"},
                                                {"sync", "conflicts", "--json"},
                                                {"sync", "compare", "notes", "--json"},
                                                {"devices", "revoke", "x", "--json"},
                                                {"sync", "history", "missing-skill", "--json"}}) {
    const BinaryRun json = second.run(words, OutputTarget::Pipes, environment());
    EXPECT_TRUE(contracts::json::value_from_json(json.out).has_value()) << json.out;
  }

  // Both homes edit the skill; the second one's send crosses the first one's, and the account
  // keeps the crossing version, which the listing of every skill's conflicts shows.
  const fs::path second_notes = second.root() / ".agents" / "skills" / "notes" / "SKILL.md";
  ASSERT_TRUE(fs::exists(second_notes));
  std::ofstream(skills / "notes" / "SKILL.md", std::ios::app) << "First edit.\n";
  std::ofstream(second_notes, std::ios::app) << "Second edit.\n";
  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  ASSERT_EQ(second.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  const BinaryRun conflicts = second.run({"sync", "conflicts"}, OutputTarget::Pipes, environment());
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
  EXPECT_TRUE(std::regex_match(
      conflicts.out,
      std::regex("notes \\(" + uuid + "\\)\n  " + uuid +
                 " unresolved kept until [0-9TZ:-]+\nKeep a version with: kestrom sync resolve "
                 "<skill-id> <conflict-id>\n")))
      << conflicts.out << conflicts.err;
  const auto listing =
      json_result(second.run({"sync", "conflicts", "--json"}, OutputTarget::Pipes, environment()));
  ASSERT_TRUE(listing.find("skills") != nullptr);
  EXPECT_EQ(listing.find("skills")->as_array().size(), 1u);
  EXPECT_TRUE(listing.find("unread")->as_array().empty());

  // At the second home's terminal the person compares the versions, then keeps the first home's
  // (the account's) version; both homes then hold it.
  auto chooser = second.start_on_terminal({"sync", "conflicts"}, environment());
  ASSERT_TRUE(chooser->wait_for("Choose a number [1]:")) << chooser->screen();
  EXPECT_NE(chooser->screen().find("notes has conflicting edits."), std::string::npos)
      << chooser->screen();
  EXPECT_NE(chooser->screen().find("  1. Compare versions"), std::string::npos);
  chooser->type("1\n");
  ASSERT_TRUE(chooser->wait_for("Account version \u00b7 SKILL.md")) << chooser->screen();
  ASSERT_TRUE(chooser->wait_for("First edit.")) << chooser->screen();
  // Back at the menu once the file is shown whole.
  const auto menus = [&] {
    std::size_t count = 0;
    for (auto at = chooser->screen().find("Choose what to keep"); at != std::string::npos;
         at = chooser->screen().find("Choose what to keep", at + 1)) {
      ++count;
    }
    return count;
  };
  for (int i = 0; i < 200 && menus() < 2; ++i) chooser->wait_for("\x01", 50);
  ASSERT_EQ(menus(), 2u) << chooser->screen();
  std::smatch account;
  const std::string menu = chooser->screen();
  ASSERT_TRUE(std::regex_search(menu, account,
                                std::regex("([0-9])\\. Use the account version on this computer")))
      << menu;
  chooser->type(account[1].str() + "\n");
  EXPECT_EQ(chooser->finish(), 0) << chooser->screen();
  EXPECT_NE(chooser->screen().find("notes is syncing again."), std::string::npos)
      << chooser->screen();
  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  for (const fs::path& file : {skills / "notes" / "SKILL.md", second_notes}) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("First edit."), std::string::npos) << file << text;
    EXPECT_EQ(text.find("Second edit."), std::string::npos) << file << text;
  }
  // The account keeps the set-aside version for a while; nothing waits for a decision.
  const BinaryRun settled = second.run({"sync", "conflicts"}, OutputTarget::Pipes, environment());
  EXPECT_NE(settled.out.find(" discarded  kept until "), std::string::npos) << settled.out;
  EXPECT_EQ(settled.out.find("unresolved"), std::string::npos) << settled.out;
}

// A row that needs the person is named as the account names the skill: `sync once` reads that
// name from the account's skills it holds unread until a row is shown.
TEST_F(SyncEndToEnd, ARowNeedingThePersonIsNamedAsTheAccountNamesTheSkill) {
  BinaryHome home;
  sign_in(home);
  notes_send(home);
  const contracts::json::Value status =
      json_result(home.run({"sync", "status", "--json"}, OutputTarget::Pipes, environment()));
  const contracts::json::Value* rows = status.find("sync")->find("skills");
  ASSERT_TRUE(rows != nullptr && rows->is_array() && rows->as_array().size() == 1u);
  const std::string skill_id = json_text(rows->as_array()[0], "skillId");
  ASSERT_EQ(home.run({"sync", "rename", skill_id, "--display-name", "Field notes"},
                     OutputTarget::Pipes, environment())
                .status,
            0);
  ASSERT_EQ(home.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);

  // A link is no file the account keeps: the skill's changes wait for the person.
  fs::create_symlink("SKILL.md", home.root() / ".agents" / "skills" / "notes" / "link");
  std::ofstream(home.root() / ".agents" / "skills" / "notes" / "SKILL.md", std::ios::app)
      << "More.\n";
  const BinaryRun run = home.run({"sync", "once"}, OutputTarget::Pipes, environment());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  Field notes"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.out.find("  notes "), std::string::npos) << run.out;
}

// Five skills of 250 files need more requests than one run sends: `sync once` runs again at once
// while a run stopped at that budget, says how far it got on a terminal, and ends 0 with all
// five in the account, which the other home then receives in one `sync once` of its own.
TEST_F(SyncEndToEnd, ASyncOnceCutShortByTheStepBudgetRunsOnUntilEverythingIsSent) {
  BinaryHome first;
  BinaryHome second;
  sign_in(first);
  sign_in(second);
  const fs::path skills = first.root() / ".agents" / "skills";
  const std::vector<std::string> names = {"many-a", "many-b", "many-c", "many-d", "many-e"};
  for (const std::string& name : names) {
    fs::create_directories(skills / name / "notes");
    std::ofstream(skills / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: Many notes.\n---\nRead the notes.\n";
    for (int i = 1; i < 250; ++i) {
      std::ofstream(skills / name / "notes" / (std::to_string(i) + ".md")) << name << " " << i;
    }
    enroll_apply(first, skills, name);
  }
  auto sent = first.start_on_terminal({"sync", "once"}, environment());
  ASSERT_TRUE(sent->wait_for("Sync cycle complete.", 120000)) << sent->screen();
  EXPECT_EQ(sent->finish(), 0) << sent->screen();
  EXPECT_NE(sent->screen().find("sent 4 of 5 skills"), std::string::npos) << sent->screen();
  EXPECT_EQ(sent->screen().find("queue step budget"), std::string::npos) << sent->screen();
  const BinaryRun after =
      first.run({"sync", "status", "--json"}, OutputTarget::Pipes, environment());
  const contracts::json::Value status = json_result(after);
  ASSERT_TRUE(status.is_object()) << after.out << after.err;
  const contracts::json::Value* pending = status.find("sync")->find("pending");
  ASSERT_NE(pending, nullptr) << after.out;
  for (const contracts::json::Value& op : pending->as_array()) {
    EXPECT_EQ(op.find("kind")->as_string(), "ack") << after.out;
  }
  EXPECT_EQ(status.find("sync")->find("failureCode")->is_null(), true) << after.out;

  // The account holds the five: the other home takes them in one run.
  const BinaryRun received = second.run({"sync", "once"}, OutputTarget::Pipes, environment());
  ASSERT_EQ(received.status, 0) << received.err;
  for (const std::string& name : names) {
    const fs::path copy = second.root() / ".agents" / "skills" / name;
    EXPECT_TRUE(fs::is_regular_file(copy / "notes" / "249.md")) << copy;
  }
}

// The service's count of answered requests by route (ids collapsed), e.g. "GET /skills/{id}".
std::int64_t route_requests(const std::string& address, const std::string& route) {
  const auto answer = fake_service::program_request("GET", address + "/__fake/requests");
  const auto counts = contracts::json::value_from_json(answer.body);
  if (!counts || counts->find("byRoute") == nullptr) {
    ADD_FAILURE() << answer.body;
    return -1;
  }
  const contracts::json::Value* count = counts->find("byRoute")->find(route);
  return count == nullptr ? 0 : count->as_i64().value_or(-1);
}

// The account's skill id of the synced skill `name`, from the home's `sync status --json`.
std::string synced_skill_id(const BinaryHome& home, const BinaryEnvironment& environment,
                            std::string_view name) {
  const BinaryRun run = home.run({"sync", "status", "--json"}, OutputTarget::Pipes, environment);
  const contracts::json::Value status = json_result(run);
  const contracts::json::Value* skills =
      status.is_object() && status.find("sync") ? status.find("sync")->find("skills") : nullptr;
  if (skills != nullptr && skills->is_array()) {
    for (const contracts::json::Value& skill : skills->as_array()) {
      const contracts::json::Value* local = skill.find("local");
      if (local != nullptr && local->is_object() && json_text(*local, "name") == name) {
        return json_text(skill, "skillId");
      }
    }
  }
  ADD_FAILURE() << "no synced skill " << name << " in " << run.out << run.err;
  return "";
}

// A home reads no record of a skill it sent itself: its first upload's answers hold them, and
// the change feed's events of its own skills are at versions it holds. Another home's edit is
// at a version it does not hold: that one record is read, once, and its bytes placed.
TEST_F(SyncEndToEnd, AHomeReadsOnlyTheRecordOfTheSkillAnotherHomeChanged) {
  BinaryHome first;
  BinaryHome second;
  sign_in(first);
  sign_in(second);
  const fs::path skills = skills_enroll(first, {"alpha", "beta", "gamma"}, "One of three.");
  const std::string record_read = "GET /skills/{id}";
  ASSERT_EQ(route_requests(address, record_read), 0);
  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  EXPECT_EQ(route_requests(address, record_read), 0);
  EXPECT_GE(route_requests(address, "POST /uploads"), 3);

  ASSERT_EQ(second.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  const fs::path edited = second.root() / ".agents" / "skills" / "beta" / "SKILL.md";
  ASSERT_TRUE(fs::exists(edited));
  std::ofstream(edited, std::ios::app) << "An edit from the second home.\n";
  ASSERT_EQ(second.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  const std::string beta = synced_skill_id(first, environment(), "beta");
  ASSERT_FALSE(beta.empty());
  const std::string beta_read = "/__fake/succeeded?method=GET&path=%2Fskills%2F" + beta;
  const auto beta_reads = [&] {
    const auto answer = fake_service::program_request("GET", address + beta_read);
    const auto count = contracts::json::value_from_json(answer.body);
    return count ? count->find("count")->as_i64().value_or(-1) : -1;
  };
  const std::int64_t reads_before = route_requests(address, record_read);
  const std::int64_t beta_before = beta_reads();

  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  EXPECT_EQ(route_requests(address, record_read), reads_before + 1);
  EXPECT_EQ(beta_reads(), beta_before + 1);
  EXPECT_EQ(tests::read_file(skills / "beta" / "SKILL.md"), tests::read_file(edited));
  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  EXPECT_EQ(route_requests(address, record_read), reads_before + 1);
}

// A run that applies one received skill goes on to the others after it: edits of several of
// the library's skills, with one between them left alone, all land in the other home's next run.
TEST_F(SyncEndToEnd, EditsOfSeveralSkillsAllLandInOneRun) {
  BinaryHome first;
  BinaryHome second;
  sign_in(first);
  sign_in(second);
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta", "epsilon"};
  const fs::path skills = skills_enroll(first, names, "One of five.");
  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  ASSERT_EQ(second.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  const fs::path theirs = second.root() / ".agents" / "skills";
  const std::vector<std::string> edited = {"alpha", "gamma", "delta", "epsilon"};
  for (const std::string& name : edited) {
    ASSERT_TRUE(fs::exists(theirs / name / "SKILL.md")) << name;
    std::ofstream(theirs / name / "SKILL.md", std::ios::app) << "Edited as " << name << ".\n";
  }
  ASSERT_EQ(second.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);

  ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  for (const std::string& name : names) {
    EXPECT_EQ(tests::read_file(skills / name / "SKILL.md"),
              tests::read_file(theirs / name / "SKILL.md"))
        << name;
  }
  EXPECT_EQ(tests::read_file(skills / "beta" / "SKILL.md").find("Edited"), std::string::npos);
}

// Every file below `folder` with its bytes and whether it is executable.
std::map<std::string, std::pair<bool, std::string>> files_of(const fs::path& folder) {
  std::map<std::string, std::pair<bool, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), folder).string()] = {
        (fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none,
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
  }
  return files;
}

// Edits made behind the running host's back, between its runs, reach the other home as a full
// look at every folder would send them, though the host's runs look only at the folders its
// watcher heard a change in: one that keeps the size and puts the modification time back, a
// file in a new folder, that folder removed, a script made executable.
// Edits made behind the hosts' back, each after runs that recorded what they read and came to
// trust it, reach the other home as a full look would send them.
void SyncEndToEnd::edits_behind_the_hosts_back_reach_the_other_home() {
  BinaryHome first;
  BinaryHome second;
  sign_in(first);
  sign_in(second);
  notes_send(first);
  ASSERT_EQ(second.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  const fs::path folder = first.root() / ".agents" / "skills" / "notes";
  const fs::path copy = second.root() / ".agents" / "skills" / "notes";
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> edits = {
      {"same size and time",
       [&] {
         const fs::path skill = folder / "SKILL.md";
         const auto modified = fs::last_write_time(skill);
         std::string text = tests::read_file(skill);
         text.replace(text.find("Write"), 5, "WRITE");
         write(skill, text);
         fs::last_write_time(skill, modified);
       }},
      {"file in a new folder", [&] { write(folder / "references" / "more.md", "More.\n"); }},
      {"folder removed", [&] { fs::remove_all(folder / "references"); }},
      {"made executable",
       [&] {
         write(folder / "run.sh", "#!/bin/sh\n");
         ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
         std::this_thread::sleep_for(150ms);
         ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
         fs::permissions(folder / "run.sh",
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::add);
       }},
  };
  for (const auto& [name, edit] : edits) {
    // Past the grain of the time stamps, runs that record what they read and then trust it.
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0) << name;
    ASSERT_EQ(first.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0) << name;
    edit();
    const BinaryRun sent = first.run({"sync", "once"}, OutputTarget::Pipes, environment());
    ASSERT_EQ(sent.status, 0) << name << ": " << sent.err;
    const BinaryRun taken = second.run({"sync", "once"}, OutputTarget::Pipes, environment());
    ASSERT_EQ(taken.status, 0) << name << ": " << taken.err;
    EXPECT_TRUE(files_of(copy) == files_of(folder)) << name;
  }
  EXPECT_NE(tests::read_file(copy / "SKILL.md").find("WRITE things down."), std::string::npos);
}

TEST_F(SyncEndToEnd, EditsBehindTheHostsBackReachTheOtherHomeAsAFullLookWouldSendThem) {
  edits_behind_the_hosts_back_reach_the_other_home();
}

// Without the tests' check of the notes (which visits every skill), the host's runs pass over a
// skill settled under its watch: an edit behind its back is heard and sent all the same.
TEST_F(SyncEndToEnd, EditsOfASkillTheHostPassesOverReachTheOtherHome) {
  unset_in_every_run = {"KESTROM_CHECK_PARTITION_NOTES"};
  edits_behind_the_hosts_back_reach_the_other_home();
}

// A skill whose description is longer than the account takes is named where it is offered, with
// the limit and the way out, and the others are offered still: in the chooser of `sync add`, and
// in the enroll review, before anything is sent to the service.
TEST_F(SyncEndToEnd, ASkillBeyondTheAccountsLimitsIsNamedWhereItIsOffered) {
  BinaryHome home;
  sign_in(home);
  const fs::path skills = fs::weakly_canonical(home.root()) / ".agents" / "skills";
  const std::string long_description(1068, 'd');
  fs::create_directories(skills / "long");
  std::ofstream(skills / "long" / "SKILL.md")
      << "---\nname: long\ndescription: " << long_description << "\n---\nSteps.\n";
  fs::create_directories(skills / "short");
  std::ofstream(skills / "short" / "SKILL.md")
      << "---\nname: short\ndescription: Fits.\n---\nSteps.\n";

  auto session = home.start_on_terminal({"sync", "add"}, environment());
  ASSERT_TRUE(session->wait_for("Choose skills to start syncing")) << session->screen();
  EXPECT_NE(session->screen().find(
                "long is not offered: its description has 1068 characters, and your account "
                "takes at most 1024. Shorten it in its SKILL.md, or add it with `kestrom sync "
                "enroll '" +
                skills.string() + "' 'long' --description <text>`."),
            std::string::npos)
      << session->screen();
  // The rows are drawn after the title: wait for the one offered.
  EXPECT_TRUE(session->wait_for("short")) << session->screen();
  session->type("q\n");
  EXPECT_EQ(session->finish(), 0) << session->screen();

  const BinaryRun refused =
      home.run({"sync", "enroll", skills.string(), "short", "--description", long_description},
               OutputTarget::Pipes, environment());
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(refused.err,
            "kestrom: the description of short has 1068 characters, and your account takes at "
            "most 1024: give a shorter one with --description <text>, or shorten it in the "
            "skill's SKILL.md\n");
  const BinaryRun given =
      home.run({"sync", "enroll", skills.string(), "long", "--description", "Fits now."},
               OutputTarget::Pipes, environment());
  EXPECT_EQ(given.status, 0) << given.err;
}

TEST_F(SyncEndToEnd, DevicesAreListedAndAnotherComputerIsDisconnectedThenDeleted) {
  BinaryHome first;
  BinaryHome second;
  sign_in(first);
  sign_in(second);
  const auto run = [&](const BinaryHome& home, std::vector<std::string> words,
                       std::optional<std::string> input = std::nullopt) {
    BinaryEnvironment env = environment();
    env.input = std::move(input);
    return home.run(words, OutputTarget::Pipes, env);
  };
  const std::string own_id(json_result(run(first, {"auth", "status", "--json"}))
                               .find("account")
                               ->find("deviceId")
                               ->as_string());

  // Refusals: each exits 2 and changes nothing.
  struct Refusal {
    std::vector<std::string> words;
    std::optional<std::string> input;
    std::string message;
  };
  const Refusal refusals[] = {
      // Both signed-in homes are called "box": a shared name picks neither.
      {{"devices", "revoke", " BOX "}, std::nullopt, "\"BOX\" matches more than one device:"},
      {{"devices", "revoke", "seed", "--json"},
       std::nullopt,
       "devices revoke asks for confirmation; add --yes to use --json"},
      {{"devices", "revoke", own_id.substr(0, 7)},
       std::nullopt,
       "Use at least 8 characters of the device ID"},
      {{"devices", "revoke", own_id}, std::nullopt, "That is this computer."},
      {{"devices", "revoke", "nobody"},
       std::nullopt,
       "No device in your account matches \"nobody\"."},
      {{"devices", "revoke", "seed"}, "no\n", "Not confirmed; nothing was changed."},
      {{"devices", "revoke", "seed"}, "", "Not confirmed; nothing was changed."},
      {{"devices", "delete", seed_device_id},
       "y\n",
       "Disconnect this device first: kestrom devices revoke " + seed_device_id},
      {{"devices", "delete", own_id}, std::nullopt, "That is this computer. Sign out"},
      {{"devices", "delete", "SEED"}, std::nullopt, "Use the full device ID from:"},
  };
  for (const Refusal& refusal : refusals) {
    const BinaryRun refused = run(first, refusal.words, refusal.input);
    EXPECT_EQ(refused.status, 2) << refusal.words[2] << refused.out << refused.err;
    EXPECT_NE((refused.err + refused.out).find(refusal.message), std::string::npos)
        << refused.out << refused.err;
  }

  const BinaryRun listed = run(first, {"devices"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("box (this device)\n  Platform: linux | Connection: active\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("seed\n  Platform: linux | Connection: active\n"), std::string::npos);

  // "y", "YES" and " yes " all confirm; the answer here is a word in capitals with blanks.
  const BinaryRun revoked = run(first, {"devices", "revoke", " Seed "}, " YES \n");
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Disconnected seed. Its files stay on that computer.\n");
  EXPECT_NE(revoked.err.find("Disconnect seed? It loses access to your account and stops "
                             "syncing. Its files stay.\n"),
            std::string::npos)
      << revoked.err;
  EXPECT_NE(revoked.err.find("Type y to continue:"), std::string::npos);

  EXPECT_EQ(run(first, {"devices"}).out.find("seed"), std::string::npos);
  const contracts::json::Value all = json_result(run(first, {"devices", "--all", "--json"}));
  ASSERT_TRUE(all.find("items") != nullptr);
  int current = 0;
  for (const auto& item : all.find("items")->as_array()) {
    current += item.find("isCurrentDevice")->as_bool() ? 1 : 0;
    if (item.find("deviceId")->as_string() == seed_device_id) {
      EXPECT_EQ(item.find("status")->as_string(), "revoked");
    }
  }
  EXPECT_EQ(all.find("items")->as_array().size(), 3u);
  EXPECT_EQ(current, 1);

  const BinaryRun deleted = run(first, {"devices", "delete", seed_device_id, "--yes", "--json"});
  ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(json_result(deleted).find("deleted")->as_bool());
  EXPECT_EQ(deleted.err, "");
}

}  // namespace sync_end_to_end

namespace sync_export_binary {

namespace fs = std::filesystem;

using sync_end_to_end::SyncEndToEnd;

// git in `folder`, the person's configuration left out; its output.
std::string git_in(const fs::path& folder, const std::string& arguments) {
  const std::string command = "cd '" + folder.string() +
                              "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git " +
                              arguments + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST_F(SyncEndToEnd, SyncExportWritesTheAccountHistoryAsAGitRepository) {
  BinaryHome home;
  sign_in(home);
  const fs::path skills = home.root() / ".agents" / "skills";
  fs::create_directories(skills / "notes");
  std::ofstream(skills / "notes" / "SKILL.md")
      << "---\nname: notes\ndescription: Keeps notes.\n---\nWrite things down.\n";
  const BinaryRun enrolled = home.run({"sync", "enroll", skills.string(), "notes", "--json"},
                                      OutputTarget::Pipes, environment());
  auto review = contracts::json::value_from_json(enrolled.out);
  ASSERT_TRUE(review.has_value()) << enrolled.out << enrolled.err;
  const std::string token(review->find("result")->find("reviewToken")->as_string());
  ASSERT_EQ(home.run({"apply", token}, OutputTarget::Pipes, environment()).status, 0);
  ASSERT_EQ(home.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  std::ofstream(skills / "notes" / "SKILL.md", std::ios::app) << "And read them again.\n";
  ASSERT_EQ(home.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);

  const fs::path target = home.root() / "backup";
  const auto git_free =
      environment({{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  const BinaryRun exported =
      home.run({"sync", "export", target.string(), "--git"}, OutputTarget::Pipes, git_free);
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  EXPECT_EQ(exported.out, "Saved 1 skill and 2 earlier versions to " + target.string() +
                              ".\nIt's a Git repository with 3 commits. Push it anywhere with "
                              "git.\n");
  const std::string log = git_in(target, "log --format=%s");
  EXPECT_TRUE(std::regex_match(log, std::regex("Current state of the synced library\nnotes: "
                                               "revision [0-9a-f-]{36}\nnotes: revision "
                                               "[0-9a-f-]{36}\n")))
      << log;
  EXPECT_EQ(git_in(target, "status --porcelain"), "");
  EXPECT_EQ(git_in(target, "show HEAD:skills/notes/SKILL.md"),
            "---\nname: notes\ndescription: Keeps notes.\n---\nWrite things down.\nAnd read them "
            "again.\n");

  // The same folder again: it holds the repository now, and the host says so.
  const BinaryRun again =
      home.run({"sync", "export", target.string()}, OutputTarget::Pipes, git_free);
  EXPECT_NE(again.status, 0);
  EXPECT_NE(
      again.err.find(target.string() +
                     " is a git checkout. kestrom never writes into a folder containing .git"),
      std::string::npos)
      << again.err;
}

TEST_F(SyncEndToEnd, ASignedOutExportOfARelativeFolderSavesNothingAndSaysWhy) {
  BinaryHome home;
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  const BinaryRun exported = home.run_in_folder(work, {"sync", "export", "copy"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out,
            "Saved 0 skills and 0 earlier versions to " + (work / "copy").string() +
                ".\nYou're signed out, so history from your account was not fetched. Only what "
                "this computer holds is included. Sign in and export again to include it.\n");
  EXPECT_TRUE(fs::exists(work / "copy" / "kestrom-export.json"));
  EXPECT_FALSE(fs::exists(work / "copy" / ".git"));
}

}  // namespace sync_export_binary
namespace groups_end_to_end {

namespace fs = std::filesystem;

using sync_end_to_end::SyncEndToEnd;

constexpr std::string_view kTeamSkill = "c4ed73c2-c4e7-457b-b5a3-da167515adc1";

// Whether a `library list --json` run lists a skill of the group.
bool lists_group_skill(const BinaryRun& listed, std::string_view group_id) {
  const contracts::json::Value result = sync_end_to_end::json_result(listed);
  const contracts::json::Value* skills = result.is_object() ? result.find("skills") : nullptr;
  if (skills == nullptr || !skills->is_array()) return false;
  for (const auto& item : skills->as_array()) {
    const auto* source = item.is_object() ? item.find("source") : nullptr;
    const auto* group =
        source != nullptr && source->is_object() ? source->find("groupId") : nullptr;
    if (group != nullptr && group->is_string() && group->as_string() == group_id) return true;
  }
  return false;
}

// A group with one skill, which the account owns; the second home follows it, sees its skill in
// the library and loses it again with the unfollow, while its own skill stays as it was.
TEST_F(SyncEndToEnd, FollowingAGroupBringsItsSkillAndUnfollowingTakesItAway) {
  using sync_end_to_end::fake_control_post;
  fake_control_post(address, "/__fake/configuration",
                    R"({"agentSkillsBaseline":null,"apiVersion":1,"features":["personal_sync",)"
                    R"("groups","group_sync_v2"],"limits":{},"minimumClientProtocol":1})");
  const std::string created = fake_control_post(
      address, "/__fake/groups",
      R"({"ownerAccountId":")" + account_id + R"(","name":"Team","visibility":"private"})");
  auto group = contracts::json::value_from_json(created);
  ASSERT_TRUE(group.has_value() && group->find("groupId") != nullptr) << created;
  const std::string team(group->find("groupId")->as_string());
  const std::string published = fake_control_post(
      address, "/__fake/group-skills",
      R"({"groupId":")" + team + R"(","skillId":")" + std::string(kTeamSkill) +
          R"(","installName":"team-notes","displayName":"Team notes","files":[{"path":"SKILL.md",)"
          R"("dataBase64":"LS0tCm5hbWU6IHRlYW0tbm90ZXMKZGVzY3JpcHRpb246IFNoYXJlZCBub3Rlcy4KLS0tClNoYXJlIHRoaW5ncy4K"}]})");
  ASSERT_NE(published.find("revisionId"), std::string::npos) << published;
  BinaryHome owner;
  sign_in(owner);
  const BinaryRun memberships = owner.run({"groups", "list"}, OutputTarget::Pipes, environment());
  if (memberships.err.find("is not available in this version") != std::string::npos) {
    GTEST_SKIP() << "the host does not serve the group methods yet: " << memberships.err;
  }
  ASSERT_EQ(memberships.status, 0) << memberships.err;
  EXPECT_NE(memberships.out.find("Team (owner)\n  " + team + "\n"), std::string::npos)
      << memberships.out;

  BinaryHome follower;
  sign_in(follower);
  const fs::path own = follower.root() / ".agents" / "skills" / "mine";
  fs::create_directories(own);
  const std::string own_text = "---\nname: mine\ndescription: My own.\n---\nPrivate.\n";
  std::ofstream(own / "SKILL.md") << own_text;
  fs::permissions(own / "SKILL.md", fs::perms::owner_read | fs::perms::owner_write);

  const BinaryRun followed =
      follower.run({"groups", "follow", team}, OutputTarget::Pipes, environment());
  if (followed.err.find("is not available in this version") != std::string::npos) {
    GTEST_SKIP() << "the host does not serve groups.follow yet: " << followed.err;
  }
  ASSERT_EQ(followed.status, 0) << followed.err;
  ASSERT_EQ(follower.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  const BinaryRun with_group =
      follower.run({"library", "list", "--json"}, OutputTarget::Pipes, environment());
  EXPECT_TRUE(lists_group_skill(with_group, team)) << with_group.out << with_group.err;
  const BinaryRun following =
      follower.run({"groups", "following"}, OutputTarget::Pipes, environment());
  EXPECT_NE(following.out.find("  team-notes: "), std::string::npos) << following.out;

  const BinaryRun unfollowed =
      follower.run({"groups", "unfollow", team}, OutputTarget::Pipes, environment());
  ASSERT_EQ(unfollowed.status, 0) << unfollowed.err;
  ASSERT_EQ(follower.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  const BinaryRun without_group =
      follower.run({"library", "list", "--json"}, OutputTarget::Pipes, environment());
  EXPECT_FALSE(lists_group_skill(without_group, team)) << without_group.out;
  std::ifstream kept(own / "SKILL.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
            own_text);
  EXPECT_EQ(fs::status(own / "SKILL.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace groups_end_to_end
namespace disk_end_to_end {

namespace fs = std::filesystem;

using sync_end_to_end::SyncEndToEnd;

// Every entry below `folder` whose name begins with `prefix`.
std::vector<std::string> entries_named(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path().string());
  }
  return found;
}

// A receive into a library folder whose disk is read-only, then full, then with the state's own
// disk full: each run ends with the status of an outside fault and a sentence that names the
// folder and what to do, places nothing half, and leaves no temporary folder in the state or the
// database broken; once the disks take writes again the next run places the skill.
TEST_F(SyncEndToEnd, AReceiveIntoAFullOrReadOnlyLibrarySaysWhichFolderAndFinishesOnceFreed) {
  BinaryHome first;
  BinaryHome second;
  // Mounted before any host of the homes starts, so that each sees it.
  const fs::path library = second.root() / ".agents" / "skills";
  SmallDisk disk(library, "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  SmallDisk state_disk(second.local_app_data(), "32m");
  ASSERT_TRUE(state_disk.mounted()) << state_disk.why_not();
  sign_in(first);
  sign_in(second);
  notes_send(first, std::string(200000, 'n') + "\n");

  struct Case {
    SmallDisk::Refusing how;
    std::string_view said;
  };
  for (const Case& c : {Case{SmallDisk::Refusing::ReadOnly, " is on a disk mounted read-only"},
                        Case{SmallDisk::Refusing::Full, "The disk that holds "}}) {
    SCOPED_TRACE(c.said);
    ASSERT_TRUE(disk.refuse(c.how));
    const BinaryRun refused = second.run({"sync", "once"}, OutputTarget::Pipes, environment());
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(library.string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Nothing was lost"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("under another name"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(library / "notes"));
    EXPECT_TRUE(entries_named(second.local_app_data(), ".tmp-").empty());
  }
  disk.free();
  const fs::path state = fs::canonical(second.local_app_data()) / "kestrom" / "default";
  {
    SCOPED_TRACE("the state's disk full");
    state_disk.fill();
    const BinaryRun refused = second.run({"sync", "once"}, OutputTarget::Pipes, environment());
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(
        refused.err.find("The disk that holds the state folder " + state.string() + " is full"),
        std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(library / "notes"));
    EXPECT_TRUE(entries_named(second.local_app_data(), ".tmp-").empty());
    EXPECT_EQ(state_integrity_check(state / "state.sqlite3"), "ok");
    state_disk.free();
  }
  const BinaryRun placed = second.run({"sync", "once"}, OutputTarget::Pipes, environment());
  ASSERT_EQ(placed.status, 0) << placed.out << placed.err;
  std::ifstream copy(library / "notes" / "SKILL.md");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(copy), std::istreambuf_iterator<char>())
                .find("Write things down."),
            std::string::npos);
  // Nothing half-made is left beside the skill: no staging or journal folder.
  for (const auto& entry : fs::directory_iterator(library)) {
    EXPECT_TRUE(entry.path().filename() == "notes") << entry.path();
  }
  EXPECT_TRUE(entries_named(second.local_app_data(), ".tmp-").empty());
  EXPECT_EQ(state_integrity_check(state / "state.sqlite3"), "ok");
  const BinaryRun listed = second.run({"sync", "status"}, OutputTarget::Pipes, environment());
  EXPECT_EQ(listed.out.find("under another name"), std::string::npos) << listed.out;
}

// An enroll while the disk holding the state is full: the status of an outside fault and a
// sentence naming the state folder and what to do, no snapshot temporary left, the database
// whole; once there is room the same enroll, its apply and the send finish.
TEST_F(SyncEndToEnd, AnEnrollOnAFullStateDiskSaysSoAndFinishesOnceFreed) {
  BinaryHome home;
  SmallDisk disk(home.local_app_data(), "32m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  sign_in(home);
  const fs::path skills = home.root() / ".agents" / "skills";
  fs::create_directories(skills / "notes");
  std::ofstream(skills / "notes" / "SKILL.md")
      << "---\nname: notes\ndescription: Keeps notes.\n---\nWrite things down.\n"
      << std::string(100000, 'n') << "\n";
  disk.fill();
  const BinaryRun refused =
      home.run({"sync", "enroll", skills.string(), "notes"}, OutputTarget::Pipes, environment());
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  const fs::path state = fs::canonical(home.local_app_data()) / "kestrom" / "default";
  EXPECT_EQ(refused.err, "kestrom: The disk that holds the state folder " + state.string() +
                             " is full, so this change was not recorded. Nothing was lost: free "
                             "some space on that disk and run the command again.\n");
  EXPECT_TRUE(entries_named(home.local_app_data(), ".tmp-").empty());
  EXPECT_EQ(state_integrity_check(state / "state.sqlite3"), "ok");
  disk.free();
  notes_send(home);
  EXPECT_TRUE(entries_named(home.local_app_data(), ".tmp-").empty());
  EXPECT_EQ(state_integrity_check(state / "state.sqlite3"), "ok");
}

}  // namespace disk_end_to_end
}  // namespace kestrom::tests
