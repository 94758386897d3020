#include "state/migration_steps.hpp"

#include <string>
#include <vector>

#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/messages.hpp"
#include "state/partition_json.hpp"

namespace kestrom::core::detail {
namespace {

// Version 2: the installations of version 1 become roots and skills. Rows that share a root path
// share the root of the first; the folder witness stays unknown ("-") until an explicit rebind.
Result<void, LibraryError> migrate_installations(StateStore& store) {
  auto rows = store.query_rows(
      "SELECT root_identity, name, root_path, bundle_hash, installed_at FROM installations");
  if (!rows) return unexpected(std::move(rows).error());
  for (const SqlRow& row : *rows) {
    auto root_identity = row.text(0);
    auto name = row.text(1);
    auto root_path = row.text(2);
    auto bundle_hash = row.text(3);
    auto installed_at = row.integer(4);
    if (!root_identity) return unexpected(std::move(root_identity).error());
    if (!name) return unexpected(std::move(name).error());
    if (!root_path) return unexpected(std::move(root_path).error());
    if (!bundle_hash) return unexpected(std::move(bundle_hash).error());
    if (!installed_at) return unexpected(std::move(installed_at).error());

    auto existing = store.query_row("SELECT root_id FROM roots WHERE path = ?1", {*root_path});
    if (!existing) return unexpected(std::move(existing).error());
    std::string root_id;
    if (*existing) {
      auto id = (*existing)->text(0);
      if (!id) return unexpected(std::move(id).error());
      root_id = std::move(*id);
    } else {
      root_id = contracts::new_random_id(store.random());
      if (auto done = store.execute(
              "INSERT INTO roots (root_id, path, identity, bound_at) VALUES (?1, ?2, ?3, ?4)",
              {root_id, *root_path, *root_identity, *installed_at});
          !done) {
        return done;
      }
    }
    if (auto done = store.execute(
            "INSERT INTO skills (local_id, root_id, name, identity, bundle_hash, origin, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, '-', ?4, 'installed', ?5, ?5)",
            {contracts::new_random_id(store.random()), root_id, *name, *bundle_hash,
             *installed_at});
        !done) {
      return done;
    }
  }
  return store.execute("DROP TABLE installations;");
}

struct StoredPartition {
  std::string issuer;
  std::string account_id;
  std::string document;
};

// Every row first, then the documents in the order the query returned them.
Result<std::vector<StoredPartition>, LibraryError> read_partitions(StateStore& store) {
  auto rows = store.query_rows("SELECT issuer, account_id, document FROM sync_partitions");
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<StoredPartition> partitions;
  partitions.reserve(rows->size());
  for (const SqlRow& row : *rows) {
    auto issuer = row.text(0);
    auto account = row.text(1);
    auto document = row.blob(2);
    if (!issuer) return unexpected(std::move(issuer).error());
    if (!account) return unexpected(std::move(account).error());
    if (!document) return unexpected(std::move(document).error());
    partitions.push_back({std::move(*issuer), std::move(*account), std::move(*document)});
  }
  return partitions;
}

// Version 12: skills stopped or removed on this computer only become sync exclusions.
Result<void, LibraryError> migrate_exclusions(StateStore& store) {
  auto partitions = read_partitions(store);
  if (!partitions) return unexpected(std::move(partitions).error());
  const std::int64_t now = store.now_seconds();
  for (const StoredPartition& partition : *partitions) {
    auto excluded = partition_excluded_mappings(partition.document);
    if (!excluded) return unexpected(std::move(excluded).error());
    for (const ExcludedMapping& mapping : *excluded) {
      if (auto done = store.execute(
              "INSERT OR IGNORE INTO sync_exclusions (issuer, account_id, skill_id, reason, "
              "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
              {partition.issuer, partition.account_id, mapping.skill_id, mapping.reason, now});
          !done) {
        return done;
      }
    }
  }
  return {};
}

// Version 13: the whole-group agent choices of followed groups get rows of their own.
Result<void, LibraryError> migrate_group_agent_choices(StateStore& store) {
  auto partitions = read_partitions(store);
  if (!partitions) return unexpected(std::move(partitions).error());
  const std::int64_t now = store.now_seconds();
  for (const StoredPartition& partition : *partitions) {
    auto choices = partition_group_agent_choices(partition.document);
    if (!choices) return unexpected(std::move(choices).error());
    for (const GroupAgentChoice& choice : *choices) {
      if (auto done = store.execute(
              "INSERT OR IGNORE INTO group_agent_choices (issuer, account_id, group_id, skill_id, "
              "claude, codex, created_at) VALUES (?1, ?2, ?3, '', ?4, ?5, ?6)",
              {partition.issuer, partition.account_id, choice.group_id, choice.claude, choice.codex,
               now});
          !done) {
        return done;
      }
    }
  }
  return {};
}

// Version 14: the other agents' choices of group skills; rows present before get "{}".
Result<void, LibraryError> migrate_extra_agents(StateStore& store) {
  auto row = store.query_row(
      "SELECT EXISTS (SELECT 1 FROM pragma_table_info('group_agent_choices') "
      "WHERE name = 'extra_agents')");
  if (!row) return unexpected(std::move(row).error());
  auto exists = (*row)->integer(0);
  if (!exists) return unexpected(std::move(exists).error());
  if (*exists != 0) return {};
  return store.execute(
      "ALTER TABLE group_agent_choices ADD COLUMN extra_agents TEXT NOT NULL DEFAULT '{}';");
}

}  // namespace

Result<void, LibraryError> migrate_data(StateStore& store, std::int64_t version) {
  switch (version) {
    case 2:
      return migrate_installations(store);
    case 12:
      return migrate_exclusions(store);
    case 13:
      return migrate_group_agent_choices(store);
    case 14:
      return migrate_extra_agents(store);
    default:
      return {};
  }
}

}  // namespace kestrom::core::detail
