#!/usr/bin/env python3
"""Whole-process figures of the `kestrom` program beside their references, in one run.

Each round runs every command of a pair a few times, interleaved (ours, reference, ours, ...), so
both see the same load; the figure of a round is ours / reference, and the script prints the
min / median / max of those ratios over the rounds:

  kestrom --version        beside  git --version
  kestrom help             beside  git --version
  kestrom validate <dir>   beside  sha256sum of the same files, once per skill folder

Every pair runs on all cores and on two (CPUs 0 and 1, as `taskset -c 0,1`), the rounds of both
interleaved in the same run; the load average is printed before and after. Each figure is given
twice: by the wall clock, and by the processor time the commands used (user + system, from the
children's resource usage), which other programs' load sways much less.

Without skill folders the 18 skills of bench/skill_fixture.py are written to a temporary folder
and used, so anyone can rerun the figures.

Usage: bench/startup.py <kestrom binary> [skill folder ...] [--rounds N]
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TWO_CORES = {0, 1}


def on_cores(cores):
    if cores is None:
        return None
    return lambda: os.sched_setaffinity(0, cores)


def processor_seconds():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def timed(commands, runs, cores):
    """Wall and processor seconds of one pass over the commands, averaged over `runs`."""
    start, start_cpu = time.perf_counter(), processor_seconds()
    for _ in range(runs):
        for argv in commands:
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                           preexec_fn=on_cores(cores))
    return (time.perf_counter() - start) / runs, (processor_seconds() - start_cpu) / runs


def ratios(ours, reference, rounds, core_sets, runs=5):
    out = {(name, clock): [] for name, _ in core_sets for clock in ("wall", "cpu")}
    for _ in range(rounds):
        for name, cores in core_sets:
            a = timed(ours, runs, cores)
            b = timed(reference, runs, cores)
            out[(name, "wall")].append(a[0] / b[0])
            out[(name, "cpu")].append(a[1] / b[1])
    return {key: (min(v), statistics.median(v), max(v)) for key, v in out.items()}


def files_of(folder):
    found = []
    for top, dirs, names in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != ".git")
        found.extend(os.path.join(top, n) for n in sorted(names))
    return found


def fixture_skills(where):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "skill_fixture.py")
    folder = os.path.join(where, "skills")
    written = subprocess.run([sys.executable, script, folder], check=True, capture_output=True,
                             text=True)
    return written.stdout.split()


def load():
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def main():
    args = sys.argv[1:]
    rounds = 15
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i : i + 2]
    if not args:
        sys.exit(__doc__)
    kestrom, folders = os.path.abspath(args[0]), args[1:]
    env_home = tempfile.mkdtemp(prefix="kestrom-bench-startup-")
    try:
        os.environ["LOCALAPPDATA"] = os.path.join(env_home, "local")
        os.environ["HOME"] = env_home
        if not folders:
            folders = fixture_skills(env_home)
        files = sum(len(files_of(f)) for f in folders)
        size = sum(os.path.getsize(p) for f in folders for p in files_of(f))
        print(f"{len(folders)} skills, {files} files, {size / 1048576:.1f} MiB")
        core_sets = [("all cores", None)]
        if TWO_CORES <= os.sched_getaffinity(0):
            core_sets.append(("2 cores", TWO_CORES))
        rows = [
            ("kestrom --version / git --version", [[kestrom, "--version"]], [["git", "--version"]]),
            ("kestrom help / git --version", [[kestrom, "help"]], [["git", "--version"]]),
            (
                f"kestrom validate of {len(folders)} skills / sha256sum of their files",
                [[kestrom, "validate", folder] for folder in folders],
                [["sha256sum", *files_of(folder)] for folder in folders],
            ),
        ]
        print(f"load average before: {load()}")
        for label, ours, reference in rows:
            figures = ratios(ours, reference, rounds, core_sets)
            for (name, clock), (low, mid, high) in figures.items():
                print(f"{label} ({name}, {clock}): {low:.2f} / {mid:.2f} / {high:.2f}")
        print(f"load average after: {load()}")
    finally:
        shutil.rmtree(env_home, ignore_errors=True)


if __name__ == "__main__":
    main()
