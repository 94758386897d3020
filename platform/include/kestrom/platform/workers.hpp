// A few threads kept for one operation, for work that splits into independent items: hashing the
// files of a digest pass, flushing a batch of new files. The pool owns and joins its threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrom::platform {

class WorkerPool {
 public:
  // `helpers` threads beside the caller; 0 runs every item on the calling thread.
  explicit WorkerPool(std::size_t helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task(i) for every i in [0, count) on the helpers and the calling thread, in any order,
  // and returns once every item is done. A call made from inside a task runs its items on that
  // thread; calls from two threads take turns.
  void run_each(std::size_t count, const std::function<void(std::size_t)>& task);

  std::size_t helpers() const { return threads_.size(); }

 private:
  struct Job;
  void serve();
  void work_on(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::mutex turn_;
  Job* job_ = nullptr;
  std::size_t generation_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Helpers for an install's digest and write passes: the cores beyond the caller's, at most 7.
std::size_t worker_helpers_default();

}  // namespace kestrom::platform
