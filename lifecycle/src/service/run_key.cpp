// The Windows sign-in entry: a value in the current user's Run key that starts the host under a
// headless console host, read and written with `reg`, its processes found with PowerShell and
// ended with `taskkill`. Pure command-line work, driven through the command runner.
#include <fmt/format.h>

#include <thread>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/owner.hpp"
#include "kestrom/lifecycle/service_backends.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "kestrom/platform/socket.hpp"
#include "service/texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = service_texts;
using core::LibraryError;

constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::chrono::milliseconds kSearchPoll{200};

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string value_name_of(const LifecycleProfile& profile) {
  return service_unit_name(profile, LifecycleOs::Windows);
}

std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string utf16le_bytes(std::string_view text) {
  std::string out;
  const auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>((u >> 8) & 0xff));
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::uint32_t c = contracts::utf8_decode_at(text, at);
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3ff));
    } else {
      unit(c);
    }
  }
  return out;
}

std::optional<std::uint32_t> decimal_id(std::string_view text) {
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

std::string profile_folder_of(const LifecycleContext& context, const LifecycleProfile& profile) {
  return profile.profile_folder ? *profile.profile_folder
                                : profile_folder_for(context.env, profile.name);
}

// The host's own arguments: "serve", then only this profile's options and "--supervised".
bool host_arguments_match(const std::vector<std::string>& arguments,
                          const LifecycleProfile& profile) {
  if (arguments.size() < 2 || arguments[1] != "serve") return false;
  std::string name = "default";
  std::optional<std::string> folder;
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--supervised") continue;
    if (a == "--profile") {
      name = i + 1 < arguments.size() ? arguments[++i] : std::string();
    } else if (a == "--profile-dir") {
      folder = i + 1 < arguments.size() ? std::optional<std::string>(arguments[++i]) : std::nullopt;
    } else {
      return false;
    }
  }
  if (name != profile.name) return false;
  if (folder.has_value() != profile.profile_folder.has_value()) return false;
  return !folder || same_path_text(*folder, *profile.profile_folder);
}

bool console_parent_match(const std::vector<std::string>& arguments,
                          const LifecycleProfile& profile) {
  if (arguments.size() < 3) return false;
  const std::string console = text_lower_case(arguments[0]);
  if (console.size() < 11 || !console.ends_with("conhost.exe")) return false;
  return arguments[1] == "--headless" && same_path_text(arguments[2], profile.executable);
}

Result<ProgramOutput, LibraryError> program_run(CommandRunner& runner, std::string_view program,
                                                const std::vector<std::string>& arguments) {
  auto output = runner.run(program, arguments);
  if (!output) return unexpected(command_run_error(program, output.error()));
  return std::move(*output);
}

}  // namespace

std::string hidden_console_command(const LifecycleEnv& env) {
  std::string root = env.system_root ? *env.system_root : std::string("C:\\Windows");
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root + "\\System32\\conhost.exe";
}

std::string quote_command_line_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled so the closing quote is not escaped.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string run_key_command_line(const LifecycleEnv& env, const LifecycleProfile& profile) {
  std::string line = "\"" + contracts::utf8_lossy(hidden_console_command(env)) +
                     "\" --headless \"" + contracts::utf8_lossy(profile.executable) + "\"";
  for (const auto& a : service_host_arguments_supervised(profile)) {
    line += " " + quote_command_line_argument(a);
  }
  return line;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t next = at;
    const char32_t c = contracts::utf8_decode_at(line, next);
    if (!is_unicode_white_space(c)) break;
    at = next;
  }
  line.remove_prefix(at);
  std::vector<std::string> arguments;
  std::size_t i = 0;
  // The program name: literal, no escapes.
  std::string first;
  if (!line.empty() && line[0] == '"') {
    const std::size_t close = line.find('"', 1);
    first = std::string(
        line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    const std::size_t end = line.find_first_of(" \t");
    first = std::string(line.substr(0, end));
    i = end == std::string_view::npos ? line.size() : end;
  }
  arguments.push_back(std::move(first));
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          argument.append(run / 2, '\\');
          if (run % 2 == 1) {
            argument.push_back('"');
            ++i;
          }
        } else {
          argument.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument.push_back(c);
      ++i;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

bool same_path_text(std::string_view a, std::string_view b) {
  const auto normalize = [](std::string_view path) {
    std::string text = contracts::utf8_lossy(path);
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return text_lower_case(text);
  };
  return normalize(a) == normalize(b);
}

std::optional<std::string> reg_query_value_data(std::string_view output,
                                                std::string_view value_name) {
  for (std::string_view raw : output_lines(output)) {
    const std::string line = text_trim_white_space(raw);
    if (!line.starts_with(value_name)) continue;
    const std::string rest =
        text_trim_white_space(std::string_view(line).substr(value_name.size()));
    // Only the name itself: "kestrom-host-work" must not answer for "kestrom-host".
    if (rest.size() == line.size() - value_name.size()) continue;
    if (rest.size() < 6 || !rest.starts_with("REG_SZ")) continue;
    return text_trim_white_space(std::string_view(rest).substr(6));
  }
  return std::nullopt;
}

std::optional<std::string> run_key_process_query(std::string_view executable_file_name) {
  // The name is embedded in a double-quoted PowerShell string and a WQL literal: a quote, '$'
  // or a backtick would end or expand them, so such a name is never run.
  if (executable_file_name.empty() ||
      executable_file_name.find_first_of("'\"$`") != std::string_view::npos) {
    return std::nullopt;
  }
  for (const unsigned char c : executable_file_name) {
    if (c < 0x20) return std::nullopt;
  }
  return "Get-CimInstance Win32_Process -Filter \"Name='" + std::string(executable_file_name) +
         "'\" | ForEach-Object { $p = Get-CimInstance Win32_Process -Filter "
         "\"ProcessId=$($_.ParentProcessId)\"; \"$($_.ProcessId)`t$($p.CommandLine)`t$($_."
         "CommandLine)\" }";
}

std::optional<std::uint32_t> host_process_line_match(std::string_view line,
                                                     const LifecycleProfile& profile,
                                                     std::uint32_t own_pid) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t first_tab = line.find('\t');
  if (first_tab == std::string_view::npos) return std::nullopt;
  const auto id = decimal_id(text_trim_white_space(line.substr(0, first_tab)));
  if (!id) return std::nullopt;
  const std::size_t second_tab = line.find('\t', first_tab + 1);
  if (second_tab == std::string_view::npos) return std::nullopt;
  const auto parent = split_command_line(line.substr(first_tab + 1, second_tab - first_tab - 1));
  const auto own = split_command_line(line.substr(second_tab + 1));
  if (*id == own_pid) return std::nullopt;
  if (!host_arguments_match(own, profile) || !console_parent_match(parent, profile)) {
    return std::nullopt;
  }
  return id;
}

std::string_view RunKeyBackend::name() const { return texts::kRunKeyName; }

Result<std::vector<std::uint32_t>, LibraryError> RunKeyBackend::host_processes(
    const LifecycleProfile& profile) {
  const auto query = run_key_process_query(file_name_of(profile.executable));
  if (!query) return std::vector<std::uint32_t>();
  KESTROM_TRY_ASSIGN(const ProgramOutput output,
                     program_run(context_.runner, "powershell",
                                 {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                                  contracts::base64_encode(utf16le_bytes(*query))}));
  if (output.code != 0) return unexpected(command_failed_error("listing processes", output));
  std::vector<std::uint32_t> ids;
  const auto own = static_cast<std::uint32_t>(platform::current_process_id());
  for (std::string_view line : output_lines(output.stdout_text)) {
    if (auto id = host_process_line_match(line, profile, own)) ids.push_back(*id);
  }
  return ids;
}

Result<ServiceStatus, LibraryError> RunKeyBackend::status(const LifecycleProfile& profile) {
  ServiceStatus status;
  const std::string value_name = value_name_of(profile);
  status.definition = std::string(kRunKey) + "\\" + value_name;
  KESTROM_TRY_ASSIGN(
      const ProgramOutput queried,
      program_run(context_.runner, "reg", {"query", std::string(kRunKey), "/v", value_name}));
  if (queried.code == 0) {
    if (auto data = reg_query_value_data(queried.stdout_text, value_name)) {
      status.installed = true;
      const auto arguments = split_command_line(*data);
      for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--headless") {
          status.executable = arguments[i + 1];
          break;
        }
      }
      status.current = *data == run_key_command_line(context_.env, profile);
    }
  }
  KESTROM_TRY_ASSIGN(const auto ids, host_processes(profile));
  if (!ids.empty()) status.pid = ids.front();
  status.running = status.loaded = !ids.empty();
  return status;
}

Result<bool, LibraryError> RunKeyBackend::install(const LifecycleProfile& profile) {
  KESTROM_TRY(definition_path_check("executable", profile.executable));
  if (profile.profile_folder) {
    KESTROM_TRY(definition_path_check("profile folder", *profile.profile_folder));
  }
  KESTROM_TRY_ASSIGN(const ServiceStatus now, status(profile));
  if (now.current) return false;
  KESTROM_TRY_ASSIGN(
      const ProgramOutput added,
      program_run(context_.runner, "reg",
                  {"add", std::string(kRunKey), "/v", value_name_of(profile), "/t", "REG_SZ", "/d",
                   run_key_command_line(context_.env, profile), "/f"}));
  if (added.code != 0) return unexpected(command_failed_error("reg add", added));
  return true;
}

Result<void, LibraryError> RunKeyBackend::start(const LifecycleProfile& profile,
                                                const ServiceStatus&) {
  std::vector<std::string> arguments = {"--headless", contracts::utf8_lossy(profile.executable)};
  for (auto& a : service_host_arguments_supervised(profile)) arguments.push_back(std::move(a));
  auto spawned = context_.runner.spawn(hidden_console_command(context_.env), arguments);
  if (!spawned) {
    return unexpected(LibraryError::internal(fmt::format(
        fmt::runtime(texts::kStartTheHost), fmt::arg("error", spawned.error().cause.text()))));
  }
  return {};
}

Result<void, LibraryError> RunKeyBackend::stop(const LifecycleProfile& profile,
                                               const ServiceStatus&) {
  KESTROM_TRY_ASSIGN(const auto found, host_processes(profile));
  if (found.empty()) return {};
  const host::ProfileLocation location =
      host::profile_location_new(profile.name, profile_folder_of(context_, profile));
  if (auto probe = host_probe(location)) {
    const bool ours =
        probe->host_pid && std::find(found.begin(), found.end(), *probe->host_pid) != found.end();
    // Only the Run value's own host, or one the service manages, is asked: a terminal host that
    // answers on the pipe is not the one being stopped.
    if ((ours || probe->managed_by_service.value_or(false)) && host_request_stop(location) &&
        host_processes_gone_wait(context_, *this, profile)) {
      return {};
    }
  }
  KESTROM_TRY_ASSIGN(const auto remaining, host_processes(profile));
  for (const std::uint32_t id : remaining) {
    KESTROM_TRY_ASSIGN(const ProgramOutput killed, program_run(context_.runner, "taskkill",
                                                               {"/PID", std::to_string(id), "/F"}));
    // 128: the process ended meanwhile.
    if (killed.code != 0 && killed.code != 128) {
      return unexpected(command_failed_error("taskkill", killed));
    }
  }
  return {};
}

Result<bool, LibraryError> RunKeyBackend::uninstall(const LifecycleProfile& profile) {
  const std::string value_name = value_name_of(profile);
  KESTROM_TRY_ASSIGN(
      const ProgramOutput queried,
      program_run(context_.runner, "reg", {"query", std::string(kRunKey), "/v", value_name}));
  if (queried.code != 0) return false;
  KESTROM_TRY_ASSIGN(const ProgramOutput deleted,
                     program_run(context_.runner, "reg",
                                 {"delete", std::string(kRunKey), "/v", value_name, "/f"}));
  if (deleted.code != 0) return unexpected(command_failed_error("reg delete", deleted));
  return true;
}

bool host_processes_gone_wait(const LifecycleContext& context, RunKeyBackend& backend,
                              const LifecycleProfile& profile) {
  const auto deadline = std::chrono::steady_clock::now() + context.timeout;
  for (;;) {
    if (auto found = backend.host_processes(profile); found && found->empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kSearchPoll);
  }
}

}  // namespace kestrom::lifecycle
