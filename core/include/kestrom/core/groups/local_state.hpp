// This computer's own decisions about followed groups that live outside the partition: the agents
// chosen for a group or one of its skills, and the agents a deactivated group skill had. They are
// keyed by issuer and account and are never sent to the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

// One issuer and account keep at most this many agent choice rows, group and skill rows together.
inline constexpr std::size_t kGroupAgentChoicesLimit = 4096;

struct GroupAgentChoices {
  std::map<std::string, AgentChoices> by_group;
  std::map<std::pair<std::string, std::string>, AgentChoices> by_skill;

  bool operator==(const GroupAgentChoices&) const = default;
};

// Whose decisions a call reads or writes.
struct GroupStateOwner {
  std::string_view issuer;
  std::string_view account_id;
};

// Every choice row of the owner; one unreadable row fails the whole read (IncompatibleState).
Result<GroupAgentChoices, LibraryError> group_agent_choices_read(StateStore& store,
                                                                 GroupStateOwner owner);
Result<std::size_t, LibraryError> group_agent_choices_count(StateStore& store,
                                                            GroupStateOwner owner);
// One transaction: a skill's choice equal to its group's deletes the skill's row, a whole-group
// choice deletes the group's skill rows; a new row past the limit is Refused "agent_choices_full".
Result<void, LibraryError> group_agent_choices_write(StateStore& store, GroupStateOwner owner,
                                                     std::string_view group_id,
                                                     const std::optional<std::string>& skill_id,
                                                     const AgentChoices& choices);
// The skill's own choice, else its group's, else every choosable agent on.
AgentChoices group_skill_effective_agents(const GroupAgentChoices& choices,
                                          std::string_view group_id, std::string_view skill_id);

Result<void, LibraryError> group_saved_agents_save(StateStore& store, GroupStateOwner owner,
                                                   std::string_view group_id,
                                                   std::string_view skill_id,
                                                   const AgentChoices& choices);
// One skill's row, or with no skill every row of the group.
Result<void, LibraryError> group_saved_agents_delete(StateStore& store, GroupStateOwner owner,
                                                     std::string_view group_id,
                                                     const std::optional<std::string>& skill_id);
// The saved choice or none; the row is gone afterwards either way, even when it does not read.
Result<std::optional<AgentChoices>, LibraryError> group_saved_agents_take(
    StateStore& store, GroupStateOwner owner, std::string_view group_id, std::string_view skill_id);

// Whether a followed group shows its skills to the agents on this computer.
enum class GroupActivity : std::uint8_t { Active, Inactive };

// The owner's groups marked inactive on this computer, in id order.
Result<std::set<std::string>, LibraryError> group_inactive_list(StateStore& store,
                                                                GroupStateOwner owner);
Result<bool, LibraryError> group_inactive_contains(StateStore& store, GroupStateOwner owner,
                                                   std::string_view group_id);
// Inactive inserts the row or renews its time; active deletes it (no row is no error).
Result<void, LibraryError> group_inactive_set(StateStore& store, GroupStateOwner owner,
                                              std::string_view group_id, GroupActivity activity);
// (account id, group id) of every inactive mark of every issuer: the library listing hides the
// skills of a group placement marked inactive for the placement's account.
Result<std::set<std::pair<std::string, std::string>>, LibraryError> group_inactive_everywhere_read(
    StateStore& store);

}  // namespace kestrom::core
