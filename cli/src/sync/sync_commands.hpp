// The runners of `status` and the personal `sync` commands, one per row of the command table.
// Each makes its refusals that need no reply before it connects, then sends its request.
#pragma once

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

using SyncRunResult = Result<CommandOutput, core::LibraryError>;

SyncRunResult run_status_of_host_command(const CommandLine& line);
SyncRunResult run_sync_status_command(const CommandLine& line);
SyncRunResult run_sync_once_command(const CommandLine& line);
SyncRunResult run_sync_pause_command(const CommandLine& line);
SyncRunResult run_sync_resume_command(const CommandLine& line);
SyncRunResult run_sync_stop_command(const CommandLine& line);
SyncRunResult run_sync_start_command(const CommandLine& line);
SyncRunResult run_sync_rename_command(const CommandLine& line);
SyncRunResult run_sync_delete_command(const CommandLine& line);
SyncRunResult run_sync_retain_command(const CommandLine& line);
SyncRunResult run_sync_reconcile_command(const CommandLine& line);
SyncRunResult run_sync_approve_location_command(const CommandLine& line);
SyncRunResult run_sync_resolve_command(const CommandLine& line);
SyncRunResult run_sync_restore_command(const CommandLine& line);
SyncRunResult run_sync_discard_command(const CommandLine& line);
SyncRunResult run_sync_send_command(const CommandLine& line);
SyncRunResult run_sync_recover_device_command(const CommandLine& line);
SyncRunResult run_sync_install_command(const CommandLine& line);
SyncRunResult run_sync_keep_both_command(const CommandLine& line);
SyncRunResult run_sync_enroll_command(const CommandLine& line);
SyncRunResult run_sync_history_command(const CommandLine& line);
SyncRunResult run_sync_history_remove_command(const CommandLine& line);
SyncRunResult run_sync_conflicts_command(const CommandLine& line);
SyncRunResult run_sync_compare_command(const CommandLine& line);

// One line per changed file of a compare reply, or "No differences.".
std::string render_file_changes(const contracts::json::Value& reply);

}  // namespace kestrom::cli
