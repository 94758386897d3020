// Guided setup, `sync add` and self uninstall of the real `kestrom` against a scripted host on a
// pseudo-terminal: the refusals that come before any host (and before any connection), the pause
// at the first question keeping the onboarding marker, the main setup's outcome when nothing new
// is chosen, the device-recovery review that names this computer as its own earlier one, and the
// uninstall preview.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "binary_json.hpp"
#include "binary_run.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "scripted_fixture.hpp"

namespace kestrom::tests {
namespace onboard_scripted {

namespace fs = std::filesystem;
using contracts::json::Value;
using testing::ScriptStep;

// Holds the message without the program's own prefix; the test that looks for it puts "kestrom: "
// in front. It is matched as one piece of screen text, so a change of wording in the program must
// be made here too.
const std::string kPaused =
    "Setup paused. Completed work is kept; run `kestrom onboard` again to continue.";
// Expected both with and without --json: the case table below pairs it with the two forms of
// onboard, so a missing terminal and a request for JSON must get the same answer.
const std::string kOnboardNeedsTerminal =
    "onboard needs an interactive terminal (no --json). For scripts use `auth login "
    "--device-code`, `sync enroll`, `apply` and `sync once`; see `kestrom help`.";

// Builds the snapshot reply of a profile signed in as Ada, account a1, device d1. The text is
// joined, not parsed: sync must be a whole JSON object, and extra must be empty or end with a
// comma because it lands right before "sync". With "{}" and a recovery flag the tail reads
// "session":"s1","deviceRecoveryRequired":true,"sync":{}}. Tests that need a signed-out profile
// write their reply out in full.
std::string snapshot_of(const std::string& sync, const std::string& extra = "") {
  return scripted_reply(
      R"({"account":{"signedIn":true,"account":{"accountId":"a1","displayName":"Ada"},)"
      R"("deviceId":"d1"},"session":"s1",)" +
      extra + R"("sync":)" + sync + "}");
}

// A terminal test here runs in a fixed order: on_terminal, the typed answers, finish on the
// session, finish_host, and then the checks on sent or requests(). Tests without a terminal use
// the inherited run, and those that want a real host or none call home directly.
class OnboardScripted : public ScriptedHostTest {
 protected:
  // Starts the scripted host first, so that it is there when the program looks for one. An empty
  // script still starts a host; an empty sent afterwards therefore shows that the program chose
  // not to connect, not that it found nothing to connect to.
  std::unique_ptr<TerminalSession> on_terminal(Args arguments, std::vector<ScriptStep> script) {
    host_start(std::move(script));
    // The issuer goes after the caller's words, so the command name stays first. Hints on the
    // screen can then carry --issuer as well, which the check of the progress hint relies on.
    arguments.insert(arguments.end(), {"--issuer", kTestIssuer});
    return home.start_on_terminal(arguments);
  }
  // Copies what the host received before letting go of it, since after reset there is no host left
  // to ask. Checks on sent or requests() belong after this call, and a test with two sessions
  // calls it between them so that the first one's requests are not counted with the second's.
  void finish_host() {
    sent = host->received();
    host.reset();
  }
  // The folder of the default profile, where tests place or look for the state files and the setup
  // markers. A run with --profile uses another folder, so the test of the "work" profile builds
  // its own path.
  fs::path profile_folder() const { return home.local_app_data() / "kestrom" / "default"; }
};

// Four runs without a terminal, two commands with and without --json. All must end with status 2
// and advice for scripts, without having spoken to the host that stands ready.
TEST_F(OnboardScripted, WithoutATerminalOnboardAndSyncAddRefuseBeforeAnyHost) {
  const std::pair<Args, std::string> cases[] = {
      {{"onboard", "--json"}, kOnboardNeedsTerminal},
      {{"onboard"}, kOnboardNeedsTerminal},
      {{"sync", "add", "--json"},
       "sync add needs an interactive terminal (no --json). For scripts use `sync enroll`, "
       "`apply` and `sync once`."},
      {{"sync", "add"},
       "sync add needs an interactive terminal (no --json). For scripts use `sync enroll`, "
       "`apply` and `sync once`."},
  };
  for (const auto& [words, message] : cases) {
    // Input is empty and there is no terminal, so a command that asked a question here could get
    // no answer.
    const BinaryRun refused = run(words, {}, BinaryEnvironment{.input = ""});
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    // Both streams are joined because the check is about the words, not about which stream carries
    // them with or without --json.
    const std::string said = refused.out + refused.err;
    EXPECT_NE(said.find(message), std::string::npos) << said;
    // No hello: the refusal came before any connection.
    EXPECT_TRUE(sent.empty()) << words[0];
  }
}

// On a terminal the refusal for a missing one cannot apply, so status 2 here must come from the
// options themselves. The scripts are empty: neither command may get as far as a request.
TEST_F(OnboardScripted, OnATerminalOptionsAreRefusedBeforeAConnection) {
  auto onboard = on_terminal({"onboard", "--state", "x"}, {});
  EXPECT_EQ(onboard->finish(), 2);
  EXPECT_NE(onboard->screen().find("onboard uses your profile and asks for each choice; "
                                   "publishing and direct-state options are not supported."),
            std::string::npos)
      << onboard->screen();
  // Ends the first host so that sent describes the onboard run alone; the sync add run below gets
  // a host of its own.
  finish_host();
  EXPECT_TRUE(sent.empty());
  auto add = on_terminal({"sync", "add", "--agents", "claude"}, {});
  EXPECT_EQ(add->finish(), 2);
  EXPECT_NE(add->screen().find("sync add asks you to choose local skills; publishing, placement "
                               "and agent options are not supported."),
            std::string::npos)
      << add->screen();
  finish_host();
  EXPECT_TRUE(sent.empty());
}

// First three snapshots that stop sync add at once, then one that lets it reach the skill list,
// where q leaves without adding anything.
TEST_F(OnboardScripted, SyncAddRefusesAPausedSyncAndPendingWorkAndCancelsOnQ) {
  // The status tells the causes apart: a paused sync ends with 5, while a pending change or a
  // retained one that is blocked ends with 4.
  const std::pair<std::string, int> refusals[] = {
      {R"({"paused":true})", 5},
      {R"({"pending":[{"skillId":"k1"}]})", 4},
      {R"({"retained":[{"blocked":"revision_removed","kind":"restore"}]})", 4},
  };
  for (const auto& [sync, status] : refusals) {
    auto session = on_terminal({"sync", "add"}, {{{snapshot_of(sync)}}});
    EXPECT_EQ(session->finish(), status) << sync << session->screen();
    finish_host();
    // One request means the refusal was decided from the first snapshot, before the skills on this
    // computer were read.
    EXPECT_EQ(requests().size(), 1u);
  }
  const std::string library = scripted_reply(
      R"({"skills":[{"localId":"l1","managed":"none","name":"notes","summary":"Notes"}]})");
  const std::string ready = snapshot_of(R"({"skills":[]})");
  // Two snapshots and the library are all that is needed to show the list, so the count of three
  // below also proves that q sent nothing more.
  auto session = on_terminal({"sync", "add"}, {{{ready}}, {{ready}}, {{library}}});
  ASSERT_TRUE(session->wait_for("Choose skills to start syncing")) << session->screen();
  session->type("q\n");
  // Leaving the list with q is a normal end for sync add, status 0, whereas q at a question of
  // onboard pauses the setup with status 2.
  EXPECT_EQ(session->finish(), 0) << session->screen();
  EXPECT_NE(
      session->screen().find("Selection cancelled. Approved work is kept; check `kestrom status`."),
      std::string::npos)
      << session->screen();
  finish_host();
  EXPECT_EQ(requests().size(), 3u);
}

// A pause is neither success nor failure: the status is 2, the words invite another run, and the
// marker file stays so that a later start can tell that setup is unfinished.
TEST_F(OnboardScripted, QAtTheFirstQuestionPausesAndKeepsTheMarker) {
  // Replies are given by position: the roots, the library, then a snapshot. The last one is signed
  // out, which is what makes the wizard stop at the account question. The empty skills list gives
  // the "Found 0 skills" line.
  const std::vector<ScriptStep> script = {
      {{scripted_reply("[]")}},
      {{scripted_reply(R"({"libraryHome":"/l","skills":[],"warnings":[]})")}},
      {{scripted_reply(R"({"account":{"signedIn":false},"sync":{}})")}},
  };
  auto session = on_terminal({"onboard"}, script);
  ASSERT_TRUE(session->wait_for("Connect your account")) << session->screen();
  EXPECT_NE(session->screen().find("Found 0 skills on this computer. Nothing has been changed."),
            std::string::npos);
  session->type("q\n");
  EXPECT_EQ(session->finish(), 2);
  EXPECT_NE(session->screen().find("kestrom: " + kPaused), std::string::npos) << session->screen();
  // "Setup stopped." belongs to an ending by error, as in the recovery refusal further down, and
  // must not appear when the person chose to pause.
  EXPECT_EQ(session->screen().find("Setup stopped."), std::string::npos);
  EXPECT_TRUE(fs::exists(profile_folder() / "onboarding.pending"));
  finish_host();
}

// Nothing is typed in this test. The account is signed in, two skills are already installed and
// the list of local skills is empty, so the wizard must run through to the end by itself and count
// that as a finished setup.
TEST_F(OnboardScripted, NothingNewChosenOnAComputerAlreadySyncingFinishesSetup) {
  // Two skills, both enabled and installed: they are the source of the "2 skills are syncing"
  // sentence checked below.
  const std::string installed =
      R"({"skills":[{"skillId":"k1","enabled":true,"status":"installed","local":{}},)"
      R"({"skillId":"k2","enabled":true,"status":"installed","local":{}}]})";
  const std::string ready = snapshot_of(installed);
  // One reply for each request, in the order the wizard makes them. An extra or missing request
  // shifts the replies after it, so a change to the wizard's steps needs the same change here. The
  // listed device d2 differs from the snapshot's own d1, so its name, desk, is shown as another
  // computer.
  const std::vector<ScriptStep> script = {
      {{scripted_reply("[]")}},                                                 // roots.list
      {{scripted_reply(R"({"libraryHome":"/l","skills":[],"warnings":[]})")}},  // library.list
      {{ready}},                                                                // snapshot
      {{scripted_reply(R"({"items":[],"nextCursor":null})")}},                  // account check
      {{ready}},  // the devices listing: identity, one page, identity
      {{scripted_reply(R"({"items":[{"deviceId":"d2","name":"desk","status":"active",)"
                       R"("role":"installation_host"}],"nextCursor":null})")}},
      {{ready}},
      {{ready}},
      {{ready}},  // readiness
      {{ready}},
      {{scripted_reply("{}")}},
      {{ready}},  // first sync
      {{ready}},  // choice road
      {{ready}},
      {{scripted_reply(R"({"skills":[]})")}},  // local skills
      {{ready}},                               // final
  };
  auto session = on_terminal({"onboard"}, script);
  EXPECT_EQ(session->finish(), 0) << session->screen();
  const std::string& screen = session->screen();
  EXPECT_NE(screen.find("Already signed in as Ada. We'll use this account and device."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Your other computers: desk."), std::string::npos) << screen;
  EXPECT_NE(screen.find("You're already set up. 2 skills are syncing on this computer."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Check progress with `kestrom status --issuer"), std::string::npos);
  // Choosing nothing new still completes setup when skills are syncing already, so the marker must
  // be gone.
  EXPECT_FALSE(fs::exists(profile_folder() / "onboarding.pending"));
  finish_host();
  // Equal counts show that the wizard made as many requests as there are replies, 16, with no step
  // skipped or repeated.
  EXPECT_EQ(requests().size(), script.size());
}

// The review gives d1 both as the new and as the previous device, and d1 is also the device in the
// snapshot. A computer cannot be its own predecessor, so the wizard must end with status 3 rather
// than offer the recovery. The later recovery test has d0 as the previous device and goes through.
TEST_F(OnboardScripted, ARecoveryReviewNamingThisComputerAsItsEarlierOneIsRefused) {
  // The flag is passed with its trailing comma because snapshot_of puts "sync" directly behind it.
  const std::string recovering = snapshot_of("{}", R"("deviceRecoveryRequired":true,)");
  const std::vector<ScriptStep> script = {
      {{scripted_reply("[]")}},
      {{scripted_reply(R"({"libraryHome":"/l","skills":[],"warnings":[]})")}},
      {{recovering}},
      {{recovering}},
      {{scripted_reply(R"({"kind":"deviceRecovery","localSkills":2,"preservedOperations":0,)"
                       R"("newDevice":"d1","previousDevice":"d1","reviewToken":"t"})")}},
  };
  auto session = on_terminal({"onboard"}, script);
  EXPECT_EQ(session->finish(), 3) << session->screen();
  EXPECT_NE(session->screen().find(
                "The recovery review belongs to a different sign-in. Run onboarding again."),
            std::string::npos)
      << session->screen();
  EXPECT_NE(session->screen().find("Setup stopped. Anything already done is kept."),
            std::string::npos);
  // The refusal must come before the wizard presents the earlier setup, so that the person is not
  // asked about a review that does not fit.
  EXPECT_EQ(session->screen().find("This computer has an earlier sync setup."), std::string::npos);
  finish_host();
  // The token of the mismatched review must not be used: no request may carry operation.apply.
  for (const std::string& request : requests()) {
    EXPECT_EQ(request.find("operation.apply"), std::string::npos);
  }
}

// Follows a start without arguments through three states of one profile: new, set up with an
// unfinished marker, and set up without it. It starts the program through home because on_terminal
// would add --issuer and the start would no longer be bare.
TEST_F(OnboardScripted, ABareStartOffersSetupUntilTheProfileIsSetUp) {
  auto offered = home.start_on_terminal({});
  ASSERT_TRUE(offered->wait_for("Start guided setup? Nothing uploads without your approval."))
      << offered->screen();
  EXPECT_NE(offered->screen().find("Welcome to Kestrom. Your skills, wherever you work."),
            std::string::npos);
  offered->type("n\n");
  EXPECT_EQ(offered->finish(), 0);
  EXPECT_NE(offered->screen().find("Get started:"), std::string::npos) << offered->screen();
  // Set up, with the marker of an unfinished setup: offered again; without it: the banner alone.
  fs::create_directories(profile_folder());
  // An empty file is enough, since the test relies on the file being there and not on its content.
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // start.
  std::ofstream(profile_folder() / "state.sqlite3").flush();
  std::ofstream(profile_folder() / "onboarding.pending").flush();
  auto pending = home.start_on_terminal({});
  ASSERT_TRUE(pending->wait_for("Start guided setup?")) << pending->screen();
  pending->type("q\n");
  // The same offer ends differently by answer: n declines it with status 0 and shows how to get
  // started, q leaves with status 2.
  EXPECT_EQ(pending->finish(), 2);
  // With the marker gone, state.sqlite3 alone remains, and that makes the profile count as set up.
  fs::remove(profile_folder() / "onboarding.pending");
  // The output goes to a terminal here as well, so the missing question is due to the state of the
  // profile and not to a pipe.
  const BinaryRun banner = home.run({}, OutputTarget::Terminal);
  EXPECT_EQ(banner.out.find("Start guided setup?"), std::string::npos) << banner.out;
}

// The whole path of one skill: list, enrol review, confirmation, apply, sync, and a check against
// a fresh snapshot before the program says that it is syncing.
TEST_F(OnboardScripted, SyncAddEnrolsConfirmsAppliesSyncsAndVerifiesEachSkill) {
  const std::string ready = snapshot_of(R"({"skills":[]})");
  // The state after the sync. The account's current revision and the installed one are both r1,
  // and localId l1 ties skill k1 to the folder that was chosen, so the program can confirm this
  // very skill and count one as syncing.
  const std::string verified = snapshot_of(
      R"({"cloud":[{"skillId":"k1","state":"active","currentRevisionId":"r1"}],)"
      R"("skills":[{"skillId":"k1","status":"installed","enabled":true,"installedRevisionId":"r1",)"
      R"("local":{"localId":"l1"}}]})");
  // Positions matter for the checks below: counting from 0, the enrol review is request 4, the
  // apply is 7 and the sync is 9. Of the two library entries, l2 is managed by a plugin, so it is
  // left out of the list and reported as "Not listed: 1".
  const std::vector<ScriptStep> script = {
      {{ready}},
      {{ready}},
      {{scripted_reply(R"({"skills":[{"localId":"l1","managed":"none","name":"notes",)"
                       R"("summary":"Notes"},{"localId":"l2","managed":"plugin","name":"p"}]})")}},
      {{ready}},
      {{scripted_reply(R"({"reviewToken":"t1","files":[]})")}},
      {{ready}},  // after the confirmation
      {{ready}},
      {{scripted_reply(R"({"skillId":"k1"})")}},  // the apply
      {{ready}},
      {{scripted_reply("{}")}},
      {{verified}},  // the sync
      {{verified}},  // the verification
      {{verified}},  // the count
  };
  auto session = on_terminal({"sync", "add"}, script);
  ASSERT_TRUE(session->wait_for("Choose skills to start syncing")) << session->screen();
  EXPECT_NE(session->screen().find("Not listed: 1 managed by a plugin or another tool. See every "
                                   "skill with `kestrom library list`."),
            std::string::npos)
      << session->screen();
  // The number marks the first skill and the empty line after it ends the selection. The empty
  // line further down answers the confirmation with its default, 1.
  session->type("1\n");
  session->type("\n");
  ASSERT_TRUE(session->wait_for("Sync this skill across your computers?")) << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("\n");
  EXPECT_EQ(session->finish(), 0) << session->screen();
  EXPECT_NE(session->screen().find("notes is now syncing (1/1)."), std::string::npos)
      << session->screen();
  EXPECT_NE(session->screen().find("1 skill is syncing on this computer."), std::string::npos);
  finish_host();
  // An assertion and not an expectation, because the lines below index into the list up to 9.
  ASSERT_EQ(requests().size(), script.size());
  // The enrolment takes its texts from the library entry: the summary "Notes" becomes the
  // description and the name "notes" the display name.
  EXPECT_NE(requests()[4].find(
                R"("method":"review.enroll","params":{"description":"Notes","displayName":"notes",)"
                R"("localId":"l1"})"),
            std::string::npos)
      << requests()[4];
  // t1 is the token that the enrol review returned, so what is applied is what the person
  // confirmed.
  EXPECT_NE(requests()[7].find(R"("method":"operation.apply","params":{"reviewToken":"t1"})"),
            std::string::npos)
      << requests()[7];
  EXPECT_NE(requests()[9].find(R"("method":"sync.once")"), std::string::npos);
}

// Both sessions start from the marker of an uninstall that kept the setup. Neither answer may
// reach the host or remove that marker: one puts the decision off, the other opens the uninstall's
// questions and then declines.
TEST_F(OnboardScripted, WelcomeBackFinishesForNowAndStartFreshAsksEvenWithYes) {
  fs::create_directories(profile_folder());
  std::ofstream(profile_folder() / "installation.uninstalled").flush();
  auto later = on_terminal({"onboard"}, {});
  ASSERT_TRUE(later->wait_for("How would you like to continue?")) << later->screen();
  EXPECT_NE(later->screen().find("Welcome back. Your previous setup is still on this computer."),
            std::string::npos);
  later->type("3\n");
  EXPECT_EQ(later->finish(), 0) << later->screen();
  EXPECT_NE(later->screen().find("Setup kept. Run kestrom onboard whenever you are ready."),
            std::string::npos)
      << later->screen();
  finish_host();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(fs::exists(profile_folder() / "installation.uninstalled"));
  // Putting setup off does not begin one, so no marker of an unfinished setup may appear.
  EXPECT_FALSE(fs::exists(profile_folder() / "onboarding.pending"));
  // "Start fresh" runs the uninstall's own questions although the wizard was given --yes.
  auto fresh = on_terminal({"onboard", "--yes"}, {});
  ASSERT_TRUE(fresh->wait_for("How would you like to continue?")) << fresh->screen();
  // Choice 2 is "Start fresh". Seeing the sign-out question next proves that --yes was not carried
  // over to it, and n must then leave everything as it was.
  fresh->type("2\n");
  ASSERT_TRUE(fresh->wait_for("Sign out this device and turn off background sync?"))
      << fresh->screen();
  EXPECT_NE(fresh->screen().find("Start fresh on this computer"), std::string::npos);
  fresh->type("n\n");
  EXPECT_EQ(fresh->finish(), 0) << fresh->screen();
  EXPECT_NE(fresh->screen().find("Nothing was changed."), std::string::npos);
  finish_host();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(fs::exists(profile_folder() / "installation.uninstalled"));
}

// Runs the real removal without questions, given --yes, and checks the requests one by one: skills
// are materialized first, the sign-out follows, and the reset of the local setup is last.
TEST_F(OnboardScripted, AFreshStartUninstallAsksInItsOrderAndKeepsTheSkills) {
  fs::create_directories(profile_folder());
  std::ofstream(profile_folder() / "state.sqlite3").flush();
  const fs::path skill = home.root() / ".agents" / "skills" / "notes" / "SKILL.md";
  fs::create_directories(skill.parent_path());
  std::ofstream(skill) << "# notes\n";
  // One text serves as the reply to three reviews, so the fingerprint f1 does not change between
  // them, and f1 is the value the final request must carry.
  const std::string review =
      scripted_reply(R"({"account":{"accountId":"a1"},"fingerprint":"f1","setAside":[]})");
  const std::vector<ScriptStep> script = {
      {{scripted_reply(
          R"({"materialized":[{"name":"notes"}],"skipped":[],"inactiveRemaining":1})")}},
      {{review}},
      {{scripted_reply(
          R"({"account":{"signedIn":true,"account":{"accountId":"a1"},"deviceId":"d1"}})")}},
      {{review}},
      {{scripted_reply(R"({"serverRevocationConfirmed":true,"githubTokenKept":false})")}},
      {{review}},
      {{scripted_reply(R"({"backup":"/b"})")}},
  };
  const BinaryRun done = run({"self", "uninstall", "--yes", "--fresh-start", "--json"}, script);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  // The method names are gathered in the order received, so the comparison below fails on a wrong
  // order as well as on a missing or extra request.
  std::vector<std::string> methods;
  for (const std::string& request : requests()) {
    const Value frame = json_of(request);
    methods.emplace_back(frame.find("method")->as_string());
  }
  EXPECT_EQ(methods,
            (std::vector<std::string>{"library.materialize", "installation.freshReview",
                                      "auth.status", "installation.freshReview", "auth.logout",
                                      "installation.freshReview", "installation.freshStart"}));
  // The reset names what it confirms and repeats the fingerprint from the review, which binds it
  // to the state that was reviewed.
  EXPECT_NE(requests()[6].find(R"("params":{"confirm":"reset-local-setup","fingerprint":"f1"})"),
            std::string::npos)
      << requests()[6];
  // The sign-out states the account and device that auth.status has just reported, a1 and d1. The
  // request spells its keys accountID and deviceID, unlike the accountId and deviceId of the
  // replies.
  EXPECT_NE(requests()[4].find(R"("expectedAccount":{"accountID":"a1","deviceID":"d1"})"),
            std::string::npos)
      << requests()[4];
  const Value result = *json_of(done.out).find("result");
  EXPECT_TRUE(result.find("freshStart")->as_bool());
  EXPECT_EQ(result.find("backup")->as_string(), "/b");
  // The envelope gives a number here although the host's reply holds a list: one entry, notes,
  // becomes 1.
  EXPECT_EQ(result.find("materialize")->find("materialized")->as_u64(), 1u);
  // A fresh start leaves the profile waiting for a new setup: the onboarding marker is present and
  // the marker of a kept setup is not.
  EXPECT_TRUE(fs::exists(profile_folder() / "onboarding.pending"));
  EXPECT_FALSE(fs::exists(profile_folder() / "installation.uninstalled"));
  // The reset concerns Kestrom's own profile; the skill in the agent's folder must outlive it.
  EXPECT_TRUE(fs::exists(skill));
}

// A change set aside for the fresh start is named inside the --json envelope, never printed
// before it: standard output is exactly one envelope.
TEST_F(OnboardScripted, AFreshStartWithAChangeSetAsidePrintsOnlyItsEnvelope) {
  fs::create_directories(profile_folder());
  std::ofstream(profile_folder() / "state.sqlite3").flush();
  // A review without an account and with one change set aside. That change is what could tempt the
  // program to print a notice of its own, so the test needs it in the reply.
  const std::string review = scripted_reply(
      R"({"account":null,"currentAccount":null,"fingerprint":"f1","keptAt":"/k",)"
      R"("setAside":[{"blocked":"freshStart:dontSend","displayName":"Notes","hasBytes":true,)"
      R"("kind":"content","mapped":true,"name":null,"operationId":"o1","retained":true,)"
      R"("root":null,"savedAt":1700000000,"skillId":"s1","uncertain":false}]})");
  // The replies take the same seven places as in the test above, now for a signed-out profile: the
  // sign-out reports null for the server's revocation and the run must still end with status 0.
  const std::vector<ScriptStep> script = {
      {{scripted_reply(R"({"materialized":[],"skipped":[],"inactiveRemaining":0})")}},
      {{review}},
      {{scripted_reply(R"({"account":{"signedIn":false}})")}},
      {{review}},
      {{scripted_reply(R"({"serverRevocationConfirmed":null,"signedOut":true})")}},
      {{review}},
      {{scripted_reply(R"({"backup":"/b","freshStart":true,"stopping":true})")}},
  };
  const BinaryRun done = run({"self", "uninstall", "--yes", "--fresh-start", "--json"}, script);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  // The whole of standard output is parsed as one value, so a notice printed ahead of the envelope
  // would make this fail.
  const Value envelope = json_of(done.out);
  ASSERT_TRUE(envelope.is_object()) << done.out;
  const Value& result = *envelope.find("result");
  EXPECT_EQ(result.find("setAside")->as_array().size(), 1u);
  EXPECT_EQ(result.find("backup")->as_string(), "/b");
}

// Two endings with status 0 that treat the marker differently. Choosing local-only use finishes
// setup and removes it; leaving an earlier change unsynced keeps it, because there is still work
// to come back to.
TEST_F(OnboardScripted, LocalOnlyUseFinishesSetupAndAnEarlierChangeLeftUnsyncedPausesIt) {
  const std::string empty_library =
      scripted_reply(R"({"libraryHome":"/l","skills":[],"warnings":[]})");
  // Signed out and with no sign-in required, the wizard asks how to connect, and choice 3 is to
  // stay local. Three replies suffice, as nothing is sent to an account.
  auto local =
      on_terminal({"onboard"}, {{{scripted_reply("[]")}},
                                {{empty_library}},
                                {{scripted_reply(R"({"account":{"signedIn":false,)"
                                                 R"("signInRequired":false},"sync":{}})")}}});
  ASSERT_TRUE(local->wait_for("Connect your account")) << local->screen();
  ASSERT_TRUE(local->wait_for("Choose a number [1]:")) << local->screen();
  local->type("3\n");
  EXPECT_EQ(local->finish(), 0) << local->screen();
  EXPECT_NE(local->screen().find("Local-only setup is ready. Nothing was uploaded."),
            std::string::npos)
      << local->screen();
  EXPECT_NE(local->screen().find("Run `kestrom onboard` whenever you want private sync."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(profile_folder() / "onboarding.pending"));
  finish_host();

  // A single pending change in an otherwise ready account gives the "1 earlier approved change"
  // sentence and the question about it.
  const std::string pending = snapshot_of(R"({"pending":[{"skillId":"k1"}]})");
  auto kept = on_terminal({"onboard"}, {{{scripted_reply("[]")}},
                                        {{empty_library}},
                                        {{pending}},
                                        {{scripted_reply(R"({"items":[],"nextCursor":null})")}},
                                        {{pending}},
                                        {{scripted_reply(R"({"items":[],"nextCursor":null})")}},
                                        {{pending}},
                                        {{pending}}});
  ASSERT_TRUE(kept->wait_for("Sync that change and check your account now?")) << kept->screen();
  EXPECT_NE(kept->screen().find("There is 1 earlier approved change waiting to sync."),
            std::string::npos)
      << kept->screen();
  // The wizard must ask before it syncs, so the progress line may not be on the screen while the
  // question waits.
  EXPECT_EQ(kept->screen().find("Checking your account and syncing"), std::string::npos);
  kept->type("n\n");
  EXPECT_EQ(kept->finish(), 0) << kept->screen();
  EXPECT_NE(kept->screen().find("Your current setup is kept."), std::string::npos);
  EXPECT_TRUE(fs::exists(profile_folder() / "onboarding.pending"));
  finish_host();
  // Eight requests for eight replies: answering n sent nothing further.
  EXPECT_EQ(requests().size(), 8u);
}

// Goes as far as the confirmation, then picks 4, "Finish later". The enrol review has been made by
// then, yet its token t1 must stay unused, so the check is that no operation.apply was sent.
TEST_F(OnboardScripted, SyncAddFinishLaterAddsNothing) {
  const std::string ready = snapshot_of(R"({"skills":[]})");
  auto session = on_terminal(
      {"sync", "add"},
      {{{ready}},
       {{ready}},
       {{scripted_reply(R"({"skills":[{"localId":"l1","managed":"none","name":"notes"}]})")}},
       {{ready}},
       {{scripted_reply(R"({"reviewToken":"t1","files":[]})")}}});
  ASSERT_TRUE(session->wait_for("Choose skills to start syncing")) << session->screen();
  session->type("1\n");
  session->type("\n");
  ASSERT_TRUE(session->wait_for("Finish later")) << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("4\n");
  EXPECT_EQ(session->finish(), 0) << session->screen();
  EXPECT_NE(session->screen().find("No new skills were added to sync."), std::string::npos)
      << session->screen();
  finish_host();
  for (const std::string& request : requests()) {
    EXPECT_EQ(request.find("operation.apply"), std::string::npos) << request;
  }
}

// The counterpart of the refused recovery: here the previous device is d0 and the new one d1, so
// the earlier setup can be archived. The person then pauses at the next question, which shows that
// the archive stands although setup ends with status 2.
TEST_F(OnboardScripted, DeviceRecoveryArchivesTheEarlierSetupThroughItsReview) {
  const std::string recovering = snapshot_of("{}", R"("deviceRecoveryRequired":true,)");
  // The recovery flag is absent once the review has been applied, and one pending change remains.
  // That change leads the wizard to the question at which the test leaves.
  const std::string after = snapshot_of(R"({"pending":[{"skillId":"k1"}]})");
  // Counting from 0, reply 4 is the recovery review and reply 6 answers its apply. The latter says
  // that d0 was not revoked, which calls for the warning and the revoke command checked at the
  // end.
  const std::vector<ScriptStep> script = {
      {{scripted_reply("[]")}},
      {{scripted_reply(R"({"libraryHome":"/l","skills":[],"warnings":[]})")}},
      {{recovering}},
      {{recovering}},
      {{scripted_reply(R"({"kind":"deviceRecovery","localSkills":2,"preservedOperations":1,)"
                       R"("newDevice":"d1","previousDevice":"d0","reviewToken":"rt"})")}},
      {{recovering}},
      {{scripted_reply(R"({"oldDeviceId":"d0","oldDeviceRevoked":false})")}},
      {{after}},
      {{scripted_reply(R"({"items":[],"nextCursor":null})")}},
      {{after}},
      {{scripted_reply(R"({"items":[],"nextCursor":null})")}},
      {{after}},
      {{after}},
  };
  auto session = on_terminal({"onboard"}, script);
  ASSERT_TRUE(session->wait_for("Review previous setup")) << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("\n");
  ASSERT_TRUE(session->wait_for("Keep setup and review skills")) << session->screen();
  // The two numbers come from the review: localSkills 2 and preservedOperations 1. The lines are
  // joined by \r\n because a terminal turns each newline into that pair.
  EXPECT_NE(session->screen().find("Skills kept on this computer: 2\r\nEarlier requests kept for "
                                   "review: 1"),
            std::string::npos)
      << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("1\n");
  ASSERT_TRUE(session->wait_for("Sync that change and check your account now?"))
      << session->screen();
  session->type("q\n");
  EXPECT_EQ(session->finish(), 2);
  const std::string& screen = session->screen();
  EXPECT_NE(screen.find("The earlier device d0 may still have access."), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Retry its disconnection with `kestrom devices revoke d0"),
            std::string::npos);
  EXPECT_NE(screen.find("Previous setup kept. No earlier changes have been resent."),
            std::string::npos);
  finish_host();
  ASSERT_EQ(requests().size(), script.size());
  // The archive is carried out with the token of the review shown to the person, rt.
  EXPECT_NE(requests()[6].find(R"("method":"operation.apply","params":{"reviewToken":"rt"})"),
            std::string::npos)
      << requests()[6];
}

TEST_F(OnboardScripted, AProfileThatNeverSignedInIsNotAskedToSignInAgain) {
  // A real host: its snapshot carries the credential's own sign-in and vault state.
  const BinaryRun snapshot =
      home.run({"rpc", "status.snapshot", "--json", "--issuer", kTestIssuer});
  ASSERT_EQ(snapshot.status, 0) << snapshot.err;
  const Value account = *json_of(snapshot.out).find("result")->find("account");
  EXPECT_FALSE(account.find("signedIn")->as_bool());
  // Being signed out is not the same as needing to sign in again: a profile that has had no
  // account reports false for both.
  EXPECT_FALSE(account.find("signInRequired")->as_bool()) << contracts::json::to_json(account);
  // Asserted first because the next line follows the pointer.
  ASSERT_NE(account.find("vault"), nullptr) << contracts::json::to_json(account);
  EXPECT_TRUE(account.find("vault")->is_string());
  const BinaryRun status = home.run({"status", "--issuer", kTestIssuer});
  // The status must open with this sentence, so a request to sign in again placed ahead of it
  // would fail the check.
  EXPECT_TRUE(status.out.starts_with("Not signed in.")) << status.out;
}

// The hints must repeat the profile, or a person who copies them would work on the default one. No
// script is set up: the program works with its real host, and the marker is looked for in the
// folder of "work".
TEST_F(OnboardScripted, AnotherProfileIsNamedInTheHintsAndSetupPausesOnItsRealHost) {
  auto session = home.start_on_terminal({"onboard", "--profile", "work", "--issuer", kTestIssuer});
  ASSERT_TRUE(session->wait_for("Connect your account")) << session->screen();
  EXPECT_NE(session->screen().find(
                "For commands shown below, keep these profile arguments: --profile 'work'\r\n"
                "Resume this setup with: kestrom onboard --profile 'work'\r\n"),
            std::string::npos)
      << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("q\n");
  EXPECT_EQ(session->finish(), 2);
  EXPECT_TRUE(fs::exists(home.local_app_data() / "kestrom" / "work" / "onboarding.pending"));
}

// Without --yes the uninstall is a preview: it lists its plan, says dryRun, and ends with status
// 0.
TEST_F(OnboardScripted, SelfUninstallPreviewsWithJsonAndRefusesState) {
  const BinaryRun preview = home.run({"self", "uninstall", "--json"});
  EXPECT_EQ(preview.status, 0) << preview.err;
  const Value envelope = json_of(preview.out);
  const Value* result = envelope.find("result");
  ASSERT_NE(result, nullptr) << preview.out;
  EXPECT_TRUE(result->find("dryRun")->as_bool());
  EXPECT_FALSE(result->find("freshStart")->as_bool());
  EXPECT_EQ(result->find("planned")->as_array().at(0).as_string(), "Sign out this device");
  // The preview must not bring up a host for the profile, so no lock file may be left there.
  EXPECT_FALSE(fs::exists(profile_folder() / "host.lock"));
  const BinaryRun state = home.run({"self", "uninstall", "--state", "x"});
  EXPECT_EQ(state.status, 2);
  EXPECT_NE(state.err.find("self uninstall uses --profile-dir, not --state"), std::string::npos)
      << state.err;
}

}  // namespace onboard_scripted
}  // namespace kestrom::tests
