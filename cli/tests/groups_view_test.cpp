// The group views read from `groups.follows` and change replies as the host sends them: the
// following view line by line, the agent word of `groups connect`, and the outcome texts of the
// group skill commands.
#include <gtest/gtest.h>

#include "everyday/library_view.hpp"
#include "follows/group_commands.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;

// Feeds host replies, written as JSON text, to the view and text functions and compares complete
// strings, so line order, indentation and escaping are all fixed. A literal that does not parse is
// recorded as a failure and replaced by an empty value, which lets the test run on. The tests
// share no state; their tables mix ordinary replies with missing fields, wrong types and unknown
// words, because the functions must give a defined text for those too.
Value groups_json(std::string_view text) {
  auto parsed = contracts::json::value_from_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : Value();
}

std::string following(std::string_view reply) { return render_following(groups_json(reply)); }

TEST(FollowingView, EmptyAndUnavailableRepliesEndAfterTheirNotices) {
  // A missing `available` counts as not available and missing `groups` as none; the first notice
  // does not suppress the second.
  EXPECT_EQ(following(R"({})"),
            "Following groups is not available on this service yet.\n"
            "You don't follow any groups. Follow one with: kestrom groups follow <group-id>\n");
  // No groups: no transfer line and no editing hint, whatever else the reply holds.
  EXPECT_EQ(
      following(
          R"({"available":true,"editingPermitted":false,"groups":[],"failureCode":"net\u001b",)"
          R"("transfers":[{"state":"keptHere","installName":"n"}],"writes":[)"
          R"({"automatic":true,"blocked":"x","kind":"k","operationId":"o0"},)"
          R"({"blocked":"unreadable","outcome":"retained","kind":"follow","operationId":"o1"},)"
          R"({"blocked":"unreadable","kind":"share","operationId":"o2"},{"kind":"move"}]})"),
      "follow o1: retry stopped; request and local files kept.\n"
      "share o2: needs attention (unreadable).\n"
      "  Stop retrying and keep local work: kestrom groups retain o2\n"
      "  If files cannot be read, fix the reported folder entry and retry. Your files stay in "
      "place.\n"
      "Could not check your follows (net\\u{1b}); nothing was changed. Run kestrom sync once.\n"
      "You don't follow any groups. Follow one with: kestrom groups follow <group-id>\n");
}

// Where several states apply to a skill, one wins. For `old`, retired beats stopped, and its link,
// agents and conflict lines are dropped. For `wait`, `awaitsMerge` beats `needsAttention`, and the
// failure detail is not shown. An unrecognised status such as `odd` reads as unknown. For the
// group itself, stopped beats inactive, so g1 gets the start command and no enable hint.
TEST(FollowingView, GroupsWithTheirStatesSkillsAndHints) {
  // Wrongly typed entries are mixed in to show that they are passed over: the 3 in
  // `stoppedSkills`, the 1 in `notConnected`, and the "yes" for agent `aa`, which does not count
  // as on. Of the stopped skills, s9 gets a line of its own because it is not among `skills`,
  // while s1 is reported once, as `tidy`.
  const std::string reply =
      R"({"available":true,"groups":[)"
      R"({"groupId":"g1","name":"","following":true,"role":"publisher","stopped":true,"active":false,)"
      R"("failureCode":"offline","stoppedSkills":["s9","s1",3],"connection":{"notConnected":["cursor",1]},)"
      R"("cleanupPending":[{}],"skills":[)"
      R"({"skillId":"s1","installName":"tidy","status":"installed","stopped":true},)"
      R"({"skillId":"s2","installName":"old","status":"retired","stopped":true,"link":{"source":"GitHub"},)"
      R"("agents":{"claude":false},"failureCode":"revision_conflict","conflictId":"c1"},)"
      R"({"skillId":"s3","installName":"wait","awaitsMerge":true,"status":"needsAttention","failureDetail":"x"},)"
      R"({"skillId":"s4","installName":"live","status":"needsAttention","failureCode":"sensitive_content",)"
      R"("link":{"source":"GitHub","url":"https://g/x"},"agents":{"claude":true,"codex":true,"pi":false},)"
      R"("conflictKept":true},)"
      R"({"skillId":"s5","installName":"back","status":"gettingReady","failureCode":"back_in_group",)"
      R"("agents":{"zed":true,"claude":false,"aa":"yes"}},)"
      R"({"skillId":"s6","installName":"cross","status":"odd","failureCode":"revision_conflict",)"
      R"("conflictId":"c2","link":{"source":"Ann"},"agents":{"claude":true,"codex":true}}]},)"
      R"({"groupId":"g2","name":"Old team","following":false,"cleanupPending":[1,2,3],"skills":[)"
      R"({"skillId":"t1","installName":"t","status":"needsAttention"}]}],)"
      R"("transfers":[{"state":"keptHere","installName":"mine"},{"state":"adopted","installName":"x"},)"
      R"({"state":"keptHere","installName":"b","detail":"kept\nhere"}]})";
  // Some failure codes turn into advice: `back_in_group` becomes a keep command and
  // `revision_conflict` names the source to take the version from, but `sensitive_content` is
  // printed as well as its share command. With no code, `t` falls back to "needs a decision". An
  // empty group name falls back to the id, and cleanup entries are only counted, giving "1 folder"
  // and "3 folders". A transfer's own detail replaces the default sentence, with its newline
  // escaped so that it stays on one line; the adopted transfer prints nothing. The editing hint
  // comes last because `editingPermitted` is absent.
  EXPECT_EQ(
      following(reply),
      "g1 (g1, editor)\n"
      "  Could not update this group (offline); your files are unchanged.\n"
      "  Stopped on this computer. Start it again with: kestrom groups start g1\n"
      "  s9: stopped on this computer before it arrived\n"
      "  tidy: stopped on this computer\n"
      "  old: no longer synced here (files kept)\n"
      "  wait: saved here, waiting to sync\n"
      "  live: needs attention\n"
      "    Synced from GitHub: https://g/x\n"
      "    On this computer: Claude and Codex only\n"
      "    sensitive_content\n"
      "    Share it with: kestrom groups share g1 s4 --affects-group\n"
      "    An earlier version of yours is kept. See it with: kestrom groups conflicts g1 s4\n"
      "  back: getting ready\n"
      "    On this computer: zed only\n"
      "    Keep it with: kestrom groups keep g1 s5\n"
      "  cross: unknown\n"
      "    Synced from Ann\n"
      "    Use Ann's version with: kestrom sync conflicts s6\n"
      "  Not connected: cursor\n"
      "  1 folder kept on this computer from earlier syncing. Choose with kestrom groups keep "
      "or kestrom groups remove.\n"
      "Old team (g2): not following (ended)\n"
      "  t: needs attention\n"
      "    needs a decision\n"
      "  3 folders kept on this computer from earlier syncing. Choose with kestrom groups "
      "keep or kestrom groups remove.\n"
      "mine: moved to a group; your copy here was kept\n"
      "b: kept\\nhere\n"
      "To share your edits with your groups from this computer, allow group editing: kestrom "
      "auth upgrade --group-editing\n");
  // An inactive group that is not stopped says so; editing allowed drops the hint; a member is
  // shown as such and an unknown role as a follower.
  EXPECT_EQ(
      following(R"({"available":true,"editingPermitted":true,"groups":[)"
                R"({"groupId":"g","name":"A","following":true,"role":"owner","active":false},)"
                R"({"groupId":"h","following":true,"role":"member"},)"
                R"({"groupId":"i","following":true,"role":"boss","endedReason":"x"}]})"),
      "A (g, owner)\n"
      "  Inactive on this computer (files keep syncing). Activate it again with: kestrom "
      "groups enable g\n"
      "h (h, member)\n"
      "i (i, follower)\n");
}

// Names follow a fixed order, neither that of the reply nor the alphabet: grok, claude, pi comes
// out as Claude, Pi and Grok. Keys are case-sensitive, so in the last case "Claude" and "claude"
// are two agents, one on and one off, which is why the line appears.
TEST(FollowingView, AgentChoiceLineOnlyWhenSomeAgentIsOff) {
  const struct {
    std::string_view agents;
    std::string_view line;
  } cases[] = {
      {R"({"claude":false})", "    On this computer: no agent\n"},
      {R"({"claude":true,"codex":true})", ""},
      {R"({"grok":true,"claude":true,"pi":true,"codex":false})",
       "    On this computer: Claude, Pi and Grok only\n"},
      {R"({"Claude":true,"claude":false})", "    On this computer: Claude only\n"},
  };
  for (const auto& c : cases) {
    // Editing is permitted and the skill is installed without failures, so the agent line is the
    // one thing that can differ between cases.
    const std::string text = following(
        std::string(R"({"available":true,"editingPermitted":true,"groups":[{"groupId":"g",)") +
        R"("following":true,"role":"member","skills":[{"installName":"s","status":"installed",)" +
        R"("agents":)" + std::string(c.agents) + "}]}]}");
    EXPECT_EQ(text, "g (g, member)\n  s: up to date\n" + std::string(c.line)) << c.agents;
  }
}

TEST(FollowingView, RevisionConflictSourceNeedsEveryPart) {
  // This item has all the parts: a textual source, the `revision_conflict` code and a conflict id.
  // Each item below spoils one of them or adds `stopped`, and that alone must remove the name, and
  // with it the "Use Ann's version" hint.
  EXPECT_EQ(revision_conflict_source(groups_json(
                R"({"link":{"source":"Ann"},"failureCode":"revision_conflict","conflictId":"c"})")),
            std::optional<std::string>("Ann"));
  for (
      std::string_view item : {
          R"({"link":{"source":"Ann"},"failureCode":"revision_conflict","conflictId":"c","stopped":true})",
          R"({"link":{"source":1},"failureCode":"revision_conflict","conflictId":"c"})",
          R"({"link":{"source":"Ann"},"failureCode":"other","conflictId":"c"})",
          R"({"link":{"source":"Ann"},"failureCode":"revision_conflict"})",
      }) {
    EXPECT_EQ(revision_conflict_source(groups_json(item)), std::nullopt) << item;
  }
}

// The entries differ in their last flag, and the tests below rely on it: claude and antigravity
// can be chosen, while codex and cursor are known but refused when named.
std::vector<AgentCatalogEntry> catalog_of_claude_codex_and_cursor() {
  return {{"claude", "Claude", "", true, "", true},
          {"codex", "Codex", "", true, "", false},
          {"cursor", "Cursor", "", true, "", false},
          {"antigravity", "Antigravity", "", true, "", true}};
}

TEST(ConnectAgents, WordsBecomeSortedIdsOnce) {
  const auto catalog = catalog_of_claude_codex_and_cursor();
  // `both` is a fixed pair that includes codex even though this catalog refuses the word `codex`,
  // whereas `all` follows the catalog and gives antigravity and claude. `none` adds nothing, so
  // `all,none` equals `all`. Blank pieces are skipped, which makes " , ," an empty choice and not
  // an error.
  const struct {
    std::string_view word;
    std::string_view ids;
  } cases[] = {
      {" Claude ,CODEX,claude", ""},  // codex is not supported by this catalog: refused below
      {"both", R"(["claude","codex"])"},
      {"all,none", R"(["antigravity","claude"])"},
      {"none", "[]"},
      {"", "[]"},
      {" , ,", "[]"},
      {"ANTIGRAVITY, claude", R"(["antigravity","claude"])"},
  };
  for (const auto& c : cases) {
    auto ids = parse_agents_argument(c.word, catalog);
    // An empty `ids` marks a word that must be refused, unlike "[]", which is an accepted choice
    // of no agents.
    if (c.ids.empty()) {
      ASSERT_FALSE(ids.has_value()) << c.word;
      continue;
    }
    // The streamed message is evaluated only if the assertion fails, so `error()` is not called on
    // a result that holds a value.
    ASSERT_TRUE(ids.has_value()) << c.word << ids.error().message();
    EXPECT_EQ(contracts::json::to_json(*ids), c.ids) << c.word;
  }
  // With the built-in table (claude, codex, antigravity choosable), the same word is fine.
  auto builtin = parse_agents_argument(" Claude ,CODEX,claude", agent_catalog(Value()));
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(contracts::json::to_json(*builtin), R"(["claude","codex"])");
}

TEST(ConnectAgents, RefusalsNameTheAgentOrThePieceAsTyped) {
  const auto catalog = catalog_of_claude_codex_and_cursor();
  // One refused piece fails the whole argument, even though `claude` is valid. A known agent is
  // named by its catalog label, so CURSOR is reported as Cursor. The suggested words list the
  // choosable agents in catalog order, claude before antigravity, unlike the sorted ids of a
  // successful parse.
  auto cursor = parse_agents_argument("claude, CURSOR ", catalog);
  ASSERT_FALSE(cursor.has_value());
  EXPECT_EQ(cursor.error().message(),
            "Cursor reads ~/.agents/skills directly and follows shared group links "
            "automatically; use claude, antigravity, all, both or none");
  // An unknown piece is quoted with its outer spaces trimmed but its case and inner space kept.
  auto unknown = parse_agents_argument(" Zed Editor ", catalog);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "unknown agent \"Zed Editor\"; use claude, antigravity, all, both or none");
  EXPECT_EQ(unknown.error().kind(), core::LibraryErrorKind::Input);
}

TEST(GroupSkillTexts, ChangeOutcomesByTheRequestsWrite) {
  // The completed write of another operation stands first as a decoy: code that took the first
  // write instead of matching `operationId` would report success in all the cases. The outcome is
  // inserted as raw JSON, so a case can pass a number, or an empty string to leave the field out.
  const auto write_reply = [](std::string_view outcome) {
    return groups_json(std::string(R"({"operationId":"op","status":{"writes":[)") +
                       R"({"operationId":"other","outcome":"completed"},{"operationId":"op")" +
                       (outcome.empty() ? "" : R"(,"outcome":)" + std::string(outcome)) + "}]}}");
  };
  // An outcome that is missing or not a string means no answer yet, hence "Saved". A string other
  // than `completed` is shown in the refusal, with U+202E escaped because that character reverses
  // the direction of the text after it.
  const struct {
    std::string_view outcome;
    GroupSkillChange change;
    std::string_view text;
  } cases[] = {
      {R"("completed")", GroupSkillChange::Delete,
       "Deleted for everyone in the group. Each computer keeps its copy until you keep or remove "
       "it.\n"},
      {R"("completed")", GroupSkillChange::Restore,
       "Done. Everyone following the group receives the new version.\n"},
      {R"("completed")", GroupSkillChange::Resolve,
       "Done. Everyone following the group receives the new version.\n"},
      {R"("completed")", GroupSkillChange::Discard,
       "Using the current version. Your copy is replaced with the next sync; the discarded "
       "version stays in history.\n"},
      {R"("stale\u202e")", GroupSkillChange::Restore, "Not changed (stale\\u{202e}).\n"},
      {"", GroupSkillChange::Delete, "Saved; it is sent when the service is reachable.\n"},
      {"3", GroupSkillChange::Discard, "Saved; it is sent when the service is reachable.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_skill_change_text(write_reply(c.outcome), c.change), c.text) << c.outcome;
  }
  // No operation id on either side matches the first write without one.
  EXPECT_EQ(group_skill_change_text(
                groups_json(R"({"status":{"writes":[{"operationId":"x","outcome":"completed"},)"
                            R"({"outcome":"completed"}]}})"),
                GroupSkillChange::Delete),
            "Deleted for everyone in the group. Each computer keeps its copy until you keep or "
            "remove it.\n");
  // `writes` of the wrong type, here an object, is treated like an empty list.
  EXPECT_EQ(
      group_skill_change_text(groups_json(R"({"status":{"writes":{}}})"), GroupSkillChange::Delete),
      "Saved; it is sent when the service is reachable.\n");
}

TEST(GroupSkillTexts, MoveAndCopyOutcomes) {
  // Two ids do the matching: `operationId` picks the write and `groupSkillId` picks the transfer.
  const auto reply = [](std::string_view write, std::string_view transfers = "[]") {
    return groups_json(
        std::string(R"({"operationId":"op","groupSkillId":"gs","status":{"writes":[)") +
        std::string(write) + R"(],"transfers":)" + std::string(transfers) + "}}");
  };
  // The write is judged first: without an outcome it is either saved or, if blocked, not
  // confirmed. For `transfer_blocked`, `blockedBy` chooses between advising a copy and asking to
  // finish pending work. A completed copy has one text, but a completed move also looks at the
  // transfer for `gs`. Adopted means the folder has joined the group; a `keptHere` detail is
  // printed as given, so an empty one leaves just the newline; `keptHere` without detail reads the
  // same as no transfer at all.
  const struct {
    Value reply;
    TransferKind kind;
    std::string_view text;
  } cases[] = {
      {groups_json(R"({"status":{}})"), TransferKind::Move,
       "Saved; it is sent when the service is reachable. Check with kestrom groups following.\n"},
      {reply(R"({"operationId":"op"})"), TransferKind::Copy,
       "Saved; it is sent when the service is reachable. Check with kestrom groups following.\n"},
      {reply(R"({"operationId":"op","blocked":"unreadable"})"), TransferKind::Move,
       "Not confirmed (unreadable). Your request and files are kept; check with kestrom groups "
       "following.\n"},
      {reply(
           R"({"operationId":"op","outcome":"transfer_blocked","details":{"blockedBy":"share"}})"),
       TransferKind::Copy,
       "Not moved. It is shared or published elsewhere; share a copy instead.\n"},
      {reply(
           R"({"operationId":"op","outcome":"transfer_blocked","details":{"blockedBy":"publication"}})"),
       TransferKind::Move,
       "Not moved. It is shared or published elsewhere; share a copy instead.\n"},
      {reply(R"({"operationId":"op","outcome":"transfer_blocked"})"), TransferKind::Move,
       "Not moved. It has changes still being synced or a conflict; finish those first.\n"},
      {reply(R"({"operationId":"op","outcome":"completed"})"), TransferKind::Copy,
       "Shared a copy with the group. Your own skill stays as it is.\n"},
      {reply(
           R"({"operationId":"op","outcome":"completed"})",
           R"([{"groupSkillId":"other","state":"adopted"},{"groupSkillId":"gs","state":"adopted"}])"),
       TransferKind::Move, "Moved. This computer's folder is now the group's shared skill.\n"},
      {reply(R"({"operationId":"op","outcome":"completed"})",
             R"([{"groupSkillId":"gs","state":"keptHere","detail":""}])"),
       TransferKind::Move, "\n"},
      {reply(R"({"operationId":"op","outcome":"completed"})",
             R"([{"groupSkillId":"gs","state":"keptHere"}])"),
       TransferKind::Move,
       "Moved to the group. This computer's copy joins it with the next sync (kestrom sync "
       "once).\n"},
      {reply(R"({"operationId":"op","outcome":"completed"})"), TransferKind::Move,
       "Moved to the group. This computer's copy joins it with the next sync (kestrom sync "
       "once).\n"},
      {reply(R"({"operationId":"op","outcome":"refused"})"), TransferKind::Copy,
       "Not changed (refused).\n"},
  };
  for (const auto& c : cases) {
    // The reply is printed on failure because several cases expect the same text, which would not
    // show which one broke.
    EXPECT_EQ(group_transfer_text(c.reply, c.kind), c.text) << contracts::json::to_json(c.reply);
  }
}

// Missing fields leave their separating spaces in place: r1 has neither date nor editor and ends
// in two spaces. Removed revisions follow the remaining ones.
TEST(GroupSkillTexts, HistoryAndConflictListings) {
  EXPECT_EQ(
      group_history_text(groups_json(
          R"({"revisions":[{"revisionId":"r2","createdAt":"t2","editor":{"displayName":"Ann"},)"
          R"("restoredFromRevisionId":"r1"},{"revisionId":"r1"}],)"
          R"("removed":[{"revisionId":"r0","createdAt":"t0"}],"nextCursor":"c"})")),
      "r2 t2 Ann (restored from r1)\nr1  \nr0 t0 Removed for good\n"
      "Older revisions exist; use kestrom rpc groups.skill.history with the cursor.\n");
  // A removed revision alone is enough to avoid "No revisions yet.", and a null cursor adds no
  // line about older revisions.
  EXPECT_EQ(
      group_history_text(groups_json(R"({"removed":[{"revisionId":"r0"}],"nextCursor":null})")),
      "r0  Removed for good\n");
  EXPECT_EQ(group_history_text(groups_json(R"({})")), "No revisions yet.\n");
  // The status is padded to ten characters and then followed by a space: `open` gets 6 + 1 spaces.
  // `superseded!!` has twelve and is not cut. The accented word counts as 3 characters, not its 5
  // UTF-8 bytes, so it gets 7 + 1; padding by bytes would push the column out of line.
  EXPECT_EQ(group_conflicts_text(groups_json(
                R"({"conflicts":[{"conflictId":"c1","status":"open","candidateRevisionId":"r",)"
                R"("retainUntil":"t"},{"conflictId":"c2","status":"superseded!!"},)"
                R"({"status":"\u00e9t\u00e9"}]})")),
            "c1 open       candidate r kept until t\n"
            "c2 superseded!! candidate  kept until \n"
            " \u00e9t\u00e9        candidate  kept until \n");
  EXPECT_EQ(group_conflicts_text(groups_json(R"({"conflicts":[]})")), "No conflicts.\n");
}

}  // namespace
}  // namespace kestrom::cli
