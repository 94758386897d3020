/*
 * Builds the index that describes an export and the report derived from it. An index starts with a
 * timestamp and a history summary; its skills are filled in by the caller before export_report_new
 * counts them and takes the index over. The JSON forms are written from the finished records.
 */
#include "kestrom/contracts/stored/export_index.hpp"

#include <fmt/format.h>

#include <utility>

#include "stored/texts.hpp"

namespace kestrom::contracts {

std::string export_timestamp(std::int64_t unix_seconds) {
  // Times before 1970 become the epoch itself, which also keeps the divisions below on
  // non-negative numbers.
  const std::int64_t seconds = unix_seconds < 0 ? 0 : unix_seconds;
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  // Civil date of a day count from 1970-01-01 (proleptic Gregorian, eras of 400 years).
  const std::int64_t z = days + 719468;
  // z counts days from 0000-03-01. Starting years in March puts the leap day last, so it never
  // shifts a month inside the year.
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  // The last term matters on the final day of an era. For 951782400, days is 11016, z is 730484,
  // era is 4 and day_of_era is 146096; (146096 - 100 + 4 - 1) / 365 gives 399, not 400. Then
  // day_of_year is 365, month_from_march 11, day 29, month 2 and year 2000.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  // January and February belong to the March-based year before, hence the added one.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, of_day / 3600,
                     of_day % 3600 / 60, of_day % 60);
}

HistorySummary export_history_account() {
  return HistorySummary{std::string(stored_texts::kHistoryAccount), {}};
}

HistorySummary export_history_signed_out() {
  return HistorySummary{std::string(stored_texts::kHistoryLocal),
                        {std::string(stored_texts::kHistorySignedOut)}};
}

ExportIndex export_index_new(std::int64_t unix_seconds, HistorySummary history) {
  ExportIndex index;
  index.exported_at = export_timestamp(unix_seconds);
  index.history = std::move(history);
  return index;
}

std::string export_index_to_json(const ExportIndex& index) { return json::to_json_indented(index); }

ExportReport export_report_new(ExportIndex index, std::optional<std::uint64_t> commits) {
  ExportReport report;
  report.skills = index.skills.size();
  for (const ExportSkill& skill : index.skills) {
    for (const ExportRevision& revision : skill.revisions) {
      // Only revisions with a folder count, so the total can be lower than the number listed in
      // the index.
      if (revision.folder) ++report.revisions;
    }
  }
  report.commits = commits;
  // The notes are copied while the index still holds them; the move below must stay last.
  report.notes = index.history.notes;
  report.index = std::move(index);
  return report;
}

json::Value export_report_to_value(const ExportReport& report) { return json::to_value(report); }

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(ExportCurrent);
KESTROM_JSON_INSTANTIATE_RECORD(ExportRevision);
KESTROM_JSON_INSTANTIATE_RECORD(ExportPending);
KESTROM_JSON_INSTANTIATE_RECORD(ExportSave);
KESTROM_JSON_INSTANTIATE_RECORD(ExportSkill);
KESTROM_JSON_INSTANTIATE_RECORD(HistorySummary);
KESTROM_JSON_INSTANTIATE_RECORD(ExportIndex);
KESTROM_JSON_INSTANTIATE_RECORD(ExportReport);

}  // namespace kestrom::contracts::json
