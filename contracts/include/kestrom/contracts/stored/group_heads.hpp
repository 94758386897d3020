// The service's head list of a group, the checks of group heads and revisions, and the answer of
// an accepted restore, resolve or copy. `GroupHead`, `GroupRevision` and `RevisionEditor` are the
// wire records of wire/group.hpp.
//
// The checks answer fixed messages, which the sync engine reports as protocol errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/group.hpp"

namespace kestrom::contracts {

struct ViewerFollow {
  std::int64_t version = 0;
  std::int64_t generation = 0;

  bool operator==(const ViewerFollow&) const = default;
};

// The signed-in account's standing in the group.
struct Viewer {
  std::optional<std::string> role;
  std::optional<std::int64_t> membership_version;
  std::optional<ViewerFollow> follow;

  bool operator==(const Viewer&) const = default;
};

struct GroupHeadList {
  // The group's own object, kept whole; its "groupId" and "visibility" are read where needed.
  json::Value group;
  std::string head_sequence;
  std::optional<Viewer> viewer;
  std::vector<GroupHead> skills;
  bool complete = false;
  std::int64_t removed_revisions = 0;

  bool operator==(const GroupHeadList&) const = default;
};

struct GroupAccepted {
  GroupHead head;
  GroupRevision revision;

  bool operator==(const GroupAccepted&) const = default;
};

// The largest head list body decoded (1 MiB).
inline constexpr std::size_t kGroupHeadListMaxBytes = 1'048'576;

Result<GroupHeadList, json::ReadError> group_head_list_from_json(std::string_view text);
Result<GroupHead, json::ReadError> group_head_from_json(std::string_view text);
Result<GroupAccepted, json::ReadError> group_accepted_from_json(std::string_view text);

// 1 to 64 bytes of runs of a-z and 0-9 joined by single '-'.
bool is_install_name(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool is_bundle_hash(std::string_view text);

// Fails with "group head {skillId}", or with the message of metadata_validate (tested last).
Result<void, std::string> group_head_check(const GroupHead& head);
// Fails with "group revision", or with the message of metadata_validate (tested last).
Result<void, std::string> group_revision_check(const GroupRevision& revision,
                                               std::string_view expected_skill_id);
// The whole decode of a head list answer: the 1 MiB bound before anything else ("group head list
// exceeds 1 MiB"), the strict gate, the reader ("response shape: ..."), the list rules ("group
// head list") and each head's check.
Result<GroupHeadList, std::string> group_head_list_decode(std::string_view body,
                                                          std::string_view requested_group_id);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<ViewerFollow> {
  static constexpr std::string_view name = "ViewerFollow";
  static constexpr auto fields = FieldTable{
      required("version", &ViewerFollow::version),
      required("generation", &ViewerFollow::generation),
  };
};
KESTROM_JSON_EXTERN_RECORD(ViewerFollow);

template <>
struct Record<Viewer> {
  static constexpr std::string_view name = "Viewer";
  static constexpr auto fields = FieldTable{
      optional("role", &Viewer::role),
      optional("membershipVersion", &Viewer::membership_version),
      optional("follow", &Viewer::follow),
  };
};
KESTROM_JSON_EXTERN_RECORD(Viewer);

template <>
struct Record<GroupHeadList> {
  static constexpr std::string_view name = "GroupHeadList";
  static constexpr auto fields = FieldTable{
      required("group", &GroupHeadList::group),
      required("headSequence", &GroupHeadList::head_sequence),
      optional("viewer", &GroupHeadList::viewer),
      required("skills", &GroupHeadList::skills),
      required("complete", &GroupHeadList::complete),
      defaulted("removedRevisions", &GroupHeadList::removed_revisions),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupHeadList);

template <>
struct Record<GroupAccepted> {
  static constexpr std::string_view name = "GroupAccepted";
  static constexpr auto fields = FieldTable{
      required("head", &GroupAccepted::head),
      required("revision", &GroupAccepted::revision),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupAccepted);

}  // namespace kestrom::contracts::json
