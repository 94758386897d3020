// The sync steps' item predicates, error converters and failure constructors.
#include "sync/failures.hpp"

#include <algorithm>
#include <array>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/contracts/validators.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace json = contracts::json;
using contracts::OperationKind;
using contracts::SkillStatus;

namespace {

// Searches the enum's JSON variant table, so error texts use the same spelling as the JSON. A
// value that is not in the table gives an empty view, which leaves the kind blank in the message
// instead of failing.
template <typename E>
std::string_view enum_text(E value) {
  for (const auto& variant : json::Enum<E>::variants) {
    if (variant.value == value) return variant.text;
  }
  return {};
}

// An operation that names no skill matches none, not even an empty skill_id; the has-value test
// also guards the dereference.
bool names_skill(const std::optional<std::string>& named, std::string_view skill_id) {
  return named && *named == skill_id;
}

// A null set means that nothing is left out, so callers without such a set pass nullptr.
bool left_out(const SkillIdSet* set, const std::string& skill_id) {
  return set != nullptr && set->contains(skill_id);
}

// An automatic content change held for sensitive content that no step has touched yet.
bool untouched_sensitive_hold(const contracts::PendingOperation& operation) {
  // All five conditions must hold: once the operation is past step 0 or its result is uncertain,
  // it counts as ordinary work even if the blocked text is still there.
  return operation.kind == OperationKind::Content && operation.automatic &&
         operation.blocked == texts::kHoldSensitiveContent && operation.step == 0 &&
         !operation.uncertain;
}

// Returns a reference to avoid copying the member. The null is static so that the reference stays
// valid after the return; a found member lives inside the object and must not outlive it.
const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* member = object.find(key);
  return member ? *member : kNull;
}

}  // namespace

// One bad item fails the whole page: a conflict of another skill, or an id that is not a UUID. An
// empty page passes.
bool conflict_page_items_valid(std::span<const contracts::Conflict> conflicts,
                               std::string_view skill_id) {
  return std::all_of(conflicts.begin(), conflicts.end(), [&](const contracts::Conflict& c) {
    return c.skill_id == skill_id && contracts::is_uuid(c.conflict_id) &&
           contracts::is_uuid(c.candidate_revision_id);
  });
}

// Tests presence only: a key holding null or a value of the wrong type still passes, so readers of
// these fields must check the types themselves.
bool group_record_has_keys(const json::Value& group) {
  static constexpr std::array kKeys = {"groupId",    "version",          "name",     "description",
                                       "visibility", "ownerAttribution", "createdAt"};
  return std::all_of(kKeys.begin(), kKeys.end(),
                     [&](std::string_view key) { return group.find(key) != nullptr; });
}

// Compares these six fields and ignores the rest. A key missing on one side and null on the other
// counts as unchanged, because member_or_null reads both as null.
bool publication_fields_unchanged(const json::Value& a, const json::Value& b) {
  static constexpr std::array kKeys = {"skillId", "revisionId", "title",
                                       "summary", "license",    "sourceCredit"};
  return std::all_of(kKeys.begin(), kKeys.end(), [&](std::string_view key) {
    return member_or_null(a, key) == member_or_null(b, key);
  });
}

// Takes the body by value so that valid text is moved into the result, not copied. Invalid UTF-8
// gives nullopt; an empty body is valid and comes back as an empty string.
std::optional<std::string> response_text(std::string body) {
  if (!contracts::is_valid_utf8(body)) return std::nullopt;
  return body;
}

// Anything malformed reads as not uncertain: a value that is not an array, an entry that is not an
// object, or a flag that is not a boolean. The is_bool test must come before as_bool.
bool any_uncertain_entry(const json::Value& array) {
  if (!array.is_array()) return false;
  return std::any_of(array.as_array().begin(), array.as_array().end(), [](const json::Value& v) {
    const json::Value* uncertain = v.is_object() ? v.find(texts::kUncertainKey) : nullptr;
    return uncertain != nullptr && uncertain->is_bool() && uncertain->as_bool();
  });
}

std::string_view outcome_text_fallback() { return texts::kOutcomeUnknown; }

// True at the first mapping that still needs work. For example, a disabled Conflict mapping with
// no local binding is passed over, but the same mapping with a binding returns true.
bool mapping_counts_as_pending(const std::map<std::string, contracts::SkillState>& mappings,
                               const SkillIdSet* left_out_set) {
  for (const auto& [skill_id, mapping] : mappings) {
    // The set holds cloud ids, so the lookup uses cloud_id and not the map's key.
    if (left_out(left_out_set, mapping.cloud_id)) continue;
    // There is no default case: a status added to the enum but not here would match nothing and so
    // never count as pending.
    switch (mapping.status) {
      case SkillStatus::Installed:
      case SkillStatus::Available:
        // These two are settled states, so only a recorded failure makes them pending.
        if (mapping.failure_code) return true;
        break;
      case SkillStatus::Stopped:
      case SkillStatus::CloudDeleted:
        break;
      case SkillStatus::Pending:
      case SkillStatus::RemovedLocally:
      case SkillStatus::Conflict:
      case SkillStatus::Failed:
      case SkillStatus::RecoveryRequired:
        // A mapping that is neither enabled nor bound to a folder has nothing left to do here,
        // whatever its status.
        if (mapping.enabled || mapping.local) return true;
        break;
    }
  }
  return false;
}

// Narrower than mapping_counts_as_pending: the mapping must be enabled, so a disabled one in
// conflict that still has a local binding is pending there but not in conflict here.
bool mapping_in_conflict(const std::map<std::string, contracts::SkillState>& mappings,
                         const SkillIdSet* left_out_set) {
  return std::any_of(mappings.begin(), mappings.end(), [&](const auto& entry) {
    const contracts::SkillState& mapping = entry.second;
    return mapping.enabled && !left_out(left_out_set, mapping.cloud_id) &&
           mapping.status == SkillStatus::Conflict;
  });
}

// Counts blocked operations and untouched sensitive holds too; queue_has_other_op_for is the one
// that passes over those holds.
bool queue_has_op_for(std::span<const contracts::PendingOperation> queue,
                      std::string_view skill_id) {
  return std::any_of(queue.begin(), queue.end(),
                     [&](const auto& op) { return names_skill(op.skill_id, skill_id); });
}

bool queue_has_uncertain_op_for(std::span<const contracts::PendingOperation> queue,
                                std::string_view skill_id) {
  return std::any_of(queue.begin(), queue.end(), [&](const auto& op) {
    return names_skill(op.skill_id, skill_id) && op.uncertain;
  });
}

// Judges by the presence of a bundle hash alone; the step and the uncertain flag are not looked
// at.
bool retained_has_uploaded_op_for(std::span<const contracts::PendingOperation> retained,
                                  std::string_view skill_id) {
  return std::any_of(retained.begin(), retained.end(), [&](const auto& op) {
    return names_skill(op.skill_id, skill_id) && op.bundle_hash.has_value();
  });
}

// With a queue holding just an untouched sensitive hold for the skill this is false while
// queue_has_op_for is true. A second operation for the skill, or a hold that has reached step 1,
// makes both true.
bool queue_has_other_op_for(std::span<const contracts::PendingOperation> queue,
                            std::string_view skill_id) {
  return std::any_of(queue.begin(), queue.end(), [&](const auto& op) {
    return names_skill(op.skill_id, skill_id) && !untouched_sensitive_hold(op);
  });
}

// Returns the first matching hold in queue order, or null. The pointer refers to the queue's own
// element, so it must not be used after the queue is changed.
const contracts::PendingOperation* sensitive_hold_find(
    std::span<const contracts::PendingOperation> queue, std::string_view skill_id,
    std::string_view bundle_hash, const contracts::Metadata& reviewed,
    const contracts::Metadata& current) {
  // A review stands only for the metadata it was made on: any difference since then means no hold
  // is matched, even if the bundle hash is the same.
  if (!(reviewed == current)) return nullptr;
  for (const contracts::PendingOperation& op : queue) {
    // An operation without a bundle hash never matches, since an empty optional is unequal to
    // every value.
    if (names_skill(op.skill_id, skill_id) && untouched_sensitive_hold(op) &&
        op.bundle_hash == bundle_hash) {
      return &op;
    }
  }
  return nullptr;
}

// Compares the recorded texts exactly, without normalizing paths: two spellings of one folder
// count as different, so callers must pass the root in its recorded form.
bool mapping_bound_to_folder(const std::map<std::string, contracts::SkillState>& mappings,
                             std::string_view root, std::string_view name) {
  // The name first: the mappings of one library share its root, so the roots' texts are equal
  // to their last byte where the names differ at once.
  return std::any_of(mappings.begin(), mappings.end(), [&](const auto& entry) {
    const auto& local = entry.second.local;
    return local && local->name == name && local->root == root;
  });
}

// Looks at neither status nor enabled: a stopped or disabled mapping that keeps its binding still
// claims the local id.
bool mapping_bound_to_local_id(const std::map<std::string, contracts::SkillState>& mappings,
                               std::string_view local_id) {
  return std::any_of(mappings.begin(), mappings.end(), [&](const auto& entry) {
    return entry.second.local && entry.second.local->local_id == local_id;
  });
}

// True when the mapping stands at the operation's base revision and its local content is the
// operation's bundle. The separate local_hash test is needed because two empty optionals compare
// equal, so without it an operation with no bundle would match a mapping with no hash.
bool mapping_matches_op_base(const contracts::PendingOperation& operation,
                             const contracts::SkillState& mapping) {
  return mapping.installed_revision_id == operation.base.revision_id && mapping.local_hash &&
         mapping.local_hash == operation.bundle_hash;
}

// The digest is computed anew from the manifest on each call, and the texts are compared exactly,
// so a difference in letter case counts.
bool manifest_hash_differs(const contracts::ValidatedManifest& manifest, std::string_view hash) {
  return contracts::manifest_digest(manifest) != hash;
}

// Together with receive_issue_other_for this splits the issues of one revision: each satisfies
// exactly one of the two, and issues of other revisions satisfy neither.
bool receive_issue_name_in_use_for(const contracts::ReceiveIssue& issue,
                                   std::string_view revision_id) {
  return issue.code == texts::kIssueNameInUse && issue.revision_id == revision_id;
}

bool receive_issue_other_for(const contracts::ReceiveIssue& issue, std::string_view revision_id) {
  return issue.code != texts::kIssueNameInUse && issue.revision_id == revision_id;
}

// Finds completed operations as well as open ones. The pointer is into hosted.operations and must
// be looked up again after that container changes.
const contracts::HostedOperation* hosted_operation_find(const contracts::HostedState& hosted,
                                                        std::string_view id) {
  const auto found = std::find_if(hosted.operations.begin(), hosted.operations.end(),
                                  [&](const auto& op) { return op.id == id; });
  return found == hosted.operations.end() ? nullptr : &*found;
}

const contracts::HostedOperation* hosted_operation_find_open(const contracts::HostedState& hosted,
                                                             std::string_view id) {
  // The completed test is part of the search, so a completed operation does not hide a later open
  // one with the same id.
  const auto found = std::find_if(hosted.operations.begin(), hosted.operations.end(),
                                  [&](const auto& op) { return op.id == id && !op.completed; });
  return found == hosted.operations.end() ? nullptr : &*found;
}

// A write stays unsettled until it has an outcome; what the outcome says does not matter here.
bool follow_queue_has_unsettled_write_for(const contracts::FollowState& follows,
                                          std::string_view skill_id) {
  return std::any_of(follows.queue.begin(), follows.queue.end(), [&](const auto& write) {
    return names_skill(write.skill_id, skill_id) && !write.outcome;
  });
}

bool follow_queue_has_manual_write_for(const contracts::FollowState& follows,
                                       std::string_view skill_id) {
  return std::any_of(follows.queue.begin(), follows.queue.end(), [&](const auto& write) {
    // A discard counts as automatic only if it supersedes something; one with an empty list is
    // manual, as is every other kind of write.
    const bool automatic_discard =
        write.kind == contracts::FollowOperationKind::Discard && !write.supersedes.empty();
    return names_skill(write.skill_id, skill_id) && !automatic_discard;
  });
}

// False covers two cases, a write that is not among the settled ones and one that settled with
// another outcome, so it does not prove that the write failed.
bool settled_write_completed(const contracts::FollowState& follows, std::string_view write_id) {
  return std::any_of(follows.settled.begin(), follows.settled.end(), [&](const auto& write) {
    return write.id == write_id && write.outcome == texts::kOutcomeCompleted;
  });
}

// With write_skill_in_set and the same set, splits the writes without loss and in order. For the
// set {a} and writes for a, no skill and b, this returns the last two and the other function
// returns the first.
std::vector<contracts::GroupWrite> write_skill_not_in_set(
    std::span<const contracts::GroupWrite> writes, const SkillIdSet& skills) {
  std::vector<contracts::GroupWrite> out;
  for (const auto& write : writes) {
    if (!write.skill_id || !skills.contains(*write.skill_id)) out.push_back(write);
  }
  return out;
}

std::vector<contracts::GroupWrite> write_skill_in_set(std::span<const contracts::GroupWrite> writes,
                                                      const SkillIdSet& skills) {
  std::vector<contracts::GroupWrite> out;
  for (const auto& write : writes) {
    if (write.skill_id && skills.contains(*write.skill_id)) out.push_back(write);
  }
  return out;
}

// The id alone is not enough: a group skill may carry the conflict id under another failure code,
// and then it does not count.
bool group_skill_in_revision_conflict(const contracts::GroupSkill& skill,
                                      std::string_view conflict_id) {
  return skill.conflict_id == conflict_id && skill.failure_code == texts::kCodeRevisionConflict;
}

bool failure_code_is_local_side(std::string_view code) {
  const auto& codes = texts::kLocalSideFailureCodes;
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Every kind of library error becomes RecoveryRequired; only the message survives, so callers that
// need the kind must test it first.
SyncError recovery_error_from_library(const LibraryError& error) {
  return SyncError::recovery_required(error.message());
}

// Only a refusal for an unsupported entry keeps its own error; all else becomes an invalid bundle.
// The local read_error in library_lookups.cpp makes the same split but takes its fallback text
// from display().
SyncError bundle_error_from_library(const LibraryError& error) {
  if (error.kind() == LibraryErrorKind::Refused && error.reason() == refusal::kUnsupportedEntry) {
    return SyncError::unsupported_entry(error.message());
  }
  return SyncError::invalid_bundle(core_error_text(error));
}

SyncError invalid_bundle_error(const contracts::BundleError& error) {
  return SyncError::invalid_bundle(contracts::bundle_error_message(error));
}

SyncError protocol_error_from_json(const json::ReadError& error) {
  return SyncError::protocol(error.display());
}

SyncError local_conflict_error(std::string text) {
  return SyncError::local_conflict(std::move(text));
}

SyncError entry_read_error(std::string_view path, const platform::PlatformError& error) {
  return SyncError::local_conflict(
      texts::entry_unreadable(path, platform::platform_error_message(error)));
}

// A base without a revision is written with an explicit null, so both keys are present in every
// case: no revision at version 0 gives {"revisionId":null,"version":0}.
json::Value expected_base_json(const contracts::Base& base) {
  json::Value object = json::Value::object();
  object.set("revisionId",
             base.revision_id ? json::Value::string(*base.revision_id) : json::Value());
  object.set("version", json::Value::integer(base.version));
  return object;
}

std::string failure_code_of(const SyncError& error) { return sync_error_code(error); }

SyncError receipt_unexpected_skill_error(const contracts::PendingOperation& operation) {
  return SyncError::protocol(
      texts::unexpected_for_step(texts::kWhatSkill, enum_text(operation.kind), operation.step));
}

// The caller says what was unexpected, whereas receipt_unexpected_skill_error fixes it to the
// skill.
SyncError group_write_unexpected_error(std::string_view what, const contracts::GroupWrite& write) {
  return SyncError::protocol(
      texts::unexpected_for_group_step(what, enum_text(write.kind), write.step));
}

SyncError device_page_error() {
  return SyncError::protocol(std::string(texts::kInvalidDevicePage));
}
SyncError response_not_text_error() { return SyncError::protocol(std::string(texts::kResponse)); }
// RecoveryRequired, unlike the two response errors above, which are protocol errors.
SyncError hosted_response_error() {
  return SyncError::recovery_required(std::string(texts::kHostedResponse));
}
// From here down all are local conflicts except group_library_home_missing_error, so code that
// looks only at the kind of error cannot tell them apart; the text is what differs.
SyncError entry_without_skill_md_error() {
  return SyncError::local_conflict(std::string(texts::kEntryWithoutSkillMd));
}
SyncError group_sign_in_error() {
  return SyncError::local_conflict(std::string(texts::kGroupSignIn));
}
SyncError group_skill_inactive_error() {
  return SyncError::local_conflict(std::string(texts::kGroupSkillInactive));
}
// Unavailable rather than a local conflict, so callers that branch on the kind of error treat it
// apart from its neighbours.
SyncError group_library_home_missing_error() {
  return SyncError::unavailable(std::string(texts::kGroupLibraryHomeMissing));
}
SyncError group_skill_stopped_error() {
  return SyncError::local_conflict(std::string(texts::kGroupSkillStopped));
}
SyncError group_add_sign_in_error() {
  return SyncError::local_conflict(std::string(texts::kGroupAddSignIn));
}
SyncError not_active_synced_skill_error() {
  return SyncError::local_conflict(std::string(texts::kNotActiveSyncedSkill));
}
SyncError skill_not_synced_here_error() {
  return SyncError::local_conflict(std::string(texts::kSkillNotSyncedHere));
}
SyncError sync_skill_first_error() {
  return SyncError::local_conflict(std::string(texts::kSyncSkillFirst));
}
SyncError skill_not_on_computer_error() {
  return SyncError::local_conflict(std::string(texts::kSkillNotOnComputer));
}
SyncError folder_missing_error() {
  return SyncError::local_conflict(std::string(texts::kFolderMissing));
}
SyncError no_placement_reviewed_error() {
  return SyncError::local_conflict(std::string(texts::kNoPlacementReviewed));
}

}  // namespace kestrom::core
