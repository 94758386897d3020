// Moves of skills between the account and its groups: the service's transfer, its pages and the
// answer of a move, and the stored record of what this computer did about a transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/wire/group.hpp"

namespace kestrom::contracts {

// Refuses unknown keys, in a response and in the stored document alike.
struct SkillTransfer {
  std::string operation_id;
  // Canonical decimal text; compared as a number, never converted.
  std::string sequence;
  std::string group_id;
  std::string group_skill_id;
  std::string group_revision_id;
  std::string source_skill_id;
  std::string source_revision_id;
  // The initial 0 holds only for a transfer built in code: the key is required on reading, so a
  // document without "sourceVersion" fails instead of yielding version 0.
  std::int64_t source_version = 0;
  std::string bundle_hash;
  std::string install_name;
  std::string transferred_at;

  // Compares every member, the sequence as plain text. That agrees with comparing numbers only
  // because the text is canonical: "7" and "07" would be unequal here.
  bool operator==(const SkillTransfer&) const = default;
};

// Refuses unknown keys.
struct SkillTransferPage {
  // One item with an unknown key fails the whole page, since the items are read under the
  // transfer's own strict rule.
  std::vector<SkillTransfer> items;
  // The last item's sequence when more transfers follow.
  std::optional<std::string> next_after;

  bool operator==(const SkillTransferPage&) const = default;
};

// Unlike its neighbours, this record sets no refusal of unknown keys, so the answer may gain
// members of its own; an unknown key inside "transfer" is still refused.
struct GroupMoveResult {
  SkillTransfer transfer;
  GroupHead head;
  GroupRevision revision;

  bool operator==(const GroupMoveResult&) const = default;
};

enum class LocalTransferState : std::uint8_t { Pending, Adopted, KeptHere };

// A transfer and what this computer did about it. Refuses unknown keys.
struct LocalTransfer {
  SkillTransfer transfer;
  // Pending is the start for a record made in code; a stored document must name its state.
  LocalTransferState state = LocalTransferState::Pending;
  std::optional<std::string> detail;

  bool operator==(const LocalTransfer&) const = default;
};

Result<SkillTransfer, json::ReadError> skill_transfer_from_json(std::string_view text);
// Takes JSON that is already parsed, for a transfer nested in a larger document.
Result<SkillTransfer, json::ReadError> skill_transfer_from_value(const json::Value& value);
Result<SkillTransferPage, json::ReadError> skill_transfer_page_from_json(std::string_view text);
Result<GroupMoveResult, json::ReadError> group_move_result_from_json(std::string_view text);
Result<LocalTransfer, json::ReadError> local_transfer_from_json(std::string_view text);
Result<LocalTransfer, json::ReadError> local_transfer_from_value(const json::Value& value);

std::string_view local_transfer_state_text(LocalTransferState state);

// Fails with "skill transfer".
Result<void, std::string> skill_transfer_check(const SkillTransfer& transfer);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

// The order of the fields counts as well as their names: it gives each member's position in the
// array form. A new required member would make transfers stored without it unreadable, also those
// nested in a LocalTransfer.
template <>
struct Record<SkillTransfer> {
  static constexpr std::string_view name = "SkillTransfer";
  static constexpr auto fields = FieldTable{
      required("operationId", &SkillTransfer::operation_id),
      required("sequence", &SkillTransfer::sequence),
      required("groupId", &SkillTransfer::group_id),
      required("groupSkillId", &SkillTransfer::group_skill_id),
      required("groupRevisionId", &SkillTransfer::group_revision_id),
      required("sourceSkillId", &SkillTransfer::source_skill_id),
      required("sourceRevisionId", &SkillTransfer::source_revision_id),
      required("sourceVersion", &SkillTransfer::source_version),
      required("bundleHash", &SkillTransfer::bundle_hash),
      required("installName", &SkillTransfer::install_name),
      required("transferredAt", &SkillTransfer::transferred_at),
  };
  static constexpr RecordOptions options{.refuse_unknown = true};
};
KESTROM_JSON_EXTERN_RECORD(SkillTransfer);

template <>
struct Record<SkillTransferPage> {
  static constexpr std::string_view name = "SkillTransferPage";
  static constexpr auto fields = FieldTable{
      required("items", &SkillTransferPage::items),
      optional("nextAfter", &SkillTransferPage::next_after),
  };
  static constexpr RecordOptions options{.refuse_unknown = true};
};
KESTROM_JSON_EXTERN_RECORD(SkillTransferPage);

template <>
struct Record<GroupMoveResult> {
  static constexpr std::string_view name = "GroupMoveResult";
  static constexpr auto fields = FieldTable{
      required("transfer", &GroupMoveResult::transfer),
      required("head", &GroupMoveResult::head),
      required("revision", &GroupMoveResult::revision),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupMoveResult);

// Stands before the record that has a member of this type, because a specialization must be
// declared before the first use that would instantiate the template.
template <>
struct Enum<LocalTransferState> {
  // These texts are what stored documents hold, so an enumerator can be renamed freely, but a
  // changed text no longer matches records already written.
  static constexpr std::array variants{
      variant_text(LocalTransferState::Pending, "pending"),
      variant_text(LocalTransferState::Adopted, "adopted"),
      variant_text(LocalTransferState::KeptHere, "keptHere"),
  };
};

template <>
struct Record<LocalTransfer> {
  static constexpr std::string_view name = "LocalTransfer";
  // "detail" may be missing on reading and then stays empty; in the array form the first two
  // elements are needed and the third may be left off. It lacks omit_when_empty, so an empty
  // detail does not drop the key on writing.
  static constexpr auto fields = FieldTable{
      required("transfer", &LocalTransfer::transfer),
      required("state", &LocalTransfer::state),
      defaulted("detail", &LocalTransfer::detail),
  };
  static constexpr RecordOptions options{.refuse_unknown = true};
};
KESTROM_JSON_EXTERN_RECORD(LocalTransfer);

}  // namespace kestrom::contracts::json
