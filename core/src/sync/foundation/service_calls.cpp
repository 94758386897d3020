// The service calls of a sync step: service_send with its acceptance rules for answers and retry
// hints, the GET shortcut service_get and its form for a download thread, and the local copy of a
// mapped skill's content.
//
// The one stored change made here, in this order:
//   1. An executor's SignInRequired sets the partition's `authorizationStopped` and the paused
//      flag in memory.
//   2. The partition is committed before the error is returned, so a restarted host does not
//      send again for an identity the service has refused. A download thread writes nothing: the
//      sync thread records its SignInRequired when it takes the download's result.
#include <charconv>
#include <utility>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "sync/decoders.hpp"
#include "sync/service_threads.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The header trimmed of white space, read as a signed decimal integer and nothing else.
std::optional<std::int64_t> retry_after_seconds_of(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// What a readable, retryable error must carry to be trusted as a retry hint.
Result<void, SyncError> retry_hint_check(const HostedResponse& response,
                                         const contracts::RemoteError& error) {
  const bool hint_status = response.status == 503 || response.status == 429;
  if (!hint_status || !error.retry_after_seconds || *error.retry_after_seconds <= 0) {
    return unexpected(SyncError::protocol(std::string(texts::kRetryableWithoutRetryAfter)));
  }
  if (const auto header = response.headers.find(std::string(texts::kRetryAfterHeader));
      header != response.headers.end()) {
    if (retry_after_seconds_of(header->second) != error.retry_after_seconds) {
      return unexpected(SyncError::protocol(std::string(texts::kRetryAfterDisagrees)));
    }
  }
  if (error.code != texts::kRemoteTemporarilyUnavailable &&
      error.code != texts::kRemoteRateLimited) {
    return unexpected(SyncError::protocol(texts::unexpected_retryable_code(error.code)));
  }
  return {};
}

// An answer outside 2xx (or a 4xx envelope the caller takes as it is).
Result<HostedResponse, SyncError> answer_accept(HostedResponse response, ErrorEnvelopes envelopes) {
  const std::uint16_t status = response.status;
  const auto envelope = decode_error_envelope(response.body);
  if (envelopes == ErrorEnvelopes::Accept && status >= 400 && status <= 499 && status != 401 &&
      status != 403 && status != 429 && envelope && !envelope->error.retryable) {
    return response;
  }
  if ((status == 429 || status >= 500) && !envelope) {
    return unexpected(SyncError::unavailable(texts::service_answered(status)));
  }
  if (!envelope) return unexpected(SyncError::protocol(envelope.error()));
  if (envelope->error.retryable) KESTROM_TRY(retry_hint_check(response, envelope->error));
  return unexpected(SyncError::remote(envelope->error));
}

}  // namespace

bool service_send_possible(const SyncContext& context) {
  // Read through the const context: a look leaves the document's count of changes as it was.
  return context.identity && context.partition && !context.paused &&
         !context.partition->authorization_stopped;
}

Result<HostedResponse, SyncError> service_send(SyncContext& context, const HostedRequest& request,
                                               ErrorEnvelopes envelopes) {
  if (!service_send_possible(context)) return unexpected(SyncError::paused());
  const AccountIdentity identity{context.identity->account_id, context.identity->device_id};
  const GenerationGuard guard{*context.generation, context.generation->load()};
  auto executed = request_execute(context.service, request, identity, guard);
  if (!executed) {
    if (!guard.holds()) return unexpected(SyncError::paused());
    SyncError error = std::move(executed).error();
    if (error.kind() == SyncError::Kind::SignInRequired)
      KESTROM_TRY(sign_in_refusal_record(context));
    return unexpected(std::move(error));
  }
  if (!guard.holds() || context.paused) return unexpected(SyncError::paused());
  if (executed->status >= 200 && executed->status <= 299) return std::move(*executed);
  return answer_accept(std::move(*executed), envelopes);
}

Result<HostedResponse, SyncError> service_answer_taken(SyncContext& context,
                                                       std::uint64_t generation,
                                                       Result<HostedResponse, SyncError> answer) {
  if (!service_send_possible(context) || context.generation->load() != generation) {
    return unexpected(SyncError::paused());
  }
  if (!answer && answer.error().kind() == SyncError::Kind::SignInRequired) {
    KESTROM_TRY(sign_in_refusal_record(context));
  }
  return answer;
}

Result<void, SyncError> sign_in_refusal_record(SyncContext& context) {
  if (!context.partition) return unexpected(SyncError::paused());
  // (1) and (2) of the order above.
  context.partition->authorization_stopped = true;
  context.paused = true;
  return sync_commit(context);
}

Result<HostedResponse, SyncError> service_send_from_thread(const ThreadRequestState& state,
                                                           const HostedRequest& request) {
  if (state.stopped.load()) return unexpected(SyncError::paused());
  auto executed = request_execute(state.client, request, state.identity, state.guard);
  if (!state.guard.holds()) return unexpected(SyncError::paused());
  if (!executed) return unexpected(std::move(executed).error());
  if (executed->status >= 200 && executed->status <= 299) return std::move(*executed);
  return answer_accept(std::move(*executed), ErrorEnvelopes::Refuse);
}

Result<std::string, SyncError> service_get_from_thread(const ThreadRequestState& state,
                                                       std::string_view path) {
  if (state.stopped.load()) return unexpected(SyncError::paused());
  HostedRequest request;
  request.method = texts::kMethodGet;
  request.path = path;
  KESTROM_TRY_ASSIGN(HostedResponse response, service_send_from_thread(state, request));
  if (response.status != 200) {
    return unexpected(SyncError::protocol(texts::get_returned(path, response.status)));
  }
  return std::move(response.body);
}

Result<std::string, SyncError> service_get(
    SyncContext& context, std::string_view path,
    std::span<const std::pair<std::string, std::string>> query) {
  const std::uint64_t noted = context.generation->load();
  HostedRequest request;
  request.method = texts::kMethodGet;
  request.path = path;
  for (const auto& [name, value] : query) request.query.insert_or_assign(name, value);
  KESTROM_TRY_ASSIGN(HostedResponse response,
                     service_send(context, request, ErrorEnvelopes::Refuse));
  if (context.generation->load() != noted) return unexpected(SyncError::paused());
  if (response.status != 200) {
    return unexpected(SyncError::protocol(texts::get_returned(path, response.status)));
  }
  return std::move(response.body);
}

std::optional<contracts::Bundle> mapped_local_bundle(SyncContext& context,
                                                     std::string_view skill_id) {
  if (!context.partition) return std::nullopt;
  // Read in place: the document stays the one last stored for the apply that follows.
  const contracts::Partition& partition = *std::as_const(context.partition);
  const auto mapping = partition.mappings.find(std::string(skill_id));
  if (mapping == partition.mappings.end() || !mapping->second.local_hash) {
    return std::nullopt;
  }
  const std::string& local_hash = *mapping->second.local_hash;
  auto bundle = snapshot_load(context.engine, local_hash);
  if (!bundle || contracts::manifest_digest(bundle->manifest()) != local_hash) return std::nullopt;
  return std::move(*bundle);
}

}  // namespace kestrom::core
