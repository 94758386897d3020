// The three small records that describe a skill rather than its files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

// Where a skill came from. Every field is optional, so "{}" and "[]" are whole records.
struct Provenance {
  std::optional<std::string> source_url;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> upstream_revision;
  std::optional<std::string> copied_from_skill_id;

  bool operator==(const Provenance&) const = default;
};

// The name and description a person sees. Limits are not checked while reading: see
// metadata_validate.
struct Metadata {
  std::string display_name;
  std::string description;
  Provenance provenance;

  bool operator==(const Metadata&) const = default;
};

// Who owns a skill held by the service. `kind` is free text; "account" marks a personal skill.
struct Owner {
  std::string kind;
  std::optional<std::string> account_id;
  std::optional<std::string> group_id;

  bool operator==(const Owner&) const = default;
};

Result<Provenance, json::ReadError> provenance_from_json(std::string_view text);
Result<Provenance, json::ReadError> provenance_from_value(const json::Value& value);
Result<Metadata, json::ReadError> metadata_from_json(std::string_view text);
Result<Metadata, json::ReadError> metadata_from_value(const json::Value& value);
Result<Owner, json::ReadError> owner_from_json(std::string_view text);
Result<Owner, json::ReadError> owner_from_value(const json::Value& value);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Provenance> {
  static constexpr std::string_view name = "Provenance";
  static constexpr auto fields = FieldTable{
      defaulted("sourceUrl", &Provenance::source_url),
      defaulted("author", &Provenance::author),
      defaulted("license", &Provenance::license),
      defaulted("upstreamRevision", &Provenance::upstream_revision),
      defaulted("copiedFromSkillId", &Provenance::copied_from_skill_id),
  };
};
KESTROM_JSON_EXTERN_RECORD(Provenance);

template <>
struct Record<Metadata> {
  static constexpr std::string_view name = "Metadata";
  static constexpr auto fields = FieldTable{
      required("displayName", &Metadata::display_name),
      required("description", &Metadata::description),
      required("provenance", &Metadata::provenance),
  };
};
KESTROM_JSON_EXTERN_RECORD(Metadata);

template <>
struct Record<Owner> {
  static constexpr std::string_view name = "Owner";
  static constexpr auto fields = FieldTable{
      required("kind", &Owner::kind),
      defaulted("accountId", &Owner::account_id).omit_when_empty(),
      defaulted("groupId", &Owner::group_id).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(Owner);

}  // namespace kestrom::contracts::json
