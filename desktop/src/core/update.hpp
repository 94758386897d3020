// What the core asks of the shell's updater, and the two update commands. The updater itself
// (the manifest, its signature, the download) is the shell's; the commands only decide what the
// page is told and what runs around an installation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/commands.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop {

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};
// {"version":…,"notes":…} in this order, notes null when absent: the page's record, not a host
// reply, so its keys keep their declared order.
std::string update_offer_json_text(const UpdateOffer& offer);

// One updater per check or installation; nothing is shared between two of them. The error texts
// are the updater's own and are never shown.
class Updater {
 public:
  virtual ~Updater() = default;
  // None when nothing newer than the running version is offered.
  virtual Result<std::optional<UpdateOffer>, std::string> check() = 0;
  // Fetches the offered package and verifies its signature; then hands it to the system.
  virtual Result<void, std::string> download_and_install() = 0;
  virtual void restart() = 0;
};

class UpdaterSource {
 public:
  virtual ~UpdaterSource() = default;
  virtual Result<std::unique_ptr<Updater>, std::string> updater_make() = 0;
};

CommandResult check_for_update(UpdaterSource& updaters);
// Stops a temporary engine before the download; an engine that is not temporary keeps running.
CommandResult install_update(AppState& state, UpdaterSource& updaters);
// Asks a temporary host to stop; every failure is dropped.
void temporary_engine_stop(const HostConnectionSettings& settings, const EngineLauncher& launcher);

}  // namespace kestrom::desktop
