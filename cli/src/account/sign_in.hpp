// One sign-in (or permission upgrade) of the profile's host from a terminal: begin, show where to
// approve, wait in two-second slices so that Ctrl-C can cancel the attempt at the host, and word
// the outcome. Progress goes to standard error; the outcome is the command's text.
#pragma once

#include <optional>
#include <string>

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/lifecycle/runner.hpp"

namespace kestrom::cli {

struct HostClient;

enum class ApprovalMode : std::uint8_t { Browser, DeviceCode };
enum class BrowserOpening : std::uint8_t { Open, DoNotOpen };

struct SignInRequest {
  ApprovalMode mode = ApprovalMode::Browser;
  BrowserOpening browser = BrowserOpening::Open;
  std::string device_name;
  bool publishing = false;
  // "publishing" or "groupEditing" for an upgrade; none for a sign-in.
  std::optional<std::string> upgrade_scope;
  // Whether the next steps of an interactive `auth login` follow (they then name the recovery).
  bool next_steps_follow = false;
};

// True once the person pressed Ctrl-C (or the process was asked to stop) during a sign-in.
bool sign_in_stop_requested();

// The person's stop handler is in place only while the wait runs: afterwards Ctrl-C ends the
// process again, as everywhere else.
Result<CommandOutput, core::LibraryError> run_sign_in(HostClient& client,
                                                      const SignInRequest& request,
                                                      lifecycle::CommandRunner& runner);

}  // namespace kestrom::cli
