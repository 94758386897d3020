// One followed group brought up to date on this computer: its folder made and registered, the
// local edits looked for, the group's heads read when anything may have changed and judged one by
// one, the skills that left the group retired, the merge and the queued saves run, the skills
// placed for the agents, and the state committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "groups/selection.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/contracts/wire/group.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

class FollowsRunSteps;

// A group holds at most this many skills; a new skill past it is not adopted.
inline constexpr std::size_t kGroupSkillsLimit = 4096;
// A new skill whose adoption failed this often is no longer marked; its error is the pass's.
inline constexpr std::uint32_t kAdoptionFailuresLimit = 3;

// The skills a merge pass merged and those it left for later.
struct GroupMergeSets {
  std::set<std::string> merged;
  std::set<std::string> skipped;
};

// What the pass asks of the local edit scan, the head judgement, the merge and the write sender.
class GroupPassSteps {
 public:
  virtual ~GroupPassSteps() = default;
  // Finds the local edits of the group's skill folders; commits.
  virtual Result<void, SyncError> group_local_scan(SyncContext& context, std::string_view group_id,
                                                   const GroupExclusions& exclusions) = 0;
  // Judges one head against this computer's copy of its skill.
  virtual Result<void, SyncError> group_head_reconcile(SyncContext& context,
                                                       std::string_view group_id,
                                                       const std::filesystem::path& group_folder,
                                                       std::int64_t follow_generation,
                                                       const contracts::GroupHead& head) = 0;
  // Places together the new heads given (none has a record here) whose folders do not exist
  // yet: per head it took, none when placed or the failure that judging it alone would give; the
  // heads it did not take are judged alone. This default takes none.
  virtual Result<std::map<std::string, std::optional<SyncError>>, SyncError> group_new_heads_place(
      SyncContext& context, std::string_view group_id, const std::filesystem::path& group_folder,
      std::int64_t follow_generation, std::span<const contracts::GroupHead> heads) {
    (void)context, (void)group_id, (void)group_folder, (void)follow_generation, (void)heads;
    return std::map<std::string, std::optional<SyncError>>{};
  }
  // Notes the head of a skill stopped on this computer.
  virtual void group_stopped_head_note(SyncContext& context, std::string_view group_id,
                                       const std::filesystem::path& group_folder,
                                       std::int64_t follow_generation,
                                       const contracts::GroupHead& head) = 0;
  // None as `only` merges every skill of the group.
  virtual Result<GroupMergeSets, SyncError> group_merge_pass(
      SyncContext& context, std::string_view group_id,
      const std::optional<std::set<std::string>>& only, const GroupExclusions& exclusions) = 0;
  virtual Result<void, SyncError> group_write_send(
      SyncContext& context, std::string_view group_id,
      std::span<const contracts::FollowOperationKind> kinds, const GroupWriteAccept& accept) = 0;
};

// The engine's steps: the local edit scan, the head judgement against this computer's copy, the
// group merge and the group write sender. A failed install is settled through the follows run's
// steps it is given, which record a merge's outcome; it keeps no other state.
class EngineGroupPassSteps final : public GroupPassSteps {
 public:
  explicit EngineGroupPassSteps(FollowsRunSteps& run_steps) : run_steps_(run_steps) {}
  Result<void, SyncError> group_local_scan(SyncContext& context, std::string_view group_id,
                                           const GroupExclusions& exclusions) override;
  Result<void, SyncError> group_head_reconcile(SyncContext& context, std::string_view group_id,
                                               const std::filesystem::path& group_folder,
                                               std::int64_t follow_generation,
                                               const contracts::GroupHead& head) override;
  Result<std::map<std::string, std::optional<SyncError>>, SyncError> group_new_heads_place(
      SyncContext& context, std::string_view group_id, const std::filesystem::path& group_folder,
      std::int64_t follow_generation, std::span<const contracts::GroupHead> heads) override;
  void group_stopped_head_note(SyncContext& context, std::string_view group_id,
                               const std::filesystem::path& group_folder,
                               std::int64_t follow_generation,
                               const contracts::GroupHead& head) override;
  Result<GroupMergeSets, SyncError> group_merge_pass(
      SyncContext& context, std::string_view group_id,
      const std::optional<std::set<std::string>>& only, const GroupExclusions& exclusions) override;
  Result<void, SyncError> group_write_send(SyncContext& context, std::string_view group_id,
                                           std::span<const contracts::FollowOperationKind> kinds,
                                           const GroupWriteAccept& accept) override;

 private:
  FollowsRunSteps& run_steps_;
};

// The pass over a group that has a grant; Paused when the sync generation moved under it.
Result<void, SyncError> group_skill_placement(SyncContext& context, std::string_view group_id,
                                              GroupPassSteps& steps);

// Reads the heads again for the given skills after a send: their `latest` moves to a head that is
// not older. False when the request or its list fails, or the follow changed meanwhile; only the
// run-ending errors are errors. Commits.
Result<bool, SyncError> followed_group_heads_refresh(SyncContext& context,
                                                     std::string_view group_id,
                                                     std::int64_t follow_generation,
                                                     const std::set<std::string>& skills);

// Decimal sequence texts compared as numbers: the longer is the greater, else byte by byte.
bool head_sequence_less(std::string_view a, std::string_view b);

}  // namespace kestrom::core
