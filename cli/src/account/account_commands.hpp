// The runners of the account commands: `auth ...` and `github token ...`.
#pragma once

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

using AccountRunResult = Result<CommandOutput, core::LibraryError>;

// Refuses --json. On a terminal it prints the sign-in's text itself and returns the output with
// that text empty, so a caller must not take empty text for a failure.
AccountRunResult run_auth_login_command(const CommandLine& line);
AccountRunResult run_auth_upgrade_command(const CommandLine& line);
AccountRunResult run_auth_status_command(const CommandLine& line);
AccountRunResult run_auth_unlock_command(const CommandLine& line);
AccountRunResult run_auth_logout_command(const CommandLine& line);
AccountRunResult run_auth_vault_platform_command(const CommandLine& line);
AccountRunResult run_auth_vault_passphrase_command(const CommandLine& line);
// Refuses --json and reads a typed confirmation, so it cannot run unattended without an answer on
// its input.
AccountRunResult run_auth_vault_reset_command(const CommandLine& line);
AccountRunResult run_github_token_status_command(const CommandLine& line);
// Takes the token from standard input, not from the command line.
AccountRunResult run_github_token_set_command(const CommandLine& line);
AccountRunResult run_github_token_clear_command(const CommandLine& line);

}  // namespace kestrom::cli
