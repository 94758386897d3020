#include "service/shared_reads.hpp"

namespace kestrom::host {

SharedReads::Answer SharedReads::read_shared(const std::string& key,
                                             const std::function<Answer()>& read) {
  std::unique_lock guard(lock_);
  Flight& flight = flights_[key];
  ++flight.waiting;
  // A run that is already going began before this request came: only the next one will do.
  const std::uint64_t wanted = flight.started + 1;
  std::shared_ptr<Answer> answer;
  for (;;) {
    if (flight.finished >= wanted) {
      answer = flight.last;
      break;
    }
    if (!flight.running) {
      flight.running = true;
      ++flight.started;
      guard.unlock();
      std::shared_ptr<Answer> made;
      try {
        made = std::make_shared<Answer>(read());
      } catch (...) {
        // A read that throws ends its run without an answer; the next caller runs it again.
        guard.lock();
        flight.running = false;
        ended_.notify_all();
        if (--flight.waiting == 0) flights_.erase(key);
        throw;
      }
      guard.lock();
      flight.running = false;
      flight.finished = flight.started;
      flight.last = made;
      ended_.notify_all();
      answer = std::move(made);
      break;
    }
    ended_.wait(guard);
  }
  // The last caller out drops the answer: nothing is held once nobody waits.
  if (--flight.waiting == 0) flights_.erase(key);
  // Counted under the lock: with the flight gone no one can take the answer any more, so its
  // last holder takes it whole instead of copying a listing it alone still needs.
  if (answer.use_count() == 1) {
    Answer own = std::move(*answer);
    guard.unlock();
    return own;
  }
  guard.unlock();
  return *answer;
}

std::size_t SharedReads::callers_inside(const std::string& key) {
  const std::lock_guard guard(lock_);
  const auto found = flights_.find(key);
  return found == flights_.end() ? 0 : found->second.waiting;
}

}  // namespace kestrom::host
