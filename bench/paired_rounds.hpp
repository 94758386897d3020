// Ours beside a reference in the same run, one pair of timings per round, and the ratio counters
// the closing figures are read from.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

namespace kestrom::bench {

struct PairedRound {
  double ours_seconds = 0;
  double reference_seconds = 0;
  bool ours_ok = false;
  bool reference_ok = false;
  bool ok() const { return ours_ok && reference_ok; }
  double ratio() const { return ours_seconds / reference_seconds; }
};

inline double seconds_taken(const std::function<bool()>& run, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times the reference and ours once each. Odd rounds run ours first, so that a slow spell of the
// machine, or a cache the first one warmed, weighs on both sides alike.
inline PairedRound paired_round_time(int round, const std::function<bool()>& reference,
                                     const std::function<bool()>& ours) {
  PairedRound timed;
  if (round % 2 == 0) {
    timed.reference_seconds = seconds_taken(reference, timed.reference_ok);
    timed.ours_seconds = seconds_taken(ours, timed.ours_ok);
  } else {
    timed.ours_seconds = seconds_taken(ours, timed.ours_ok);
    timed.reference_seconds = seconds_taken(reference, timed.reference_ok);
  }
  return timed;
}

// ratio_min / ratio_median / ratio_max of the rounds' ratios, the reference's median time when
// given, and the machine's load as the benchmark ends.
inline void paired_round_counters(benchmark::State& state, std::vector<double> ratios,
                                  std::vector<double> reference_seconds = {}) {
  std::sort(ratios.begin(), ratios.end());
  std::sort(reference_seconds.begin(), reference_seconds.end());
  if (!ratios.empty()) {
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_max"] = ratios.back();
  }
  if (!reference_seconds.empty()) {
    state.counters["reference_ms_median"] = reference_seconds[reference_seconds.size() / 2] * 1000;
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}

// One paired round per iteration, timed as ours, then the ratio counters; `after`, when given,
// runs after each round outside the timing. False when a round failed (the benchmark is then
// skipped with the error).
inline bool paired_rounds_run(benchmark::State& state, const std::function<bool()>& reference,
                              const std::function<bool()>& ours,
                              const std::function<void()>& after = {}) {
  std::vector<double> ratios;
  std::vector<double> references;
  int round = 0;
  for (auto _ : state) {
    const PairedRound timed = paired_round_time(round++, reference, ours);
    if (!timed.ok()) {
      state.SkipWithError(timed.reference_ok ? "ours failed" : "the reference failed");
      return false;
    }
    state.SetIterationTime(timed.ours_seconds);
    ratios.push_back(timed.ratio());
    references.push_back(timed.reference_seconds);
    if (after) after();
  }
  paired_round_counters(state, std::move(ratios), std::move(references));
  return true;
}

}  // namespace kestrom::bench
