// Requests of a sync step sent from threads other than the sync thread (the downloads of a
// placement batch, the intents and files of the uploads a drain sends ahead). Such a thread reads
// nothing of the context: it sends with copies taken on the sync thread, and leaves every change of
// the partition to the sync thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Whether the context could send now: an account and a partition, sync not paused, the
// authorization not stopped. service_send checks it before every request, and a step checks it
// before it hands requests to threads.
bool service_send_possible(const SyncContext& context);

// What a thread sends with; taken on the sync thread while its step holds the context.
struct ThreadRequestState {
  ServiceClient& client;
  AccountIdentity identity;
  GenerationGuard guard;
  // Raised by the owner when the step no longer wants the answers: Paused before the next send.
  const std::atomic<bool>& stopped;
};

// service_get from a thread: the same checks of the answer, and Paused when the guard stops
// holding or the owner stopped; a SignInRequired is returned as it is, for the sync thread to
// record with sign_in_refusal_record.
Result<std::string, SyncError> service_get_from_thread(const ThreadRequestState& state,
                                                       std::string_view path);

// service_send from a thread: the same classes of answer (2xx, a readable error envelope, an
// unavailable service), and Paused when the guard stops holding or the owner stopped; a
// SignInRequired is returned as it is, for the sync thread to record as service_send would.
Result<HostedResponse, SyncError> service_send_from_thread(const ThreadRequestState& state,
                                                           const HostedRequest& request);

// An answer a thread had for a request of the sync step, taken on the sync thread as
// service_send would have given it: Paused when the context could not send now or the
// `generation` the thread sent under is gone, and a SignInRequired recorded as service_send
// records it.
Result<HostedResponse, SyncError> service_answer_taken(SyncContext& context,
                                                       std::uint64_t generation,
                                                       Result<HostedResponse, SyncError> answer);

// What service_send does on the sync thread when the service refuses the identity: stops the
// partition's authorization and pauses, and commits that; the commit's failure when it fails.
Result<void, SyncError> sign_in_refusal_record(SyncContext& context);

}  // namespace kestrom::core
