// The readers of the account's device, preference and page answers.
#include "sync/account_readers.hpp"

#include <array>

#include "kestrom/core/install.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "sync/decoders.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace json = contracts::json;

// Reads error answers of the service into SyncErrors, and holds small lookups for device
// summaries, failure categories and the names of received installs. Both error readers try the
// body as an error envelope and use the HTTP status as well, but they rank the two differently.
// The functions share no state and can be called in any order.
SyncError device_page_error(std::uint16_t status, std::string_view body) {
  auto envelope = decode_error_envelope(body);
  // The status wins from 500 up, even when the body holds a readable envelope: a 503 is reported
  // as unavailable, while a 403 with an envelope keeps the service's own error.
  if (status >= 500) return SyncError::unavailable(texts::service_answered(status));
  if (envelope) return SyncError::remote(std::move(envelope->error));
  if (status == 429) {
    contracts::RemoteError busy;
    busy.code = texts::kRemoteRateLimited;
    busy.message = texts::kServiceBusy;
    busy.details = json::Value::object();
    busy.retryable = true;
    return SyncError::remote(std::move(busy));
  }
  return SyncError::protocol(std::move(envelope).error());
}

// Here the envelope wins over the status: a 503 with a readable envelope is a remote error, and
// only without one does a 429 or 5xx become unavailable.
SyncError sync_preferences_decode(std::uint16_t status, std::string_view body) {
  auto envelope = decode_error_envelope(body);
  if (envelope) return SyncError::remote(std::move(envelope->error));
  if (status == 429 || status >= 500) {
    return SyncError::unavailable(texts::service_answered(status));
  }
  const SyncError unreadable = SyncError::protocol(std::move(envelope).error());
  return SyncError::protocol(texts::preferences_response(status, sync_error_display(unreadable)));
}

// The summary holds exactly these eight keys, whatever the input. A missing key, or an input that
// is no object, gives a default-constructed Value, and other members are dropped.
json::Value device_summary_from_value(const json::Value& value) {
  static constexpr std::array kKeys = {"deviceId", "name",     "lastSeenAt", "status",
                                       "clientId", "platform", "role",       "capabilities"};
  json::Value summary = json::Value::object();
  for (const std::string_view key : kKeys) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    summary.set(std::string(key), member ? *member : json::Value());
  }
  return summary;
}

std::string_view failure_category(std::string_view failure_code) {
  struct Row {
    std::string_view code;
    std::string_view category;
  };
  static constexpr std::array kRows = {
      Row{texts::kRemoteForbidden, texts::kCategoryPermission},
      Row{texts::kCodeGitCheckout, texts::kCategoryStorage},
      Row{texts::kCodeLocalFailure, texts::kCategoryStorage},
      Row{texts::kCodeInvalidBundle, texts::kCategoryStorage},
      Row{texts::kCodeUnsafeFilesystem, texts::kCategoryStorage},
      Row{texts::kCodeRecoveryRequired, texts::kCategoryStorage},
      Row{texts::kCodeUnsupportedEntry, texts::kCategoryStorage},
      Row{texts::kCodeLocalConflict, texts::kCategoryLocalConflict},
      Row{texts::kCodeAccountMismatch, texts::kCategoryAuthentication},
      Row{texts::kRemoteMembershipRevoked, texts::kCategoryAuthentication},
  };
  // Codes are compared whole, and one without a row, the empty code included, falls through to the
  // unknown category.
  for (const Row& row : kRows) {
    if (row.code == failure_code) return row.category;
  }
  return texts::kCategoryUnknown;
}

std::string received_install_name(std::string_view skill_id, std::string_view display_name) {
  std::string slug = slugify_name(display_name);
  if (!slug.empty() && validate_destination_name(slug)) return slug;
  // Used when the display name gives an empty slug or one refused as a destination name. An id
  // "0123456789ab" adds "01234567" to the prefix; an id shorter than eight characters is used
  // whole.
  return std::string(texts::kReceivedNamePrefix) + std::string(skill_id.substr(0, 8));
}

LibraryError revision_removed_error() {
  return LibraryError::refused(refusal::kRevisionRemoved, std::string(texts::kRevisionRemoved));
}

}  // namespace kestrom::core
