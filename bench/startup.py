#!/usr/bin/env python3
"""Whole-process figures of the `kestrom` program beside their references, in one run.

Each round runs every command of a pair a few times, interleaved (ours, reference, ours, ...), so
both see the same load; the figure of a round is ours / reference, and the script prints the
min / median / max of those ratios over the rounds:

  kestrom --version        beside  git --version
  kestrom help             beside  git --version
  kestrom validate <dir>   beside  sha256sum of the same files, once per skill folder given

Usage: bench/startup.py <kestrom binary> [skill folder ...] [--rounds N]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(commands, runs):
    start = time.perf_counter()
    for _ in range(runs):
        for argv in commands:
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) / runs


def ratios(ours, reference, rounds, runs=5):
    out = []
    for _ in range(rounds):
        a = timed(ours, runs)
        b = timed(reference, runs)
        out.append(a / b)
    return min(out), statistics.median(out), max(out)


def files_of(folder):
    found = []
    for top, dirs, names in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != ".git")
        found.extend(os.path.join(top, n) for n in sorted(names))
    return found


def main():
    args = sys.argv[1:]
    rounds = 15
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i : i + 2]
    if not args:
        sys.exit(__doc__)
    kestrom, folders = args[0], args[1:]
    env_home = tempfile.mkdtemp(prefix="kestrom-bench-startup-")
    os.environ["LOCALAPPDATA"] = os.path.join(env_home, "local")
    os.environ["HOME"] = env_home
    rows = [
        ("kestrom --version / git --version", [[kestrom, "--version"]], [["git", "--version"]]),
        ("kestrom help / git --version", [[kestrom, "help"]], [["git", "--version"]]),
    ]
    if folders:
        rows.append(
            (
                f"kestrom validate of {len(folders)} skills / sha256sum of their files",
                [[kestrom, "validate", folder] for folder in folders],
                [["sha256sum", *files_of(folder)] for folder in folders],
            )
        )
    for label, ours, reference in rows:
        low, mid, high = ratios(ours, reference, rounds)
        print(f"{label}: {low:.2f} / {mid:.2f} / {high:.2f}")


if __name__ == "__main__":
    main()
