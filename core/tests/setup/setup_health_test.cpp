// Tests of the setup area: setup health.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "setup/setup_health.hpp"
#include "setup/setup_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;
namespace json = contracts::json;

// A skill named `name` in `folder`, the folder readable by its owner alone.
void private_skill_at(const Path& folder, const std::string& name) {
  // The front matter takes the given name, independent of the folder's own name. The mode is set
  // after the write because the folder has to exist by then.
  write_text(folder / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\nbody\n");
  ::chmod(folder.c_str(), 0700);
}

// Member order matters: the engine is opened from the workspace and the paths are built from the
// home, so each initializer needs the ones above it. Destruction runs in reverse, which closes the
// engine before the workspace goes away. The home is canonical so that paths in findings compare
// equal to the ones built here.
class SetupHealthTest : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  Path home = fs::canonical(ws.home());
  Path shared = home / ".agents/skills";
  Path claude = home / ".claude/skills";
  Path codex = home / ".codex/skills";

  // Keeps the order of the report, since the tests compare the order of findings as well as their
  // presence.
  std::vector<std::string> ids(const SetupHealth& health) {
    std::vector<std::string> out;
    for (const auto& f : health.findings) out.push_back(f.id);
    return out;
  }
  // Returns a reference into the given report, so the report must outlive it; do not pass a
  // temporary. For an unknown id the test is marked failed and a static empty finding is returned,
  // which lets the caller go on reading members without a crash.
  const contracts::SetupFinding& finding(const SetupHealth& health, const std::string& id) {
    for (const auto& f : health.findings) {
      if (f.id == id) return f;
    }
    ADD_FAILURE() << "no finding " << id;
    static contracts::SetupFinding none;
    return none;
  }
  // Turns a skill off for Claude while leaving it on for Codex. The folder is recorded first,
  // because the choice is stored under the skill's id. A failed ASSERT leaves only this helper,
  // not the test that called it.
  void claude_off(const Path& folder) {
    auto id = skill_record_for_folder(engine, folder);
    ASSERT_TRUE(id) << id.error();
    auto journal = journal_begin(engine, "Library setup");
    ASSERT_TRUE(journal);
    contracts::SkillMeta meta;
    meta.agents = json::value_from_json(R"({"claude":false,"codex":true})").value();
    ASSERT_TRUE(skill_meta_write(engine, *journal, *id, meta));
    // Completion takes the journal over by move, so nothing may use it afterwards.
    ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
  }
};

// The report as the host writes it: each finding by its one writer, with its actions and their
// descriptions; the locations by their four members.
json::Value health_json(const SetupHealth& health) {
  // The order of the set calls does not show in the text: the expected strings list members
  // alphabetically, such as detail, healthy, name, path.
  json::Value locations = json::Value::array();
  for (const auto& location : health.locations) {
    json::Value item = json::Value::object();
    item.set("name", json::Value::string(location.name));
    item.set("path", json::Value::string(location.path.string()));
    item.set("detail", json::Value::string(location.detail));
    item.set("healthy", json::Value::boolean(location.healthy));
    locations.as_array().push_back(std::move(item));
  }
  json::Value findings = json::Value::array();
  for (const auto& finding : health.findings) {
    findings.as_array().push_back(contracts::setup_finding_json(finding));
  }
  json::Value out = json::Value::object();
  out.set("locations", std::move(locations));
  out.set("findings", std::move(findings));
  // The overall flag comes from the findings and not from the flags of the locations.
  out.set("healthy", json::Value::boolean(setup_healthy(health.findings)));
  return out;
}

TEST_F(SetupHealthTest, EmptyHomeIsNotConnectedAndRepairsCreateBothFolders) {
  const SetupHealth health = setup_findings_build(engine, home);
  const std::string h = home.string();
  // The whole text is compared, so an added member or a changed sentence fails here. Codex's
  // folder is missing too and is shown as not connected, yet it gets no finding, because Codex
  // reads the shared library directly.
  EXPECT_EQ(json::to_json(health_json(health)),
            R"({"findings":[{"actions":[{"action":"directory","description":"Create folder: )" + h +
                R"(/.agents/skills","path":")" + h +
                R"(/.agents/skills"}],"id":"shared-missing","kind":"missingFolder","message":)"
                R"("The shared library folder does not exist yet.","optional":false,"path":")" +
                h +
                R"(/.agents/skills","repairable":true},{"actions":[{"action":"directory",)"
                R"("description":"Create folder: )" +
                h + R"(/.claude/skills","path":")" + h +
                R"(/.claude/skills"}],"id":"claude-root-missing",)"
                R"("kind":"missingFolder","message":"Claude’s skills folder does not exist )"
                R"(yet; create it with a link for each shared skill.","optional":false,)"
                R"("path":")" +
                h +
                R"(/.claude/skills","repairable":true}],"healthy":false,"locations":[)"
                R"({"detail":"Not connected yet","healthy":false,"name":"Shared library",)"
                R"("path":")" +
                h +
                R"(/.agents/skills"},{"detail":"Not connected yet","healthy":false,)"
                R"("name":"Claude","path":")" +
                h +
                R"(/.claude/skills"},{"detail":"Not connected yet","healthy":false,)"
                R"("name":"Codex","path":")" +
                h + R"(/.codex/skills"}]})");

  const std::vector<std::string> both{"shared-missing", "claude-root-missing"};
  auto plan = setup_findings_repair(engine, home, both);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->findings, both);
  auto shown = setup_repair_json(*plan);
  EXPECT_EQ(json::to_json(shown),
            R"({"actions":[{"action":"directory","description":"Create folder: )" + h +
                R"(/.agents/skills","path":")" + h +
                R"(/.agents/skills"},{"action":"directory","description":"Create folder: )" + h +
                R"(/.claude/skills","path":")" + h +
                R"(/.claude/skills"}],"findings":["shared-missing","claude-root-missing"],)"
                R"("kind":"setupRepair"})");
  // The witnesses name both the canonical and the literal form of every setup folder.
  EXPECT_EQ(plan->folders.size(), 5u);
  // Sources are witnessed for moves, and creating two folders moves nothing.
  EXPECT_TRUE(plan->sources.empty());

  // An empty choice is an input error, while an id that the current findings do not contain is a
  // conflict: the setup has changed since the person looked at it.
  auto none = setup_findings_repair(engine, home, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "invalid input: choose at least one finding to repair");
  const std::vector<std::string> gone{"claude-link-missing:nothing"};
  auto stale = setup_findings_repair(engine, home, gone);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), LibraryError::conflict(
                               "claude-link-missing:nothing is no longer found; check the setup "
                               "again"));
}

// Each shared skill meets a different state in Claude's folder: foo has no link, bar and quiet
// have broken ones, qux has a real folder in the way, and baz is turned off for Claude. The
// remaining entries are copies that belong to an agent, or entries the scan must pass over.
TEST_F(SetupHealthTest, AgentCopiesAndClaudeLinksOfAFolderOfItsOwn) {
  private_skill_at(shared / "foo", "foo");
  private_skill_at(shared / "bar", "bar");
  private_skill_at(shared / "baz", "baz");
  private_skill_at(shared / "quiet", "quiet");
  private_skill_at(shared / "qux", "qux");
  private_skill_at(claude / "qux", "qux");  // a real folder of the same name
  private_skill_at(claude / "Foo",
                   "Foo");  // taken by the shared foo; Claude still lacks a link "foo"
  private_skill_at(claude / "newskill", "newskill");    // only in Claude's folder: misplaced
  private_skill_at(codex / "newskill", "newskill");     // taken by Claude's copy: duplicate
  write_text(claude / ".hidden/SKILL.md", "x");         // hidden names never count
  fs::create_directories(claude / "no-skill-md");       // a folder without SKILL.md
  fs::create_symlink(shared / "gone", claude / "bar");  // broken, but into the shared library
  fs::create_symlink("/nowhere/quiet", claude / "quiet");
  // Claude has no link to baz either. Because the skill is off for Claude, the expected list has
  // no missing-link finding for it.
  claude_off(shared / "baz");

  const SetupHealth health = setup_findings_build(engine, home);
  // Copies in agent folders come first, Claude's before Codex's; the findings about Claude's links
  // follow in name order: bar, foo, quiet, qux. "Foo" adds no misplaced finding, since its name
  // counts as taken by the shared foo.
  EXPECT_EQ(ids(health),
            (std::vector<std::string>{"misplaced:claude:newskill", "duplicate:codex:newskill",
                                      "claude-link-broken:bar", "claude-link-missing:foo",
                                      "claude-link-broken:quiet", "claude-different:qux"}));
  EXPECT_FALSE(setup_healthy(health.findings));

  const auto& misplaced = finding(health, "misplaced:claude:newskill");
  EXPECT_TRUE(misplaced.repairable && misplaced.optional);
  EXPECT_EQ(misplaced.message,
            "‘newskill’ lives in Claude’s own folder. Move it into the shared library, keeping it "
            "available to Claude only, with a link left where it was.");
  // The order is part of the contract: the move empties the old place, the link then fills it, and
  // the availability is set on the folder at its new place. Agents{true, false} means on for
  // Claude and off for Codex.
  EXPECT_EQ(
      misplaced.actions,
      (std::vector<contracts::SetupAction>{
          contracts::SetupMove{claude / "newskill", shared / "newskill"},
          contracts::SetupLink{claude / "newskill", shared / "newskill"},
          contracts::SetupAvailability{shared / "newskill", contracts::Agents{true, false}}}));
  // Two copies claim the same name, and choosing which to rename is left to the person, so there
  // is no repair to offer.
  EXPECT_FALSE(finding(health, "duplicate:codex:newskill").repairable);
  EXPECT_EQ(finding(health, "claude-link-missing:foo").message, "Claude has no link to ‘foo’.");
  EXPECT_EQ(finding(health, "claude-link-missing:foo").actions,
            (std::vector<contracts::SetupAction>{
                contracts::SetupLink{claude / "foo", fs::canonical(shared / "foo")}}));
  EXPECT_EQ(finding(health, "claude-different:qux").message,
            "Claude has a different ‘qux’ at " + (claude / "qux").string() +
                ". Keep both or rename before connecting.");
  // The link pointed to "gone" inside the shared library. That target does not exist, but the link
  // clearly belonged to the library and a shared bar is there to link to, so it can be repaired.
  EXPECT_TRUE(finding(health, "claude-link-broken:bar").repairable);
  const auto& outside = finding(health, "claude-link-broken:quiet");
  EXPECT_FALSE(outside.repairable);
  EXPECT_EQ(outside.message,
            "Claude’s link to ‘quiet’ is broken (it points to /nowhere/quiet). It pointed "
            "outside the shared library; check where it should go before repairing it.");

  // Chosen in the reverse of the report's order, to show that the plan does not follow the
  // request.
  const std::vector<std::string> chosen{"claude-link-broken:bar", "misplaced:claude:newskill"};
  auto plan = setup_findings_repair(engine, home, chosen);
  ASSERT_TRUE(plan) << plan.error();
  // Finding order, not request order; the move's source is witnessed.
  EXPECT_EQ(plan->findings,
            (std::vector<std::string>{"misplaced:claude:newskill", "claude-link-broken:bar"}));
  // Three actions come from the misplaced skill, which leaves two for the broken link.
  EXPECT_EQ(plan->actions.size(), 5u);
  EXPECT_EQ(plan->sources.count(claude / "newskill"), 1u);

  // One finding without a repair refuses the whole request, even though the other could be
  // repaired. The error joins the id and the finding's own message.
  const std::vector<std::string> with_duplicate{"misplaced:claude:newskill",
                                                "duplicate:codex:newskill"};
  auto refused = setup_findings_repair(engine, home, with_duplicate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            LibraryError::input("duplicate:codex:newskill: Duplicate name ‘newskill’: rename one "
                                "copy before consolidating."));
}

TEST_F(SetupHealthTest, WholeLibraryLinkExposesSkillsTurnedOffForClaude) {
  private_skill_at(shared / "alpha", "alpha");
  // Only the parent is created, because the skills path itself has to be the link.
  fs::create_directories(claude.parent_path());
  fs::create_symlink(shared, claude);
  auto quiet = setup_findings_build(engine, home);
  EXPECT_TRUE(quiet.findings.empty());
  EXPECT_TRUE(setup_healthy(quiet.findings));
  // Locations come in a fixed order: 0 is the shared library, 1 is Claude and 2 is Codex.
  EXPECT_EQ(quiet.locations[1].detail, "Directory link → " + shared.string());
  EXPECT_EQ(quiet.locations[2].detail,
            "Reads .agents/skills directly. No additional shared-library link is needed.");

  // With one link for the whole library Claude sees whatever is in it, so a single skill cannot be
  // hidden. Turning alpha off therefore creates a finding although nothing on disk has moved.
  claude_off(shared / "alpha");
  auto exposed = setup_findings_build(engine, home);
  EXPECT_EQ(ids(exposed), std::vector<std::string>{"claude-root-exposes-excluded"});
}

TEST_F(SetupHealthTest, BrokenClaudeRootRepairsIntoLinksForEachSkill) {
  private_skill_at(shared / "alpha", "alpha");
  fs::create_directories(claude.parent_path());
  struct Case {
    std::string target;
    bool repairable;
    // The first target begins like the shared library but resolves from .claude to
    // .agents/skills-gone, a sibling of it. Comparing the beginning of the text would wrongly
    // accept it as a link to the library.
    std::string message;
  } cases[] = {
      {"../.agents/skills/../skills-gone", false,
       "Claude’s broken root link points to ../.agents/skills/../skills-gone. Its intended "
       "destination is ambiguous."},
      {"/nowhere/at/all", false,
       "Claude’s broken root link points to /nowhere/at/all. Its intended destination is "
       "ambiguous."},
  };
  for (const auto& c : cases) {
    fs::create_symlink(c.target, claude);
    auto health = setup_findings_build(engine, home);
    const auto& broken = finding(health, "claude-root-broken");
    EXPECT_EQ(broken.repairable, c.repairable) << c.target;
    EXPECT_EQ(broken.message, c.message);
    // The link has to go before the next round can create its own at the same path.
    fs::remove(claude);
  }
  // A link into the shared library whose target went away: unlink, folder, one link per skill.
  fs::rename(shared, home / ".agents/moved");
  // Read from .claude, this leads to .agents/skills, the place the rename has just emptied. The
  // link is broken, but what it was meant for is clear.
  fs::create_symlink("../.agents/skills", claude);
  auto health = setup_findings_build(engine, home);
  const auto& broken = finding(health, "claude-root-broken");
  EXPECT_TRUE(broken.repairable);
  // The unlink must come first, since a folder cannot be created where the link still stands. No
  // link actions follow here, because the renamed library leaves no shared skills to link.
  EXPECT_EQ(broken.actions,
            (std::vector<contracts::SetupAction>{contracts::SetupUnlink{claude},
                                                 contracts::SetupDirectory{claude}}));
  EXPECT_EQ(ids(health), (std::vector<std::string>{"shared-missing", "claude-root-broken"}));
}

// Witnesses let a caller notice that a setup folder changed between two looks. Two reads without a
// change must be equal, or an untouched setup would look modified.
TEST_F(SetupHealthTest, WitnessesFollowEveryChangeOfASetupFolder) {
  private_skill_at(claude / "x", "x");
  auto before = setup_folder_witnesses(home);
  ASSERT_TRUE(before) << before.error();
  auto again = setup_folder_witnesses(home);
  ASSERT_TRUE(again);
  EXPECT_EQ(*before, *again);
  // The new file lies inside a skill, one level below the setup folder's own entries, and must
  // still change the witness of Claude's folder.
  write_text(claude / "x/extra.md", "more");
  auto after = setup_folder_witnesses(home);
  ASSERT_TRUE(after);
  EXPECT_NE(before->at(claude), after->at(claude));
  // The shared library does not exist in this test, yet it has an entry, so a missing folder is
  // witnessed too and a change in Claude's folder leaves that entry alone.
  EXPECT_EQ(before->at(shared), after->at(shared));
}

TEST_F(SetupHealthTest, ASharedLibraryThatIsNoFolderIsLeftToThePerson) {
  fs::create_directories(shared.parent_path());
  // Both rounds expect the same finding: a plain file in the library's place is also reported with
  // the kind "brokenLink" and the same message.
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "a broken link" : "a file");
    if (as_link) {
      fs::create_symlink(home / "gone", shared);
    } else {
      write_text(shared, "not a folder");
    }
    const SetupHealth health = setup_findings_build(engine, home);
    EXPECT_EQ(ids(health), (std::vector<std::string>{"shared-broken", "claude-root-missing"}));
    const auto& broken = finding(health, "shared-broken");
    EXPECT_EQ(broken.kind, "brokenLink");
    EXPECT_EQ(broken.message,
              "Shared library is a broken link. Choose its intended destination before repairing "
              "it.");
    EXPECT_EQ(broken.path, shared);
    // The negated "or" requires both flags to be false. With no actions either, the finding is
    // information for the person, and the setup still counts as unhealthy.
    EXPECT_FALSE(broken.repairable || broken.optional);
    EXPECT_TRUE(broken.actions.empty());
    EXPECT_FALSE(setup_healthy(health.findings));
    fs::remove(shared);
  }
}

TEST_F(SetupHealthTest, AClaudeFolderOutsideTheHomeIsReportedButNeverChanged) {
  // Canonical, because the messages quote the resolved folder and are compared as text.
  const Path outside = fs::canonical(ws.root.path()) / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(claude.parent_path());
  fs::create_symlink(outside, claude);
  private_skill_at(shared / "bar", "bar");
  private_skill_at(shared / "foo", "foo");
  // The same kind of link is repairable when Claude's folder lies in the home. Here the folder's
  // location decides, and the repair is withheld.
  fs::create_symlink(shared / "gone", outside / "bar");  // broken, but into the shared library
  private_skill_at(outside / "newskill", "newskill");

  const SetupHealth health = setup_findings_build(engine, home);
  EXPECT_EQ(ids(health),
            (std::vector<std::string>{"misplaced:claude:newskill", "claude-link-broken:bar",
                                      "claude-link-missing:foo"}));
  // The findings about links keep their usual sentence and get this one appended, while the
  // misplaced skill has wording of its own.
  const std::string suffix = " Claude’s skills folder resolves to " + outside.string() +
                             ", outside the library home, so it is not changed here.";
  const auto& misplaced = finding(health, "misplaced:claude:newskill");
  EXPECT_EQ(misplaced.message, "‘newskill’ lives in " + outside.string() +
                                   ", outside the library home; move it yourself if you want it "
                                   "in the shared library.");
  EXPECT_TRUE(misplaced.optional);
  EXPECT_FALSE(misplaced.repairable);
  const auto& broken = finding(health, "claude-link-broken:bar");
  EXPECT_EQ(broken.message, "Claude’s link to ‘bar’ is broken (it points to " +
                                (shared / "gone").string() + ")." + suffix);
  EXPECT_FALSE(broken.repairable);
  const auto& missing = finding(health, "claude-link-missing:foo");
  EXPECT_EQ(missing.message, "Claude has no link to ‘foo’." + suffix);
  // A missing link stays a required finding even though it offers no repair; the misplaced skill
  // above is the optional one.
  EXPECT_FALSE(missing.repairable || missing.optional);
  EXPECT_TRUE(missing.actions.empty());
}

TEST(SetupHealthDecisions, AgentCopies) {
  using detail::AgentCopyVerdict;
  // The facts are, in order, name_taken, claude_with_shared_name and folder_in_home. Whether the
  // name is taken decides first, and the folder's location matters only when it is free. For
  // example, {true, false, true} is a duplicate although the folder lies in the home. The rows
  // leave out Claude sharing a name that is not taken, as the two contradict each other.
  const struct {
    detail::AgentCopyFacts facts;
    AgentCopyVerdict verdict;
  } cases[] = {
      {{true, true, true}, AgentCopyVerdict::LeftToClaudeChecks},
      {{true, true, false}, AgentCopyVerdict::LeftToClaudeChecks},
      {{true, false, true}, AgentCopyVerdict::Duplicate},
      {{true, false, false}, AgentCopyVerdict::Duplicate},
      {{false, false, true}, AgentCopyVerdict::MisplacedInHome},
      {{false, false, false}, AgentCopyVerdict::MisplacedOutsideHome},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::agent_copy_verdict(c.facts), c.verdict)
        << c.facts.name_taken << c.facts.claude_with_shared_name << c.facts.folder_in_home;
  }
}

TEST(SetupHealthDecisions, ClaudeRootAndItsBrokenLinks) {
  using detail::ClaudeRootVerdict;
  // Neighbouring rows show what each fact decides. The first two differ only in the second fact,
  // which separates a broken link to the shared library from one leading elsewhere. The last two
  // differ only in the fourth, which separates a link to the whole library from a folder of
  // Claude's own.
  const struct {
    detail::ClaudeRootFacts facts;
    ClaudeRootVerdict verdict;
  } roots[] = {
      {{true, true, true, false}, ClaudeRootVerdict::BrokenLinkToShared},
      {{true, false, true, false}, ClaudeRootVerdict::BrokenLinkElsewhere},
      {{false, false, false, false}, ClaudeRootVerdict::Missing},
      {{false, false, true, true}, ClaudeRootVerdict::WholeLibraryLink},
      {{false, false, true, false}, ClaudeRootVerdict::FolderOfItsOwn},
  };
  for (const auto& c : roots) {
    // The verdict is printed as a number because a scoped enum has no stream output of its own.
    EXPECT_EQ(detail::claude_root_verdict(c.facts), c.verdict) << static_cast<int>(c.verdict);
  }

  using detail::BrokenLinkVerdict;
  // The folder's location outranks the link's target: outside the home the verdict is the same
  // whether or not the link pointed into the library. Inside the home the target decides between a
  // new link and leaving it to the person.
  const struct {
    detail::BrokenLinkFacts facts;
    BrokenLinkVerdict verdict;
  } links[] = {
      {{true, true}, BrokenLinkVerdict::Relink},
      {{true, false}, BrokenLinkVerdict::PointedOutsideLibrary},
      {{false, true}, BrokenLinkVerdict::FolderOutsideHome},
      {{false, false}, BrokenLinkVerdict::FolderOutsideHome},
  };
  for (const auto& c : links) {
    EXPECT_EQ(detail::claude_broken_link_verdict(c.facts), c.verdict)
        << c.facts.folder_in_home << c.facts.pointed_into_library;
  }

  // The decision works on path text, so no link is created for it. The shared folder is given in
  // two forms, as written and as resolved, and a target may match either.
  const Path link = "/h/.claude/skills";
  const Path folder = "/h/.agents/skills";
  const Path canonical = "/data/agents/skills";
  // Relative targets are read from the link's parent, /h/.claude, so "../.agents/skills" becomes
  // /h/.agents/skills and matches, while "skills" becomes the link's own path and does not. A "."
  // part or a trailing slash makes no difference. The target must be the folder itself:
  // "../.agents/skills/x" lies inside it and is refused.
  const struct {
    std::string target;
    bool reaches;
  } targets[] = {
      {"../.agents/skills", true},    {"/h/.agents/skills", true},
      {"/h/.agents/./skills/", true}, {"/data/agents/skills", true},
      {"../.agents/skills/x", false}, {"../.agents/skills/../skills-gone", false},
      {"/elsewhere/skills", false},   {"skills", false},
  };
  for (const auto& c : targets) {
    EXPECT_EQ(detail::link_target_reaches(link, c.target, folder, canonical), c.reaches)
        << c.target;
  }
}

}  // namespace
}  // namespace kestrom::core
