// The library watcher's thread in a running host, and the engine handlers' side of the watcher:
// rescan requests after library work.
#include <atomic>
#include <thread>

#include "kestrom/host/serve.hpp"
#include "service/engine_handlers.hpp"
#include "service/library_watch.hpp"

namespace kestrom::host {
namespace {

// The host's hooks, with a stop of this thread's own beside the process-wide one.
class WatcherHooks final : public HostEngineHooks {
 public:
  WatcherHooks(HostState& state, const std::atomic<bool>& ending)
      : services_(state), ending_(ending) {}
  bool admit_work(const Work& work) override { return services_.admit_work(work); }
  void library_changed(std::vector<contracts::json::Value> changes) override {
    services_.library_changed(std::move(changes));
  }
  std::size_t event_subscriber_count() override { return services_.event_subscriber_count(); }
  bool stop_requested() const override { return ending_.load() || services_.stop_requested(); }

 private:
  HostStateServices services_;
  const std::atomic<bool>& ending_;
};

class WatcherThread final : public BackgroundWork {
 public:
  WatcherThread(HostState& state, std::shared_ptr<LibraryWatch> watch)
      : watch_(std::move(watch)), hooks_(state, ending_) {
    thread_ = std::thread([this] { library_watcher_loop(*watch_, hooks_); });
  }
  ~WatcherThread() override {
    {
      // Set under the lock the loop waits with, so the wake-up cannot fall between its check
      // and its wait.
      const std::lock_guard guard(watch_->state_lock);
      ending_.store(true);
    }
    watch_->wakeup.notify_all();
    thread_.join();
    // The file-system watcher's thread goes too: nothing watches for a host that has gone.
    std::unique_ptr<platform::FileWatcher> ending;
    {
      const std::lock_guard guard(watch_->watcher_lock);
      ending = std::move(watch_->watcher);
      watch_->watched.clear();
    }
  }

 private:
  std::shared_ptr<LibraryWatch> watch_;
  std::atomic<bool> ending_{false};
  WatcherHooks hooks_;
  std::thread thread_;
};

}  // namespace

void EngineHandlers::library_watch_request_rescan(HostState& state) {
  host::library_watch_request_rescan(*library_watch_of(state));
}

std::unique_ptr<BackgroundWork> EngineHandlers::library_watcher_start(HostState& state) {
  return std::make_unique<WatcherThread>(state, library_watch_of(state));
}

}  // namespace kestrom::host
