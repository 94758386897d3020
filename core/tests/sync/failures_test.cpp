// The item predicates and failure constructors of the sync steps, row by row where the rules
// have edges.
#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "sync/failures.hpp"

namespace kestrom::core {
namespace {

using contracts::OperationKind;
using contracts::SkillStatus;
namespace json = contracts::json;

// Feeds hand-built queue entries, skill states and parsed JSON to the predicates of the sync
// steps, then compares the errors their constructors build with expected kinds and texts. No
// engine, store or service takes part, so a row depends only on the values set beside it. The rows
// mostly come in pairs that differ in one field, which shows which field decides. The two ids
// stand for the skill under test and for a conflict or revision.
constexpr std::string_view kFailingSkill = "b1c2d3e4-0000-4000-8000-0000000000aa";
constexpr std::string_view kUuid = "b1c2d3e4-0000-4000-8000-0000000000bb";

// The three parameters are what the queue predicate weighs. The block code and the hash of 64 a's
// stay fixed, so the lookup by hash below can match these entries.
contracts::PendingOperation hold(std::uint64_t step, bool uncertain, bool automatic) {
  contracts::PendingOperation op;
  op.skill_id = std::string(kFailingSkill);
  op.kind = OperationKind::Content;
  op.blocked = "sensitive_content";
  op.step = step;
  op.uncertain = uncertain;
  op.automatic = automatic;
  op.bundle_hash = std::string(64, 'a');
  return op;
}

TEST(Predicates, SensitiveHoldsAndOtherWorkOfASkill) {
  const contracts::PendingOperation untouched = hold(0, false, true);
  EXPECT_FALSE(queue_has_other_op_for(std::vector{untouched}, kFailingSkill));
  // Each entry changes one field of the untouched one: the step, the uncertain flag or the
  // automatic flag. One change alone makes the entry count as other work.
  for (const auto& counts : {hold(1, false, true), hold(0, true, true), hold(0, false, false)}) {
    EXPECT_TRUE(queue_has_other_op_for(std::vector{counts}, kFailingSkill));
  }
  // Step 1 and a non-automatic entry would each count, so only the different skill id makes the
  // answer false.
  contracts::PendingOperation other = hold(1, false, false);
  other.skill_id = "other";
  EXPECT_FALSE(queue_has_other_op_for(std::vector{other}, kFailingSkill));

  // Both entries share skill, block and hash, but the first has already reached step 1. The lookup
  // must pass over it and return a pointer into this vector, to its second element.
  const std::vector queue{hold(1, false, true), untouched};
  contracts::Metadata reviewed;
  reviewed.display_name = "a";
  EXPECT_EQ(sensitive_hold_find(queue, kFailingSkill, std::string(64, 'a'), reviewed, reviewed),
            &queue[1]);
  contracts::Metadata current = reviewed;
  // The hash still matches, so the description alone stops the hold from applying.
  current.description = "changed";
  EXPECT_EQ(sensitive_hold_find(queue, kFailingSkill, std::string(64, 'a'), reviewed, current),
            nullptr);
}

TEST(Predicates, MappingsThatCountAsPending) {
  auto mapping = [](SkillStatus status, bool enabled, bool bound, bool failed) {
    contracts::SkillState state;
    state.cloud_id = std::string(kFailingSkill);
    state.status = status;
    state.enabled = enabled;
    if (bound) state.local = contracts::LocalBinding{"l", "/r", "n"};
    if (failed) state.failure_code = "local_failure";
    return std::map<std::string, contracts::SkillState>{{std::string(kFailingSkill), state}};
  };
  // The empty second argument leaves no skill out. This row and the next differ only in the
  // failure code, which is what makes an installed mapping pending.
  EXPECT_FALSE(mapping_counts_as_pending(mapping(SkillStatus::Installed, true, true, false), {}));
  EXPECT_TRUE(mapping_counts_as_pending(mapping(SkillStatus::Installed, true, true, true), {}));
  EXPECT_TRUE(mapping_counts_as_pending(mapping(SkillStatus::Failed, false, true, false), {}));
  // Stopped outweighs both the enabled flag and the failure code.
  EXPECT_FALSE(mapping_counts_as_pending(mapping(SkillStatus::Stopped, true, true, true), {}));
  // Membership in this set overrides the status: the Failed row and the Conflict row below both
  // turn false.
  const SkillIdSet left_out{std::string(kFailingSkill)};
  EXPECT_FALSE(
      mapping_counts_as_pending(mapping(SkillStatus::Failed, true, true, true), &left_out));
  EXPECT_TRUE(mapping_in_conflict(mapping(SkillStatus::Conflict, true, false, false), {}));
  EXPECT_FALSE(mapping_in_conflict(mapping(SkillStatus::Conflict, true, false, false), &left_out));

  contracts::PendingOperation op;
  op.bundle_hash = std::string(64, 'b');
  contracts::SkillState state;
  // Neither side names a revision here, so the equal hashes decide the match.
  state.local_hash = op.bundle_hash;
  EXPECT_TRUE(mapping_matches_op_base(op, state));
  state.installed_revision_id = std::string(kUuid);
  EXPECT_FALSE(mapping_matches_op_base(op, state));
  state.installed_revision_id.reset();
  // The revision is cleared first, so the missing hash is the only reason left for a mismatch.
  state.local_hash.reset();
  EXPECT_FALSE(mapping_matches_op_base(op, state));
}

TEST(Predicates, AnswersAndRecords) {
  contracts::Conflict good;
  good.conflict_id = std::string(kUuid);
  good.skill_id = std::string(kFailingSkill);
  good.candidate_revision_id = std::string(kUuid);
  contracts::Conflict foreign = good;
  foreign.skill_id = "another";
  EXPECT_TRUE(conflict_page_items_valid(std::vector<contracts::Conflict>{}, kFailingSkill));
  EXPECT_FALSE(conflict_page_items_valid(std::vector{good, foreign}, kFailingSkill));

  // An explicit null title and an absent one count as the same publication.
  const auto a = *json::value_from_json(R"({"skillId":"s","title":null})");
  const auto b = *json::value_from_json(R"({"skillId":"s"})");
  EXPECT_TRUE(publication_fields_unchanged(a, b));
  // The bare number 1 is passed over, and only a boolean true counts; the string in the next row
  // does not.
  EXPECT_TRUE(any_uncertain_entry(*json::value_from_json(R"([1,{"uncertain":true}])")));
  EXPECT_FALSE(any_uncertain_entry(*json::value_from_json(R"([{"uncertain":"true"}])")));
  EXPECT_FALSE(failure_code_is_local_side("revision_conflict"));
  EXPECT_FALSE(failure_code_is_local_side("Local_changes"));
  EXPECT_TRUE(failure_code_is_local_side("sensitive_content"));
  // A missing revision is written as an explicit null, not left out of the object.
  EXPECT_EQ(json::to_json(expected_base_json(contracts::Base{4, std::nullopt})),
            R"({"revisionId":null,"version":4})");
}

TEST(FailureConstructors, TemplatesAndFixedTexts) {
  contracts::GroupWrite save;
  save.kind = contracts::FollowOperationKind::Save;
  save.step = 3;
  EXPECT_EQ(group_write_unexpected_error("save outcome", save),
            SyncError::protocol("unexpected save outcome for group save step 3"));
  // Step 0 is printed like any other step, not dropped as unset.
  save.step = 0;
  EXPECT_EQ(group_write_unexpected_error("upload", save).message(),
            "unexpected upload for group save step 0");
  contracts::PendingOperation removal;
  removal.kind = OperationKind::Delete;
  removal.step = 1;
  EXPECT_EQ(receipt_unexpected_skill_error(removal).message(),
            "unexpected skill for delete step 1");
  EXPECT_EQ(device_page_error(), SyncError::protocol("invalid device page"));
  // The display form puts the kind in front of the text, while message() above gives the text
  // alone.
  EXPECT_EQ(sync_error_display(folder_missing_error()), "local conflict: the folder is missing");
  EXPECT_EQ(group_library_home_missing_error().kind(), SyncError::Kind::Unavailable);
  EXPECT_EQ(hosted_response_error(), SyncError::recovery_required("hosted response"));

  // This refusal code keeps its own error kind and its detail text. The plain input error below
  // becomes InvalidBundle.
  const LibraryError unsupported =
      LibraryError::refused(refusal::kUnsupportedEntry, "a link is not carried");
  EXPECT_EQ(bundle_error_from_library(unsupported),
            SyncError::unsupported_entry("a link is not carried"));
  EXPECT_EQ(bundle_error_from_library(LibraryError::input("bad")).kind(),
            SyncError::Kind::InvalidBundle);
  EXPECT_EQ(recovery_error_from_library(LibraryError::internal("gone")),
            SyncError::recovery_required("gone"));
  EXPECT_EQ(stale_error_new("moved").kind(), LibraryErrorKind::Conflict);
}

}  // namespace
}  // namespace kestrom::core
