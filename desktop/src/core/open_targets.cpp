// Handing folders and web addresses to the rest of the computer: both go to the opener
// (xdg-open) as one argument of an argument vector, never through a shell. Every web address is
// checked first, so only https addresses and plain addresses on this computer are ever opened.
#include "core/commands.hpp"
#include "core/engine_launch.hpp"
#include "core/text.hpp"
#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

constexpr std::size_t kAddressLimit = 2048;
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";
constexpr std::array<std::string_view, 2> kLoopbackHosts = {"127.0.0.1", "localhost"};

// "http://<loopback host>" followed by nothing, ":", "/" or "?", and an authority that is that
// host exactly, with at most a port: "http://localhost:@elsewhere/" names elsewhere.
bool loopback_address(std::string_view address) {
  if (!address.starts_with(kHttp)) return false;
  const std::string_view rest = address.substr(kHttp.size());
  const bool beginning = std::any_of(kLoopbackHosts.begin(), kLoopbackHosts.end(), [&](auto host) {
    if (!rest.starts_with(host)) return false;
    const std::string_view after = rest.substr(host.size());
    return after.empty() || after.front() == ':' || after.front() == '/' || after.front() == '?';
  });
  if (!beginning) return false;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), host) == kLoopbackHosts.end()) {
    return false;
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<void, std::string> folder_open(const AppState& state, const std::string& folder) {
  auto ran = os::process_run_waiting(state.opener_program, {folder});
  // Its exit status is not looked at: only whether it could be started.
  if (!ran) return unexpected(std::string(texts::kCouldNotOpenFolder));
  return {};
}

}  // namespace

Result<std::string, std::string> external_url_check(std::string_view url) {
  const std::string address = unicode_trim(url);
  if (address.empty() || address.size() > kAddressLimit) {
    return unexpected(std::string(texts::kAddressInvalid));
  }
  for (char32_t c : utf8_scalars(address)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
      return unexpected(std::string(texts::kAddressInvalid));
  }
  if (address.starts_with(kHttps) || loopback_address(address)) return address;
  return unexpected(std::string(texts::kAddressNotHttps));
}

Result<void, std::string> browser_open(const AppState& state, std::string_view url) {
  KESTROM_TRY_ASSIGN(const std::string address, external_url_check(url));
  auto ran = os::process_run_waiting(state.opener_program, {address});
  if (!ran || *ran != 0) return unexpected(std::string(texts::kCouldNotOpenBrowser));
  return {};
}

Result<std::string, std::string> skills_folder_path(const AppState& state,
                                                    const std::optional<std::string>& path) {
  if (path && !unicode_trim(*path).empty() && os::is_folder(*path)) return *path;
  std::optional<std::string> home;
  // Connect-only: opening a folder never starts an engine.
  if (auto connection =
          engine_connect_or_start(state.host_settings, EngineStart::NotAllowed, state.launcher)) {
    home = connection->welcome.library_home;
  }
  if (!home) {
    for (const char* name : {"USERPROFILE", "HOME"}) {
      auto value = state.environment ? state.environment(name) : std::nullopt;
      if (value && !value->empty()) {
        home = *value;
        break;
      }
    }
  }
  if (!home) return unexpected(std::string(texts::kCouldNotLocateSkillsFolder));
  const std::string skills = os::path_join(os::path_join(*home, ".agents"), "skills");
  if (os::is_folder(skills)) return skills;
  if (os::is_folder(*home)) return *home;
  return unexpected(std::string(texts::kSkillsFolderMissing));
}

CommandResult open_skills_folder(AppState& state, const std::optional<std::string>& path) {
  auto outcome = state.jobs.run_blocking([&]() -> Result<void, std::string> {
    KESTROM_TRY_ASSIGN(const std::string folder, skills_folder_path(state, path));
    return folder_open(state, folder);
  });
  if (!outcome) return unexpected(std::string(texts::kCouldNotOpenSkillsFolder));
  if (!*outcome) return unexpected(outcome->error());
  return std::string("null");
}

CommandResult open_external_url(AppState& state, const std::string& url) {
  KESTROM_TRY(browser_open(state, url));
  return std::string("null");
}

}  // namespace kestrom::desktop
