// The one way the desktop reaches its engine: connect to the profile's host and handshake; when
// nobody answers and the caller allows it, start the engine as a temporary host (detached, in a
// session of its own) and keep trying for the start window. The desktop never holds host.lock
// while an engine runs: it only probes it to learn whether a host is starting or running.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_client.hpp"
#include "core/os.hpp"
#include "core/settings.hpp"

namespace kestrom::desktop {

inline constexpr std::chrono::milliseconds kEngineStartWindow{10000};

// What a start needs from the computer; the tests replace parts of it.
struct EngineLauncher {
  // KESTROM_ENGINE_BIN and PATH are read from it.
  os::Environment environment;
  std::optional<std::string> own_folder;
  std::function<Result<int, os::OsError>(const std::string& program,
                                         const std::vector<std::string>& arguments)>
      spawn;
  std::chrono::milliseconds start_window = kEngineStartWindow;
};

// The process's environment and folder, and a detached posix_spawn.
EngineLauncher engine_launcher_of_process();

enum class EngineStart { Allowed, NotAllowed };

Result<EngineConnection, EngineClientError> engine_connect_or_start(
    const HostConnectionSettings& settings, EngineStart start, const EngineLauncher& launcher);

// KESTROM_ENGINE_BIN when it names a regular file, else "kestrom" beside the program, in its
// "binaries" folder, or on PATH.
std::optional<std::string> engine_binary_locate(const os::Environment& environment,
                                                const std::optional<std::string>& own_folder);

// "serve --temporary --profile <name>", then --profile-dir whenever the folder is not the one
// the engine would take by itself (a host started elsewhere would listen on another socket),
// then --library-home and --issuer when set.
std::vector<std::string> engine_serve_arguments(const HostConnectionSettings& settings);

}  // namespace kestrom::desktop
