// The library's machine-local management documents, one row each in the state database: a
// skill's metadata (`skill_meta`), the agent links made for a personal skill
// (`personal_agent_connections`), the links and Codex changes a group placement owns
// (`group_agent_connections`), and what a removed group skill needs to be put back with its
// agents. `Connection`, `AgentLink`, `CodexOff` and `Agents` are in wire/.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"

namespace kestrom::contracts {

// Every member is optional, so `{}` is a record with nothing recorded. The three free values
// survive a write and a read unchanged, except that object members come back in byte order.
struct SkillMeta {
  // Agent id to on/off for this skill.
  std::optional<json::Value> agents;
  // The provenance object.
  std::optional<json::Value> source;
  // The personal-copy baseline.
  std::optional<json::Value> baseline;
  // The folder name; when absent it is derived from the display name.
  std::optional<std::string> install_name;
  std::optional<bool> active;

  bool operator==(const SkillMeta&) const = default;
};

// The links the system itself made for one personal skill, so nothing else is ever touched.
struct PersonalConnection {
  std::vector<AgentLink> links;

  bool operator==(const PersonalConnection&) const = default;
};

// What one group collection placement owns on this computer. Lives outside the account
// partitions so that a sign-out or an account switch can still finish a disconnection.
struct OwnedConnection {
  // The home against which the agents' skill folders were resolved.
  std::filesystem::path home;
  std::optional<std::filesystem::path> destination;
  Account account;
  PlacementKey key;
  Connection connection;

  bool operator==(const OwnedConnection&) const = default;
};

// A group skill's agent choices. Read from an object of agent id to boolean and rebuilt the way
// the group tables' columns are: `claude` and `codex` always present (a missing one is off),
// other entries kept, and every other agent with per-skill choices added as off.
struct GroupAgentChoices {
  std::map<std::string, bool> agents;

  bool operator==(const GroupAgentChoices&) const = default;
};

// The agents that take a choice per skill; the others read the shared library folder directly.
inline constexpr std::string_view kPerSkillAgents[] = {"claude", "codex", "pi", "antigravity"};

GroupAgentChoices group_agent_choices_rebuilt(std::map<std::string, bool> entries);

// What a restore needs to put back a removed group skill with its agents.
struct GroupRestore {
  std::filesystem::path home;
  GroupAgentChoices agents;

  bool operator==(const GroupRestore&) const = default;
};

// "path contains invalid UTF-8 characters": a record holding such a path is never written.
std::string_view path_not_utf8_message();

// Never fails: the record holds no path.
std::string skill_meta_to_json(const SkillMeta& meta);
Result<SkillMeta, json::ReadError> skill_meta_from_json(std::string_view text);

Result<std::string, std::string> personal_connection_to_json(const PersonalConnection& record);
Result<PersonalConnection, json::ReadError> personal_connection_from_json(std::string_view text);

Result<std::string, std::string> owned_connection_to_json(const OwnedConnection& record);
Result<OwnedConnection, json::ReadError> owned_connection_from_json(std::string_view text);

Result<std::string, std::string> group_restore_to_json(const GroupRestore& record);
Result<GroupRestore, json::ReadError> group_restore_from_json(std::string_view text);

// The `owner` of a `group_agent_connections` row: ["<account>","<device>",{"groupId":..,
// "collectionId":..}], compact.
std::string owned_connection_owner(std::string_view account_id, std::string_view device_id,
                                   const PlacementKey& key);

// The generic-value forms that host results and setup documents embed (members in byte order).
json::Value connection_to_value(const Connection& connection);
json::Value agents_to_value(const Agents& agents);

namespace detail {
// The compact text of a record that holds paths, refused when any of it is not UTF-8.
Result<std::string, std::string> text_with_utf8_paths(std::string text);
}  // namespace detail

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<SkillMeta> {
  static constexpr std::string_view name = "SkillMeta";
  static constexpr auto fields = FieldTable{
      optional("agents", &SkillMeta::agents),
      optional("source", &SkillMeta::source),
      optional("baseline", &SkillMeta::baseline),
      defaulted("installName", &SkillMeta::install_name).omit_when_empty(),
      defaulted("active", &SkillMeta::active).omit_when_empty(),
  };
  static constexpr RecordOptions options{.defaulted_whole = true};
};
KESTROM_JSON_EXTERN_RECORD(SkillMeta);

template <>
struct Record<PersonalConnection> {
  static constexpr std::string_view name = "PersonalConnection";
  static constexpr auto fields = FieldTable{
      defaulted("links", &PersonalConnection::links),
  };
};
KESTROM_JSON_EXTERN_RECORD(PersonalConnection);

template <>
struct Record<OwnedConnection> {
  static constexpr std::string_view name = "OwnedConnection";
  static constexpr auto fields = FieldTable{
      required("home", &OwnedConnection::home),
      optional("destination", &OwnedConnection::destination),
      required("account", &OwnedConnection::account),
      required("key", &OwnedConnection::key),
      required("connection", &OwnedConnection::connection),
  };
};
KESTROM_JSON_EXTERN_RECORD(OwnedConnection);

template <>
struct Codec<GroupAgentChoices> {
  using Map = std::map<std::string, bool>;
  static bool read(Reader& r, GroupAgentChoices& out) {
    Map entries;
    if (!Codec<Map>::read(r, entries)) return false;
    out = group_agent_choices_rebuilt(std::move(entries));
    return true;
  }
  static bool from_value(const Value& v, GroupAgentChoices& out, std::string& error) {
    Map entries;
    if (!Codec<Map>::from_value(v, entries, error)) return false;
    out = group_agent_choices_rebuilt(std::move(entries));
    return true;
  }
  static void write(Writer& w, const GroupAgentChoices& v) { Codec<Map>::write(w, v.agents); }
  static Value to_value(const GroupAgentChoices& v) { return Codec<Map>::to_value(v.agents); }
  static bool is_empty(const GroupAgentChoices& v) { return v.agents.empty(); }
};

template <>
struct Record<GroupRestore> {
  static constexpr std::string_view name = "GroupRestore";
  static constexpr auto fields = FieldTable{
      required("home", &GroupRestore::home),
      required("agents", &GroupRestore::agents),
  };
};
KESTROM_JSON_EXTERN_RECORD(GroupRestore);

}  // namespace kestrom::contracts::json
