// The public catalogue reader and the inspection of a release.
//
// The order of one inspection step, which the budget of 61 requests bounds:
//  1. after a pause, the stored release is fetched again and must be unchanged;
//  2. the release, then the manifest, each fetched once and stored;
//  3. the files in manifest order, each appended only once its size and digest are proven;
//  4. the bundle assembled, and the release fetched a last time: only an unchanged release
//     completes the inspection.
// A pause keeps the inspection where it stands; every other failure drops it.
#include "remote/public_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/validators.hpp"
#include "remote/texts.hpp"

namespace kestrom::host {

namespace texts = remote_texts;
using contracts::json::Value;

namespace {

constexpr std::size_t kListLimit = 2'097'152;
// Leaves room around the longest Base64 text accepted below: 6,291,456 - 5,592,408 = 699,048 bytes
// for the rest of the JSON answer.
constexpr std::size_t kFileAnswerLimit = 6'291'456;
constexpr std::size_t kRecordLimit = 131'072;
// Sent as the page limit and enforced on the answer too, so a page of 26 items is refused.
constexpr std::size_t kPageItems = 25;
constexpr std::uint64_t kServerPauseDefault = 5;
constexpr std::uint64_t kServerPauseLongest = 300;
// The longest wait accepted from a 429 answer. A longer one is a protocol failure; it is not
// shortened to this value.
constexpr std::uint64_t kRateLimitLongest = 86'400;
constexpr std::uint64_t kUnreadableRateLimitPause = 60;
constexpr auto kInspectionLife = std::chrono::seconds(1'800);
// One second under the life above, because the age compared with it is truncated to whole seconds.
// An age of 1,739.9 s counts as 1,739 and may still pause 60 s, ending at 1,799.9 s, just before
// expiry.
constexpr std::int64_t kInspectionLastSecond = 1'799;
constexpr std::size_t kInspectionsHeld = 16;
// Counts requests within one call of handle_public_inspect, not over the whole inspection; each
// step starts again from 0.
constexpr int kStepBudget = 61;
constexpr std::uint32_t kPausesAllowed = 16;
constexpr std::uint64_t kBudgetPause = 60;
// Padded Base64 turns 3 bytes into 4 characters, so 4,194,304 bytes need 1,398,102 groups, which
// is this many characters.
constexpr std::size_t kBase64Limit = 5'592'408;

HostError failed(std::string_view code, std::string message) {
  return host_error_owned_message(std::string(code), std::move(message));
}
PublicOutcome failed_outcome(std::string_view code, std::string_view message) {
  return failed(code, std::string(message));
}

// Accepts one spelling per index: "0" and "12" pass, "012" and "65536" do not. The limit of five
// digits is checked first, so std::stoul cannot overflow.
bool is_file_index(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoul(std::string(text)) <= 65'535;
}

// Splits on every '/' and keeps empty parts, so "/public/skills" gives "", "public", "skills" and
// a trailing slash adds an empty last part. The parts are views into path and must not outlive it.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Only the shapes of the public routes; a query only on the list.
bool public_route_valid(std::string_view path, bool has_query) {
  const auto parts = path_parts(path);
  if (parts.size() < 3 || !parts[0].empty() || parts[1] != "public" || parts[2] != "skills") {
    return false;
  }
  // The only shape that returns before the query check below, which is what limits queries to the
  // list.
  if (parts.size() == 3) return true;
  if (has_query || !contracts::is_uuid(parts[3])) return false;
  if (parts.size() == 4) return true;
  // Five parts, as in "/public/skills/<id>/releases", fall out here: a releases path must name a
  // release.
  if (parts.size() < 6 || parts[4] != "releases" || !contracts::is_uuid(parts[5])) return false;
  if (parts.size() == 6) return true;
  if (parts.size() == 7) return parts[6] == "manifest";
  return parts.size() == 8 && parts[6] == "files" && is_file_index(parts[7]);
}

// A shift by 64 or more is undefined; the one caller caps the power at 4.
std::uint64_t two_to_the(std::uint32_t power) { return std::uint64_t{1} << power; }

}  // namespace

std::size_t public_response_limit(std::string_view path) {
  if (path == "/public/skills") return kListLimit;
  // public_get has already checked the route by then, so only the path of a single file can
  // contain this segment.
  if (path.find("/files/") != std::string_view::npos) return kFileAnswerLimit;
  return kRecordLimit;
}

std::optional<std::uint64_t> retry_after_seconds_parse(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // Only one sign is dropped: "+30" gives 30, while "++30" fails at the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so longer text is refused, even when it is padded with
  // zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 a digit 5
    // still fits and gives the 64-bit maximum; a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Tells a temporary limit from a used-up quota by the error code and the retryable flag. A body
// that is not JSON still counts as a temporary limit and gets a fixed pause; JSON that fits
// neither form is a protocol failure.
PublicOutcome public_rate_limit_outcome(const core::HostedResponse& response) {
  auto body = contracts::json::value_from_json(response.body);
  if (!body) return PublicPaused{kUnreadableRateLimitPause, false};
  const Value* error = body->find("error");
  const Value* code = error != nullptr ? error->find("code") : nullptr;
  const Value* retryable = error != nullptr ? error->find("retryable") : nullptr;
  // A missing or non-boolean retryable leaves both flags false, so it satisfies neither the pause
  // nor the quota branch.
  const bool retryable_true = retryable != nullptr && retryable->is_bool() && retryable->as_bool();
  const bool retryable_false =
      retryable != nullptr && retryable->is_bool() && !retryable->as_bool();
  if (code != nullptr && code->is_string() && code->as_string() == "rate_limited") {
    const Value* seconds = error->find("retryAfterSeconds");
    // 0 stands for a missing or unreadable value: it is outside 1..86,400.
    const std::uint64_t wait =
        seconds != nullptr ? seconds->as_u64().value_or(0) : std::uint64_t{0};
    const auto header = response.headers.find("retry-after");
    const auto told =
        header != response.headers.end() ? retry_after_seconds_parse(header->second) : std::nullopt;
    // Body and header must agree exactly. With retryable true, retryAfterSeconds 30 and header
    // "30" pause for 30 s; header "31" or no header is a protocol failure. The backoff flag stays
    // false, so the told wait is not raised later.
    if (wait >= 1 && wait <= kRateLimitLongest && told.value_or(0) == wait && retryable_true) {
      return PublicPaused{wait, false};
    }
    return failed_outcome(texts::kProtocolCode, texts::kRateLimit);
  }
  if (code != nullptr && code->is_string() && retryable_false) return PublicQuotaExceeded{};
  return failed_outcome(texts::kProtocolCode, texts::kRateLimit);
}

// Callers must rule out a Value first: whatever is not an error, a pause or a quota refusal, a
// Value included, is reported as a release that is gone.
HostError host_error_from_public_outcome(PublicOutcome outcome, const contracts::Clock& clock) {
  if (auto* error = std::get_if<HostError>(&outcome)) return std::move(*error);
  if (const auto* paused = std::get_if<PublicPaused>(&outcome)) {
    return host_error_from_public(PublicReadPaused{paused->seconds}, clock);
  }
  if (std::holds_alternative<PublicQuotaExceeded>(outcome)) {
    return host_error_from_public(PublicReadOverCapacity{}, clock);
  }
  return host_error_from_public(PublicReadGone{}, clock);
}

// Items without a string publicationId are skipped, so the result can be shorter than the input.
// handle_public_discover relies on this to detect them.
std::vector<std::string> public_item_ids(const Value::Array& items) {
  std::vector<std::string> ids;
  for (const Value& item : items) {
    const Value* id = item.find("publicationId");
    if (id != nullptr && id->is_string()) ids.emplace_back(id->as_string());
  }
  return ids;
}

// The client and both clocks are kept as references and must outlive the catalogue. The monotonic
// clock measures lives and pauses; the wall clock only serves times and errors shown outside.
PublicCatalogue::PublicCatalogue(HostedHttpClient& http, PublicRecordChecks checks,
                                 const MonotonicClock& clock, const contracts::Clock& wall)
    : http_(http), checks_(std::move(checks)), clock_(clock), wall_(wall) {}

PublicOutcome PublicCatalogue::public_get(std::string_view path,
                                          const std::map<std::string, std::string>& query) {
  // 1. Nothing leaves for a path outside the public routes.
  if (!public_route_valid(path, !query.empty())) {
    return failed_outcome(texts::kInvalidInputCode, texts::kNotPublicRoute);
  }
  // 2. Anonymous: no credential even while a person is signed in.
  core::HostedRequest request;
  request.method = "GET";
  request.path = std::string(path);
  request.query = query;
  auto sent = hosted_request(http_, request, std::nullopt);
  if (!sent) return host_error_from_sync(std::move(sent.error().error));
  const core::HostedResponse& response = *sent;
  // 3. The route's limit, whatever the status.
  if (response.body.size() > public_response_limit(path)) {
    return failed_outcome(texts::kProtocolCode, texts::kPublicTooLarge);
  }
  // 4. By status.
  if (response.status == 200) {
    // The raw text has to pass this check before it is parsed into a Value; either failure is
    // reported as an unverified response.
    if (auto checked = contracts::json::response_json_check(response.body); !checked) {
      return failed(texts::kProtocolCode, fmt::format(fmt::runtime(texts::kUnverified),
                                                      fmt::arg("detail", checked.error())));
    }
    auto parsed = contracts::json::value_from_json(response.body);
    if (!parsed) {
      return failed(
          texts::kProtocolCode,
          fmt::format(fmt::runtime(texts::kUnverified),
                      fmt::arg("detail", fmt::format(fmt::runtime(texts::kResponseShape),
                                                     fmt::arg("detail", parsed.error().message)))));
    }
    return std::move(*parsed);
  }
  if (response.status == 404) return PublicNotFound{};
  if (response.status == 429) return public_rate_limit_outcome(response);
  if (response.status >= 500 && response.status <= 599) {
    std::uint64_t seconds = kServerPauseDefault;
    if (const auto header = response.headers.find("retry-after");
        header != response.headers.end()) {
      if (const auto told = retry_after_seconds_parse(header->second)) {
        // The server's wait is kept within 1..300: "0" becomes 1 and "900" becomes 300. An
        // unreadable header leaves the default of 5.
        seconds = std::clamp<std::uint64_t>(*told, 1, kServerPauseLongest);
      }
    }
    // The backoff flag lets handle_public_inspect lengthen this pause when server errors repeat.
    return PublicPaused{seconds, true};
  }
  // Every status not handled above ends here, including 2xx codes other than 200, and redirects.
  return failed(texts::kProtocolCode, fmt::format(fmt::runtime(texts::kPublicAnswered),
                                                  fmt::arg("status", response.status)));
}

// Passes a non-value through untouched. A value must satisfy the record check and also name the
// ids that were asked for, so a well-formed record of another publication is refused. Without a
// release_id only the publication is compared, since the caller does not know the current release
// beforehand.
PublicOutcome PublicCatalogue::release_checked(PublicOutcome outcome,
                                               std::string_view publication_id,
                                               std::optional<std::string_view> release_id) {
  auto* value = std::get_if<Value>(&outcome);
  if (value == nullptr) return outcome;
  if (auto accepted = checks_.release_from_value(*value); !accepted) {
    return host_error_from_sync(std::move(accepted.error()));
  }
  const auto equals = [&](std::string_view key, std::string_view expected) {
    const Value* member = value->find(key);
    return member != nullptr && member->is_string() && member->as_string() == expected;
  };
  if (!equals("publicationId", publication_id) ||
      (release_id && !equals("releaseId", *release_id))) {
    return failed_outcome(texts::kProtocolCode, texts::kPublicResponse);
  }
  return outcome;
}

PublicOutcome PublicCatalogue::handle_public_discover(const std::optional<std::string>& cursor) {
  if (cursor && !contracts::is_page_cursor(*cursor)) {
    return failed_outcome(texts::kInvalidInputCode, texts::kCursor);
  }
  std::map<std::string, std::string> query{{"limit", std::to_string(kPageItems)}};
  if (cursor) query.emplace("cursor", *cursor);
  PublicOutcome outcome = public_get("/public/skills", query);
  auto* page = std::get_if<Value>(&outcome);
  if (page == nullptr) return outcome;
  const Value* items = page->find("items");
  const Value* next = page->find("nextCursor");
  // A missing or null cursor marks the last page; a present one must have the form this method
  // would accept back on the next call.
  const bool next_valid = next == nullptr || next->is_null() ||
                          (next->is_string() && contracts::is_page_cursor(next->as_string()));
  if (items == nullptr || !items->is_array() || items->as_array().size() > kPageItems ||
      !next_valid) {
    return failed_outcome(texts::kProtocolCode, texts::kPublicResponse);
  }
  for (const Value& item : items->as_array()) {
    if (auto accepted = checks_.release_from_value(item); !accepted) {
      return host_error_from_sync(std::move(accepted.error()));
    }
  }
  // Every item names a publication of its own.
  const auto ids = public_item_ids(items->as_array());
  // One comparison catches both duplicates and missing ids: three items with ids a, a, b leave a
  // set of 2, and so do three items of which one has no id.
  if (std::set<std::string>(ids.begin(), ids.end()).size() != items->as_array().size()) {
    return failed_outcome(texts::kProtocolCode, texts::kPublicResponse);
  }
  // Rebuilt from these two members, so anything else at the top level of the answer is not passed
  // on.
  Value result = Value::object();
  result.set("items", *items);
  result.set("nextCursor", next != nullptr ? *next : Value());
  return result;
}

PublicOutcome PublicCatalogue::handle_public_current(std::string_view publication_id) {
  return release_checked(public_get(fmt::format("/public/skills/{}", publication_id), {}),
                         publication_id, std::nullopt);
}

PublicOutcome PublicCatalogue::public_release_fetch(std::string_view publication_id,
                                                    std::string_view release_id) {
  return release_checked(
      public_get(fmt::format("/public/skills/{}/releases/{}", publication_id, release_id), {}),
      publication_id, release_id);
}

// The life runs from creation and no step extends it. At exactly 1,800 s the inspection is already
// expired.
bool PublicCatalogue::alive(const PublicInspection& inspection) const {
  return clock_.now() - inspection.created < kInspectionLife;
}

// Counts expired entries too, until the next start removes them.
std::size_t PublicCatalogue::inspections_held() {
  const std::lock_guard guard(lock_);
  return inspections_.size();
}

// Only reserves a place in the table and sends nothing; the first request is made by
// handle_public_inspect.
Result<std::string, HostError> PublicCatalogue::public_inspection_start(
    std::string_view publication_id, std::string_view release_id) {
  if (!contracts::is_uuid(publication_id) || !contracts::is_uuid(release_id)) {
    return unexpected(failed(texts::kInvalidInputCode, std::string(texts::kIdsRequired)));
  }
  const std::lock_guard guard(lock_);
  // Expired entries go first, so that a live inspection is evicted only when 16 live ones remain.
  std::erase_if(inspections_, [&](const auto& entry) { return !alive(entry.second); });
  if (inspections_.size() >= kInspectionsHeld) {
    // The oldest by creation is dropped even if it is still in progress; its id is then answered
    // as expired.
    const auto oldest = std::min_element(
        inspections_.begin(), inspections_.end(),
        [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    inspections_.erase(oldest);
  }
  std::string id = contracts::new_random_id();
  PublicInspection inspection;
  inspection.publication_id = std::string(publication_id);
  inspection.release_id = std::string(release_id);
  inspection.created = clock_.now();
  inspections_.emplace(id, std::move(inspection));
  return id;
}

// The copy includes the bytes of all files verified so far, so it can be large, but it stays valid
// after the entry is erased. The call waits while an inspection step holds the lock.
std::optional<PublicInspection> PublicCatalogue::public_inspection_lookup(
    std::string_view inspection_id) {
  const std::lock_guard guard(lock_);
  const auto found = inspections_.find(std::string(inspection_id));
  if (found == inspections_.end() || !alive(found->second)) return std::nullopt;
  return found->second;
}

// Takes no lock itself: the caller already holds the non-recursive mutex, and locking again here
// would be undefined.
Value PublicCatalogue::public_inspection_status(const std::string& id,
                                                const PublicInspection& inspection) const {
  Value status = Value::object();
  // The bundle is stored only after the last release check, so its presence is what marks
  // completion.
  status.set("complete", Value::boolean(inspection.bundle.has_value()));
  status.set("inspectionId", Value::string(id));
  status.set("publicationId", Value::string(inspection.publication_id));
  status.set("releaseId", Value::string(inspection.release_id));
  const auto now = clock_.now();
  if (inspection.retry_not_before && *inspection.retry_not_before > now) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::seconds>(*inspection.retry_not_before - now)
            .count();
    // Turns the monotonic deadline into wall-clock seconds. The remainder is truncated and one
    // second added: 4.2 s left at wall second 1,000 gives 1,005. A wall clock before 1970 counts
    // as 0.
    status.set("retryNotBefore",
               Value::integer(std::max<std::int64_t>(wall_.now_seconds(), 0) + remaining + 1));
  } else {
    status.set("retryNotBefore", Value());
  }
  status.set("totalFiles", inspection.manifest
                               ? Value::unsigned_integer(inspection.manifest->files().size())
                               : Value());
  status.set("verifiedFiles", Value::unsigned_integer(inspection.verified.size()));
  // Hash, file list, release and validation appear only once complete; until then the caller sees
  // counts alone.
  if (inspection.bundle) {
    status.set("bundleHash",
               Value::string(contracts::manifest_digest(inspection.bundle->manifest())));
    Value::Array files;
    for (const auto& entry : inspection.bundle->manifest().files()) {
      Value file = Value::object();
      file.set("executable", Value::boolean(entry.executable));
      file.set("path", Value::string(entry.path));
      file.set("sha256", Value::string(entry.sha256));
      file.set("size", Value::unsigned_integer(entry.size));
      files.push_back(std::move(file));
    }
    status.set("files", Value::array(std::move(files)));
    status.set("release", inspection.release ? *inspection.release : Value());
    status.set("validation", inspection.validation ? *inspection.validation : Value());
  }
  return status;
}

Result<Value, HostError> PublicCatalogue::handle_public_inspect(std::string_view inspection_id) {
  // Held across all requests of the step, so other users of the table wait for the network too. In
  // return the iterator and reference below stay valid. The fetch methods called from here must
  // not take this lock.
  const std::lock_guard guard(lock_);
  const std::string id(inspection_id);
  // 1. A live inspection.
  auto found = inspections_.find(id);
  if (found == inspections_.end() || !alive(found->second)) {
    return unexpected(failed(texts::kReviewStaleCode, std::string(texts::kInspectionExpired)));
  }
  PublicInspection& inspection = found->second;
  const auto now = clock_.now();
  // 2. A pause still running, or a complete inspection: nothing is sent.
  if ((inspection.retry_not_before && *inspection.retry_not_before > now) || inspection.bundle) {
    return public_inspection_status(id, inspection);
  }
  int budget = 0;
  std::optional<PublicOutcome> outcome;
  // Returns an outcome for a pause or failure and nullopt on completion. Progress is written into
  // the inspection as it is made, so a later step skips what is already stored.
  const auto work = [&]() -> std::optional<PublicOutcome> {
    // 3. After a pause, the release must still be the one stored.
    if (inspection.paused && inspection.release) {
      PublicOutcome again = public_release_fetch(inspection.publication_id, inspection.release_id);
      const auto* value = std::get_if<Value>(&again);
      if (value == nullptr) return again;
      // Any difference from the stored release counts as gone: files already verified may no
      // longer belong to what is published.
      if (*value != *inspection.release) return PublicNotFound{};
      // Cleared only after the check succeeded. If this fetch pauses again, the flag stays set and
      // the next step repeats the check.
      inspection.paused = false;
      budget = 1;
    }
    // 4. The release.
    inspection.retry_not_before.reset();
    if (!inspection.release) {
      PublicOutcome release =
          public_release_fetch(inspection.publication_id, inspection.release_id);
      auto* value = std::get_if<Value>(&release);
      if (value == nullptr) return release;
      inspection.release = std::move(*value);
      budget += 1;
    }
    // 5. The manifest, its digest the release's.
    if (!inspection.manifest) {
      PublicOutcome answer =
          public_get(fmt::format("/public/skills/{}/releases/{}/manifest",
                                 inspection.publication_id, inspection.release_id),
                     {});
      auto* value = std::get_if<Value>(&answer);
      if (value == nullptr) return answer;
      const Value* manifest_value = value->find("manifest");
      // The parser takes text, so the manifest member is written back to JSON first.
      auto manifest = contracts::manifest_parse(
          manifest_value != nullptr ? contracts::json::to_json(*manifest_value) : std::string());
      if (!manifest) {
        return failed(texts::kInvalidBundleCode, contracts::bundle_error_message(manifest.error()));
      }
      const Value* hash = value->find("bundleHash");
      const Value* release_hash = inspection.release->find("bundleHash");
      // Three hashes must agree: the digest computed here, the one in this answer and the one in
      // the stored release. This ties every file hash in the manifest to the release being
      // inspected.
      if (hash == nullptr || !hash->is_string() ||
          contracts::manifest_digest(*manifest) != hash->as_string() || release_hash == nullptr ||
          *release_hash != *hash) {
        return failed_outcome(texts::kProtocolCode, texts::kPublicResponse);
      }
      const Value* validation = value->find("validation");
      if (auto accepted =
              checks_.release_validation_from_value(validation != nullptr ? *validation : Value());
          !accepted) {
        return host_error_from_sync(std::move(accepted.error()));
      }
      // Stored only after all checks, together with its validation, so a stored manifest needs no
      // second check on resuming.
      inspection.manifest = std::move(*manifest);
      inspection.validation = validation != nullptr ? *validation : Value();
      budget += 1;
    }
    // 6. The files, one by one, each proven before it is kept.
    const auto& entries = inspection.manifest->files();
    // The number of verified files is also the index of the next one. This makes the loop
    // resumable and keeps the bytes in manifest order.
    while (inspection.verified.size() < entries.size()) {
      // Counts the request before sending it. A fresh step spends 2 on release and manifest, then
      // fetches 59 files; a resumed one spends 1 and fetches 60. A release of 200 files thus takes
      // 59 + 60 + 60 + 21, four steps if nothing else pauses.
      if (++budget > kStepBudget) return PublicPaused{kBudgetPause, false};
      const std::size_t n = inspection.verified.size();
      PublicOutcome answer =
          public_get(fmt::format("/public/skills/{}/releases/{}/files/{}",
                                 inspection.publication_id, inspection.release_id, n),
                     {});
      auto* value = std::get_if<Value>(&answer);
      if (value == nullptr) return answer;
      const Value* data = value->find("dataBase64");
      std::optional<std::string> bytes;
      // The length is checked before decoding, so an overlong text is never decoded.
      if (data != nullptr && data->is_string() && data->as_string().size() <= kBase64Limit) {
        bytes = contracts::base64_decode_canonical(data->as_string());
      }
      // The size is compared first, so the digest is computed only for bytes of the expected
      // length.
      if (!bytes || bytes->size() != entries[n].size ||
          contracts::sha256_hex(*bytes) != entries[n].sha256) {
        return failed_outcome(texts::kInvalidBundleCode, texts::kFileUnverified);
      }
      inspection.verified.push_back(std::move(*bytes));
    }
    // 7. The bundle, and the release once more.
    auto bundle = contracts::bundle_assemble(*inspection.manifest, inspection.verified);
    if (!bundle)
      return failed(texts::kInvalidBundleCode, contracts::bundle_error_message(bundle.error()));
    // The last release check needs a request of its own. If the files used up all 61, the step
    // pauses; the next one checks the release, assembles the bundle again and then makes this
    // request.
    if (budget >= kStepBudget) return PublicPaused{kBudgetPause, false};
    PublicOutcome last = public_release_fetch(inspection.publication_id, inspection.release_id);
    const auto* value = std::get_if<Value>(&last);
    if (value == nullptr) return last;
    if (*value != *inspection.release) return PublicNotFound{};
    // Set last, since a stored bundle makes later calls answer at once without sending anything.
    inspection.bundle = std::move(*bundle);
    return std::nullopt;
  };
  outcome = work();
  // 8. A pause is recorded; every other failure ends the inspection.
  if (outcome) {
    if (auto* paused = std::get_if<PublicPaused>(&*outcome)) {
      // Sixteen pauses are allowed; the seventeenth ends the inspection as unavailable, whatever
      // caused it.
      if (inspection.pause_count >= kPausesAllowed) {
        inspections_.erase(found);
        return unexpected(failed(texts::kUnavailableCode, std::string(texts::kTooManyPauses)));
      }
      std::uint64_t seconds = paused->seconds;
      if (paused->backoff) {
        // The least wait after server errors grows 5, 10, 20, 40, then 60 s, as 5 * 16 = 80 is
        // capped. The exponent is capped as well, so the shift stays small. A longer wait told by
        // the server is kept.
        const std::uint64_t floor = std::min<std::uint64_t>(
            5 * two_to_the(std::min<std::uint32_t>(inspection.backoff_count, 4)), 60);
        seconds = std::max(seconds, floor);
        inspection.backoff_count += 1;
      }
      const auto age =
          std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - inspection.created)
              .count();
      // A pause that would outlast the inspection ends it now instead of making the caller wait
      // for nothing: at age 1,700 a wait of 99 s is accepted, one of 100 s is not.
      if (static_cast<std::uint64_t>(age) + seconds >
          static_cast<std::uint64_t>(kInspectionLastSecond)) {
        inspections_.erase(found);
        return unexpected(failed(texts::kReviewStaleCode, std::string(texts::kInspectionExpired)));
      }
      inspection.pause_count += 1;
      inspection.retry_not_before = clock_.now() + std::chrono::seconds(seconds);
      // Makes the next step compare the release again before it continues, provided one has been
      // stored.
      inspection.paused = true;
    } else {
      PublicOutcome ended = std::move(*outcome);
      // Erasing destroys the entry that inspection refers to, so nothing may use that reference
      // afterwards; both erasing branches above return at once as well.
      inspections_.erase(found);
      return unexpected(host_error_from_public_outcome(std::move(ended), wall_));
    }
  }
  return public_inspection_status(id, inspection);
}

// Uses neither the table nor its lock, so it does not wait for a running inspection step. The hash
// and ids are checked locally first, so a mismatched bundle is refused without a request.
Result<void, HostError> PublicCatalogue::handle_public_inspect_read(
    const Value& release, const contracts::Bundle& bundle) {
  const Value* hash = release.find("bundleHash");
  if (hash == nullptr || !hash->is_string() ||
      hash->as_string() != contracts::manifest_digest(bundle.manifest())) {
    return unexpected(failed(texts::kProtocolCode, std::string(texts::kBundleMismatch)));
  }
  const Value* publication = release.find("publicationId");
  const Value* release_id = release.find("releaseId");
  if (publication == nullptr || !publication->is_string() || release_id == nullptr ||
      !release_id->is_string()) {
    return unexpected(failed(texts::kProtocolCode, std::string(texts::kBundleMismatch)));
  }
  PublicOutcome again = public_release_fetch(publication->as_string(), release_id->as_string());
  const auto* value = std::get_if<Value>(&again);
  // There is no resuming here: a pause or quota refusal becomes an error, and the caller has to
  // try again.
  if (value == nullptr) return unexpected(host_error_from_public_outcome(std::move(again), wall_));
  // The whole record is compared, not just the hash, so a change to any other member also counts
  // as gone.
  if (*value != release) {
    return unexpected(host_error_from_public(PublicReadGone{}, wall_));
  }
  return {};
}

}  // namespace kestrom::host
