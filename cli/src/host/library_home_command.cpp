// `kestrom profile library-home <dir>|--reset`: changes the profile's library home while no host
// runs for it; host.lock is held for the change, so none can start meanwhile.
#include <fmt/format.h>

#include "host/host_client.hpp"
#include "host/texts.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"

namespace kestrom::cli {
namespace {

namespace texts = host_texts;
using contracts::json::Value;
using core::LibraryError;

// A host run by the background service comes back after `rpc service.stop`; only stopping the
// service stops it, so that is the advice when the running host is the service's.
bool running_host_is_the_services(const host::ProfileContext& context,
                                  const host::ProfileLocation& location) {
  auto endpoint = host::pipe_name_for_profile(context, location);
  if (!endpoint) return false;
  auto connection = host::pipe_connect(*endpoint);
  if (!connection) return false;
  auto answer = host::host_client_handshake(*connection, texts::kClientName);
  if (!answer) return false;
  const Value* welcome = answer->find("welcome");
  const Value* runtime = welcome != nullptr ? welcome->find("runtime") : nullptr;
  const Value* managed_by = runtime != nullptr ? runtime->find("managedBy") : nullptr;
  return managed_by != nullptr && managed_by->is_string() &&
         managed_by->as_string() == texts::kModeService;
}

}  // namespace

Result<CommandOutput, LibraryError> run_profile_library_home(
    const CommandLine& line, const std::optional<std::string>& folder) {
  const HostOptions options = host_options_from_command(line);
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  if (auto made = host::profile_config_load_or_create(context, location, options.issuer); !made) {
    return unexpected(LibraryError::input(made.error().message));
  }
  auto lock = host::host_lock_acquire(location.folder);
  if (!lock) {
    return unexpected(LibraryError::internal(
        fmt::format(fmt::runtime(texts::kHostLease), fmt::arg("error", lock.error().message))));
  }
  if (std::holds_alternative<host::HostLockHeld>(*lock)) {
    return unexpected(LibraryError::busy(std::string(running_host_is_the_services(context, location)
                                                         ? texts::kServiceHostRunsStopItFirst
                                                         : texts::kHostRunsStopItFirst)));
  }
  auto home = host::profile_library_home_set(context, location, folder);
  if (!home) return unexpected(LibraryError::input(home.error().message));
  Value value = Value::object();
  value.set("libraryHome", Value::string(*home));
  return CommandOutput{fmt::format(fmt::runtime(texts::kLibraryHomeFor),
                                   fmt::arg("profile", location.name), fmt::arg("home", *home)),
                       std::move(value)};
}

}  // namespace kestrom::cli
