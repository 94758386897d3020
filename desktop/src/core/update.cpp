#include "core/update.hpp"

#include "core/engine_launch.hpp"
#include "core/texts.hpp"

namespace kestrom::desktop {

std::string update_offer_json_text(const UpdateOffer& offer) {
  return "{\"version\":" + json_write(Json::string(offer.version)) + ",\"notes\":" +
         (offer.notes ? json_write(Json::string(*offer.notes)) : std::string("null")) + "}";
}

CommandResult check_for_update(UpdaterSource& updaters) {
  auto updater = updaters.updater_make();
  if (!updater) return unexpected(std::string(texts::kCouldNotCheckForUpdates));
  auto offer = (*updater)->check();
  if (!offer) return unexpected(std::string(texts::kCouldNotCheckForUpdates));
  if (!*offer) return std::string("null");
  return update_offer_json_text(**offer);
}

void temporary_engine_stop(const HostConnectionSettings& settings, const EngineLauncher& launcher) {
  auto connection = engine_connect_or_start(settings, EngineStart::NotAllowed, launcher);
  if (!connection) return;
  // A background service's engine serves other clients too: only our own temporary one stops.
  if (connection->welcome.temporary) {
    (void)engine_request(*connection, "service.stop", Json::object());
  }
  connection->pipe.stream.close();
}

CommandResult install_update(AppState& state, UpdaterSource& updaters) {
  auto updater = updaters.updater_make();
  if (!updater) return unexpected(std::string(texts::kCouldNotInstallUpdate));
  // The offer is checked again here: one shown earlier may have been withdrawn since.
  auto offer = (*updater)->check();
  if (!offer) return unexpected(std::string(texts::kCouldNotCheckForUpdates));
  if (!*offer) return std::string("null");
  const HostConnectionSettings settings = state.host_settings;
  // Its outcome is not examined: no engine, or one that refuses, does not stop the installation.
  (void)state.jobs.run_blocking([&] {
    temporary_engine_stop(settings, state.launcher);
    return true;
  });
  if (!(*updater)->download_and_install()) {
    return unexpected(std::string(texts::kCouldNotInstallUpdate));
  }
  (*updater)->restart();
  return std::string("null");
}

}  // namespace kestrom::desktop
