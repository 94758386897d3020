#!/usr/bin/env python3
"""Ratios of Google Benchmark cases to their references, measured in the same run.

    bench/paired_ratios.py BINARY OURS=REFERENCE [OURS=REFERENCE ...] [--rounds N] [--cpus 0,1]

Runs BINARY once with every named case, N repetitions interleaved at random (so a swing of the
machine's load falls on both sides alike), pairs repetition i of each case with repetition i of
its reference and prints min / median / max of the ratios, with the load average before and after.
`--cpus` runs the binary under `taskset -c`.
"""
import argparse
import json
import os
import statistics
import subprocess


def interleaved_runs(binary, flags, rounds, cpus=None):
    """Runs a Google Benchmark binary with `rounds` repetitions interleaved at random; gives its
    iteration records (each with `run_name`, `repetition_index`, `real_time`, `time_unit`) and the
    load average before and after."""
    command = [binary, f"--benchmark_repetitions={rounds}",
               "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"] + flags
    if cpus:
        command = ["taskset", "-c", cpus] + command
    load_before = os.getloadavg()
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    load_after = os.getloadavg()
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    return runs, load_before, load_after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("pairs", nargs="+", help="OURS=REFERENCE, benchmark names")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--cpus", default=None)
    args = parser.parse_args()
    pairs = [tuple(p.split("=", 1)) for p in args.pairs]
    names = sorted({n for p in pairs for n in p})
    runs, load_before, load_after = interleaved_runs(
        args.binary, ["--benchmark_filter=^(" + "|".join(names) + ")(/|$)"], args.rounds,
        args.cpus)
    times, units = {}, {}
    for b in runs:
        # A case's run name is its own name plus arguments and flags ("BM_SetAll/codex/real_time"),
        # and a requested name may carry an argument itself: the longest requested prefix owns it.
        owners = [n for n in names if b["run_name"] == n or b["run_name"].startswith(n + "/")]
        if not owners:
            continue
        name = max(owners, key=len)
        times.setdefault(name, {})[b.get("repetition_index", 0)] = b["real_time"]
        units[name] = b["time_unit"]
    cpus = args.cpus or f"all {os.cpu_count()}"
    print(f"cpus {cpus}; load average {load_before[0]:.2f} before, {load_after[0]:.2f} after")
    for ours, reference in pairs:
        a, b = times[ours], times[reference]
        ratios = [a[i] / b[i] for i in sorted(a) if i in b]
        print(f"{ours} / {reference}: min {min(ratios):.2f} median "
              f"{statistics.median(ratios):.2f} max {max(ratios):.2f} ({len(ratios)} rounds; "
              f"median {statistics.median(a.values()):.4g} {units[ours]} vs "
              f"{statistics.median(b.values()):.4g} {units[reference]})")


if __name__ == "__main__":
    main()
