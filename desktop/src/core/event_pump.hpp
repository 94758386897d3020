// The engine event pump: one connection kept open to the profile's host (never starting one),
// the host asked to keep its scheduler running while the desktop is attached, the event stream
// (or, with a host that offers none, its status every 5 seconds) turned into kestrom://updated.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "core/engine_launch.hpp"
#include "core/settings.hpp"

namespace kestrom::desktop {

inline constexpr std::chrono::seconds kEventReadDeadline{95};
inline constexpr std::chrono::seconds kPollInterval{5};
inline constexpr std::chrono::seconds kPumpBackoffLimit{15};
inline constexpr std::chrono::seconds kPumpPassResetsBackoff{5};

struct PumpCursor {
  std::optional<std::string> session;
  std::optional<std::uint64_t> cursor;
};

struct PumpBackoff {
  std::chrono::seconds wait;
  std::chrono::seconds next;
};
// After a failed connection: wait b, then 2b up to 15 s.
PumpBackoff pump_backoff_after_failure(std::chrono::seconds backoff);
// After a pass that ended: one of at least five seconds resets to 1 s with no wait.
PumpBackoff pump_backoff_after_pass(std::chrono::seconds backoff,
                                    std::chrono::steady_clock::duration pass);

class EngineEventPump {
 public:
  EngineEventPump(AppHandle& app, HostConnectionSettings settings, EngineLauncher launcher);
  ~EngineEventPump();
  EngineEventPump(const EngineEventPump&) = delete;
  EngineEventPump& operator=(const EngineEventPump&) = delete;

  // Starts the thread "kestrom-events"; the destructor stops and joins it.
  void start();
  void stop();

 private:
  void run();
  void events_subscribe_pump(EngineConnection& connection);
  void status_poll_loop(EngineConnection& connection);
  void updated_emit(std::string_view reason);
  // False when a stop came during the wait.
  bool sleep_unless_stopped(std::chrono::steady_clock::duration wait);
  bool stopping();

  AppHandle& app_;
  HostConnectionSettings settings_;
  EngineLauncher launcher_;
  PumpCursor cursor_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestrom::desktop
