#!/usr/bin/env python3
"""The listing's time as a ratio to the plain walk of the same run, from bench_inventory.

Runs bench_inventory with repetitions interleaved at random (so each repetition of the listing
and of the walk see alike loads), pairs the i-th repetition of each listing with the i-th of the
walk at the same count, and prints min / median / max of the ratios, with the machine's load.

Usage: bench/inventory_ratios.py <bench_inventory binary> [--repetitions N] [-- extra flags]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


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
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        load_before = os.getloadavg()
        subprocess.run(
            [args[0], f"--benchmark_repetitions={repetitions}",
             "--benchmark_enable_random_interleaving=true",
             f"--benchmark_out={out.name}", "--benchmark_out_format=json"] + extra,
            check=True, stdout=subprocess.DEVNULL)
        load_after = os.getloadavg()
        runs = json.load(open(out.name))["benchmarks"]
    times = {}
    for run in runs:
        if run.get("run_type") != "iteration":
            continue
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
