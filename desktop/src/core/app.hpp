// The application as the core sees it: the handle the shell implements (events to the page, the
// tray's tooltip, the main thread, the popover window), the one managed state every command
// receives, and the jobs that run engine work off the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/engine_launch.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/settings.hpp"

namespace kestrom::desktop {

inline constexpr std::string_view kMainWindow = "main";

class PopoverWindow {
 public:
  virtual ~PopoverWindow() = default;
  // Logical pixels; false when the shell could not resize the window.
  virtual bool size_set(std::uint32_t width, std::uint32_t height) = 0;
  // Places the window again against its tray icon or its default corner.
  virtual void reposition() = 0;
};

class UpdaterSource;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // To every window that listens, the payload as JSON text; safe from any thread; a failure is
  // the shell's to drop.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  virtual void tray_tooltip_set(const std::string& text) = 0;
  virtual void run_on_main_thread(std::function<void()> job) = 0;
  virtual PopoverWindow* window_find(std::string_view label) = 0;
  // Asks the event loop to end with this status.
  virtual void exit_request(int status) = 0;
  // What makes updaters; none where the program has no updater (then no check can be made).
  virtual UpdaterSource* updater_source() { return nullptr; }
};

struct BackgroundServiceState {
  bool available = false;
  bool installed = false;
  bool owned_by_this_app = false;
  bool running = false;
  std::optional<std::string> other_owner;
  friend bool operator==(const BackgroundServiceState&, const BackgroundServiceState&) = default;
};
// Keys in the record's own order are not byte order: the object is written by hand.
std::string background_service_state_json_text(const BackgroundServiceState& state);
Json background_service_state_json(const BackgroundServiceState& state);

// Threads that run engine work and background waits. Each is joined before the owner goes, so no
// thread outlives the state it works on.
class Jobs {
 public:
  Jobs() = default;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  ~Jobs();

  // Runs the work on a thread of its own and waits for it: none when it ended by a fault.
  template <typename F>
  auto run_blocking(F work) -> std::optional<decltype(work())> {
    std::optional<decltype(work())> out;
    std::thread worker([&] {
      try {
        out.emplace(work());
      } catch (...) {
        out.reset();
      }
    });
    worker.join();
    return out;
  }
  // Starts the work and leaves it running; a fault inside it ends only that work.
  void start(std::function<void()> work);
  // Joins every finished thread.
  void reap();
  // Joins every thread, waiting for those still running; the destructor does the same.
  void join_all();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::list<Running> running_;
};

struct AppState {
  HostConnectionSettings host_settings;
  EngineLauncher launcher;
  // HOME, XDG folders, the device name's variables, KESTROM_NO_AUTO_SERVICE.
  os::Environment environment;
  // What opens folders and web addresses, given one argument; looked up on PATH.
  std::string opener_program;

  // Each lock guards its one field, only to copy, replace or clear it.
  std::mutex sign_in_lock;
  std::optional<std::string> sign_in_attempt;
  std::mutex service_lock;
  BackgroundServiceState service_state;
  std::atomic<bool> auto_service_tried{false};

  // Declared last: destroyed first, so every job ends while the state it reads still exists.
  Jobs jobs;

  std::optional<std::string> sign_in_attempt_copy();
  BackgroundServiceState service_state_copy();
  void service_state_replace(const BackgroundServiceState& state);
};

}  // namespace kestrom::desktop
