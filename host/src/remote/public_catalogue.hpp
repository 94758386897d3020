// The host's reader of the hosted service's public catalogue: anonymous GETs of a fixed set of
// routes, each answer bounded by its route's limit and sorted into one PublicOutcome, and the
// resumable inspection of one release (every file checked against its manifest, the release read
// again after each pause and at the end), held in memory in a table of at most 16.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "kestrom/host/handover.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

struct PublicNotFound {};
struct PublicPaused {
  std::uint64_t seconds = 0;
  // The pause came from a server error.
  bool backoff = false;
};
struct PublicQuotaExceeded {};
using PublicOutcome = std::variant<contracts::json::Value, PublicNotFound, PublicPaused,
                                   PublicQuotaExceeded, HostError>;

// The checks of the publication records this reader relies on; they belong to the publication
// records (release_from_value, release_validation_from_value), which the caller hands over.
struct PublicRecordChecks {
  std::function<Result<contracts::json::Value, core::SyncError>(const contracts::json::Value&)>
      release_from_value;
  std::function<Result<contracts::json::Value, core::SyncError>(const contracts::json::Value&)>
      release_validation_from_value;
};

// "/public/skills" exactly: 2 MiB; a path with "/files/": 6 MiB; any other: 128 KiB.
std::size_t public_response_limit(std::string_view path);
// Trimmed, an optional '+', an unsigned decimal 64-bit number.
std::optional<std::uint64_t> retry_after_seconds_parse(std::string_view text);
// A 429 answer sorted into a pause, a quota refusal or a protocol failure.
PublicOutcome public_rate_limit_outcome(const core::HostedResponse& response);
// An outcome other than a value as the host's error.
HostError host_error_from_public_outcome(PublicOutcome outcome, const contracts::Clock& clock);
std::vector<std::string> public_item_ids(const contracts::json::Value::Array& items);

struct PublicInspection {
  std::string publication_id;
  std::string release_id;
  std::chrono::steady_clock::time_point created;
  std::optional<std::chrono::steady_clock::time_point> retry_not_before;
  bool paused = false;
  std::optional<contracts::json::Value> release;
  std::optional<contracts::ValidatedManifest> manifest;
  std::optional<contracts::json::Value> validation;
  std::vector<std::string> verified;
  std::optional<contracts::Bundle> bundle;
  std::uint32_t pause_count = 0;
  std::uint32_t backoff_count = 0;
};

// The catalogue reader of one host: the service's client, the record checks, the clocks and the
// inspection table (under its own lock; a step holds it for its whole run).
class PublicCatalogue {
 public:
  PublicCatalogue(HostedHttpClient& http, PublicRecordChecks checks,
                  const MonotonicClock& clock = monotonic_system_clock(),
                  const contracts::Clock& wall = contracts::system_clock());

  // The one sender of public reads: the route is checked before anything is sent.
  PublicOutcome public_get(std::string_view path, const std::map<std::string, std::string>& query);
  PublicOutcome handle_public_discover(const std::optional<std::string>& cursor);
  PublicOutcome handle_public_current(std::string_view publication_id);
  PublicOutcome public_release_fetch(std::string_view publication_id, std::string_view release_id);

  Result<std::string, HostError> public_inspection_start(std::string_view publication_id,
                                                         std::string_view release_id);
  // One bounded step of the inspection; its status.
  Result<contracts::json::Value, HostError> handle_public_inspect(std::string_view inspection_id);
  // A copy of the live inspection, none when it expired or never was.
  std::optional<PublicInspection> public_inspection_lookup(std::string_view inspection_id);
  // Before a hosted import: the bundle is the release's, and the release is still published.
  Result<void, HostError> handle_public_inspect_read(const contracts::json::Value& release,
                                                     const contracts::Bundle& bundle);

  std::size_t inspections_held();

 private:
  PublicOutcome release_checked(PublicOutcome outcome, std::string_view publication_id,
                                std::optional<std::string_view> release_id);
  contracts::json::Value public_inspection_status(const std::string& id,
                                                  const PublicInspection& inspection) const;
  bool alive(const PublicInspection& inspection) const;

  HostedHttpClient& http_;
  PublicRecordChecks checks_;
  const MonotonicClock& clock_;
  const contracts::Clock& wall_;
  std::mutex lock_;
  std::map<std::string, PublicInspection> inspections_;
};

}  // namespace kestrom::host
