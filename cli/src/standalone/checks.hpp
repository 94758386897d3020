// The checks that need neither a host nor a state folder, and the refusals of the standalone
// commands that come before anything is opened.
#pragma once

#include <optional>

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

// `validate <bundle-dir>`: the folder read as a bundle, its size and its bundle hash.
Result<CommandOutput, core::LibraryError> run_validate(const CommandLine& line);

// `doctor <path>`: whether the folder can serve as a library root; a refused location is a
// result, not a failure.
Result<CommandOutput, core::LibraryError> run_doctor_path(const CommandLine& line);

// A failed bundle read: an operation on a path that failed is the person's input; everything
// else is worded as the library reports platform failures.
core::LibraryError library_error_from_bundle_read(const platform::PlatformError& error);

// The option and word checks of a standalone command, made before its state folder is touched:
// an error, or none when the command may go on.
std::optional<core::LibraryError> standalone_arguments_refusal(const CommandLine& line);

}  // namespace kestrom::cli
