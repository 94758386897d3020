// The three service backends and the pure renderings and parsers behind them. Only the systemd
// backend runs on this build's platform; the other two are the same code driven through the
// command runner, so they are exercised against recording runners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/service.hpp"

namespace kestrom::lifecycle {

// ---- systemd user unit -----------------------------------------------------------------------

class SystemdBackend final : public ServiceBackend {
 public:
  explicit SystemdBackend(const LifecycleContext& context) : context_(context) {}
  std::string_view name() const override;
  Result<ServiceStatus, core::LibraryError> status(const LifecycleProfile& profile) override;
  Result<bool, core::LibraryError> install(const LifecycleProfile& profile) override;
  Result<void, core::LibraryError> start(const LifecycleProfile& profile,
                                         const ServiceStatus& before) override;
  Result<void, core::LibraryError> stop(const LifecycleProfile& profile,
                                        const ServiceStatus& before) override;
  Result<bool, core::LibraryError> uninstall(const LifecycleProfile& profile) override;

 private:
  const LifecycleContext& context_;
};

std::string systemd_unit_path(const LifecycleEnv& env, const LifecycleProfile& profile);
// The 20-line CRLF unit.
std::string systemd_unit_render(const LifecycleProfile& profile);
// One ExecStart argument after the program, quoted so that systemd reads it back unchanged.
std::string systemd_exec_quote(std::string_view argument);
// The program's word of ExecStart: as an argument, but with "$" kept single, since systemd
// expands variables only in the words after it.
std::string systemd_executable_quote(std::string_view executable);
// The first word of the first ExecStart line, quoting undone; none when there is none.
std::optional<std::string> systemd_unit_executable(std::string_view unit_text);

enum class LingerState : std::uint8_t { On, Off, Unknown };
// `loginctl show-user {user} --property=Linger`: whether the user's manager outlives the login.
LingerState loginctl_linger_state(CommandRunner& runner, std::string_view user_name);

// ---- launchd agent ---------------------------------------------------------------------------

class LaunchdBackend final : public ServiceBackend {
 public:
  explicit LaunchdBackend(const LifecycleContext& context) : context_(context) {}
  std::string_view name() const override;
  Result<ServiceStatus, core::LibraryError> status(const LifecycleProfile& profile) override;
  Result<bool, core::LibraryError> install(const LifecycleProfile& profile) override;
  Result<void, core::LibraryError> start(const LifecycleProfile& profile,
                                         const ServiceStatus& before) override;
  Result<void, core::LibraryError> stop(const LifecycleProfile& profile,
                                        const ServiceStatus& before) override;
  Result<bool, core::LibraryError> uninstall(const LifecycleProfile& profile) override;

 private:
  const LifecycleContext& context_;
};

std::string launchd_plist_path(const LifecycleEnv& env, const LifecycleProfile& profile);
std::string launchd_log_path(const LifecycleEnv& env, const LifecycleProfile& profile);
// The 33-line CRLF plist; every placeholder is filled in one pass over the template.
std::string launchd_plist_render(const LifecycleEnv& env, const LifecycleProfile& profile);
// "gui/<uid>" from `id -u`.
Result<std::string, core::LibraryError> launchd_gui_domain(CommandRunner& runner);
// & < > and " as entities; the apostrophe stays.
std::string xml_escape(std::string_view text);
// The first ProgramArguments string of a plist, entities undone.
std::optional<std::string> launchd_plist_executable(std::string_view plist_text);

// ---- Windows sign-in entry (Run key) ---------------------------------------------------------

class RunKeyBackend final : public ServiceBackend {
 public:
  explicit RunKeyBackend(const LifecycleContext& context) : context_(context) {}
  std::string_view name() const override;
  Result<ServiceStatus, core::LibraryError> status(const LifecycleProfile& profile) override;
  Result<bool, core::LibraryError> install(const LifecycleProfile& profile) override;
  Result<void, core::LibraryError> start(const LifecycleProfile& profile,
                                         const ServiceStatus& before) override;
  Result<void, core::LibraryError> stop(const LifecycleProfile& profile,
                                        const ServiceStatus& before) override;
  Result<bool, core::LibraryError> uninstall(const LifecycleProfile& profile) override;

  // The ids of this profile's host processes that a Run value of this executable started.
  Result<std::vector<std::uint32_t>, core::LibraryError> host_processes(
      const LifecycleProfile& profile);

 private:
  const LifecycleContext& context_;
};

// SystemRoot (else C:\Windows), System32, conhost.exe.
std::string hidden_console_command(const LifecycleEnv& env);
// The Run value's data: the console host, --headless, the executable, the supervised arguments.
std::string run_key_command_line(const LifecycleEnv& env, const LifecycleProfile& profile);
// The quoting that the Windows command-line parser undoes.
std::string quote_command_line_argument(std::string_view argument);
// The Windows command-line parser: a command line back into its arguments.
std::vector<std::string> split_command_line(std::string_view line);
// Paths compared without regard to case, slash kind, trailing separators or a \\?\ prefix.
bool same_path_text(std::string_view a, std::string_view b);
// The REG_SZ data of the value in `reg query` output; none when there is no such line.
std::optional<std::string> reg_query_value_data(std::string_view output,
                                                std::string_view value_name);
// The PowerShell query that lists the processes of the executable's file name; none when the
// name cannot be embedded in it safely.
std::optional<std::string> run_key_process_query(std::string_view executable_file_name);
// One line of the query's output: the id when it is a host of this profile under the console host
// of this executable, else none. `own_pid` is never matched.
std::optional<std::uint32_t> host_process_line_match(std::string_view line,
                                                     const LifecycleProfile& profile,
                                                     std::uint32_t own_pid);
// Waits until the Run-key backend finds no host process of the profile (true) or the context's
// timeout passes (false); a failed search counts as processes still there.
bool host_processes_gone_wait(const LifecycleContext& context, RunKeyBackend& backend,
                              const LifecycleProfile& profile);

}  // namespace kestrom::lifecycle
