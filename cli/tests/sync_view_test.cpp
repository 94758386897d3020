// The views of personal sync read from snapshot and review JSON as the host sends them: the
// status counts and notices, the skill rows with their copy-and-paste commands, the review text,
// the queued-item rule and failure texts, and the small parsers of typed answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "account/vault_passphrase.hpp"
#include "export/sync_export.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/library.hpp"
#include "sync/review_view.hpp"
#include "sync/revision_remove.hpp"
#include "sync/status_view.hpp"
#include "sync/sync_commands.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;

// Parses a literal; a malformed one is reported with its text and yields a default Value, so the
// caller's own checks still run.
Value sync_json(std::string_view text) {
  auto parsed = contracts::json::value_from_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : Value();
}

// The defaults give the short view, in which rows appear when they need the person. Tests name the
// other values where they want more.
std::string status(std::string_view snapshot, StatusDetail detail = StatusDetail::Plain,
                   StatusRows rows = StatusRows::NeedingAttention) {
  return render_status_snapshot(sync_json(snapshot), detail, rows);
}

// A bare array element, not a whole snapshot: callers add the commas, brackets and account list
// around it. Its installed revision r1 has to match the currentRevisionId they give for s1 if the
// row is to count as settled.
constexpr std::string_view kSyncingRow =
    R"({"skillId":"s1","local":{"name":"notes","root":"/h/skills"},"enabled":true,)"
    R"("status":"installed","installedRevisionId":"r1"})";

TEST(StatusView, SignedInWithOneSyncingSkillAndTheService) {
  // The managedBy value "service" leads to "Background sync is on."; a snapshot with the scheduler
  // enabled but no host entry says instead that sync runs in the current app or terminal.
  const std::string snapshot =
      std::string(R"({"account":{"signedIn":true,"account":{"displayName":"Ann"}},)") +
      R"("scheduler":{"enabled":true},"host":{"managedBy":"service"},"sync":{"skills":[)" +
      std::string(kSyncingRow) +
      R"(],"cloud":[{"skillId":"s1","state":"active","currentRevisionId":"r1"}]}})";
  EXPECT_EQ(status(snapshot),
            "Signed in as Ann.\n1 skill is syncing on this computer.\nBackground sync is on.\n");
  // Every row with `sync status`, none with `status` when nothing needs the person.
  EXPECT_EQ(status(snapshot, StatusDetail::Plain, StatusRows::All),
            "Signed in as Ann.\n1 skill is syncing on this computer.\nBackground sync is on.\n"
            "  notes                    Installed\n");
}

// Each snapshot holds just the keys its case needs, so the table also fixes what absent keys mean:
// no account reads as not signed in, and no scheduler as automatic sync off. The whole text is
// compared, which fixes the order of the lines too.
TEST(StatusView, AccountLinesCountsAndFailureLines) {
  struct Case {
    std::string snapshot;
    StatusDetail detail;
    std::string want;
  };
  // The same row three times with one skill id still counts as 3 skills, since rows are counted
  // and not distinct ids.
  const std::string three_rows =
      std::string(kSyncingRow) + "," + std::string(kSyncingRow) + "," + std::string(kSyncingRow);
  const Case cases[] = {
      // A locked vault names its reason, and hides the secure-storage line.
      {R"({"account":{"vaultLocked":"the vault is locked","vaultError":"x"},"running":true})",
       StatusDetail::Plain,
       "Cannot read your sign-in: the vault is locked. Your skills stay available locally.\n"
       "A sync or connection change is in progress.\n"},
      {R"({"account":{"signInRequired":true}})", StatusDetail::Plain,
       "Sign in again to reconnect. Local files and pending changes are kept.\n"},
      // No display name, verbose without a device id.
      {R"({"account":{"signedIn":true},"scheduler":{"enabled":false}})", StatusDetail::Verbose,
       "Profile  ()\nSigned in as your account.\n  Device: ?\n"
       "No skills are syncing on this computer. Run `kestrom onboard` to choose skills.\n"
       "Automatic sync is off. Sync now with `kestrom sync once`.\n"},
      {R"({"account":{"signedIn":true},"sync":{"skills":[)" + three_rows + "]}}",
       StatusDetail::Plain,
       "Signed in as your account.\n3 skills are set up to sync on this computer.\n"
       "Automatic sync is off. Sync now with `kestrom sync once`.\n"},
      // A failure code: no background line, the code's line, verbose the code itself.
      {R"({"account":{"signedIn":true},"scheduler":{"enabled":true},"sync":{"failureCode":"rate_limited"}})",
       StatusDetail::Verbose,
       "Profile  ()\nSigned in as your account.\n  Device: ?\n"
       "No skills are syncing on this computer. Run `kestrom onboard` to choose skills.\n"
       "Sync is waiting for the service. Your changes have been kept.\n"
       "Last sync stopped: rate_limited\n"},
      {R"({"sync":{"failureCode":"something_new"}})", StatusDetail::Plain,
       "Not signed in. Your skills stay available locally. Sign in with `kestrom auth login` to "
       "sync them.\nSync needs attention. Your local work is kept; use `kestrom status "
       "--verbose` for details.\n"},
      // Group skills keep syncing with receiving on; waiting account skills; paused.
      {R"({"account":{"signedIn":true},"groupSkillsSyncing":1,"sync":{"paused":true,)"
       R"("receiving":{"enabled":true,"waiting":2}}})",
       StatusDetail::Plain,
       "Signed in as your account.\nYour group skills stay in sync. None of your own skills are "
       "syncing on this computer yet. Skills in your account are added as it syncs.\n"
       "2 skills from your account are on their way to this computer.\n"
       "Sync is paused on this computer. Resume with `kestrom sync resume`.\n"},
      // Notices, an "ack" not counted, one kept change.
      {R"({"deviceRecoveryRequired":true,"libraryInUse":true,"sync":{"pending":[{"kind":"ack"},)"
       R"({"kind":"content","skillId":"zz"}],"retained":[{"blocked":"other"}]}})",
       StatusDetail::Plain,
       "Not signed in. Your skills stay available locally. Sign in with `kestrom auth login` to "
       "sync them.\n"
       "Your earlier connection needs review. Run `kestrom sync recover-device`.\n"
       "Another connection is using this skills folder. Sync is stopped until that connection "
       "releases it.\n"
       "1 change is waiting to sync or for your decision.\n"
       "1 earlier change is kept for review. See `kestrom status --verbose`.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.snapshot, c.detail), c.want) << c.snapshot;
}

// Two rows sit at the account's current revision and count as up to date, and the two conflicts
// need attention. The conflict on s3, whose account entry has a link, reads "Change not sent" with
// its detail, while s4 reads "Conflicting edits". Names are padded to 24 characters; the 29 of the
// long one are kept whole and push the state to the right.
TEST(StatusView, UpToDateAndAttentionAndTheConflictHints) {
  const std::string snapshot =
      R"({"account":{"signedIn":true},"scheduler":{"enabled":true},"sync":{"skills":[)" +
      std::string(kSyncingRow) + "," +
      R"({"skillId":"s2","local":{"name":"b"},"enabled":true,"status":"installed","installedRevisionId":"r2"},)"
      R"({"skillId":"s3","local":{"name":"a-very-long-skill-name-indeed"},"enabled":true,"status":"conflict","failureDetail":"edited in two places"},)"
      R"({"skillId":"s4","local":{"name":"d"},"enabled":true,"status":"conflict"}],)"
      R"("cloud":[{"skillId":"s1","state":"active","currentRevisionId":"r1"},)"
      R"({"skillId":"s2","state":"active","currentRevisionId":"r2"},)"
      R"({"skillId":"s3","link":{"source":"github.com/o/r"}}]}})";
  EXPECT_EQ(status(snapshot),
            "Signed in as your account.\n2 skills are up to date. 2 need attention.\n"
            "Sync is running in the current app or terminal.\n"
            "  a-very-long-skill-name-indeed Change not sent\n    edited in two places\n"
            "  d                        Conflicting edits\n"
            "Review with `kestrom sync conflicts`.\n");
}

TEST(StatusView, CommandsInRowsQuoteHostIdsAndFolders) {
  // An id or folder from the host can hold anything: pasted, it must stay one inert word.
  const std::string snapshot =
      R"({"account":{"signedIn":true},"scheduler":{"enabled":true},"sync":{"skills":[)"
      R"({"skillId":"x;rm -rf ~","local":null,"status":"available","failureCode":"name_taken","failureDetail":"A folder of that name exists."},)"
      R"({"skillId":"s5","local":{"name":"it's","root":"/h/my skills"},"enabled":true,"status":"cloudDeleted"},)"
      R"({"skillId":"s6","local":{"name":"plain"},"enabled":true,"status":"cloudDeleted"},)"
      R"({"skillId":"$HOME","local":{"name":"k"},"enabled":true,"status":"pending"}],)"
      R"("cloud":[{"skillId":"s5","state":"deleted"},)"
      R"({"skillId":"c7","state":"active","displayName":"It copy","metadata":{"provenance":{"copiedFromSkillId":"s5"}}}],)"
      R"("pending":[{"skillId":"s5","kind":"content","blocked":"cloud_deleted","operationId":"op 1"},)"
      R"({"skillId":"s6","kind":"content","blocked":"skill_deleted","operationId":"op2"},)"
      R"({"skillId":"$HOME","kind":"content","blocked":"sensitive_content"}]}})";
  const std::string text = status(snapshot);
  // The row has no local copy, so the id stands in the command where a shell would otherwise end
  // it at the semicolon and run the rest. Folder and name are left as placeholders for the person
  // to fill in.
  EXPECT_NE(text.find("    A folder of that name exists.\n    Add it under another name: kestrom "
                      "sync install 'x;rm -rf ~' --into <folder> --name <name>\n"),
            std::string::npos)
      << text;
  // The account holds "It copy", whose provenance points back to s5, so the row first offers to
  // finish with that copy. The new name then ends in -copy-2, and its apostrophe is closed,
  // escaped and reopened inside the quotes. The folder comes from the local root and is quoted for
  // its space.
  EXPECT_NE(text.find("  it's                     Deleted from account\n"
                      "    It was deleted from your account, so the changes made here weren't "
                      "sent.\n"
                      "    If you already kept them as It copy, finish with: kestrom sync retain "
                      "'op 1'\n"
                      "    If not, keep them as a new skill: kestrom sync keep-both 'op 1' --into "
                      "'/h/my skills' --name 'it'\\''s-copy-2'\n"),
            std::string::npos)
      << text;
  // With no copy in the account the suggested name ends in a plain -copy, and with no root known
  // the folder stays a placeholder. The id op2 needs no quotes.
  EXPECT_NE(text.find("    Keep them as a new skill: kestrom sync keep-both op2 --into <folder> "
                      "--name plain-copy\n"
                      "    Or let them go and keep the folder as it is: kestrom sync retain op2\n"),
            std::string::npos)
      << text;
  // Single quotes keep the shell from expanding $HOME. The send command takes the skill id, unlike
  // the two above, which take the operation id. The blocked reason, not the row's pending status,
  // decides the words "Needs review".
  EXPECT_NE(text.find("  k                        Needs review\n    This change looks like it "
                      "contains a key. Send it anyway?\n    Send it with: kestrom sync send "
                      "'$HOME'\n"),
            std::string::npos)
      << text;
}

TEST(StatusView, RowsTakeTheFirstAccountSkillOfTheirIdAndAnyDeletedOne) {
  // The account's list in another order than the rows, one id twice (the second deleted), and a
  // row and an account skill that both lack an id, which match as before.
  const std::string snapshot =
      R"({"account":{"signedIn":true},"scheduler":{"enabled":true},"sync":{"skills":[)"
      R"({"skillId":"s1","local":{"name":"a"},"enabled":true,"status":"installed","installedRevisionId":"r1"},)"
      R"({"skillId":"s2","local":{"name":"b"},"enabled":true,"status":"installed","installedRevisionId":"r2"},)"
      R"({"local":{"name":"c"},"enabled":true,"status":"installed"}],)"
      R"("cloud":[{"skillId":"s2","state":"active","displayName":"Two","currentRevisionId":"r2"},)"
      R"({"displayName":"No id"},)"
      R"({"skillId":"s1","state":"active","displayName":"One","currentRevisionId":"r1"},)"
      R"({"skillId":"s1","state":"deleted","displayName":"Later"}],)"
      R"("retained":[{"skillId":"s1","kind":"content","blocked":"retained_by_user","operationId":"o1"},)"
      R"({"skillId":"s2","kind":"content","blocked":"retained_by_user","operationId":"o2"}]}})";
  // Verbose detail is asked for so that the kept changes and the row that needs nothing are listed
  // as well.
  const std::string text = status(snapshot, StatusDetail::Verbose);
  // The two are s1 and s2, each with a kept change. The row without an id is not counted.
  EXPECT_NE(text.find("2 skills need attention.\n"), std::string::npos) << text;
  // The name "One" comes from the first account entry for s1, but the deletion comes from the
  // second. Looking at the first match alone would lose the sentence about the deletion.
  EXPECT_NE(text.find("  One                      Installed\n"
                      "    It was deleted from your account. You chose not to send the changes "
                      "made here.\n"),
            std::string::npos)
      << text;
  // The counterpart to s1: the same kept change, but no deleted entry for the id, so the deletion
  // sentence must be absent.
  EXPECT_NE(text.find("  Two                      Installed\n"
                      "    You chose not to send the changes made here.\n"),
            std::string::npos)
      << text;
  // The name comes from the account entry and not from the local "c", which proves that the two
  // entries without an id were matched.
  EXPECT_NE(text.find("  No id                    Installed\n"), std::string::npos) << text;
  // The deleted duplicate may add its state but never its name.
  EXPECT_EQ(text.find("Later"), std::string::npos) << text;
}

// An apostrophe cannot stand inside single quotes, so it's becomes 'it', an escaped quote, then
// 's'. An empty word becomes '' because it would otherwise vanish from the command. Letters
// outside ASCII are quoted, while the listed punctuation is left bare; the tilde is tested at the
// end of a word, where a shell does not expand it.
TEST(StatusView, ShellQuoteKeepsInertWordsAndQuotesTheRest) {
  EXPECT_EQ(core::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(core::shell_quote(""), "''");
  EXPECT_EQ(core::shell_quote("my skill"), "'my skill'");
  EXPECT_EQ(core::shell_quote("notes-2"), "notes-2");
  EXPECT_EQ(core::shell_quote("/h/a.b_c+d@e:f,g~"), "/h/a.b_c+d@e:f,g~");
  EXPECT_EQ(core::shell_quote("caf\u00e9"), "'caf\u00e9'");
}

// A kept item needs review unless a known reason settles it. A merge settles it when uncertain is
// explicitly false, so a missing field counts as uncertain. A removed revision settles a restore
// but not a content change. No reason, or an unknown one, means review.
TEST(QueuedItems, ReviewRuleAndFailureTexts) {
  struct Case {
    std::string item;
    bool needs_review;
  };
  const Case cases[] = {
      {R"({"blocked":"superseded_by_merge","kind":"content","uncertain":false})", false},
      {R"({"blocked":"superseded_by_merge","kind":"content","uncertain":true})", true},
      {R"({"blocked":"superseded_by_merge","kind":"content"})", true},
      {R"({"blocked":"revision_removed","kind":"content","uncertain":false})", true},
      {R"({"blocked":"revision_removed","kind":"restore","uncertain":false})", false},
      {R"({"kind":"content","uncertain":false})", true},
      {R"({"blocked":"other","kind":"content","uncertain":false})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retained_item_needs_review(sync_json(c.item)), c.needs_review) << c.item;
  EXPECT_EQ(failure_code_text("quota_exceeded"),
            "Your account is full. Remove skills you don't need, then sync again.");
  // Codes match exactly: another case or a trailing space finds no text, and the caller receives
  // nothing rather than a near match.
  EXPECT_FALSE(failure_code_text("Quota_exceeded").has_value());
  EXPECT_FALSE(failure_code_text("quota_exceeded ").has_value());
}

// The lines come in a fixed order: heading, bundle, files, findings, what gets replaced, and last
// the command with its token. The review has no name, so the heading shows empty quotes. Sizes
// take the singular for 1 alone, so an empty file reads "0 bytes", and truncated findings add a
// line saying there are more.
TEST(ReviewView, HeadingsFilesFindingsAndTheApplyLine) {
  EXPECT_EQ(
      render_review(sync_json(
          R"({"kind":"install","revisionId":"r9","destination":"/h/s","bundleHash":"bh",)"
          R"("files":[{"path":"SKILL.md","size":1},{"path":"run.sh","size":0,"executable":true}],)"
          R"("sensitive":{"findings":[{"path":"SKILL.md","line":3,"redacted":"sk-****"}],"truncated":true},)"
          R"("replaces":{"bundleHash":"old"},"reviewToken":"tok"})")),
      "Install revision r9 of \"\" into /h/s\n  bundle bh\n    SKILL.md (1 byte)\n"
      "    run.sh (0 bytes) executable\n"
      "  Check before you apply. Skills you sync are stored on kestrom.dev.\n"
      "    SKILL.md line 3 looks like it contains something private (sk-****).\n"
      "    More were found than are shown here.\n"
      "  replaces the local folder (bundle old); it is kept for recovery\n"
      "Apply exactly this with: kestrom apply tok\n");
  // For this kind the description is the entire heading. Without a token the command is still
  // printed and ends in a space.
  EXPECT_EQ(render_review(sync_json(R"({"kind":"enroll","description":"Adds notes"})")),
            "Adds notes\nApply exactly this with: kestrom apply \n");
  // Noun and verb follow each count on its own: 1 gives "operation is" and 2 gives "skills need"
  // in the same sentence.
  EXPECT_EQ(
      render_review(sync_json(
          R"({"kind":"deviceRecovery","previousDevice":"d1","newDevice":"d2","preservedOperations":1,"localSkills":2,"reviewToken":"t"})")),
      "Adopt the state of earlier device d1 for this device d2: 1 preserved operation is "
      "kept without being resent, and 2 local skills need a fresh review.\n"
      "Apply exactly this with: kestrom apply t\n");
}

// Removal is for good, so the answer has to be exactly y or yes once outer whitespace and case are
// ignored. An empty answer, as from pressing Enter, declines, and so does a longer sentence that
// begins with yes.
TEST(RevisionRemoval, AnswersAndTheRemovedLine) {
  for (std::string_view yes : {"y", "YES", " yes ", "Y\t"})
    EXPECT_TRUE(answer_confirms(yes)) << yes;
  for (std::string_view no : {"ye", "n", "", "yes please"}) EXPECT_FALSE(answer_confirms(no)) << no;
  EXPECT_EQ(removed_revision_line(sync_json(R"({"revisionId":"r1"})")), "r1  Removed for good\n");
}

// The word is padded to eight characters and followed by a space: "removed" gets two spaces, and a
// change without a word gets nine, so paths line up. "permissions" is longer than the column and
// is not cut. If changes is missing, empty or not a list, the text is "No differences."
TEST(CompareView, OneLinePerChangedFileWordsPaddedToEight) {
  const struct {
    std::string_view reply;
    std::string_view text;
  } cases[] = {
      {R"({"changes":[{"change":"removed","path":"SKILL.md"}]})", "removed  SKILL.md\n"},
      {R"({"changes":[{"path":"a.sh"},{"change":"permissions","path":"b"}]})",
       "         a.sh\npermissions b\n"},
      // A path from the host cannot move the cursor or colour the terminal.
      {R"({"changes":[{"change":"added","path":"x\u001b[2Jy"}]})", "added    x\\u{1b}[2Jy\n"},
      {R"({"changes":[]})", "No differences.\n"},
      {R"({"changes":{"change":"added"}})", "No differences.\n"},
      {R"({})", "No differences.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_file_changes(sync_json(c.reply)), c.text) << c.reply;
}

// Counts that are negative, fractional or text read as 0, so a strange reply still gives a
// sentence. The Git line depends on a usable commits value: 0 prints it, while -1 or no value
// leaves it out. Notes that are not strings are skipped, and the escape character in a note is
// printed as visible text.
TEST(ExportView, CountsNotesAndTheGitLine) {
  const struct {
    std::string_view reply;
    std::string_view text;
  } cases[] = {
      {R"({"skills":3,"revisions":1})", "Saved 3 skills and 1 earlier version to /d.\n"},
      {R"({"skills":1,"revisions":0,"commits":1})",
       "Saved 1 skill and 0 earlier versions to /d.\nIt's a Git repository with 1 commit. Push it "
       "anywhere with git.\n"},
      {R"({"skills":-2,"revisions":2.5,"commits":0,"notes":[4,"Signed out\u001b.",null]})",
       "Saved 0 skills and 0 earlier versions to /d.\nSigned out\\u{1b}.\nIt's a Git repository "
       "with 0 commits. Push it anywhere with git.\n"},
      {R"({"skills":"3","notes":"x","commits":-1})",
       "Saved 0 skills and 0 earlier versions to /d.\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sync_export_text(sync_json(c.reply), "/d"), c.text) << c.reply;
}

// The frame is compared as a whole string, so key order and escaping are both fixed.
// VaultState::New is what turns into create:true. A quote and a backslash in the passphrase must
// each be escaped, or the passphrase could not be read back as typed.
TEST(VaultPassphrase, UnlockFrameIsExactAndEscapesThePassphrase) {
  auto frame = vault_unlock_frame_text(7, "a\"b\\c", VaultState::New);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame,
            R"({"id":7,"method":"vault.unlock","params":{"create":true,"passphrase":"a\"b\\c"}})");
  std::string buffer = "secret";
  // Makes the buffer far larger than its six characters, so the check covers unused capacity too,
  // where remains of an earlier, longer secret could sit.
  buffer.reserve(64);
  // Pointer and capacity are taken before the wipe, because afterwards the string reports itself
  // empty. The loop reads through this pointer, so the wipe has to leave the allocation in place.
  const char* data = buffer.data();
  const std::size_t capacity = buffer.capacity();
  secret_buffer_wipe(buffer);
  EXPECT_TRUE(buffer.empty());
  // Goes up to the capacity and not the old length: clearing the six used bytes alone would not be
  // enough. ASSERT stops at the first byte that is left over.
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], '\0') << i;
}

// Stands in for running programs, so that the device name does not depend on the machine the test
// runs on.
class NamedHostRunner final : public lifecycle::CommandRunner {
 public:
  explicit NamedHostRunner(std::string name) : name_(std::move(name)) {}
  // Ignores which program and arguments are asked for and answers with the fixed name, so the test
  // does not check the command itself.
  Result<lifecycle::ProgramOutput, platform::ProcessRunError> run(
      std::string_view, const std::vector<std::string>&) override {
    return lifecycle::ProgramOutput{name_, "", 0};
  }
  // Starts nothing. It is here because the interface requires it, and it reports success with 0.
  Result<std::uint32_t, platform::ProcessRunError> spawn(std::string_view,
                                                         const std::vector<std::string>&) override {
    return 0u;
  }

 private:
  std::string name_;
};

// The order is the HOSTNAME variable, then the runner's answer. The environment belongs to the
// whole process, so both variables are cleared first and again at the end, to keep these values
// from reaching later tests.
TEST(DeviceName, EnvironmentThenHostnameCutToOneHundred) {
  // The leading spaces and the newline, which a program's output would normally end in, must both
  // be trimmed from the name.
  NamedHostRunner runner("  build-box\n");
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(default_device_name(runner), "kestrom CLI on build-box (Linux)");
  ::setenv("HOSTNAME", "", 1);
  ::setenv("COMPUTERNAME", "other", 1);
  // HOSTNAME is set but empty, and that ends the search: neither COMPUTERNAME's "other" nor the
  // runner's build-box is used, and the general wording appears instead.
  EXPECT_EQ(default_device_name(runner), "kestrom CLI on this computer (Linux)");
  ::setenv("HOSTNAME", std::string(200, 'h').c_str(), 1);
  // The limit of 100 applies to the finished label, fixed words included, and not to the
  // 200-character host name alone.
  EXPECT_EQ(default_device_name(runner).size(), 100u);
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace kestrom::cli
