// Time is injected through Clock so tests can set it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrom::contracts {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch; 0 when the clock reads before it.
  virtual std::int64_t now_seconds() const = 0;
  // Milliseconds since the Unix epoch; 0 when the clock reads before it.
  virtual std::int64_t now_millis() const = 0;
};

// The real-time clock of the system.
const Clock& system_clock();

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t seconds = 0) : millis_(seconds * 1000) {}
  std::int64_t now_seconds() const override { return millis_.load() / 1000; }
  std::int64_t now_millis() const override { return millis_.load(); }
  void set_seconds(std::int64_t seconds) { millis_.store(seconds * 1000); }
  void set_millis(std::int64_t millis) { millis_.store(millis); }
  void advance_seconds(std::int64_t seconds) { millis_.fetch_add(seconds * 1000); }

 private:
  std::atomic<std::int64_t> millis_;
};

// The current time of the system clock in whole seconds since the epoch (0 before it).
std::int64_t unix_now_seconds();

}  // namespace kestrom::contracts
