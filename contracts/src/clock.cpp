/*
 * Reads the system's wall clock in whole seconds or milliseconds since the epoch, through one
 * shared Clock object that unix_now_seconds also uses.
 */
#include "kestrom/contracts/clock.hpp"

#include <chrono>

namespace kestrom::contracts {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_seconds() const override {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    // A system time set before the epoch counts as negative; it is raised to 0, so callers never
    // see a negative time.
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
  }
  std::int64_t now_millis() const override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  }
};

}  // namespace

const Clock& system_clock() {
  // Built on the first call, and the language makes that safe when several threads arrive at once.
  static SystemClock clock;
  return clock;
}

std::int64_t unix_now_seconds() { return system_clock().now_seconds(); }

}  // namespace kestrom::contracts
