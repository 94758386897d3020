// The sync scheduler: scheduler.set, the scheduler's status object, and the pass its thread runs
// once a second.
//
// Locks, in this order: the engine lock, then the scheduler lock. The scheduler lock is held only
// for short updates, never while waiting for the engine lock or calling the service.
#include <condition_variable>
#include <thread>

#include "kestrom/core/sync/overview.hpp"
#include "service/sync_runtime.hpp"

namespace kestrom::host {
using contracts::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 1s;
constexpr auto kSignedOutBackoff = 30s;
constexpr auto kRestAfterIdlePass = 60s;

bool automatic_sync_on(const SchedulerRecord& scheduler) {
  return scheduler.always_on || scheduler.share_count > 0;
}

// Takes the pending run request; a request made before the session generation moved is stale.
SyncTrigger scheduler_trigger_take(HostState& state, std::uint64_t generation) {
  const std::lock_guard guard(state.scheduler_lock);
  const auto pending = std::exchange(state.scheduler.pending_run, std::nullopt);
  const SyncTrigger trigger =
      !pending || pending->generation != generation ? SyncTrigger::Scheduled : pending->trigger;
  if (trigger == SyncTrigger::Hint) state.scheduler.last_hint_run = state.clock.now();
  return trigger;
}

class SchedulerThread final : public BackgroundWork {
 public:
  SchedulerThread(HostState& state, EngineHandlers& handlers)
      : state_(state), handlers_(handlers), thread_([this] { scheduler_loop(); }) {}
  ~SchedulerThread() override {
    {
      const std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  // The thread's body: one pass a tick until the host stops or this object goes.
  void scheduler_loop() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait_for(guard, kTick, [this] { return stopping_; });
      if (stopping_ || stop_requested()) return;
      guard.unlock();
      scheduler_pass(state_, handlers_);
      guard.lock();
    }
  }

  HostState& state_;
  EngineHandlers& handlers_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Last: it starts once everything it uses exists.
  std::thread thread_;
};

}  // namespace

void scheduler_pass(HostState& state, EngineHandlers& handlers) {
  if (stop_requested()) return;
  const auto now = state.clock.now();
  bool on = false;
  bool due = false;
  {
    const std::lock_guard guard(state.scheduler_lock);
    on = automatic_sync_on(state.scheduler);
    due = on && (!state.scheduler.next_run || now >= *state.scheduler.next_run);
  }
  SyncRuntime& runtime = handlers.sync_runtime();
  if (state.user_paused.load()) {
    // Paused by the person: no cycle, but the service hears that this device is paused. Only
    // while automatic sync is on: otherwise nothing would take the engine every second for it.
    if (!on) return;
    auto ticket = state.handover.handover_admit_request();
    if (!ticket) return;
    const std::lock_guard engine(state.engine_lock);
    core::SyncContext* context = runtime.context();
    if (context != nullptr && context->identity && state.user_paused.load()) {
      device_status_report_send(state, handlers, *context);
    }
    return;
  }
  if (!due) return;
  const std::uint64_t generation = state.session_generation.load();
  auto& backoff = runtime.signed_out_backoff;
  if (backoff && now < backoff->until && generation == backoff->generation) return;
  if (!handlers.signed_in_now()) {
    backoff = SyncRuntime::SignedOutBackoff{now + kSignedOutBackoff, generation};
    return;
  }
  // Tried again on the next tick: the next run time is left as it is.
  if (!handlers.engine_claim_refresh(state)) {
    backoff.reset();
    return;
  }
  backoff.reset();
  auto ticket = state.handover.handover_admit_request();
  if (!ticket) return;
  const std::lock_guard engine(state.engine_lock);
  if (state.user_paused.load()) return;
  handlers.library_account_check(state);
  pending_revocations_upkeep(state, handlers);
  core::SyncContext* context = runtime.context();
  if (context != nullptr && context->identity && !context->device_recovery_required &&
      !core::sync_state_overview(*context).paused) {
    group_capabilities_refresh(state, handlers, *context);
    const SyncTrigger trigger = scheduler_trigger_take(state, state.session_generation.load());
    // The cycle books its own outcome and next run.
    (void)sync_cycle_run(state, handlers, *context, trigger);
    return;
  }
  // No account, a device recovery to do, or the engine paused it: look again in a minute.
  const std::lock_guard guard(state.scheduler_lock);
  state.scheduler.pending_run.reset();
  state.scheduler.next_run = state.clock.now() + kRestAfterIdlePass;
}

std::unique_ptr<BackgroundWork> scheduler_thread_start(HostState& state, EngineHandlers& handlers) {
  return std::make_unique<SchedulerThread>(state, handlers);
}

Value EngineHandlers::scheduler_set(HostState& state, bool& share, SchedulerShare want) {
  return host::scheduler_set(state, wall_clock(), share, want);
}

std::unique_ptr<BackgroundWork> EngineHandlers::scheduler_start(HostState& state) {
  return scheduler_thread_start(state, *this);
}

}  // namespace kestrom::host
