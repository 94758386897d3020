// Small readers of the account's sync answers: the error mapping of refused device-list and
// preference answers, the reduction of a device object, the category a failed sync reports, the
// folder name of a received skill and the refusal of a removed version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// A GET "/devices" answer other than 200: Unavailable for 5xx whatever the body, the service's
// error when the body is an envelope, a made-up retryable "rate_limited" for a bare 429, else
// Protocol with the decoder's text.
SyncError device_page_error(std::uint16_t status, std::string_view body);

// A GET or PUT "/sync/preferences" answer other than 200: Unavailable for a 429 or 5xx without an
// envelope, the service's own error for any envelope (no retry rules), else Protocol
// "preferences response {status}: {display text of the decoding failure}".
SyncError sync_preferences_decode(std::uint16_t status, std::string_view body);

// The eight members a device summary keeps, each null when absent.
contracts::json::Value device_summary_from_value(const contracts::json::Value& value);

// "permission", "storage", "local_conflict", "authentication" or "unknown".
std::string_view failure_category(std::string_view failure_code);

// The slug of the display name when it is a valid destination name, else "skill-" and the first
// eight characters of the id.
std::string received_install_name(std::string_view skill_id, std::string_view display_name);

// Refused "revision_removed" "That version was removed and can't be restored."
LibraryError revision_removed_error();

}  // namespace kestrom::core
