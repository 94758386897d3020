// The standalone library and roots commands: each opens the engine from --state <dir> (claiming
// the folders it may touch, except `roots list`), makes one call of the library area and shows
// its answer.
#pragma once

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

// `library scan <root>`, `library adopt <root> <folder>`, `library rebind <skill-id>`,
// `library set-executable <root> <folder> <path> on|off`, `library export <root> <folder> --to`.
Result<CommandOutput, core::LibraryError> run_library_scan(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_adopt(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_rebind(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_set_executable(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_library_export(const CommandLine& line);

// `roots list` and `roots rebind <root-id> --path <dir> [--accept-replacement]`.
Result<CommandOutput, core::LibraryError> run_roots_list(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_roots_rebind(const CommandLine& line);

}  // namespace kestrom::cli
