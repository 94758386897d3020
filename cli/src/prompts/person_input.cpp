/*
 * Serialises the reads of the person's input behind one mutex and keeps the process-wide stop flag
 * that the installed signal handler sets. Answer reads poll that flag while they wait; line and
 * secret reads are not given it.
 */
#include "prompts/person_input.hpp"

#include <atomic>
#include <mutex>

#include "kestrom/platform/process.hpp"

namespace kestrom::cli {
namespace {

// Atomic because the handler can set it while a reader is polling it. Nothing here sets it back to
// false, so a stop holds for the rest of the run.
std::atomic<bool> g_stop_requested{false};

void stop_flag_set() { g_stop_requested.store(true); }

bool stop_flag_read() { return g_stop_requested.load(); }

// The standard-input lock: one reader at a time, for the whole line.
std::mutex& person_input_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void console_ctrl_handler_install() { platform::stop_signals_install_interrupting(&stop_flag_set); }

bool stop_requested() { return stop_flag_read(); }

void stop_request() { stop_flag_set(); }

Result<platform::LineBytes, platform::Cause> person_answer_read(std::size_t limit) {
  const std::lock_guard hold(person_input_lock());
  return platform::standard_input_read_line_bytes(limit, &stop_flag_read);
}

Result<platform::LineRead, platform::Cause> person_line_read(std::size_t limit) {
  const std::lock_guard hold(person_input_lock());
  // No stop check is passed, so the result does not report the flag; a caller that cares asks
  // `stop_requested`.
  return platform::standard_input_read_line(limit);
}

Result<std::string, platform::Cause> person_secret_read(std::string_view prompt,
                                                        std::size_t limit) {
  const std::lock_guard hold(person_input_lock());
  return platform::terminal_read_secret_line(prompt, limit);
}

}  // namespace kestrom::cli
