#!/usr/bin/env python3
"""The first `kestrom library list` of a new profile beside a python walk that reads every front
matter, in one run.

One home of N skills (default 500, made as bench/library_list.py makes them); each round gives a
new profile folder, so the listing starts a host, opens a new state database and adopts every
skill. The reference walks the same three folders with os.walk and reads each SKILL.md's front
matter. Pairs are interleaved (ours, reference) so both see the same load; min / median / max of
the ratios over the rounds.

Usage: bench/first_listing.py <kestrom binary> [--skills N] [--rounds R]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_list import ISSUER, make_home, stop_host, summary  # noqa: E402

WALK = r"""
import os, sys
found = 0
for folder in sys.argv[1:]:
    for top, dirs, names in os.walk(folder):
        if "SKILL.md" in names:
            with open(os.path.join(top, "SKILL.md")) as f:
                text = f.read()
            if text.startswith("---\n"):
                head = text[4:text.index("\n---", 4)]
                meta = dict(l.split(": ", 1) for l in head.splitlines() if ": " in l)
                found += "name" in meta
print(found)
"""


def timed(argv, env):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.decode()}")
    return time.perf_counter() - start


def main():
    args = sys.argv[1:]
    count, rounds = 500, 7
    for flag in ("--skills", "--rounds"):
        if flag in args:
            i = args.index(flag)
            value = int(args[i + 1])
            del args[i : i + 2]
            count, rounds = (value, rounds) if flag == "--skills" else (count, value)
    if len(args) != 1:
        sys.exit(__doc__)
    kestrom = os.path.abspath(args[0])
    home, folders = make_home(count)
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    ours, walk, ratios = [], [], []
    try:
        for r in range(rounds):
            local = os.path.join(home, f"local-{r}")
            env = dict(os.environ, HOME=home, LOCALAPPDATA=local,
                       XDG_RUNTIME_DIR=os.path.join(home, "run"))
            a = timed([kestrom, "library", "list", "--issuer", ISSUER], env)
            b = timed([sys.executable, "-c", WALK] + folders, env)
            stop_host(kestrom, env, os.path.join(local, "kestrom", "default"))
            ours.append(a)
            walk.append(b)
            ratios.append(a / b)
        print(f"{count} skills, {rounds} rounds, load {os.getloadavg()[0]:.2f}")
        print(f"first library list        seconds  {summary(ours)}")
        print(f"python front-matter walk  seconds  {summary(walk)}")
        print(f"first library list / walk          {summary(ratios)}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
