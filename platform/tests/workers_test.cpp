#include "kestrom/platform/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrom::platform {
namespace {

// Every item runs exactly once, whatever the pool size and the item count, call after call on
// the same threads.
TEST(WorkerPool, RunsEveryItemOnceAcrossCalls) {
  for (std::size_t helpers : {0u, 1u, 3u, 7u}) {
    WorkerPool pool(helpers);
    EXPECT_EQ(pool.helpers(), helpers);
    for (std::size_t count : {0u, 1u, 2u, 5u, 64u, 1000u}) {
      std::vector<std::atomic<int>> seen(count);
      pool.run_each(count, [&](std::size_t i) { seen[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(seen[i].load(), 1)
            << "helpers " << helpers << " count " << count << " item " << i;
      }
    }
  }
}

// Beside the caller's own work: every item runs once and the caller's work once, with no helpers
// too; with helpers, the items start while the caller's work is still running.
TEST(WorkerPool, RunsItemsBesideTheCallersWork) {
  for (std::size_t helpers : {0u, 1u, 3u}) {
    WorkerPool pool(helpers);
    for (std::size_t count : {0u, 1u, 64u}) {
      std::vector<std::atomic<int>> seen(count);
      std::atomic<int> started{0};
      int meanwhile_runs = 0;
      bool saw_item_during = false;
      pool.run_each_beside(
          count,
          [&](std::size_t i) {
            started.fetch_add(1);
            seen[i].fetch_add(1);
          },
          [&] {
            ++meanwhile_runs;
            if (helpers == 0 || count == 0) return;
            // A generous guard so a pool that leaves the items to the caller fails, not hangs.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (started.load() == 0 && std::chrono::steady_clock::now() < until) {
              std::this_thread::yield();
            }
            saw_item_during = started.load() > 0;
          });
      EXPECT_EQ(meanwhile_runs, 1);
      if (helpers > 0 && count > 0) {
        EXPECT_TRUE(saw_item_during) << helpers << " " << count;
      }
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1);
    }
  }
}

// Two items that each wait for the other can only finish when they run at once.
TEST(WorkerPool, ItemsRunAtTheSameTime) {
  WorkerPool pool(1);
  std::mutex mutex;
  std::condition_variable arrived;
  int present = 0;
  bool both = true;
  pool.run_each(2, [&](std::size_t) {
    std::unique_lock lock(mutex);
    ++present;
    arrived.notify_all();
    // A generous guard so a broken pool fails the test instead of hanging it.
    if (!arrived.wait_for(lock, std::chrono::seconds(60), [&] { return present == 2; })) {
      both = false;
    }
  });
  EXPECT_TRUE(both);
}

// A task may use the pool again: its items run on that thread instead of waiting for helpers
// that are all busy with the outer call.
TEST(WorkerPool, NestedCallsRunInline) {
  WorkerPool pool(2);
  std::atomic<int> inner{0};
  pool.run_each(4,
                [&](std::size_t) { pool.run_each(8, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 32);
}

// Calls from two threads at once take turns, and each sees all of its own items done.
TEST(WorkerPool, CallsFromTwoThreadsTakeTurns) {
  WorkerPool pool(3);
  std::atomic<int> total{0};
  auto caller = [&] {
    for (int round = 0; round < 50; ++round) {
      std::vector<int> mine(32, 0);
      pool.run_each(mine.size(), [&](std::size_t i) {
        mine[i] = 1;
        total.fetch_add(1);
      });
      for (int v : mine) ASSERT_EQ(v, 1);
    }
  };
  std::thread other(caller);
  caller();
  other.join();
  EXPECT_EQ(total.load(), 2 * 50 * 32);
}

// The threads of this process, as the kernel lists them.
std::size_t process_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Whether `count` items of WorkKind::Waits all run at once on the pool: each waits until every
// one of them is present.
bool waits_run_all_at_once(WorkerPool& pool, int count) {
  std::mutex mutex;
  std::condition_variable arrived;
  int present = 0;
  bool all = true;
  pool.run_each(
      static_cast<std::size_t>(count),
      [&](std::size_t) {
        std::unique_lock lock(mutex);
        ++present;
        arrived.notify_all();
        // A generous guard so a broken pool fails the test instead of hanging it.
        if (!arrived.wait_for(lock, std::chrono::seconds(60), [&] { return present == count; })) {
          all = false;
        }
      },
      WorkKind::Waits);
  return all;
}

// A helper starts with the first call that needs it: a pool kept for waits that only ever runs
// compute items has started its compute helpers alone, and the first call that waits starts the
// rest, which take part in it at once.
TEST(WorkerPool, HelpersStartWithTheFirstCallThatNeedsThem) {
  const std::size_t before = process_threads();
  WorkerPool pool(6, 2);
  // At most: a thread of an earlier test may still be leaving the list as this one is counted.
  EXPECT_LE(process_threads(), before);
  std::atomic<int> ran{0};
  for (int round = 0; round < 3; ++round) {
    pool.run_each(500, [&](std::size_t) { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 1500);
  EXPECT_LE(process_threads(), before + 2);
  // Seven at once: the caller and all six helpers.
  EXPECT_TRUE(waits_run_all_at_once(pool, 7));
}

TEST(WorkerPool, DefaultHelpersLeaveTheCallerItsCore) {
  const std::size_t helpers = worker_helpers_default();
  EXPECT_LE(helpers, 7u);
  EXPECT_LT(helpers, std::max(1u, std::thread::hardware_concurrency()) + 0u);
  EXPECT_GE(worker_helpers_waiting(), helpers);
  EXPECT_GE(worker_helpers_waiting(), 8u);
}

// A pool with more helpers than compute helpers: compute items never run on the others, and
// items that wait run on every helper at once (each waits until all of them are present).
TEST(WorkerPool, ComputeItemsStayOnTheComputeHelpersAndWaitsUseThemAll) {
  for (std::size_t compute : {0u, 1u, 2u}) {
    WorkerPool pool(4, compute);
    EXPECT_EQ(pool.compute_helpers(), compute);
    for (int round = 0; round < 3; ++round) {
      std::mutex mutex;
      std::set<std::thread::id> threads;
      pool.run_each(2000, [&](std::size_t) {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      });
      EXPECT_LE(threads.size(), compute + 1) << "compute helpers " << compute;
      EXPECT_TRUE(waits_run_all_at_once(pool, 5)) << "compute helpers " << compute;
    }
  }
  WorkerPool capped(2, 9);
  EXPECT_EQ(capped.compute_helpers(), 2u);
}

}  // namespace
}  // namespace kestrom::platform
