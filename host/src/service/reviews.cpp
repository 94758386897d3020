/*
 * Keeps reviewed work under one-time tokens and refuses folders outside the library home. Issuing
 * a review records the caller's identity, the session generation and a monotonic deadline beside
 * it; peeking and taking compare all three with the present state. Peeking leaves the entry
 * stored, while taking removes it whatever the outcome. The folder check stands apart and touches
 * no stored review.
 */
#include "service/reviews.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/random.hpp"
#include "kestrom/core/skills.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

struct KindName {
  std::string_view operator()(const RootRebindReview&) const { return "rootRebind"; }
  std::string_view operator()(const SetupRepairReview&) const { return "setupRepair"; }
  std::string_view operator()(const HostedPublishReview&) const { return "hostedPublish"; }
  std::string_view operator()(const SyncEditReview&) const { return "edit"; }
  std::string_view operator()(const SyncEnrollReview&) const { return "enroll"; }
  std::string_view operator()(const SyncConflictReview&) const { return "conflict"; }
  std::string_view operator()(const SyncInstallReview&) const { return "install"; }
  std::string_view operator()(const SyncRecoveryCopyReview&) const { return "recoveryCopy"; }
  std::string_view operator()(const SyncDeviceRecoveryReview&) const { return "deviceRecovery"; }
  std::string_view operator()(const GitHubImportReview& review) const { return review.kind_name; }
};

// Unknown and expired tokens share this one code; only the message tells them apart.
HostError review_stale(std::string_view message) {
  return host_error(texts::kReviewStaleCode, message);
}

// The review is still the one the person saw: in time, in the same session, for the same
// account and device (both signed out counts as the same).
bool review_current(const PendingReview& pending, const HostState& host,
                    const std::optional<AccountIdentity>& identity) {
  // The deadline itself still counts as in time: a review issued at second 1000 passes at 1600 and
  // fails just after it.
  return host.clock.now() <= pending.deadline &&
         host.session_generation.load() == pending.session_generation &&
         pending.identity == identity;
}

}  // namespace

std::string review_kind_name(const ReviewKind& review) {
  return std::string(std::visit(KindName{}, review));
}

IssuedReview ReviewStore::review_issue(const HostState& host,
                                       const std::optional<AccountIdentity>& identity,
                                       const contracts::Clock& wall_clock, ReviewKind review) {
  std::string token = contracts::new_random_id();
  const auto now = host.clock.now();
  // Reviews that nobody takes are swept out only here, so without this step abandoned ones would
  // pile up until the session changes.
  std::erase_if(reviews_, [&](const auto& entry) { return entry.second.deadline <= now; });
  reviews_.insert_or_assign(
      token, PendingReview{std::move(review), identity, host.session_generation.load(),
                           now + kReviewLifetime});
  // The clock answers 0 before 1970, which makes the expiry 600 as it should be.
  const std::int64_t expires_at = wall_clock.now_seconds() + kReviewLifetime.count();
  return IssuedReview{std::move(token), expires_at};
}

Result<ReviewKind, HostError> ReviewStore::review_take(
    const HostState& host, const std::optional<AccountIdentity>& identity, std::string_view token) {
  auto found = reviews_.find(std::string(token));
  if (found == reviews_.end()) return unexpected(review_stale(texts::kReviewUnknown));
  // The entry is moved out before the erase, which destroys it and would leave `found->second`
  // dangling.
  PendingReview pending = std::move(found->second);
  reviews_.erase(found);
  // A changed session, account or device gets the expired message too, and the token is already
  // spent by then.
  if (!review_current(pending, host, identity)) {
    return unexpected(review_stale(texts::kReviewExpired));
  }
  return std::move(pending.review);
}

const PendingReview* ReviewStore::review_peek(const HostState& host,
                                              const std::optional<AccountIdentity>& identity,
                                              std::string_view token) const {
  const PendingReview* pending = review_find(token);
  if (pending == nullptr || !review_current(*pending, host, identity)) return nullptr;
  return pending;
}

// The pointer leads into the map: it lasts until that entry is taken, swept by a later
// review_issue or cleared, so use it before any of these.
const PendingReview* ReviewStore::review_find(std::string_view token) const {
  auto found = reviews_.find(std::string(token));
  return found == reviews_.end() ? nullptr : &found->second;
}

// "expiresAt" is wall-clock seconds for the client to read; validity is judged by the monotonic
// deadline, so setting the system clock does not lengthen a review.
Value review_result_with_token(Value result, const IssuedReview& issued) {
  result.set("expiresAt", Value::integer(issued.expires_at));
  result.set("reviewToken", Value::string(issued.token));
  return result;
}

Result<void, HostError> library_home_path_check(const fs::path& home, const fs::path& path) {
  auto outside = [&] {
    return host_error_owned_message(
        std::string(texts::kInvalidInput),
        fmt::format(fmt::runtime(texts::kOutsideLibraryHome), fmt::arg("path", path.string()),
                    fmt::arg("home", home.string())));
  };
  // This runs on the path as written, because resolving it could fold such components away.
  for (const auto& part : path) {
    if (part == "." || part == "..") return unexpected(outside());
  }
  // With a home /a/link that leads to /b/lib, the path /a/link/x resolves to /b/lib/x: the first
  // comparison fails and the second accepts it.
  const fs::path resolved = core::canonicalize_lenient(path);
  // The home itself is compared in its canonical form too, so a home reached through a link
  // still contains its own folders.
  if (core::path_starts_with(resolved, home) ||
      core::path_starts_with(resolved, core::canonicalize_lenient(home))) {
    return {};
  }
  return unexpected(outside());
}

}  // namespace kestrom::host
