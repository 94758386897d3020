// The real `kestrom` against a scripted host on the profile's socket: the exact texts of the
// library, recovery, settings and apply commands, the requests they send, and the refusals made
// before any host is contacted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "binary_run.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/platform/paths.hpp"
#include "scripted_fixture.hpp"
#include "scripted_host.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ScriptedHost;
using testing::ScriptStep;

// Thin wrappers that keep the scripts below short. A result goes in as JSON text, so a test can
// hand over "{}" or a whole library.
std::string reply(const std::string& result) { return scripted_reply(result); }
// The tests vary just the refusal code. The message is the same filler throughout, and no expected
// text below contains it.
std::string error_reply(const std::string& code) { return scripted_refusal(code, "not here"); }

// The canned replies refer to each other, so change them together. Cloud skill c1 of "notes" is
// what the snapshot gives a link for, and group g1 of the last skill is what the follows reply
// names "Team".
class LibraryScripted : public ScriptedHostTest {
 protected:
  // Gives the absolute path under the test's home. The show and duplicates reports shorten such a
  // path to ~, while the ambiguity message prints it in full, which is why some expected texts
  // call this and others spell out ~.
  std::string folder(const std::string& rest) const { return home_text + "/" + rest; }

  // A library of four skills: a synced one in the shared folder, a plugin copy of it with other
  // content, a Claude-only one and a group skill with a non-ASCII name.
  std::string library_reply() const {
    return R"({"agentCatalog":[)"
           R"({"configured":true,"id":"claude","name":"Claude","reloadHint":"Restart Claude","skillsDir":".claude/skills","supportsGroupToggle":true},)"
           R"({"configured":true,"id":"codex","name":"Codex","reloadHint":"Restart Codex.","skillsDir":".codex/skills","supportsGroupToggle":true}],)"
           R"("libraryHome":")" +
           home_text +
           R"(","skills":[)"
           R"({"agentAvailability":{"claude":{"detail":"linked in ~/.claude/skills","state":"on"},"codex":{"detail":"","state":"off"}},)"
           R"("agents":["claude","codex"],"cloudSkillId":"c1","contentHash":"h1","fingerprint":"fp1","folder":")" +
           folder(".agents/skills/notes") + R"(","id":"id-notes","locations":[")" +
           folder(".agents/skills/notes") +
           R"("],"managed":"none","name":"notes","source":{"kind":"github"},"summary":"Keeps notes"},)"
           R"({"agentAvailability":{"claude":{"state":"on"}},"contentHash":"h2","folder":")" +
           folder(".claude/plugins/sp/skills/notes") +
           R"(","id":"id-plugin","managed":"plugin","name":"Notes","plugin":{"agent":"claude","label":"superpowers"}},)"
           R"({"agentAvailability":{"claude":{"state":"on"},"codex":{"state":"not_configured"}},"fingerprint":"fp3","folder":")" +
           folder(".claude/skills/review") + R"(","id":"id-review","locations":[")" +
           folder(".claude/skills/review") +
           R"("],"managed":"none","name":"review"},)"
           R"({"folder":")" +
           folder(".kestrom/groups/g1/gr\u00fc") +
           R"(","id":"id-group","managed":"collection","name":"gr\u00fc","source":{"groupId":"g1","kind":"group","skillId":"s1"}}],)"
           R"("warnings":["one root is missing"]})";
  }
  // Supplies the link for cloud skill c1. With it the Sync cell reads "synced from
  // github.com/x/y"; when this request is refused the cell falls back to a bare "synced".
  static std::string snapshot_reply() {
    return R"({"sync":{"cloud":[{"link":{"source":"github.com/x/y","url":"https://github.com/x/y"},"skillId":"c1"}],)"
           R"("skills":[{"skillId":"c1","status":"installed"}]}})";
  }
  // Turns the group id g1 into the "Group Team" cell. Without this name the table prints "Group
  // skill".
  static std::string follows_reply() { return R"({"groups":[{"groupId":"g1","name":"Team"}]})"; }
  // One step answers one request, in the order the command sends them: library.list,
  // status.snapshot, groups.follows. A step may hold several frames, which the listing in parts
  // below relies on.
  std::vector<ScriptStep> list_script() const {
    return {{{reply(library_reply())}}, {{reply(snapshot_reply())}}, {{reply(follows_reply())}}};
  }
};

// Fits listings of library_reply() alone, because its last sentence is the hint about the two
// copies of "notes". The host's own warnings come after it as separate "Note:" lines.
const std::string kFooter =
    "Settings describe local configuration; not managed means this installation is not "
    "controlled here.\n"
    "Other apps can discover skills in shared folders independently of these settings. This "
    "report does not confirm installed apps or skills loaded in a session.\n"
    "Note: \"notes\" is synced, and another copy on this computer has different content. Run "
    "`kestrom library duplicates` to inspect.\n";

TEST_F(LibraryScripted, ListPrintsTheTableFooterHintAndWarningsAndItsFilters) {
  const BinaryRun listed = run({"library", "list"}, list_script());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(
      listed.out,
      "Name    Managed settings               Where                Sync\n"
      "notes   Claude on, Codex off           Your shared library  synced from github.com/x/y\n"
      "Notes   Claude on, Codex unknown       Plugin superpowers   -\n"
      "review  Claude on, Codex not managed   Your library         not synced\n"
      "gr\u00fc     Claude unknown, Codex unknown  Group Team           -\n"
      "\n4 skills. Details: kestrom library show <name>\n" +
          kFooter + "Note: one root is missing\n");
  // requests() covers the latest run, not the whole test. The size is asserted first so that a
  // short list stops the test instead of being indexed past its end.
  ASSERT_EQ(requests().size(), 3u);
  // Requests are compared as exact text, so member order and spacing count too. The ids restart at
  // 1 for each run and go up by one per request.
  EXPECT_EQ(
      requests()[0],
      R"({"id":1,"method":"library.list","params":{"duplicateContentHashes":true,"parts":true,"watched":true}})");
  EXPECT_EQ(requests()[1], R"({"id":2,"method":"status.snapshot","params":{"parts":true}})");
  EXPECT_EQ(requests()[2], R"({"id":3,"method":"groups.follows","params":{}})");

  // The hint comes from the whole library, also when the filter hides the plugin copy.
  const BinaryRun codex = run({"library", "list", "--agent", " Codex "}, list_script());
  ASSERT_EQ(codex.status, 0) << codex.err;
  // " Codex " is trimmed and matched without regard to case. "notes" is the one skill whose
  // "agents" list names codex, and it stays although its codex state is "off". The columns are
  // narrower than above because the widths come from the rows that are left.
  EXPECT_EQ(codex.out,
            "Name   Managed settings      Where                Sync\n"
            "notes  Claude on, Codex off  Your shared library  synced from github.com/x/y\n"
            "\n1 skill. Details: kestrom library show <name>\n" +
                kFooter + "Note: one root is missing\n");

  const BinaryRun synced = run({"library", "list", "--synced"}, list_script());
  ASSERT_EQ(synced.status, 0) << synced.err;
  // The leading line break ties the match to the start of a row, and the lower case keeps the
  // plugin's "Notes" from satisfying it. The group skill counts as synced here although its Sync
  // cell shows "-". The total of 2 below is what proves that the plugin copy is gone.
  EXPECT_TRUE(synced.out.find("\nnotes ") != std::string::npos) << synced.out;
  EXPECT_TRUE(synced.out.find("\ngr\u00fc ") != std::string::npos) << synced.out;
  EXPECT_TRUE(synced.out.find("review") == std::string::npos) << synced.out;
  EXPECT_TRUE(synced.out.find("\n2 skills.") != std::string::npos) << synced.out;
  // Filtered, the JSON result keeps the reply's other members and only the matching skills.
  const BinaryRun synced_json = run({"library", "list", "--synced", "--json"}, list_script());
  ASSERT_EQ(synced_json.status, 0) << synced_json.err;
  const auto synced_envelope = contracts::json::value_from_json(synced_json.out);
  ASSERT_TRUE(synced_envelope.has_value()) << synced_json.out;
  // Both sides are parsed before they are compared, so the check is about values and does not
  // depend on how the command formats its JSON.
  const auto whole = contracts::json::value_from_json(library_reply());
  const contracts::json::Value& synced_result = *synced_envelope->find("result");
  for (const char* key : {"agentCatalog", "libraryHome", "warnings"}) {
    EXPECT_EQ(*synced_result.find(key), *whole->find(key)) << key;
  }
  EXPECT_EQ(synced_result.find("skills")->as_array().size(), 2u);

  // With enrichments refused the table still prints, from the library alone.
  const BinaryRun alone = run({"library", "list"}, {{{reply(library_reply())}},
                                                    {{error_reply("sign_in_required")}},
                                                    {{error_reply("unavailable")}}});
  // Either extra request may fail, here with two different codes, and the command still exits with
  // 0.
  ASSERT_EQ(alone.status, 0) << alone.err;
  // The line break right after "synced" is part of the check: it proves that no source follows.
  // The bare word can still be printed because the cloud id comes with the library reply itself.
  EXPECT_NE(alone.out.find("Your shared library  synced\n"), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("Group skill"), std::string::npos) << alone.out;

  // The agents named in the message are those of the reply's catalog, so this refusal needs the
  // listing first, unlike the ones that are made before a host is contacted.
  const BinaryRun unknown = run({"library", "list", "--agent", "foo"}, list_script());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "kestrom: unknown agent \"foo\"; available agents: claude, codex\n");

  // The listing in parts, as a real host sends a large one: the skills come in a part, the
  // members a compact listing leaves out are put back, and nothing the host sent is changed.
  auto expected = contracts::json::value_from_json(library_reply());
  ASSERT_TRUE(expected.has_value());
  // The skills are copied out before the list in head is emptied. "expected" keeps the whole
  // library for the comparisons further down.
  contracts::json::Value skills = *expected->find("skills");
  contracts::json::Value head = *expected;
  head.set("skills", contracts::json::Value::array());
  // These frames are written by hand instead of through reply(), because one request gets two of
  // them. {id} is a placeholder for the id of the request being answered; left as it is, the frame
  // would not be valid JSON.
  const std::string part =
      R"({"id":{id},"part":{"items":)" + contracts::json::to_json(skills) + R"(,"list":"skills"}})";
  // The final frame carries the result with an empty skills list, and "parts":1 matches the single
  // part sent before it. The four skills can therefore reach the output only through that part.
  const std::string final_frame =
      R"({"id":{id},"parts":1,"result":)" + contracts::json::to_json(head) + "}";
  const BinaryRun json =
      run({"library", "list", "--json"},
          {{{part, final_frame}}, {{reply(snapshot_reply())}}, {{reply(follows_reply())}}});
  ASSERT_EQ(json.status, 0) << json.err;
  auto envelope = contracts::json::value_from_json(json.out);
  ASSERT_TRUE(envelope.has_value()) << json.out;
  const contracts::json::Value& result = *envelope->find("result");
  for (const char* key : {"agentCatalog", "libraryHome", "warnings"}) {
    EXPECT_EQ(*result.find(key), *expected->find(key)) << key;
  }
  ASSERT_EQ(result.find("skills")->as_array().size(), 4u);
  // The comparison runs one way, from what the host sent to what was printed, since the printed
  // skill may hold more members. "active" is such a member: none of the four skills sent has it,
  // yet each printed one must.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& got = result.find("skills")->as_array()[i];
    for (const auto& member : skills.as_array()[i].as_object()) {
      EXPECT_EQ(*got.find(member.name), member.value) << member.name;
    }
    EXPECT_NE(got.find("active"), nullptr);
  }
  EXPECT_EQ(result.find("texts"), nullptr);
  // The reply does hold a warning. With --json it stays inside the result and nothing is written
  // to stderr.
  EXPECT_EQ(json.err, "");
}

TEST_F(LibraryScripted, EmptyLibrariesNameThePlacesAndFiltersSayNothingMatches) {
  // There is no catalog in this reply, and the two other replies are empty objects, so the command
  // has to cope with absent members. The five places in the message are still named, as absolute
  // paths under the home.
  const std::string empty = R"({"libraryHome":")" + home_text + R"(","skills":[]})";
  const BinaryRun none =
      run({"library", "list"}, {{{reply(empty)}}, {{reply("{}")}}, {{reply("{}")}}});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No skills yet. kestrom looks in " + home_text + "/.agents/skills, " +
                          home_text + "/.claude/skills, " + home_text + "/.codex/skills, " +
                          home_text + "/.pi/agent/skills and " + home_text +
                          "/.gemini/config/skills.\n");
  const BinaryRun unmatched = run({"library", "list", "--agent", "grok"}, list_script());
  ASSERT_EQ(unmatched.status, 2) << "grok is not in this host's catalog";
  // The library has a skill, but it has no cloud id and --synced drops it. That gives "No matching
  // skills." and not the "No skills yet" text, which is for a library with nothing in it.
  const std::string review_only = R"({"skills":[{"id":"r","managed":"none","name":"review"}]})";
  const BinaryRun filtered = run({"library", "list", "--synced"},
                                 {{{reply(review_only)}}, {{reply("{}")}}, {{reply("{}")}}});
  EXPECT_EQ(filtered.out, "No matching skills.\n");
}

TEST_F(LibraryScripted, RefusalsComeBeforeAnyHostIsContacted) {
  struct Case {
    Args words;
    // Left empty when just the "kestrom: params: " prefix is checked, because the rest of that
    // message is not pinned here.
    std::string err;
  };
  // Each case breaks one rule that can be judged from the words alone. "TRUE" is refused because
  // setting values are matched exactly, unlike agent and skill names, which ignore case. The rpc
  // case has text after a complete JSON value.
  const Case cases[] = {
      {{"library", "agent", "enable", "codex", "notes", "--all"},
       "kestrom: Pass either a skill name or --all, not both.\n"},
      {{"library", "agent", "disable", "claude"},
       "kestrom: Name a skill or pass --all. Usage: kestrom library agent enable|disable <agent> "
       "<name-or-id> | --all\n"},
      {{"library", "list", "--state", "/tmp/x"},
       "kestrom: --state selects a local engine directory; account and sync commands use "
       "--profile-dir\n"},
      {{"settings", "set", "remove-deleted-from-computers", "TRUE"},
       "kestrom: expected true or false, not TRUE\n"},
      {{"settings", "set", "remove-deleted", "false"},
       "kestrom: unknown setting \"remove-deleted\". Supported setting: "
       "remove-deleted-from-computers\n"},
      {{"rpc", "library.list", "{} trailing"}, ""},
  };
  for (const auto& c : cases) {
    // No host listens: a command that tried to connect would start one.
    const BinaryRun refused = home.run(c.words);
    EXPECT_EQ(refused.status, 2) << c.words[1];
    if (!c.err.empty()) {
      EXPECT_EQ(refused.err, c.err);
    } else {
      EXPECT_TRUE(refused.err.starts_with("kestrom: params: ")) << refused.err;
    }
  }
  // Checked once after the loop, so a host started by any of the cases would show up here.
  EXPECT_FALSE(fs::exists(home.local_app_data() / "kestrom" / "default" / "host.log"))
      << "no host was started";
  // The directory itself has to exist, since is_empty throws for a missing path.
  EXPECT_TRUE(fs::is_empty(home.root() / "run" / "kestrom"));
}

TEST_F(LibraryScripted, ShowPrintsEveryRowAndTheOtherCopies) {
  // Nine files, a.md to i.md: one more than the row prints. The report therefore names eight and
  // ends with "and 1 more".
  std::string files = R"({"contentHash":"h1","files":[)";
  for (char c = 'a'; c <= 'i'; ++c) {
    files += std::string(c == 'a' ? "" : ",") + R"({"path":")" + std::string(1, c) + R"(.md"})";
  }
  files += "]}";
  // The order differs from the list command: the files are read third, before the groups are asked
  // for, so the steps cannot be taken from list_script().
  const BinaryRun shown =
      run({"library", "show", "notes", "--verbose"}, {{{reply(library_reply())}},
                                                      {{reply(snapshot_reply())}},
                                                      {{reply(files)}},
                                                      {{reply(follows_reply())}}});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // "notes" also matches the plugin's "Notes" when case is ignored, yet show settles on one skill
  // and mentions the other in a note. Under "Observed discovery" just Claude gets a detail line,
  // because the detail sent for Codex is empty.
  EXPECT_EQ(shown.out,
            "notes\n"
            "  Keeps notes\n"
            "  Folder: ~/.agents/skills/notes\n"
            "  Managed settings: Claude on, Codex off\n"
            "  Observed discovery: claude, codex\n"
            "    Claude: linked in ~/.claude/skills\n"
            "  Where: Your shared library\n"
            "  Sync: synced\n"
            "  Synced from github.com/x/y: https://github.com/x/y\n"
            "  Came from: github\n"
            "  Files: a.md, b.md, c.md, d.md, e.md, f.md, g.md, h.md and 1 more\n"
            "  ID: id-notes\n"
            "  Content hash: h1\n"
            "Note: 1 other copy with this name exists with different content "
            "(~/.claude/plugins/sp/skills/notes). Run `kestrom library duplicates` to see all "
            "copies or inspect by ID.\n"
            "Other apps can discover skills in shared folders independently of these settings. "
            "This report does not confirm installed apps or skills loaded in a session.\n");
  EXPECT_EQ(requests()[2], R"({"id":3,"method":"library.read","params":{"id":"id-notes"}})");

  // The name is matched without regard to case. The three later requests are all refused, and the
  // report still prints with status 0, leaving out the rows it has no data for, such as "Files".
  const BinaryRun review = run({"library", "show", "REVIEW"}, {{{reply(library_reply())}},
                                                               {{error_reply("unavailable")}},
                                                               {{error_reply("not_found")}},
                                                               {{error_reply("unavailable")}}});
  ASSERT_EQ(review.status, 0) << review.err;
  EXPECT_NE(review.out.find("  Sync: not synced\nTo sync it, run `kestrom onboard`.\n"),
            std::string::npos)
      << review.out;
  EXPECT_EQ(review.out.find("Files"), std::string::npos);

  const BinaryRun missing = run({"library", "show", "nothing"}, {{{reply(library_reply())}}});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "kestrom: no skill named \"nothing\". See every skill with `kestrom library list`.\n");
  EXPECT_EQ(requests().size(), 1u) << "nothing more is asked once the lookup fails";
}

TEST_F(LibraryScripted, DuplicatesPrintEachNameWithItsCopies) {
  // Names are grouped without regard to case under the first spelling, and the hashes h1 and h2
  // make the verdict "different content". The other two skills have a single copy each and are
  // left out. The Sync column says just "synced", without the source that the list command shows.
  const BinaryRun report = run({"library", "duplicates"}, list_script());
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out,
            "notes (2 copies, different content)\n"
            "  Your shared library  synced  ~/.agents/skills/notes\n"
            "  Plugin superpowers   -       ~/.claude/plugins/sp/skills/notes\n"
            "\n1 skill name with multiple copies (0 identical, 1 with different content).\n"
            "Inspect a specific copy with: kestrom library show <id>\n");
}

TEST_F(LibraryScripted, SwitchesSendTheListedFingerprintAndConfirm) {
  // The agent is typed in capitals but sent as the catalog's id "codex", and the skill is given by
  // its ID instead of its name. The fingerprint fp1 in the second request is the one the lookup
  // has just returned. The catalog's hint "Restart Codex." already ends with a full stop and does
  // not get a second one.
  const BinaryRun toggled = run({"library", "agent", "enable", "CODEX", "id-notes"},
                                {{{reply(library_reply())}}, {{reply(R"({"id":"id-notes"})")}}});
  ASSERT_EQ(toggled.status, 0) << toggled.err;
  EXPECT_EQ(toggled.out, "Enabled Codex for notes.\nRestart Codex.\n");
  ASSERT_EQ(requests().size(), 2u);
  // The lookup asks for the skills of the name given, not for the whole library.
  EXPECT_EQ(requests()[0],
            R"({"id":1,"method":"library.list","params":{"name":"id-notes","parts":true}})");
  EXPECT_EQ(requests()[1],
            R"({"id":2,"method":"library.agent.set","params":{"agent":"codex","enabled":true,)"
            R"("expectedFingerprint":"fp1","id":"id-notes"}})");

  // Unlike show, a switch does not choose between "notes" and "Notes". It stops after the lookup,
  // so one scripted reply is enough, and it lists the IDs, which are accepted in place of a name.
  const BinaryRun ambiguous = run({"library", "disable", "Notes"}, {{{reply(library_reply())}}});
  EXPECT_EQ(ambiguous.status, 2);
  EXPECT_EQ(ambiguous.err,
            "kestrom: 2 skills are named \"Notes\"; name one by its ID:\n  id-notes  (" +
                folder(".agents/skills/notes") + ")\n  id-plugin  (" +
                folder(".claude/plugins/sp/skills/notes") + ")\n");

  // The counts come from the reply: one entry in "changed" gives "1 skill" and alreadyInState
  // gives "3 already off". An empty "skipped" prints nothing. Claude's hint comes without a full
  // stop and gets one here.
  const BinaryRun all = run({"library", "agent", "disable", "claude", "--all"},
                            {{{reply(library_reply())}},
                             {{reply(R"({"alreadyInState":3,"changed":["a"],"skipped":[]})")}}});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "Disabled Claude for 1 skill.\n3 already off.\nRestart Claude.\n");

  // An empty "materialized" list gives the first sentence, and a count of 1 gives the singular
  // "skill remains".
  const BinaryRun moved =
      run({"library", "materialize"},
          {{{reply(R"({"inactiveRemaining":1,"materialized":[],"skipped":[]})")}}});
  EXPECT_EQ(moved.out,
            "No active skills need moving back to ~/.agents/skills.\n"
            "1 inactive skill remains in ~/.kestrom/skills.\n");
  EXPECT_EQ(requests()[0], R"({"id":1,"method":"library.materialize","params":{}})");
}

TEST_F(LibraryScripted, GroupSkillSwitchesKeepTheGroupsOtherAgentChoices) {
  // No catalog in the reply: the built-in one, in which Claude, Codex and Antigravity take
  // per-skill group choices.
  const std::string library = R"({"skills":[{"id":"id-g","managed":"collection","name":"grp",)"
                              R"("source":{"groupId":"g1","kind":"group","skillId":"s1"}}]})";
  // The choices are stored on the group: antigravity on, claude off. Skill s1 has none of its own,
  // so the group's are the starting point for the switch.
  const std::string follows =
      R"({"groups":[{"agents":{"antigravity":true,"claude":false},"groupId":"g1",)"
      R"("skills":[{"skillId":"s1"}]}]})";
  const BinaryRun on = run({"library", "agent", "enable", "codex", "grp"},
                           {{{reply(library)}}, {{reply(follows)}}, {{reply("{}")}}});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Enabled Codex for grp.\nRestart Codex.\n");
  ASSERT_EQ(requests().size(), 3u);
  // The request carries the full list of agents that are on, not just the change. Antigravity has
  // to be repeated next to codex or it would be dropped from the list, and claude is absent
  // because it is off. The order is that of the catalog, not of the reply.
  EXPECT_EQ(requests()[2],
            R"({"id":3,"method":"groups.skill.agents.set","params":{"agents":["codex",)"
            R"("antigravity"],"groupId":"g1","skillId":"s1"}})");

  // The refusal concerns group skills, so the skill is looked up first. It stops there: neither
  // the groups nor a change is requested, as the single request below shows.
  const BinaryRun pi = run({"library", "agent", "disable", "pi", "grp"}, {{{reply(library)}}});
  EXPECT_EQ(pi.status, 2);
  EXPECT_EQ(pi.err,
            "kestrom: Pi reads shared group skills directly and does not support per-skill group "
            "toggles here.\n");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(LibraryScripted, RecoverySettingsRootsAndApplyTexts) {
  EXPECT_EQ(
      run({"library", "recovery"}, {{{reply(R"({"libraryJournals":[],"operations":[]})")}}}).out,
      "No interrupted library changes\n");
  // Covers uneven replies: "operations" is absent, j1 has no paths and prints its title alone, and
  // the number 3 among the paths prints as an empty indented line instead of failing the command.
  EXPECT_EQ(run({"library", "recovery"},
                {{{reply(R"({"libraryJournals":[{"journalId":"j1","title":"rename notes"},)"
                         R"({"journalId":"j2","paths":["/a",3],"title":"move"}]})")}}})
                .out,
            "j1 rename notes\nj2 move\n  /a\n  \n");
  EXPECT_EQ(run({"library", "recovery", "keep", "j1", "/a"}, {{{reply(R"({"kept":[]})")}}}).out,
            "Continue recovery: kestrom library recovery run\n");
  EXPECT_EQ(requests()[0],
            R"({"id":1,"method":"recovery.keepCurrent","params":{"journalId":"j1","path":"/a"}})");
  EXPECT_EQ(run({"library", "recovery", "run"}, {{{reply("{}")}}}).out, "Recovery finished\n");

  // The word in brackets is the reply's "source", and "local" is printed when the reply has none.
  EXPECT_EQ(
      run({"settings"}, {{{reply(R"({"settings":{"removeDeletedFromComputers":false}})")}}}).out,
      "remove-deleted-from-computers: false (local)\n");
  // This reply holds no value, so the "true" in the output is the one that was typed.
  EXPECT_EQ(run({"settings", "set", "remove-deleted-from-computers", "true"},
                {{{reply(R"({"source":"account"})")}}})
                .out,
            "remove-deleted-from-computers: true (account)\n");
  EXPECT_EQ(requests()[0],
            R"({"id":1,"method":"settings.set","params":{"removeDeletedFromComputers":true}})");

  EXPECT_EQ(run({"roots", "add", "/srv/skills"}, {{{reply(R"({"path":"/srv/skills"})")}}}).out,
            "Approved library root /srv/skills\n");

  // The text is chosen by the members of the reply: "installed", "queued", "recovered", or plain
  // "Applied." when it has none of them. With oldDeviceRevoked true there is nothing to retry, so
  // the recovery text is one sentence.
  EXPECT_EQ(run({"apply", "tok"}, {{{reply(R"({"installed":"/x/notes"})")}}}).out,
            "Installed into /x/notes\n");
  EXPECT_EQ(run({"apply", "tok"}, {{{reply(R"({"queued":true,"skillId":"s9"})")}}}).out,
            "Queued for upload as s9; it is sent on the next sync (kestrom sync once).\n");
  EXPECT_EQ(run({"apply", "tok"}, {{{reply(R"({"recovered":true,"oldDeviceRevoked":true})")}}}).out,
            "Recovery applied.\n");
  EXPECT_EQ(run({"apply", "tok"}, {{{reply("{}")}}}).out, "Applied.\n");
}

// The ambiguity message keeps its own line breaks; one inside a name, an id or a folder from the
// host, or inside the typed text, shows as \n and never starts a line of its own.
TEST_F(LibraryScripted, AValueInTheAmbiguityMessageCannotForgeALine) {
  const std::string twins =
      R"({"skills":[{"folder":"/x\nkestrom: forged","id":"1\n2","name":"a\nb"},)"
      R"({"folder":"/y","id":"3\u001b[2J","name":"A\nB"}]})";
  // The typed name holds a real line break. It matches both skills because case is ignored, which
  // is what leads to the message under test.
  const BinaryRun ambiguous = run({"library", "disable", "a\nb"}, {{{reply(twins)}}});
  EXPECT_EQ(ambiguous.status, 2);
  EXPECT_EQ(ambiguous.err,
            "kestrom: 2 skills are named \"a\\nb\"; name one by its ID:\n"
            "  1\\n2  (/x\\nkestrom: forged)\n"
            "  3\\u{1b}[2J  (/y)\n");
}

TEST_F(LibraryScripted, HostSuppliedIdsArePastedAsOneInertShellWord) {
  // The same id is printed twice: "shown" is how it reads in the sentence, and "quoted" is how it
  // reads in the command to be pasted.
  struct Case {
    std::string id;
    std::string shown;
    std::string quoted;
  };
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again. The empty id needs '' or the command would lose its argument. Single quotes keep
  // $( ) from being run by the shell, and dev-1 has nothing to protect, so it stays bare.
  const Case cases[] = {{"it's", "it's", R"('it'\''s')"},
                        {"", "", "''"},
                        {"$(rm -rf ~)", "$(rm -rf ~)", "'$(rm -rf ~)'"},
                        {"dev-1", "dev-1", "dev-1"}};
  for (const auto& c : cases) {
    // The id goes into the JSON text unescaped, so a new case with a double quote or a backslash
    // would have to be escaped for JSON first.
    const BinaryRun applied =
        run({"apply", "tok"}, {{{reply(R"({"oldDeviceId":")" + c.id +
                                       R"(","oldDeviceRevoked":false,"recovered":true})")}}});
    EXPECT_EQ(applied.out, "Recovery applied. The old device " + c.shown +
                               " may still have access.\nRetry in this profile with: kestrom "
                               "devices revoke " +
                               c.quoted + "\n");
  }
}

TEST_F(LibraryScripted, RpcAloneIsAUsageErrorAndGroupHistoryRemovalAsksFirst) {
  const BinaryRun alone = run({"rpc"}, {});
  EXPECT_EQ(alone.status, 2);
  EXPECT_TRUE(alone.err.starts_with("kestrom: Usage: kestrom rpc <method>")) << alone.err;
  // No terminal answers here and --json leaves no room for a question, so the command refuses and
  // names --yes. With --json the refusal is printed on stdout, which is why "out" is searched and
  // not "err".
  const BinaryRun groups = home.run({"groups", "history", "remove", "G", "S", "R", "--json"});
  EXPECT_EQ(groups.status, 2);
  EXPECT_NE(groups.out.find("removing a version asks for confirmation; add --yes to use --json"),
            std::string::npos)
      << groups.out;
  EXPECT_EQ(home.run({"groups", "follow"}).status, 2) << "a wrong shape is an unknown command";
}

}  // namespace
}  // namespace kestrom::tests
