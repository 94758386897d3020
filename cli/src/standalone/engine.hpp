// The engine of a standalone command: opened in this process from --state <dir>, with the
// library folders it may touch claimed for as long as the command runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/host/profile.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

struct ClaimedEngine {
  core::EngineState engine;
  host::FolderClaim claim;
};

Result<core::EngineState, core::LibraryError> open_standalone_engine(const CommandLine& line);
// The engine, and a claim on every recorded root and on each given folder that exists.
Result<ClaimedEngine, core::LibraryError> open_claimed_standalone_engine(
    const CommandLine& line, const std::vector<std::string>& folders);

// `roots list` and `library scan <root>`.
Result<CommandOutput, core::LibraryError> run_roots_list(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_scan(const CommandLine& line);
// `recover` and `status --state <dir>`.
Result<CommandOutput, core::LibraryError> run_recover(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_standalone_status(const CommandLine& line);

}  // namespace kestrom::cli
