// `kestrom sync export <dir> [--git]`: the host writes a copy of the synced library with its
// history into a folder; this command names the folder and summarises the reply.
#pragma once

#include <string>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

// Whether the export also writes a git repository.
enum class ExportGitFlag { Without, With };

// "Saved {n} skill(s) and {m} earlier version(s) to {dir}.", each note, and with a commit count
// "It's a Git repository with {c} commit(s). Push it anywhere with git.".
std::string sync_export_text(const contracts::json::Value& reply, const std::string& dir);

// Sends sync.export for the folder (made absolute against the current folder) and summarises.
Result<CommandOutput, core::LibraryError> run_sync_export(HostClient& client,
                                                          const std::string& folder,
                                                          ExportGitFlag git);

Result<CommandOutput, core::LibraryError> run_sync_export_command(const CommandLine& line);

}  // namespace kestrom::cli
