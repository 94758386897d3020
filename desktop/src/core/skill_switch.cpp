// The two switch commands: a personal skill through the library methods (with the fingerprint the
// person saw), a followed group's skill through the group methods. One request per call, on a
// connection of its own; the host's result goes back unchanged.
#include <fmt/format.h>

#include <array>
#include <map>

#include "core/commands.hpp"
#include "core/engine_launch.hpp"
#include "core/error_text.hpp"
#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

// Text and Boolean fields are required. The two optional kinds may be left out or null, and both
// cases read as absent.
enum class FieldKind { Text, Boolean, OptionalText, OptionalTextList };

struct Field {
  std::string_view key;
  FieldKind kind;
};

// The order is part of the format: a request sent as an array is matched to these entries by
// position, so moving an entry changes what such a request means.
constexpr std::array kAgentFields = {
    Field{"kind", FieldKind::Text},
    Field{"skillId", FieldKind::Text},
    Field{"agentId", FieldKind::Text},
    Field{"enabled", FieldKind::Boolean},
    Field{"expectedFingerprint", FieldKind::OptionalText},
    Field{"groupId", FieldKind::OptionalText},
    Field{"groupAgents", FieldKind::OptionalTextList},
};
// Same positional rule as above, with five entries.
constexpr std::array kActiveFields = {
    Field{"kind", FieldKind::Text},
    Field{"skillId", FieldKind::Text},
    Field{"active", FieldKind::Boolean},
    Field{"expectedFingerprint", FieldKind::OptionalText},
    Field{"groupId", FieldKind::OptionalText},
};

// Names the value that was found, for error texts. A number is judged by its written form, not its
// value: 10 is an integer, while 10.0 and 1e1 are floating point. Strings go through json_write,
// so quotes and control characters appear escaped.
std::string describe(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return fmt::format("boolean `{}`", value.as_bool() ? "true" : "false");
  if (value.is_number()) {
    const std::string& text = value.as_number().text;
    const bool fraction = text.find_first_of(".eE") != std::string::npos;
    return fmt::format("{} `{}`", fraction ? "floating point" : "integer", text);
  }
  if (value.is_string()) return fmt::format("string {}", json_write(value));
  if (value.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format(fmt::runtime(texts::kInvalidType), describe(value), expected);
}

// Null for an optional field is absent; a value of the wrong kind is refused.
Result<std::optional<Json>, std::string> field_value(const Field& field, const Json& value) {
  // Gives one of three results: an error text for a wrong kind, an empty optional for an absent
  // field, or a copy of the value. Required fields do not get the null exemption, so null for a
  // Text field is an error.
  const bool optional =
      field.kind == FieldKind::OptionalText || field.kind == FieldKind::OptionalTextList;
  if (optional && value.is_null()) return std::optional<Json>();
  switch (field.kind) {
    case FieldKind::Text:
    case FieldKind::OptionalText:
      if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
      break;
    case FieldKind::Boolean:
      if (!value.is_bool()) return unexpected(invalid_type(value, "a boolean"));
      break;
    case FieldKind::OptionalTextList:
      if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
      // Items are checked here so that later code can call as_string on each without testing. A
      // null item is refused, although the whole list may be null.
      for (const auto& item : value.as_array()) {
        if (!item.is_string()) return unexpected(invalid_type(item, "a string"));
      }
      break;
  }
  return std::optional<Json>(value);
}

// Reads a request in either of two shapes, an object by key or an array by position, into one map.
// After success every required field is present and each stored value has the kind its table entry
// names; the two readers below depend on that.
template <std::size_t N>
Result<std::map<std::string_view, Json>, std::string> record_read(
    const Json& value, const std::array<Field, N>& fields, std::string_view record) {
  std::map<std::string_view, Json> out;
  if (value.is_object()) {
    // Keys in ascending order, so of several wrong keys the first in that order is named.
    for (const auto& entry : value.as_object()) {
      const std::string& key = entry.first;
      const auto field =
          std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
      // Unknown keys are skipped, not refused.
      if (field == fields.end()) continue;
      KESTROM_TRY_ASSIGN(auto read, field_value(*field, entry.second));
      // The map key is the table's own key, a view of a string literal, so it does not point into
      // the input value.
      if (read) out.emplace(field->key, std::move(*read));
    }
    // Runs after all entries have been read, so a value of the wrong kind is reported before a
    // missing field. Of several missing fields, the first in table order is named.
    for (const auto& field : fields) {
      const bool required = field.kind == FieldKind::Text || field.kind == FieldKind::Boolean;
      if (required && !out.contains(field.key)) {
        return unexpected(fmt::format(fmt::runtime(texts::kMissingField), field.key));
      }
    }
    return out;
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    // Element by element, as the positional form is read: a wrong element is named before a
    // short array.
    for (std::size_t i = 0; i < N && i < items.size(); ++i) {
      KESTROM_TRY_ASSIGN(auto read, field_value(fields[i], items[i]));
      // A null optional still takes up its position, so the array must hold a place for it even
      // though nothing is stored.
      if (read) out.emplace(fields[i].key, std::move(*read));
    }
    // For the active request, ["group", "s1", true] passes the element checks and then fails here
    // with length 3 against "struct SetSkillActiveRequest with 5 elements". Trailing optional
    // fields must therefore be written as null.
    if (items.size() < N) {
      return unexpected(fmt::format(fmt::runtime(texts::kInvalidLength), items.size(),
                                    fmt::format("struct {} with {} elements", record, N)));
    }
    // The surplus elements themselves are not examined; their number alone is the error.
    if (items.size() > N) {
      return unexpected(
          fmt::format(fmt::runtime(texts::kInvalidLength), items.size(), texts::kFewerElements));
    }
    return out;
  }
  return unexpected(invalid_type(value, fmt::format("struct {}", record)));
}

// as_string needs no check here because record_read has already refused any other kind under a
// text key.
std::optional<std::string> optional_text(const std::map<std::string_view, Json>& read,
                                         std::string_view key) {
  auto it = read.find(key);
  if (it == read.end()) return std::nullopt;
  return it->second.as_string();
}

// An exact match: any other kind, such as "Group" or an empty string, takes the personal library
// path and is not refused.
bool group_form(const std::string& kind) { return kind == "group"; }

// Shared last step of both commands. Connecting and sending happen inside the blocking job, and
// params is moved into the request there, so it is spent after this one attempt.
CommandResult switch_send(AppState& state, std::string_view method, Json params) {
  const HostConnectionSettings settings = state.host_settings;
  auto outcome = state.jobs.run_blocking([&]() -> Result<Json, EngineClientError> {
    KESTROM_TRY_ASSIGN(auto connection,
                       engine_connect_or_start(settings, EngineStart::Allowed, state.launcher));
    return engine_request(connection, method, std::move(params));
  });
  // Outer failure means the job gave no result, inner failure means the engine could not be
  // reached or its request failed; each has its own text.
  if (!outcome) return unexpected(std::string(texts::kCouldNotReachEngine));
  if (!*outcome) return unexpected(transport_error_text(outcome->error()));
  return json_write(**outcome);
}

}  // namespace

Result<SetSkillAgentRequest, std::string> set_skill_agent_request_read(const Json& value) {
  KESTROM_TRY_ASSIGN(const auto read, record_read(value, kAgentFields, "SetSkillAgentRequest"));
  SetSkillAgentRequest out;
  // The at() calls cannot miss, since record_read succeeds only when the required keys are in the
  // map.
  out.kind = read.at("kind").as_string();
  out.skill_id = read.at("skillId").as_string();
  out.agent_id = read.at("agentId").as_string();
  out.enabled = read.at("enabled").as_bool();
  out.expected_fingerprint = optional_text(read, "expectedFingerprint");
  out.group_id = optional_text(read, "groupId");
  // An absent list stays none and an empty one stays an empty list, so the request keeps the
  // difference.
  if (auto it = read.find("groupAgents"); it != read.end()) {
    std::vector<std::string> agents;
    for (const auto& item : it->second.as_array()) agents.push_back(item.as_string());
    out.group_agents = std::move(agents);
  }
  return out;
}

Result<SetSkillActiveRequest, std::string> set_skill_active_request_read(const Json& value) {
  KESTROM_TRY_ASSIGN(const auto read, record_read(value, kActiveFields, "SetSkillActiveRequest"));
  SetSkillActiveRequest out;
  out.kind = read.at("kind").as_string();
  out.skill_id = read.at("skillId").as_string();
  out.active = read.at("active").as_bool();
  out.expected_fingerprint = optional_text(read, "expectedFingerprint");
  out.group_id = optional_text(read, "groupId");
  return out;
}

// The two forms carry different data. A group request sends the full list of agents and leaves out
// agent_id, enabled and the fingerprint; a personal one switches a single agent on or off.
CommandResult set_skill_agent(AppState& state, const SetSkillAgentRequest& request) {
  Json params = Json::object();
  if (group_form(request.kind)) {
    // Refused before any connection: the request names no group, which no engine can mend.
    if (!request.group_id) return unexpected(std::string(texts::kGroupSkillNeedsGroup));
    Json::Array agents;
    // An absent list is sent as an empty array, so "agents" is present in every group request.
    for (const auto& agent : request.group_agents.value_or(std::vector<std::string>{})) {
      agents.push_back(Json::string(agent));
    }
    params.set("groupId", Json::string(*request.group_id));
    params.set("skillId", Json::string(request.skill_id));
    params.set("agents", Json::array(std::move(agents)));
    return switch_send(state, "groups.skill.agents.set", std::move(params));
  }
  // The library methods call the skill "id", the group methods "skillId"; the keys are not
  // interchangeable.
  params.set("id", Json::string(request.skill_id));
  params.set("agent", Json::string(request.agent_id));
  params.set("enabled", Json::boolean(request.enabled));
  // Without a fingerprint the key is left out, not sent as null.
  if (request.expected_fingerprint) {
    params.set("expectedFingerprint", Json::string(*request.expected_fingerprint));
  }
  return switch_send(state, "library.agent.set", std::move(params));
}

CommandResult set_skill_active(AppState& state, const SetSkillActiveRequest& request) {
  Json params = Json::object();
  // Set before the branch because both methods take it.
  params.set("active", Json::boolean(request.active));
  if (group_form(request.kind)) {
    // Returns before switch_send, so a group request without a group neither connects to nor
    // starts an engine.
    if (!request.group_id) return unexpected(std::string(texts::kGroupSkillNeedsGroup));
    params.set("groupId", Json::string(*request.group_id));
    params.set("skillId", Json::string(request.skill_id));
    return switch_send(state, "groups.skill.active.set", std::move(params));
  }
  params.set("id", Json::string(request.skill_id));
  // Sent for personal skills alone; a fingerprint given with a group request is dropped.
  if (request.expected_fingerprint) {
    params.set("expectedFingerprint", Json::string(*request.expected_fingerprint));
  }
  return switch_send(state, "library.active.set", std::move(params));
}

}  // namespace kestrom::desktop
