// The shared runs of a read that many clients ask for at once: a caller that comes while a run
// goes on is answered by a later run, which sees what changed after the caller came; the
// callers that wait together share that one run; a run that throws leaves the next caller to
// run again; other reads do not wait.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "service/shared_reads.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;
using namespace std::chrono_literals;

// A read of a value that the test changes, whose first run waits until it is let go.
struct ChangingSource {
  std::atomic<std::uint64_t> value{1};
  std::atomic<int> runs{0};
  std::promise<void> first_run_release;
  std::shared_future<void> first_run_let_go{first_run_release.get_future().share()};

  SharedReads::Answer read() {
    const std::uint64_t seen = value.load();
    if (runs.fetch_add(1) == 0) first_run_let_go.wait();
    return Value::unsigned_integer(seen);
  }
};

void wait_until(const std::function<bool()>& done) {
  // Bounded only so that a fault fails the test rather than hanging it.
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

std::uint64_t value_of(const SharedReads::Answer& answer) {
  EXPECT_TRUE(answer.has_value());
  return answer ? *answer->as_u64() : 0;
}

TEST(SharedReads, ACallerThatComesDuringARunIsAnsweredByALaterRunThatTheOthersShare) {
  SharedReads shared;
  ChangingSource source;
  auto first = std::async(std::launch::async, [&] {
    return shared.read_shared("list", [&] { return source.read(); });
  });
  wait_until([&] { return source.runs.load() == 1; });

  // Three callers come while the first run reads, then the value changes: none of them may be
  // answered with what the first run read before they came.
  std::vector<std::future<SharedReads::Answer>> later;
  for (int i = 0; i < 3; ++i) {
    later.push_back(std::async(std::launch::async, [&] {
      return shared.read_shared("list", [&] { return source.read(); });
    }));
    wait_until([&, i] { return shared.callers_inside("list") == std::size_t(i) + 2; });
  }
  source.value.store(2);
  // Another read does not wait for this one.
  EXPECT_EQ(value_of(shared.read_shared("health", [&] { return Value::unsigned_integer(7); })), 7u);

  source.first_run_release.set_value();
  EXPECT_EQ(value_of(first.get()), 1u);
  for (auto& answer : later) EXPECT_EQ(value_of(answer.get()), 2u);
  EXPECT_EQ(source.runs.load(), 2) << "the three that waited share one run";
  EXPECT_EQ(shared.callers_inside("list"), 0u) << "nothing is kept once they are answered";

  // With no run going, a caller runs its own and sees what is there now.
  source.value.store(3);
  EXPECT_EQ(value_of(shared.read_shared("list", [&] { return source.read(); })), 3u);
  EXPECT_EQ(source.runs.load(), 3);
}

TEST(SharedReads, ARunThatThrowsLeavesAWaitingCallerToRunItsOwn) {
  SharedReads shared;
  std::promise<void> release;
  std::shared_future<void> let_go = release.get_future().share();
  std::atomic<bool> throwing_started{false};
  auto throwing = std::async(std::launch::async, [&] {
    return shared.read_shared("list", [&]() -> SharedReads::Answer {
      throwing_started.store(true);
      let_go.wait();
      throw std::runtime_error("read failed");
    });
  });
  wait_until([&] { return throwing_started.load(); });
  auto waiting = std::async(std::launch::async, [&] {
    return shared.read_shared("list", [&] { return Value::unsigned_integer(5); });
  });
  wait_until([&] { return shared.callers_inside("list") == 2; });
  release.set_value();
  EXPECT_THROW((void)throwing.get(), std::runtime_error);
  EXPECT_EQ(value_of(waiting.get()), 5u);
  EXPECT_EQ(shared.callers_inside("list"), 0u);
}

}  // namespace
}  // namespace kestrom::host::testing
