// Calendar arithmetic of the account side: UTC texts to seconds and back.
#pragma once

#include <cstdint>
#include <string>

namespace kestrom::host {

// Days from 1970-01-01 to the date (proleptic Gregorian); a day past its month's end runs on.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// "YYYYMMDDTHHMMSSZ" of the UTC time: the stamp of a set-aside ledger.
std::string utc_stamp_compact(std::int64_t seconds);

}  // namespace kestrom::host
