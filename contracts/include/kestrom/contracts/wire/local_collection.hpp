// The engine's own record of one subscribed collection on this computer, and its parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/placement.hpp"

namespace kestrom::contracts {

// This account's subscription to a group collection. Every field is required.
struct Subscription {
  std::string collection_id;
  std::string group_id;
  std::string account_id;
  std::int64_t version = 0;
  std::string policy;
  std::string desired_release_id;
  std::string accepted_at;

  bool operator==(const Subscription&) const = default;
};

// One link made in an agent's skills folder.
struct AgentLink {
  std::filesystem::path link;
  std::filesystem::path target;
  // The identity witness text recorded when the link was made.
  std::optional<std::string> identity;

  bool operator==(const AgentLink&) const = default;
};

// One Codex configuration file in which a skill was switched off.
struct CodexOff {
  std::filesystem::path file;
  std::optional<bool> before;

  bool operator==(const CodexOff&) const = default;
};

// What connecting a placement to the agents did. All lists empty is the default.
struct Connection {
  std::vector<AgentLink> links;
  std::vector<CodexOff> codex_off;
  // Shown to the person as "Not connected: ..." lines.
  std::vector<std::string> not_connected;

  bool operator==(const Connection&) const = default;
};

// Written with all fourteen members, absent optional ones as null, and so read back unchanged.
struct LocalCollection {
  PlacementKey key;
  Subscription subscription;
  std::optional<std::string> destination;
  // Held as stored, whatever each element is.
  std::vector<json::Value> agents;
  bool approved = false;
  std::optional<std::string> applied_release_id;
  std::string status;
  std::optional<std::string> failure_code;
  std::int64_t rollout_version = 0;
  std::vector<OwnedEntry> entries;
  std::vector<OwnedEntry> unmanaged;
  std::optional<PendingPlacement> pending_apply;
  std::optional<Agents> connect;
  Connection connection;

  bool operator==(const LocalCollection&) const = default;
};

Result<Subscription, json::ReadError> subscription_from_json(std::string_view text);
Result<AgentLink, json::ReadError> agent_link_from_json(std::string_view text);
Result<CodexOff, json::ReadError> codex_off_from_json(std::string_view text);
Result<Connection, json::ReadError> connection_from_json(std::string_view text);
Result<LocalCollection, json::ReadError> local_collection_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Subscription> {
  static constexpr std::string_view name = "Subscription";
  static constexpr auto fields = FieldTable{
      required("collectionId", &Subscription::collection_id),
      required("groupId", &Subscription::group_id),
      required("accountId", &Subscription::account_id),
      required("version", &Subscription::version),
      required("policy", &Subscription::policy),
      required("desiredReleaseId", &Subscription::desired_release_id),
      required("acceptedAt", &Subscription::accepted_at),
  };
};
KESTROM_JSON_EXTERN_RECORD(Subscription);

template <>
struct Record<AgentLink> {
  static constexpr std::string_view name = "AgentLink";
  static constexpr auto fields = FieldTable{
      required("link", &AgentLink::link),
      required("target", &AgentLink::target),
      optional("identity", &AgentLink::identity),
  };
};
KESTROM_JSON_EXTERN_RECORD(AgentLink);

template <>
struct Record<CodexOff> {
  static constexpr std::string_view name = "CodexOff";
  static constexpr auto fields = FieldTable{
      required("file", &CodexOff::file),
      optional("before", &CodexOff::before),
  };
};
KESTROM_JSON_EXTERN_RECORD(CodexOff);

template <>
struct Record<Connection> {
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = FieldTable{
      required("links", &Connection::links),
      defaulted("codexOff", &Connection::codex_off),
      defaulted("notConnected", &Connection::not_connected),
  };
};
KESTROM_JSON_EXTERN_RECORD(Connection);

template <>
struct Record<LocalCollection> {
  static constexpr std::string_view name = "LocalCollection";
  static constexpr auto fields = FieldTable{
      required("key", &LocalCollection::key),
      required("subscription", &LocalCollection::subscription),
      optional("destination", &LocalCollection::destination),
      defaulted("agents", &LocalCollection::agents),
      required("approved", &LocalCollection::approved),
      optional("appliedReleaseId", &LocalCollection::applied_release_id),
      required("status", &LocalCollection::status),
      optional("failureCode", &LocalCollection::failure_code),
      required("rolloutVersion", &LocalCollection::rollout_version),
      required("entries", &LocalCollection::entries),
      defaulted("unmanaged", &LocalCollection::unmanaged),
      defaulted("pendingApply", &LocalCollection::pending_apply),
      defaulted("connect", &LocalCollection::connect),
      defaulted("connection", &LocalCollection::connection),
  };
};
KESTROM_JSON_EXTERN_RECORD(LocalCollection);

}  // namespace kestrom::contracts::json
