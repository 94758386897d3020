/*
 * Pins down, with plain in-memory values, how stored operations are judged, named and explained to
 * the user. One test decides which blocked reasons count as settled for which kind of operation,
 * and another fixes the order in which sources of a display name are tried. The last two cover one
 * path: carrying_write_state_find turns a FollowState and a write id into a CarryingWriteState,
 * the type group_synced_version_notice takes as its last argument to choose a notice. Each test
 * builds its own state, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/contracts/stored/management_rules.hpp"

namespace kestrom::contracts {
namespace {

// The reason text alone does not decide the result. superseded_by_merge settles a Content
// operation but not a Restore, while revision_removed settles a Restore but not Content. Matching
// is exact and case-sensitive: the row with a capital A in Accepted_revision_verified is expected
// to fail.
TEST(StoredRetainedReasonKind, SettledPairs) {
  using K = OperationKind;
  struct Row {
    const char* blocked;
    K kind;
    bool uncertain;
    bool settled;
  };
  const Row rows[] = {
      {"superseded_by_merge", K::Content, false, true},
      {"superseded_by_merge", K::Restore, false, false},
      {"revision_removed", K::Restore, false, true},
      {"revision_removed", K::Content, false, false},
      {"copied_for_fresh_start", K::Ack, false, true},
      {"copied_for_fresh_start", K::Content, true, false},
      {"set_aside_for_fresh_start", K::Delete, false, true},
      {"automatic_discard_refused", K::Discard, false, true},
      {"automatic_discard_refused", K::Content, false, false},
      {"conflict_discarded_by_user", K::Content, false, true},
      {"accepted_revision_verified", K::Content, false, true},
      {"Accepted_revision_verified", K::Content, false, false},
      {"forbidden", K::Content, false, false},
  };
  for (const Row& row : rows) {
    PendingOperation op;
    op.kind = row.kind;
    op.blocked = row.blocked;
    op.uncertain = row.uncertain;
    EXPECT_EQ(retained_reason_kind(op), row.settled) << row.blocked;
  }
  // An operation whose blocked member was never assigned has no reason to judge, so it must not
  // count as settled.
  EXPECT_FALSE(retained_reason_kind(PendingOperation{}));
}

// The order is the queued operation's name, then the cloud name, then the local folder name, then
// nothing. Reordering the lookup would show a stale name while a rename is still queued.
TEST(StoredSkillDisplayName, FirstMatchWins) {
  Partition p;
  p.cloud["c"].metadata.display_name = "Cloud name";
  // Skill c has both a cloud name and a folder, so the "Cloud name" result below proves that the
  // cloud entry is preferred to the folder.
  p.mappings["c"].local = LocalBinding{"l", "/lib", "folder-c"};
  p.mappings["m"].local = LocalBinding{"l", "/lib", "folder-m"};
  // Indexing inserts an entry without a local binding. It separates a known skill that has no name
  // from an id that is not in the partition; both give nullopt.
  p.mappings["bare"];
  PendingOperation op;
  op.metadata.emplace().display_name = "Queued name";

  EXPECT_EQ(skill_display_name_lookup(p, std::string("c"), &op), "Queued name");
  EXPECT_EQ(skill_display_name_lookup(p, std::string("c"), nullptr), "Cloud name");
  EXPECT_EQ(skill_display_name_lookup(p, std::string("m"), nullptr), "folder-m");
  EXPECT_EQ(skill_display_name_lookup(p, std::string("bare"), nullptr), std::nullopt);
  EXPECT_EQ(skill_display_name_lookup(p, std::string("none"), nullptr), std::nullopt);
  // With no skill id there is nothing to look up, yet the queued operation can still supply the
  // name.
  EXPECT_EQ(skill_display_name_lookup(p, std::nullopt, &op), "Queued name");
  EXPECT_EQ(skill_display_name_lookup(p, std::nullopt, nullptr), std::nullopt);
}

TEST(StoredGroupSyncedVersionNotice, Rules) {
  GroupSkill skill;
  skill.latest.metadata.display_name = "pdf";
  skill.latest.bundle_hash = "latest";
  // Rows use these two hashes as the folder's content: "latest" means the folder already matches
  // the group's version, "mine" means it still holds the copy that was set aside, and "x" matches
  // neither.
  skill.replaceable_hash = "mine";
  skill.latest.link = SourceLink{"github", std::nullopt};
  using W = CarryingWriteState::Where;
  using N = SyncedVersionNoticeKind;
  const auto settled = [](std::string outcome) {
    return CarryingWriteState{.where = W::Settled, .outcome = std::move(outcome)};
  };
  struct Row {
    const char* label;
    // Null pointers stand for none.
    const char* folder_hash;
    const char* write_id;
    bool had_replaceable_hash;
    CarryingWriteState write;
    SyncedVersionNotice want;
  };
  // Shared by two rows that reach the same notice differently: an expired revision, and no write
  // with nothing replaceable.
  const std::string already =
      "The change to pdf was already set aside in the group, so nothing was changed on this "
      "computer.";
  const std::string refused =
      "Your change to pdf couldn't be set aside, so nothing was changed on this computer.";
  // The third and fourth members of want are the write id and the outcome. A settled refusal
  // carries its outcome even when that is an empty string, whereas a blocked write still in the
  // queue carries none.
  const std::vector<Row> rows = {
      {"expired revision",
       "latest",
       "w",
       true,
       settled("revision_expired"),
       {N::AlreadySetAside, already, "w"}},
      {"no write and nothing replaceable",
       "latest",
       nullptr,
       false,
       {},
       {N::AlreadySetAside, already}},
      {"completed, folder holds the latest",
       "latest",
       "w",
       true,
       settled("completed"),
       {N::Used, "pdf now uses GitHub's version on this computer.", "w"}},
      {"no write, folder holds the set-aside copy",
       "mine",
       nullptr,
       true,
       {},
       {N::NextSync,
        "Your change to pdf was set aside, and this computer will use GitHub's version the next "
        "time it syncs."}},
      {"completed, no hash taken",
       nullptr,
       "w",
       true,
       settled("completed"),
       {N::ChangedAgain,
        "pdf changed again on this computer, so GitHub's version wasn't used and your files are "
        "as you left them.",
        "w"}},
      {"queued",
       "x",
       "w",
       true,
       {.where = W::Queued},
       {N::NextSync,
        "Your change to pdf will be set aside, and this computer will use GitHub's version, the "
        "next time it syncs.",
        "w"}},
      {"queued and blocked",
       "x",
       "w",
       true,
       {.where = W::Queued, .blocked = true},
       {N::Refused, refused, "w"}},
      {"settled forbidden",
       "x",
       "w",
       true,
       settled("forbidden"),
       {N::Refused,
        "You can't change this group's skills right now, so nothing was changed on this "
        "computer.",
        "w", "forbidden"}},
      {"settled without an outcome", "x", "w", true, settled(""), {N::Refused, refused, "w", ""}},
  };
  // Building a std::string from a null pointer is undefined behaviour, so null must become nullopt
  // before a string is made.
  const auto maybe = [](const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
  };
  for (const Row& row : rows) {
    const SetAsideResult request{maybe(row.write_id), row.had_replaceable_hash};
    EXPECT_EQ(group_synced_version_notice(skill, maybe(row.folder_hash), request, row.write),
              row.want)
        << row.label;
  }
  // Without a source link the message cannot name GitHub and falls back to "its repository's
  // version"; the rest of the sentence stays the same.
  skill.latest.link.reset();
  EXPECT_EQ(group_synced_version_notice(skill, "latest", {"w", true}, settled("completed")).message,
            "pdf now uses its repository's version on this computer.");
  EXPECT_EQ(synced_version_notice_kind_text(N::AlreadySetAside), "alreadySetAside");
  EXPECT_EQ(synced_version_notice_kind_text(N::ChangedAgain), "changedAgain");
}

TEST(StoredGroupSyncedVersionNotice, CarryingWriteFoundQueuedThenNewestSettled) {
  FollowState follows;
  // Two settled entries share the id w. The one appended last is the newest, so "completed" must
  // be returned and not "forbidden".
  follows.settled.emplace_back().id = "w";
  follows.settled.back().outcome = "forbidden";
  follows.settled.emplace_back().id = "w";
  follows.settled.back().outcome = "completed";
  auto found = carrying_write_state_find(follows, std::string("w"));
  EXPECT_EQ(found.where, CarryingWriteState::Where::Settled);
  EXPECT_EQ(found.outcome, "completed");
  // Both settled entries are still present, so getting Queued here shows that the queue takes
  // precedence. The blocked text is reduced to a flag in the result.
  follows.queue.emplace_back().id = "w";
  follows.queue.back().blocked = "operation_receipt_requires_review";
  found = carrying_write_state_find(follows, std::string("w"));
  EXPECT_EQ(found.where, CarryingWriteState::Where::Queued);
  EXPECT_TRUE(found.blocked);
  EXPECT_EQ(carrying_write_state_find(follows, std::nullopt).where,
            CarryingWriteState::Where::Absent);
  EXPECT_EQ(carrying_write_state_find(follows, std::string("x")).where,
            CarryingWriteState::Where::Absent);
}

}  // namespace
}  // namespace kestrom::contracts
