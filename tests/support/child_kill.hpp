// The kill tests' one way to end a process at a random moment: a forked child does the work and
// is killed with SIGKILL a given time after it says it has reached the part to be interrupted.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::tests {

// The few killed runs that keep CI quick, for a test whose release build makes `quick` of them: a
// third of them (at least 4) under a sanitizer, for every kill test that counts its runs through
// kill_runs below or asks here. A killed run costs 3 to 17 times its release time there (each
// forks an instrumented child that redoes the work), while what the kills prove is the order of
// the durable writes, which a sanitizer adds nothing to: the release build still makes every run,
// and the sanitizers still see every step and recovery that the fewer runs take.
inline int quick_kill_runs(int quick) {
#if defined(KESTROM_TESTS_UNDER_SANITIZER)
  return quick <= 4 ? quick : std::max(4, quick / 3);
#else
  return quick;
#endif
}

// The number of killed runs: the test's own variable when set, else CRASH_RUNS (one size for every
// kill test of a soak), else the quick count of `quick` for this build.
inline int kill_runs(const char* variable, int quick) {
  for (const char* name : {variable, "CRASH_RUNS"}) {
    const char* text = std::getenv(name);
    if (text != nullptr && std::atoi(text) > 0) return std::atoi(text);
  }
  return quick_kill_runs(quick);
}

// The extra sizes a soak asks of a kill test in `variable`, as "200,1000": none when unset.
inline std::vector<int> kill_sizes_from_environment(const char* variable) {
  std::vector<int> sizes;
  const char* text = std::getenv(variable);
  for (std::string_view rest = text != nullptr ? text : ""; !rest.empty();) {
    const auto comma = rest.find(',');
    const int size = std::atoi(std::string(rest.substr(0, comma)).c_str());
    if (size > 0) sizes.push_back(size);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return sizes;
}

// The microseconds since `started`: the span a kill test measures before it draws its delays.
inline unsigned micros_since(std::chrono::steady_clock::time_point started) {
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count());
}

// A delay drawn evenly from [0, 1.2 × span]: most kills land inside the measured work, and some
// after it, so the finished outcome is tried too.
inline unsigned random_kill_delay(unsigned span_micros, std::mt19937& random) {
  return std::uniform_int_distribution<unsigned>(0, span_micros + span_micros / 5)(random);
}

// Forks a child that runs `work(ready)` and exits with what it returns; `ready()` tells the parent
// the work is starting, and the parent kills the child `delay_micros` later. The child's wait
// status, or none when the child could not be started.
template <class Work>
std::optional<int> child_killed_after(unsigned delay_micros, Work&& work) {
  int ready[2];
  if (::pipe(ready) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(ready[0]);
    const auto say_ready = [&] {
      if (::write(ready[1], "r", 1) != 1) ::_exit(30);
    };
    ::_exit(work(say_ready));
  }
  ::close(ready[1]);
  char byte = 0;
  // The child may end before it is ready (a failed set-up): then it is waited for, not killed.
  const bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (started) {
    ::usleep(delay_micros);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::nullopt;
  return status;
}

}  // namespace kestrom::tests
