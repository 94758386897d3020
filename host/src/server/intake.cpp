// The request intake of one connection: read a frame, check its envelope, admit it, answer it
// (itself, or through the router), signal what changed, write the one answer, repeat.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "kestrom/host/envelopes.hpp"
#include "kestrom/host/serve.hpp"
#include "protocol/method_rows.hpp"
#include "protocol/prepared_status.hpp"
#include "server/texts.hpp"

namespace kestrom::host {
namespace {

namespace texts = server_texts;
using contracts::json::Value;

// Whether the reply says the host restarts (the credential store was switched).
bool answer_says_restarting(const Value& reply) {
  const Value* result = reply.find("result");
  const Value* restarting =
      result != nullptr && result->is_object() ? result->find("restarting") : nullptr;
  return restarting != nullptr && restarting->is_bool() && restarting->as_bool();
}

bool rescan_follows(std::string_view method) {
  const auto* row = methods::method_row(method);
  return row != nullptr && row->rescan == methods::Rescan::Yes;
}

// The resume point of a subscription: {session, cursor}, or a bare cursor (which always resyncs).
std::optional<EventSince> since_from_params(const Value& params) {
  const Value* since = params.find("since");
  if (since == nullptr) return std::nullopt;
  if (since->is_object()) {
    const Value* session = since->find("session");
    const Value* cursor = since->find("cursor");
    if (session != nullptr && session->is_string() && cursor != nullptr && cursor->is_number()) {
      if (const auto n = cursor->as_u64()) return EventSince{std::string(session->as_string()), *n};
    }
    return std::nullopt;
  }
  if (since->is_number() && since->as_u64()) {
    return EventSince{"", std::numeric_limits<std::uint64_t>::max()};
  }
  return std::nullopt;
}

// The stream leaves the request slots for the subscribers' own: false, with nothing taken, when
// they are all in use.
bool subscription_slot_take(HostState& state) {
  if (state.live_subscriptions.fetch_add(1) < kSubscriptionLimit) return true;
  state.live_subscriptions.fetch_sub(1);
  return false;
}

Result<void, StreamError> subscription_serve(HostState& state, PipeConnection& connection,
                                             const Value& id, const Value& params,
                                             const IntakeSettings& settings) {
  // The slot subscription_slot_take took is given back whichever way the stream ends.
  struct SlotRelease {
    std::atomic<std::uint32_t>& count;
    ~SlotRelease() { count.fetch_sub(1); }
  } release{state.live_subscriptions};
  const EventSubscription subscription = event_subscribe(state.events, since_from_params(params));
  Value result = Value::object();
  result.set("cursor", Value::unsigned_integer(subscription.cursor));
  result.set("resync", Value::boolean(subscription.resync));
  result.set("session", Value::string(state.session));
  if (auto written = reply_send(connection, rpc_reply(id, std::move(result))); !written) {
    event_unsubscribe(state.events, subscription.subscriber);
    return written;
  }
  return event_stream_serve(state.events, subscription, connection, *settings.event_clock,
                            stop_flag());
}

struct Outcome {
  Result<Value, HostError> answer;
  bool params_invalid = false;
};

Outcome request_answer(HostState& state, HostHandlers& handlers, bool& scheduler_share,
                       const ConnectionOptions& options, const RpcRequest& request,
                       const Value& params) {
  const std::string& method = request.method;
  // Envelope first, admission after: a malformed request gets its own answer even mid-handover.
  return Outcome{
      admission_run(
          state, method, params,
          [&](const Value& p) -> Result<Value, HostError> {
            if (method == texts::kServiceStop && state.generation && !options.supports_runtime) {
              return unexpected(host_error(texts::kRuntimeManagedCode, texts::kRuntimeManaged));
            }
            if (method == texts::kSchedulerSet) {
              const Value* enabled = p.find("enabled");
              if (enabled == nullptr || !enabled->is_bool()) {
                return unexpected(host_error(texts::kInvalidInput, texts::kEnabledRequired));
              }
              return handlers.scheduler_set(
                  state, scheduler_share,
                  enabled->as_bool() ? SchedulerShare::Take : SchedulerShare::GiveBack);
            }
            auto routed = request_router(state, handlers, method, p);
            // Library work may have changed folders, whether it succeeded or not.
            if (rescan_follows(method)) handlers.library_watch_request_rescan(state);
            return routed;
          }),
      !request.params.is_null() && !request.params.is_object()};
}

void status_signal(HostState& state, std::string_view method) {
  const auto* row = methods::method_row(method);
  if (row != nullptr && !row->domains.empty()) status_changed_emit(state, row->domains, method);
}

}  // namespace

Value connection_busy_frame() {
  Value error = Value::object();
  error.set("code", Value::string(std::string(texts::kBusyCode)));
  error.set("message", Value::string(std::string(texts::kTooManyConnections)));
  Value frame = Value::object();
  frame.set("error", std::move(error));
  return frame;
}

HostError connection_busy_error() {
  HostError error = host_error(texts::kBusyCode, texts::kTooManyConnections);
  error.retryable = true;
  return error;
}

Result<void, StreamError> request_intake(HostState& state, PipeConnection& connection,
                                         const ConnectionOptions& options,
                                         const IntakeSettings& settings) {
  HostHandlers& handlers = *settings.handlers;
  bool scheduler_share = false;
  // The connection's share of the scheduler lasts only as long as the connection.
  struct ShareRelease {
    HostState& state;
    HostHandlers& handlers;
    bool& share;
    ~ShareRelease() {
      if (share) (void)handlers.scheduler_set(state, share, SchedulerShare::GiveBack);
    }
  } release{state, handlers, scheduler_share};

  for (;;) {
    auto frame = frame_read(connection);
    if (!frame) {
      if (frame.error().kind == StreamErrorKind::UnexpectedEof) return {};
      (void)frame_write_json(connection, bad_frame_error(frame.error().message));
      return unexpected(frame.error());
    }
    const RpcRequest request = rpc_request_from_value(*frame);
    // Absent or null params read as {}.
    const Value params = request.params.is_null() ? Value::object() : request.params;
    const bool params_invalid = !params.is_object();
    activity_touch(state);
    if (request.method == texts::kEventsSubscribe && !params_invalid) {
      if (subscription_slot_take(state)) {
        return subscription_serve(state, connection, request.id, params, settings);
      }
      // Past the subscribers' limit the connection stays a request connection.
      KESTROM_TRY(reply_send(connection, rpc_error_reply(request.id, connection_busy_error())));
      continue;
    }
    // A status snapshot may come with its sync object already written, sent as it is.
    const prepared_status::Offer offer;
    Outcome outcome = request_answer(state, handlers, scheduler_share, options, request, params);
    if (!outcome.params_invalid) status_signal(state, request.method);
    const Value* parts_flag = params.is_object() ? params.find("parts") : nullptr;
    const bool in_parts = parts_flag != nullptr && parts_flag->is_bool() && parts_flag->as_bool();
    const auto lists = reply_part_lists(request.method);
    if (const auto written = prepared_status::take(); written && outcome.answer) {
      activity_touch(state);
      // A method whose reply has no lists in parts is answered whole.
      KESTROM_TRY(prepared_status::reply_send(connection, request.id, *outcome.answer, *written,
                                              in_parts && !lists.empty()));
      continue;
    }
    Value reply = outcome.answer ? rpc_reply(request.id, std::move(*outcome.answer))
                                 : rpc_error_reply(request.id, outcome.answer.error());
    const bool answered = reply.find("result") != nullptr;
    // An answer that says the host restarts (the credential store was switched) is the last this
    // host gives: it stops once the answer is written, not before.
    const bool restarts = answered && answer_says_restarting(reply);
    const bool ends_host = answered && (request.method == texts::kServiceStop ||
                                        request.method == texts::kHandoverFinish || restarts);
    // Refused before the answer is written: its reader may connect again at once, and would
    // otherwise be taken by this host (on the old credential store) before it stops.
    if (ends_host) state.clients_refused.store(true);
    activity_touch(state);
    Result<void, StreamError> sent =
        in_parts && !lists.empty() ? reply_parts_send(connection, std::move(reply), lists)
        : method_carries_secret(request.method) ? reply_send_clearing(connection, reply)
                                                : reply_send(connection, reply);
    if (ends_host) stop_request();
    if (!sent) return sent;
  }
}

}  // namespace kestrom::host
