// The rows of `sync_exclusions` and `group_agent_choices`, and the changes of an exclusion
// together with the partition.
//
// A change lands with its partition or not at all:
//   1. "BEGIN IMMEDIATE" takes the write lock first, so no writer comes between the two writes;
//      a failed BEGIN returns at once.
//   2. The exclusion row is written or deleted.
//   3. The partition is stored in the same transaction.
//   4. "COMMIT"; after any failure a transaction still open is rolled back.
#include <string>

#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync/rows.hpp"
#include "sync/guards.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;

namespace {

// The inverse of sync_exclusion_reason_text. An unknown text gives no reason instead of an error,
// so one unexpected row does not make the whole read fail.
std::optional<SyncExclusionReason> reason_from_text(std::string_view text) {
  if (text == texts::kReasonStopped) return SyncExclusionReason::Stopped;
  if (text == texts::kReasonRemoved) return SyncExclusionReason::Removed;
  return std::nullopt;
}

// Runs `write` and the partition upsert in one IMMEDIATE transaction (steps 1 to 4 above).
template <typename Write>
Result<void, SyncError> with_partition_write(SyncContext& context,
                                             const contracts::Partition& partition, Write write) {
  StateStore& store = context.engine.store();
  // Begun before the callable runs, so both writes use this one transaction. The callable must
  // work on the store it is handed and must not begin or commit a transaction itself.
  KESTROM_TRY_ASSIGN(Transaction transaction, store.begin(TransactionMode::Immediate));
  // A failed exclusion write ends here, and the partition is not written at all.
  if (auto written = write(store); !written) {
    transaction.rollback();
    return as_sync_failure(std::move(written));
  }
  // When this fails, the rollback also takes back the exclusion row just written, so the stored
  // row and the stored partition cannot disagree.
  if (auto stored = partition_upsert(store, partition); !stored) {
    transaction.rollback();
    return unexpected(std::move(stored).error());
  }
  // Success is reported only after the commit; a caller that gets an error must not assume that
  // the exclusion changed.
  KESTROM_TRY(transaction.commit());
  return {};
}

}  // namespace

// The text stored in the reason column. Every value other than Stopped maps to the removed text,
// so a third reason would need its own branch here and in reason_from_text.
std::string_view sync_exclusion_reason_text(SyncExclusionReason reason) {
  return reason == SyncExclusionReason::Stopped ? texts::kReasonStopped : texts::kReasonRemoved;
}

// Reads the account's personal exclusions in one query, as a lookup from skill id to reason.
// Personal and group rows share the table and are told apart by group_id, so each query has to
// filter on that column.
Result<PersonalExclusions, LibraryError> personal_exclusions_read(SyncContext& context,
                                                                  std::string_view issuer,
                                                                  std::string_view account_id) {
  KESTROM_TRY_ASSIGN(auto rows,
                     sql_rows_query(context.engine.store(), detail::kPersonalExclusionRow,
                                    "SELECT skill_id, reason FROM sync_exclusions WHERE issuer = "
                                    "?1 AND account_id = ?2 AND group_id = ''",
                                    {SqlValue(issuer), SqlValue(account_id)}));
  PersonalExclusions out;
  for (const detail::PersonalExclusionRow& row : rows) {
    // Rows with an unknown reason are skipped, which makes such a skill look as if it were not
    // excluded.
    if (const auto reason = reason_from_text(row.reason)) out.emplace(row.skill_id, *reason);
  }
  return out;
}

// The single-skill form of personal_exclusions_read. An empty optional means either that there is
// no row or that its reason text is unknown; a caller cannot tell the two apart.
Result<std::optional<SyncExclusionReason>, LibraryError> sync_exclusion_reason(
    SyncContext& context, std::string_view issuer, std::string_view account_id,
    std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(auto row, context.engine.store().query_row(
                                   "SELECT reason FROM sync_exclusions WHERE issuer = ?1 AND "
                                   "account_id = ?2 AND group_id = '' AND skill_id = ?3",
                                   {SqlValue(issuer), SqlValue(account_id), SqlValue(skill_id)}));
  if (!row) return std::optional<SyncExclusionReason>();
  KESTROM_TRY_ASSIGN(const std::string text, row->text(0));
  return reason_from_text(text);
}

// Stores a personal exclusion, or clears it, together with the partition. The issuer and account
// come from that same partition, so the row is always filed under the account whose partition is
// written beside it.
Result<void, SyncError> personal_exclusion_set(SyncContext& context,
                                               const contracts::Partition& partition,
                                               std::string_view skill_id,
                                               PersonalExclusionChange change) {
  const std::string& issuer = partition.issuer;
  const std::string& account = partition.account.account_id;
  return with_partition_write(context, partition, [&](StateStore& store) {
    // Deleting a row that does not exist is no error in SQL, so a repeated Clear succeeds and
    // still stores the partition.
    if (change == PersonalExclusionChange::Clear) {
      return store.execute(
          "DELETE FROM sync_exclusions WHERE issuer = ?1 AND account_id = ?2 AND group_id = '' "
          "AND skill_id = ?3",
          {SqlValue(issuer), SqlValue(account), SqlValue(skill_id)});
    }
    // Clear has already returned, so what is not Stop here is stored as Removed.
    const SyncExclusionReason reason = change == PersonalExclusionChange::Stop
                                           ? SyncExclusionReason::Stopped
                                           : SyncExclusionReason::Removed;
    // An existing row keeps its created_at; only its reason changes.
    return store.execute(
        "INSERT INTO sync_exclusions (issuer, account_id, skill_id, reason, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "ON CONFLICT (issuer, account_id, group_id, skill_id) DO UPDATE SET reason = "
        "excluded.reason",
        {SqlValue(issuer), SqlValue(account), SqlValue(skill_id),
         SqlValue(sync_exclusion_reason_text(reason)), SqlValue(sync_now_seconds(context))});
  });
}

// Reads the group side of the table. The reason is filtered in the query, so group rows with
// another reason are not returned.
Result<GroupExclusions, LibraryError> sync_exclusions_read(SyncContext& context,
                                                           std::string_view issuer,
                                                           std::string_view account_id) {
  KESTROM_TRY_ASSIGN(auto rows,
                     sql_rows_query(context.engine.store(), detail::kGroupExclusionRow,
                                    "SELECT group_id, skill_id FROM sync_exclusions\n"
                                    "WHERE issuer = ?1 AND account_id = ?2 AND group_id <> '' AND "
                                    "reason = 'stopped'",
                                    {SqlValue(issuer), SqlValue(account_id)}));
  GroupExclusions out;
  for (detail::GroupExclusionRow& row : rows) {
    // A row without a skill id excludes the whole group; one with a skill id excludes that skill
    // within the group only. The strings can be moved out because the rows are not used again.
    if (row.skill_id.empty()) {
      out.groups.insert(std::move(row.group_id));
    } else {
      out.skills.emplace(std::move(row.group_id), std::move(row.skill_id));
    }
  }
  return out;
}

// Writes or removes one group exclusion with the partition. The skill id may be empty, which
// addresses the row for the group as a whole.
Result<void, SyncError> sync_exclusions_replace(SyncContext& context,
                                                const contracts::Partition& partition,
                                                std::string_view group_id,
                                                std::string_view skill_id,
                                                GroupExclusionChange change) {
  const std::string& issuer = partition.issuer;
  const std::string& account = partition.account.account_id;
  return with_partition_write(context, partition, [&](StateStore& store) {
    // Removes only the exact row. Including a whole group again leaves the exclusions of single
    // skills in that group as they are.
    if (change == GroupExclusionChange::Include) {
      return store.execute(
          "DELETE FROM sync_exclusions WHERE issuer = ?1 AND account_id = ?2 AND group_id = ?3 "
          "AND skill_id = ?4",
          {SqlValue(issuer), SqlValue(account), SqlValue(group_id), SqlValue(skill_id)});
    }
    // Excluding twice changes nothing in the first row, not even its created_at. The statement
    // still succeeds, so the partition is stored in either case.
    return store.execute(
        "INSERT INTO sync_exclusions (issuer, account_id, group_id, skill_id, reason, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, 'stopped', ?5)\n"
        "ON CONFLICT (issuer, account_id, group_id, skill_id) DO NOTHING",
        {SqlValue(issuer), SqlValue(account), SqlValue(group_id), SqlValue(skill_id),
         SqlValue(sync_now_seconds(context))});
  });
}

Result<GroupExclusions, LibraryError> account_sync_exclusions(SyncContext& context) {
  // Without a loaded partition there is no account to look up, and the result is an empty set, not
  // an error. A caller that must distinguish the two cases has to check the partition itself.
  if (!context.partition) return GroupExclusions{};
  return sync_exclusions_read(context, context.issuer, context.partition->account.account_id);
}

}  // namespace kestrom::core
