// Following a shared group and ending the follow: the follow queue of group writes, and the
// follow record the service keeps of one group.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The follow queue holds at most this many writes; one more is Busy.
inline constexpr std::size_t kFollowQueueLimit = 1000;

// Sends a group's queued writes of the given kinds step by step with their receipts.
class GroupWriteSender {
 public:
  virtual ~GroupWriteSender() = default;
  virtual Result<void, SyncError> group_write_send(
      SyncContext& context, std::string_view group_id,
      std::span<const contracts::FollowOperationKind> kinds) = 0;
};

// Appends the write to the follow queue and commits; Busy when the queue is full.
Result<std::string, SyncError> follow_operation_enqueue(SyncContext& context,
                                                        contracts::GroupWrite write);
// The service's follow record of the group; none when it has none.
Result<std::optional<contracts::FollowRecord>, SyncError> follow_record_fetch(
    SyncContext& context, std::string_view group_id);
// Ends the follow on this computer: settles the writes made under its follow generation, clears
// the grant, retires every skill, commits and takes the group's placements away.
Result<void, SyncError> follow_end_locally(SyncContext& context, std::string_view group_id,
                                           std::string_view reason);

// A group or skill record read earlier in the same operation; its absence is a broken invariant,
// answered with Local Internal rather than stopping the process.
Result<contracts::FollowedGroup*, SyncError> followed_group_get(SyncContext& context,
                                                                std::string_view group_id);
Result<contracts::GroupSkill*, SyncError> group_skill_get(SyncContext& context,
                                                          std::string_view group_id,
                                                          std::string_view skill_id);

// Queue a follow (or unfollow) write for the group and send it at once; its operation id.
Result<std::string, SyncError> follow_group(SyncContext& context, std::string_view group_id,
                                            GroupWriteSender& sender);
Result<std::string, SyncError> unfollow_group(SyncContext& context, std::string_view group_id,
                                              GroupWriteSender& sender);

// Drops the deferred group events (conflict, skill and group changes) of groups this computer no
// longer follows; true when it dropped any.
bool deferred_group_events_prune(SyncContext& context);

}  // namespace kestrom::core
