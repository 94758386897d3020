// The fake's group writes: a save creates an upload whose files go through the ordinary upload
// file route and whose finalize makes the group's next head and revision, or answers
// revision_conflict (keeping the upload as the candidate revision) when the group moved past
// the save's base. Only an owner or publisher of the group may save.
#include <algorithm>
#include <utility>

#include "fake_service.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;

namespace {

// One day. An upload gets this lifetime twice, as a text in its record and as a number of seconds
// beside it.
constexpr std::int64_t kGroupUploadLifetimeSeconds = 86'400;

// std::stoll throws on an empty text, so the sequence must already hold a number; 9 becomes 10.
std::string sequence_next(const std::string& sequence) {
  // Canonical decimal texts stay short in tests: a 64-bit counter holds them.
  return std::to_string(std::stoll(sequence) + 1);
}

}  // namespace

// Begins a save by checking the request and registering an upload; the head is not changed until
// group_save_finalize runs. An accepted request has the outcome unchanged or upload. A stale base
// is not refused here, since the comparison with the head is left to the finalize.
FakeResponse FakeService::group_save_create(const FakeRequest& request, Caller caller,
                                            const std::string& group_id) {
  const auto group = groups_.find(group_id);
  if (group == groups_.end()) return error(404, "not_found", "no such group");
  const auto member = group->second.members.find(caller.account->account_id);
  if (member == group->second.members.end() ||
      (member->second.first != "owner" && member->second.first != "publisher")) {
    return error(403, "forbidden", "only the group's editors can save");
  }
  auto body = json::value_from_json(request.body);
  // A member that is absent or of another type reads as empty, and for the three ids the UUID
  // checks below then refuse it.
  const auto text = [&](std::string_view name) -> std::string {
    const json::Value* value = body && body->is_object() ? body->find(name) : nullptr;
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
  };
  const json::Value* base = body && body->is_object() ? body->find("expectedBase") : nullptr;
  const json::Value* manifest_value = body && body->is_object() ? body->find("manifest") : nullptr;
  const json::Value* metadata_value = body && body->is_object() ? body->find("metadata") : nullptr;
  const json::Value* base_version =
      base != nullptr && base->is_object() ? base->find("version") : nullptr;
  GroupSave save;
  save.group_id = group_id;
  save.skill_id = text("skillId");
  save.revision_id = text("revisionId");
  save.install_name = text("installName");
  // A missing base revision becomes an empty text and passes this step; it is compared with the
  // head's current revision at the finalize.
  save.base_revision_id = base != nullptr && base->is_object() &&
                                  base->find("revisionId") != nullptr &&
                                  base->find("revisionId")->is_string()
                              ? std::string(base->find("revisionId")->as_string())
                              : "";
  const std::string upload_id = text("uploadId");
  auto metadata = metadata_value != nullptr ? contracts::metadata_from_value(*metadata_value)
                                            : contracts::metadata_from_json("");
  if (!contracts::is_uuid(upload_id) || !contracts::is_uuid(save.skill_id) ||
      !contracts::is_uuid(save.revision_id) || base_version == nullptr || !base_version->as_i64() ||
      manifest_value == nullptr || !metadata) {
    return error(400, "invalid_request", "a group save needs its ids, base, manifest and metadata");
  }
  save.base_version = *base_version->as_i64();
  save.metadata = std::move(*metadata);
  // The manifest member is written back to text for manifest_parse. The claimed bundleHash must
  // then equal the digest of the parsed manifest, which lets later steps compare hashes instead of
  // contents.
  auto manifest = contracts::manifest_parse(json::to_json(*manifest_value));
  if (!manifest) return error(422, "invalid_bundle", "the manifest is not valid");
  save.bundle_hash = text("bundleHash");
  if (contracts::manifest_digest(*manifest) != save.bundle_hash) {
    return error(422, "invalid_bundle", "the manifest does not have this bundle hash");
  }
  contracts::GroupHeadList& heads = group_heads_.at(group_id);
  const auto head = std::find_if(heads.skills.begin(), heads.skills.end(),
                                 [&](const auto& h) { return h.skill_id == save.skill_id; });
  if (head == heads.skills.end()) return error(404, "not_found", "no such group skill");
  // An equal bundle hash stands for equal files, so no upload is made, even when the expected base
  // is old.
  if (head->bundle_hash == save.bundle_hash) {
    return json_answer(200, json::to_json(json::Value::object(
                                {{"head", json::value_from_json(json::to_json(*head)).value()},
                                 {"outcome", json::Value::string("unchanged")}})));
  }
  // Uploads are kept per account, while group_saves_ holds the group side of the same upload under
  // the same id; the finalize needs both.
  auto& uploads = caller.account->uploads;
  if (uploads.count(upload_id)) return error(409, "conflict", "the upload exists");
  StoredUpload upload{contracts::Upload{upload_id,
                                        save.skill_id,
                                        save.revision_id,
                                        text_at(clock_.now_seconds() + kGroupUploadLifetimeSeconds),
                                        {},
                                        "pending"},
                      std::nullopt,
                      std::move(*manifest),
                      save.bundle_hash,
                      {},
                      clock_.now_seconds() + kGroupUploadLifetimeSeconds};
  const auto& files = upload.manifest.files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A file whose hash is already in blobs_ need not be sent. With three files of which the first
    // and third are known, received holds 0 and 2 and missing_file_indices holds 1; with all of
    // them known the upload is complete at once.
    if (blobs_.count(files[i].sha256)) {
      upload.received.insert(static_cast<std::int64_t>(i));
    } else {
      upload.record.missing_file_indices.push_back(static_cast<std::int64_t>(i));
    }
  }
  if (upload.record.missing_file_indices.empty()) upload.record.status = "complete";
  // The answer is built first because the upload is moved into the map right after.
  const std::string answer = json::to_json(json::Value::object(
      {{"outcome", json::Value::string("upload")},
       {"upload", json::value_from_json(json::to_json(upload.record)).value()}}));
  uploads.emplace(upload_id, std::move(upload));
  group_saves_.insert_or_assign(upload_id, std::move(save));
  return json_answer(200, answer);
}

// Stores a completed upload as a revision, then either makes it the head or opens a conflict. The
// GroupSave kept at creation supplies the base, the ids and the metadata, so none of them are sent
// again.
FakeResponse FakeService::group_save_finalize(Caller caller, const std::string& group_id,
                                              const std::string& upload_id) {
  const auto save = group_saves_.find(upload_id);
  // An upload that is not a group save, or that was made for another group, is answered as not
  // found.
  if (save == group_saves_.end() || save->second.group_id != group_id) {
    return error(404, "not_found", "no such group upload");
  }
  auto open = upload_open(caller, upload_id);
  if (auto* refusal = std::get_if<FakeResponse>(&open)) return *refusal;
  StoredUpload& upload = *std::get<StoredUpload*>(open);
  if (upload.record.status == "finalized") return error(409, "conflict", "already finalized");
  if (!upload.record.missing_file_indices.empty()) {
    return error(409, "conflict", "files are still missing");
  }
  const GroupSave& saved = save->second;
  std::vector<std::string> bytes;
  for (const auto& entry : upload.manifest.files()) bytes.push_back(blobs_.at(entry.sha256));
  // The revision is stored before the base is compared, so after a conflict it is still there as
  // the candidate that group_skill_resolve reads.
  group_revision_store(group_id + "/" + saved.skill_id + "/" + saved.revision_id,
                       StoredGroupRevision{upload.manifest, bytes});
  // Set before the base is compared, so a save that ends in a conflict cannot be finalized again
  // and open a second one.
  upload.record.status = "finalized";

  contracts::GroupHeadList& heads = group_heads_.at(group_id);
  const auto head = std::find_if(heads.skills.begin(), heads.skills.end(),
                                 [&](const auto& h) { return h.skill_id == saved.skill_id; });
  if (head == heads.skills.end()) return error(404, "not_found", "no such group skill");
  // Version and revision must both still match: a save based on version 3 is refused once the head
  // is at 4, and the conflict records 4 as the observed version.
  if (head->version != saved.base_version || head->current_revision_id != saved.base_revision_id) {
    contracts::ErrorEnvelope envelope;
    envelope.error.code = "revision_conflict";
    envelope.error.message = "the group skill changed first";
    envelope.error.request_id = "req-" + std::to_string(++request_counter_);
    const std::string conflict_id = group_conflict_open(group_id, saved.skill_id, saved.revision_id,
                                                        saved.base_revision_id, head->version);
    envelope.error.details =
        json::Value::object({{"candidateRevisionId", json::Value::string(saved.revision_id)},
                             {"conflictId", json::Value::string(conflict_id)}});
    return json_answer(409, json::to_json(envelope));
  }
  contracts::GroupRevision revision;
  revision.revision_id = saved.revision_id;
  revision.skill_id = saved.skill_id;
  revision.base_revision_id = saved.base_revision_id;
  revision.bundle_hash = saved.bundle_hash;
  revision.created_at = now_text();
  revision.metadata = saved.metadata;
  revision.state = "accepted";
  // The list's sequence is raised first because the head takes it over below.
  heads.head_sequence = sequence_next(heads.head_sequence);
  head->version += 1;
  head->current_revision_id = saved.revision_id;
  head->bundle_hash = saved.bundle_hash;
  head->file_count = static_cast<std::int64_t>(bytes.size());
  std::int64_t total = 0;
  for (const std::string& file : bytes) total += static_cast<std::int64_t>(file.size());
  head->total_bytes = total;
  head->metadata = saved.metadata;
  head->head_sequence = heads.head_sequence;
  head->updated_at = revision.created_at;
  return json_answer(200, json::to_json(contracts::GroupAccepted{*head, revision}));
}

// Publishes directly, with no check of caller, role or base. It takes mutex_ itself, makes the
// head when the skill is new and adds a revision even for unchanged content. The group must
// already have an entry in group_heads_, as at() throws otherwise.
std::string FakeService::group_skill_publish(std::string_view group_id, std::string_view skill_id,
                                             std::string_view install_name,
                                             const contracts::Bundle& bundle,
                                             std::string_view display_name) {
  std::lock_guard lock(mutex_);
  contracts::GroupHeadList& heads = group_heads_.at(std::string(group_id));
  auto head = std::find_if(heads.skills.begin(), heads.skills.end(),
                           [&](const auto& h) { return h.skill_id == skill_id; });
  if (head == heads.skills.end()) {
    // The install name is used only for a new head; publishing again under another name leaves the
    // first one in place.
    contracts::GroupHead fresh;
    fresh.skill_id = std::string(skill_id);
    fresh.install_name = std::string(install_name);
    fresh.state = "active";
    heads.skills.push_back(std::move(fresh));
    // push_back may move the list's storage and invalidate the old iterator, so head is pointed at
    // the new last element.
    head = heads.skills.end() - 1;
  }
  const std::string revision_id = new_id();
  group_revision_store(std::string(group_id) + "/" + std::string(skill_id) + "/" + revision_id,
                       StoredGroupRevision{bundle.manifest(), bundle.file_bytes()});
  heads.head_sequence = sequence_next(heads.head_sequence);
  head->version += 1;
  head->current_revision_id = revision_id;
  head->bundle_hash = contracts::manifest_digest(bundle.manifest());
  head->file_count = static_cast<std::int64_t>(bundle.file_bytes().size());
  std::int64_t total = 0;
  for (const std::string& file : bundle.file_bytes())
    total += static_cast<std::int64_t>(file.size());
  head->total_bytes = total;
  // Only these two metadata fields are set; the others on an existing head stay as they were.
  head->metadata.display_name = std::string(display_name);
  head->metadata.description = "A group skill.";
  head->head_sequence = heads.head_sequence;
  head->updated_at = now_text();
  return revision_id;
}

// An unknown skill changes nothing, while an unknown group makes at() throw. Neither the version
// nor the sequence is raised, so a base taken before the call still matches.
void FakeService::group_skill_link_set(std::string_view group_id, std::string_view skill_id,
                                       contracts::SourceLink link) {
  std::lock_guard lock(mutex_);
  for (contracts::GroupHead& head : group_heads_.at(std::string(group_id)).skills) {
    if (head.skill_id == skill_id) head.link = link;
  }
}

// Returns a copy made under the lock, so a test can inspect it while the service goes on changing
// the head. A deleted skill still gives its head, with state deleted.
std::optional<contracts::GroupHead> FakeService::group_head_get(std::string_view group_id,
                                                                std::string_view skill_id) const {
  std::lock_guard lock(mutex_);
  const auto heads = group_heads_.find(std::string(group_id));
  if (heads == group_heads_.end()) return std::nullopt;
  for (const contracts::GroupHead& head : heads->second.skills) {
    if (head.skill_id == skill_id) return head;
  }
  return std::nullopt;
}

}  // namespace kestrom::fake_service
