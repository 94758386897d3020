// The host-connected library commands: list, show, the switches and materialize, and the
// duplicates report. Each reads the host's replies by key and changes nothing itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "everyday/library_view.hpp"
#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

struct HostClient;

enum class SwitchTo : std::uint8_t { On, Off };

// What a listing's output holds: the table a terminal prints, or only the value `--json` prints.
enum class ListingOutput : std::uint8_t { TableAndValue, ValueOnly };

Result<CommandOutput, core::LibraryError> run_library_list(HostClient& client,
                                                           const std::optional<std::string>& agent,
                                                           SyncedFilter synced,
                                                           ListingOutput output);
Result<CommandOutput, core::LibraryError> run_library_show(HostClient& client,
                                                           std::string_view name);
Result<CommandOutput, core::LibraryError> run_library_activation(HostClient& client,
                                                                 std::string_view name,
                                                                 SwitchTo active);
Result<CommandOutput, core::LibraryError> run_library_agent_toggle(HostClient& client,
                                                                   std::string_view agent,
                                                                   std::string_view name,
                                                                   SwitchTo enabled);
Result<CommandOutput, core::LibraryError> run_library_agent_toggle_all(HostClient& client,
                                                                       std::string_view agent,
                                                                       SwitchTo enabled);
Result<CommandOutput, core::LibraryError> run_library_materialize(
    HostClient& client, const std::optional<std::string>& name);
Result<CommandOutput, core::LibraryError> run_library_duplicates(HostClient& client);

// The list's pure parts, for the duplicates report and tests.
std::vector<std::string> synced_duplicate_names(const contracts::json::Value& reply);
std::optional<std::string> synced_duplicate_hint(const std::vector<std::string>& names);
CommandOutput report_library_duplicates(const contracts::json::Value& reply,
                                        const contracts::json::Value& snapshot,
                                        const contracts::json::Value& follows);
// The lines naming the plugins' copies among `skills` of `skill` (by name): only a plugin's copy
// is named.
std::vector<std::string> duplicate_copies_lines(const contracts::json::Value& skill,
                                                const contracts::json::Value::Array& skills);
// The skills a plugin manages, the only ones duplicate_copies_lines can name: looked through for
// each of many chosen skills instead of the whole library.
contracts::json::Value::Array plugin_managed_skills(const contracts::json::Value::Array& skills);

}  // namespace kestrom::cli
