/*
 * Sends queued uploads ahead, one thread per upload, and keeps each answer until the drain asks
 * for it. The thread started by start writes only to its own Sender, and the drain reads that
 * bundle and those answers only after finish has joined the thread. answer_take then hands the
 * answers out one at a time. Entries stay in the map until destruction, so one operation id is
 * started at most once.
 */
#include "sync/send/uploads_ahead.hpp"

#include <utility>

#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "sync/queue_helpers.hpp"
#include "sync/send/queue_step.hpp"
#include "sync/service_threads.hpp"

namespace kestrom::core {

namespace {

bool same_request(const HostedRequest& a, const HostedRequest& b) {
  return a.method == b.method && a.path == b.path && a.idempotency_key == b.idempotency_key &&
         a.query == b.query && a.body == b.body;
}

}  // namespace

UploadsSentAhead::~UploadsSentAhead() {
  stopped_.store(true);
  for (auto& [id, sender] : senders_by_id_) {
    // A thread that finish has joined is no longer joinable, and a second join would throw.
    if (sender->thread.joinable()) sender->thread.join();
  }
}

void UploadsSentAhead::start(SyncContext& context, std::uint64_t generation,
                             const contracts::PendingOperation& operation) {
  if (!has_room() || started(operation.id) || !operation.bundle_hash ||
      !service_send_possible(context) || context.generation->load() != generation) {
    return;
  }
  auto manifest = snapshot_manifest_read(context.engine, *operation.bundle_hash);
  if (!manifest) return;
  auto sender = std::make_unique<Sender>();
  // The Sender is on the heap, so this reference stays valid when the unique_ptr moves into the
  // map.
  Sender& out = *sender;
  const ThreadRequestState state{
      context.service, AccountIdentity{context.identity->account_id, context.identity->device_id},
      GenerationGuard{*context.generation, generation}, stopped_};
  sender->thread = std::thread([&out, &root = context.engine.root(), state, operation,
                                manifest = std::move(*manifest)]() mutable {
    platform::WorkerPool alone(0);
    out.bundle = queued_bundle_files_load(root, *operation.bundle_hash, std::move(manifest), alone);
    if (!out.bundle) return;
    // The intent and each file the service lacks, as the drain's checks of their answers move
    // the upload on; the first answer that does not move it on to a file ends the chain, and
    // the drain meets that answer as its own.
    const std::uint64_t finalize = content_finalize_step(out.bundle->manifest().files().size());
    contracts::PendingOperation at = std::move(operation);
    // With 3 files finalize is 4: an answer that moves step 1 straight to 4 skips files 2 and 3
    // and ends the loop.
    while (at.step < finalize && !state.stopped.load()) {
      auto request = queue_step_request(at, out.bundle);
      if (!request) return;
      Sent sent{*request, service_send_from_thread(state, *request)};
      std::optional<std::uint64_t> next;
      if (sent.answer) {
        auto moved = queue_upload_step_next(*sent.answer, at, out.bundle);
        // An empty optional in a successful result means the following step; a failed result
        // leaves next empty.
        if (moved) next = moved->value_or(at.step + 1);
      }
      out.sent.push_back(std::move(sent));
      if (!next) return;
      at.step = *next;
    }
  });
  senders_by_id_.emplace(operation.id, std::move(sender));
  ++running_;
}

std::optional<contracts::Bundle> UploadsSentAhead::finish(const std::string& operation_id) {
  const auto found = senders_by_id_.find(operation_id);
  if (found == senders_by_id_.end()) return std::nullopt;
  Sender& sender = *found->second;
  if (sender.finished) return std::nullopt;
  sender.thread.join();
  sender.finished = true;
  // The slot is freed here, not when the thread ends, so an upload that is done still counts
  // against has_room until finish.
  --running_;
  return std::exchange(sender.bundle, std::nullopt);
}

std::optional<Result<HostedResponse, SyncError>> UploadsSentAhead::answer_take(
    const std::string& operation_id, const HostedRequest& request) {
  const auto found = senders_by_id_.find(operation_id);
  // Testing finished first keeps this from reading sent while the thread may still append to it.
  if (found == senders_by_id_.end() || !found->second->finished) return std::nullopt;
  std::vector<Sent>& sent = found->second->sent;
  for (auto it = sent.begin(); it != sent.end(); ++it) {
    if (!same_request(it->request, request)) continue;
    Result<HostedResponse, SyncError> answer = std::move(it->answer);
    sent.erase(it);
    return answer;
  }
  return std::nullopt;
}

}  // namespace kestrom::core
