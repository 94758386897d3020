// The real `kestrom` against a scripted host: the `groups` commands' texts and the exact
// requests they send, one at a time, and the group-wide changes refused before any host is
// contacted.
#include <gtest/gtest.h>

#include <filesystem>

#include "binary_run.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "scripted_fixture.hpp"
#include "scripted_host.hpp"

namespace kestrom::tests {
namespace groups_commands {

using Args = std::vector<std::string>;
using testing::ScriptStep;

// The argument is the JSON text of the result alone; scripted_reply turns it into what the
// scripted host answers with.
std::string group_reply(const std::string& result) { return scripted_reply(result); }

// Builds the expected request as text, so that tests compare it character for character. params
// goes in as it is, which means its keys must stand in the order the command writes them:
// request(1, "groups.follows", "{}") gives {"id":1,"method":"groups.follows","params":{}}.
std::string request(int id, const std::string& method, const std::string& params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
         "}";
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class GroupsScripted : public ScriptedHostTest {};

// Runs five commands that are complete but for --affects-group, once as text and once with --json,
// and expects exit status 2 with nothing sent either way.
TEST_F(GroupsScripted, GroupWideChangesWithoutAffectsGroupSendNothing) {
  // Each row holds only what differs between the commands. The "kestrom: " prefix and the closing
  // newline are added where the message is compared.
  const struct {
    Args words;
    std::string message;
  } cases[] = {
      {{"groups", "share", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       "this sends your change to everyone in the group. Run it again with --affects-group to "
       "confirm"},
      {{"groups", "delete", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       "this deletes the skill for everyone in the group. Run it again with --affects-group to "
       "confirm"},
      {{"groups", "restore", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "7e1e0000-0000-4000-8000-000000000003"},
       "this creates a new version for everyone in the group. Run it again with --affects-group "
       "to confirm"},
      {{"groups", "resolve", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "c0f10000-0000-4000-8000-000000000004"},
       "this creates a new version for everyone in the group. Run it again with --affects-group "
       "to confirm"},
      {{"groups", "discard", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "c0f10000-0000-4000-8000-000000000004"},
       "this discards the conflicting version for everyone in the group. Run it again with "
       "--affects-group to confirm"},
  };
  for (const auto& c : cases) {
    // The script is empty because the refusal must come before the host is needed.
    const BinaryRun text = run(c.words, {});
    EXPECT_EQ(text.status, 2) << text.err;
    // The whole of stderr is compared, so an extra warning or a second line fails the row as well.
    EXPECT_EQ(text.err, "kestrom: " + c.message + "\n");
    EXPECT_EQ(text.out, "");
    // Looks at sent rather than requests(), so that even the opening hello counts as contact with
    // the host.
    EXPECT_TRUE(sent.empty()) << "no hello, no request";
    // The row is const, so the flag is added to a copy. It goes last, after the ids, where the
    // command still has to recognise it.
    Args json = c.words;
    json.push_back("--json");
    const BinaryRun enveloped = run(json, {});
    EXPECT_EQ(enveloped.status, 2);
    auto envelope = contracts::json::value_from_json(enveloped.out);
    // Stops the test here on output that is not JSON, since the next line dereferences the parsed
    // value.
    ASSERT_TRUE(envelope.has_value()) << enveloped.out;
    // With --json the refusal is read from stdout as an envelope. Only its code is checked, as the
    // wording was already compared in the text run.
    EXPECT_EQ(envelope->find("error")->find("code")->as_string(), "invalid_input");
    EXPECT_TRUE(sent.empty());
  }
}

// Pairs each command line with the host's reply, the one request it must cause and the text it
// must print. Rows for the same command show what an optional word changes: keep with --name ""
// sends an empty name while keep without it sends no name key, and compare without a second
// revision sends "to":"local", just as the explicit word does.
TEST_F(GroupsScripted, GroupSkillCommandsSendTheirParamsAndPrintTheOutcome) {
  // A reply in which the write carrying the command's own operationId has the outcome "completed".
  // Commands given this reply print the finished wording, such as "Done."; delete, given an empty
  // status instead, prints that the change is saved and will be sent later.
  const std::string completed =
      R"({"operationId":"0be10000-0000-4000-8000-000000000005","status":{"writes":[{"operationId":"0be10000-0000-4000-8000-000000000005","outcome":"completed"}]}})";
  const struct {
    Args words;
    // What the host returns as the result. An empty object is enough for several commands, whose
    // text then does not depend on the reply; for compare it means that there are no differences.
    std::string reply;
    // The full request text, keys in alphabetical order. Flags show up here as members:
    // --affects-group becomes "affectsGroup":true, --yes on history remove becomes
    // "permanent":true, and move without --public still sends "publicConsent":false.
    std::string request;
    // Compared in full, so the column spacing in the conflicts and compare rows and the final
    // newline are part of the expectation.
    std::string out;
  } cases[] = {
      {{"groups", "discard", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "c0f10000-0000-4000-8000-000000000004",
        "--affects-group"},
       completed,
       request(
           1, "groups.skill.discard",
           R"({"affectsGroup":true,"conflictId":"c0f10000-0000-4000-8000-000000000004","groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Using the current version. Your copy is replaced with the next sync; the discarded "
       "version stays in history.\n"},
      {{"groups", "restore", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "7e1e0000-0000-4000-8000-000000000003",
        "--affects-group"},
       completed,
       request(
           1, "groups.skill.restore",
           R"({"affectsGroup":true,"groupId":"9a1e0000-0000-4000-8000-000000000001","revisionId":"7e1e0000-0000-4000-8000-000000000003","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Done. Everyone following the group receives the new version.\n"},
      {{"groups", "delete", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "--affects-group"},
       R"({"status":{}})",
       request(
           1, "groups.skill.delete",
           R"({"affectsGroup":true,"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Saved; it is sent when the service is reachable.\n"},
      {{"groups", "share", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "--affects-group"},
       "{}",
       request(
           1, "groups.skill.share",
           R"({"affectsGroup":true,"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Your change is sent to the group with the next sync.\n"},
      {{"groups", "keep", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "--name", ""},
       "{}",
       request(
           1, "groups.follow.keep",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","name":"","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Kept as your own skill. It is not synced; you can sync it privately later.\n"},
      {{"groups", "keep", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       "{}",
       request(
           1, "groups.follow.keep",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Kept as your own skill. It is not synced; you can sync it privately later.\n"},
      {{"groups", "remove", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       "{}",
       request(
           1, "groups.follow.remove",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Moved to Recently removed. You can restore it from the library.\n"},
      {{"groups", "retain", "0be10000-0000-4000-8000-000000000006"},
       "{}",
       request(1, "groups.operations.retain",
               R"({"operationId":"0be10000-0000-4000-8000-000000000006"})"),
       "Retry stopped. Your request and local files are kept. Run kestrom sync once to refresh "
       "the group. Later edits can sync as new changes.\n"},
      {{"groups", "move", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       "{}",
       request(
           1, "groups.skill.move",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","publicConsent":false,"skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Saved; it is sent when the service is reachable. Check with kestrom groups following.\n"},
      {{"groups", "copy", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "--name", "mine", "--public"},
       completed,
       request(
           1, "groups.skill.copy",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","installName":"mine","publicConsent":true,"skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Shared a copy with the group. Your own skill stays as it is.\n"},
      {{"groups", "history", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       R"({"revisions":[{"revisionId":"r1","createdAt":"t","editor":{"displayName":"Ann"}}]})",
       request(
           1, "groups.skill.history",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "r1 t Ann\n"},
      {{"groups", "conflicts", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       R"({"conflicts":[{"conflictId":"c","status":"open","candidateRevisionId":"r","retainUntil":"u"}]})",
       request(
           1, "groups.skill.conflicts",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "c open       candidate r kept until u\n"},
      {{"groups", "history", "remove", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "7e1e0000-0000-4000-8000-000000000003", "--yes"},
       "{}",
       request(
           1, "groups.skill.revision.remove",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","permanent":true,"revisionId":"7e1e0000-0000-4000-8000-000000000003","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Removed for good.\n"},
      {{"groups", "compare", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "7e1e0000-0000-4000-8000-000000000003"},
       R"({"changes":[{"change":"changed","path":"SKILL.md"}]})",
       request(
           1, "groups.skill.compare",
           R"({"from":"7e1e0000-0000-4000-8000-000000000003","groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002","to":"local"})"),
       "changed  SKILL.md\n"},
      {{"groups", "compare", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002", "7e1e0000-0000-4000-8000-000000000003", "local"},
       "{}",
       request(
           1, "groups.skill.compare",
           R"({"from":"7e1e0000-0000-4000-8000-000000000003","groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002","to":"local"})"),
       "No differences.\n"},
  };
  // Each row starts a new run, so the request ids begin again at 1 and requests() holds that run's
  // requests alone.
  for (const auto& c : cases) {
    // One scripted step for the one request that the row expects.
    const BinaryRun ran = run(c.words, {{{group_reply(c.reply)}}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The subcommand is printed on failure to tell which row broke. History, keep and compare have
    // two rows each, told apart by the expected text or request.
    EXPECT_EQ(ran.out, c.out) << c.words[1];
    // An ASSERT, because the next line indexes the list. A failure here also ends the test, so
    // later rows are not run.
    ASSERT_EQ(requests().size(), 1u) << c.words[1];
    EXPECT_EQ(requests()[0], c.request);
  }
  // The JSON result is the host's reply, unchanged.
  const BinaryRun json = run({"groups", "delete", "9a1e0000-0000-4000-8000-000000000001",
                              "5c1e0000-0000-4000-8000-000000000002", "--affects-group", "--json"},
                             {{{group_reply(completed)}}});
  // Both sides are parsed before they are compared, so spacing in the envelope does not matter,
  // while a member added to or dropped from the result does.
  auto envelope = contracts::json::value_from_json(json.out);
  ASSERT_TRUE(envelope.has_value()) << json.out;
  EXPECT_EQ(*envelope->find("result"), *contracts::json::value_from_json(completed));
}

// Covers how the wording of follow and unfollow depends on the reply, and which method enable,
// disable, stop and start choose. With a skill id enable sends groups.skill.active.set, whereas
// disable with only a group id sends groups.follow.active.set; stop keeps one method and just adds
// skillId.
TEST_F(GroupsScripted, FollowCommandsSendOneChangeAndConfirmFromTheReply) {
  // Builds a status reply around one write. The two arguments are not alike: write is a single
  // object, placed inside the writes array, while groups is the text of a whole array, such as
  // "[]".
  const auto follow_reply = [](const std::string& write, const std::string& groups) {
    return R"({"operationId":"0be10000-0000-4000-8000-000000000005","status":{"groups":)" + groups +
           R"(,"writes":[)" + write + "]}}";
  };
  // For follow, a write without an outcome reads as saved for later, and "completed" reads as
  // "Following" only when the group is also listed with following true; with false the user is
  // told that the status has changed. For unfollow, the reason in brackets is the outcome
  // "retained" in one row and the blocked value "offline" in the next, although that write's
  // outcome is "completed".
  const struct {
    Args words;
    std::string reply;
    std::string request;
    // The enable row mixes a number into notConnected: ["cursor",7] prints one line for each
    // entry, and the 7 leaves the name blank instead of failing the command.
    std::string out;
  } cases[] = {
      {{"groups", "follow", "9a1e0000-0000-4000-8000-000000000001"},
       follow_reply(R"({"operationId":"0be10000-0000-4000-8000-000000000005"})", "[]"),
       request(1, "groups.follow", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "Follow saved; it is sent when the service is reachable. Skills arrive with the next "
       "sync.\n"},
      {{"groups", "follow", "9a1e0000-0000-4000-8000-000000000001"},
       follow_reply(
           R"({"operationId":"0be10000-0000-4000-8000-000000000005","outcome":"completed"})",
           R"([{"groupId":"9a1e0000-0000-4000-8000-000000000001","following":true}])"),
       request(1, "groups.follow", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "Following. Its skills arrive with the next sync (kestrom sync once), then stay up to "
       "date.\n"},
      {{"groups", "follow", "9a1e0000-0000-4000-8000-000000000001"},
       follow_reply(
           R"({"operationId":"0be10000-0000-4000-8000-000000000005","outcome":"completed"})",
           R"([{"groupId":"9a1e0000-0000-4000-8000-000000000001","following":false}])"),
       request(1, "groups.follow", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "The group's follow status has changed. Check with kestrom groups following.\n"},
      {{"groups", "unfollow", "9a1e0000-0000-4000-8000-000000000001"},
       follow_reply(
           R"({"operationId":"0be10000-0000-4000-8000-000000000005","outcome":"retained"})", "[]"),
       request(1, "groups.unfollow", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "The unfollow was not confirmed (retained). Check with kestrom groups following before "
       "trying again.\n"},
      {{"groups", "unfollow", "9a1e0000-0000-4000-8000-000000000001"},
       follow_reply(
           R"({"operationId":"0be10000-0000-4000-8000-000000000005","outcome":"completed","blocked":"offline"})",
           "[]"),
       request(1, "groups.unfollow", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "The unfollow was not confirmed (offline). Check with kestrom groups following before "
       "trying again.\n"},
      {{"groups", "unfollow", "9a1e0000-0000-4000-8000-000000000001"},
       follow_reply(
           R"({"operationId":"0be10000-0000-4000-8000-000000000005","outcome":"completed"})",
           R"([{"groupId":"9a1e0000-0000-4000-8000-000000000001","following":false}])"),
       request(1, "groups.unfollow", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "Unfollowed on every device. Downloaded files stay on this computer.\n"},
      {{"groups", "unfollow", "9a1e0000-0000-4000-8000-000000000001"},
       "{}",
       request(1, "groups.unfollow", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "Could not confirm this change. Check with kestrom groups following.\n"},
      {{"groups", "enable", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       R"({"groups":[{"groupId":"9a1e0000-0000-4000-8000-000000000001","connection":{"notConnected":["cursor",7]}}]})",
       request(
           1, "groups.skill.active.set",
           R"({"active":true,"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Activated this group skill on this computer. Restart Claude or Codex, use /reload in Pi, "
       "or send your next message in Antigravity to pick up the change.\nNot connected: "
       "cursor\nNot connected: \n"},
      {{"groups", "disable", "9a1e0000-0000-4000-8000-000000000001"},
       R"({"groups":[{"groupId":"9a1e0000-0000-4000-8000-000000000001","connection":{"notConnected":["pi"]}}]})",
       request(1, "groups.follow.active.set",
               R"({"active":false,"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "Deactivated this group on this computer. It stays followed and keeps syncing; activate "
       "it again with: kestrom groups enable 9a1e0000-0000-4000-8000-000000000001\nNot connected: "
       "pi\n"},
      {{"groups", "stop", "9a1e0000-0000-4000-8000-000000000001",
        "5c1e0000-0000-4000-8000-000000000002"},
       "{}",
       request(
           1, "groups.follow.stop",
           R"({"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"),
       "Stopped this skill on this computer. Its files here stay as they are, and your other "
       "computers keep syncing it. Start it again with kestrom groups start.\n"},
      {{"groups", "stop", "9a1e0000-0000-4000-8000-000000000001"},
       "{}",
       request(1, "groups.follow.stop", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "Stopped this group on this computer, including skills added to it later. Its files here "
       "stay as they are, and your other computers keep syncing it. Start it again with kestrom "
       "groups start.\n"},
      {{"groups", "start", "9a1e0000-0000-4000-8000-000000000001"},
       "{}",
       request(1, "groups.follow.include", R"({"groupId":"9a1e0000-0000-4000-8000-000000000001"})"),
       "This syncs on this computer again from the next sync.\n"},
  };
  for (const auto& c : cases) {
    const BinaryRun ran = run(c.words, {{{group_reply(c.reply)}}});
    // The exit status is 0 even in the rows whose text says that the change was not confirmed; a
    // script has to read the output or the JSON result to tell them apart.
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The reply is printed too, because the follow and unfollow rows share their words and differ
    // in the reply.
    EXPECT_EQ(ran.out, c.out) << c.words[1] << " " << c.reply;
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], c.request);
  }
}

// connect needs two requests in order: it reads the agent catalog first to check the names given,
// then sends the chosen set.
TEST_F(GroupsScripted, ConnectReadsTheCatalogThenSetsTheAgents) {
  // Claude may be chosen for a group and Cursor may not. Codex is left out, yet "both" below still
  // resolves to it.
  const std::string catalog =
      R"({"agentCatalog":[{"id":"claude","name":"Claude","supportsGroupToggle":true},)"
      R"({"id":"cursor","name":"Cursor","supportsGroupToggle":false}]})";
  // The list " Claude ,both" tests several rules at once: spaces around a name and its case are
  // ignored, "both" stands for claude and codex, and the claude named twice is sent once, giving
  // ["claude","codex"].
  const BinaryRun whole =
      run({"groups", "connect", "9a1e0000-0000-4000-8000-000000000001", " Claude ,both"},
          {{{group_reply(catalog)}}, {{group_reply("{}")}}});
  EXPECT_EQ(whole.status, 0) << whole.err;
  // The confirmation repeats the argument as typed, not the resolved agents, hence the two spaces
  // after "Saved:".
  EXPECT_EQ(whole.out,
            "Saved:  Claude ,both on this computer. Every skill from this group follows that "
            "choice.\n");
  ASSERT_EQ(requests().size(), 2u);
  // Ids count up within one run: the catalog read is 1 and the change is 2.
  EXPECT_EQ(requests()[0], request(1, "library.list", R"({"parts":true,"watched":true})"));
  EXPECT_EQ(
      requests()[1],
      request(2, "groups.follow.agents.set",
              R"({"agents":["claude","codex"],"groupId":"9a1e0000-0000-4000-8000-000000000001"})"));

  // A failed catalog read leaves the built-in table; the skill form names the skill.
  const BinaryRun one = run({"groups", "connect", "9a1e0000-0000-4000-8000-000000000001",
                             "5c1e0000-0000-4000-8000-000000000002", "none"},
                            {{{scripted_refusal("busy", "later")}}, {{group_reply("{}")}}});
  // The refused read does not fail the command, since the change that follows it succeeds.
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "Saved: none for this skill on this computer.\n");
  ASSERT_EQ(requests().size(), 2u);
  // "none" becomes an empty agents array, so the change is still sent. The skill id moves it from
  // groups.follow.agents.set to groups.skill.agents.set.
  EXPECT_EQ(
      requests()[1],
      request(
          2, "groups.skill.agents.set",
          R"({"agents":[],"groupId":"9a1e0000-0000-4000-8000-000000000001","skillId":"5c1e0000-0000-4000-8000-000000000002"})"));

  // An agent that cannot be chosen stops the command before the change.
  const BinaryRun refused =
      run({"groups", "connect", "9a1e0000-0000-4000-8000-000000000001", "cursor"},
          {{{group_reply(catalog)}}, {{group_reply("{}")}}});
  // Status 2 is the same as for the changes refused for want of --affects-group, although here the
  // host has already been asked for its catalog.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "kestrom: Cursor reads ~/.agents/skills directly and follows shared group links "
            "automatically; use claude, all, both or none\n");
  // The script holds a reply for the change as well, so the count of one shows that the command
  // stopped by itself after reading the catalog.
  EXPECT_EQ(requests().size(), 1u);
}

// The listing costs one request for the sign-in state, one for the memberships and one for each
// membership that has a group id, asked in membership order.
TEST_F(GroupsScripted, GroupsListChecksTheSignInThenAsksForEachGroup) {
  // The sign-in is accepted when signedIn is the JSON value true; the signed-out test below tries
  // the string "true" and the number 1.
  const std::string signed_in = R"({"account":{"signedIn":true}})";
  // Four memberships give three groups, because the one without a groupId is skipped. The replies
  // for the second and third groups carry no name, which tests the fallback title.
  const BinaryRun listed =
      run({"groups", "list"},
          {{{group_reply(signed_in)}},
           {{group_reply(R"({"memberships":[{"groupId":"g1","role":"publisher"},{"role":"owner"},)"
                         R"({"groupId":"g\u001b2","role":"owner"},{"groupId":"g3"}]})")}},
           {{group_reply(R"({"group":{"name":"Design"}})")}},
           {{group_reply(R"({"group":{}})")}},
           {{group_reply(R"({})")}}});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "Design (editor)\n  g1\n"
            "g\\u{1b}2 (owner)\n  g\\u{1b}2\n"
            "g3 (member)\n  g3\n"
            "\nSync a group's skills: kestrom groups follow <group-id>\n"
            "See your followed groups: kestrom groups following\n");
  // Two requests up front plus three groups; the membership without an id adds none.
  ASSERT_EQ(requests().size(), 5u);
  EXPECT_EQ(requests()[1], request(2, "groups.memberships", "{}"));
  // Request ids run one ahead of the list index, so index 2 holds id 3. Index 3, the group whose
  // id has the control character, is not compared.
  EXPECT_EQ(requests()[2], request(3, "groups.group", R"({"groupId":"g1"})"));
  EXPECT_EQ(requests()[4], request(5, "groups.group", R"({"groupId":"g3"})"));

  // JSON output skips the text form's substitutions: the unknown role "x" is passed on as it came,
  // and a group reply without a group member becomes null.
  const BinaryRun json = run({"groups", "list", "--json"},
                             {{{group_reply(signed_in)}},
                              {{group_reply(R"({"memberships":[{"groupId":"g1","role":"x"}]})")}},
                              {{group_reply(R"({"other":1})")}}});
  auto envelope = contracts::json::value_from_json(json.out);
  ASSERT_TRUE(envelope.has_value()) << json.out;
  EXPECT_EQ(*envelope->find("result"),
            *contracts::json::value_from_json(
                R"({"groups":[{"group":null,"membership":{"groupId":"g1","role":"x"}}]})"));

  // memberships is an object here instead of an array, and it is treated as an empty list, not as
  // an error. The two closing hints are printed in this case as well.
  const BinaryRun none = run(
      {"groups", "list"}, {{{group_reply(signed_in)}}, {{group_reply(R"({"memberships":{}})")}}});
  EXPECT_EQ(none.out,
            "You are not in any groups yet. Find one at kestrom.dev/groups or join with an invite "
            "link.\n\nSync a group's skills: kestrom groups follow <group-id>\n"
            "See your followed groups: kestrom groups following\n");

  // The second group's failure fails the command although the first was fetched.
  const BinaryRun failed =
      run({"groups", "list"},
          {{{group_reply(signed_in)}},
           {{group_reply(R"({"memberships":[{"groupId":"a"},{"groupId":"b"},{"groupId":"c"}]})")}},
           {{group_reply(R"({"group":{"name":"A"}})")}},
           {{scripted_refusal("not_found", "no group b")}}});
  // Group a's name was already fetched, yet stdout stays empty: the list is printed only once the
  // groups have been read, so a failure leaves no partial listing.
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("no group b"), std::string::npos) << failed.err;
  // Sign-in, memberships, a and b make four; c is not asked for after b fails.
  EXPECT_EQ(requests().size(), 4u);
}

// Status 8 marks a sign-in that is missing or cannot be read. In the signed-out cases the snapshot
// is the single request made, so the memberships are not asked for.
TEST_F(GroupsScripted, GroupsListSignedOutStopsAfterTheSnapshot) {
  // None of these accounts counts as signed in: the text "true", the number 1 and a null account.
  // The loop variable is a std::string so that it can be joined to the raw literals below.
  for (const std::string account : {R"({"signedIn":"true"})", R"({"signedIn":1})", "null"}) {
    const BinaryRun out =
        run({"groups", "list"}, {{{group_reply(R"({"account":)" + account + "}")}}});
    EXPECT_EQ(out.status, 8) << account;
    EXPECT_EQ(out.err, "kestrom: groups need your account; sign in with `kestrom auth login`\n");
    EXPECT_EQ(requests().size(), 1u);
  }
  // A locked vault is told apart from being signed out: the status is the same, but the message
  // carries the host's own explanation from vaultLocked.
  const BinaryRun locked =
      run({"groups", "list"},
          {{{group_reply(R"({"account":{"vaultLocked":"the vault is locked"}})")}}});
  EXPECT_EQ(locked.status, 8);
  EXPECT_EQ(locked.err, "kestrom: Cannot read your sign-in: the vault is locked\n");
}

// Unlike the list command, this one gets its groups, names and skills from a single reply and
// makes no separate sign-in request.
TEST_F(GroupsScripted, GroupsFollowingSendsOneRequestAndPrintsTheView) {
  // The status "installed" is shown as "up to date", and the skill is printed by its installName,
  // not its skillId.
  const std::string reply =
      R"({"available":true,"editingPermitted":true,"groups":[{"groupId":"g1","name":"Design",)"
      R"("following":true,"role":"member","skills":[{"skillId":"s1","installName":"tidy",)"
      R"("status":"installed"}]}]})";
  const BinaryRun shown = run({"groups", "following"}, {{{group_reply(reply)}}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "Design (g1, member)\n  tidy: up to date\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0], request(1, "groups.follows", "{}"));
  const BinaryRun failed =
      run({"groups", "following"}, {{{scripted_refusal("unavailable", "the service is away")}}});
  // The host's "unavailable" error ends the command with status 5, distinct from the 8 used for
  // sign-in trouble.
  EXPECT_EQ(failed.status, 5);
  EXPECT_EQ(failed.out, "");
}

// Keeps the sync export test in a suite apart from the groups tests, on the same fixture.
class ExportScripted : public ScriptedHostTest {};

// The folder travels to the host inside JSON, so it has to be absolute and valid Unicode before it
// is sent.
TEST_F(ExportScripted, ARelativeFolderIsSentWholeAndANonUnicodeOneNotAtAll) {
  const BinaryRun saved =
      run({"sync", "export", "backup"}, {{{group_reply(R"({"skills":1,"revisions":0})")}}});
  EXPECT_EQ(saved.status, 0) << saved.err;
  // Uses the test's own working directory, so the comparison holds only while the command runs in
  // that same directory.
  const std::string dir = (std::filesystem::current_path() / "backup").string();
  // The counts come from the reply and choose the word form: 1 gives "skill" and 0 gives
  // "versions".
  EXPECT_EQ(saved.out, "Saved 1 skill and 0 earlier versions to " + dir + ".\n");
  ASSERT_EQ(requests().size(), 1u);
  // dir is pasted in without JSON escaping, so the working directory must not contain a quote or a
  // backslash. Leaving out --git sends "git":false instead of dropping the member.
  EXPECT_EQ(requests()[0], request(1, "sync.export", R"({"dir":")" + dir + R"(","git":false})"));

  // The byte 0xFF cannot occur in UTF-8. The literal is split after \xff because a hex escape
  // takes in as many hex digits as follow, and the d would otherwise become part of it.
  const BinaryRun refused = run({"sync", "export",
                                 "/tmp/ba\xff"
                                 "d",
                                 "--git"},
                                {});
  EXPECT_EQ(refused.status, 2);
  // The message shows the bad byte as the replacement character U+FFFD, so the error text itself
  // stays valid Unicode.
  EXPECT_EQ(refused.err,
            "kestrom: The folder /tmp/ba\uFFFDd has a name that is not valid Unicode text, so it "
            "cannot be exported to. Choose a folder whose path is.\n");
  // The path is checked before the host is contacted, so not even a hello was sent.
  EXPECT_TRUE(sent.empty());
}

}  // namespace groups_commands
}  // namespace kestrom::tests
