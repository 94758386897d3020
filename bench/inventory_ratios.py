#!/usr/bin/env python3
"""The listing's time as a ratio to the plain walk of the same run, from bench_inventory.

Runs bench_inventory with repetitions interleaved at random (so each repetition of the listing
and of the walk see alike loads), pairs the i-th repetition of each listing with the i-th of the
walk at the same count, and prints min / median / max of the ratios, with the machine's load.

Usage: bench/inventory_ratios.py <bench_inventory binary> [--repetitions N] [-- extra flags]
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from paired_ratios import interleaved_runs  # noqa: E402


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1 :]
        args = args[: args.index("--")]
    repetitions = 5
    if "--repetitions" in args:
        i = args.index("--repetitions")
        repetitions = int(args[i + 1])
        del args[i : i + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    runs, load_before, load_after = interleaved_runs(args[0], extra, repetitions)
    times = {}
    for run in runs:
        name, count = run["run_name"].split("/")[:2]
        times.setdefault((name, int(count)), []).append(run["real_time"])
    print(f"load average before {load_before[0]:.2f}, after {load_after[0]:.2f}")
    for name in ("BM_ListingUnchanged", "BM_ListingWithAgentEntries"):
        for count in sorted({c for (n, c) in times if n == name}):
            ours, walk = times[(name, count)], times[("BM_PlainWalk", count)]
            ratios = [a / b for a, b in zip(ours, walk)]
            print(f"{name}/{count}: ms {statistics.median(ours):.1f} vs walk "
                  f"{statistics.median(walk):.1f}; ratio min {min(ratios):.2f} "
                  f"median {statistics.median(ratios):.2f} max {max(ratios):.2f}")
        counts = sorted({c for (n, c) in times if n == name})
        if len(counts) > 1:
            first, last = counts[0], counts[-1]
            growth = statistics.median(times[(name, last)]) / statistics.median(times[(name, first)])
            print(f"{name}: {last} / {first} skills = {growth:.1f}x")


if __name__ == "__main__":
    main()
