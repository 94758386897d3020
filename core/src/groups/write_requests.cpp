// Requests of queued group writes. Every id that goes into a path is checked to be a UUID here,
// so a damaged or hostile stored body can never point a request elsewhere on the service.
#include "groups/write_requests.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "groups/texts.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/validators.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace json = contracts::json;
using Kind = contracts::FollowOperationKind;

namespace {

// Goes only into receipt paths: a request path starts after it, while a receipt may name the path
// with or without it.
constexpr std::string_view kApiBase = "/api/native/v1";

// A body that is not an object reads like one without the member, so callers test a single
// pointer. The pointer reaches into write.body and must not outlive the write.
const json::Value* body_member(const contracts::GroupWrite& write, std::string_view name) {
  return write.body.is_object() ? write.body.find(name) : nullptr;
}

// A missing member, a value that is no string and a string that is no UUID all give none; the
// caller must stop there, before the text becomes part of a path.
std::optional<std::string> uuid_member(const contracts::GroupWrite& write, std::string_view name) {
  const json::Value* value = body_member(write, name);
  if (value == nullptr || !value->is_string() || !contracts::is_uuid(value->as_string())) {
    return std::nullopt;
  }
  return std::string(value->as_string());
}

// A member the stored body lacks is still sent, as a default value, so the finalize and discard
// bodies have the same keys for every write.
json::Value member_or_null(const contracts::GroupWrite& write, std::string_view name) {
  const json::Value* value = body_member(write, name);
  return value == nullptr ? json::Value{} : *value;
}

Unexpected<SyncError> incomplete(const contracts::GroupWrite& write) {
  return unexpected(SyncError::recovery_required(texts::write_incomplete(write.id)));
}

}  // namespace

HostedRequest group_transfer_request(const contracts::GroupWrite& write) {
  HostedRequest request;
  request.method = "POST";
  if (write.kind == Kind::Move) {
    request.path = fmt::format("/groups/{}/sync/moves", write.group_id);
  } else if (write.kind == Kind::Copy) {
    request.path = fmt::format("/groups/{}/sync/copies", write.group_id);
  } else {
    request.path = fmt::format("/groups/{}/sync/skills/{}/delete", write.group_id,
                               write.skill_id.value_or(""));
  }
  // The body comes from the stored write alone, so sending the step again repeats the same content
  // under the same key.
  request.body = json::to_json(write.body);
  return request;
}

Result<HostedRequest, SyncError> group_write_request(const contracts::GroupWrite& write,
                                                     const contracts::Bundle* bundle) {
  // Each step has its own idempotency key. A step at or past the key count has none, and is
  // refused before keys is indexed.
  if (write.step >= write.keys.size()) return incomplete(write);
  HostedRequest request;
  request.method = "POST";
  request.idempotency_key = write.keys[write.step];
  const std::string& group = write.group_id;
  const std::string skill = write.skill_id.value_or("");
  const auto stored_body = [&] { request.body = json::to_json(write.body); };
  switch (write.kind) {
    case Kind::Follow:
      request.path = fmt::format("/groups/{}/follow", group);
      stored_body();
      break;
    case Kind::Unfollow:
      request.path = fmt::format("/groups/{}/unfollow", group);
      stored_body();
      break;
    case Kind::Save: {
      // The file steps read their bytes from the bundle, so a save without one cannot be sent at
      // any step, not even its first.
      if (bundle == nullptr || !write.bundle_hash) return incomplete(write);
      const std::optional<std::string> upload_id = uuid_member(write, "uploadId");
      const json::Value* hash = body_member(write, "bundleHash");
      // The loaded bundle, the write's own hash and the hash in the stored body must all agree, or
      // the service would be promised other content than it receives. The keys fix the step count:
      // one to start, one per file, one to finalize. Three files need five keys: step 0 starts,
      // steps 1 to 3 send files 0 to 2, step 4 finalizes.
      if (!upload_id || contracts::manifest_digest(bundle->manifest()) != *write.bundle_hash ||
          hash == nullptr || !hash->is_string() || hash->as_string() != *write.bundle_hash ||
          write.keys.size() != bundle->file_bytes().size() + 2) {
        return incomplete(write);
      }
      const std::size_t files = bundle->file_bytes().size();
      if (write.step == 0) {
        request.path = fmt::format("/groups/{}/sync/saves", group);
        stored_body();
      } else if (write.step <= files) {
        // File steps count from 1 and file indices from 0, so step 1 puts file 0 and the last file
        // step puts file files - 1.
        request.method = "PUT";
        request.path = fmt::format("/uploads/{}/files/{}", *upload_id, write.step - 1);
        request.body = json::to_json(
            json::Value::object({{"dataBase64", json::Value::string(contracts::base64_encode(
                                                    bundle->file_bytes()[write.step - 1]))}}));
      } else {
        // Only the step files + 1 gets here, since the step is below the key count. The full body
        // went out with step 0; the finalize request carries the authority alone.
        request.path = fmt::format("/groups/{}/sync/uploads/{}/finalize", group, *upload_id);
        request.body =
            json::to_json(json::Value::object({{"authority", member_or_null(write, "authority")}}));
      }
      break;
    }
    case Kind::Restore:
      request.path = fmt::format("/groups/{}/sync/skills/{}/restore", group, skill);
      stored_body();
      break;
    case Kind::Resolve:
      request.path = fmt::format("/groups/{}/sync/skills/{}/resolve", group, skill);
      stored_body();
      break;
    case Kind::Discard: {
      // The conflict id becomes a path segment, so it is taken only as a UUID and the write counts
      // as incomplete without one.
      const std::optional<std::string> conflict = uuid_member(write, "conflictId");
      if (!conflict) return incomplete(write);
      request.path =
          fmt::format("/groups/{}/sync/skills/{}/conflicts/{}/discard", group, skill, *conflict);
      // The conflict is named by the path, so the body is built from two members instead of
      // sending the stored one.
      request.body = json::to_json(
          json::Value::object({{"authority", member_or_null(write, "authority")},
                               {"expectedStatus", member_or_null(write, "expectedStatus")}}));
      break;
    }
    case Kind::Delete:
    case Kind::Move:
    case Kind::Copy: {
      // One step, under the write's key.
      HostedRequest transfer = group_transfer_request(write);
      // group_transfer_request leaves the key empty; the key of this step is moved over from the
      // request that is then dropped.
      transfer.idempotency_key = std::move(request.idempotency_key);
      return transfer;
    }
  }
  return request;
}

std::vector<std::string> group_write_receipt_paths(const contracts::GroupWrite& write,
                                                   std::string_view path,
                                                   std::string_view account_id,
                                                   std::string_view device_id) {
  // receipt_verdict compares these with the receipt's path letter for letter, so a form missing
  // here would block a write whose receipt is in fact its own.
  std::vector<std::string> paths{std::string(kApiBase) + std::string(path), std::string(path)};
  if (write.kind == Kind::Follow) {
    paths.push_back(
        fmt::format("{}/groups/{}/accounts/{}/follow", kApiBase, write.group_id, account_id));
  } else if (write.kind == Kind::Unfollow) {
    paths.push_back(
        fmt::format("{}/groups/{}/accounts/{}/unfollow", kApiBase, write.group_id, account_id));
  } else if (write.kind == Kind::Save && write.step == 0) {
    // Later steps of a save have no path of this kind: the two general forms are enough for file
    // puts and the finalize request.
    paths.push_back(fmt::format("{}/groups/{}/sync/saves?creatorDeviceId={}", kApiBase,
                                write.group_id, device_id));
  }
  return paths;
}

Result<void, SyncError> save_upload_check(const contracts::Upload& upload,
                                          const contracts::GroupWrite& write,
                                          const contracts::Bundle* bundle) {
  // Every difference gives the same error, so the caller learns that the answer is not this save's
  // but not which member differed.
  const auto mismatch = [] {
    return unexpected(SyncError::protocol(std::string(texts::kUploadMismatchSave)));
  };
  const json::Value* upload_id = body_member(write, "uploadId");
  if (upload_id == nullptr || !upload_id->is_string() ||
      upload_id->as_string() != upload.upload_id) {
    return mismatch();
  }
  if (write.skill_id != upload.skill_id) return mismatch();
  if (contracts::group_write_revision_id(write) != upload.revision_id) return mismatch();
  if (upload.status != "pending" && upload.status != "complete" && upload.status != "finalized") {
    return mismatch();
  }
  // Without a bundle the count is 0, and then an answer that lists any missing file is a mismatch.
  const std::int64_t files =
      bundle == nullptr ? 0 : static_cast<std::int64_t>(bundle->file_bytes().size());
  std::set<std::int64_t> seen;
  for (const std::int64_t index : upload.missing_file_indices) {
    // An index must lie in the bundle and appear once. With three files, 0 and 2 pass, while 3 is
    // out of range and a second 2 fails on the insert.
    if (index < 0 || index >= files || !seen.insert(index).second) return mismatch();
  }
  return {};
}

std::optional<contracts::LostSave> lost_save_from_refusal(
    const contracts::GroupWrite& write, const contracts::GroupSkill& skill,
    const std::optional<std::string>& conflict_id) {
  const std::optional<contracts::EditorAuthority> authority =
      contracts::group_write_authority(write);
  const std::optional<std::string> revision = contracts::group_write_revision_id(write);
  // Everything read through a pointer or optional below is proven here first. Five superseded
  // conflicts still pass; a sixth gives no lost save.
  if (!authority || !skill.base || !conflict_id || !revision || !write.bundle_hash ||
      !skill.local_hash || !write.audience || write.supersedes.size() > kLostSaveMaxCarried) {
    return std::nullopt;
  }
  // The save must have been made on this skill's base: {"revisionId":…,"version":…} exactly.
  const json::Value* named = body_member(write, "expectedBase");
  // Two members exactly: a base with anything added is not taken for the skill's base, even when
  // version and revisionId match.
  if (named == nullptr || !named->is_object() || named->as_object().size() != 2) {
    return std::nullopt;
  }
  const json::Value* version = named->find("version");
  const json::Value* revision_id = named->find("revisionId");
  // The version is compared as JSON text, so the string "7" does not pass for the number 7.
  // Version and revision must both be those of the skill's base.
  if (version == nullptr || revision_id == nullptr ||
      json::to_json(*version) != json::to_json(json::Value::integer(skill.base->version)) ||
      !revision_id->is_string() || revision_id->as_string() != skill.base->current_revision_id) {
    return std::nullopt;
  }
  contracts::LostSave lost;
  // The members are filled by position, and the two hashes stand side by side: first the save's
  // content, then the skill's local_hash. Swapping them would still compile.
  lost.conflict = contracts::GroupConflict{*conflict_id, *revision, *write.bundle_hash,
                                           *skill.local_hash, *authority};
  lost.audience = *write.audience;
  // Conflicts this save had already merged travel on with the lost save, so they are not forgotten
  // when the save itself is refused.
  lost.carried = write.supersedes;
  return lost;
}

}  // namespace kestrom::core
