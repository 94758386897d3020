// Sync now, pause and resume from the page, and the tray's Sync Now. The desktop keeps no sync
// state: each call opens its own connection, sends one request with {} (a run asks for its
// snapshot's lists in parts) and hands the result on.
#include <chrono>

#include "core/commands.hpp"
#include "core/engine_launch.hpp"
#include "core/error_text.hpp"
#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

// A whole sync cycle runs inside sync.once; the others are answered at once.
constexpr std::chrono::milliseconds kSyncOnceDeadline{60000};

enum class Call { Request, SyncOnceWait };

CommandResult sync_send(AppState& state, std::string_view method, Call call) {
  const HostConnectionSettings settings = state.host_settings;
  auto outcome = state.jobs.run_blocking([&]() -> Result<Json, EngineClientError> {
    KESTROM_TRY_ASSIGN(auto connection,
                       engine_connect_or_start(settings, EngineStart::Allowed, state.launcher));
    if (call == Call::SyncOnceWait) {
      return engine_call(connection, method, Json::object(), kSyncOnceDeadline);
    }
    return engine_request(connection, method, Json::object());
  });
  if (!outcome) return unexpected(std::string(texts::kCouldNotReachEngine));
  if (!*outcome) return unexpected(transport_error_text(outcome->error()));
  return json_write(**outcome);
}

}  // namespace

CommandResult sync_now(AppState& state) {
  return sync_send(state, "sync.once", Call::SyncOnceWait);
}
CommandResult sync_pause(AppState& state) { return sync_send(state, "sync.pause", Call::Request); }
CommandResult sync_resume(AppState& state) {
  return sync_send(state, "sync.resume", Call::Request);
}

void tray_sync_start(AppContext& context) {
  AppState& state = context.state;
  AppHandle& app = context.app;
  state.jobs.start([&state, &app] {
    auto connection =
        engine_connect_or_start(state.host_settings, EngineStart::Allowed, state.launcher);
    if (!connection) return;
    // Success or not, the page reloads and shows the outcome from the snapshot.
    (void)engine_request(*connection, "sync.once", Json::object());
    Json payload = Json::object();
    payload.set("reason", Json::string(std::string(texts::kReasonTraySync)));
    app.emit(texts::kEventUpdated, json_write(payload));
  });
}

}  // namespace kestrom::desktop
