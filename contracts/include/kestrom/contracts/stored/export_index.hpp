// The index the export writes at the top of its folder (`kestrom-export.json`, indented, no
// final newline) and the report it returns. Nothing reads either back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/metadata.hpp"

namespace kestrom::contracts {

inline constexpr std::string_view kExportFormat = "kestrom.export.v1";
inline constexpr std::string_view kExportIndexFileName = "kestrom-export.json";

// The version of a skill on this computer.
struct ExportCurrent {
  std::string bundle_hash;
  std::uint64_t files = 0;
  // None when there is nothing to compare with.
  std::optional<bool> matches_last_sync;

  bool operator==(const ExportCurrent&) const = default;
};

struct ExportRevision {
  std::string revision_id;
  std::optional<std::string> base_revision_id;
  std::string state;
  std::optional<std::string> created_at;
  std::string bundle_hash;
  // Relative to the export's top, '/'-separated; none when its files were not written.
  std::optional<std::string> folder;
  // "account", "conflict" or "local".
  std::string source;

  bool operator==(const ExportRevision&) const = default;
};

struct ExportPending {
  std::string operation_id;
  // The operation kind's text.
  std::string kind;
  std::string bundle_hash;
  std::string folder;

  bool operator==(const ExportPending&) const = default;
};

struct ExportSave {
  std::int64_t saved_at = 0;
  std::string file;

  bool operator==(const ExportSave&) const = default;
};

struct ExportSkill {
  std::string skill_id;
  std::string display_name;
  std::string description;
  Provenance provenance;
  // "active", or "deleted" when the account skill is deleted.
  std::string state = "active";
  std::optional<std::string> deleted_at;
  std::optional<std::string> restore_until;
  std::optional<std::int64_t> version;
  std::optional<std::string> current_revision_id;
  std::optional<std::string> folder;
  std::optional<ExportCurrent> current;
  std::vector<ExportRevision> revisions;
  std::vector<ExportPending> pending;
  std::vector<ExportSave> saves;
  std::vector<std::string> notes;

  bool operator==(const ExportSkill&) const = default;
};

struct HistorySummary {
  // "account" when the account's history was asked for, "local" when signed out.
  std::string source;
  std::vector<std::string> notes;

  bool operator==(const HistorySummary&) const = default;
};

struct ExportIndex {
  std::string format = std::string(kExportFormat);
  std::string exported_at;
  HistorySummary history;
  std::vector<ExportSkill> skills;

  bool operator==(const ExportIndex&) const = default;
};

struct ExportReport {
  std::uint64_t skills = 0;
  // Revisions written, over all skills.
  std::uint64_t revisions = 0;
  // None when no git history was asked for.
  std::optional<std::uint64_t> commits;
  std::vector<std::string> notes;
  ExportIndex index;

  bool operator==(const ExportReport&) const = default;
};

// "1970-01-01T00:00:00Z" form of a Unix time in whole seconds; a time before 1970 is 1970's first
// second.
std::string export_timestamp(std::int64_t unix_seconds);

// The history of a signed-in export, and of a signed-out one with its first note.
HistorySummary export_history_account();
HistorySummary export_history_signed_out();

ExportIndex export_index_new(std::int64_t unix_seconds, HistorySummary history);

// The bytes of the index file: two spaces per level, no newline after the last bracket.
std::string export_index_to_json(const ExportIndex& index);

// Counts the index's skills and its written revisions and takes its history's notes.
ExportReport export_report_new(ExportIndex index, std::optional<std::uint64_t> commits);
// Members in byte order, as the host replies.
json::Value export_report_to_value(const ExportReport& report);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<ExportCurrent> {
  static constexpr std::string_view name = "ExportCurrent";
  static constexpr auto fields = FieldTable{
      required("bundleHash", &ExportCurrent::bundle_hash),
      required("files", &ExportCurrent::files),
      optional("matchesLastSync", &ExportCurrent::matches_last_sync),
  };
};
KESTROM_JSON_EXTERN_RECORD(ExportCurrent);

template <>
struct Record<ExportRevision> {
  static constexpr std::string_view name = "ExportRevision";
  static constexpr auto fields = FieldTable{
      required("revisionId", &ExportRevision::revision_id),
      optional("baseRevisionId", &ExportRevision::base_revision_id),
      required("state", &ExportRevision::state),
      optional("createdAt", &ExportRevision::created_at),
      required("bundleHash", &ExportRevision::bundle_hash),
      optional("folder", &ExportRevision::folder),
      required("source", &ExportRevision::source),
  };
};
KESTROM_JSON_EXTERN_RECORD(ExportRevision);

template <>
struct Record<ExportPending> {
  static constexpr std::string_view name = "ExportPending";
  static constexpr auto fields = FieldTable{
      required("operationId", &ExportPending::operation_id),
      required("kind", &ExportPending::kind),
      required("bundleHash", &ExportPending::bundle_hash),
      required("folder", &ExportPending::folder),
  };
};
KESTROM_JSON_EXTERN_RECORD(ExportPending);

template <>
struct Record<ExportSave> {
  static constexpr std::string_view name = "ExportSave";
  static constexpr auto fields = FieldTable{
      required("savedAt", &ExportSave::saved_at),
      required("file", &ExportSave::file),
  };
};
KESTROM_JSON_EXTERN_RECORD(ExportSave);

template <>
struct Record<ExportSkill> {
  static constexpr std::string_view name = "ExportSkill";
  static constexpr auto fields = FieldTable{
      required("skillId", &ExportSkill::skill_id),
      required("displayName", &ExportSkill::display_name),
      required("description", &ExportSkill::description),
      required("provenance", &ExportSkill::provenance),
      required("state", &ExportSkill::state),
      optional("deletedAt", &ExportSkill::deleted_at),
      optional("restoreUntil", &ExportSkill::restore_until),
      optional("version", &ExportSkill::version),
      optional("currentRevisionId", &ExportSkill::current_revision_id),
      optional("folder", &ExportSkill::folder),
      optional("current", &ExportSkill::current),
      required("revisions", &ExportSkill::revisions),
      required("pending", &ExportSkill::pending),
      required("saves", &ExportSkill::saves),
      required("notes", &ExportSkill::notes),
  };
};
KESTROM_JSON_EXTERN_RECORD(ExportSkill);

template <>
struct Record<HistorySummary> {
  static constexpr std::string_view name = "HistorySummary";
  static constexpr auto fields = FieldTable{
      required("source", &HistorySummary::source),
      required("notes", &HistorySummary::notes),
  };
};
KESTROM_JSON_EXTERN_RECORD(HistorySummary);

template <>
struct Record<ExportIndex> {
  static constexpr std::string_view name = "ExportIndex";
  static constexpr auto fields = FieldTable{
      required("format", &ExportIndex::format),
      required("exportedAt", &ExportIndex::exported_at),
      required("history", &ExportIndex::history),
      required("skills", &ExportIndex::skills),
  };
};
KESTROM_JSON_EXTERN_RECORD(ExportIndex);

template <>
struct Record<ExportReport> {
  static constexpr std::string_view name = "ExportReport";
  static constexpr auto fields = FieldTable{
      required("skills", &ExportReport::skills),   required("revisions", &ExportReport::revisions),
      optional("commits", &ExportReport::commits), required("notes", &ExportReport::notes),
      required("index", &ExportReport::index),
  };
};
KESTROM_JSON_EXTERN_RECORD(ExportReport);

}  // namespace kestrom::contracts::json
