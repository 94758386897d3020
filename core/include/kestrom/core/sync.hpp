// The sync engine: what the other areas, the host and the command line call of it.
//
//   SyncError         the one error type of sync, with its codes and texts (sync_error.hpp)
//   partition store   the stored sync state of each account (`sync_partitions`) and the load
//                     check every stored document passes before it is used
//   agent roots       where skills live for the agents
//   setup actions     the rule over planned setup actions (sync/setup_actions.hpp)
//   SyncContext       the context of every sync step, the host's seams and the service client,
//                     begin, commit, the service calls and the sync preferences (sync/context.hpp)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::contracts {
struct Account;
struct Partition;
}  // namespace kestrom::contracts

namespace kestrom::core {

class StateStore;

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

// ---- where skills live ----

// The personal store and the shared library (both "Shared library"; only the shared one read by
// Codex), then each agent's skill sources in agent table order.
std::vector<SkillSource> agent_roots_describe(const std::filesystem::path& home);

}  // namespace kestrom::core
