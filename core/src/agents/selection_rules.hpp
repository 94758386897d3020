// Small selection rules over agent records, stored link records and queued operations: which
// agents to ask, which entries to keep. Each is one pass over what the caller passes in and
// never fails: malformed parts are skipped.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"

namespace kestrom::core {

class AgentDescriptor;

// The ids of the agents that take per-skill choices, in table order.
std::vector<std::string> agent_ids_collect(std::span<const AgentDescriptor* const> table);

// (product name, skills folder) of every agent that has a skills folder, in table order.
std::vector<std::pair<std::string, std::filesystem::path>> agent_folder_rows(
    std::span<const AgentDescriptor* const> table, const std::filesystem::path& home);

// Per member of Claude's installed plugins object, in key order: the string "installPath" of
// each element of its array value (a member that is not an array gives an empty list).
std::map<std::string, std::vector<std::string>> installed_plugin_paths(
    const contracts::json::Value& plugins);

// The third names (versions) of the plugin cache folders of the agent, cache group and plugin,
// in byte order; folders outside a plugin cache, or without a third name, give none.
std::set<std::string> plugin_cache_versions(std::span<const std::filesystem::path> folders,
                                            std::string_view agent, std::string_view cache_group,
                                            std::string_view plugin);

// Pi's plain skill folders: every setting entry but those beginning with "!", "+" or "-" (an
// empty entry counts), trimmed and resolved ("~" and "~/..." under home, relative ones under
// `base`), then normalised lexically; in list order.
std::vector<std::filesystem::path> pi_plain_setting_paths(std::span<const std::string> entries,
                                                          const std::filesystem::path& base,
                                                          const std::filesystem::path& home);

// Two paths are one when their components are equal one by one, '/' and '\' both separating.
bool path_equal_either_separator(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the link records whose link path is `path`; the others keep their order.
void personal_links_drop(std::vector<contracts::AgentLink>& links,
                         const std::filesystem::path& path);

// Removes the certain queued restores of the skill blocked by "revision_removed", appending
// their keys to `released` in order.
void removed_restores_drop(std::vector<contracts::PendingOperation>& queue,
                           std::string_view skill_id, std::vector<std::string>& released);

// The string "reviewId" of every stored operation of kind exactly "publish" whose body reads.
std::set<std::string> publish_review_ids(std::span<const contracts::HostedOperation> operations);

}  // namespace kestrom::core
