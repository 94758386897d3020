// `kestrom runtime …`: which engine serves a profile, and the shared pieces of the commands that
// pin or switch it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "front/command_output.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/profile.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

Result<CommandOutput, core::LibraryError> run_runtime_identity(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_runtime_status(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_runtime_inspect(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_runtime_select(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_runtime_switch(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_runtime_return(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_runtime_ensure(const CommandLine& line);

// What `runtime ensure` is asked: --use-installed, and the state the person (or the offer) saw.
struct EnsureAsk {
  bool use_installed = false;
  std::optional<std::uint64_t> expect_generation;
  std::optional<std::string> expect_runtime;
};
// Brings the profile onto this installed release through a checked handover, or says why
// nothing changes.
Result<CommandOutput, core::LibraryError> runtime_ensure_run(const HostOptions& options,
                                                             const EnsureAsk& ask);
// The first decision of `runtime ensure`, before any host is reached.
enum class EnsureStart {
  InstallThis,              // hand over to this executable's installed copy
  AskHostWithoutSelection,  // the running host (or none) decides, ensure_unselected_decide
  Pinned,                   // a pin stays until --use-installed
  AskHostFollowing,         // this release is selected: confirm that its host serves it
  SelectedCurrent,          // the selected engine is this release or a newer one
};
EnsureStart ensure_start_decide(const std::optional<host::RuntimeSelection>& selection,
                                const contracts::json::Value& identity, const EnsureAsk& ask);
// Without a selection: what the running host's engine, or its absence, and the profile's
// configuration decide.
enum class EnsureUnselected {
  InstallThis,
  RunningCurrent,
  StartsWhenNeeded,
  ConnectThenInstall,  // profile.json is written with the given or built-in issuer first
  NotConnected,
};
struct UnselectedFacts {
  // A running host's welcome "engine" (null when it names none); none without a host.
  std::optional<contracts::json::Value> host_engine;
  bool profile_recorded = false;  // profile.json exists
  bool issuer_given = false;
  bool builtin_issuer = false;
};
EnsureUnselected ensure_unselected_decide(const contracts::json::Value& identity,
                                          const UnselectedFacts& facts);
// The profile's built-in hosted service: "default" and "staging" have one, other names none.
std::optional<std::string_view> builtin_issuer_for_profile(std::string_view name);

// Made by `serve` before its host starts: a profile that follows installed releases moves onto
// this executable when it is a newer release than the selected engine.
Result<void, core::LibraryError> serve_check_engine_selection(
    const HostOptions& options, const host::ProfileLocation& location);

// The profile's running host, handshaken, without starting one.
struct ReachedHost {
  host::PipeConnection connection;
  contracts::json::Value answer;  // {"welcome": {...}}
};
Result<std::optional<ReachedHost>, core::LibraryError> profile_host_reach(
    const host::ProfileContext& context, const host::ProfileLocation& location);
// What a handshake answer says of the host: its engine, or the legacy form of an older host.
contracts::json::Value running_host_json(const contracts::json::Value& answer);

// "kestrom engine 0.2.36 (stable 0123456789ab) sha256:0123456789ab", without a line end.
std::string engine_identity_text(const contracts::json::Value& identity);
// Major, minor and patch of a clean release build; none for a development or modified build.
std::optional<std::array<std::uint64_t, 3>> build_release_version(
    const contracts::json::Value& identity);
// Whether build `a` is a newer release than build `b`.
bool build_is_newer(const contracts::json::Value& a, const contracts::json::Value& b);
// Whether a connecting command should ask to move a pinned profile to this installed release:
// the selected engine's version text when this build is a clean release newer than the selected
// one and a person can answer; none otherwise.
enum class PersonCanAnswer { No, Yes };
std::optional<std::string> engine_update_offer_version(const contracts::json::Value& this_build,
                                                       const contracts::json::Value& selected_build,
                                                       PersonCanAnswer person);
// A person can answer when no argument of this process is "--json" and both standard input and
// standard output are terminals.
PersonCanAnswer person_can_answer_now();
// Asks that question before a command connects to a pinned profile's host; an answer other than
// yes ends the command. Following the installed release (the yes, and profiles without a pin)
// is the ensure command's, which this waits for.
Result<void, core::LibraryError> offer_engine_update(const HostOptions& options,
                                                     PersonCanAnswer person);
std::string compatibility_report_text(const contracts::json::Value& identity,
                                      const contracts::json::Value& report);

}  // namespace kestrom::cli
