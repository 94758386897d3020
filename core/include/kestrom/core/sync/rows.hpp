// The row shapes of the sync engine's tables (`sync_partitions`, `sync_exclusions`,
// `group_inactive`, `group_agent_choices`), the statements through which other areas read the
// stored partitions, and the shape of a `skill_files` row as a skill record's "files" lists it.
// Each column is read by its storage class with no conversion between classes; the partition
// documents are the one kind of document read as bytes. The tables of other areas are read
// through their owners' functions, never through a shape copied here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/core/state/sql_rows.hpp"

namespace kestrom::core {
namespace sync_rows {

// Every stored partition document, for readers that give it their own shape.
inline constexpr std::string_view kPartitionDocuments = "SELECT document FROM sync_partitions";

// (document) of every stored partition, as bytes.
Result<std::vector<SqlRow>, LibraryError> partition_document_rows_read(StateStore& store);
// (issuer, document) of every stored partition.
Result<std::vector<SqlRow>, LibraryError> partition_issuer_rows_read(StateStore& store);

// The stored documents of every account but `account_id`, as text.
Result<std::vector<std::string>, LibraryError> partition_documents_of_others_read(
    StateStore& store, std::string_view account_id);

}  // namespace sync_rows

namespace detail {

// ---- sync_partitions ----

// The account's whole document from its stored row: the row's document as it is when `parts` is
// 0, else with the `cloud` and `mappings` entries stored apart joined into its two empty maps,
// byte for byte the text that was committed.
Result<std::string, LibraryError> partition_document_joined(StateStore& store,
                                                            std::string_view account_id,
                                                            std::string document,
                                                            std::int64_t parts);

struct PartitionDocumentRow {
  SqlBytes document;
};
inline constexpr auto kPartitionDocumentRow =
    sql_row_shape<PartitionDocumentRow>(sql_column("document", &PartitionDocumentRow::document));

struct PartitionIssuerRow {
  std::string issuer;
  SqlBytes document;
};
inline constexpr auto kPartitionIssuerRow =
    sql_row_shape<PartitionIssuerRow>(sql_column("issuer", &PartitionIssuerRow::issuer),
                                      sql_column("document", &PartitionIssuerRow::document));

// ---- skill_files, as a skill record lists them ----

struct SkillFileRow {
  std::string path;
  std::string identity;
  std::int64_t executable = 0;
};
inline constexpr auto kSkillFileRow = sql_row_shape<SkillFileRow>(
    sql_column("path", &SkillFileRow::path), sql_column("identity", &SkillFileRow::identity),
    sql_column("executable", &SkillFileRow::executable));

// ---- sync_exclusions, group_inactive, group_agent_choices ----

struct PersonalExclusionRow {
  std::string skill_id;
  std::string reason;
};
inline constexpr auto kPersonalExclusionRow =
    sql_row_shape<PersonalExclusionRow>(sql_column("skill_id", &PersonalExclusionRow::skill_id),
                                        sql_column("reason", &PersonalExclusionRow::reason));

struct GroupExclusionRow {
  std::string group_id;
  std::string skill_id;
};
inline constexpr auto kGroupExclusionRow =
    sql_row_shape<GroupExclusionRow>(sql_column("group_id", &GroupExclusionRow::group_id),
                                     sql_column("skill_id", &GroupExclusionRow::skill_id));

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
  std::string extra_agents;
};
inline constexpr auto kGroupAgentChoiceRow = sql_row_shape<GroupAgentChoiceRow>(
    sql_column("group_id", &GroupAgentChoiceRow::group_id),
    sql_column("skill_id", &GroupAgentChoiceRow::skill_id),
    sql_column("claude", &GroupAgentChoiceRow::claude),
    sql_column("codex", &GroupAgentChoiceRow::codex),
    sql_column("extra_agents", &GroupAgentChoiceRow::extra_agents));

}  // namespace detail
}  // namespace kestrom::core
