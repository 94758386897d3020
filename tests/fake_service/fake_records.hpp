// The request bodies the fake reads and the small answers it writes that have no record of their
// own in contracts/wire yet, declared with the same JSON toolkit. When the engine's senders get
// their records in contracts, these move there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/contracts/wire/removed.hpp"

namespace kestrom::fake_service {

// What upload_create reads. It checks the three required ids as UUIDs itself, because the record
// only says that they are text.
struct UploadCreateBody {
  std::string upload_id;
  std::string skill_id;
  std::string revision_id;
  std::optional<std::string> group_id;
  std::optional<std::string> base_revision_id;
  // Kept as raw text so that manifest_parse applies the manifest's own rules to it; the bundle
  // hash below is then compared with the digest of the parsed manifest.
  contracts::json::RawJson manifest;
  std::string bundle_hash;
};

// The body of a file upload. The answer to a file download has the same shape but is written by
// hand in file_answer_of_base64, so a change of the member name must be made in both places.
struct FileTransfer {
  std::string data_base64;
};

// The expected base decides what finalize does: version 0 with no revision id means a skill that
// is new to the account, anything else must equal the skill's current version and revision.
struct FinalizeBody {
  contracts::Base expected_base;
  contracts::Metadata metadata;
};

// Names the change cursor up to which the device has applied events; it must carry the account's
// present salt to be accepted.
struct AckBody {
  std::string cursor;
};

// Returns the cursor just stored for the device, unchanged.
struct AckAnswer {
  std::string acknowledged_cursor;
};

struct DiscardBody {
  std::string expected_status;
};

// Only the sync state is stored for the device; the two optional members are read as part of the
// body and then left alone.
struct DeviceStatusBody {
  std::optional<std::string> failure_code;
  std::optional<std::string> last_completed_sync_at;
  std::string sync_state;
};

// Built from the request's own sync state, so it shows what was stored and not a state worked out
// by the service.
struct DeviceStatusAnswer {
  std::string device_id;
  std::string sync_state;
};

// The account half of the answer to GET /account; account_get fills the status with a constant, as
// accounts have no other state there.
struct AccountPart {
  std::string account_id;
  std::string display_name;
  std::string status;
};

struct DevicePart {
  std::string device_id;
  std::string name;
};

// The caller as the token identifies it: the account, and the one device the token belongs to.
struct AccountAnswer {
  AccountPart account;
  DevicePart device;
};

// The manifest answer; the validation report is a free value here ("conforming", no issues).
struct ManifestView {
  // Holds canonical manifest text that goes into the answer as it is, instead of being rebuilt
  // from parsed values.
  contracts::json::RawJson manifest;
  std::string bundle_hash;
  contracts::json::Value validation;
};

// A metadata change compares the version alone, with no revision id, since it leaves the current
// revision in place.
struct PatchBody {
  std::int64_t expected_version = 0;
  contracts::Metadata metadata;
};

// A delete must name both the version and the revision it was decided on; a change of either since
// then refuses it.
struct DeleteBody {
  contracts::Base expected_base;
};

// The client chooses the new revision's id, which must be a UUID the skill does not hold yet. The
// content comes from the older revision named here, the metadata from this body.
struct RestoreBody {
  contracts::Base expected_base;
  std::string from_revision_id;
  contracts::Metadata metadata;
  std::string new_revision_id;
};

// Names no source revision: the content comes from the candidate recorded in the conflict itself.
struct ResolveBody {
  std::string conflict_id;
  contracts::Base expected_base;
  contracts::Metadata metadata;
  std::string new_revision_id;
};

// One entry of the device list: the eight members the engine keeps.
struct DeviceEntry {
  std::string device_id;
  std::string name;
  // Empty in each entry devices_get writes, since the model keeps no time of last contact.
  std::optional<std::string> last_seen_at;
  std::string status;
  std::string client_id;
  std::string platform;
  std::string role;
  contracts::json::Value capabilities = contracts::json::Value::array();
};

// Names the device and its new state; the device's tokens are already gone when it is written.
struct DeviceRevokeAnswer {
  std::string device_id;
  std::string status;
};

struct DeviceDeleteAnswer {
  std::string device_id;
  std::string status;
  bool deleted = false;
};

// The list holds what the one request removed, while the number is the skill's running total: the
// third removal on a skill answers with one item and the number 3.
struct RemoveAnswer {
  std::string skill_id;
  std::vector<contracts::RemovedRevision> removed;
  std::int64_t removed_revisions = 0;
};

}  // namespace kestrom::fake_service

namespace kestrom::contracts::json {

// The Record specializations below tie each C++ field to its JSON member name, which is the name
// the client sees. They stand in the toolkit's namespace because a template must be specialised
// there, and before its first use in to_json or from_json.
template <>
struct Record<fake_service::RemoveAnswer> {
  static constexpr std::string_view name = "RemoveAnswer";
  static constexpr auto fields = FieldTable{
      required("skillId", &fake_service::RemoveAnswer::skill_id),
      required("removed", &fake_service::RemoveAnswer::removed),
      required("removedRevisions", &fake_service::RemoveAnswer::removed_revisions),
  };
};

template <>
struct Record<fake_service::PatchBody> {
  static constexpr std::string_view name = "PatchBody";
  static constexpr auto fields = FieldTable{
      required("expectedVersion", &fake_service::PatchBody::expected_version),
      required("metadata", &fake_service::PatchBody::metadata),
  };
};

template <>
struct Record<fake_service::DeleteBody> {
  static constexpr std::string_view name = "DeleteBody";
  static constexpr auto fields =
      FieldTable{required("expectedBase", &fake_service::DeleteBody::expected_base)};
};

template <>
struct Record<fake_service::RestoreBody> {
  using B = fake_service::RestoreBody;
  static constexpr std::string_view name = "RestoreBody";
  static constexpr auto fields = FieldTable{
      required("expectedBase", &B::expected_base),
      required("fromRevisionId", &B::from_revision_id),
      required("metadata", &B::metadata),
      required("newRevisionId", &B::new_revision_id),
  };
};

template <>
struct Record<fake_service::ResolveBody> {
  using B = fake_service::ResolveBody;
  static constexpr std::string_view name = "ResolveBody";
  static constexpr auto fields = FieldTable{
      required("conflictId", &B::conflict_id),
      required("expectedBase", &B::expected_base),
      required("metadata", &B::metadata),
      required("newRevisionId", &B::new_revision_id),
  };
};

// lastSeenAt is declared optional to go with its std::optional field; the other members are plain
// values and required.
template <>
struct Record<fake_service::DeviceEntry> {
  using D = fake_service::DeviceEntry;
  static constexpr std::string_view name = "DeviceEntry";
  static constexpr auto fields = FieldTable{
      required("deviceId", &D::device_id),
      required("name", &D::name),
      optional("lastSeenAt", &D::last_seen_at),
      required("status", &D::status),
      required("clientId", &D::client_id),
      required("platform", &D::platform),
      required("role", &D::role),
      required("capabilities", &D::capabilities),
  };
};

template <>
struct Record<fake_service::DeviceRevokeAnswer> {
  static constexpr std::string_view name = "DeviceRevokeAnswer";
  static constexpr auto fields = FieldTable{
      required("deviceId", &fake_service::DeviceRevokeAnswer::device_id),
      required("status", &fake_service::DeviceRevokeAnswer::status),
  };
};

template <>
struct Record<fake_service::DeviceDeleteAnswer> {
  static constexpr std::string_view name = "DeviceDeleteAnswer";
  static constexpr auto fields = FieldTable{
      required("deviceId", &fake_service::DeviceDeleteAnswer::device_id),
      required("status", &fake_service::DeviceDeleteAnswer::status),
      required("deleted", &fake_service::DeviceDeleteAnswer::deleted),
  };
};

// The two optional members match the std::optional fields. The rest are required, and
// upload_create answers 400 when the body does not parse.
template <>
struct Record<fake_service::UploadCreateBody> {
  using B = fake_service::UploadCreateBody;
  static constexpr std::string_view name = "UploadCreateBody";
  static constexpr auto fields = FieldTable{
      required("uploadId", &B::upload_id),
      required("skillId", &B::skill_id),
      required("revisionId", &B::revision_id),
      optional("groupId", &B::group_id),
      optional("baseRevisionId", &B::base_revision_id),
      required("manifest", &B::manifest),
      required("bundleHash", &B::bundle_hash),
  };
};

template <>
struct Record<fake_service::FileTransfer> {
  static constexpr std::string_view name = "FileTransfer";
  static constexpr auto fields =
      FieldTable{required("dataBase64", &fake_service::FileTransfer::data_base64)};
};

template <>
struct Record<fake_service::FinalizeBody> {
  static constexpr std::string_view name = "FinalizeBody";
  static constexpr auto fields = FieldTable{
      required("expectedBase", &fake_service::FinalizeBody::expected_base),
      required("metadata", &fake_service::FinalizeBody::metadata),
  };
};

template <>
struct Record<fake_service::AckBody> {
  static constexpr std::string_view name = "AckBody";
  static constexpr auto fields = FieldTable{required("cursor", &fake_service::AckBody::cursor)};
};

template <>
struct Record<fake_service::AckAnswer> {
  static constexpr std::string_view name = "AckAnswer";
  static constexpr auto fields =
      FieldTable{required("acknowledgedCursor", &fake_service::AckAnswer::acknowledged_cursor)};
};

template <>
struct Record<fake_service::DiscardBody> {
  static constexpr std::string_view name = "DiscardBody";
  static constexpr auto fields =
      FieldTable{required("expectedStatus", &fake_service::DiscardBody::expected_status)};
};

// Of the three members a report must carry only syncState, the one device_status_put stores.
template <>
struct Record<fake_service::DeviceStatusBody> {
  using B = fake_service::DeviceStatusBody;
  static constexpr std::string_view name = "DeviceStatusBody";
  static constexpr auto fields = FieldTable{
      optional("failureCode", &B::failure_code),
      optional("lastCompletedSyncAt", &B::last_completed_sync_at),
      required("syncState", &B::sync_state),
  };
};

template <>
struct Record<fake_service::DeviceStatusAnswer> {
  static constexpr std::string_view name = "DeviceStatusAnswer";
  static constexpr auto fields = FieldTable{
      required("deviceId", &fake_service::DeviceStatusAnswer::device_id),
      required("syncState", &fake_service::DeviceStatusAnswer::sync_state),
  };
};

template <>
struct Record<fake_service::AccountPart> {
  using P = fake_service::AccountPart;
  static constexpr std::string_view name = "AccountPart";
  static constexpr auto fields = FieldTable{
      required("accountId", &P::account_id),
      required("displayName", &P::display_name),
      required("status", &P::status),
  };
};

template <>
struct Record<fake_service::DevicePart> {
  static constexpr std::string_view name = "DevicePart";
  static constexpr auto fields = FieldTable{
      required("deviceId", &fake_service::DevicePart::device_id),
      required("name", &fake_service::DevicePart::name),
  };
};

template <>
struct Record<fake_service::AccountAnswer> {
  static constexpr std::string_view name = "AccountAnswer";
  static constexpr auto fields = FieldTable{
      required("account", &fake_service::AccountAnswer::account),
      required("device", &fake_service::AccountAnswer::device),
  };
};

// Used for an account's revisions and for group revisions alike, so a change of member names here
// reaches both manifest routes.
template <>
struct Record<fake_service::ManifestView> {
  using V = fake_service::ManifestView;
  static constexpr std::string_view name = "ManifestView";
  static constexpr auto fields = FieldTable{
      required("manifest", &V::manifest),
      required("bundleHash", &V::bundle_hash),
      required("validation", &V::validation),
  };
};

}  // namespace kestrom::contracts::json
