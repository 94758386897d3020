/*
 * Holds the host's shared runtime state and decides which requests and sync runs may go ahead. A
 * request passes through admission_run, which either calls the handler directly, calls it under a
 * handover ticket, or refuses it with a retryable error. status.snapshot is the exception: refused
 * a ticket, it is answered from the last stored snapshot. HostStateServices gives background work
 * the same gate and records sync runs for the scheduler. Each piece of shared state has its own
 * lock, so code here takes what it needs under one lock and does slow work after letting go where
 * it can.
 */
#include "kestrom/host/host_state.hpp"

#include <array>
#include <exception>
#include <string_view>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/socket.hpp"
#include "protocol/method_rows.hpp"
#include "protocol/texts.hpp"
#include "service/notify.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;

namespace {

// One flag for the whole process, not for each HostState. Nothing here sets it back to false, so a
// stop once asked for stays asked for.
std::atomic<bool> g_stop_requested{false};

constexpr auto kHintSpacing = std::chrono::seconds(5);

}  // namespace

bool stop_requested() { return g_stop_requested.load(); }
// The flag is set before the wake is raised, so a thread woken by it already reads true. In the
// other order it could look, see false and go back to waiting.
void stop_request() {
  g_stop_requested.exchange(true);
  stop_wake().raise();
}
// Built on first use, which the language makes safe across threads. Every caller gets the same
// object, so one raise reaches whoever waits on it.
const platform::SocketWake& stop_wake() {
  static const platform::SocketWake wake;
  return wake;
}
const std::atomic<bool>& stop_flag() { return g_stop_requested; }

void activity_touch(HostState& state) {
  const auto now = state.clock.now();
  const std::lock_guard guard(state.last_activity_lock);
  state.last_activity = now;
}

std::chrono::steady_clock::duration activity_idle_for(HostState& state) {
  const auto now = state.clock.now();
  const std::lock_guard guard(state.last_activity_lock);
  return now - state.last_activity;
}

// The session id is copied into session because events later takes the string itself by move. A
// host given an idle_exit is temporary, and only a host that is not temporary starts with the
// scheduler always on.
HostState::HostState(ServeOptions options, std::string session_id, json::Value identity,
                     const MonotonicClock& monotonic)
    : generation(options.generation),
      library_home(std::move(options.library_home)),
      profile(std::move(options.profile)),
      session(session_id),
      app_build(std::move(options.app_build)),
      engine_identity(std::move(identity)),
      managed_by(std::move(options.mode)),
      profile_folder(std::move(options.profile_folder)),
      temporary(options.idle_exit.has_value()),
      clock(monotonic),
      events(std::move(session_id)),
      handover(monotonic),
      notifications(notify_status_new()) {
  scheduler.always_on = !temporary;
  // Idle time counts from construction until the first activity_touch.
  last_activity = clock.now();
}

std::uint64_t HostStateServices::session_generation() const {
  return state_.session_generation.load();
}

bool HostStateServices::notifications_live() const {
  if (state_.user_paused.load()) return false;
  const std::lock_guard guard(state_.scheduler_lock);
  return state_.scheduler.always_on || state_.scheduler.share_count > 0;
}

bool HostStateServices::engine_admitting() const {
  return state_.handover.handover_admission_state() == AdmissionState::Open;
}

// The handover gate is asked first, so no folder is opened while the engine is held back. An unset
// claim means not ready, while a claim that lists no folders passes, since the loop finds nothing
// to refuse.
bool HostStateServices::library_ready() const {
  if (!engine_admitting()) return false;
  const std::lock_guard guard(state_.claim_state_lock);
  if (!state_.claim_state) return false;
  for (const auto& folder : *state_.claim_state) {
    if (!platform::root_open(folder.string())) return false;
  }
  return true;
}

// Records a run for the scheduler rather than starting one. The generation is compared under
// scheduler_lock, and a request made for an earlier session is dropped. True means a run is due
// now, even when it merged into one already pending.
bool HostStateServices::sync_run_request(SyncTrigger trigger, std::uint64_t generation) {
  const std::lock_guard guard(state_.scheduler_lock);
  if (generation != state_.session_generation.load()) return false;
  if (state_.user_paused.load()) return false;
  const auto now = state_.clock.now();
  auto& scheduler = state_.scheduler;
  // Spacing applies to hints alone. The cast drops fractions: 4.9 seconds since the last hint run
  // counts as 4 and is refused, 5.0 is let through.
  if (trigger == SyncTrigger::Hint && scheduler.last_hint_run &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *scheduler.last_hint_run) <
          kHintSpacing) {
    return false;
  }
  // A pending run of the same generation keeps its first trigger; only one from an older
  // generation is replaced.
  if (!scheduler.pending_run || scheduler.pending_run->generation < generation) {
    scheduler.pending_run = PendingRun{trigger, generation};
  }
  scheduler.next_run = now;
  return true;
}

bool HostStateServices::stop_requested() const { return host::stop_requested(); }

// The ticket is taken before the engine lock and, being declared first, is given back last, after
// the lock is free. False means the work was never called.
bool HostStateServices::admit_work(const Work& work) {
  auto ticket = state_.handover.handover_admit_request();
  if (!ticket) return false;
  const std::lock_guard engine(state_.engine_lock);
  const std::filesystem::path home = state_.library_home;
  work(state_.engine, home);
  return true;
}

void HostStateServices::library_changed(std::vector<json::Value> changes) {
  for (auto& change : changes) {
    event_emit(state_.events, texts::kEventLibraryChanged, std::move(change));
  }
}

std::size_t HostStateServices::event_subscriber_count() {
  // The host:: prefix is needed: without it the name would find this member, not the free
  // function.
  return host::event_subscriber_count(state_.events);
}

void SwitchesFirst::begin() {
  const std::lock_guard guard(mutex_);
  ++under_way_;
}

// The lock is let go before the notify, so a woken read does not at once block on the mutex.
void SwitchesFirst::end() {
  {
    const std::lock_guard guard(mutex_);
    --under_way_;
  }
  ended_.notify_all();
}

// Waits until no switch is under way, or for longest_ at most. It returns nothing, so a caller
// cannot tell a timeout from a clear way. The mutex is held again after the wait, which keeps the
// count right.
void SwitchesFirst::wait_for_switches() {
  std::unique_lock guard(mutex_);
  ++reads_waiting_;
  ended_.wait_for(guard, longest_, [&] { return under_way_ == 0; });
  --reads_waiting_;
}

std::size_t SwitchesFirst::reads_waiting() {
  const std::lock_guard guard(mutex_);
  return reads_waiting_;
}

bool admission_exempt_method(std::string_view method) {
  // Only an announced method is exempt: its row says so.
  const methods::MethodRow* row = methods::method_row(method);
  return row != nullptr && methods::admission_exempt(*row);
}

HostError engine_switching_error(const HostState& state) {
  HostError error = host_error(texts::kEngineSwitchingCode, texts::kEngineSwitching);
  error.retryable = true;
  const auto phase = state.handover.handover_admission_state();
  return host_error_with_detail(std::move(error), "admission",
                                json::Value::string(std::string(admission_state_name(phase))));
}

namespace {

// Turns anything a handler throws into an error result, so no exception passes the caller of
// admission_run.
Result<json::Value, HostError> handler_run_catching(const RequestHandler& handler,
                                                    const json::Value& params) {
  try {
    return handler(params);
  } catch (const std::exception& e) {
    return unexpected(host_error_from_panic(e.what()));
  } catch (...) {
    return unexpected(host_error_from_panic("unknown exception"));
  }
}

Result<json::Value, HostError> admission_cached_status(HostState& state) {
  json::Value copy = last_status_snapshot_copy(state);
  // Without a stored snapshot there is nothing to answer from, so the caller gets the switching
  // error.
  if (!copy.is_object()) return unexpected(engine_switching_error(state));
  copy.set("running", json::Value::boolean(true));
  // Read after the snapshot lock is released: the two locks are never held together.
  const auto phase = state.handover.handover_admission_state();
  json::Value* host = copy.find("host");
  if (host == nullptr || !host->is_object()) {
    copy.set("host", json::Value::object());
    host = copy.find("host");
  }
  host->set("admission", json::Value::string(std::string(admission_state_name(phase))));
  return copy;
}

}  // namespace

namespace {

// Gives `add` the pieces of `count` items of `items` from `first` on, between commas.
template <typename Add>
void item_pieces_each(const StatusSyncWritten::ItemTexts& items, std::size_t first,
                      std::size_t count, const Add& add) {
  // Commas go between items only: three items give five pieces, and a count of zero gives none.
  for (std::size_t k = 0; k < count; ++k) {
    if (k != 0) add(",");
    add(*items[first + k]);
  }
}

// Gives `add` the pieces of the whole sync object, in order.
template <typename Add>
void whole_pieces_each(const StatusSyncWritten& sync, const Add& add) {
  add("{");
  for (std::size_t i = 0; i < sync.members.size(); ++i) {
    const StatusSyncWritten::Member& member = sync.members[i];
    if (i != 0) add(",");
    add(member.text);
    // A member without a list is complete in its text. For the others the closing bracket is added
    // below, so their text must already hold the opening one.
    if (member.list == StatusSyncWritten::kNoList) continue;
    const StatusSyncWritten::ItemTexts& items = *sync.lists[member.list];
    item_pieces_each(items, 0, items.size(), add);
    add("]");
  }
  add("}");
}

// Gives `add` the pieces of part frame `part`'s text after its id.
template <typename Add>
void part_pieces_each(const StatusSyncWritten& sync, std::size_t part, const Add& add) {
  const StatusSyncWritten::Part& of = sync.parts[part];
  add(sync.part_openings[of.list]);
  item_pieces_each(*sync.lists[of.list], of.first, of.count, add);
  add("]}}");
}

}  // namespace

void StatusSyncWritten::whole_pieces(std::vector<std::string_view>& into) const {
  // Appends to the vector without clearing it. The views borrow this object's strings, so it must
  // outlive them.
  whole_pieces_each(*this, [&](std::string_view piece) { into.push_back(piece); });
}

std::string StatusSyncWritten::whole_text() const {
  std::string text;
  whole_pieces_each(*this, [&](std::string_view piece) { text += piece; });
  return text;
}

void StatusSyncWritten::part_tail_pieces(std::size_t part,
                                         std::vector<std::string_view>& into) const {
  part_pieces_each(*this, part, [&](std::string_view piece) { into.push_back(piece); });
}

std::size_t StatusSyncWritten::part_tail_size(std::size_t part) const {
  std::size_t size = 0;
  // Walks the same pieces as part_tail_pieces, so the size matches what that gives.
  part_pieces_each(*this, part, [&](std::string_view piece) { size += piece.size(); });
  return size;
}

json::Value last_status_snapshot_copy(HostState& state) {
  json::Value copy;
  std::shared_ptr<const StatusSyncWritten> written;
  {
    // Both are taken under one lock so that the snapshot and its written sync belong together.
    const std::lock_guard guard(state.last_status_snapshot_lock);
    copy = state.last_status_snapshot;
    written = state.last_status_sync_written;
  }
  // Read back outside the lock: the written object is never changed once made.
  if (copy.is_object() && copy.find("sync") == nullptr && written) {
    auto sync = json::value_from_json(written->whole_text());
    // If the text cannot be read back, sync is still set, to a default value.
    copy.set("sync", sync ? std::move(*sync) : json::Value());
  }
  return copy;
}

Result<json::Value, HostError> admission_run(HostState& state, std::string_view method,
                                             const json::Value& params,
                                             const RequestHandler& handler) {
  // Refused before admission: a malformed request gets its own answer even during a handover.
  if (!params.is_null() && !params.is_object()) {
    return unexpected(host_error(texts::kInvalidInput, texts::kParamsMustBeObject));
  }
  if (admission_exempt_method(method)) return handler_run_catching(handler, params);
  auto ticket = state.handover.handover_admit_request();
  if (!ticket) {
    if (method == "status.snapshot") return admission_cached_status(state);
    return unexpected(engine_switching_error(state));
  }
  // The ticket goes back when this scope ends: after the answer is built, before it is written.
  return handler_run_catching(handler, params);
}

}  // namespace kestrom::host
