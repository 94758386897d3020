#!/usr/bin/env python3
"""Two builds of one Google Benchmark binary, run in turn, each run a process of its own.

    bench/builds_in_turn.py REFERENCE_BINARY OURS_BINARY --filter REGEX [--runs N] [--cpus 7,8]
                            [--counter ratio_median]

Runs the two binaries one after the other N times, the order switched every run (so a slow spell
of the machine weighs on both alike), with the same filter and CPUs, and prints for each case the
median of the runs' values of a counter (the cases' own per-run medians of their rounds, such as
ratio_median), each run's value, and the range of ratio_min / ratio_max over the runs. A case
that measures its ratio to a reference of its own in the same round (`cp -r` + `sync`, a plain
walk) is then compared between the builds only through that ratio.
"""
import argparse
import json
import os
import statistics
import subprocess


def run_once(binary, case_filter, cpus):
    """One process of `binary`: the counters of each case it ran, by case name."""
    command = [binary, f"--benchmark_filter={case_filter}", "--benchmark_format=json"]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    cases = {}
    for case in json.loads(out)["benchmarks"]:
        if case.get("error_occurred"):
            raise SystemExit(f"{binary}: {case['name']}: {case.get('error_message')}")
        cases[case["name"]] = case
    return cases


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("reference")
    parser.add_argument("ours")
    parser.add_argument("--filter", required=True)
    parser.add_argument("--runs", type=int, default=6)
    parser.add_argument("--cpus", default=None)
    parser.add_argument("--counter", default="ratio_median")
    args = parser.parse_args()
    sides = [("reference", args.reference), ("ours", args.ours)]
    runs = {label: [] for label, _ in sides}
    load_before = os.getloadavg()
    for turn in range(args.runs):
        for label, binary in sides if turn % 2 == 0 else reversed(sides):
            runs[label].append(run_once(binary, args.filter, args.cpus))
    load_after = os.getloadavg()
    print(f"cpus {args.cpus or 'all'}; {args.runs} runs of each build in turn; load average "
          f"{load_before[0]:.2f} before, {load_after[0]:.2f} after")
    for name in runs["ours"][0]:
        for label, _ in sides:
            cases = [run[name] for run in runs[label] if name in run]
            values = [case[args.counter] for case in cases if args.counter in case]
            if not values:
                continue
            lows = [case["ratio_min"] for case in cases if "ratio_min" in case]
            highs = [case["ratio_max"] for case in cases if "ratio_max" in case]
            spread = f"; min {min(lows):.2f} max {max(highs):.2f}" if lows and highs else ""
            print(f"{name} {label}: {args.counter} median of runs "
                  f"{statistics.median(values):.2f} (runs {' '.join(f'{v:.2f}' for v in values)})"
                  f"{spread}")


if __name__ == "__main__":
    main()
