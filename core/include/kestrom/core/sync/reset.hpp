// Resetting this computer's sync connection: a review with a fingerprint of the stored partition
// document, and the reset, which moves that exact document into the archive only while the
// fingerprint still matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Whether the reset also disconnects a connection whose synced skills are all settled.
enum class ResetScope : std::uint8_t { EmptyOnly, WithSynced };

// One queued or retained operation as the person sees it.
struct SetAsideEntry {
  std::string operation_id;
  std::optional<std::string> skill_id;
  std::string kind;
  std::optional<std::string> display_name;
  bool mapped = false;
  std::optional<std::string> root;
  std::optional<std::string> name;
  std::optional<std::int64_t> saved_at;
  bool uncertain = false;
  std::optional<std::string> blocked;
  bool retained = false;
  bool has_bytes = false;
};

struct ResetReview {
  std::string fingerprint;  // SHA-256 of the stored document, or of no bytes
  std::vector<SetAsideEntry> set_aside;
  std::optional<contracts::Account> account;
  std::optional<std::string> kept_at;
};

// The stored document's bytes, none when nothing is stored, or the refusal.
Result<std::optional<std::string>, SyncError> reset_connection_check(SyncContext& context,
                                                                     std::string_view issuer,
                                                                     ResetScope scope);

Result<ResetReview, SyncError> reset_review(SyncContext& context, std::string_view issuer);
Result<ResetReview, SyncError> reset_review_with_synced(SyncContext& context,
                                                        std::string_view issuer);

// The reset; nothing is written when nothing is stored.
Result<void, SyncError> partition_archive(SyncContext& context, std::string_view issuer,
                                          std::string_view fingerprint, ResetScope scope);

// The host's reset: Busy while an account is signed in; afterwards the generation moves, so work
// begun before it stops.
Result<void, SyncError> host_reset(SyncContext& context, std::string_view fingerprint,
                                   ResetScope scope);

}  // namespace kestrom::core
