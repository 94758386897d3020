// The engine of a standalone command: opened in this process from --state <dir>, after the
// runtime check of that folder, with the library folders it may touch claimed for as long as the
// command runs.
#pragma once

#include <optional>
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

// A refusal of the runtime check as the command line reports it: Busy when another process holds
// the folder's configuration lock, Internal when the check itself could not run (this program or
// the recorded formats could not be read or written), IncompatibleState otherwise.
core::LibraryError library_error_from_runtime_refusal(const host::RuntimeRefusal& refusal);

// Requires --state and a folder that may serve as a state folder (a link, a file, a foreign
// folder are refused before anything is written); an absent folder is created. Holds the folder's
// configuration lock from the runtime check until the engine is open.
Result<core::EngineState, core::LibraryError> open_standalone_engine(const CommandLine& line);
// The same for a command that only reads: where no folder stands at --state nothing is created,
// and the answer is none.
Result<std::optional<core::EngineState>, core::LibraryError> open_standalone_engine_if_present(
    const CommandLine& line);
// The engine, and a claim on every recorded root and on each given folder that exists.
Result<ClaimedEngine, core::LibraryError> open_claimed_standalone_engine(
    const CommandLine& line, const std::vector<std::string>& folders);
// As open_claimed_standalone_engine, for a command with nothing to do where no state exists: an
// absent --state folder is not created, and the answer is none.
Result<std::optional<ClaimedEngine>, core::LibraryError> open_claimed_standalone_engine_if_present(
    const CommandLine& line);

// A --state folder that was not there before the command: its absolute path and the first folder
// of that path that was missing (the folder itself, or an ancestor made with it).
struct NewStateFolder {
  std::string folder;
  std::string made_from;
};
// Looks before the command runs; none when --state is not given or something stands there.
std::optional<NewStateFolder> new_state_folder_note(const CommandLine& line);
// After a failed command: takes away the folder it made, with the ancestors made for it, while
// they hold nothing that a later command needs. The command's own failure is what is reported;
// one of this cleanup is not.
void new_state_folder_remove_if_unused(const std::optional<NewStateFolder>& made);

// The text of a read-only command on a --state folder that does not exist.
std::string no_state_text(const CommandLine& line);

}  // namespace kestrom::cli
