/*
 * Keeps process-wide state behind free functions: two JSON values in mutex-guarded slots, the
 * argument list under its own mutex, and an atomic flag. Readers get copies made under the lock,
 * so no reference to shared data gets out. The arguments must be stored before
 * json_output_requested is asked, which until then searches an empty list and answers false.
 */
#include "front/envelope_slots.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "front/texts.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;

class ValueSlot {
 public:
  void store(Value value) {
    std::lock_guard hold(lock_);
    value_ = std::move(value);
  }
  void clear() {
    std::lock_guard hold(lock_);
    value_.reset();
  }
  Value copy() const {
    std::lock_guard hold(lock_);
    return value_ ? *value_ : Value();
  }

 private:
  mutable std::mutex lock_;
  // Empty and a stored null differ here, but copy() returns null for both.
  std::optional<Value> value_;
};

ValueSlot& host_error_slot() {
  static ValueSlot slot;
  return slot;
}
ValueSlot& recorded_change_slot() {
  static ValueSlot slot;
  return slot;
}
std::atomic<bool> verbose_flag{false};

std::mutex arguments_lock;
std::vector<std::string>& arguments_slot() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

void last_host_error_store(Value error) { host_error_slot().store(std::move(error)); }
Value last_host_error_copy() { return host_error_slot().copy(); }
void last_host_error_clear() { host_error_slot().clear(); }

void recorded_change_store(Value recorded) { recorded_change_slot().store(std::move(recorded)); }
Value recorded_change_copy() { return recorded_change_slot().copy(); }

void process_arguments_store(std::vector<std::string> arguments) {
  const std::lock_guard hold(arguments_lock);
  arguments_slot() = std::move(arguments);
}
std::vector<std::string> process_arguments_copy() {
  const std::lock_guard hold(arguments_lock);
  return arguments_slot();
}

bool json_output_of(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), front_texts::kJsonFlag) != arguments.end();
}
bool json_output_requested() {
  const std::lock_guard hold(arguments_lock);
  // Reads the slot directly, since process_arguments_copy() would lock the same non-recursive
  // mutex a second time.
  return json_output_of(arguments_slot());
}

void verbose_requested_set(bool verbose) { verbose_flag = verbose; }
bool verbose_requested() { return verbose_flag; }

}  // namespace kestrom::cli
