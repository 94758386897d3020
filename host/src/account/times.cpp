/*
 * Converts between UTC calendar texts and seconds since 1970-01-01, in integer arithmetic with no
 * shared state. Parsing checks the fixed layout, reads the number fields, then gets the day count
 * from the date; the compact stamp runs the inverse calculation. Both directions count years from
 * 1 March, which puts a leap day at the year's end.
 */
#include "account/times.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "kestrom/host/account/host_credentials.hpp"

namespace kestrom::host {

namespace {

// A signed decimal field: an optional '+' or '-', then at least one digit, nothing else.
std::optional<std::int64_t> timestamp_field(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Overflow is not checked here; the callers pass at most four characters.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Howard Hinnant's days_from_civil, on the first of the month; the day is added after, so a
  // day past the month's end runs into the next month.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too, keeping year_of_era in 0..399: year -1 gives era -1 and
  // year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  // Days before the month, counted from March: April (1) gives 31, May (2) gives 61.
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01, era 4 and day_of_era 135080 make 719468, so the result is 0.
  return era * 146097 + day_of_era - 719468 + (day - 1);
}

std::string utc_stamp_compact(std::int64_t seconds) {
  std::int64_t days = seconds / 86'400;
  std::int64_t rest = seconds % 86'400;
  // Division truncates toward zero, so -1 becomes day -1 with 86399 seconds left:
  // 19691231T235959Z.
  if (rest < 0) {
    rest += 86'400;
    --days;
  }
  // Howard Hinnant's civil_from_days.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  // The corrections take out leap days: day 1460 stays in year 3, where a plain division by 365
  // would give 4.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", year, month, day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::optional<std::int64_t> utc_timestamp_parse(std::string_view text) {
  // The length is tested first, so the indexing and substr calls below stay in range.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = timestamp_field(text.substr(0, 4));
  const auto month = timestamp_field(text.substr(5, 2));
  const auto day = timestamp_field(text.substr(8, 2));
  const auto hour = timestamp_field(text.substr(11, 2));
  const auto minute = timestamp_field(text.substr(14, 2));
  const auto second = timestamp_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is accepted and runs on: 23:59:60 equals the next midnight.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 ||
      *minute < 0 || *minute > 59 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
}

}  // namespace kestrom::host
