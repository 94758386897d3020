// The source review: before a revision may be published, the engine downloads it again and holds
// the service's record, bundle, manifest and validation of it against each other. The requests go
// in this order: the skill, the revision, the bundle download, the service's manifest answer; the
// engine generation is compared after each, so a sign-out or pause meanwhile drops the answer.
#include <algorithm>
#include <string>
#include <utility>

#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/publish.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "publish/texts.hpp"

namespace kestrom::core {

namespace texts = publish_texts;
using contracts::json::Value;

// Builds a SourceReview from the service's answers and returns at the first one that does not fit
// the ids asked for, the signed-in account or an earlier answer. The hash computed from the
// downloaded manifest links them: it must equal the revision's recorded hash and then the one in
// the manifest answer. source_review_create does not call sync_begin itself; source_review_request
// does so first and then hands over.
Result<SourceReview, SyncError> source_review_create(SyncContext& context,
                                                     std::string_view skill_id,
                                                     std::string_view revision_id) {
  // The generation is read once, before the first request, and the same value is stored in the
  // finished review as guard.expected.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // Called after each answer and before its content is judged, so a stale answer is reported as
  // paused and not as a protocol error or conflict.
  const auto paused_unless_held = [&]() -> Result<void, SyncError> {
    if (!guard.holds()) return unexpected(SyncError::paused());
    return {};
  };
  // Both ids are formatted unescaped into request paths, so they are checked before a path is
  // built.
  if (!contracts::is_uuid(skill_id) || !contracts::is_uuid(revision_id)) {
    return unexpected(protocol_error(std::string(texts::kIdentifiers)));
  }
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));

  KESTROM_TRY_ASSIGN(contracts::CloudSkill skill,
                     cloud_skill_get(context, texts::skill_path(skill_id)));
  KESTROM_TRY(paused_unless_held());
  if (auto personal = contracts::cloud_skill_check_personal(skill, account.account_id); !personal) {
    return unexpected(protocol_error(std::move(personal).error()));
  }
  // A skill with another id gets the same local conflict as an inactive one.
  if (skill.skill_id != skill_id || skill.state != texts::kSkillActive) {
    return unexpected(SyncError::local_conflict(std::string(texts::kSkillNotActive)));
  }

  KESTROM_TRY_ASSIGN(contracts::Revision revision,
                     revision_get(context, texts::revision_path(skill_id, revision_id)));
  KESTROM_TRY(paused_unless_held());
  // Being accepted is not enough: the revision must also have been created by the signed-in
  // account.
  if (revision.skill_id != skill_id || revision.revision_id != revision_id ||
      revision.state != texts::kRevisionAccepted ||
      revision.created_by_account_id != account.account_id) {
    return unexpected(protocol_error(std::string(texts::kRevision)));
  }

  KESTROM_TRY_ASSIGN(contracts::Bundle bundle,
                     revision_bundle_fetch(context, skill_id, revision_id, {}));
  KESTROM_TRY(paused_unless_held());
  const contracts::ValidatedManifest& downloaded = bundle.manifest();
  const std::string downloaded_hash = contracts::manifest_digest(downloaded);
  if (downloaded_hash != revision.bundle_hash) {
    return unexpected(protocol_error(std::string(texts::kBundle)));
  }

  KESTROM_TRY_ASSIGN(Value answer, service_json_get(context, texts::revision_manifest_path(
                                                                 skill_id, revision_id)));
  KESTROM_TRY(paused_unless_held());
  // An absent manifest is passed on as a default Value, so the parser judges it like any other
  // content.
  const Value* manifest_value = answer.find("manifest");
  auto parsed = contracts::manifest_parse(
      contracts::json::to_json(manifest_value ? *manifest_value : Value()));
  if (!parsed) {
    return unexpected(SyncError::invalid_bundle(contracts::bundle_error_message(parsed.error())));
  }
  const Value* hash = answer.find("bundleHash");
  // The file lists are compared as well, because bundleHash is only a string that the service
  // states.
  if (hash == nullptr || !hash->is_string() || hash->as_string() != downloaded_hash ||
      !(parsed->files() == downloaded.files())) {
    return unexpected(protocol_error(std::string(texts::kManifest)));
  }
  const Value* validation = answer.find("validation");
  const Value validation_copy = validation ? *validation : Value();
  KESTROM_TRY(validation_report_check(validation_copy));

  // The release comes last because it moves out of the bundle, to which `downloaded` is still
  // bound for the comparisons above.
  auto [manifest, file_bytes] = std::move(bundle).release();
  return SourceReview{std::move(skill), std::move(revision), std::move(manifest),
                      validation_copy,  guard.expected,      std::move(file_bytes)};
}

// An error from sync_begin ends the call before any of the review's requests is sent.
Result<SourceReview, SyncError> source_review_request(SyncContext& context,
                                                      std::string_view skill_id,
                                                      std::string_view revision_id) {
  KESTROM_TRY(sync_begin(context));
  return source_review_create(context, skill_id, revision_id);
}

}  // namespace kestrom::core
