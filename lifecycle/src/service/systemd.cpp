// The systemd user unit: the profile's host as `kestrom serve ... --supervised`, restarted by
// systemd after every exit but status 7, managed with `systemctl --user`.
#include <fmt/format.h>

#include <array>

#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/service_backends.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "service/texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = service_texts;
using core::LibraryError;

constexpr std::uint64_t kUnitReadLimit = 1 << 20;
constexpr std::string_view kShowProperties =
    "--property=LoadState,ActiveState,SubState,MainPID,UnitFileState";

// The unit, one entry a line; each line ends with CR LF in the file.
constexpr std::array<std::string_view, 20> kUnitLines = {
    "# Written by `kestrom service install`; remove it with `kestrom service uninstall`.",
    "[Unit]",
    "Description=kestrom background host (profile @PROFILE@)",
    "Documentation=@DOCS@",
    "",
    "[Service]",
    "Type=simple",
    "ExecStart=@EXEC@",
    "# Always restart: a clean exit the user did not ask for (the host exits 0 after switching",
    "# credential vault) comes back on the new vault, and 5 (another host holds this profile's",
    "# lease, e.g. a temporary one) is retried so the service takes over when it exits.",
    "# `systemctl --user stop` (kestrom service stop) never restarts. 7 (incompatible state)",
    "# cannot be fixed by restarting; `kestrom doctor` explains it.",
    "Restart=always",
    "RestartSec=10",
    "RestartPreventExitStatus=7",
    "NoNewPrivileges=yes",
    "",
    "[Install]",
    "WantedBy=default.target",
};

Result<ProgramOutput, LibraryError> systemctl_run(CommandRunner& runner,
                                                  std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "--user");
  auto output = runner.run("systemctl", arguments);
  if (!output) return unexpected(command_run_error("systemctl", output.error()));
  return std::move(*output);
}

Result<void, LibraryError> systemctl_user_verb(CommandRunner& runner, std::string_view command,
                                               std::vector<std::string> arguments) {
  KESTROM_TRY_ASSIGN(const ProgramOutput output, systemctl_run(runner, std::move(arguments)));
  if (output.code != 0) return unexpected(command_failed_error(command, output));
  return {};
}

Result<void, LibraryError> systemd_available_check(CommandRunner& runner) {
  KESTROM_TRY_ASSIGN(const ProgramOutput output, systemctl_run(runner, {"show-environment"}));
  if (output.code != 0) {
    return unexpected(
        LibraryError::unsupported(fmt::format(fmt::runtime(texts::kSystemdUnavailable),
                                              fmt::arg("failure", command_output_error(output)))));
  }
  return {};
}

// The value of the first line "name=..." of `systemctl show` output; empty when there is none.
std::string show_property(std::string_view output, std::string_view name) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return std::string(line.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return {};
}

std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<void, LibraryError> unit_paths_check(const LifecycleProfile& profile) {
  KESTROM_TRY(definition_path_check("executable", profile.executable));
  // systemd refuses to run a program whose path holds a quote or a backslash, however the word
  // is quoted, so such a unit would be written and enabled only to fail at every start.
  if (profile.executable.find_first_of("\"'\\") != std::string::npos) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kExecutableUnrunnableBySystemd),
                    fmt::arg("path", contracts::utf8_lossy(profile.executable)))));
  }
  if (profile.profile_folder)
    KESTROM_TRY(definition_path_check("profile folder", *profile.profile_folder));
  return {};
}

}  // namespace

std::string systemd_unit_path(const LifecycleEnv& env, const LifecycleProfile& profile) {
  return config_folder_for(env) + "/systemd/user/" + service_unit_name(profile, LifecycleOs::Linux);
}

namespace {

enum class DollarSigns : std::uint8_t { Doubled, Kept };

std::string exec_word_quote(std::string_view word, DollarSigns dollars) {
  std::string quoted = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += dollars == DollarSigns::Doubled ? "$$" : "$";
        break;
      default:
        quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

std::string systemd_exec_quote(std::string_view argument) {
  return exec_word_quote(argument, DollarSigns::Doubled);
}

std::string systemd_executable_quote(std::string_view executable) {
  return exec_word_quote(executable, DollarSigns::Kept);
}

std::string systemd_unit_render(const LifecycleProfile& profile) {
  std::string exec_line = systemd_executable_quote(contracts::utf8_lossy(profile.executable));
  for (const auto& a : service_host_arguments_supervised(profile)) {
    exec_line.push_back(' ');
    exec_line += systemd_exec_quote(a);
  }
  // Line by line, so a value never passes through a later placeholder's replacement.
  std::string unit;
  for (std::string_view line : kUnitLines) {
    std::string filled(line);
    filled = text_replace_all(std::move(filled), "@PROFILE@", profile.name);
    if (line == "Documentation=@DOCS@")
      filled = "Documentation=" + std::string(product::kCliGuideUrl);
    if (line == "ExecStart=@EXEC@") filled = "ExecStart=" + exec_line;
    unit += filled;
    unit += "\r\n";
  }
  return unit;
}

std::optional<std::string> systemd_unit_executable(std::string_view unit_text) {
  std::string_view rest;
  bool found = false;
  while (!unit_text.empty()) {
    const std::size_t end = unit_text.find('\n');
    std::string_view line = unit_text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("ExecStart=")) {
      rest = line.substr(std::string_view("ExecStart=").size());
      found = true;
      break;
    }
    if (end == std::string_view::npos) break;
    unit_text.remove_prefix(end + 1);
  }
  if (!found) return std::nullopt;
  const std::string trimmed = text_trim_white_space(rest);
  std::string word;
  if (trimmed.starts_with('"')) {
    for (std::size_t i = 1; i < trimmed.size(); ++i) {
      const char c = trimmed[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 == trimmed.size()) return std::nullopt;
        word.push_back(trimmed[++i]);
        continue;
      }
      word.push_back(c);
    }
  } else {
    const std::size_t end = trimmed.find_first_of(" \t");
    word = trimmed.substr(0, end);
    if (word.empty()) return std::nullopt;
  }
  // As systemd reads the program's word: specifiers expanded, "$" taken as it stands.
  return text_replace_all(std::move(word), "%%", "%");
}

LingerState loginctl_linger_state(CommandRunner& runner, std::string_view user_name) {
  auto output = runner.run("loginctl", {"show-user", std::string(user_name), "--property=Linger"});
  if (!output || output->code != 0) return LingerState::Unknown;
  return text_trim_white_space(output->stdout_text) == "Linger=yes" ? LingerState::On
                                                                    : LingerState::Off;
}

std::string_view SystemdBackend::name() const { return texts::kSystemdName; }

Result<ServiceStatus, LibraryError> SystemdBackend::status(const LifecycleProfile& profile) {
  ServiceStatus status;
  const std::string unit_name = service_unit_name(profile, LifecycleOs::Linux);
  status.definition = systemd_unit_path(context_.env, profile);
  auto file = platform::path_read_file_limited(status.definition, kUnitReadLimit);
  if (file && contracts::is_valid_utf8(file->bytes)) {
    status.installed = true;
    status.executable = systemd_unit_executable(file->bytes);
    status.current = file->bytes == systemd_unit_render(profile);
  }
  auto shown = systemctl_run(context_.runner, {"show", unit_name, std::string(kShowProperties)});
  if (!shown) {
    // Only a missing program has no answer at all; any other start failure reads the same way.
    status.detail = std::string(texts::kSystemctlMissing);
    return status;
  }
  if (shown->code != 0) {
    status.detail = fmt::format(fmt::runtime(texts::kSystemdManagerUnavailable),
                                fmt::arg("failure", command_output_error(*shown)));
    return status;
  }
  const std::string active = show_property(shown->stdout_text, "ActiveState");
  status.loaded = show_property(shown->stdout_text, "LoadState") == "loaded";
  status.running = active == "active" || active == "reloading" || active == "activating";
  if (auto pid = decimal_u32(show_property(shown->stdout_text, "MainPID")); pid && *pid > 0) {
    status.pid = pid;
  }
  const std::string file_state = show_property(shown->stdout_text, "UnitFileState");
  if (status.installed && file_state != "enabled") {
    status.detail =
        fmt::format(fmt::runtime(texts::kSystemdNotEnabled), fmt::arg("state", file_state));
  }
  if (active == "failed") {
    status.detail =
        fmt::format(fmt::runtime(texts::kSystemdLastRunFailed), fmt::arg("unit", unit_name));
  }
  return status;
}

Result<bool, LibraryError> SystemdBackend::install(const LifecycleProfile& profile) {
  KESTROM_TRY(unit_paths_check(profile));
  KESTROM_TRY(systemd_available_check(context_.runner));
  const std::string unit_name = service_unit_name(profile, LifecycleOs::Linux);
  KESTROM_TRY_ASSIGN(const bool written,
                     write_file_if_changed(systemd_unit_path(context_.env, profile),
                                           systemd_unit_render(profile)));
  KESTROM_TRY(
      systemctl_user_verb(context_.runner, "systemctl --user daemon-reload", {"daemon-reload"}));
  KESTROM_TRY_ASSIGN(const ProgramOutput enabled,
                     systemctl_run(context_.runner, {"is-enabled", unit_name}));
  if (text_trim_white_space(enabled.stdout_text) == "enabled") return written;
  KESTROM_TRY(
      systemctl_user_verb(context_.runner, "systemctl --user enable", {"enable", unit_name}));
  return true;
}

Result<void, LibraryError> SystemdBackend::start(const LifecycleProfile& profile,
                                                 const ServiceStatus&) {
  KESTROM_TRY(systemd_available_check(context_.runner));
  return systemctl_user_verb(context_.runner, "systemctl --user start",
                             {"start", service_unit_name(profile, LifecycleOs::Linux)});
}

Result<void, LibraryError> SystemdBackend::stop(const LifecycleProfile& profile,
                                                const ServiceStatus&) {
  return systemctl_user_verb(context_.runner, "systemctl --user stop",
                             {"stop", service_unit_name(profile, LifecycleOs::Linux)});
}

Result<bool, LibraryError> SystemdBackend::uninstall(const LifecycleProfile& profile) {
  const std::string path = systemd_unit_path(context_.env, profile);
  auto details = platform::path_entry_details(path);
  if (!details || !*details) return false;
  const std::string unit_name = service_unit_name(profile, LifecycleOs::Linux);
  // Best effort around the removal: only the file's removal decides the outcome.
  (void)systemctl_run(context_.runner, {"disable", unit_name});
  KESTROM_TRY_ASSIGN(const bool removed, remove_file_if_exists(path));
  (void)systemctl_run(context_.runner, {"daemon-reload"});
  (void)systemctl_run(context_.runner, {"reset-failed", unit_name});
  return removed;
}

}  // namespace kestrom::lifecycle
