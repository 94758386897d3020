// The standalone install commands: review a bundle folder for a destination, apply exactly that
// review, settle interrupted installs, and list the install operations of a state folder.
#pragma once

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

// `install review <bundle-dir> --into <dir> [--name <folder>] [--export]`.
Result<CommandOutput, core::LibraryError> run_install_review(const CommandLine& line);
// `install apply <review-id>`.
Result<CommandOutput, core::LibraryError> run_install_apply(const CommandLine& line);
// `recover`: the report goes to standard error and the command fails with RecoveryRequired when
// operations are left for a person.
Result<CommandOutput, core::LibraryError> run_recover(const CommandLine& line);
// `status --state <dir>`.
Result<CommandOutput, core::LibraryError> run_standalone_status(const CommandLine& line);

}  // namespace kestrom::cli
