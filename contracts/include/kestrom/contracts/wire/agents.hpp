// The authority of a group write, and a skill's switches for the two agents with own settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

// Any integers are read; the group follows judge them.
struct EditorAuthority {
  std::int64_t membership_version = 0;
  std::optional<std::int64_t> follow_generation;

  bool operator==(const EditorAuthority&) const = default;
};

struct Agents {
  bool claude = false;
  bool codex = false;

  bool operator==(const Agents&) const = default;
};

Result<EditorAuthority, json::ReadError> editor_authority_from_value(const json::Value& value);
Result<Agents, json::ReadError> agents_from_value(const json::Value& value);
Result<Agents, json::ReadError> agents_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<EditorAuthority> {
  static constexpr std::string_view name = "EditorAuthority";
  static constexpr auto fields = FieldTable{
      required("membershipVersion", &EditorAuthority::membership_version),
      optional("followGeneration", &EditorAuthority::follow_generation),
  };
};
KESTROM_JSON_EXTERN_RECORD(EditorAuthority);

template <>
struct Record<Agents> {
  static constexpr std::string_view name = "Agents";
  static constexpr auto fields = FieldTable{
      required("claude", &Agents::claude),
      required("codex", &Agents::codex),
  };
};
KESTROM_JSON_EXTERN_RECORD(Agents);

}  // namespace kestrom::contracts::json
