// The head of a group skill, its revisions, and who made them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/source_link.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/contracts/wire/source_link_value.hpp"

namespace kestrom::contracts {

// Reading checks JSON types and presence only; the group follows check the values.
struct GroupHead {
  std::string skill_id;
  std::string install_name;
  std::int64_t version = 0;
  std::string current_revision_id;
  std::string bundle_hash;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  Metadata metadata;
  std::string state;
  // Decimal text.
  std::string head_sequence;
  std::string updated_at;
  // None when the member is absent or null. It is the one field of the head that a sender may
  // leave out.
  std::optional<SourceLink> link;

  bool operator==(const GroupHead&) const = default;
};

struct RevisionEditor {
  std::string account_id;
  std::string display_name;

  bool operator==(const RevisionEditor&) const = default;
};

// Unlike Revision, this has no required account id for its maker: the editor is a nested record
// that may be missing, so code showing who made a revision must handle none.
struct GroupRevision {
  std::string revision_id;
  std::string skill_id;
  std::optional<std::string> base_revision_id;
  std::string bundle_hash;
  std::string created_at;
  Metadata metadata;
  std::string state;
  std::optional<std::string> restored_from_revision_id;
  // Optional as a whole, not in part: an editor that is present must carry both "accountId" and
  // "displayName", or reading the revision fails.
  std::optional<RevisionEditor> editor;

  bool operator==(const GroupRevision&) const = default;
};

// These three readers take a value that is already parsed, so the caller parses the body first and
// handles that failure separately from the ReadError returned here.
Result<GroupHead, json::ReadError> group_head_from_value(const json::Value& value);
Result<GroupRevision, json::ReadError> group_revision_from_value(const json::Value& value);
Result<RevisionEditor, json::ReadError> revision_editor_from_value(const json::Value& value);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<GroupHead> {
  static constexpr std::string_view name = "GroupHead";
  // The first eleven rows are required and "link" is last, so an array of eleven elements is a
  // whole head with no link. On writing, an empty link is left out instead of appearing as null. A
  // new required row belongs before "link" to keep the defaulted one at the end.
  static constexpr auto fields = FieldTable{
      required("skillId", &GroupHead::skill_id),
      required("installName", &GroupHead::install_name),
      required("version", &GroupHead::version),
      required("currentRevisionId", &GroupHead::current_revision_id),
      required("bundleHash", &GroupHead::bundle_hash),
      required("fileCount", &GroupHead::file_count),
      required("totalBytes", &GroupHead::total_bytes),
      required("metadata", &GroupHead::metadata),
      required("state", &GroupHead::state),
      required("headSequence", &GroupHead::head_sequence),
      required("updatedAt", &GroupHead::updated_at),
      defaulted("link", &GroupHead::link).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupHead);

// Stands before Record<GroupRevision>, whose editor field is read through it; a specialisation
// must be declared before the first use that would instantiate it.
template <>
struct Record<RevisionEditor> {
  static constexpr std::string_view name = "RevisionEditor";
  static constexpr auto fields = FieldTable{
      required("accountId", &RevisionEditor::account_id),
      required("displayName", &RevisionEditor::display_name),
  };
};
KESTROM_JSON_EXTERN_RECORD(RevisionEditor);

template <>
struct Record<GroupRevision> {
  static constexpr std::string_view name = "GroupRevision";
  // These rows are optional, not defaulted: an object may leave the member out, but the array form
  // needs all nine elements. Eight elements, stopping before "editor", do not make a
  // GroupRevision, whereas Revision can do without its last element.
  static constexpr auto fields = FieldTable{
      required("revisionId", &GroupRevision::revision_id),
      required("skillId", &GroupRevision::skill_id),
      optional("baseRevisionId", &GroupRevision::base_revision_id),
      required("bundleHash", &GroupRevision::bundle_hash),
      required("createdAt", &GroupRevision::created_at),
      required("metadata", &GroupRevision::metadata),
      required("state", &GroupRevision::state),
      optional("restoredFromRevisionId", &GroupRevision::restored_from_revision_id),
      optional("editor", &GroupRevision::editor),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupRevision);

}  // namespace kestrom::contracts::json
