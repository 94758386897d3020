#include "kestrom/platform/workers.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>

namespace kestrom::platform {

namespace {

// The pool whose task the current thread is running, so a nested call runs inline instead of
// waiting for threads that are all busy with the outer call.
thread_local const WorkerPool* running_in = nullptr;

constexpr std::size_t kMostHelpers = 7;
// Flushes the disk is given at once; beyond about this many, they wait in its queue anyway.
constexpr std::size_t kWaitingHelpers = 15;

}  // namespace

struct WorkerPool::Job {
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t count = 0;
  std::size_t width = 0;  // helpers with a lower index take items
  std::atomic<std::size_t> next{0};
};

WorkerPool::WorkerPool(std::size_t helpers) : WorkerPool(helpers, helpers) {}

WorkerPool::WorkerPool(std::size_t helpers, std::size_t compute_helpers)
    : helpers_(helpers), compute_helpers_(std::min(helpers, compute_helpers)) {
  threads_.reserve(helpers);
}

void WorkerPool::helpers_start(std::size_t width) {
  // A helper started while a job is out joins it: its generation is one it has not seen.
  for (std::size_t i = threads_.size(); i < width; ++i) {
    threads_.emplace_back([this, i] { serve(i); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  wake_waits_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::work_on(Job& job) {
  const WorkerPool* outer = running_in;
  running_in = this;
  for (std::size_t i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1)) {
    (*job.task)(i);
  }
  running_in = outer;
}

void WorkerPool::serve(std::size_t index) {
  current_thread_yield_to_wakers();
  std::size_t seen = 0;
  // Helpers that take waits only are woken for those alone: a compute job on few cores should
  // not wake a dozen threads that sit it out.
  std::condition_variable& wake = index < compute_helpers_ ? wake_ : wake_waits_;
  std::unique_lock lock(mutex_);
  while (true) {
    wake.wait(lock, [&] { return stopping_ || (job_ != nullptr && generation_ != seen); });
    if (stopping_) return;
    seen = generation_;
    Job* job = job_;
    // A helper beyond the job's width sits it out, and is never waited for.
    if (index >= job->width) continue;
    ++busy_;
    lock.unlock();
    work_on(*job);
    lock.lock();
    // The caller's job lives on its stack: it may only return once no helper still holds it.
    if (--busy_ == 0) done_.notify_all();
  }
}

void WorkerPool::run_each(std::size_t count, const std::function<void(std::size_t)>& task) {
  run_each(count, task, WorkKind::Compute);
}

void WorkerPool::run_each(std::size_t count, const std::function<void(std::size_t)>& task,
                          WorkKind kind) {
  if (count == 0) return;
  const std::size_t width = kind == WorkKind::Compute ? compute_helpers_ : helpers_;
  if (width == 0 || count == 1 || running_in == this) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::lock_guard turn(turn_);
  helpers_start(width);
  Job job{&task, count, width};
  start(job, kind);
  finish(job);
}

void WorkerPool::run_each_beside(std::size_t count, const std::function<void(std::size_t)>& task,
                                 const std::function<void()>& meanwhile) {
  if (count == 0 || compute_helpers_ == 0 || running_in == this) {
    meanwhile();
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::lock_guard turn(turn_);
  helpers_start(compute_helpers_);
  Job job{&task, count, compute_helpers_};
  start(job, WorkKind::Compute);
  // The job lives on this stack: it is finished even when `meanwhile` throws.
  struct Finish {
    WorkerPool& pool;
    Job& job;
    ~Finish() { pool.finish(job); }
  } finish_job{*this, job};
  meanwhile();
}

void WorkerPool::start(Job& job, WorkKind kind) {
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    ++generation_;
  }
  wake_.notify_all();
  if (kind == WorkKind::Waits) wake_waits_.notify_all();
}

void WorkerPool::finish(Job& job) {
  work_on(job);
  std::unique_lock lock(mutex_);
  // Every item has been taken; wait for the helpers still finishing theirs.
  job_ = nullptr;
  done_.wait(lock, [&] { return busy_ == 0; });
}

void current_thread_yield_to_wakers() {
  // SCHED_BATCH keeps the thread's share of the cores and drops only its preemption of the
  // thread that woke it.
  const sched_param param{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
}

std::size_t worker_helpers_default() {
  // The cores this process may run on (taskset narrows them), not every core of the machine.
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cores = std::max(1, CPU_COUNT(&allowed));
  }
  return std::min(kMostHelpers, cores - 1);
}

std::size_t worker_helpers_waiting() { return std::max(kWaitingHelpers, worker_helpers_default()); }

}  // namespace kestrom::platform
