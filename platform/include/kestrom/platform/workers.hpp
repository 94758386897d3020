// A few threads kept for one operation, for work that splits into independent items: hashing the
// files of a digest pass, flushing a batch of new files. The pool owns and joins its threads.
//
// Items that keep a core busy (hashing, copying in memory) gain nothing from more threads than
// cores; items that wait for the disk (flushes) do: a disk that sees many flushes at once merges
// them, so a batch of files costs a few cache flushes instead of one each. A pool therefore may
// keep more helpers than cores and let only some of them take the items of compute work. A helper
// starts with the first call that needs it: a pool kept for flushes that never come costs no
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrom::platform {

// What the items of one call spend their time on.
enum class WorkKind { Compute, Waits };

class WorkerPool {
 public:
  // `helpers` threads beside the caller, each taking items of both kinds; 0 runs every item on
  // the calling thread.
  explicit WorkerPool(std::size_t helpers);
  // `helpers` threads beside the caller, of which the first `compute_helpers` (at most all) take
  // items of WorkKind::Compute; every helper takes items of WorkKind::Waits.
  WorkerPool(std::size_t helpers, std::size_t compute_helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task(i) for every i in [0, count) on the helpers and the calling thread, in any order,
  // and returns once every item is done. A call made from inside a task runs its items on that
  // thread; calls from two threads take turns.
  // The items are WorkKind::Compute.
  void run_each(std::size_t count, const std::function<void(std::size_t)>& task);
  void run_each(std::size_t count, const std::function<void(std::size_t)>& task, WorkKind kind);
  // run_each of WorkKind::Compute items while the calling thread first runs `meanwhile`, then
  // takes the items still left: the helpers work ahead on the next batch while the caller
  // finishes the last one. `meanwhile` must not use this pool; with no helpers it runs first and
  // the items after it.
  void run_each_beside(std::size_t count, const std::function<void(std::size_t)>& task,
                       const std::function<void()>& meanwhile);

  std::size_t helpers() const { return helpers_; }
  std::size_t compute_helpers() const { return compute_helpers_; }

 private:
  struct Job;
  void serve(std::size_t index);
  // Starts the helpers a job of `width` takes that have not started yet; called on its turn.
  void helpers_start(std::size_t width);
  void work_on(Job& job);
  // Hands the job to the helpers; finish takes the items left and waits for the helpers.
  void start(Job& job, WorkKind kind);
  void finish(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;        // the compute helpers
  std::condition_variable wake_waits_;  // the helpers beyond them
  std::condition_variable done_;
  std::mutex turn_;
  Job* job_ = nullptr;
  std::size_t generation_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::size_t helpers_ = 0;
  std::size_t compute_helpers_ = 0;
  std::vector<std::thread> threads_;  // the helpers started so far, by index
};

// Makes the calling thread one that does not take the core from the thread that wakes it: it runs
// when a core is free or its turn comes, as before, but waking it never stops the waker at once.
// For helper threads whose caller (an operation's own thread) is the one the operation waits on:
// on two cores, each wake of a helper stopped the caller in the middle of its own work. A hint:
// where the system refuses it, nothing changes.
void current_thread_yield_to_wakers();

// Helpers for an install's digest and write passes: the cores beyond the caller's, at most 7.
std::size_t worker_helpers_default();
// Helpers for the flushes of an install's batches, whatever the cores: at least
// worker_helpers_default().
std::size_t worker_helpers_waiting();

}  // namespace kestrom::platform
