// The listing of the conflicts of every synced skill that may have some (or of one skill).
#pragma once

#include <optional>
#include <string>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// Never fails: a skill whose conflicts cannot be read is listed under `unread`.
CommandOutput list_sync_conflicts(HostClient& client, const contracts::json::Value& snapshot,
                                  const std::optional<std::string>& filter);

// `sync conflicts` with --json or without a terminal: one snapshot, then every candidate.
Result<CommandOutput, core::LibraryError> run_sync_conflicts_list(HostClient& client);

}  // namespace kestrom::cli
