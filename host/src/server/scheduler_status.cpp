// The scheduler's status object and scheduler.set: how many connections asked for automatic sync,
// and when its next run is due, told in the wall clock's seconds.
#include "kestrom/host/serve.hpp"

namespace kestrom::host {
using contracts::json::Value;

namespace {

constexpr std::int64_t kIntervalSeconds = 60;

bool automatic_sync_on(const SchedulerRecord& scheduler) {
  return scheduler.always_on || scheduler.share_count > 0;
}

}  // namespace

Value scheduler_status_json(HostState& state, const contracts::Clock& wall) {
  const auto now = state.clock.now();
  const std::int64_t now_seconds = wall.now_seconds();
  const std::lock_guard guard(state.scheduler_lock);
  const SchedulerRecord& scheduler = state.scheduler;
  Value out = Value::object();
  out.set("enabled", Value::boolean(automatic_sync_on(scheduler)));
  out.set("intervalSeconds", Value::integer(kIntervalSeconds));
  out.set("lastOutcome", scheduler.last_outcome ? Value::string(*scheduler.last_outcome) : Value());
  Value next_run;
  if (scheduler.next_run) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*scheduler.next_run - now);
    next_run = Value::integer(now_seconds + std::max<std::int64_t>(left.count(), 0));
  }
  out.set("nextRunAt", std::move(next_run));
  out.set("paused", Value::boolean(state.user_paused.load()));
  out.set("persistent", Value::boolean(scheduler.always_on));
  out.set("requested", Value::unsigned_integer(scheduler.share_count));
  return out;
}

Value scheduler_set(HostState& state, const contracts::Clock& wall, bool& share,
                    SchedulerShare want) {
  const bool enabled = want == SchedulerShare::Take;
  if (enabled != share) {
    const std::lock_guard guard(state.scheduler_lock);
    SchedulerRecord& scheduler = state.scheduler;
    if (enabled) {
      ++scheduler.share_count;
      // A fresh host's first automatic cycle starts on the next tick.
      if (!scheduler.next_run) scheduler.next_run = state.clock.now();
    } else if (scheduler.share_count > 0) {
      --scheduler.share_count;
    }
    share = enabled;
  }
  status_changed_emit(state, {"scheduler"}, "scheduler.set");
  return scheduler_status_json(state, wall);
}

}  // namespace kestrom::host
