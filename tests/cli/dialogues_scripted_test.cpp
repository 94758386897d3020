// The terminal dialogues of the real `kestrom` against a scripted host: the conflicts chooser on
// a pseudo-terminal (its pause, its identity checks, colour only on a terminal), reset with its
// exact confirmation and its safe way out, the file differences of `sync compare`, and the
// refusals of `devices` that need no host.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "binary_run.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/platform/paths.hpp"
#include "scripted_host.hpp"

namespace kestrom::tests {
namespace dialogues {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ScriptedHost;
using testing::ScriptStep;

// Wraps the text of a result into a reply. `result` must be complete JSON, since it is pasted in
// as it is: reply_of("{}") gives {"id":{id},"result":{}}. The {id} stays in the text as a
// placeholder, because the id of a request is not known while the script is written.
std::string reply_of(const std::string& result) { return R"({"id":{id},"result":)" + result + "}"; }

// Kept without the "kestrom: " prefix and without colour, so that the tests can look for it both
// plain and wrapped in yellow.
const std::string kPaused =
    "Setup paused. Completed work is kept; run `kestrom onboard` again to continue.";

// Runs the binary against a host that gives prepared replies in order. A test starts the host with
// run or on_terminal, and can read requests() once finish_host has collected what was sent. run
// does that last step itself; after on_terminal the test has to, when the session has ended.
class Dialogues : public ::testing::Test {
 protected:
  void SetUp() override {
    home_text = fs::weakly_canonical(home.root()).string();
    fs::create_directories(home.root() / "run" / "kestrom");
    // The mode is set separately because the one create_directories gives depends on the umask.
    // Here it becomes 0700: the folder of the socket is open to its owner alone.
    fs::permissions(home.root() / "run" / "kestrom", fs::perms::owner_all);
  }
  std::string socket_path() const {
    // The name of the socket contains a hash of the profile's path, so another spelling of the
    // same folder would give another name and the binary would not find the host. weakly_canonical
    // resolves links and also accepts a path whose last parts do not exist yet.
    const std::string profile =
        fs::weakly_canonical(home.local_app_data() / "kestrom" / "default").string();
    return (home.root() / "run" / "kestrom" /
            ("default-" + platform::fnv1a64_hex(profile) + ".sock"))
        .string();
  }
  void host_start(std::vector<ScriptStep> script) {
    // The new host is built before the assignment drops an earlier one, and both would use the
    // same socket path. finish_host therefore has to come between two starts in one test.
    host = std::make_unique<ScriptedHost>(
        socket_path(), testing::scripted_welcome("default", home_text), std::move(script));
  }
  // One complete run over pipes. The host is started before the binary, so the binary finds it and
  // need not start one, and it is gone on return. `arguments` is a copy, so the issuer added here
  // does not reach the caller's list.
  BinaryRun run(Args arguments, std::vector<ScriptStep> script,
                std::optional<std::string> input = std::nullopt) {
    host_start(std::move(script));
    arguments.insert(arguments.end(), {"--issuer", kTestIssuer});
    BinaryRun out = home.run(arguments, OutputTarget::Pipes, BinaryEnvironment{.input = input});
    finish_host();
    return out;
  }
  // Returns while the program is still running, so the test can answer its questions. The host has
  // to stay until the session has finished, or later requests would have nobody to answer them.
  std::unique_ptr<TerminalSession> on_terminal(Args arguments, std::vector<ScriptStep> script,
                                               BinaryEnvironment environment = {}) {
    host_start(std::move(script));
    arguments.insert(arguments.end(), {"--issuer", kTestIssuer});
    return home.start_on_terminal(arguments, environment);
  }
  void finish_host() {
    // What was received is copied before the host is destroyed. Each call replaces the earlier
    // contents, so requests() speaks of the latest run only.
    sent = host->received();
    host.reset();
  }
  std::vector<std::string> requests() const {
    // The first message opens the connection and is answered by the welcome, not by the script, so
    // it is left out: requests()[0] belongs to the first script step. The check for an empty list
    // is needed because begin() + 1 would then be out of range.
    return sent.empty() ? sent : std::vector<std::string>(sent.begin() + 1, sent.end());
  }

  // Declared before the host, so it is destroyed after it: the folder with the socket outlives the
  // host that uses it.
  BinaryHome home;
  std::string home_text;
  std::unique_ptr<ScriptedHost> host;
  std::vector<std::string> sent;
};

// One reply serves two purposes: it names the account, device and session, and it lists the skill
// k1 with its conflict. Sending the same text again is how a script says that the identity did not
// change.
const std::string kSnapshot = reply_of(
    R"({"account":{"signedIn":true,"account":{"accountId":"a1"},"deviceId":"d1"},"session":"s1",)"
    R"("sync":{"skills":[{"skillId":"k1","status":"conflict"}],)"
    R"("cloud":[{"skillId":"k1","displayName":"Notes"}]}})");

// The steps up to the conflict menu: the identity, the groups, the identity, one page, the
// identity.
std::vector<ScriptStep> chooser_start() {
  // The page holds two open conflicts and a resolved one, and its null cursor ends the paging
  // after one request. A test that answers the menu adds the replies for what comes after it.
  return {{{kSnapshot}},
          {{reply_of(R"({"groups":[]})")}},
          {{kSnapshot}},
          {{reply_of(
              R"({"conflicts":[{"conflictId":"c1","status":"unresolved","createdAt":"t1"},)"
              R"({"conflictId":"c2","status":"unresolved","createdAt":"t2"},)"
              R"({"conflictId":"c3","status":"resolved","createdAt":"t3"}],"nextCursor":null})")}},
          {{kSnapshot}}};
}

TEST_F(Dialogues, TheChooserPausesOnQInYellowAndPlainWithoutColour) {
  for (const bool plain : {false, true}) {
    BinaryEnvironment environment;
    if (plain) environment.set["NO_COLOR"] = "1";
    auto session = on_terminal({"sync", "conflicts"}, chooser_start(), environment);
    // ASSERT stops the test if the prompt never comes, because typing an answer would then make no
    // sense.
    ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
    EXPECT_NE(session->screen().find("Choose a conflict to review"), std::string::npos);
    EXPECT_NE(session->screen().find("  1. Notes \u00b7 t1"), std::string::npos)
        << session->screen();
    EXPECT_NE(session->screen().find("  2. Notes \u00b7 t2"), std::string::npos);
    // The resolved conflict gets no row and no number, so the way out follows directly as 3.
    EXPECT_NE(session->screen().find("  3. Decide later"), std::string::npos);
    EXPECT_EQ(session->screen().find("t3"), std::string::npos);
    session->type("q\n");
    EXPECT_EQ(session->finish(), 2);
    finish_host();
    // These are the five requests of chooser_start: answering "q" sends nothing more to the host.
    EXPECT_EQ(requests().size(), 5u);
    if (plain) {
      EXPECT_EQ(session->screen().find("\x1b["), std::string::npos) << session->screen();
      EXPECT_NE(session->screen().find("kestrom: " + kPaused), std::string::npos);
    } else {
      // The colour covers the whole line, prefix included, and is reset right after it.
      EXPECT_NE(session->screen().find("\x1b[33mkestrom: " + kPaused + "\x1b[0m"),
                std::string::npos)
          << session->screen();
    }
  }
  // Ctrl-C while the prompt waits ends the read at once with the same pause.
  auto interrupted = on_terminal({"sync", "conflicts"}, chooser_start());
  ASSERT_TRUE(interrupted->wait_for("Choose a number [1]:")) << interrupted->screen();
  interrupted->signal(SIGINT);
  // Status 2 is also what "q" gives. An unhandled SIGINT would end the process by the signal,
  // without a status of its own and without the message.
  EXPECT_EQ(interrupted->finish(), 2);
  EXPECT_NE(interrupted->screen().find("kestrom: " + kPaused), std::string::npos)
      << interrupted->screen();
  finish_host();
  EXPECT_EQ(requests().size(), 5u);
}

TEST_F(Dialogues, AnIdentityThatChangedWhileTheMenuWaitedAppliesNothing) {
  std::vector<ScriptStep> script = chooser_start();
  // Another device signed in while the person chose.
  script.push_back({{reply_of(
      R"({"account":{"signedIn":true,"account":{"accountId":"a1"},"deviceId":"d2"},"session":"s1"})")}});
  auto session = on_terminal({"sync", "conflicts"}, script);
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  // The answer is a valid choice, the second conflict, so it can only be the changed identity that
  // stops the command.
  session->type("2\n");
  EXPECT_EQ(session->finish(), 3);
  EXPECT_NE(
      session->screen().find("kestrom: The account or engine changed. Review conflicts again."),
      std::string::npos)
      << session->screen();
  finish_host();
  // Five requests lead to the menu, and the sixth is the identity check between the choice and its
  // use.
  ASSERT_EQ(requests().size(), 6u);
  for (const std::string& request : requests()) {
    EXPECT_EQ(request.find("review.conflict"), std::string::npos) << request;
  }
}

TEST_F(Dialogues, SyncCompareOfACanonicalIdAsksOnlyForTheComparison) {
  const BinaryRun compared =
      run({"sync", "compare", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
          {{{reply_of(R"({"changes":[{"change":"removed","path":"SKILL.md"},{"path":"x"}]})")}}});
  EXPECT_EQ(compared.status, 0) << compared.err;
  // The change word is padded to 8 characters and followed by a space. "removed" has 7, so two
  // spaces come before the path; the entry without a change word gets 9 spaces, and the paths stay
  // aligned.
  EXPECT_EQ(compared.out, "removed  SKILL.md\n         x\n");
  // A name would have to be looked up first. An id in this form goes to the host as given, so the
  // comparison is the only request.
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(
      requests()[0].find(
          R"("method":"sync.compare","params":{"skillId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","to":"local"})"),
      std::string::npos)
      << requests()[0];
  // A change word cannot start a line of its own.
  const BinaryRun forged =
      run({"sync", "compare", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
          {{{reply_of(R"({"changes":[{"change":"x\nremoved","path":"a"}]})")}}});
  // The JSON parser turns \n into a real newline, and the output shows it as a backslash and an
  // "n". The word is then 10 characters long, more than the column, so just the one space follows.
  EXPECT_EQ(forged.out, "x\\nremoved a\n");
}

TEST_F(Dialogues, DeviceChangesWithJsonAndWithoutYesStartNoHost) {
  const std::pair<Args, std::string> cases[] = {
      {{"devices", "delete", "ABC", "--json"},
       "devices delete asks for confirmation; add --yes to use --json"},
      {{"devices", "revoke", "laptop", "--json"},
       "devices revoke asks for confirmation; add --yes to use --json"},
  };
  // These runs go straight to home.run, so no scripted host is there and the issuer is added by
  // hand. If the command tried to reach a host, the check of the folder at the end would be the
  // one to notice.
  for (const auto& [words, message] : cases) {
    Args arguments = words;
    arguments.insert(arguments.end(), {"--issuer", kTestIssuer});
    const BinaryRun refused = home.run(arguments);
    EXPECT_EQ(refused.status, 2);
    auto envelope = contracts::json::value_from_json(refused.out);
    ASSERT_TRUE(envelope.has_value()) << refused.out;
    // Only the message is compared, after parsing, because the other fields of the envelope are
    // not the concern of this test.
    EXPECT_EQ(envelope->find("error")->find("message")->as_string(), message);
    EXPECT_FALSE(fs::exists(home.local_app_data() / "kestrom"));
  }
}

// The review in the shape the real host gives it (the reset itself is proven on a real host in
// reset_end_to_end_test.cpp); this script adds the refusals around it.
const std::string kReview = reply_of(
    R"({"account":null,"currentAccount":{"accountID":"a1","deviceID":"d1"},"fingerprint":"f1","setAside":[]})");

TEST_F(Dialogues, ResetNeedsTheWordResetAndThenSignsOutAndResets) {
  // A wrong case, an extra character, an empty line and input that ends without a line are all
  // refusals. Blanks around the word are allowed, as "  RESET \n" below shows.
  for (const std::string answer : {"reset\n", "RESET.\n", "\n", ""}) {
    const BinaryRun refused = run({"reset"}, {{{kReview}}}, answer);
    EXPECT_EQ(refused.status, 2) << answer;
    EXPECT_NE(refused.err.find("kestrom: not confirmed; nothing was changed"), std::string::npos)
        << refused.err;
    // The question is written to standard error, which leaves standard output to the result.
    EXPECT_NE(refused.err.find("Type RESET to continue:"), std::string::npos);
    EXPECT_EQ(requests().size(), 1u);
  }
  // The word is typed between the first and the second review; the second shows whether the state
  // is still the one that was confirmed. Then come the account, the sign-out, a review after the
  // sign-out, and at last the reset.
  const BinaryRun reset = run({"reset"},
                              {{{kReview}},
                               {{kReview}},
                               {{reply_of(R"({"account":{"signedIn":true}})")}},
                               {{reply_of(R"({"serverRevocationConfirmed":true})")}},
                               {{kReview}},
                               {{reply_of(R"({"reset":true})")}}},
                              "  RESET \n");
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out,
            "This computer is disconnected. Your files are unchanged.\nStart setup whenever "
            "you're ready: kestrom onboard --issuer 'https://example.test'\n");
  EXPECT_NE(reset.err.find("Signed out. Server disconnection confirmed."), std::string::npos);
  EXPECT_EQ(reset.out.find("Start fresh on this computer?"), std::string::npos);
  ASSERT_EQ(requests().size(), 6u);
  // The sign-out names the account and device of the review, so it is tied to the connection the
  // person confirmed and not to whichever is current by then.
  EXPECT_NE(
      requests()[3].find(
          R"("method":"auth.logout","params":{"expectedAccount":{"accountID":"a1","deviceID":"d1"}})"),
      std::string::npos)
      << requests()[3];
  // "f1" is the fingerprint from the review replies, handed back so that the reset applies to the
  // state that was reviewed.
  EXPECT_NE(
      requests()[5].find(
          R"("method":"installation.reset","params":{"confirm":"disconnect-reviewed-connection","fingerprint":"f1","includeSynced":true})"),
      std::string::npos)
      << requests()[5];
  const fs::path profile = home.local_app_data() / "kestrom" / "default";
  // The marker is left only by a reset that went through; the tests below where the reset stops
  // early check that it is absent.
  EXPECT_TRUE(fs::exists(profile / "onboarding.pending"));
  // The mask leaves the nine read, write and execute bits, so set-id or sticky bits do not disturb
  // the comparison.
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);

  // Unfinished work without a terminal to review it: the host's refusal, and nothing else sent.
  const BinaryRun unfinished =
      run({"reset"}, {{{R"({"id":{id},"error":{"code":"recovery_required","message":"Unfinished )"
                        R"(work.","retryable":false,"source":"host"}})"}}});
  // Without a terminal the refusal is final and has status 4. On a terminal the same error code
  // opens a dialogue instead.
  EXPECT_EQ(unfinished.status, 4);
  EXPECT_NE(unfinished.err.find("Unfinished work."), std::string::npos) << unfinished.err;
  EXPECT_EQ(requests().size(), 1u);

  // A second review that differs is stale before any sign-out.
  const BinaryRun stale =
      run({"reset"}, {{{kReview}}, {{reply_of(R"({"fingerprint":"f2"})")}}}, "RESET\n");
  EXPECT_EQ(stale.status, 3);
  EXPECT_NE(stale.err.find("Account changed; run kestrom reset again."), std::string::npos);
  // Fingerprint f2 does not match f1, so the run ends after the two reviews. The account is not
  // even read, and no sign-out is sent.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Dialogues, ResetRefusedForUnfinishedWorkOffersTheSafeWayOut) {
  // Written out in full because reply_of makes results, not errors. The blocking data holds only a
  // sentence and no list of operations, so there is nothing to decide one by one, and the menu
  // offers just a copy or an end.
  const std::string refused =
      R"({"id":{id},"error":{"code":"recovery_required","message":"Unfinished work would be lost.",)"
      R"("data":{"blocking":{"other":"Something else waits."}},"retryable":false,"source":"host"}})";
  auto session =
      on_terminal({"reset"}, {{{refused}}, {{reply_of(R"({"account":{"signedIn":false}})")}}});
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  // The screen is copied before an answer is typed, so the checks below speak of what the person
  // saw while choosing.
  const std::string screen = session->screen();
  EXPECT_NE(screen.find("Some work needs a decision before this connection can be reset. Nothing "
                        "has been discarded."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("  - Something else waits."), std::string::npos);
  EXPECT_NE(screen.find("This computer is signed out. Pending changes stay saved here; sign in "
                        "later to send them."),
            std::string::npos);
  EXPECT_NE(screen.find("Keep your work safe before starting again"), std::string::npos);
  EXPECT_NE(screen.find("  1. Export a recovery copy"), std::string::npos);
  EXPECT_NE(screen.find("  2. Finish for now"), std::string::npos);
  session->type("2\n");
  // Leaving by the menu is a decision and not a failure, so the status is 0, although the reset
  // did not happen.
  EXPECT_EQ(session->finish(), 0) << session->screen();
  EXPECT_NE(session->screen().find("Connection kept. Nothing was discarded. Sign in to send "
                                   "pending changes: kestrom auth login --issuer "
                                   "'https://example.test'"),
            std::string::npos)
      << session->screen();
  finish_host();
  // The refused review and the reading of the account. The second reply says signed out, which is
  // where the advice to sign in comes from.
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_FALSE(fs::exists(home.local_app_data() / "kestrom" / "default" / "onboarding.pending"));
}

TEST_F(Dialogues, TheListingForScriptsNamesEachSkillsConflictsAndTheWayOut) {
  // Three ways to be listed or not: s1 has the status "conflict", s2 is known only by its count of
  // 1, and s3 has a count of 0 and is left out.
  const std::string snapshot = reply_of(
      R"({"sync":{"skills":[{"skillId":"s1","status":"conflict","failureDetail":"Design changed it."}],)"
      R"("cloud":[{"skillId":"s1","displayName":"Review checklist","link":{"source":"Design"}},)"
      R"({"skillId":"s2","displayName":"Notes","unresolvedConflicts":1},)"
      R"({"skillId":"s3","displayName":"Quiet","unresolvedConflicts":0}]}})");
  // The same command shows a menu on a terminal; over pipes it prints a listing and asks nothing.
  const BinaryRun listed = run(
      {"sync", "conflicts"},
      {{{snapshot}},
       {{reply_of(
           R"({"conflicts":[{"conflictId":"c1","status":"unresolved","retainUntil":"2025-07-01"}],"nextCursor":null})")}},
       {{reply_of(
           R"({"conflicts":[{"conflictId":"c2","status":"unresolved","retainUntil":"2025-06-12"}],"nextCursor":null})")}}});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // s1 is linked to Design, so it gets the line about the group's version and its failure detail.
  // s2 has no link and shows only its conflict.
  EXPECT_EQ(listed.out,
            "Review checklist (s1)\n"
            "  c1 unresolved kept until 2025-07-01\n"
            "  Design changed it.\n"
            "  Use Design's version with: kestrom sync conflicts s1\n"
            "Notes (s2)\n"
            "  c2 unresolved kept until 2025-06-12\n"
            "Keep a version with: kestrom sync resolve <skill-id> <conflict-id>\n");
  // One snapshot and one page for each of the two listed skills. s3 costs no request.
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(Dialogues, TheFreshStartReviewOffersAFreeCopyFolderAndKeepingTheSetup) {
  const fs::path root = home.root() / "skills";
  // The first name the copy could take is already in use, so the review has to offer
  // notes-recovered-2 and leave the existing folder alone.
  fs::create_directories(root / "notes-recovered");
  // The path is pasted into the JSON unescaped, so it must not contain a quote or a backslash.
  const std::string refused =
      R"({"id":{id},"error":{"code":"recovery_required","message":"Unfinished work.","data":{"blocking":{"operations":[)"
      R"({"operationId":"op1","skillId":"k1","kind":"content","displayName":"Notes","name":"notes","root":")" +
      root.string() +
      R"(","hasBytes":true,"mapped":true,"uncertain":false}]}},"retryable":false,"source":"host"}})";
  auto session =
      on_terminal({"reset"}, {{{refused}}, {{reply_of(R"({"account":{"signedIn":true}})")}}});
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  const std::string screen = session->screen();
  EXPECT_NE(screen.find("  - Notes: an approved change not sent yet"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Notes: what should happen?"), std::string::npos);
  EXPECT_NE(screen.find("  1. Keep a copy"), std::string::npos);
  EXPECT_NE(screen.find("Saves this approved version as a new folder, notes-recovered-2, next to "
                        "the original. It is not sent."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("  2. Don't send it"), std::string::npos);
  EXPECT_NE(screen.find("the approved version is kept only in this computer's sync archive."),
            std::string::npos);
  EXPECT_NE(screen.find("  3. Keep my setup"), std::string::npos);
  EXPECT_NE(screen.find("Nothing changes, and the reset stops here."), std::string::npos);
  session->type("3\n");
  // The number prompt is already on the screen from the first question, so the wait is for words
  // of the next menu.
  ASSERT_TRUE(session->wait_for("See what needs attention")) << session->screen();
  session->type("3\n");
  EXPECT_EQ(session->finish(), 0) << session->screen();
  // The account is still signed in here, so the closing advice is to continue with onboarding, not
  // to sign in.
  EXPECT_NE(session->screen().find("Connection kept. No skills or pending work were discarded. "
                                   "Continue with: kestrom onboard --issuer "
                                   "'https://example.test'"),
            std::string::npos)
      << session->screen();
  finish_host();
  // Nothing was sent after the refusal but the reading of the account.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Dialogues, AGroupSkillsConflictIsSettledWithTheGroupsVersion) {
  // g1 is not in the snapshot's list of skills, so it has to be found through the groups. Its
  // conflict id c9 comes with that entry, which is why the script has no page of conflicts.
  const std::string follows = reply_of(
      R"({"groups":[{"groupId":"G","name":"Design","skills":[{"skillId":"g1","displayName":"Tidy",)"
      R"("link":{"source":"Design"},"failureCode":"revision_conflict","conflictId":"c9"},)"
      R"({"skillId":"g2","link":{"source":"Design"},"failureCode":"revision_conflict","conflictId":"c8","stopped":true}]}]})");
  auto session = on_terminal({"sync", "conflicts", "g1"},
                             {{{kSnapshot}},
                              {{follows}},
                              {{kSnapshot}},
                              {{kSnapshot}},
                              {{reply_of(R"({"message":"Tidy now matches Design."})")}}});
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  EXPECT_NE(session->screen().find("Tidy is synced from Design."), std::string::npos);
  EXPECT_NE(session->screen().find("The change is kept here and in the group."), std::string::npos);
  EXPECT_NE(session->screen().find("  1. Use Design's version on this computer"),
            std::string::npos);
  // An empty line takes the default shown in brackets, here 1.
  session->type("\n");
  EXPECT_EQ(session->finish(), 0) << session->screen();
  EXPECT_NE(session->screen().find("Tidy now matches Design."), std::string::npos);
  finish_host();
  ASSERT_EQ(requests().size(), 5u);
  // The three ids come from the groups reply. They must be those of g1: g2 in the same group has a
  // conflict of its own, c8.
  EXPECT_NE(
      requests()[4].find(
          R"("method":"sync.useSyncedVersion","params":{"conflictId":"c9","groupId":"G","skillId":"g1"})"),
      std::string::npos)
      << requests()[4];
}

TEST_F(Dialogues, TheFileComparisonReadsEachVersionPartByPart) {
  // a.md is missing from the account's list and b.bin is in all three. The local list equals the
  // candidate's, which decides below which blocks are shown.
  const std::string review = reply_of(
      R"({"displayName":"Notes","canUseAccount":false,"candidateIsLocal":true,"reviewToken":"t",)"
      R"("changes":[{"path":"a.md","change":"added"},{"path":"b.bin"}],"versions":{)"
      R"("account":[{"path":"b.bin","size":10000}],)"
      R"("candidate":[{"path":"a.md","size":3},{"path":"b.bin","size":10000,"executable":true}],)"
      R"("local":[{"path":"a.md","size":3},{"path":"b.bin","size":10000,"executable":true}]}})");
  // These seven replies lead to the review. There is only one open conflict, so no menu to choose
  // between conflicts comes first.
  std::vector<ScriptStep> script = {
      {{kSnapshot}},
      {{reply_of(R"({"groups":[]})")}},
      {{kSnapshot}},
      {{reply_of(
          R"({"conflicts":[{"conflictId":"c1","status":"unresolved"}],"nextCursor":null})")}},
      {{kSnapshot}},
      {{kSnapshot}},
      {{review}}};
  // Closes the objects that are left open in the list below and marks their part as not the last
  // one.
  const std::string more = R"(,"complete":false})";
  // The replies alternate between the account's version and the conflicting one, for three parts
  // of the file. An identity check goes before every read, so the six parts add twelve replies to
  // the seven above.
  for (const std::string& part :
       {std::string(R"({"base64":"/w==")") + more, std::string(R"({"text":"x\ny")") + more,
        std::string(R"({"text":"p")") + more, std::string(R"({"text":"q")") + more,
        std::string(R"({"text":"end","complete":true})"),
        std::string(R"({"text":"end","complete":true})")}) {
    script.push_back({{kSnapshot}});
    script.push_back({{reply_of(part)}});
  }
  auto session = on_terminal({"sync", "conflicts"}, script);
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  EXPECT_NE(session->screen().find("Notes has conflicting edits."), std::string::npos);
  EXPECT_NE(session->screen().find("There are different or newer local edits"), std::string::npos);
  EXPECT_NE(session->screen().find("  2. Use this computer's version across your computers"),
            std::string::npos)
      << session->screen();
  session->type("1\n");
  ASSERT_TRUE(session->wait_for("Choose a file to compare")) << session->screen();
  EXPECT_NE(session->screen().find("a.md \u00b7 Only in the conflicting version"),
            std::string::npos);
  EXPECT_NE(session->screen().find("b.bin \u00b7 Contents differ"), std::string::npos);
  // The first row of the file menu leads back, so a.md is 2 and b.bin is 3.
  session->type("3\n");
  ASSERT_TRUE(session->wait_for("File comparison")) << session->screen();
  const std::string first = session->screen();
  EXPECT_NE(first.find("Account version \u00b7 b.bin"), std::string::npos);
  EXPECT_NE(
      first.find("Binary data. Compare the sizes, executable flags and changed-file summary."),
      std::string::npos);
  EXPECT_NE(first.find("10000 bytes \u00b7 executable"), std::string::npos);
  // A newline inside the file is shown as a visible \n, so the contents cannot imitate lines of
  // the dialogue.
  EXPECT_NE(first.find("x\\ny"), std::string::npos);
  // The local files equal the conflicting version: their block is left out.
  EXPECT_EQ(first.find("Local files now"), std::string::npos);
  session->type("2\n");
  // The conflicting version is printed after the account's, so its "q" means that both blocks of
  // the second part are there. The line end is included because a lone "q" could match elsewhere.
  ASSERT_TRUE(session->wait_for("q\r\n")) << session->screen();
  session->type("2\n");
  // After the third part nothing has more to show: back to the file menu, then the choices.
  ASSERT_TRUE(session->wait_for("end")) << session->screen();
  // 1 leaves the file menu and 3 leaves the choices without deciding. Neither is waited for: the
  // second line stays in the terminal until the program reads it.
  session->type("1\n");
  session->type("3\n");
  EXPECT_EQ(session->finish(), 0) << session->screen();
  EXPECT_NE(session->screen().find(
                "Your conflicting versions have been kept. Other skills can continue syncing."),
            std::string::npos)
      << session->screen();
  finish_host();
  ASSERT_EQ(requests().size(), 19u);
  // Index 8 is the first read: seven requests for the review, then an identity check at 7. The
  // path begins with the version's name, followed by that of the file.
  EXPECT_NE(
      requests()[8].find(
          R"("method":"review.read","params":{"length":4096,"offset":0,"path":"account/b.bin","reviewToken":"t"})"),
      std::string::npos)
      << requests()[8];
  // The third part starts at 2 * 4096 = 8192, and 10000 bytes need three parts. The offset grows
  // by the length asked for, not by the few characters the script returned.
  EXPECT_NE(requests()[18].find(R"("offset":8192,"path":"candidate/b.bin")"), std::string::npos)
      << requests()[18];
}

TEST_F(Dialogues, ResetAppliesTheFreshStartChoicesWhilePausedAndNamesWhatWasDoneOnAFailure) {
  const fs::path root = home.root() / "skills";
  // The folder is empty, so this time the copy can be called notes-recovered without a number.
  fs::create_directories(root);
  const std::string refused =
      R"({"id":{id},"error":{"code":"recovery_required","message":"Unfinished work.","data":{"blocking":{"operations":[)"
      R"({"operationId":"op1","skillId":"k1","kind":"content","displayName":"Notes","name":"notes","root":")" +
      root.string() +
      R"(","hasBytes":true,"mapped":true,"uncertain":false},)"
      R"({"operationId":"op2","skillId":"k2","kind":"delete","displayName":"Gone","retained":true,"uncertain":false}]}},)"
      R"("retryable":false,"source":"host"}})";
  const std::string ok = reply_of("{}");
  // The replies follow the order of the work: pause, make the copy, settle op1, then settle op2.
  // op2 is answered with "busy", and the last reply is for the resume that has to follow even
  // then.
  auto session = on_terminal(
      {"reset"},
      {{{refused}},
       {{reply_of(R"({"account":{"signedIn":true}})")}},
       {{reply_of(R"({"sync":{"userPaused":false}})")}},
       {{ok}},
       {{reply_of(R"({"reviewToken":"rt"})")}},
       {{reply_of(R"({"skillId":"copy1"})")}},
       {{ok}},
       {{reply_of(
           R"({"sync":{"pending":[{"skillId":"k1","operationId":"op1"},{"skillId":"k9","operationId":"op9"}]}})")}},
       {{ok}},
       {{ok}},
       {{reply_of(R"({"sync":{"pending":[]}})")}},
       {{R"({"id":{id},"error":{"code":"busy","message":"The host is busy.","retryable":true,"source":"host"}})"}},
       {{ok}}});
  ASSERT_TRUE(session->wait_for("Notes: what should happen?")) << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("1\n");
  ASSERT_TRUE(session->wait_for("Gone: what should happen?")) << session->screen();
  // The deletion has only two choices, so keeping the setup is number 2 here and not 3: there are
  // no contents to copy.
  ASSERT_TRUE(session->wait_for("  2. Keep my setup")) << session->screen();
  session->type("\n");
  ASSERT_TRUE(session->wait_for("Type RESET to continue:")) << session->screen();
  // Two questions were answered, but the count is 1, because the change with a copy is not kept in
  // the archive alone.
  EXPECT_NE(session->screen().find("1 change you set aside will be kept only in this computer's "
                                   "sync archive:"),
            std::string::npos)
      << session->screen();
  EXPECT_NE(session->screen().find("Your choices above are applied only if you continue."),
            std::string::npos);
  session->type("RESET\n");
  // The host's "busy" gives status 5, not the 4 of unfinished work or the 3 of a changed account.
  EXPECT_EQ(session->finish(), 5) << session->screen();
  EXPECT_NE(session->screen().find("Kept a copy of Notes in notes-recovered. It won't be sent."),
            std::string::npos)
      << session->screen();
  // Only what had succeeded is named: the copy and the end of sending for Notes. Gone is not
  // mentioned, since its request is the one that failed.
  EXPECT_NE(session->screen().find(
                "Your choices were already applied: a copy is in notes-recovered; Notes won't be "
                "sent."),
            std::string::npos)
      << session->screen();
  EXPECT_NE(session->screen().find("kestrom: The host is busy."), std::string::npos);
  finish_host();
  // The refused review comes before this list, so want[i] is compared with requests()[i + 1]. The
  // sync.resume at the end shows that the pause made by the reset does not outlast its failure.
  const std::vector<std::string> want = {"auth.status",         "status.snapshot", "sync.pause",
                                         "review.recoveryCopy", "operation.apply", "sync.stop",
                                         "status.snapshot",     "sync.retain",     "sync.stop",
                                         "status.snapshot",     "sync.retain",     "sync.resume"};
  ASSERT_EQ(requests().size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The closing quote is part of the search, so a longer method name with the same beginning
    // does not match.
    EXPECT_NE(requests()[i + 1].find("\"method\":\"" + want[i] + "\""), std::string::npos)
        << i << requests()[i + 1];
  }
  // The raw string needs the delimiter x because its text contains a bracket followed by a quote,
  // after "(recovered", which would otherwise end it.
  EXPECT_NE(
      requests()[4].find(
          R"x("params":{"displayName":"Notes (recovered)","name":"notes-recovered","operationId":"op1","root":")x"),
      std::string::npos)
      << requests()[4];
  // The snapshot before this request also lists op9 as pending. It was not among the choices, so
  // only op1 is settled, and with the reason that a copy exists.
  EXPECT_NE(requests()[8].find(R"("params":{"forFreshStart":"keptCopy","operationId":"op1"})"),
            std::string::npos)
      << requests()[8];
  // The id is the one returned when the copy was created: the new folder is stopped too, in line
  // with the promise that it won't be sent.
  EXPECT_NE(requests()[9].find(R"("params":{"skillId":"copy1"})"), std::string::npos);
  EXPECT_NE(requests()[11].find(R"("params":{"forFreshStart":"dontSend","operationId":"op2"})"),
            std::string::npos)
      << requests()[11];
  EXPECT_FALSE(fs::exists(home.local_app_data() / "kestrom" / "default" / "onboarding.pending"));
}

}  // namespace dialogues
}  // namespace kestrom::tests
