// Sending queued group writes. Order that keeps each write whole across a kill:
// 1. the write's bundle is loaded from the snapshot store, proven against its hash, before its
//    first step; a save's content is never read from the skill folder while it is sent;
// 2. before each request the write is marked uncertain and committed, so a run that dies while
//    the request is out finds it uncertain;
// 3. an uncertain step asks the service for its receipt before it sends: no receipt means the
//    request never arrived and it is sent again with the same key (the service answers a repeated
//    key from its receipt, so nothing is made twice); a receipt that is not this step's, or has
//    no stored answer, blocks the write for the person instead of guessing;
// 4. the answer's receipt, the next step (or the settling) and the record updates are one commit.
#include "groups/write_send.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "groups/follows_run.hpp"
#include "groups/merge.hpp"
#include "groups/placement.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "groups/transfers.hpp"
#include "groups/write_requests.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/stored/follow_bounds.hpp"
#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/transfers.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/contracts/wire/upload.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/retain.hpp"
#include "kestrom/core/groups/revisions.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/upload_checks.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace json = contracts::json;
using Kind = contracts::FollowOperationKind;
using contracts::GroupSkillStatus;

namespace {

// The pointer reaches into the queue's own storage and holds only until the queue changes. The
// send loop therefore looks the write up again by id on each turn instead of keeping a pointer.
// Null means no partition or no queued write of that id.
contracts::GroupWrite* queued_find(SyncContext& context, std::string_view id) {
  if (!context.partition) return nullptr;
  auto& queue = context.partition->follows.queue;
  const auto found =
      std::find_if(queue.begin(), queue.end(), [&](const auto& write) { return write.id == id; });
  return found == queue.end() ? nullptr : &*found;
}

const json::Value* send_body_member(const contracts::GroupWrite& write, std::string_view name) {
  return write.body.is_object() ? write.body.find(name) : nullptr;
}

// None for a missing, non-integer or negative version, which the callers treat as an answer that
// does not fit. Version 0 is valid and expects version 1 in the answer.
std::optional<std::int64_t> expected_base_version(const contracts::GroupWrite& write) {
  const json::Value* base = send_body_member(write, "expectedBase");
  const json::Value* version =
      base != nullptr && base->is_object() ? base->find("version") : nullptr;
  if (version == nullptr) return std::nullopt;
  const std::optional<std::int64_t> value = version->as_i64();
  if (!value || *value < 0) return std::nullopt;
  return value;
}

Unexpected<SyncError> unexpected_answer(std::string_view what, const contracts::GroupWrite& write) {
  return unexpected(SyncError::protocol(texts::unexpected_step_answer(
      what, contracts::follow_operation_kind_text(write.kind), write.step)));
}

// What a successful answer asks for next.
struct StepAnswer {
  // A value at or past the key count completes the write too, as step_complete checks it against
  // the keys.
  std::optional<std::uint64_t> next_step;  // none: the write completes
};

// The accepted head over the skill's record; a save also makes it the placed version.
void group_head_accepted(SyncContext& context, const contracts::GroupWrite& write,
                         const contracts::GroupHead& head) {
  if (!context.partition) return;
  auto& groups = context.partition->follows.groups;
  const auto group = groups.find(write.group_id);
  if (group == groups.end()) return;
  // Set before the skill is looked up, so the group is marked even when its skill is unknown here
  // or the head turns out to be an old one.
  group->second.hinted = true;
  const auto skill = group->second.skills.find(head.skill_id);
  if (skill == group->second.skills.end()) return;
  contracts::GroupSkill& record = skill->second;
  // An answer can arrive after a newer head was recorded; a lower sequence then changes nothing.
  // An equal one goes on, so applying the same answer twice, as after a repeated key, ends in the
  // same record.
  if (head_sequence_less(head.head_sequence, record.latest.head_sequence)) return;
  record.latest = head;
  // A restore or a resolve moves only the latest head. Base and local_hash keep describing the
  // version placed here, because the accepted content did not come from this folder's save.
  if (write.kind != Kind::Save) return;
  record.base = head;
  // The hash is that of the snapshot that was sent, not of the folder as it is now, which may have
  // been edited while the save was out.
  record.local_hash = write.bundle_hash;
  record.install_name = head.install_name;
  record.replaceable_hash.reset();
  // Retired is final for this step: an accepted save updates the heads of a retired skill but
  // neither revives it nor clears its failure texts.
  if (record.status != GroupSkillStatus::Retired) {
    record.status = GroupSkillStatus::Installed;
    record.failure_code.reset();
    record.failure_detail.reset();
  }
}

// The conflicts a merged save superseded are discarded once the group holds their changes.
void group_save_accepted(SyncContext& context, const contracts::GroupWrite& write,
                         const contracts::Bundle* bundle) {
  // The save holds the merged changes now, so the count of merged conflicts starts again from
  // zero, whether or not the write names superseded ones.
  if (contracts::GroupSkill* skill = group_skill_find(context, write.group_id, write.skill_id)) {
    skill->merged_conflicts = 0;
  }
  // This can add writes to the queue while one is being answered. That is harmless to the caller's
  // write, which is a copy, but pointers into the queue do not survive it.
  if (!write.supersedes.empty() && bundle != nullptr && write.skill_id) {
    merged_conflict_discards_enqueue(context, write.group_id, *write.skill_id, write.supersedes,
                                     bundle->manifest());
  }
}

void group_resolve_accepted(SyncContext& context, const contracts::GroupWrite& write) {
  contracts::GroupSkill* skill = group_skill_find(context, write.group_id, write.skill_id);
  const json::Value* conflict = send_body_member(write, "conflictId");
  if (skill == nullptr || !skill->lost_save || conflict == nullptr || !conflict->is_string())
    return;
  // The lost save goes only when it belongs to the conflict just resolved. One that a later
  // refusal put in its place stays.
  if (skill->lost_save->conflict.conflict_id == conflict->as_string()) skill->lost_save.reset();
}

Result<StepAnswer, SyncError> upload_answer_check(const contracts::GroupWrite& write,
                                                  const contracts::Bundle* bundle,
                                                  const contracts::Upload& upload,
                                                  std::uint64_t first_step) {
  // First the upload is proven to be this save's, then its files decide the next step. The last
  // argument is the index of the finalize step: with five keys it is 4.
  KESTROM_TRY(save_upload_check(upload, write, bundle));
  KESTROM_TRY_ASSIGN(const std::uint64_t next,
                     upload_files_check(upload, first_step, write.keys.size() - 1));
  return StepAnswer{next};
}

// Checks the whole answer before it touches any record, so a protocol failure leaves the skill as
// it was. Restore, resolve and the last step of a save share it; the kind adds its own conditions
// to the common ones.
Result<StepAnswer, SyncError> accepted_check(SyncContext& context,
                                             const contracts::GroupWrite& write,
                                             const contracts::Bundle* bundle,
                                             std::string_view body) {
  auto accepted = contracts::group_accepted_from_json(body);
  if (!accepted) return unexpected_answer(texts::kWhatAcceptedRevision, write);
  const contracts::GroupHead& head = accepted->head;
  const contracts::GroupRevision& revision = accepted->revision;
  if (auto checked = contracts::group_head_check(head); !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  if (auto checked = contracts::group_revision_check(revision, write.skill_id.value_or(""));
      !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  const std::optional<std::string> named = contracts::group_write_revision_id(write);
  // Ties the three sides together: the revision is the one the write named, and the head points at
  // that same revision. An accepted revision that is no longer the head's current one does not
  // fit.
  bool fits = write.skill_id == head.skill_id && named == revision.revision_id &&
              revision.revision_id == head.current_revision_id && revision.state == "accepted" &&
              head.state == "active";
  if (write.kind == Kind::Restore) {
    // A restore that names a source revision must get a revision restored from exactly that one. A
    // restore without a name must get one that claims no source.
    const json::Value* from = send_body_member(write, "fromRevisionId");
    fits = fits && (from != nullptr && from->is_string()
                        ? revision.restored_from_revision_id == from->as_string()
                        : !revision.restored_from_revision_id);
  }
  if (write.kind == Kind::Save) fits = fits && write.bundle_hash == revision.bundle_hash;
  const std::optional<std::int64_t> base = expected_base_version(write);
  // The accepted write must be the very next version: on base 4 only head 5 fits, and 6 would mean
  // another change came between. A write without a readable base version never fits.
  fits = fits && base && head.version == *base + 1;
  if (!fits) return unexpected_answer(texts::kWhatAcceptedRevision, write);
  group_head_accepted(context, write, head);
  if (write.kind == Kind::Save) group_save_accepted(context, write, bundle);
  if (write.kind == Kind::Resolve) group_resolve_accepted(context, write);
  return StepAnswer{};
}

Result<StepAnswer, SyncError> discard_check(SyncContext& context,
                                            const contracts::GroupWrite& write,
                                            std::string_view body) {
  auto conflict = contracts::conflict_from_json(body);
  const json::Value* named = send_body_member(write, "conflictId");
  // The answer must name the write's own skill and conflict and say that the conflict is
  // discarded; a conflict in any other status is not taken as done.
  if (!conflict || write.skill_id != conflict->skill_id || named == nullptr ||
      !named->is_string() || named->as_string() != conflict->conflict_id ||
      conflict->status != "discarded") {
    return unexpected_answer(texts::kWhatDiscard, write);
  }
  // An automatic discard ends here: it cleans up after a merge, so the skill's conflict, status
  // and hashes are left as they are. It only has to concern the candidate that each superseded
  // entry names.
  if (group_write_is_automatic_discard(write)) {
    const bool same = std::ranges::all_of(write.supersedes, [&](const auto& superseded) {
      return superseded.candidate_revision_id == conflict->candidate_revision_id;
    });
    if (!same) return unexpected_answer(texts::kWhatDiscard, write);
    return StepAnswer{};
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::GroupSkill* skill = group_skill_find(context, write.group_id, write.skill_id);
  // The hash of the discarded candidate, taken from the skill's lost save when that is for this
  // conflict, otherwise from a settled save with the candidate's revision. When neither is found
  // it stays empty.
  std::optional<std::string> candidate;
  if (skill != nullptr && skill->lost_save &&
      skill->lost_save->conflict.conflict_id == conflict->conflict_id) {
    candidate = skill->lost_save->conflict.candidate_hash;
  } else {
    // Walks from the back of the settled writes and stops at the first match, so the entry nearest
    // the end wins.
    for (auto it = partition->follows.settled.rbegin(); it != partition->follows.settled.rend();
         ++it) {
      if (it->kind == Kind::Save &&
          contracts::group_write_revision_id(*it) == conflict->candidate_revision_id) {
        candidate = it->bundle_hash;
        break;
      }
    }
  }
  // The record is cleared only while it still shows this conflict. If another one has taken its
  // place, that conflict and its lost save stay.
  if (skill != nullptr && skill->conflict_id == conflict->conflict_id) {
    skill->conflict_id.reset();
    skill->lost_save.reset();
    // The folder may still hold the discarded content, and this hash records which content that
    // is. The value was copied out earlier because the lost save it may come from has just been
    // dropped. With no candidate found, an older hash is cleared.
    skill->replaceable_hash = candidate;
    if (skill->status != GroupSkillStatus::Retired) {
      skill->status = GroupSkillStatus::Installed;
      skill->failure_code.reset();
      skill->failure_detail.reset();
    }
  }
  if (const auto group = partition->follows.groups.find(write.group_id);
      group != partition->follows.groups.end()) {
    group->second.hinted = true;
  }
  return StepAnswer{};
}

Result<StepAnswer, SyncError> delete_check(SyncContext& context, const contracts::GroupWrite& write,
                                           std::string_view body) {
  auto head = contracts::group_head_from_json(body);
  const std::optional<std::int64_t> base = expected_base_version(write);
  // The deleted head must follow directly on the version the write expected: a delete on base 7
  // answers with version 8. An unreadable base version refuses the answer.
  if (!head || !contracts::group_head_check(*head) || write.skill_id != head->skill_id ||
      head->state != "deleted" || !base || head->version != *base + 1) {
    return unexpected(SyncError::protocol(texts::unexpected_answer(
        texts::kWhatDeletedHead, contracts::follow_operation_kind_text(write.kind))));
  }
  if (contracts::GroupSkill* skill = group_skill_find(context, write.group_id, write.skill_id)) {
    // The skill is kept as a retired record with the reason instead of being erased, and a version
    // still waiting to be applied is dropped so that it does not return.
    skill->status = GroupSkillStatus::Retired;
    skill->failure_code = std::string(texts::kDeletedFromGroup);
    skill->failure_detail.reset();
    skill->pending_apply.reset();
  }
  // Runs after the skill was retired, so the placements are worked out from the new status.
  group_placements_apply(context, write.group_id);
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  if (const auto group = partition->follows.groups.find(write.group_id);
      group != partition->follows.groups.end()) {
    group->second.hinted = true;
  }
  return StepAnswer{};
}

// The new group skill a move or copy made: version 1 of the body's skill at the body's revision,
// with the source's content under the body's name, and no base.
bool transfer_head_fits(const contracts::GroupWrite& write, const contracts::GroupHead& head,
                        const contracts::GroupRevision& revision) {
  const json::Value* revision_id = send_body_member(write, "revisionId");
  const json::Value* name = send_body_member(write, "installName");
  const json::Value* source = send_body_member(write, "source");
  const json::Value* hash =
      source != nullptr && source->is_object() ? source->find("bundleHash") : nullptr;
  // The order of the conditions matters: each pointer is tested before it is read. The content is
  // tied through the source's bundleHash, which must be the new head's hash, so a group skill made
  // from another version of the source fails.
  return contracts::group_head_check(head) &&
         contracts::group_revision_check(revision, write.skill_id.value_or("")) &&
         write.skill_id == head.skill_id && head.state == "active" && head.version == 1 &&
         revision_id != nullptr && revision_id->is_string() &&
         revision_id->as_string() == head.current_revision_id &&
         revision.revision_id == head.current_revision_id && revision.state == "accepted" &&
         !revision.base_revision_id && hash != nullptr && hash->is_string() &&
         hash->as_string() == head.bundle_hash && name != nullptr && name->is_string() &&
         name->as_string() == head.install_name;
}

// The transfer names exactly what the move asked for.
bool transfer_record_fits(const contracts::GroupWrite& write,
                          const contracts::SkillTransfer& transfer) {
  // Reads a member as text only when it is there and is a string, giving none otherwise, so that
  // the comparisons below need no tests of their own.
  const auto text = [&](const json::Value* value) -> std::optional<std::string> {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
  };
  const json::Value* source = send_body_member(write, "source");
  // The transfer is checked on its own terms before it is compared, and a body without a source
  // object has nothing to compare it with.
  if (source == nullptr || !source->is_object() || !contracts::skill_transfer_check(transfer)) {
    return false;
  }
  const json::Value* version = source->find("version");
  const auto number = version != nullptr ? version->as_i64() : std::nullopt;
  // Both ends must match: the group, skill and revision made there, and the source skill at its
  // exact revision, version and hash. Otherwise a transfer of another move would be recorded as
  // this one's.
  return transfer.group_id == write.group_id && write.skill_id == transfer.group_skill_id &&
         text(send_body_member(write, "revisionId")) == transfer.group_revision_id &&
         text(source->find("skillId")) == transfer.source_skill_id &&
         text(source->find("revisionId")) == transfer.source_revision_id &&
         number == transfer.source_version &&
         text(source->find("bundleHash")) == transfer.bundle_hash &&
         text(send_body_member(write, "installName")) == transfer.install_name;
}

Result<StepAnswer, SyncError> transfer_answer_check(SyncContext& context,
                                                    const contracts::GroupWrite& write,
                                                    std::string_view body) {
  const std::string_view kind = contracts::follow_operation_kind_text(write.kind);
  // A copy leaves the source where it is, so its answer has no transfer to check or record; only
  // the new group skill counts.
  if (write.kind == Kind::Copy) {
    auto accepted = contracts::group_accepted_from_json(body);
    if (!accepted || !transfer_head_fits(write, accepted->head, accepted->revision)) {
      return unexpected(
          SyncError::protocol(texts::unexpected_answer(texts::kWhatNewGroupSkill, kind)));
    }
  } else {
    auto moved = contracts::group_move_result_from_json(body);
    if (!moved || !transfer_head_fits(write, moved->head, moved->revision)) {
      return unexpected(
          SyncError::protocol(texts::unexpected_answer(texts::kWhatNewGroupSkill, kind)));
    }
    if (!transfer_record_fits(write, moved->transfer)) {
      return unexpected(SyncError::protocol(texts::unexpected_answer(texts::kWhatTransfer, kind)));
    }
    // A full transfer map does not fail the move, which the service has already made. The write
    // completes and the limit is noted as the transfer failure.
    if (!transfer_record(context, moved->transfer)) {
      KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
      partition->follows.transfer_failure = std::string(texts::kTransferLimit);
    }
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // The mark is set for a move and a copy alike; a group that is no longer in the follow state is
  // simply passed over.
  if (const auto group = partition->follows.groups.find(write.group_id);
      group != partition->follows.groups.end()) {
    group->second.hinted = true;
  }
  return StepAnswer{};
}

// The follow record the service answered a follow change with, kept whole on the group: the next
// change of the follow expects this record's version.
Result<StepAnswer, SyncError> follow_answer_check(SyncContext& context,
                                                  const contracts::GroupWrite& write,
                                                  std::string_view body) {
  auto record = contracts::follow_record_from_json(body);
  if (!record) return unexpected(SyncError::protocol(record.error().display()));
  // The check is given the write's group, so the record is held against the group this change was
  // for before it is stored on it.
  if (auto checked = contracts::follow_record_check(*record, write.group_id); !checked) {
    return unexpected(SyncError::protocol(std::move(checked).error()));
  }
  auto& groups = context.partition->follows.groups;
  auto found = groups.find(write.group_id);
  if (found == groups.end()) {
    // At the cap the write completes with no group made for it.
    if (groups.size() >= kFollowedGroupsLimit) return StepAnswer{};
    found = groups.emplace(write.group_id, contracts::followed_group_new(write.group_id)).first;
  }
  contracts::FollowedGroup& group = found->second;
  // Taken for a follow and an unfollow alike, since either one makes a new record version that the
  // next change has to name.
  group.record_version = record->version;
  if (record->status == "following") {
    // A new follow generation places the group again from its first head.
    if (!group.grant || group.grant->generation != record->generation) {
      // A grant of generation 2 answered with generation 3 clears both marks; an answer with
      // generation 3 again keeps them, so repeating the answer does not start the placing over.
      group.applied_generation.reset();
      group.applied_sequence.reset();
    }
    group.grant = contracts::FollowGrant{record->version, record->generation, record->followed_at};
    group.ended_reason.reset();
  } else {
    // Any status other than "following" ends the grant and keeps the record's reason, whichever of
    // the two writes was answered.
    group.grant.reset();
    group.ended_reason = record->reason;
  }
  return StepAnswer{};
}

// Sends the answer to the check of its kind and, for a save, of its step. The checks change
// records in memory only; step_complete then commits those changes together with the receipt, so
// it must follow every success.
Result<StepAnswer, SyncError> answer_check(SyncContext& context, const contracts::GroupWrite& write,
                                           const contracts::Bundle* bundle, std::string_view body) {
  // The index of the last step. The test for no keys keeps the unsigned subtraction from wrapping
  // round to a huge number.
  const std::uint64_t last = write.keys.empty() ? 0 : write.keys.size() - 1;
  switch (write.kind) {
    case Kind::Save: {
      // The first answer of a save decides its length: "upload" goes on to the files, while
      // "unchanged" ends the save at once. Any other outcome is a protocol failure.
      if (write.step == 0) {
        auto value = json::value_from_json(body);
        const json::Value* outcome = value && value->is_object() ? value->find("outcome") : nullptr;
        if (outcome == nullptr || !outcome->is_string()) {
          return unexpected_answer(texts::kWhatSaveOutcome, write);
        }
        if (outcome->as_string() == "upload") {
          const json::Value* member = value->find("upload");
          auto upload = member != nullptr ? contracts::upload_from_value(*member)
                                          : contracts::upload_from_json("");
          if (!upload) return unexpected_answer(texts::kWhatUpload, write);
          return upload_answer_check(write, bundle, *upload, 1);
        }
        // The group already holds this content, so the write completes from step 0 with no file
        // sent. The head is held to the skill and the hash, not to a version one above the base,
        // because no new version was made.
        if (outcome->as_string() == "unchanged") {
          const json::Value* member = value->find("head");
          auto head = member != nullptr ? contracts::group_head_from_value(*member)
                                        : contracts::group_head_from_json("");
          if (!head || !contracts::group_head_check(*head) || write.skill_id != head->skill_id ||
              write.bundle_hash != head->bundle_hash) {
            return unexpected_answer(texts::kWhatUnchangedHead, write);
          }
          group_head_accepted(context, write, *head);
          group_save_accepted(context, write, bundle);
          return StepAnswer{};
        }
        return unexpected_answer(texts::kWhatSaveOutcome, write);
      }
      // A file step is answered with the upload, and the steps still open begin after it: the
      // answer to step 2 is checked from step 3 on.
      if (write.step < last) {
        auto upload = contracts::upload_from_json(body);
        if (!upload) return unexpected_answer(texts::kWhatUpload, write);
        return upload_answer_check(write, bundle, *upload, write.step + 1);
      }
      return accepted_check(context, write, bundle, body);
    }
    case Kind::Restore:
    case Kind::Resolve:
      return accepted_check(context, write, bundle, body);
    case Kind::Discard:
      return discard_check(context, write, body);
    case Kind::Delete:
      return delete_check(context, write, body);
    case Kind::Move:
    case Kind::Copy:
      return transfer_answer_check(context, write, body);
    case Kind::Follow:
    case Kind::Unfollow:
      return follow_answer_check(context, write, body);
  }
  // Reached only by a kind value outside the cases above; each case returns on its own.
  return unexpected_answer(texts::kWhatTransfer, write);
}

// The refused save's skill record, with the text the code gives.
void refused_save_mark(SyncContext& context, const contracts::GroupWrite& write,
                       std::string_view code) {
  contracts::GroupSkill* skill = group_skill_find(context, write.group_id, write.skill_id);
  if (skill == nullptr) return;
  // The texts and the kept hash below are set even on a retired skill; only its status is left
  // alone.
  if (skill->status != GroupSkillStatus::Retired) skill->status = GroupSkillStatus::NeedsAttention;
  skill->failure_code = std::string(code);
  skill->failure_detail = std::string(texts::refusal_text(code));
  // Names the snapshot of the refused content, so the record still leads to what the person wanted
  // to save.
  skill->kept_hash = write.bundle_hash;
}

// Either end makes the send loop leave this write and go on with the next. Settled has taken it
// out of the queue; Blocked leaves it queued, and later turns pass it over.
enum class RefusalEnd : std::uint8_t { Settled, Blocked };

// A refusal no retry changes: a save's conflict keeps the candidate; every other refusal settles
// the write with its code. Both keep the refusal as the step's receipt.
Result<RefusalEnd, SyncError> refusal_handle(SyncContext& context,
                                             const contracts::GroupWrite& write,
                                             const contracts::Bundle* bundle,
                                             const contracts::RemoteError& refusal,
                                             std::uint64_t noted) {
  const std::string& code = refusal.code;
  // The finalize step: with five keys this is step 4. Only there does a conflict refusal mean that
  // the service holds a complete candidate.
  const bool last_save_step = write.kind == Kind::Save && write.step + 1 == write.keys.size();
  if (last_save_step && (code == "revision_conflict" || code == "skill_deleted")) {
    const json::Value* conflict_value =
        refusal.details.is_object() ? refusal.details.find("conflictId") : nullptr;
    const json::Value* candidate_value =
        refusal.details.is_object() ? refusal.details.find("candidateRevisionId") : nullptr;
    std::optional<std::string> conflict_id;
    // Only a UUID is accepted, since a later discard puts this id into a request path.
    if (conflict_value != nullptr && conflict_value->is_string() &&
        contracts::is_uuid(conflict_value->as_string())) {
      conflict_id = std::string(conflict_value->as_string());
    }
    std::optional<std::string> candidate;
    if (candidate_value != nullptr && candidate_value->is_string()) {
      candidate = std::string(candidate_value->as_string());
    }
    // The refusal must name this save's own revision as the candidate. Returning here records
    // nothing, so the write stays queued and uncertain, and the next run asks for its receipt.
    if (!conflict_id || candidate != contracts::group_write_revision_id(write)) {
      return unexpected(SyncError::protocol(std::string(texts::kConflictWithoutCandidate)));
    }
    // The candidate is this save's own upload: its files are the write's bundle, read here
    // rather than asked of the service again; only the manifest comes from the group.
    auto downloaded = group_revision_bundle_fetch(context, write.group_id, *write.skill_id,
                                                  *candidate, write.bundle_hash, bundle);
    // The fetch may have taken long enough for the run to be stopped meanwhile. This is tested
    // before its result is used, so a stopped run changes no record.
    if (context.generation->load() != noted) return unexpected(SyncError::paused());
    if (!downloaded) {
      const contracts::RemoteError* remote = downloaded.error().remote_error();
      // With these three answers the group will not show the candidate, so asking again would not
      // help and the write waits for the person. Other failures end the run and leave the write to
      // be tried again.
      if (remote != nullptr && (remote->code == "not_found" || remote->code == "forbidden" ||
                                remote->code == "revision_expired")) {
        KESTROM_TRY(group_write_block(context, write, texts::kConflictVerification));
        return RefusalEnd::Blocked;
      }
      return unexpected(std::move(downloaded).error());
    }
    // The snapshot is stored before the skill record names its hash. If storing fails, the refusal
    // is not recorded and nothing points at content that is not there.
    if (auto stored = snapshot_store(context.engine, *downloaded); !stored) {
      return as_sync_failure(std::move(stored));
    }
    if (contracts::GroupSkill* skill = group_skill_find(context, write.group_id, write.skill_id)) {
      // A revision conflict can still be merged or discarded, so the save is kept as the lost
      // save, built from the record's base and local hash, which this refusal has not changed. For
      // a deleted skill an earlier lost save is dropped.
      if (code == "revision_conflict") {
        skill->lost_save = lost_save_from_refusal(write, *skill, conflict_id);
      } else {
        skill->lost_save.reset();
      }
      if (skill->status != GroupSkillStatus::Retired) {
        skill->status = GroupSkillStatus::NeedsAttention;
      }
      skill->failure_code = code;
      skill->failure_detail = std::string(texts::kBothVersionsKept);
      skill->conflict_id = conflict_id;
      skill->kept_hash = write.bundle_hash;
    }
  } else if (!group_write_is_automatic_discard(write) && write.skill_id &&
             write.kind == Kind::Save) {
    // Reached by any other refused save, including the conflict codes on an earlier step. A
    // refused write of another kind leaves the skill record alone and only settles with its code.
    refused_save_mark(context, write, code);
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::StoredResponse kept;
  // A refusal is kept with status 0 and the error as its body, whereas step_complete keeps the
  // status the service answered with.
  kept.status = 0;
  kept.body.bytes = remote_error_to_json(refusal).value_or("");
  partition->follows.receipts.insert_or_assign(write.keys.at(write.step), std::move(kept));
  // This call commits, so the receipt, the marks on the skill and the settling reach the disk
  // together. The changes above are in memory until then.
  KESTROM_TRY(group_write_settle(context, write.id,
                                 group_write_is_automatic_discard(write)
                                     ? texts::kAutomaticDiscardRefused
                                     : std::string_view(code)));
  return RefusalEnd::Settled;
}

// Send covers two cases: the service never got the request, or it has a stored answer for it. In
// both the same request goes out under the same key, and the answer takes the normal path.
enum class ReceiptVerdict : std::uint8_t { Send, Blocked };

Result<ReceiptVerdict, SyncError> receipt_verdict(SyncContext& context,
                                                  const contracts::GroupWrite& write,
                                                  const HostedRequest& request,
                                                  std::uint64_t noted) {
  if (!context.identity) return unexpected(SyncError::account_required());
  const contracts::Account account = *context.identity;
  auto receipt = operation_receipt_fetch(context, "/operations/" + *request.idempotency_key);
  // Tested before the receipt is looked at, so neither a receipt nor a failure that arrives after
  // a stop can block the write.
  if (context.generation->load() != noted) return unexpected(SyncError::paused());
  if (!receipt) {
    const contracts::RemoteError* remote = receipt.error().remote_error();
    // The service never saw the request.
    if (remote != nullptr && remote->code == "not_found") return ReceiptVerdict::Send;
    // No receipt could be read, which says nothing about whether the request arrived. The write
    // stays uncertain and the question is asked again on a later run.
    return unexpected(std::move(receipt).error());
  }
  const std::vector<std::string> paths =
      group_write_receipt_paths(write, request.path, account.account_id, account.device_id);
  // The key, the method and the path must all match. The key alone is not enough: a receipt of
  // another request under it would otherwise be taken for this step's answer.
  const bool this_step = receipt->operation_id == *request.idempotency_key &&
                         receipt->method == request.method &&
                         std::ranges::find(paths, receipt->path) != paths.end();
  if (this_step && receipt->response_available) return ReceiptVerdict::Send;
  KESTROM_TRY(group_write_block(context, write, texts::kReceiptRequiresReview));
  return ReceiptVerdict::Blocked;
}

// Records the accepted step: its receipt, and the next step or the settling; commits.
Result<void, SyncError> step_complete(SyncContext& context, const contracts::GroupWrite& write,
                                      const HostedResponse& answer, const StepAnswer& next) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::FollowState& follows = partition->follows;
  contracts::StoredResponse kept;
  kept.status = answer.status;
  kept.body.bytes = answer.body;
  // Stored under the key of the step just answered, before the write moves on, because the write's
  // step no longer names that key afterwards.
  follows.receipts.insert_or_assign(write.keys.at(write.step), std::move(kept));
  contracts::GroupWrite* queued = queued_find(context, write.id);
  // With five keys a next step of 3 moves the write on, while none, or 5 and above, completes it.
  // A write that has left the queue meanwhile gets only its receipt.
  if (queued != nullptr && next.next_step && *next.next_step < queued->keys.size()) {
    queued->step = *next.next_step;
    // The next step has not been sent, so it starts without asking for a receipt. Leaving the mark
    // set would cost an extra request each time.
    queued->uncertain = false;
  } else if (queued != nullptr) {
    contracts::GroupWrite done = std::move(*queued);
    // The write is moved out first and its place computed from the pointer before the erase; after
    // it the pointer is no longer valid and only done is used.
    follows.queue.erase(follows.queue.begin() + (queued - follows.queue.data()));
    done.uncertain = false;
    done.outcome = std::string(texts::kOutcomeCompleted);
    // Only the completing step's answer stays: it is what a repeated key is answered with.
    for (std::size_t i = 0; i < done.keys.size(); ++i) {
      if (i != write.step) follows.receipts.erase(done.keys[i]);
    }
    contracts::follow_settled_push(follows, std::move(done));
  }
  // Runs last, when the write already stands among the settled ones, so the receipts are pruned
  // against the state that is about to be committed.
  core::follow_receipts_prune(follows);
  return sync_commit(context);
}

}  // namespace

// Finds the discard a person asked for: automatic ones are passed over even when they name the
// same conflict. A blocked discard is still found, since it has not left the queue. The first
// match gives its id.
std::optional<std::string> queued_discard_find(const SyncContext& context,
                                               std::string_view skill_id,
                                               std::string_view conflict_id) {
  if (!context.partition) return std::nullopt;
  for (const contracts::GroupWrite& write : context.partition->follows.queue) {
    if (write.kind != Kind::Discard || group_write_is_automatic_discard(write) ||
        write.skill_id != skill_id) {
      continue;
    }
    const json::Value* conflict = write.body.find("conflictId");
    if (conflict != nullptr && conflict->is_string() && conflict->as_string() == conflict_id) {
      return write.id;
    }
  }
  return std::nullopt;
}

Result<void, SyncError> group_write_settle(SyncContext& context, std::string_view id,
                                           std::string_view outcome) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::FollowState& follows = partition->follows;
  auto taken = contracts::follow_queue_take_settling(follows, id);
  // A write that can no longer be taken from the queue counts as settled already: the call
  // succeeds and commits nothing.
  if (!taken) return {};
  contracts::GroupWrite write = std::move(*taken);
  write.outcome = std::string(outcome);
  contracts::follow_settled_push(follows, std::move(write));
  return sync_commit(context);
}

// Stops a write that only the person can decide on. It stays in the queue with its step and its
// uncertain mark, so nothing about what was sent is lost, and the skill shows why it waits.
Result<void, SyncError> group_write_block(SyncContext& context, const contracts::GroupWrite& write,
                                          std::string_view code) {
  // Nobody is asked about an automatic discard, so it is settled as unconfirmed instead of waiting
  // in the queue for an answer.
  if (group_write_is_automatic_discard(write)) {
    return group_write_settle(context, write.id, texts::kAutomaticDiscardUnconfirmed);
  }
  contracts::GroupWrite* queued = queued_find(context, write.id);
  if (queued == nullptr) return {};
  queued->blocked = std::string(code);
  if (contracts::GroupSkill* skill = group_skill_find(context, write.group_id, write.skill_id)) {
    if (skill->status != GroupSkillStatus::Retired) {
      skill->status = GroupSkillStatus::NeedsAttention;
    }
    skill->failure_code = std::string(code);
    // The hint carries the write's id, which leads the person from the skill to the queued write
    // behind it.
    skill->failure_detail = texts::retain_hint(write.id);
    skill->kept_hash = write.bundle_hash;
  }
  return sync_commit(context);
}

Result<void, SyncError> group_write_send(SyncContext& context, std::string_view group_id,
                                         std::span<const contracts::FollowOperationKind> kinds,
                                         const GroupWriteAccept& accept) {
  // The count is noted once for the whole call and compared again after each wait for the service.
  // A change means that the run was stopped, and the call ends as paused before it applies what
  // came back.
  const std::uint64_t noted = context.generation->load();
  const auto generation_check = [&]() -> Result<void, SyncError> {
    if (context.generation->load() != noted) return unexpected(SyncError::paused());
    return {};
  };
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  // Read only: a call with nothing to send leaves the document's count of changes as it was.
  KESTROM_TRY_ASSIGN(const contracts::Partition* partition, loaded_partition_read(context));

  // The exclusions are read only when a write of these kinds could be held back by them: a
  // queue with none reads no row.
  GroupExclusions exclusions;
  // Both conditions must hold for the same write: it can be held back by exclusions, and its kind
  // is among those asked for.
  if (std::ranges::any_of(partition->follows.queue, [&](const contracts::GroupWrite& write) {
        return group_write_exclusions_apply(write) &&
               std::find(kinds.begin(), kinds.end(), write.kind) != kinds.end();
      })) {
    auto read = sync_exclusions_read(context, context.issuer, account.account_id);
    if (!read) return as_sync_failure(std::move(read));
    exclusions = std::move(*read);
  }
  // Taken before sending: writes the sending itself queues wait for the next call.
  const std::vector<std::string> selected =
      group_writes_select(partition->follows, exclusions, group_id, kinds, accept);

  // Counts the requests of the whole call, not of one write, so a save with many files uses up the
  // budget of those behind it.
  std::size_t steps = 0;
  for (const std::string& id : selected) {
    const contracts::GroupWrite* first = queued_find(context, id);
    // The ids were taken at the start, and handling an earlier write may have removed this one
    // from the queue since.
    if (first == nullptr) continue;
    std::optional<contracts::Bundle> bundle;
    // Loaded once and used for all steps of the write, so each file step sends from the same
    // content that the first step announced.
    if (first->bundle_hash) {
      KESTROM_TRY_ASSIGN(bundle, snapshot_manifest_load(context, *first->bundle_hash));
    }
    const contracts::Bundle* content = bundle ? &*bundle : nullptr;
    // One turn sends one step. step_complete has by then moved the step on or taken the write out
    // of the queue, so each turn looks it up anew and ends when it is gone or blocked.
    while (true) {
      const contracts::GroupWrite* queued = queued_find(context, id);
      if (queued == nullptr || queued->blocked) break;
      // A copy, because handling the answer can add to the queue or erase from it while the write
      // is still being read.
      const contracts::GroupWrite write = *queued;
      // The steps already answered are committed, so the next call continues at the step where
      // this one stopped.
      if (++steps > kGroupWriteStepBudget) {
        return unexpected(SyncError::unavailable(std::string(texts::kWriteBudget)));
      }
      KESTROM_TRY(generation_check());
      // Built before the write is marked: a write that cannot make its request fails here and is
      // not left uncertain about something never sent.
      KESTROM_TRY_ASSIGN(const HostedRequest request, group_write_request(write, content));
      // Tested on the copy, which still shows the mark as the last run left it. After the marking
      // below every write would look uncertain.
      if (write.uncertain) {
        KESTROM_TRY_ASSIGN(const ReceiptVerdict verdict,
                           receipt_verdict(context, write, request, noted));
        if (verdict == ReceiptVerdict::Blocked) break;
      }
      // On disk before the request leaves: a run that dies meanwhile finds it uncertain.
      if (contracts::GroupWrite* marked = queued_find(context, id)) marked->uncertain = true;
      // If the commit fails, the request is not sent, so the disk never lags behind what the
      // service may have seen.
      KESTROM_TRY(sync_commit(context));
      auto answer = service_send(context, request, ErrorEnvelopes::Refuse);
      if (!answer) {
        const contracts::RemoteError* refusal = answer.error().remote_error();
        // No refusal from the service, for example a lost connection: the request may or may not
        // have arrived. The write keeps its mark and the receipt decides on a later run.
        if (answer.error().kind() != SyncError::Kind::Remote || refusal == nullptr) {
          return unexpected(std::move(answer).error());
        }
        KESTROM_TRY(generation_check());
        // A refusal that may pass with time must not settle the write. It ends the call, and the
        // write stays queued with its key.
        if (sync_run_error_is_retryable(true, false, answer.error())) {
          return unexpected(std::move(answer).error());
        }
        KESTROM_TRY(refusal_handle(context, write, content, *refusal, noted));
        // The refusal is recorded and this write is finished or blocked; the remaining ones are
        // still sent.
        break;
      }
      // If the run was stopped while the request was out, the answer is dropped here. Nothing is
      // lost: the write is uncertain on disk, and the same key brings the answer again.
      KESTROM_TRY(generation_check());
      KESTROM_TRY_ASSIGN(const StepAnswer next,
                         answer_check(context, write, content, answer->body));
      KESTROM_TRY(step_complete(context, write, *answer, next));
    }
  }
  return {};
}

}  // namespace kestrom::core
