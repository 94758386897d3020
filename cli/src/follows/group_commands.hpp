// The `groups` commands for followed groups and their skills: the following view, follow and
// unfollow, activation, stop and start, agent choices, and the commands on one group skill or one
// queued group change. Each is a thin client of the profile's host: it sends its request, reads
// the untyped reply by key and returns a text with the reply as its JSON result. Nothing here
// touches files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "everyday/library_view.hpp"
#include "front/command_output.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

struct HostClient;

using GroupRunResult = Result<CommandOutput, core::LibraryError>;

// ---- shared readers ------------------------------------------------------------------------

// The first element whose `groupId` is the JSON string `group_id`, or none.
const contracts::json::Value* find_item_by_group_id(const contracts::json::Value::Array& items,
                                                    std::string_view group_id);
// The write a group change request created: the first of the reply's `status`.`writes` whose
// `operationId` equals the reply's as a JSON value (a missing key reading as null), or none.
const contracts::json::Value* find_request_write(const contracts::json::Value& reply);
// The source whose version a crossed group edit offers, when the skill has an open revision
// conflict that is not stopped here.
std::optional<std::string> revision_conflict_source(const contracts::json::Value& skill);

// ---- following view ------------------------------------------------------------------------

std::string render_following(const contracts::json::Value& reply);
GroupRunResult run_groups_following(HostClient& client);

// ---- follow commands -----------------------------------------------------------------------

enum class FollowChange : std::uint8_t { Follow, Unfollow };
enum class ActivationTo : std::uint8_t { Active, Inactive };
enum class SyncHereChange : std::uint8_t { Stop, Start };

// The agent ids an `<agents>` word names, sorted and each once, against the catalog.
Result<contracts::json::Value, core::LibraryError> parse_agents_argument(
    std::string_view word, const std::vector<AgentCatalogEntry>& catalog);

GroupRunResult run_groups_follow_unfollow(HostClient& client, const std::string& group_id,
                                          FollowChange change);
GroupRunResult run_groups_activation(HostClient& client, const std::string& group_id,
                                     const std::optional<std::string>& skill_id, ActivationTo to);
GroupRunResult run_groups_stop_start(HostClient& client, const std::string& group_id,
                                     const std::optional<std::string>& skill_id,
                                     SyncHereChange change);
GroupRunResult run_groups_connect(HostClient& client, const std::string& group_id,
                                  const std::optional<std::string>& skill_id,
                                  const std::string& agents);

// ---- group skill commands ------------------------------------------------------------------

// Whether the person confirmed, with --affects-group, a change that reaches the whole group.
enum class GroupWideConfirmation : std::uint8_t { Missing, Given };
enum class GroupSkillChange : std::uint8_t { Delete, Restore, Resolve, Discard };
enum class TransferKind : std::uint8_t { Move, Copy };

// The text after a delete, restore, resolve or discard reply.
std::string group_skill_change_text(const contracts::json::Value& reply, GroupSkillChange change);
// The text after a move or copy reply.
std::string group_transfer_text(const contracts::json::Value& reply, TransferKind kind);
std::string group_history_text(const contracts::json::Value& reply);
std::string group_conflicts_text(const contracts::json::Value& reply);

GroupRunResult run_groups_skill_change(HostClient& client, GroupSkillChange change,
                                       contracts::json::Value params,
                                       GroupWideConfirmation confirmation);

// ---- runners of the command table ----------------------------------------------------------

GroupRunResult run_groups_following_command(const CommandLine& line);
GroupRunResult run_groups_follow_command(const CommandLine& line);
GroupRunResult run_groups_unfollow_command(const CommandLine& line);
GroupRunResult run_groups_enable_command(const CommandLine& line);
GroupRunResult run_groups_disable_command(const CommandLine& line);
GroupRunResult run_groups_stop_command(const CommandLine& line);
GroupRunResult run_groups_start_command(const CommandLine& line);
GroupRunResult run_groups_connect_command(const CommandLine& line);
GroupRunResult run_groups_keep_command(const CommandLine& line);
GroupRunResult run_groups_remove_command(const CommandLine& line);
GroupRunResult run_groups_retain_command(const CommandLine& line);
GroupRunResult run_groups_share_command(const CommandLine& line);
GroupRunResult run_groups_delete_command(const CommandLine& line);
GroupRunResult run_groups_restore_command(const CommandLine& line);
GroupRunResult run_groups_resolve_command(const CommandLine& line);
GroupRunResult run_groups_discard_command(const CommandLine& line);
GroupRunResult run_groups_move_command(const CommandLine& line);
GroupRunResult run_groups_copy_command(const CommandLine& line);
GroupRunResult run_groups_history_command(const CommandLine& line);
GroupRunResult run_groups_history_remove_command(const CommandLine& line);
GroupRunResult run_groups_conflicts_command(const CommandLine& line);
GroupRunResult run_groups_compare_command(const CommandLine& line);
GroupRunResult run_groups_list_command(const CommandLine& line);

// ---- groups list ---------------------------------------------------------------------------

GroupRunResult run_groups_list(HostClient& client);

}  // namespace kestrom::cli
