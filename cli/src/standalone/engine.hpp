// The engine of a standalone command: opened in this process from --state <dir>, after the
// runtime check of that folder, with the library folders it may touch claimed for as long as the
// command runs.
#pragma once

#include <string>
#include <vector>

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

// A refusal of the runtime check as the command line reports it: Busy when the check could not
// run (the configuration lock is held, the formats could not be recorded), IncompatibleState
// otherwise.
core::LibraryError library_error_from_runtime_refusal(const host::RuntimeRefusal& refusal);

// Requires --state; holds the folder's configuration lock from the runtime check until the
// engine is open.
Result<core::EngineState, core::LibraryError> open_standalone_engine(const CommandLine& line);
// The engine, and a claim on every recorded root and on each given folder that exists.
Result<ClaimedEngine, core::LibraryError> open_claimed_standalone_engine(
    const CommandLine& line, const std::vector<std::string>& folders);

}  // namespace kestrom::cli
