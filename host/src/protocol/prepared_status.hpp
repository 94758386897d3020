// A status snapshot whose sync object is already written, handed from the router to the intake
// of the same connection thread. Only an intake that can send such a reply offers to take one;
// every other caller of the router gets the whole snapshot as a value.
#pragma once

#include <memory>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/host_state.hpp"

namespace kestrom::host::prepared_status {

namespace detail {
inline thread_local bool offered = false;
inline thread_local std::shared_ptr<const StatusSyncWritten> given;
}  // namespace detail

// Held by the intake around one request; what was given and not taken is dropped at its end.
class Offer {
 public:
  Offer() { detail::offered = true; }
  ~Offer() {
    detail::offered = false;
    detail::given.reset();
  }
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;
};

inline bool offered() { return detail::offered; }
inline void give(std::shared_ptr<const StatusSyncWritten> sync) { detail::given = std::move(sync); }
inline std::shared_ptr<const StatusSyncWritten> take() { return std::move(detail::given); }

// Sends the reply to request `id` whose result is `head` with the written sync object as its
// last member ("sync" sorts after every other member of a snapshot), whole or with its lists in
// parts as `reply_parts_send` sends them.
Result<void, StreamError> reply_send(PipeConnection& connection, const contracts::json::Value& id,
                                     const contracts::json::Value& head,
                                     const StatusSyncWritten& sync, bool in_parts);

}  // namespace kestrom::host::prepared_status
