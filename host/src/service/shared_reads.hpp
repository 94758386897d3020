// Reads that many clients ask for at once (the listing of a large library, its setup health)
// run once for all who wait: a request that comes while the same read runs waits for the next
// run, which starts after it came, and takes a copy of that run's answer. No answer is kept
// beyond the run's waiters, so no one is ever answered from a read older than their request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

class SharedReads {
 public:
  using Answer = Result<contracts::json::Value, HostError>;

  // The answer of a run of `read` that started after this call: this caller's own, or that of
  // the run another caller with the same `key` starts once the one running now has ended.
  Answer read_shared(const std::string& key, const std::function<Answer()>& read);

  // How many callers are inside read_shared for `key` now, running or waiting.
  std::size_t callers_inside(const std::string& key);

 private:
  struct Flight {
    bool running = false;
    std::uint64_t started = 0;     // runs begun
    std::uint64_t finished = 0;    // runs ended; `last` is the answer of the last of them
    std::shared_ptr<Answer> last;  // read, not changed, while others may hold it
    std::size_t waiting = 0;       // callers inside read_shared for this key
  };

  std::mutex lock_;
  std::condition_variable ended_;
  std::map<std::string, Flight> flights_;
};

}  // namespace kestrom::host
