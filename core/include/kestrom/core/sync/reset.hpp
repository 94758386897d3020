// Resetting this computer's sync connection: a review with a fingerprint of the stored partition
// document, and the reset, which moves that exact document into the archive only while the
// fingerprint still matches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// What blocks a reset or a fresh start, for the person.
struct BlockedSkill {
  std::string skill_id;
  std::optional<std::string> display_name;
  std::string status;
};
struct ResetBlockers {
  std::vector<SetAsideEntry> operations;
  std::vector<BlockedSkill> skills;
  std::vector<SetAsideEntry> set_aside;
  std::string kept_at;
  std::optional<std::string> other;
  std::uint64_t followed_groups = 0;
  std::uint64_t group_operations = 0;
  std::uint64_t group_placements = 0;
  std::uint64_t pending_shares = 0;
  std::uint64_t group_transfers = 0;
  std::uint64_t hosted_operations = 0;
  std::uint64_t interrupted_changes = 0;
  std::uint64_t removed_skills = 0;
  std::uint64_t agent_links = 0;
};

// Whether the summary is of a fresh start (else of a reset).
enum class BlockersFor : std::uint8_t { Reset, FreshStart };

Result<ResetBlockers, SyncError> reset_blockers_summary(SyncContext& context,
                                                        std::string_view issuer, BlockersFor kind);

// The stored document's bytes, none when nothing is stored, or the refusal.
Result<std::optional<std::string>, SyncError> reset_connection_check(SyncContext& context,
                                                                     std::string_view issuer,
                                                                     ResetScope scope);

Result<ResetReview, SyncError> reset_review(SyncContext& context, std::string_view issuer);
Result<ResetReview, SyncError> reset_review_with_synced(SyncContext& context,
                                                        std::string_view issuer);

// The set-aside entries of a stored document (its retained operations set aside for a fresh
// start) and, when there are any, `kept_at` as text.
Result<std::pair<std::vector<SetAsideEntry>, std::optional<std::string>>, SyncError>
reset_retained_list(SyncContext& context, const std::optional<std::string>& document,
                    std::string_view issuer, const std::filesystem::path& kept_at);

// The reset; nothing is written when nothing is stored.
Result<void, SyncError> partition_archive(SyncContext& context, std::string_view issuer,
                                          std::string_view fingerprint, ResetScope scope);

// ---- fresh start of the local setup

// The review of a fresh start: the reset check with synced skills, no local work waiting for
// review, and a fingerprint of the 22 tables of the local setup.
Result<ResetReview, SyncError> fresh_start_review(SyncContext& context, std::string_view issuer);
// Backs the state database up, then empties the 22 tables in one transaction while the
// fingerprint still matches; the backup's path.
Result<std::filesystem::path, SyncError> fresh_start_apply(SyncContext& context,
                                                           std::string_view issuer,
                                                           std::string_view fingerprint);
// The host's review of a fresh start: fresh_start_review with the context's issuer.
Result<ResetReview, SyncError> host_fresh_review(SyncContext& context);
// Busy while an account is signed in; afterwards the generation moves.
Result<std::filesystem::path, SyncError> host_fresh_start(SyncContext& context,
                                                          std::string_view fingerprint);
// "sync.preferences.removeDeletedFromComputers": only a stored JSON false reads false.
bool remove_deleted_preference_read(SyncContext& context);
// The same read from the engine state alone, for a host that has no sync context to ask.
bool remove_deleted_setting(EngineState& engine);

// The host's reset: Busy while an account is signed in; afterwards the generation moves, so work
// begun before it stops.
Result<void, SyncError> host_reset(SyncContext& context, std::string_view fingerprint,
                                   ResetScope scope);

}  // namespace kestrom::core
