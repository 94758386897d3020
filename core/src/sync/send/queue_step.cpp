// The requests of a queued operation's steps and the checks of their answers.
#include "sync/send/queue_step.hpp"

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "sync/decoders.hpp"
#include "sync/failures.hpp"
#include "sync/queue_answers.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/queue_selection.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace json = contracts::json;
using contracts::OperationKind;
using contracts::PendingOperation;

namespace {

// For a queued record that lacks something its request needs. The fault lies on this side, hence a
// recovery error and not a protocol one.
SyncError step_incomplete(const PendingOperation& operation) {
  return SyncError::recovery_required(texts::queued_operation_incomplete(operation.id));
}

// For an answer of the service that does not fit the step. The text names the kind and the step,
// so the failing request can be told apart.
SyncError step_unexpected(std::string_view what, const PendingOperation& operation) {
  return SyncError::protocol(texts::unexpected_for_step(
      what, contracts::operation_kind_text(operation.kind), operation.step));
}

// Members in ascending order of their names: the object keeps the order they are set in.
json::Value step_object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value object = json::Value::object();
  // The elements of an initializer list are const, so each value is copied into the object and not
  // moved.
  for (const auto& [name, value] : members) object.set(std::string(name), value);
  return object;
}

// An absent text still gives a value, so the member stays in the object instead of being left out.
json::Value step_text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

// The skill id must be present; queue_step_request has refused an operation without one before a
// path is built.
std::string step_skill_path(const PendingOperation& operation, std::string_view suffix = {}) {
  return std::string(texts::kSkillsPathPrefix) + *operation.skill_id + std::string(suffix);
}

// A file's upload body, `{"dataBase64":"..."}`, written straight: Base64 symbols need no escape,
// so it is the JSON writer's text, encoded into the body itself with no copy of the encoded file.
std::string file_step_body(std::string_view bytes) {
  constexpr std::string_view kOpen = R"({"dataBase64":")";
  constexpr std::string_view kClose = R"("})";
  std::string body;
  // Room for the whole body at once, as three bytes become four symbols and a rest is rounded up.
  // A file of 4 bytes needs 15 + 8 + 2 = 25 bytes, an empty one 17.
  body.reserve(kOpen.size() + (bytes.size() + 2) / 3 * 4 + kClose.size());
  body.append(kOpen);
  contracts::base64_encode_append(bytes, body);
  body.append(kClose);
  return body;
}

// Chooses the upload request by the step. For a bundle of 3 files, step 0 creates the upload,
// steps 1 to 3 send files 0 to 2 and step 4 finalizes.
Result<HostedRequest, SyncError> step_content_request(
    const PendingOperation& operation, const std::optional<contracts::Bundle>& bundle) {
  // All of them are required at every step, although each step uses only some. An upload that
  // could not be finalized for lack of metadata thus stops before its first request.
  if (!bundle || !operation.upload_id || !operation.revision_id || !operation.metadata ||
      !operation.skill_id) {
    return unexpected(step_incomplete(operation));
  }
  const std::size_t files = bundle->manifest().files().size();
  HostedRequest request;
  request.method = texts::kMethodPost;
  if (operation.step == 0) {
    // The canonical form is text. It is parsed back into a value so that the body holds the
    // manifest as an object and not as a quoted string.
    auto manifest = json::value_from_json(contracts::manifest_write_canonical(bundle->manifest()));
    if (!manifest) return unexpected(SyncError::protocol(manifest.error().display()));
    request.path = texts::kUploadsPath;
    request.body = json::to_json(step_object({
        {"baseRevisionId", step_text_or_null(operation.base.revision_id)},
        {"bundleHash", json::Value::string(contracts::manifest_digest(bundle->manifest()))},
        {"groupId", json::Value()},
        {"manifest", std::move(*manifest)},
        {"revisionId", json::Value::string(*operation.revision_id)},
        {"skillId", json::Value::string(*operation.skill_id)},
        {"uploadId", json::Value::string(*operation.upload_id)},
    }));
  } else if (operation.step <= files) {
    request.method = texts::kMethodPut;
    // Step 1 sends file 0. The path's index and the one into file_bytes must agree, and file_bytes
    // must run in the order of the manifest's files.
    request.path = std::string(texts::kUploadsPathPrefix) + *operation.upload_id + "/files/" +
                   std::to_string(operation.step - 1);
    request.body = file_step_body(bundle->file_bytes()[operation.step - 1]);
  } else {
    // Reached once the step lies past the last file. Only here do the expected base and the
    // metadata travel with the upload.
    request.path = std::string(texts::kUploadsPathPrefix) + *operation.upload_id + "/finalize";
    request.body = json::to_json(step_object({
        {"expectedBase", expected_base_json(operation.base)},
        {"metadata", contracts::metadata_to_value(*operation.metadata)},
    }));
  }
  return request;
}

}  // namespace

// Builds the request of the operation's current step without sending it or changing any state. The
// bundle matters only for a content operation. Each kind first tests the optional fields it is
// about to read and otherwise reports the operation as incomplete.
Result<HostedRequest, SyncError> queue_step_request(
    const PendingOperation& operation, const std::optional<contracts::Bundle>& bundle) {
  // Guards the key lookup at the end: a finished operation has no further request.
  if (operation.step >= operation.keys.size()) return unexpected(step_incomplete(operation));
  HostedRequest request;
  request.method = texts::kMethodPost;
  const bool needs_skill = operation.kind != OperationKind::Ack;
  // An acknowledgement is the one kind that concerns no skill; the paths of all the others contain
  // its id.
  if (needs_skill && !operation.skill_id) return unexpected(step_incomplete(operation));
  switch (operation.kind) {
    case OperationKind::Content: {
      KESTROM_TRY_ASSIGN(request, step_content_request(operation, bundle));
      break;
    }
    // The change is tied to the version number alone, where delete, restore and resolve send the
    // whole expected base.
    case OperationKind::Metadata:
      if (!operation.metadata) return unexpected(step_incomplete(operation));
      request.method = texts::kMethodPatch;
      request.path = step_skill_path(operation);
      request.body = json::to_json(step_object({
          {"expectedVersion", json::Value::integer(operation.base.version)},
          {"metadata", contracts::metadata_to_value(*operation.metadata)},
      }));
      break;
    case OperationKind::Delete:
      request.path = step_skill_path(operation, "/delete");
      request.body =
          json::to_json(step_object({{"expectedBase", expected_base_json(operation.base)}}));
      break;
    // The two kinds share their fields but read reference_id differently: a restore names the
    // revision to take the content from, a resolve the conflict to close. In both, revision_id
    // becomes the new revision.
    case OperationKind::Restore:
    case OperationKind::Resolve: {
      if (!operation.reference_id || !operation.revision_id || !operation.metadata) {
        return unexpected(step_incomplete(operation));
      }
      const bool restore = operation.kind == OperationKind::Restore;
      request.path = step_skill_path(operation, restore ? "/restore" : "/resolve");
      json::Value reference = json::Value::string(*operation.reference_id);
      // Two separate lists, because the differing member takes another place in the order of
      // names: conflictId comes before expectedBase, fromRevisionId after it.
      request.body = json::to_json(
          restore ? step_object({{"expectedBase", expected_base_json(operation.base)},
                                 {"fromRevisionId", reference},
                                 {"metadata", contracts::metadata_to_value(*operation.metadata)},
                                 {"newRevisionId", json::Value::string(*operation.revision_id)}})
                  : step_object({{"conflictId", reference},
                                 {"expectedBase", expected_base_json(operation.base)},
                                 {"metadata", contracts::metadata_to_value(*operation.metadata)},
                                 {"newRevisionId", json::Value::string(*operation.revision_id)}}));
      break;
    }
    case OperationKind::Discard:
      if (!operation.reference_id) return unexpected(step_incomplete(operation));
      request.path =
          step_skill_path(operation, "/conflicts/" + *operation.reference_id + "/discard");
      // The status the conflict is expected to have goes along, so the request states that it
      // means a conflict nobody has settled yet.
      request.body = json::to_json(step_object(
          {{"expectedStatus", json::Value::string(std::string(texts::kConflictUnresolved))}}));
      break;
    case OperationKind::Ack:
      // The cursor comes from the stored operation, so its form is tested before it is sent.
      if (!operation.reference_id || !contracts::is_page_cursor(*operation.reference_id)) {
        return unexpected(step_incomplete(operation));
      }
      request.path = texts::kAckPath;
      request.body =
          json::to_json(step_object({{"cursor", json::Value::string(*operation.reference_id)}}));
      break;
  }
  // Each step has a key of its own. Sending the step again uses the same key until
  // operation_keys_renew replaces it, and the stored answer of a step is looked up under it as
  // well.
  request.idempotency_key = operation.keys[operation.step];
  return request;
}

// Checks the answer to any upload step before the finalizing one and gives the step that follows.
// That need not be the next number: with 3 files and 5 keys, an answer to step 1 that misses only
// file 2 leads straight to step 3.
Result<std::optional<std::uint64_t>, SyncError> queue_upload_step_next(
    const HostedResponse& response, const PendingOperation& operation,
    const std::optional<contracts::Bundle>& bundle) {
  // Creating the upload answers 201, sending a file 200.
  const std::uint16_t expected = operation.step == 0 ? 201 : 200;
  if (response.status != expected)
    return unexpected(step_unexpected(texts::kWhatStatus, operation));
  KESTROM_TRY_ASSIGN(contracts::Upload upload, protocol_on_failure(decode_upload(response.body)));
  // Without a bundle the count is 0, and an answer that lists any missing file is refused.
  const std::size_t files = bundle ? bundle->manifest().files().size() : 0;
  KESTROM_TRY(upload_status_check(upload, operation, files));
  // The lowest allowed step is the one after the current, so an answer cannot lead back to a file
  // already sent. The last key belongs to finalizing.
  KESTROM_TRY_ASSIGN(std::uint64_t next,
                     upload_files_check(upload, operation.step + 1, operation.keys.size() - 1));
  return std::optional<std::uint64_t>(next);
}

namespace {

Result<std::optional<std::uint64_t>, SyncError> step_ack_answer(const HostedResponse& response,
                                                                const PendingOperation& operation) {
  if (response.status != 200) return unexpected(step_unexpected(texts::kWhatStatus, operation));
  KESTROM_TRY_ASSIGN(json::Value body, protocol_on_failure(decode_json_value(response.body)));
  const json::Value* cursor = body.find(texts::kAcknowledgedCursorKey);
  // Both sides must agree, also about having no cursor. If the answer carries a text it must equal
  // the one sent; if it carries none, only an operation without a reference fits.
  const bool matches =
      cursor && cursor->is_string()
          ? operation.reference_id && *operation.reference_id == cursor->as_string()
          : !operation.reference_id;
  if (!matches) return unexpected(step_unexpected(texts::kWhatAcknowledgement, operation));
  return std::optional<std::uint64_t>();
}

Result<std::optional<std::uint64_t>, SyncError> step_discard_answer(
    SyncContext& context, const HostedResponse& response, const PendingOperation& operation) {
  if (response.status != 200) return unexpected(step_unexpected(texts::kWhatStatus, operation));
  KESTROM_TRY_ASSIGN(contracts::Conflict conflict,
                     protocol_on_failure(decode_conflict(response.body)));
  // The answer must show this conflict, for this skill, as already discarded; a status of 200
  // alone is not enough.
  bool fits = conflict.skill_id == operation.skill_id &&
              conflict.conflict_id == operation.reference_id &&
              conflict.status == texts::kConflictDiscarded;
  // Every conflict the operation supersedes must have the same candidate revision as the discarded
  // one. An empty list adds no condition.
  for (const contracts::SupersededConflict& superseded : operation.supersedes) {
    fits = fits && superseded.candidate_revision_id == conflict.candidate_revision_id;
  }
  if (!fits) return unexpected(step_unexpected(texts::kWhatDiscard, operation));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // Only a discard that was not automatic and names a bundle goes on to the retained uploads, and
  // only while the skill's mapping still matches the base the operation started from.
  if (!operation.automatic && operation.bundle_hash) {
    const auto mapping = partition->mappings.find(*operation.skill_id);
    if (mapping != partition->mappings.end() &&
        mapping_matches_op_base(operation, mapping->second)) {
      // The positions are collected before the loop runs, so changing the blocks does not disturb
      // the search that depends on them.
      for (const std::size_t position : discarded_conflict_positions(
               partition->retained, operation, conflict, partition->receipts)) {
        partition->retained[position].blocked = std::string(texts::kBlockedConflictDiscarded);
      }
    }
  }
  return std::optional<std::uint64_t>();
}

// The accepted revision of a content, restore or resolve answer.
bool step_revision_fits(const contracts::Revision& revision, const contracts::CloudSkill& skill,
                        const PendingOperation& operation,
                        const std::optional<contracts::Bundle>& bundle,
                        std::string_view account_id) {
  // The revision must be the one this operation asked for: its ids, the signed-in account as
  // creator and the operation's base as parent. It must also be the skill's current revision, so
  // an answer in which another revision has already taken over does not fit.
  bool fits = revision.skill_id == operation.skill_id &&
              revision.revision_id == operation.revision_id &&
              revision.created_by_account_id == account_id &&
              revision.base_revision_id == operation.base.revision_id &&
              revision.state == texts::kRevisionAccepted &&
              skill.current_revision_id == revision.revision_id;
  // The content can be compared only when the bundle is at hand; without one the hash is left
  // unchecked.
  if (bundle) fits = fits && revision.bundle_hash == contracts::manifest_digest(bundle->manifest());
  if (operation.kind == OperationKind::Restore) {
    fits = fits && revision.restored_from_revision_id == operation.reference_id;
  }
  return fits;
}

// One accepted change raises the version by exactly one: from base version 7 only 8 fits, not 7 or
// 9. Metadata is compared only if the operation carries some.
bool step_skill_fits(const contracts::CloudSkill& skill, const PendingOperation& operation) {
  const bool deleted = operation.kind == OperationKind::Delete;
  bool fits = skill.skill_id == operation.skill_id && skill.version == operation.base.version + 1 &&
              (!operation.metadata || *operation.metadata == skill.metadata) &&
              skill.state == (deleted ? texts::kSkillDeleted : texts::kSkillActive);
  // Changing metadata or deleting creates no revision, so the current one must still be that of
  // the base.
  if (operation.kind == OperationKind::Metadata || deleted) {
    fits = fits && operation.base.revision_id == skill.current_revision_id;
  }
  return fits;
}

// Handles the final answer of content and the answers of metadata, delete, restore and resolve.
// All checks come before the first write to the partition, so an answer that does not fit changes
// nothing there. The bookkeeping then differs by kind and by whether a newer state is already
// known.
Result<std::optional<std::uint64_t>, SyncError> step_change_answer(
    SyncContext& context, const HostedResponse& response, const PendingOperation& operation,
    const std::optional<contracts::Bundle>& bundle) {
  if (response.status != 200) return unexpected(step_unexpected(texts::kWhatStatus, operation));
  KESTROM_TRY_ASSIGN(contracts::Account identity, signed_in_identity(context));
  contracts::CloudSkill skill;
  // Filled only by the second branch below. A resolve goes through that branch, which is why the
  // revision can be read further down without a test.
  std::optional<contracts::Revision> revision;
  if (operation.kind == OperationKind::Metadata || operation.kind == OperationKind::Delete) {
    KESTROM_TRY_ASSIGN(skill, protocol_on_failure(decode_cloud_skill(response.body)));
  } else {
    KESTROM_TRY_ASSIGN(contracts::Accepted accepted,
                       protocol_on_failure(decode_accepted(response.body)));
    if (!step_revision_fits(accepted.revision, accepted.skill, operation, bundle,
                            identity.account_id)) {
      return unexpected(step_unexpected(texts::kWhatAcceptedRevision, operation));
    }
    skill = std::move(accepted.skill);
    revision = std::move(accepted.revision);
  }
  // The skill has to pass as a personal one of the signed-in account before it may enter the
  // partition.
  if (auto personal = contracts::cloud_skill_check_personal(skill, identity.account_id);
      !personal) {
    return unexpected(SyncError::protocol(std::move(personal).error()));
  }
  if (!step_skill_fits(skill, operation)) {
    return unexpected(step_unexpected(texts::kWhatSkill, operation));
  }

  // Every check passed: the bookkeeping of the accepted change.
  KESTROM_TRY_ASSIGN(SyncCycleSteps * cycle, cycle_steps_seam(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const std::string& skill_id = *operation.skill_id;
  if (operation.kind == OperationKind::Content) {
    if (auto mapping = partition->mappings.find(skill_id); mapping != partition->mappings.end()) {
      // The count of merged conflicts starts over once an upload of this skill is accepted.
      mapping->second.merged_conflicts = 0;
    }
    // Runs before the cloud record is replaced: if the merge fails, the error returns while the
    // partition still holds the former record.
    if (bundle && !operation.supersedes.empty()) {
      KESTROM_TRY(cycle->revision_merge(context, skill_id, operation.supersedes, *bundle,
                                        contracts::cloud_skill_base(skill)));
    }
  }
  if (operation.kind == OperationKind::Resolve) {
    KESTROM_TRY(resolved_conflict_settle(context, operation, skill, *revision));
  }
  // Looked up only after the merge and the settling above, since both receive the context and
  // could change the partition.
  const auto known = partition->cloud.find(skill_id);
  // Only a strictly newer record stays. If the answer has version 8 and 9 is already known, 9 is
  // kept and applied; with 8 known as well, the answer replaces it.
  if (known != partition->cloud.end() && known->second.version > skill.version) {
    // A newer state was received meanwhile: it stays, and the upload counts against it.
    if (operation.kind == OperationKind::Content && bundle) {
      accepted_content_record(context, skill_id, contracts::cloud_skill_base(skill),
                              contracts::manifest_digest(bundle->manifest()),
                              skill.current_revision_id);
    }
    cycle->cloud_record_apply(context, known->second);
    return std::optional<std::uint64_t>();
  }
  partition->cloud.insert_or_assign(skill_id, skill);
  const auto mapping = partition->mappings.find(skill_id);
  // A skill without a mapping here needs only its cloud record, so nothing is applied.
  if (mapping == partition->mappings.end()) return std::optional<std::uint64_t>();
  mapping->second.desired_revision_id = skill.current_revision_id;
  if (operation.kind == OperationKind::Content) {
    accepted_content_record(context, skill_id, contracts::cloud_skill_base(skill),
                            bundle ? contracts::manifest_digest(bundle->manifest()) : std::string(),
                            skill.current_revision_id);
  }
  // The mapping's base moves along only if it already stands on the current revision, since then
  // just the version and metadata differ. With a mapping on r1 and the skill on r2, moving it
  // would claim content that was not taken over yet.
  if (operation.kind == OperationKind::Metadata &&
      mapping->second.base.revision_id == skill.current_revision_id) {
    mapping->second.base = contracts::cloud_skill_base(skill);
  }
  // Comes last, so that it finds the cloud record and the mapping already updated.
  cycle->cloud_record_apply(context, skill);
  return std::optional<std::uint64_t>();
}

}  // namespace

// Routes an answer to the check for its kind. A returned number is the step to go on with; an
// empty optional means the answer was accepted and no step follows.
Result<std::optional<std::uint64_t>, SyncError> queue_step_response(
    SyncContext& context, const HostedResponse& response, const PendingOperation& operation,
    const std::optional<contracts::Bundle>& bundle) {
  // Covers every upload step but the last. With 5 keys, steps 0 to 3 go this way, while step 4
  // finalizes and is handled as an accepted change below.
  if (operation.kind == OperationKind::Content && operation.step + 1 < operation.keys.size()) {
    return queue_upload_step_next(response, operation, bundle);
  }
  if (operation.kind == OperationKind::Ack) return step_ack_answer(response, operation);
  if (operation.kind == OperationKind::Discard) {
    return step_discard_answer(context, response, operation);
  }
  return step_change_answer(context, response, operation, bundle);
}

}  // namespace kestrom::core
