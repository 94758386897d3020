// Library setup's planned steps and health findings, in the JSON object form the host returns
// (nothing reads them back), with the one-line description each step shows the person.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/agents.hpp"

namespace kestrom::contracts {

struct SetupDirectory {
  std::filesystem::path path;
  bool operator==(const SetupDirectory&) const = default;
};
struct SetupLink {
  std::filesystem::path link;
  std::filesystem::path target;
  bool operator==(const SetupLink&) const = default;
};
// Removes the link and nothing else.
struct SetupUnlink {
  std::filesystem::path link;
  bool operator==(const SetupUnlink&) const = default;
};
struct SetupMove {
  std::filesystem::path from;
  std::filesystem::path to;
  bool operator==(const SetupMove&) const = default;
};
// Keeps a skill folder available to the agents switched on.
struct SetupAvailability {
  std::filesystem::path folder;
  Agents agents;
  bool operator==(const SetupAvailability&) const = default;
};

// Tagged by "action": "directory", "link", "unlink", "move", "availability".
using SetupAction =
    std::variant<SetupDirectory, SetupLink, SetupUnlink, SetupMove, SetupAvailability>;

struct SetupFinding {
  // `review.setupRepair` names the findings to repair by it.
  std::string id;
  // Lower camel case: "brokenLink", "missingFolder", ...
  std::string kind;
  std::string message;
  std::filesystem::path path;
  bool repairable = false;
  bool optional = false;
  // The steps of its repair.
  std::vector<SetupAction> actions;

  bool operator==(const SetupFinding&) const = default;
};

// The action's object: "action" and the variant's own keys. Fails with "path contains invalid
// UTF-8 characters" for a path that is not UTF-8.
Result<json::Value, std::string> setup_action_to_json(const SetupAction& action);
// "Create folder: {path}", "Link {link} → {target}", "Remove link only: {link}",
// "Move {from} → {to}", "Keep {last component of folder} available to {agents}".
std::string setup_action_text(const SetupAction& action);
// "Claude and Codex", "Claude", "Codex" or "no agent".
std::string_view setup_agents_text(const Agents& agents);
// The action's object with "description" added; only the description when the action cannot
// be converted.
json::Value setup_action_json(const SetupAction& action);

// The finding's six members, without its actions.
Result<json::Value, std::string> setup_finding_write_json(const SetupFinding& finding);
// The finding's object with "actions" added (each with its description); only "actions" when the
// finding cannot be converted.
json::Value setup_finding_json(const SetupFinding& finding);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<SetupDirectory> {
  static constexpr std::string_view name = "SetupDirectory";
  static constexpr auto fields = FieldTable{required("path", &SetupDirectory::path)};
};
KESTROM_JSON_EXTERN_RECORD(SetupDirectory);
template <>
struct Record<SetupLink> {
  static constexpr std::string_view name = "SetupLink";
  static constexpr auto fields =
      FieldTable{required("link", &SetupLink::link), required("target", &SetupLink::target)};
};
KESTROM_JSON_EXTERN_RECORD(SetupLink);
template <>
struct Record<SetupUnlink> {
  static constexpr std::string_view name = "SetupUnlink";
  static constexpr auto fields = FieldTable{required("link", &SetupUnlink::link)};
};
KESTROM_JSON_EXTERN_RECORD(SetupUnlink);
template <>
struct Record<SetupMove> {
  static constexpr std::string_view name = "SetupMove";
  static constexpr auto fields =
      FieldTable{required("from", &SetupMove::from), required("to", &SetupMove::to)};
};
KESTROM_JSON_EXTERN_RECORD(SetupMove);
template <>
struct Record<SetupAvailability> {
  static constexpr std::string_view name = "SetupAvailability";
  static constexpr auto fields = FieldTable{required("folder", &SetupAvailability::folder),
                                            required("agents", &SetupAvailability::agents)};
};
KESTROM_JSON_EXTERN_RECORD(SetupAvailability);
template <>
struct Tagged<SetupAction> {
  static constexpr std::string_view name = "SetupAction";
  static constexpr std::string_view tag = "action";
  static constexpr auto names =
      std::to_array<std::string_view>({"directory", "link", "unlink", "move", "availability"});
};

template <>
struct Record<SetupFinding> {
  static constexpr std::string_view name = "SetupFinding";
  static constexpr auto fields = FieldTable{
      required("id", &SetupFinding::id),
      required("kind", &SetupFinding::kind),
      required("message", &SetupFinding::message),
      required("path", &SetupFinding::path),
      required("repairable", &SetupFinding::repairable),
      required("optional", &SetupFinding::optional),
  };
};
KESTROM_JSON_EXTERN_RECORD(SetupFinding);

}  // namespace kestrom::contracts::json
