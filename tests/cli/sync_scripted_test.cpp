// The real `kestrom` against a scripted host: the sync and account commands' texts and the exact
// requests they send, the answers typed on standard input, the passphrase on a descriptor, the
// sign-in on a terminal with Ctrl-C, and the refusals made before any host is contacted.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "binary_run.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/platform/paths.hpp"
#include "scripted_fixture.hpp"
#include "scripted_host.hpp"

namespace kestrom::tests {
namespace sync_commands {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ScriptedHost;
using testing::ScriptStep;

// Builds the frame for a request the host accepts, with the argument as its result. The argument
// is JSON text, so a caller passes "{}" where the command needs no data back.
std::string reply_of(const std::string& result) { return scripted_reply(result); }
// The message is the same for each code, so a test that expects some other sentence shows that the
// command chose its words from the code. For example, revision_current below must give the advice
// to save a version first, not "refused here".
std::string failure_of(const std::string& code) { return scripted_refusal(code, "refused here"); }

// Holds both for a folder that was never made and for one with no entries. The existence test has
// to come first, because opening a directory_iterator on a missing folder throws. A default-built
// iterator is the end iterator, so equality means there is nothing to list.
bool folder_left_empty(const fs::path& folder) {
  return !fs::exists(folder) || fs::directory_iterator(folder) == fs::directory_iterator();
}

// Adds no state or setup of its own and only gives the tests their suite name. The helpers used
// without a declaration here, such as run, home, host_start and requests, come with the fixture.
class SyncScripted : public ScriptedHostTest {};

// Each command gets an empty result, so the sentence it prints can't come from the reply. The
// table pairs a command line with its one request and its whole standard output.
TEST_F(SyncScripted, QueuedChangesPrintTheirSentenceAndSendTheirParams) {
  struct Case {
    Args arguments;
    // A piece of the frame from the method on, looked for with find. The frame's id stays out of
    // the comparison, but the params must match to the last character.
    std::string request;
    std::string out;
  };
  // The params stand in alphabetical order of their keys, whatever the order on the command line.
  // In the discard row the skill is typed before the conflict, yet conflictId comes before skillId
  // in the frame; a new row must be written the same way.
  const Case cases[] = {
      {{"sync", "pause"},
       R"("method":"sync.pause","params":{})",
       "Sync paused on this computer. Your files stay available.\n"},
      {{"sync", "start", "5c1e0000-0000-4000-8000-000000000002"},
       R"("method":"sync.include","params":{"skillId":"5c1e0000-0000-4000-8000-000000000002"})",
       "This skill syncs on this computer again from the next sync.\n"},
      {{"sync", "rename", "5c1e0000-0000-4000-8000-000000000002", "--display-name", "New",
        "--description", "D"},
       R"("method":"sync.rename","params":{"description":"D","displayName":"New","skillId":"5c1e0000-0000-4000-8000-000000000002"})",
       "Queued: rename (local folder and files are unchanged).\n"},
      {{"sync", "delete", "5c1e0000-0000-4000-8000-000000000002"},
       R"("method":"sync.delete","params":{"skillId":"5c1e0000-0000-4000-8000-000000000002"})",
       "Queued: delete from your cloud library (restorable for 30 days; unchanged copies move to "
       "Recently Removed when removal on computers is enabled, and locally edited copies "
       "stay).\n"},
      {{"sync", "discard", "5c1e0000-0000-4000-8000-000000000002",
        "c0f10000-0000-4000-8000-000000000004"},
       R"("method":"sync.discard","params":{"conflictId":"c0f10000-0000-4000-8000-000000000004","skillId":"5c1e0000-0000-4000-8000-000000000002"})",
       "Queued: discard that cloud conflict.\n"},
      {{"sync", "approve-location", "5c1e0000-0000-4000-8000-000000000002"},
       R"("method":"sync.approveBinding","params":{"skillId":"5c1e0000-0000-4000-8000-000000000002"})",
       "Approved the skill's current folder.\n"},
      {{"github", "token", "clear"},
       R"("method":"github.token.clear","params":{})",
       "GitHub token removed\n"},
  };
  for (const auto& c : cases) {
    // One step with one reply is the whole script, which suits a command that sends a single
    // request.
    const BinaryRun done = run(c.arguments, {{{reply_of("{}")}}});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, c.out);
    // An ASSERT and not an EXPECT, since the next line indexes the first request and must not run
    // on an empty list. The exact count also catches a command that asks the host something more.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_NE(requests()[0].find(c.request), std::string::npos) << requests()[0];
  }
}

// A frame the host could not read is refused with an error that carries no id: the command gives
// that error as the host worded it, with the status of its code, not as a reply out of order.
TEST_F(SyncScripted, AHostsRefusalOfTheFrameItselfIsGivenAsThatRefusal) {
  // The comma belongs to the id text, so the frame joins up as valid JSON both with a null id and
  // with no id member at all.
  for (const std::string id : {"", R"("id":null,)"}) {
    const BinaryRun refused = run(
        {"sync", "pause"}, {{{"{" + id +
                              R"("error":{"code":"protocol_violation","message":"the frame is not )"
                              R"(valid UTF-8","retryable":false,"source":"host"}})"}}});
    // Status 2 goes with a refusal worded by the host. The reply with a foreign id further down
    // ends with 1, so a script can tell a refused request from a broken exchange.
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(refused.err, "kestrom: the frame is not valid UTF-8\n");
  }
  // A reply with an id of another request is still out of order.
  const BinaryRun foreign = run({"sync", "pause"}, {{{R"({"id":99,"result":{}})"}}});
  // The first request of a run carries id 1, as the whole frames compared in later tests show, so
  // 99 can't belong to it. The result is otherwise well formed, which leaves the id as the only
  // reason to fail.
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err, "kestrom: something went wrong: the host replied out of order\n");
}

// These runs go through home.run with no scripted host behind them. The evidence that nothing was
// started is the local application data folder, which must still be missing or empty after each
// refusal.
TEST_F(SyncScripted, RefusalsThatNeedNoReplyStartNoHost) {
  struct Case {
    Args arguments;
    // Compared only where the row gives a text. The other rows are held to the status and the
    // untouched folder here, and the loop after this one looks closer at some of the JSON
    // refusals.
    std::string err;
  };
  // The two install rows fix the order of the checks: with both options missing, --into is the one
  // reported, and giving --name alone doesn't change that. Only when --into is present, as in the
  // keep-both row, is --name asked for.
  const Case cases[] = {
      {{"sync", "install", "5c1e0000-0000-4000-8000-000000000002", "--name", "x"},
       "kestrom: --into <root> is required\n"},
      {{"sync", "install", "5c1e0000-0000-4000-8000-000000000002"},
       "kestrom: --into <root> is required\n"},
      {{"sync", "keep-both", "0be10000-0000-4000-8000-000000000005", "--into", "/tmp"},
       "kestrom: --name <folder> is required\n"},
      {{"sync", "rename", "5c1e0000-0000-4000-8000-000000000002"},
       "kestrom: --display-name is required\n"},
      {{"sync", "history", "remove", "5c1e0000-0000-4000-8000-000000000002",
        "7e1e0000-0000-4000-8000-000000000003", "--json"},
       ""},
      {{"auth", "login", "--json"}, ""},
      {{"auth", "vault", "reset", "--json"}, ""},
      {{"devices", "--state", "/tmp/x"},
       "kestrom: --state selects a local engine directory; account and sync commands use "
       "--profile-dir\n"},
      {{"--json", "reset"}, ""},
      {{"auth", "unlock", "--passphrase-fd", "0"},
       "kestrom: --passphrase-fd needs a descriptor other than 0, 1 and 2 (standard input, "
       "output and error)\n"},
      {{"sync", "once", "--passphrase-fd", "3"},
       "kestrom: --passphrase-fd is only for auth unlock\n"},
  };
  for (const auto& c : cases) {
    // The rows are const, so the issuer is added to a copy. It goes last, which keeps the order a
    // row is testing, such as --json ahead of the command.
    Args arguments = c.arguments;
    arguments.insert(arguments.end(), {"--issuer", kTestIssuer});
    const BinaryRun refused = home.run(arguments);
    EXPECT_EQ(refused.status, 2) << ::testing::PrintToString(c.arguments) << refused.err;
    if (!c.err.empty()) {
      EXPECT_EQ(refused.err, c.err);
    }
    // Checked after each row and not once at the end, so the printed arguments name the command
    // that left something behind.
    EXPECT_TRUE(folder_left_empty(home.local_app_data())) << ::testing::PrintToString(c.arguments);
  }
  // The JSON refusals print one envelope and nothing on standard error.
  for (const Args& a : {Args{"auth", "vault", "reset", "--json"}, Args{"--json", "reset"},
                        Args{"sync", "history", "remove", "5c1e0000-0000-4000-8000-000000000002",
                             "7e1e0000-0000-4000-8000-000000000003", "--json"}}) {
    // This time the arguments are passed as they stand, without an issuer, so the refusal doesn't
    // depend on one being given.
    const BinaryRun refused = home.run(a);
    EXPECT_EQ(refused.err, "");
    auto envelope = contracts::json::value_from_json(refused.out);
    ASSERT_TRUE(envelope.has_value()) << refused.out;
  }
  // The reason is looked for on standard output, inside the envelope, because the loop above
  // requires standard error to stay empty in this mode.
  EXPECT_NE(home.run({"--json", "reset"})
                .out.find("reset asks for confirmation; it has no --json "
                          "mode"),
            std::string::npos);
}

TEST_F(SyncScripted, ListingsForScriptsAndTheStatusEnvelope) {
  // Both lists must be empty for this sentence. The next run has one entry in each and prints a
  // row for both.
  const BinaryRun empty = run(
      {"sync", "history", "5c1e0000-0000-4000-8000-000000000002"},
      {{{reply_of(
          R"({"revisions":[],"removed":[],"skillId":"5c1e0000-0000-4000-8000-000000000002"})")}}});
  EXPECT_EQ(empty.out, "No revisions yet.\n");
  // A current revision shows its state, time and bundle hash. A removed one has neither state nor
  // hash in the reply, so its row ends in the fixed words "Removed for good". Removed rows follow
  // the live ones.
  const BinaryRun history = run(
      {"sync", "history", "5c1e0000-0000-4000-8000-000000000002"},
      {{{reply_of(
          R"({"revisions":[{"revisionId":"r2","state":"current","createdAt":"t2","bundleHash":"h2"}],)"
          R"("removed":[{"revisionId":"7e1e0000-0000-4000-8000-000000000003","createdAt":"t1"}]})")}}});
  EXPECT_EQ(history.out,
            "r2 current   t2 h2\n7e1e0000-0000-4000-8000-000000000003 t1 Removed for good\n");
  // With --json the result is passed on as data, so the empty lists appear as lists and the "No
  // revisions yet." sentence is not used.
  const BinaryRun json_history =
      run({"sync", "history", "5c1e0000-0000-4000-8000-000000000002", "--json"},
          {{{reply_of(R"({"removed":[],"revisions":[]})")}}});
  EXPECT_NE(json_history.out.find(R"("result":{"removed":[],"revisions":[]})"), std::string::npos)
      << json_history.out;
  // Piped, one skill's conflicts are listed plainly; a long status pushes the rest right.
  const BinaryRun conflicts = run(
      {"sync", "conflicts", "5c1e0000-0000-4000-8000-000000000002"},
      {{{reply_of(
          R"({"conflicts":[{"conflictId":"c0f10000-0000-4000-8000-000000000004","status":"unresolved-long","candidateRevisionId":"r3","retainUntil":"t9"}]})")}}});
  EXPECT_EQ(
      conflicts.out,
      "c0f10000-0000-4000-8000-000000000004 unresolved-long candidate r3 retained until t9\n");
  EXPECT_NE(
      requests()[0].find(
          R"("method":"sync.conflicts","params":{"skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
      std::string::npos);

  // Serves as the reply and, further down, as the expected output of the JSON writer. It must
  // therefore stay in the writer's compact form, with no spaces between members.
  const std::string snapshot =
      R"({"account":{"account":{"displayName":"Ann"},"signedIn":true},"scheduler":{"enabled":true},"sync":{"paused":true}})";
  // This snapshot has no groupFollows member, so the command makes a second request for the
  // groups. That request is refused with unknown_method, and the text must still come out whole,
  // just without a line about groups.
  const BinaryRun text =
      run({"status"}, {{{reply_of(snapshot)}}, {{failure_of("unknown_method")}}});
  EXPECT_EQ(text.out,
            "Signed in as Ann.\nNo skills are syncing on this computer. Run `kestrom onboard` to "
            "choose skills.\nSync is paused on this computer. Resume with `kestrom sync "
            "resume`.\n");
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_NE(requests()[1].find(R"("method":"groups.follows")"), std::string::npos);
  // JSON: the snapshot exactly as the host sent it, without the view's group count.
  const BinaryRun json = run({"status", "--json"}, {{{reply_of(snapshot)}}, {{reply_of("{}")}}});
  auto envelope = contracts::json::value_from_json(json.out);
  ASSERT_TRUE(envelope.has_value()) << json.out;
  // The result is parsed and written again before the comparison, so a member added to it by the
  // command would show up as a difference.
  EXPECT_EQ(contracts::json::to_json(*envelope->find("result")), snapshot);
  // The cycle's own line comes first and the same status text follows it. Only the start is
  // compared, since the rest of the view is covered by the status run above.
  const BinaryRun once = run({"sync", "once"}, {{{reply_of(snapshot)}}, {{reply_of("{}")}}});
  EXPECT_TRUE(once.out.starts_with("Sync cycle complete.\nSigned in as Ann.\n")) << once.out;
}

// `sync once` holds the account's skills as they came, and reads them for the rows it shows and
// for --json: two parts, one in another form than the host's, keep their order either way; a
// part that does not read fails the run as any frame does.
TEST_F(SyncScripted, SyncOnceReadsTheHeldAccountSkillsForItsRowsAndForJson) {
  // The {id} in these handwritten frames is not JSON as it stands; it has to be replaced by the id
  // of the request being answered before the command reads the frame.
  const std::string cloud_part =
      R"({"id":{id},"part":{"list":"sync.cloud","items":[{"displayName":"Shown","skillId":"s1","state":"active"}]}})";
  // Differs in form only by the space after "items":. A reader that relied on the exact bytes of
  // the compact form would lose this second item.
  const std::string other_form =
      R"({"id":{id},"part":{"list":"sync.cloud","items": [{"displayName":"Later","skillId":"s2","state":"active"}]}})";
  // "parts":2 matches the two part frames sent ahead of it, and the cloud list in the result
  // itself is empty. The rows can therefore get the names Shown and Later only from the parts,
  // matched by skillId; without them just the local names a and b are at hand.
  const std::string final_reply =
      R"({"id":{id},"parts":2,"result":{"account":{"signedIn":true},"scheduler":{"enabled":true},)"
      R"("sync":{"cloud":[],"skills":[{"enabled":true,"local":{"name":"a"},"skillId":"s1","status":"failed"},)"
      R"({"enabled":true,"local":{"name":"b"},"skillId":"s2","status":"failed"}]}}})";
  // The first step answers one request with three frames, the parts before the final reply. The
  // second step answers the request that follows. Both the text run and the JSON run start this
  // script from its beginning.
  const std::vector<testing::ScriptStep> script = {{{cloud_part, other_form, final_reply}},
                                                   {{reply_of("{}")}}};
  const BinaryRun text = run({"sync", "once"}, script);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  Shown                    Couldn't sync\n"
                          "  Later                    Couldn't sync\n"),
            std::string::npos)
      << text.out;
  const BinaryRun json = run({"sync", "once", "--json"}, script);
  auto envelope = contracts::json::value_from_json(json.out);
  ASSERT_TRUE(envelope.has_value()) << json.out;
  // The two parts are joined into one list in the order they arrived, s1 and then s2, and the
  // extra space is gone because the items are written anew.
  EXPECT_EQ(contracts::json::to_json(*envelope->find("result")->find("sync")->find("cloud")),
            R"([{"displayName":"Shown","skillId":"s1","state":"active"},)"
            R"({"displayName":"Later","skillId":"s2","state":"active"}])");

  // The comma after the only item makes the part invalid JSON. The frame around it still names a
  // known list, so the run tests that the held items themselves are read and not just passed over.
  const std::string unreadable =
      R"({"id":{id},"part":{"list":"sync.cloud","items":[{"skillId":"s1"},]}})";
  const BinaryRun refused = run({"sync", "once"}, {{{unreadable, final_reply}}});
  EXPECT_NE(refused.status, 0);
  // The parser's own reason has to reach the person, so the test looks for it and not for a
  // general failure sentence.
  EXPECT_NE(refused.err.find("trailing comma"), std::string::npos) << refused.err;
}

TEST_F(SyncScripted, StatusTakesTheFollowedGroupsFromItsOneRequest) {
  // The snapshot is cut around the value of groupFollows, so the runs below can put in the groups
  // or null between the same two halves.
  const std::string head =
      R"({"account":{"account":{"displayName":"Ann"},"signedIn":true},"groupFollows":)";
  const std::string tail = R"(,"scheduler":{"enabled":true},"sync":{"paused":true}})";
  const std::string groups =
      R"({"groups":[{"following":true,"failureCode":null,"skills":[{"status":"installed","failureCode":null}]}]})";
  // One followed group with its skill installed and no failure code on either leads to the "stay
  // in sync" sentence.
  const BinaryRun text = run({"status"}, {{{reply_of(head + groups + tail)}}});
  EXPECT_TRUE(text.out.starts_with("Signed in as Ann.\nYour group skills stay in sync."))
      << text.out;
  ASSERT_EQ(requests().size(), 1u);
  // The whole frame is compared here, id included. Both flags must be in the first request:
  // groupFollows saves the second round trip seen in the test above, and parts tells the host it
  // may split its lists.
  EXPECT_EQ(requests()[0],
            R"({"id":1,"method":"status.snapshot","params":{"groupFollows":true,"parts":true}})");
  // Refused by the host: no groups, and not asked again.
  const BinaryRun refused = run({"status"}, {{{reply_of(head + "null" + tail)}}});
  EXPECT_TRUE(refused.out.starts_with("Signed in as Ann.\nNo skills are syncing")) << refused.out;
  EXPECT_EQ(requests().size(), 1u);
  // JSON: the snapshot without the groups the view asked for.
  const BinaryRun json = run({"status", "--json"}, {{{reply_of(head + groups + tail)}}});
  auto envelope = contracts::json::value_from_json(json.out);
  ASSERT_TRUE(envelope.has_value()) << json.out;
  // The tail begins with its own comma, so it can follow the account directly. The expected text
  // is the same snapshot with the groupFollows member cut out.
  EXPECT_EQ(contracts::json::to_json(*envelope->find("result")),
            R"({"account":{"account":{"displayName":"Ann"},"signedIn":true})" + tail);
}

TEST_F(SyncScripted, RevisionRemovalAsksOnStandardErrorAndReadsTheAnswer) {
  const std::string question =
      "kestrom: Remove this version from Kestrom for good? It can't be restored. If it held a "
      "key, change the key too. (y/N)\n";
  // The answer is accepted in either case, as a letter or the full word, and with spaces around
  // it.
  for (const std::string answer : {"y\n", "YES\n", " yes \n"}) {
    const BinaryRun removed =
        run({"sync", "history", "remove", "5c1e0000-0000-4000-8000-000000000002",
             "7e1e0000-0000-4000-8000-000000000003"},
            {{{reply_of("{}")}}}, {.input = answer});
    EXPECT_EQ(removed.status, 0) << answer << removed.err;
    EXPECT_EQ(removed.out, "Removed for good.\n");
    ASSERT_EQ(requests().size(), 1u) << answer;
    EXPECT_NE(
        requests()[0].find(
            R"("method":"sync.revision.remove","params":{"permanent":true,"revisionId":"7e1e0000-0000-4000-8000-000000000003","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
        std::string::npos)
        << requests()[0];
  }
  // A mere beginning of the word, as in "ye", is not enough, and neither is a bare line break:
  // without a clear yes the removal doesn't happen.
  for (const std::string answer : {"ye\n", "\n", ""}) {
    const BinaryRun kept = run({"sync", "history", "remove", "5c1e0000-0000-4000-8000-000000000002",
                                "7e1e0000-0000-4000-8000-000000000003"},
                               {{{reply_of("{}")}}}, {.input = answer});
    EXPECT_EQ(kept.status, 2);
    EXPECT_NE(kept.err.find("Not confirmed; nothing was changed."), std::string::npos) << kept.err;
    // The script has a reply ready, so a request sent in spite of the refusal would be served and
    // recorded. The empty list proves that the question comes before anything is sent.
    EXPECT_TRUE(requests().empty()) << answer;
  }
  // With --yes no input is supplied, and the run gets as far as the host. The refusal code then
  // selects the command's own advice in place of the host's message.
  const BinaryRun current =
      run({"sync", "history", "remove", "5c1e0000-0000-4000-8000-000000000002",
           "7e1e0000-0000-4000-8000-000000000003", "--yes"},
          {{{failure_of("revision_current")}}});
  EXPECT_EQ(current.status, 2);
  EXPECT_EQ(current.err,
            "kestrom: This is the current version. Save a version without the problem first, "
            "then remove this one.\n");
}

TEST_F(SyncScripted, AccountTextsAndTheTypedAndPipedSecrets) {
  // The account has no display name, so the sentence puts a question mark where the name goes and
  // still gives the issuer, device and store.
  const BinaryRun status = run(
      {"auth", "status"},
      {{{reply_of(
          R"({"issuer":"https://example.test","account":{"signedIn":true,"deviceId":"d1","vault":"Secret Service"}})")}}});
  EXPECT_EQ(status.out,
            "Signed in to https://example.test as ? (device d1); credentials in Secret Service\n");
  // The two flags in the reply each stand behind a sentence: a confirmed revocation and a kept
  // GitHub token. The local skills sentence between them has no flag in this reply.
  const BinaryRun logout =
      run({"auth", "logout"},
          {{{reply_of(R"({"serverRevocationConfirmed":true,"githubTokenKept":true})")}}});
  EXPECT_EQ(logout.out,
            "Signed out. This device's session was revoked.\nYour local skills and account copies "
            "stay. Sync is stopped on this computer.\nYour GitHub token stays stored for imports; "
            "remove it with `kestrom github token clear`.\n");
  // The token loses its line break; it is never printed.
  const BinaryRun token = run({"github", "token", "set"}, {{{reply_of(R"({"login":"ann"})")}}},
                              {.input = " ghp_secret\n"});
  EXPECT_EQ(token.out, "GitHub token stored for ann\n");
  EXPECT_NE(requests()[0].find(R"("params":{"token":"ghp_secret"})"), std::string::npos);
  EXPECT_EQ(token.err.find("ghp_secret"), std::string::npos);

  // Reset: RESET with spaces around proceeds; anything else sends nothing.
  const BinaryRun reset =
      run({"auth", "vault", "reset"}, {{{reply_of(R"({"reset":true})")}}}, {.input = "  RESET \n"});
  EXPECT_EQ(reset.out,
            "The local credential store was reset. Sign in again with: kestrom auth login\n");
  EXPECT_NE(requests()[0].find(R"("params":{"confirm":"destroy-local-credentials"})"),
            std::string::npos);
  // The word must be in capitals and stand alone, a stricter rule than for the yes or no question
  // on revision removal.
  for (const std::string answer : {"reset\n", "RESET now\n"}) {
    const BinaryRun refused =
        run({"auth", "vault", "reset"}, {{{reply_of("{}")}}}, {.input = answer});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.ends_with("kestrom: not confirmed; nothing was changed\n"))
        << refused.err;
    EXPECT_TRUE(requests().empty());
  }

  // A new vault from a descriptor: one frame with the passphrase escaped.
  const BinaryRun unlocked = run({"auth", "unlock", "--passphrase-fd", "3"},
                                 {{{reply_of(R"({"account":{"vaultInitialized":false}})")}},
                                  {{reply_of(R"({"unlocked":true})")}}},
                                 {.descriptor_three = "p\"w\\d\n"});
  EXPECT_EQ(unlocked.status, 0) << unlocked.err;
  EXPECT_EQ(unlocked.out, "Passphrase vault created and unlocked.\n");
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1],
            R"({"id":2,"method":"vault.unlock","params":{"create":true,"passphrase":"p\"w\\d"}})");
  // Without a terminal the passphrase cannot be typed.
  const BinaryRun no_terminal =
      run({"auth", "unlock"}, {{{reply_of(R"({"account":{"vaultInitialized":true}})")}}});
  EXPECT_EQ(no_terminal.status, 2);
  EXPECT_TRUE(
      no_terminal.err.starts_with("kestrom: a terminal is required to read the passphrase ("))
      << no_terminal.err;
}

TEST_F(SyncScripted, DeviceCodeSignInShowsTheCodeAndWordsTheOutcome) {
  const std::string begun =
      R"({"attemptId":"a1","verificationUri":"https://example.test/device","userCode":"AB-12","verificationUriComplete":"https://example.test/device?c=AB-12"})";
  // Three requests are served: the start of the attempt, a wait that is still pending, and a wait
  // that completes. The pending reply makes the command ask again without printing another line.
  const BinaryRun signed_in = run(
      {"auth", "login", "--device-code", "--device-name", "box"},
      {{{reply_of(begun)}},
       {{reply_of(R"({"state":"pending"})")}},
       {{reply_of(
           R"({"state":"complete","account":{"displayName":"Ann"},"deviceRecoveryRequired":true})")}}});
  EXPECT_EQ(signed_in.status, 0) << signed_in.err;
  // All guidance for the person goes to standard error, so standard output holds only the outcome.
  // The recovery hint there comes from deviceRecoveryRequired in the last reply.
  EXPECT_EQ(signed_in.err,
            "Connecting box to your account.\nOpen https://example.test/device and enter the "
            "code AB-12\nDirect link: https://example.test/device?c=AB-12\nWaiting for "
            "approval\u2026\n");
  EXPECT_EQ(signed_in.out,
            "Signed in as Ann on this device.\nThis state directory holds sync work from an "
            "earlier sign-in of this account.\nReview it with: kestrom sync recover-device\n");
  EXPECT_NE(
      requests()[0].find(R"("params":{"deviceName":"box","grant":"standard","mode":"device"})"),
      std::string::npos);
  // An expired attempt ends the wait at once with status 8, the status a cancelled sign-in gives
  // too, and the host's message is shown as it came.
  const BinaryRun expired = run(
      {"auth", "login", "--device-code"},
      {{{reply_of(begun)}}, {{reply_of(R"({"state":"expired","message":"The code expired."})")}}});
  EXPECT_EQ(expired.status, 8);
  EXPECT_TRUE(expired.err.ends_with("kestrom: The code expired.\n")) << expired.err;
}

TEST_F(SyncScripted, BrowserSignInOpensTheAddressByArgumentVector) {
  // A stand-in for xdg-open on PATH records the one argument it got.
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  const fs::path opener = bin / "xdg-open";
  {
    // The inner block closes the stream, so the script is fully written before the command tries
    // to run it.
    std::ofstream script(opener);
    // Prints each argument followed by a bar. An address passed whole leaves one bar at the very
    // end, while one split into words would leave several.
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << (home.root() / "opened").string() << "\"\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  // The & and the $(id) are there to expose a shell: it would cut the command at the first and
  // replace the second with a command's output. The recorded text must equal this one exactly.
  const std::string url = "https://example.test/a?x=1&y=$(id)";
  const BinaryRun opened =
      run({"auth", "upgrade", "--group-editing"},
          {{{reply_of(R"({"attemptId":"a2","authorizationUrl":")" + url + R"("})")}},
           {{reply_of(R"({"state":"complete","account":{"displayName":"Ann"}})")}}},
          {.set = {{"PATH", path}}});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.err,
            "Browser opened. If needed, open:\n" + url + "\nWaiting for approval\u2026\n");
  EXPECT_TRUE(opened.out.starts_with("Group editing allowed for Ann on this device."))
      << opened.out;
  std::ifstream recorded(home.root() / "opened");
  std::string argument((std::istreambuf_iterator<char>(recorded)), {});
  EXPECT_EQ(argument, url + "|");
  EXPECT_EQ(requests()[0],
            R"({"id":1,"method":"auth.upgrade.begin","params":{"grant":"groupEditing"}})");
  // --no-browser never starts it.
  fs::remove(home.root() / "opened");
  const BinaryRun shown =
      run({"auth", "login", "--no-browser", "--device-name", "box"},
          {{{reply_of(R"({"attemptId":"a3","authorizationUrl":"https://x.test"})")}},
           {{reply_of(R"({"state":"complete"})")}}},
          {.set = {{"PATH", path}}});
  EXPECT_NE(shown.err.find("Open this address to sign in:\nhttps://x.test\n"), std::string::npos)
      << shown.err;
  // The completing reply names no account here, so the sentence falls back to "your account".
  EXPECT_EQ(shown.out, "Signed in as your account on this device.\n");
  EXPECT_FALSE(fs::exists(home.root() / "opened"));
}

TEST_F(SyncScripted, CtrlCDuringTheWaitCancelsTheAttemptAtTheHost) {
  // Every wait takes the host a while; the reply serves the wait and the cancel alike.
  std::vector<ScriptStep> script = {
      {{reply_of(R"({"attemptId":"a1","authorizationUrl":"https://x.test"})")}}};
  // The test can't know how many waits are answered before the cancel arrives, so each step
  // carries both pending and cancelled. Twenty steps of 300 ms cover about six seconds of waiting.
  for (int i = 0; i < 20; ++i) {
    script.push_back({{reply_of(R"({"state":"pending","cancelled":true})")},
                      false,
                      std::chrono::milliseconds(300)});
  }
  host_start(std::move(script));
  // The command has to be interrupted while it runs, so the host and the terminal session are
  // started separately instead of through run. The issuer is therefore given by hand.
  auto session = home.start_on_terminal(
      {"auth", "login", "--no-browser", "--device-name", "box", "--issuer", kTestIssuer});
  // The signal may only be sent once this text is on the screen. Earlier there might be no attempt
  // to cancel, and the last check would fail.
  ASSERT_TRUE(session->wait_for("Waiting for approval")) << session->screen();
  session->signal(SIGINT);
  const int status = session->finish();
  EXPECT_EQ(status, 8) << session->screen();
  EXPECT_NE(session->screen().find("Sign-in cancelled. Run `kestrom auth login` to try again."),
            std::string::npos)
      << session->screen();
  // The frames are taken before the host is released, because they can't be asked of it
  // afterwards.
  sent = host->received();
  host.reset();
  // The cancel must be the last frame sent, and its attemptId is the a1 from the first reply, so
  // the right attempt is ended.
  EXPECT_NE(sent.back().find(R"("method":"auth.login.cancel","params":{"attemptId":"a1"})"),
            std::string::npos)
      << sent.back();
}

TEST_F(SyncScripted, DoctorReportsProblemsAndStillSucceeds) {
  // Another copy of the program that PATH reaches first: two problems, exit status 0.
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  // A full copy of the binary under test, so it is a second installation. It is the only kestrom
  // on the PATH set below, which makes the program being run the one that PATH does not reach.
  fs::copy_file(KESTROM_CLI_BINARY, bin / "kestrom");
  // This folder is what the "(ready)" line checked further down reports.
  fs::create_directories(home.root() / ".claude" / "skills");
  // The state folder is placed under the test's home, which lets its path be shown with a leading
  // ~ in the JSON report.
  const BinaryEnvironment environment{
      .set = {{"PATH", bin.string()},
              {"LOCALAPPDATA", (home.root() / ".local" / "state").string()}}};
  const BinaryRun text = home.run({"doctor", "--offline"}, OutputTarget::Pipes, environment);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Connection to api.kestrom.dev: not checked (--offline)\n"),
            std::string::npos);
  EXPECT_NE(text.out.find("Needs attention:\n  - 2 copies of kestrom are installed."),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  - `kestrom` in your PATH runs ~/bin/kestrom, not this program\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  Claude Code: ~/.claude/skills (ready)\n"), std::string::npos);
  const BinaryRun json =
      home.run({"doctor", "--offline", "--json"}, OutputTarget::Pipes, environment);
  EXPECT_EQ(json.status, 0);
  auto envelope = contracts::json::value_from_json(json.out);
  ASSERT_TRUE(envelope.has_value()) << json.out;
  const auto* result = envelope->find("result");
  // The report says of itself that it is redacted, and the next checks show what that means for
  // paths: the home folder appears as ~ and never in full.
  EXPECT_TRUE(result->find("redacted")->as_bool());
  EXPECT_EQ(result->find("stateDir")->as_string(), "~/.local/state/kestrom/default");
  EXPECT_EQ(result->find("otherInstallations")->as_array()[0].find("foundAt")->as_string(),
            "~/bin/kestrom");
  // With --offline no connection is tried, so the list is present but empty.
  EXPECT_EQ(contracts::json::to_json(*result->find("network")), "[]");
  EXPECT_FALSE(fs::exists(home.root() / ".local" / "state" / "kestrom"));  // it only reads
}

TEST_F(SyncScripted, SelfUninstallPlansWithoutChangingAnything) {
  // A profile folder is made first, so the plan has something it could remove and the last check
  // means something.
  fs::create_directories(home.local_app_data() / "kestrom" / "default");
  const BinaryRun plan = home.run({"self", "uninstall", "--json"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  auto envelope = contracts::json::value_from_json(plan.out);
  ASSERT_TRUE(envelope.has_value()) << plan.out;
  std::vector<std::string> keys;
  // Collects the member names in the order the object holds them. Comparing the whole list fails
  // on an added, missing or moved member, so a change to this output has to be made here too.
  for (const auto& [key, value] : envelope->find("result")->as_object()) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel", "done", "dryRun", "freshStart", "kept",
                                            "next", "planned"}));
  EXPECT_TRUE(envelope->find("result")->find("dryRun")->as_bool());
  EXPECT_TRUE(fs::exists(KESTROM_CLI_BINARY));
  EXPECT_TRUE(fs::exists(home.local_app_data() / "kestrom" / "default"));
}

TEST_F(SyncScripted, APassphraseTypedOnTheTerminalIsNotEchoedAndMustMatch) {
  const std::string status = reply_of(R"({"account":{"vaultInitialized":false}})");
  // No vault exists yet, which is what makes the command ask for a new passphrase and then for its
  // repeat.
  host_start({{{status}}, {{reply_of(R"({"unlocked":true})")}}});
  auto differ = home.start_on_terminal({"auth", "unlock", "--issuer", kTestIssuer});
  ASSERT_TRUE(differ->wait_for("New vault passphrase: ")) << differ->screen();
  differ->type("hunter2\n");
  ASSERT_TRUE(differ->wait_for("Repeat passphrase: ")) << differ->screen();
  // The repeat differs only by a space at the end. It must count as a mismatch, so spaces in a
  // passphrase are kept, unlike those around a token or a typed confirmation.
  differ->type("hunter2 \n");
  EXPECT_EQ(differ->finish(), 2);
  EXPECT_NE(differ->screen().find("the passphrases did not match"), std::string::npos);
  // The screen holds whatever the terminal echoed as well as what the program printed, so this
  // covers both ways the passphrase could become visible.
  EXPECT_EQ(differ->screen().find("hunter2"), std::string::npos) << differ->screen();
  const auto sent_first = host->received();
  // The last frame is still the status request, though the script had an unlock reply ready: the
  // comparison happens before the passphrase leaves the command.
  EXPECT_EQ(sent_first.back().find("vault.unlock"), std::string::npos);
  host.reset();

  // The first session used up the status step, so the second one gets a new host with the script
  // from its start.
  host_start({{{status}}, {{reply_of(R"({"unlocked":true})")}}});
  auto same = home.start_on_terminal({"auth", "unlock", "--issuer", kTestIssuer});
  ASSERT_TRUE(same->wait_for("New vault passphrase: ")) << same->screen();
  same->type("hunter2\n");
  ASSERT_TRUE(same->wait_for("Repeat passphrase: ")) << same->screen();
  same->type("hunter2\n");
  EXPECT_EQ(same->finish(), 0) << same->screen();
  EXPECT_NE(same->screen().find("Passphrase vault created and unlocked."), std::string::npos);
  EXPECT_EQ(same->screen().find("hunter2"), std::string::npos) << same->screen();
  sent = host->received();
  host.reset();
  EXPECT_NE(sent.back().find(R"("params":{"create":true,"passphrase":"hunter2"})"),
            std::string::npos)
      << sent.back();
}

TEST_F(SyncScripted, DeviceListingChecksEveryPageAndTheIdentityAroundIt) {
  // Used for the check before the listing and again for the one after it. The device id d-here is
  // also what marks a row as this device.
  const std::string signed_in =
      reply_of(R"({"account":{"signedIn":true,"account":{"accountId":"a1"},"deviceId":"d-here"}})");
  // The second argument is raw text beginning with its own comma, not a cursor value. That lets a
  // case leave nextCursor out altogether or give it the wrong type.
  const auto page = [](const std::string& items, const std::string& next) {
    return reply_of(R"({"items":[)" + items + "]" + next + "}");
  };
  const std::string here = R"({"deviceId":"d-here","name":"box","status":"active"})";
  std::string hundred_and_one;
  // The comma goes before each item but the first, so the 101 items form a valid list and the page
  // is refused for its length, not its syntax.
  for (int i = 0; i < 101; ++i) hundred_and_one += std::string(i ? "," : "") + here;
  struct Case {
    std::string name;
    std::vector<ScriptStep> script;
    int status;
    std::string message;
  };
  // A complete listing asks for the identity, then the pages, then the identity again. Most rows
  // break off at the faulty reply, so their scripts end there. In the repeated cursor row the
  // second page names c1 again, which would loop for ever if followed. In the last row the pages
  // are fine, but the device id has become d-new, and the result is thrown away with status 3.
  std::vector<Case> cases = {
      {"signed out",
       {{{reply_of(R"({"account":{"signedIn":false}})")}}},
       8,
       "Sign in with kestrom auth login to see your devices."},
      {"no account id",
       {{{reply_of(R"({"account":{"signedIn":true,"account":{},"deviceId":"d"}})")}}},
       1,
       "The host returned an incomplete account identity."},
      {"101 items",
       {{{signed_in}}, {{page(hundred_and_one, R"(,"nextCursor":null)")}}},
       1,
       "The host returned an incomplete device page."},
      {"no device id",
       {{{signed_in}}, {{page(R"({"name":"x"})", R"(,"nextCursor":null)")}}},
       1,
       "The host returned an incomplete device summary."},
      {"no cursor", {{{signed_in}}, {{page(here, "")}}}, 1, "The host omitted device pagination."},
      {"empty cursor",
       {{{signed_in}}, {{page(here, R"(,"nextCursor":"")")}}},
       1,
       "The host returned an invalid device cursor."},
      {"number cursor",
       {{{signed_in}}, {{page(here, R"(,"nextCursor":7)")}}},
       1,
       "The host returned an invalid device cursor."},
      {"repeated cursor",
       {{{signed_in}},
        {{page(here, R"(,"nextCursor":"c1")")}},
        {{page(here, R"(,"nextCursor":"c1")")}}},
       1,
       "Device pagination did not complete. Try again."},
      {"identity changed",
       {{{signed_in}},
        {{page(here, R"(,"nextCursor":null)")}},
        {{reply_of(
            R"({"account":{"signedIn":true,"account":{"accountId":"a1"},"deviceId":"d-new"}})")}}},
       3,
       "The signed-in account or device changed. Run kestrom devices again."},
  };
  // A hundred pages whose last one ends the listing succeed; one more cursor would not.
  Case hundred{"100 pages", {{{signed_in}}}, 0, "box (this device)\n"};
  // Adds 99 pages with the cursors c1 to c99, each different so that the repeat check stays quiet.
  // The page with a null cursor after the loop is the hundredth, and the closing identity brings
  // the script to 102 steps.
  for (int i = 1; i < 100; ++i) {
    hundred.script.push_back({{page(here, R"(,"nextCursor":"c)" + std::to_string(i) + "\"")}});
  }
  hundred.script.push_back({{page(here, R"(,"nextCursor":null)")}});
  hundred.script.push_back({{signed_in}});
  cases.push_back(hundred);
  for (const Case& c : cases) {
    const BinaryRun listed = run({"devices"}, c.script);
    EXPECT_EQ(listed.status, c.status) << c.name << listed.err;
    // Success is printed on standard output and failures on standard error, so the two are joined
    // and one field can serve both kinds of case.
    EXPECT_NE((listed.out + listed.err).find(c.message), std::string::npos)
        << c.name << listed.out << listed.err;
  }

  // A busy host leaves the change's outcome open, and the person is told to run it again.
  const std::string other = R"({"deviceId":"d-other","name":"laptop","status":"active"})";
  // The device is given by name and has to be looked up in the listing first. The five steps are
  // the identity, the page, the identity again to close the listing, the identity once more before
  // the change, and the revoke itself.
  const BinaryRun unconfirmed = run({"devices", "revoke", "laptop", "--yes"},
                                    {{{signed_in}},
                                     {{page(here + "," + other, R"(,"nextCursor":null)")}},
                                     {{signed_in}},
                                     {{signed_in}},
                                     {{failure_of("busy")}}});
  EXPECT_EQ(unconfirmed.status, 5) << unconfirmed.err;
  EXPECT_NE(unconfirmed.err.find("The disconnection could not be confirmed. Run the same command "
                                 "again to finish it."),
            std::string::npos)
      << unconfirmed.err;
  // The notice stands on a line of its own: its line break is a break, not the text "\n".
  EXPECT_NE(unconfirmed.err.find("\nThe disconnection"), std::string::npos) << unconfirmed.err;
  // Searches for a backslash followed by the letter n, two characters, not for a line break.
  EXPECT_EQ(unconfirmed.err.find("\\n"), std::string::npos) << unconfirmed.err;
  // Five requests match the five steps, so the busy reply is not followed by another attempt. The
  // revoke is the fifth, and it carries the id d-other found for the name laptop.
  ASSERT_EQ(requests().size(), 5u);
  EXPECT_NE(requests()[4].find(R"("method":"devices.revoke","params":{"deviceId":"d-other"})"),
            std::string::npos)
      << requests()[4];
}

}  // namespace sync_commands
}  // namespace kestrom::tests
