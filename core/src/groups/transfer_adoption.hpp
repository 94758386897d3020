// A new group head that is a skill this computer moved into the group: the personal folder is
// handed over as the group skill's folder when nothing here makes that unsafe, and kept where it
// is otherwise. Internal to the groups area.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/group.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

enum class TransferSettling : std::uint8_t {
  // No transfer to adopt here (none, settled, kept here): an ordinary new head.
  OrdinaryNewHead,
  // The folder was moved and holds the head's version.
  Adopted,
  // The folder was moved but holds another version: the head is judged again as a record.
  AdoptedOtherVersion,
};

// The personal folder that may be handed over, or why it may not (a reason for the person).
struct MovableFolder {
  std::string local_id;
  std::filesystem::path folder;
};
using MoveCheck = std::variant<MovableFolder, std::string>;

// Whether the synced copy of `skill_id` on this computer may move into a group whose placement
// uses `agents`: exactly the synced version, unchanged, nothing queued, outside every managed
// folder, in the shared library under the install name, and reached by no agent link that the
// group placement would not make again.
Result<MoveCheck, SyncError> move_local_check(SyncContext& context, std::string_view skill_id,
                                              std::string_view revision_id,
                                              std::string_view bundle_hash,
                                              std::string_view install_name,
                                              const AgentChoices& agents);
// The last of those checks: `folder` (canonical) must be the shared library's entry of the install
// name with that entry enabled for the agents, and every link in an agent's folder that leads to
// it must lead through the shared entry from a folder the chosen agents read. The reason when
// not.
std::optional<std::string> move_link_check(const std::filesystem::path& home,
                                           const std::filesystem::path& folder,
                                           std::string_view install_name,
                                           const AgentChoices& agents);
// The agent choices a move into the group is checked against: the group's recorded ones, every
// choosable agent (Codex among them) where none is recorded.
Result<AgentChoices, SyncError> group_move_agents(SyncContext& context, std::string_view group_id);

// Settles the folder moves into groups that a kill interrupted, before any state is read from
// them: a move whose state was stored is finished, any other undone. When one was finished the
// stored document is loaded again, since it holds the adoption. Call before the follows step
// changes anything. `start`, the store's mark read at the step's start, spares the journals' read
// while it equals the mark at which they were last found settled: no row has changed since, so
// no journal was added.
Result<void, SyncError> group_moves_recover(
    SyncContext& context, const std::optional<StateWriteMark>& start = std::nullopt);

Result<TransferSettling, SyncError> group_transfer_settle(SyncContext& context,
                                                          std::string_view group_id,
                                                          const std::filesystem::path& group_folder,
                                                          std::int64_t follow_generation,
                                                          const contracts::GroupHead& head);

}  // namespace kestrom::core
