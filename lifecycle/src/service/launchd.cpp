// The launchd agent: a per-user plist that runs `kestrom service supervise serve ...`, loaded into
// the user's graphical login domain with launchctl; launchd restarts only unsuccessful exits.
#include <fmt/format.h>

#include <array>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/service_backends.hpp"
#include "kestrom/lifecycle/supervisor.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "service/texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = service_texts;
using core::LibraryError;

constexpr std::uint64_t kPlistReadLimit = 1 << 20;

// The agent, one entry a line; each line ends with CR LF in the file. "@ARGUMENTS@" is replaced
// by argument lines that end with a line feed of their own, so the tab and "</array>" follow them.
constexpr std::array<std::string_view, 33> kPlistLines = {
    R"(<?xml version="1.0" encoding="UTF-8"?>)",
    R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
    "<!-- Written by `kestrom service install`; remove it with `kestrom service uninstall`.",
    R"(     `kestrom service supervise` runs the host and turns its "incompatible state" exit (7))",
    "     into a clean exit, so KeepAlive restarts a crash or a busy lease (5) but not that. -->",
    R"(<plist version="1.0">)",
    "<dict>",
    "\t<key>Label</key>",
    "\t<string>@LABEL@</string>",
    "\t<key>ProgramArguments</key>",
    "\t<array>",
    "@ARGUMENTS@\t</array>",
    "\t<key>RunAtLoad</key>",
    "\t<true/>",
    "\t<key>KeepAlive</key>",
    "\t<dict>",
    "\t\t<key>SuccessfulExit</key>",
    "\t\t<false/>",
    "\t</dict>",
    "\t<key>ThrottleInterval</key>",
    "\t<integer>10</integer>",
    "\t<key>ExitTimeOut</key>",
    "\t<integer>30</integer>",
    "\t<key>ProcessType</key>",
    "\t<string>Background</string>",
    "\t<key>LimitLoadToSessionType</key>",
    "\t<string>Aqua</string>",
    "\t<key>StandardOutPath</key>",
    "\t<string>@LOG@</string>",
    "\t<key>StandardErrorPath</key>",
    "\t<string>@LOG@</string>",
    "</dict>",
    "</plist>",
};

struct Placeholder {
  std::string_view name;
  std::string value;
};

// Every placeholder of the template is replaced in one pass: a value that happens to hold
// "@LOG@" or "@ARGUMENTS@" (a folder may be named so) stays as it was written.
std::string placeholders_fill(std::string_view line, const std::array<Placeholder, 3>& values) {
  std::string out;
  while (!line.empty()) {
    const std::size_t at = line.find('@');
    if (at == std::string_view::npos) break;
    out.append(line.substr(0, at));
    line.remove_prefix(at);
    bool replaced = false;
    for (const auto& p : values) {
      if (line.starts_with(p.name)) {
        out += p.value;
        line.remove_prefix(p.name.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back('@');
      line.remove_prefix(1);
    }
  }
  out.append(line);
  return out;
}

std::vector<std::string> agent_arguments(const LifecycleProfile& profile) {
  std::vector<std::string> arguments = {contracts::utf8_lossy(profile.executable), "service",
                                        "supervise"};
  for (auto& a : service_host_arguments(profile)) arguments.push_back(std::move(a));
  return arguments;
}

std::optional<std::uint32_t> pid_decimal(std::string_view text) {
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

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Result<ProgramOutput, LibraryError> launchctl_run(CommandRunner& runner,
                                                  const std::vector<std::string>& arguments) {
  auto output = runner.run("launchctl", arguments);
  if (!output) return unexpected(command_run_error("launchctl", output.error()));
  return std::move(*output);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string launchd_argument_lines(const std::vector<std::string>& arguments) {
  std::string lines;
  for (const auto& a : arguments) lines += "\t\t<string>" + xml_escape(a) + "</string>\n";
  return lines;
}

std::string launchd_plist_path(const LifecycleEnv& env, const LifecycleProfile& profile) {
  return env.home + "/Library/LaunchAgents/" + service_unit_name(profile, LifecycleOs::MacOs) +
         ".plist";
}

std::string launchd_log_path(const LifecycleEnv& env, const LifecycleProfile& profile) {
  return log_folder_for(env) + "/" + service_unit_name(profile, LifecycleOs::MacOs) + ".log";
}

std::string launchd_plist_render(const LifecycleEnv& env, const LifecycleProfile& profile) {
  const std::array<Placeholder, 3> values = {
      Placeholder{"@LABEL@", xml_escape(service_unit_name(profile, LifecycleOs::MacOs))},
      Placeholder{"@ARGUMENTS@", launchd_argument_lines(agent_arguments(profile))},
      Placeholder{"@LOG@", xml_escape(contracts::utf8_lossy(launchd_log_path(env, profile)))},
  };
  std::string plist;
  for (std::string_view line : kPlistLines) {
    plist += placeholders_fill(line, values);
    plist += "\r\n";
  }
  return plist;
}

std::optional<std::string> launchd_plist_executable(std::string_view plist_text) {
  const std::size_t key = plist_text.find("<key>ProgramArguments</key>");
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t open = plist_text.find("<string>", key);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t begin = open + std::string_view("<string>").size();
  const std::size_t close = plist_text.find("</string>", begin);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(plist_text.substr(begin, close - begin));
  value = text_replace_all(std::move(value), "&lt;", "<");
  value = text_replace_all(std::move(value), "&gt;", ">");
  value = text_replace_all(std::move(value), "&quot;", "\"");
  value = text_replace_all(std::move(value), "&apos;", "'");
  return text_replace_all(std::move(value), "&amp;", "&");
}

Result<std::string, LibraryError> launchd_gui_domain(CommandRunner& runner) {
  auto output = runner.run("id", {"-u"});
  if (!output) return unexpected(command_run_error("id", output.error()));
  const std::string digits = text_trim_white_space(output->stdout_text);
  const bool numeric =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  if (output->code != 0 || !numeric) return unexpected(command_failed_error("id -u", *output));
  return "gui/" + digits;
}

std::string_view LaunchdBackend::name() const { return texts::kLaunchdName; }

Result<ServiceStatus, LibraryError> LaunchdBackend::status(const LifecycleProfile& profile) {
  ServiceStatus status;
  status.definition = launchd_plist_path(context_.env, profile);
  auto file = platform::path_read_file_limited(status.definition, kPlistReadLimit);
  if (file && contracts::is_valid_utf8(file->bytes)) {
    status.installed = true;
    status.executable = launchd_plist_executable(file->bytes);
    status.current = file->bytes == launchd_plist_render(context_.env, profile);
  }
  KESTROM_TRY_ASSIGN(const std::string domain, launchd_gui_domain(context_.runner));
  const std::string target = domain + "/" + service_unit_name(profile, LifecycleOs::MacOs);
  KESTROM_TRY_ASSIGN(const ProgramOutput printed,
                     launchctl_run(context_.runner, {"print", target}));
  if (printed.code != 0) return status;
  status.loaded = true;
  std::string_view rest = printed.stdout_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line = text_trim_white_space(rest.substr(0, end));
    if (line.size() >= 6) {
      if (line == "state = running") status.running = true;
      if (line.starts_with("pid = ")) {
        status.pid = pid_decimal(text_trim_white_space(std::string_view(line).substr(6)));
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return status;
}

Result<bool, LibraryError> LaunchdBackend::install(const LifecycleProfile& profile) {
  KESTROM_TRY(definition_path_check("executable", profile.executable));
  if (profile.profile_folder) {
    KESTROM_TRY(definition_path_check("profile folder", *profile.profile_folder));
  }
  // The log path (under the home folder) is written into the plist as well.
  KESTROM_TRY(definition_path_check("log file", launchd_log_path(context_.env, profile)));
  if (auto made = platform::path_create_dirs(log_folder_for(context_.env)); !made) {
    return unexpected(LibraryError::internal(fmt::format(
        fmt::runtime(texts::kCreateLogFolder), fmt::arg("error", made.error().message()))));
  }
  return write_file_if_changed(launchd_plist_path(context_.env, profile),
                               launchd_plist_render(context_.env, profile));
}

Result<void, LibraryError> LaunchdBackend::start(const LifecycleProfile& profile,
                                                 const ServiceStatus& before) {
  KESTROM_TRY_ASSIGN(const std::string domain, launchd_gui_domain(context_.runner));
  const std::string target = domain + "/" + service_unit_name(profile, LifecycleOs::MacOs);
  const std::vector<std::string> arguments =
      before.loaded ? std::vector<std::string>{"kickstart", target}
                    : std::vector<std::string>{"bootstrap", domain,
                                               launchd_plist_path(context_.env, profile)};
  KESTROM_TRY_ASSIGN(const ProgramOutput output, launchctl_run(context_.runner, arguments));
  if (output.code == 0) return {};
  if (output.stderr_text.find("125") != std::string::npos ||
      lower_ascii(output.stderr_text).find("domain does not support") != std::string::npos) {
    return unexpected(LibraryError::unsupported(std::string(texts::kLaunchdNeedsDesktop)));
  }
  return unexpected(command_failed_error("launchctl", output));
}

Result<void, LibraryError> LaunchdBackend::stop(const LifecycleProfile& profile,
                                                const ServiceStatus& before) {
  if (!before.loaded) return {};
  KESTROM_TRY_ASSIGN(const std::string domain, launchd_gui_domain(context_.runner));
  const std::string target = domain + "/" + service_unit_name(profile, LifecycleOs::MacOs);
  KESTROM_TRY_ASSIGN(const ProgramOutput output,
                     launchctl_run(context_.runner, {"bootout", target}));
  if (output.code == 0) return {};
  // A bootout that complains about a job that is gone anyway has done its work.
  KESTROM_TRY_ASSIGN(const ServiceStatus fresh, status(profile));
  if (fresh.loaded) return unexpected(command_failed_error("launchctl bootout", output));
  return {};
}

Result<bool, LibraryError> LaunchdBackend::uninstall(const LifecycleProfile& profile) {
  KESTROM_TRY_ASSIGN(const bool removed,
                     remove_file_if_exists(launchd_plist_path(context_.env, profile)));
  KESTROM_TRY(remove_file_if_exists(launchd_log_path(context_.env, profile)));
  return removed;
}

}  // namespace kestrom::lifecycle
