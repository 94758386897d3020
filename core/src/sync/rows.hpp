// The row shapes of the state database's list reads: one struct and one shape per query form,
// columns in the order of the SELECT. Each column is read by its storage class with no
// conversion between classes; the partition documents are the one kind of document read as
// bytes, every other `document` as text. The SQL text of each query stays with the operation
// that issues it; `sql_columns_text(shape)` gives its SELECT list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestrom/core/state/sql_rows.hpp"

namespace kestrom::core::detail {

// ---- sync_partitions ----

struct PartitionDocumentRow {
  // Held as a blob, because a column is read without conversion: a document stored as text would
  // not fit this member.
  SqlBytes document;
};
// The shape pairs each column expression with the member that receives it, so the SELECT list and
// the read of the row come from one list. A new column needs both a member and an entry here.
inline constexpr auto kPartitionDocumentRow =
    sql_row_shape<PartitionDocumentRow>(sql_column("document", &PartitionDocumentRow::document));

// Unlike PartitionAccountRow this has no account_id, so a row tells which issuer its document
// belongs to and leaves the account to be found elsewhere.
struct PartitionIssuerRow {
  std::string issuer;
  SqlBytes document;
};
inline constexpr auto kPartitionIssuerRow =
    sql_row_shape<PartitionIssuerRow>(sql_column("issuer", &PartitionIssuerRow::issuer),
                                      sql_column("document", &PartitionIssuerRow::document));

// Read during the schema migration.
struct PartitionAccountRow {
  std::string issuer;
  std::string account_id;
  SqlBytes document;
};
// Issuer and account_id travel with the document, so a reader that walks several rows can tell
// which account at which issuer each one belongs to.
inline constexpr auto kPartitionAccountRow =
    sql_row_shape<PartitionAccountRow>(sql_column("issuer", &PartitionAccountRow::issuer),
                                       sql_column("account_id", &PartitionAccountRow::account_id),
                                       sql_column("document", &PartitionAccountRow::document));

// ---- managed_placements ----

struct PlacementPathRow {
  std::string path;
};
inline constexpr auto kPlacementPathRow =
    sql_row_shape<PlacementPathRow>(sql_column("path", &PlacementPathRow::path));

struct PlacementActivityRow {
  std::string path;
  // An integer flag: the subquery of kRootManagedRow counts a placement as active when this column
  // is 1. The row passes the number on and leaves that comparison to its reader.
  std::int64_t active = 0;
};
inline constexpr auto kPlacementActivityRow =
    sql_row_shape<PlacementActivityRow>(sql_column("path", &PlacementActivityRow::path),
                                        sql_column("active", &PlacementActivityRow::active));

// Both ids are plain strings, which have no state for NULL, so the shape suits rows in which a
// group and a collection are set.
struct PlacementTargetRow {
  std::string path;
  std::string group_id;
  std::string collection_id;
};
inline constexpr auto kPlacementTargetRow = sql_row_shape<PlacementTargetRow>(
    sql_column("path", &PlacementTargetRow::path),
    sql_column("group_id", &PlacementTargetRow::group_id),
    sql_column("collection_id", &PlacementTargetRow::collection_id));

// Active follow placements, with whether the placement's group is inactive for its account.
struct PlacementFollowRow {
  std::string path;
  std::string group_id;
  // Filled from an EXISTS, which gives the integer 1 or 0 and no NULL, so a plain integer is
  // enough.
  std::int64_t group_inactive = 0;
};
// The subquery names managed_placements in full, so the query that uses this shape must select
// from that table without an alias. Account and group must both match: if g1 is inactive for
// account a only, a placement of g1 under account b gives 0.
inline constexpr auto kPlacementFollowRow = sql_row_shape<PlacementFollowRow>(
    sql_column("path", &PlacementFollowRow::path),
    sql_column("group_id", &PlacementFollowRow::group_id),
    sql_column("EXISTS (SELECT 1 FROM group_inactive i WHERE i.account_id = "
               "managed_placements.account_id AND i.group_id = managed_placements.group_id)",
               &PlacementFollowRow::group_inactive));

// ---- operations ----

struct OperationPhaseRow {
  // The phase stays the text that was stored; a value the reader does not know passes through here
  // and must be handled there.
  std::string phase;
};
inline constexpr auto kOperationPhaseRow =
    sql_row_shape<OperationPhaseRow>(sql_column("phase", &OperationPhaseRow::phase));

// ---- roots ----

struct RootRow {
  std::string root_id;
  std::string path;
  std::string identity;
  // The value 'managed' is the one kRootManagedRow tests for; the text is handed on as stored.
  std::string kind;
};
inline constexpr auto kRootRow = sql_row_shape<RootRow>(
    sql_column("root_id", &RootRow::root_id), sql_column("path", &RootRow::path),
    sql_column("identity", &RootRow::identity), sql_column("kind", &RootRow::kind));

// RootRow without the kind, for readers that need to find and identify a root but do not decide
// from its kind.
struct RootIdentityRow {
  std::string root_id;
  std::string path;
  std::string identity;
};
inline constexpr auto kRootIdentityRow = sql_row_shape<RootIdentityRow>(
    sql_column("root_id", &RootIdentityRow::root_id), sql_column("path", &RootIdentityRow::path),
    sql_column("identity", &RootIdentityRow::identity));

// The kind alone does not show that an active placement covers the path. A reader that must know
// whether the root is managed needs RootManagedRow instead.
struct RootPathKindRow {
  std::string path;
  std::string kind;
};
inline constexpr auto kRootPathKindRow = sql_row_shape<RootPathKindRow>(
    sql_column("path", &RootPathKindRow::path), sql_column("kind", &RootPathKindRow::kind));

// A root is managed when its kind says so or an active managed placement has its path.
struct RootManagedRow {
  std::string root_id;
  std::string path;
  std::string identity;
  bool managed = false;
};
// The subquery refers to roots.path, so the query must select from roots without an alias. A root
// of another kind at /a is managed while a placement at /a has active = 1; once that placement has
// active = 0, the same root reads as not managed.
inline constexpr auto kRootManagedRow = sql_row_shape<RootManagedRow>(
    sql_column("root_id", &RootManagedRow::root_id), sql_column("path", &RootManagedRow::path),
    sql_column("identity", &RootManagedRow::identity),
    sql_column("(kind = 'managed' OR EXISTS (SELECT 1 FROM managed_placements p WHERE p.path = "
               "roots.path AND p.active = 1))",
               &RootManagedRow::managed));

// ---- skills, skill_meta, skill_files ----

struct SkillOfRootRow {
  std::string local_id;
  std::string name;
  std::string identity;
  // Empty optional where the column is NULL, which keeps a skill without a recorded hash apart
  // from one whose hash is an empty string.
  std::optional<std::string> bundle_hash;
};
inline constexpr auto kSkillOfRootRow = sql_row_shape<SkillOfRootRow>(
    sql_column("local_id", &SkillOfRootRow::local_id), sql_column("name", &SkillOfRootRow::name),
    sql_column("identity", &SkillOfRootRow::identity),
    sql_column("bundle_hash", &SkillOfRootRow::bundle_hash));

// The document is required here, which fits a read of skill_meta itself. A left join can give NULL
// for it and needs SkillMetaOptionalRow.
struct SkillMetaDocumentRow {
  std::string local_id;
  std::string document;
};
inline constexpr auto kSkillMetaDocumentRow =
    sql_row_shape<SkillMetaDocumentRow>(sql_column("local_id", &SkillMetaDocumentRow::local_id),
                                        sql_column("document", &SkillMetaDocumentRow::document));

// Left-joined: a skill without a skill_meta row has no document.
struct SkillMetaOptionalRow {
  std::string local_id;
  std::optional<std::string> document;
};
inline constexpr auto kSkillMetaOptionalRow =
    sql_row_shape<SkillMetaOptionalRow>(sql_column("local_id", &SkillMetaOptionalRow::local_id),
                                        sql_column("document", &SkillMetaOptionalRow::document));

struct SkillFileRow {
  std::string path;
  std::string identity;
  // Not a bool, because skill_file_json hands this number unchanged to the JSON integer of the
  // skill record's file.
  std::int64_t executable = 0;
};
// This order is the SELECT's only. skill_file_json sets out its members by key, so the order of
// the JSON does not follow from the order here.
inline constexpr auto kSkillFileRow = sql_row_shape<SkillFileRow>(
    sql_column("path", &SkillFileRow::path), sql_column("identity", &SkillFileRow::identity),
    sql_column("executable", &SkillFileRow::executable));

// ---- file_journals, removed_skills ----

struct DocumentRow {
  // The row carries no key of its own, so a caller that needs to know whose document it is must
  // have fixed that in its query.
  std::string document;
};
inline constexpr auto kDocumentRow =
    sql_row_shape<DocumentRow>(sql_column("document", &DocumentRow::document));

struct RemovedSkillRow {
  std::string removed_id;
  std::string document;
};
inline constexpr auto kRemovedSkillRow =
    sql_row_shape<RemovedSkillRow>(sql_column("removed_id", &RemovedSkillRow::removed_id),
                                   sql_column("document", &RemovedSkillRow::document));

// ---- agent connections ----

struct GroupConnectionRow {
  // The owner is kept as the stored text and is not taken apart here.
  std::string owner;
  std::string document;
};
inline constexpr auto kGroupConnectionRow =
    sql_row_shape<GroupConnectionRow>(sql_column("owner", &GroupConnectionRow::owner),
                                      sql_column("document", &GroupConnectionRow::document));

// Keyed by the skill's local_id where GroupConnectionRow is keyed by an owner, so the two kinds of
// rows cannot be matched by their first column.
struct PersonalConnectionRow {
  std::string local_id;
  std::string document;
};
inline constexpr auto kPersonalConnectionRow =
    sql_row_shape<PersonalConnectionRow>(sql_column("local_id", &PersonalConnectionRow::local_id),
                                         sql_column("document", &PersonalConnectionRow::document));

// ---- sync_exclusions, group_inactive, group_agent_choices ----

struct PersonalExclusionRow {
  std::string skill_id;
  std::string reason;
};
inline constexpr auto kPersonalExclusionRow =
    sql_row_shape<PersonalExclusionRow>(sql_column("skill_id", &PersonalExclusionRow::skill_id),
                                        sql_column("reason", &PersonalExclusionRow::reason));

// The pair names the exclusion: (g1, s1) and (g2, s1) concern the same skill in two groups, so
// skill_id alone is not enough to look one up.
struct GroupExclusionRow {
  std::string group_id;
  std::string skill_id;
};
inline constexpr auto kGroupExclusionRow =
    sql_row_shape<GroupExclusionRow>(sql_column("group_id", &GroupExclusionRow::group_id),
                                     sql_column("skill_id", &GroupExclusionRow::skill_id));

// The row's existence is the whole state, as the EXISTS in kPlacementFollowRow shows. The table
// also holds an account_id that is not selected here, so a query must limit itself to one account
// or lose which account the group is inactive for.
struct GroupInactiveRow {
  std::string group_id;
};
inline constexpr auto kGroupInactiveRow =
    sql_row_shape<GroupInactiveRow>(sql_column("group_id", &GroupInactiveRow::group_id));

struct GroupAgentChoiceRow {
  std::string group_id;
  std::string skill_id;
  bool claude = false;
  bool codex = false;
  // Kept as the stored text, undecoded, beside the two agents that have a flag column of their
  // own.
  std::string extra_agents;
};
inline constexpr auto kGroupAgentChoiceRow = sql_row_shape<GroupAgentChoiceRow>(
    sql_column("group_id", &GroupAgentChoiceRow::group_id),
    sql_column("skill_id", &GroupAgentChoiceRow::skill_id),
    sql_column("claude", &GroupAgentChoiceRow::claude),
    sql_column("codex", &GroupAgentChoiceRow::codex),
    sql_column("extra_agents", &GroupAgentChoiceRow::extra_agents));

// ---- retained, installations ----

struct RetainedCopyRow {
  std::string op_id;
  std::string location;
};
inline constexpr auto kRetainedCopyRow =
    sql_row_shape<RetainedCopyRow>(sql_column("op_id", &RetainedCopyRow::op_id),
                                   sql_column("location", &RetainedCopyRow::location));

// Read during the schema migration.
struct InstallationRow {
  std::string root_identity;
  std::string name;
  std::string root_path;
  std::string bundle_hash;
  // The stored number as it is; the shape neither converts it nor checks its unit.
  std::int64_t installed_at = 0;
};
inline constexpr auto kInstallationRow =
    sql_row_shape<InstallationRow>(sql_column("root_identity", &InstallationRow::root_identity),
                                   sql_column("name", &InstallationRow::name),
                                   sql_column("root_path", &InstallationRow::root_path),
                                   sql_column("bundle_hash", &InstallationRow::bundle_hash),
                                   sql_column("installed_at", &InstallationRow::installed_at));

}  // namespace kestrom::core::detail
