/*
 * Answers what runtime this host is and carries out the start of a handover, in which the host
 * stops admitting requests and then holds the engine for the other side. A begin runs through the
 * sign-in check, the drain, the wait for the engine and the grant, in that order. A refusal on the
 * way is a retryable busy error that names its blockers, and one that comes after the drain first
 * cancels the handover. The status reads HostState and the records in the profile folder without
 * taking the engine lock itself.
 */
#include "server/runtime_requests.hpp"

#include <algorithm>
#include <thread>

#include "kestrom/contracts/random.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/host/serve.hpp"
#include "kestrom/platform/socket.hpp"
#include "server/texts.hpp"

namespace kestrom::host {
namespace {

namespace texts = server_texts;
using contracts::json::Value;

constexpr std::uint64_t kDefaultTimeoutSeconds = 30;
constexpr std::uint64_t kDefaultHoldSeconds = 60;
// Bounds the hold as well as the timeout, so no request can close admission for longer stretches
// than this.
constexpr std::uint64_t kLongestSeconds = 120;
constexpr auto kIdlePoll = std::chrono::milliseconds(50);

// A non-negative JSON integer clamped to 1..120; any other value means the default.
std::chrono::seconds seconds_param(const Value& params, std::string_view key,
                                   std::uint64_t fallback) {
  const Value* value = params.find(key);
  std::uint64_t seconds = fallback;
  if (value != nullptr && value->is_number()) {
    // For timeoutSeconds, 0 becomes 1, 45 stays 45 and 500 becomes 120, while -5 or the string
    // "45" leaves the default of 30.
    if (auto whole = value->as_u64())
      seconds = std::clamp<std::uint64_t>(*whole, 1, kLongestSeconds);
  }
  return std::chrono::seconds(seconds);
}

// A host without a generation answers null, which keeps it apart from a generation of 0.
Value generation_json(const HostState& state) {
  return state.generation ? Value::unsigned_integer(*state.generation) : Value();
}

Value admission_json(const HostState& state) {
  return Value::string(
      std::string(admission_state_name(state.handover.handover_admission_state())));
}

Value text_array(std::span<const std::string_view> names) {
  Value array = Value::array();
  for (const auto name : names) array.as_array().push_back(Value::string(std::string(name)));
  return array;
}

}  // namespace

// The lock is tried before the deadline is looked at, so a limit of 0 still gets one try. With 120
// ms the tries fall at about 0, 50, 100 and 150 ms, and the last one gives up. Nothing is held on
// return: a caller that needs the engine must lock it again.
bool engine_idle_wait(HostState& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::unique_lock engine(state.engine_lock, std::try_to_lock); engine.owns_lock()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kIdlePoll);
  }
}

bool sign_in_attempt_pending(const HostState& state) {
  // The callback may be unset, and calling an empty std::function throws, so it is tested first;
  // without one no sign-in counts as pending.
  return state.sign_in_pending && state.sign_in_pending();
}

// Three requests still running give {"blockers":["requests"],"inFlight":3}. The sign-in and engine
// refusals pass 0, as no admitted request is what stands in the way.
HostError switch_refused_error(std::span<const std::string_view> blockers,
                               std::uint64_t in_flight) {
  HostError error = host_error(texts::kBusyCode, texts::kSwitchRefused);
  error.retryable = true;
  error = host_error_with_detail(std::move(error), "blockers", text_array(blockers));
  return host_error_with_detail(std::move(error), "inFlight", Value::unsigned_integer(in_flight));
}

bool is_handover_exempt_method(std::string_view method) { return admission_exempt_method(method); }

Result<Value, HostError> handle_runtime_handover_begin(HostState& state, HostHandlers& handlers,
                                                       const Value& params) {
  // 1. The drain and the engine wait share one limit, counted from here.
  const auto timeout = seconds_param(params, "timeoutSeconds", kDefaultTimeoutSeconds);
  // Taken before the drain, so the time that spends is subtracted from the engine wait below.
  const auto started = std::chrono::steady_clock::now();
  constexpr std::string_view kSignIn[] = {"signIn"};
  constexpr std::string_view kRequests[] = {"requests"};
  constexpr std::string_view kEngine[] = {"engine"};
  // 2. A sign-in waiting for the person would lose its callback with this host.
  if (sign_in_attempt_pending(state)) return unexpected(switch_refused_error(kSignIn, 0));
  // 3.-4. Admission closes; the work in flight may finish. A sync cycle in progress ends at its
  // next check rather than running the drain out.
  std::string id = contracts::new_random_id();
  handlers.handover_sync_generation_raise(state);
  // Refuses before handover_begin is called, so the handover already under way keeps its id and
  // state.
  if (state.handover.handover_admission_state() != AdmissionState::Open) {
    HostError busy = host_error(texts::kBusyCode, texts::kAnotherSwitchUnderWay);
    busy.retryable = true;
    constexpr std::string_view kHandover[] = {"handover"};
    return unexpected(host_error_with_detail(std::move(busy), "blockers", text_array(kHandover)));
  }
  const auto outcome = state.handover.handover_begin(id, timeout);
  if (const auto* refused = std::get_if<HandoverRefused>(&outcome)) {
    if (refused->in_flight == 0) {
      // Another begin got in between the look above and the drain.
      HostError busy = host_error(texts::kBusyCode, texts::kAnotherSwitchUnderWay);
      busy.retryable = true;
      constexpr std::string_view kHandover[] = {"handover"};
      return unexpected(host_error_with_detail(std::move(busy), "blockers", text_array(kHandover)));
    }
    return unexpected(switch_refused_error(kRequests, refused->in_flight));
  }
  // 5. Work that holds the engine without a ticket (a sync cycle, the watcher) must end too.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // With a timeout of 30 s and a drain of 12 s, 18 s are left. A drain that used up everything
  // gives 0 instead of a negative time, and the engine still gets its one try.
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(timeout) - spent);
  const bool idle = engine_idle_wait(state, left);
  // 6. A sign-in that began meanwhile refuses the switch as well.
  if (!idle || sign_in_attempt_pending(state)) {
    // Admission has been closed since handover_begin; without this cancel the refused switch would
    // leave the host turning requests away.
    state.handover.handover_cancel(id);
    return unexpected(switch_refused_error(idle ? kSignIn : kEngine, 0));
  }
  // 7. Review tokens and other work issued before the switch go stale: the stored reviews go,
  // and the session generation rises for whatever else was issued under it.
  {
    // engine_idle_wait released the lock, so it is taken again. Both changes happen under it, so
    // work that holds the engine sees the reviews gone and the generation raised together.
    const std::lock_guard engine(state.engine_lock);
    handlers.handover_engine_forget_locked(state);
    state.session_generation.fetch_add(1);
  }
  // 8.-10. The engine is held for the other side.
  const auto hold = seconds_param(params, "holdSeconds", kDefaultHoldSeconds);
  // Comes after the reviews are forgotten. When the hold runs out, handover_check in serve.cpp
  // decides from the profile's selection whether this host stays.
  state.handover.handover_grant(hold);
  status_changed_emit(state, {"runtime"}, "runtime.handover");
  Value answer = Value::object();
  answer.set("admission", admission_json(state));
  answer.set("generation", generation_json(state));
  answer.set("handoverId", Value::string(std::move(id)));
  // Reports the hold after clamping: a request for 500 is told 120.
  answer.set("holdSeconds", Value::unsigned_integer(static_cast<std::uint64_t>(hold.count())));
  answer.set("session", Value::string(state.session));
  return answer;
}

// Cannot fail as a whole: unreadable formats become null, and an unreadable selection is told in
// selectionError, with selected, selection and returnPath left out.
Value handle_runtime_status(HostState& state) {
  Value running = Value::object();
  running.set("admission", admission_json(state));
  running.set("engine", state.engine_identity);
  running.set("generation", generation_json(state));
  running.set("managedBy", Value::string(state.managed_by));
  running.set("pid", Value::integer(static_cast<std::int64_t>(platform::current_process_id())));
  running.set("session", Value::string(state.session));

  Value answer = Value::object();
  const std::string folder = state.profile_folder.string();
  auto formats = recorded_formats_load(folder);
  if (formats) {
    Value names = Value::array();
    for (const auto& name : *formats) names.as_array().push_back(Value::string(name));
    answer.set("recordedFormats", std::move(names));
  } else {
    answer.set("recordedFormats", Value());
  }
  auto selection = runtime_selection_load(folder);
  // There are three cases: an error, a read that found no selection, and a selection. The last two
  // set returnPath, to null when there is no previous runtime to go back to.
  if (selection && *selection) {
    answer.set("returnPath", (*selection)->previous
                                 ? runtime_status_build(folder, *(*selection)->previous)
                                 : Value());
  } else if (selection) {
    answer.set("returnPath", Value());
  }
  answer.set("running", std::move(running));
  if (!selection) {
    answer.set("selectionError", Value::string(selection.error().message));
  } else if (!*selection) {
    answer.set("selected", Value());
    answer.set("selection", Value());
  } else {
    const Value* own = state.engine_identity.find("runtimeId");
    // True only when this host's own runtimeId is a string equal to the selected one, so a running
    // host that is no longer the selected one answers false.
    answer.set("selected", Value::boolean(own != nullptr && own->is_string() &&
                                          own->as_string() == (*selection)->selected.runtime_id));
    answer.set("selection", runtime_selection_to_json(**selection));
  }
  return answer;
}

}  // namespace kestrom::host
