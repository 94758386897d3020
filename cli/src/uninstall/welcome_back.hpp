// Self uninstall and what comes after it: the uninstall that signs the device out and moves the
// active skills back before the program's machinery is removed, keeping the local setup (the
// marker `installation.uninstalled` then welcomes the person back) or clearing it; and the
// welcome-back offer of a later guided setup.
#pragma once

#include <cstdint>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"
#include "reset/fresh_review.hpp"

namespace kestrom::cli {

enum class WelcomeBackRun : std::uint8_t { No, Yes };

Result<CommandOutput, core::LibraryError> run_self_uninstall(const CommandLine& line,
                                                             WelcomeBackRun welcome_back);

// Stop: nothing changed, with its text. Proceed: what the sign-out gave.
struct UninstallReviewOutcome {
  bool proceed = false;
  std::string stop_text;
  bool signed_in = false;
  contracts::json::Value sign_out;
  contracts::json::Value backup;
  contracts::json::Value set_aside;
};
Result<UninstallReviewOutcome, core::LibraryError> uninstall_review_and_sign_out(
    const CommandLine& line, HostClient& client, bool& fresh_start, WelcomeBackRun welcome_back,
    AppliedChoices& choices);

Result<void, core::LibraryError> uninstalled_marker_write(const CommandLine& line);
Result<void, core::LibraryError> uninstalled_marker_clear(const CommandLine& line);

enum class WelcomeBack : std::uint8_t { None, Continued, FreshStartDone, Deferred };
Result<WelcomeBack, core::LibraryError> offer_welcome_back(const CommandLine& line);

}  // namespace kestrom::cli
