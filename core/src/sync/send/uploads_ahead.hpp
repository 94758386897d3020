// The uploads a drain sends ahead: the intents and files of the uploads marked under one commit
// after the one the drain sends go out on threads of their own, each upload's requests in its own
// order, while the drain checks and books the answers of the one before (queue_drain.cpp, point
// 9). A first upload is a long chain of small requests, each waiting on the service in turn, and
// the waits were most of its time. The drain takes each answer, in its own order, as if it had
// sent the request then; a sender stores nothing and sends no finalize, so every skill is
// accepted in the drain's order, by the drain's own request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

class UploadsSentAhead {
 public:
  // At most `senders` uploads are sent ahead at once; none below 1.
  explicit UploadsSentAhead(std::size_t senders) : most_running_(senders) {}
  UploadsSentAhead(const UploadsSentAhead&) = delete;
  UploadsSentAhead& operator=(const UploadsSentAhead&) = delete;
  // Stops every sender before its next request and waits for it: the drain that owns them is
  // leaving, and the marks it committed stand for whatever they sent.
  ~UploadsSentAhead();

  // Whether one more upload may be sent ahead now.
  bool has_room() const { return running_ < most_running_; }
  bool started(const std::string& operation_id) const {
    return senders_by_id_.count(operation_id) != 0;
  }
  // Starts sending the intent and files of `operation`, an upload at its intent, under the
  // drain's `generation`. Its bundle's manifest row is read here, on the drain's thread; nothing
  // is started when it cannot be read or the context could not send now, and the drain then
  // sends the upload itself.
  void start(SyncContext& context, std::uint64_t generation,
             const contracts::PendingOperation& operation);
  // Waits for the sender of `operation_id` to finish; the bundle it loaded and proved, if any.
  // Its answers stay for answer_take.
  std::optional<contracts::Bundle> finish(const std::string& operation_id);
  // The answer a finished sender of `operation_id` had for exactly this request, taken once.
  std::optional<Result<HostedResponse, SyncError>> answer_take(const std::string& operation_id,
                                                               const HostedRequest& request);

 private:
  struct Sent {
    HostedRequest request;
    Result<HostedResponse, SyncError> answer;
  };
  struct Sender {
    std::thread thread;
    std::optional<contracts::Bundle> bundle;
    std::vector<Sent> sent;
    bool finished = false;
  };

  std::size_t most_running_;
  std::size_t running_ = 0;
  std::atomic<bool> stopped_{false};
  // What each sender sends with: it outlives every sender, and is never changed after start.
  std::map<std::string, std::unique_ptr<Sender>> senders_by_id_;
};

}  // namespace kestrom::core
