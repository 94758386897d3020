// The sync engine: what the other areas, the host and the command line call of it.
//
//   SyncError         the one error type of sync, with its codes and texts (sync_error.hpp)
//   SyncContext       the context of every sync step, the host's seams and the service client,
//                     begin, commit, the service calls and the sync preferences (sync/context.hpp)
//   skill_file_json   a `skill_files` row as the JSON object of a skill record's "files"
//   partition store   the stored sync state of each account (`sync_partitions`, `sync_archives`)
//                     and the load check every stored document passes before it is used
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/library_lookups.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// A row of `path`, `identity`, `executable` (read in that order; the first column that does not
// read fails the row) as {"executable": <the integer>, "identity": ..., "path": ...}.
Result<contracts::json::Value, LibraryError> skill_file_json(const SqlRow& row);

// ---- partition store ----

// The load check of a stored document: parses it, then requires schema 1, the issuer and, when
// `expected` is given, that account and device (else AccountMismatch), then checks the follow
// state and the hub restore approval against their bounds (RecoveryRequired naming the breach).
// The parsed document, or the first failure.
Result<contracts::Partition, SyncError> partition_bounds_check(
    std::string_view document, std::string_view issuer,
    const std::optional<contracts::Account>& expected);

// The lowest hub history sequence this computer still needs: the larger of the acknowledged
// sequence and the restore approval's; RecoveryRequired "invalid local Hub history minimum" when
// either is malformed.
Result<std::optional<std::string>, SyncError> hub_history_minimum(
    const contracts::Partition& partition);

// The documents of the state's partition load and export listing, read with the load check.
class PartitionStoreDocuments final
    : public PartitionDocuments<contracts::Partition, contracts::Account> {
 public:
  contracts::Partition document_new(std::string_view issuer,
                                    const contracts::Account& account) const override;
  Result<contracts::Partition, SyncError> bounds_check(
      std::string_view document, std::string_view issuer,
      const contracts::Account* account) const override;
};

// Writes the document at once on the caller's connection or open transaction: inserts the row or
// replaces its device, issuer, document and time. RecoveryRequired "sync state exceeds its
// bounds" past 64 MiB of text or 1000 queued operations, and nothing is written.
Result<void, SyncError> partition_upsert(StateStore& store, const contracts::Partition& partition);

// The database step of a journaled partition write: the caller records it with journal_db_step,
// which runs `forward` in the journal's transaction and `undo` when the change is rolled back.
// The undo restores the stored document only while the row still holds the forward document;
// otherwise it refuses with "the sync state changed after this change was made; the newer state
// is kept" and the row stays as it is.
struct PartitionSqlStep {
  Sql forward;
  std::vector<Sql> undo;
};

// The journal step that replaces the account's stored document; writes nothing. The bounds come
// first; then RecoveryRequired "sync state is missing" when the account has no row, or "sync
// state is not text" when the stored bytes are not UTF-8.
Result<PartitionSqlStep, SyncError> partition_save(StateStore& store,
                                                   const contracts::Partition& partition);

// Whether any stored document of the issuer is fenced for a hub history restore; each document
// read passes the load check first, and its failure is returned.
Result<bool, SyncError> partition_document_by_issuer(StateStore& store, std::string_view issuer);

// Keeps a verbatim copy of a document (valid or not) in `sync_archives`; gives the new archive id.
Result<std::string, LibraryError> partition_archive_insert(StateStore& store,
                                                           std::string_view account_id,
                                                           std::string_view document);

// Whether a document of another account than `account_left_out` maps `local_id` and has not
// switched the mapping off. Documents are read as plain JSON; one that is not JSON fails
// RecoveryRequired "sync state cannot be read: ...".
Result<bool, SyncError> foreign_mapped_local_ids(StateStore& store, std::string_view local_id,
                                                 std::string_view account_left_out);

// ---- where skills live: folder connection rows ----

// The shared library folder: home joined with ".agents/skills", whether or not it exists.
std::filesystem::path shared_library_path(const std::filesystem::path& home);

// Every agent's settings files, in agent table order.
std::vector<std::filesystem::path> agent_settings_files(const std::filesystem::path& home);

// The personal store and the shared library (both "Shared library"; only the shared one read by
// Codex), then each agent's skill sources in agent table order.
std::vector<SkillSource> agent_roots_describe(const std::filesystem::path& home);

// One agent root of the agent-roots report: the agent id and its folder relative to home.
struct AgentRootListing {
  std::string agent;
  std::string folder;
};

// The roots the agent-roots report lists.
std::vector<AgentRootListing> agent_roots_reported();

// One {"availableCopies", "hasConfiguration", "name"} object per listed root, in list order:
// whether home joined with the root's folder exists (links followed, an error counts as absent)
// and how many of the discovered copies (each given by the agents that can use it) this agent
// can use.
std::vector<contracts::json::Value> agent_root_rows(const std::filesystem::path& home,
                                                    std::span<const AgentRootListing> roots,
                                                    std::span<const std::set<std::string>> copies);

// How one agent folder is connected to the shared library, for the library setup report.
struct FolderConnectionRow {
  std::string label;
  std::filesystem::path path;
  std::string description;
  bool connected = false;

  bool operator==(const FolderConnectionRow&) const = default;
};

struct LabelledFolder {
  std::string label;
  std::filesystem::path folder;
};

// One row per pair, in order. Reads each folder as a link first (not followed); a Codex folder
// that is not a link reads the shared library itself when that folder exists.
std::vector<FolderConnectionRow> folder_connection_rows(const std::filesystem::path& shared,
                                                        std::span<const LabelledFolder> folders);

// Whether an equal action is already in the plan (same form, same paths and switches).
bool setup_action_planned(const contracts::SetupAction& action,
                          std::span<const contracts::SetupAction> planned);

}  // namespace kestrom::core
