// Order of one connect-or-start:
//  1. The endpoint is named (creating the profile and runtime folders) before any attempt.
//  2. A connection attempt opens the socket and handshakes; access denied ends at once.
//  3. When nothing answers and a start is allowed, and no engine was started yet in this call:
//     host.lock is probed without waiting and released at once (a held lock means a host is
//     starting or running, so none is started), then the engine is found and started detached.
//  4. Waits of 20 ms doubling to 250 ms until the start window has passed.
#include "core/engine_launch.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

using namespace std::chrono_literals;

EngineClientError error_of(EngineClientErrorKind kind, std::string detail) {
  return EngineClientError::of(kind, std::move(detail));
}

enum class StartOutcome { Started, NotStarted };

Result<StartOutcome, EngineClientError> start_attempt(const HostConnectionSettings& settings,
                                                      const EngineLauncher& launcher) {
  if (!os::folder_create_all(settings.profile_dir)) return StartOutcome::NotStarted;
  const auto probe = os::lock_probe(os::path_join(settings.profile_dir, texts::kHostLockFile));
  // Held: a host is running or being started; the next attempts wait for it.
  if (probe != os::LockProbe::Free) return StartOutcome::NotStarted;
  auto engine = engine_binary_locate(launcher.environment, launcher.own_folder);
  if (!engine) return unexpected(error_of(EngineClientErrorKind::EngineNotFound, {}));
  auto spawned = launcher.spawn(*engine, engine_serve_arguments(settings));
  if (!spawned) {
    return unexpected(
        error_of(EngineClientErrorKind::NotResponding,
                 fmt::format(fmt::runtime(texts::kFailedToStartEngine), spawned.error().message)));
  }
  return StartOutcome::Started;
}

}  // namespace

EngineLauncher engine_launcher_of_process() {
  EngineLauncher launcher;
  launcher.environment = os::process_environment();
  launcher.own_folder = os::own_executable_folder();
  launcher.spawn = os::process_spawn_detached;
  return launcher;
}

std::optional<std::string> engine_binary_locate(const os::Environment& environment,
                                                const std::optional<std::string>& own_folder) {
  if (auto named = environment ? environment("KESTROM_ENGINE_BIN") : std::nullopt;
      named && !named->empty() && os::is_regular_file(*named)) {
    return named;
  }
  if (own_folder) {
    for (const auto& candidate : {os::path_join(*own_folder, texts::kEngineProgram),
                                  os::path_join(os::path_join(*own_folder, texts::kBinariesFolder),
                                                texts::kEngineProgram)}) {
      if (os::is_regular_file(candidate)) return candidate;
    }
  }
  const auto path = environment ? environment("PATH") : std::nullopt;
  if (!path) return std::nullopt;
  std::size_t at = 0;
  while (at <= path->size()) {
    std::size_t colon = path->find(':', at);
    if (colon == std::string::npos) colon = path->size();
    const std::string entry = path->substr(at, colon - at);
    at = colon + 1;
    // An empty entry would mean the working folder: never a place to take an engine from.
    if (entry.empty() || entry.front() != '/') continue;
    const std::string candidate = os::path_join(entry, texts::kEngineProgram);
    if (os::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> engine_serve_arguments(const HostConnectionSettings& settings) {
  std::vector<std::string> arguments = {"serve", "--temporary", "--profile", settings.profile};
  if (settings.profile_dir_explicit ||
      settings.engine_default_profile_dir != settings.profile_dir) {
    arguments.push_back("--profile-dir");
    arguments.push_back(settings.profile_dir);
  }
  if (settings.library_home) {
    arguments.push_back("--library-home");
    arguments.push_back(*settings.library_home);
  }
  if (settings.issuer) {
    arguments.push_back("--issuer");
    arguments.push_back(*settings.issuer);
  }
  return arguments;
}

Result<EngineConnection, EngineClientError> engine_connect_or_start(
    const HostConnectionSettings& settings, EngineStart start, const EngineLauncher& launcher) {
  KESTROM_TRY_ASSIGN(const std::string endpoint, engine_endpoint_for_profile(settings));
  const auto deadline = std::chrono::steady_clock::now() + launcher.start_window;
  auto delay = 20ms;
  bool started = false;
  for (;;) {
    auto opened = os::socket_connect(endpoint);
    if (!opened) {
      if (opened.error().kind == os::OsErrorKind::AccessDenied) {
        return unexpected(error_of(EngineClientErrorKind::OtherUser, opened.error().message));
      }
      if (start == EngineStart::NotAllowed) {
        return unexpected(error_of(EngineClientErrorKind::NotResponding, opened.error().message));
      }
    } else {
      auto connection = engine_handshake(PipeConnection{std::move(*opened)}, settings.profile);
      if (connection) return connection;
      // A host that closed the connection during the handshake may be one still starting.
      const bool retry = connection.error().kind == EngineClientErrorKind::Io &&
                         start == EngineStart::Allowed &&
                         std::chrono::steady_clock::now() < deadline;
      if (!retry) return unexpected(connection.error());
    }
    if (!started) {
      KESTROM_TRY_ASSIGN(const auto outcome, start_attempt(settings, launcher));
      started = outcome == StartOutcome::Started;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(
          error_of(EngineClientErrorKind::TimedOut, std::string(texts::kTimedOutWaitingForEngine)));
    }
    std::this_thread::sleep_for(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, 250ms);
  }
}

}  // namespace kestrom::desktop
