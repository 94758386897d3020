// Small rules that the library management code shares with the host and the sync engine: a
// skill's display name for reports, whether a retained queued change is settled, and the notice
// that answers "use the synced version" for a skill of a followed group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/stored/queue.hpp"

namespace kestrom::contracts {

// The operation's own display name, else the cached cloud skill's, else the mapping's local
// folder name; none when none is known.
std::optional<std::string> skill_display_name_lookup(const Partition& partition,
                                                     const std::optional<std::string>& skill_id,
                                                     const PendingOperation* operation);

// True when a retained operation is settled: not uncertain, and its blocked code and kind are
// one of the pairs that need nothing more of the person.
bool retained_reason_kind(const PendingOperation& operation);

enum class SyncedVersionNoticeKind : std::uint8_t {
  AlreadySetAside,
  Used,
  NextSync,
  ChangedAgain,
  Refused
};

// The state of the group write that carried the set-aside request.
struct CarryingWriteState {
  enum class Where : std::uint8_t { Absent, Queued, Settled };
  Where where = Where::Absent;
  // Queued writes only.
  bool blocked = false;
  // Settled writes only; empty when the write has no outcome.
  std::string outcome = {};
};

// Finds the write by id in the follow queue, then among the settled writes, newest first.
CarryingWriteState carrying_write_state_find(const FollowState& follows,
                                             const std::optional<std::string>& write_id);

// What the set-aside request gave back.
struct SetAsideResult {
  std::optional<std::string> write_id = std::nullopt;
  bool had_replaceable_hash = false;
};

struct SyncedVersionNotice {
  SyncedVersionNoticeKind kind = SyncedVersionNoticeKind::Refused;
  std::string message = {};
  std::optional<std::string> operation_id = std::nullopt;
  // Refused notices only; may be empty.
  std::optional<std::string> failure_code = std::nullopt;

  bool operator==(const SyncedVersionNotice&) const = default;
};

// "alreadySetAside", "used", "nextSync", "changedAgain", "refused".
std::string_view synced_version_notice_kind_text(SyncedVersionNoticeKind kind);

// `folder_hash` is the bundle hash of the skill's folder taken after the request, none when it
// could not be taken.
SyncedVersionNotice group_synced_version_notice(const GroupSkill& skill,
                                                const std::optional<std::string>& folder_hash,
                                                const SetAsideResult& request,
                                                const CarryingWriteState& write);

}  // namespace kestrom::contracts
