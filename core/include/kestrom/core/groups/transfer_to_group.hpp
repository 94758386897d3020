// A skill of the personal library handed to a group by one of its editors: moved (it becomes the
// group's skill, and this computer's folder becomes the group skill's folder) or copied (the
// group gets a new skill with the same content under a name of the person's choice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The group's version and visibility as the person saw them.
struct TransferAudience {
  std::int64_t group_version = 0;
  std::string visibility;
};

struct SkillTransferRequest {
  std::string group_id;
  std::string skill_id;
  std::optional<std::string> install_name;
  std::optional<TransferAudience> audience;
  // The person agreed that the skill becomes public with a public group.
  bool public_consent = false;
};

struct SkillTransferQueued {
  std::string operation_id;
  std::string group_skill_id;
};

// Runs every check, then queues the move or copy and sends it at once; a move the service
// completed is followed by the group's sync pass, whose failure is recorded on the group and not
// returned. Into a public group the skill is scanned first: a finding asks once, and the same
// request again (same skill, same content) is the person's answer.
Result<SkillTransferQueued, SyncError> skill_transfer_to_group(SyncContext& context,
                                                               contracts::FollowOperationKind kind,
                                                               const SkillTransferRequest& request);
Result<SkillTransferQueued, SyncError> skill_move_to_group(SyncContext& context,
                                                           const SkillTransferRequest& request);
Result<SkillTransferQueued, SyncError> skill_copy_to_group(SyncContext& context,
                                                           const SkillTransferRequest& request);

}  // namespace kestrom::core
