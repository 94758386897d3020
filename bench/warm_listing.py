#!/usr/bin/env python3
"""Warm `kestrom library list` (text and --json, a host running) beside the python front-matter
walk of the same folders, in one run, with the memory each side holds for the reply.

Homes of N skills (default 2,000, made as bench/library_list.py makes them). Each round times the
walk, the text listing, the walk, the `--json` listing, interleaved so both see the same load;
the figures are min / median / max over the rounds of ours / the walk's median of that round.
Memory: the host's peak resident set while it lists (its peak is reset through clear_refs before
each listing, the figure is the peak minus the resident set before it) and the client's peak
resident set less that of `kestrom --version`, each as a ratio to the bytes of the `--json` reply. With several sizes it prints
the growth of ours and of the walk from the first size to the last.

Usage: bench/warm_listing.py <kestrom binary> [--skills N[,N...]] [--rounds R]
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_listing import WALK  # noqa: E402
from library_list import ISSUER, make_home, stop_host, summary  # noqa: E402


def timed(argv, env):
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({child.returncode}): {child.stderr.read().decode()}")
    return elapsed, usage.ru_maxrss * 1024


def host_pid(home):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"serve" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    sys.exit("no host runs for the bench home")


def status_bytes(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def measure(kestrom, count, rounds):
    home, folders = make_home(count)
    env = dict(os.environ, HOME=home, LOCALAPPDATA=os.path.join(home, "local"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"))
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    listing = [kestrom, "library", "list"]
    walk = [sys.executable, "-c", WALK] + folders
    try:
        timed(listing + ["--issuer", ISSUER], env)
        reply = len(subprocess.run(listing + ["--json"], env=env, capture_output=True,
                                   check=True).stdout)
        pid = host_pid(home)
        # What the program holds before any listing (its code and libraries): not the reply's.
        idle = min(timed([kestrom, "--version"], env)[1] for _ in range(3))
        out = {"text": [], "json": [], "walk": [], "text_s": [], "json_s": [], "host": [],
               "client_text": [], "client_json": []}
        for _ in range(rounds):
            walks = []
            for form in ("text", "json"):
                walks.append(timed(walk, env)[0])
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")
                before = status_bytes(pid, "VmRSS")
                seconds, client = timed(listing + (["--json"] if form == "json" else []), env)
                out["host"].append((status_bytes(pid, "VmHWM") - before) / reply)
                out[f"client_{form}"].append((client - idle) / reply)
                out[f"{form}_s"].append(seconds)
            walks.append(timed(walk, env)[0])
            w = statistics.median(walks)
            out["walk"].append(w)
            out["text"].append(out["text_s"][-1] / w)
            out["json"].append(out["json_s"][-1] / w)
        return reply, out
    finally:
        stop_host(kestrom, env, os.path.join(home, "local", "kestrom", "default"))
        shutil.rmtree(home, ignore_errors=True)


def main():
    args = sys.argv[1:]
    sizes, rounds = [2000], 7
    if "--skills" in args:
        i = args.index("--skills")
        sizes = [int(n) for n in args[i + 1].split(",")]
        del args[i : i + 2]
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i : i + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    kestrom = os.path.abspath(args[0])
    results = {}
    for count in sizes:
        reply, out = measure(kestrom, count, rounds)
        results[count] = out
        print(f"{count} skills, {rounds} rounds, load {os.getloadavg()[0]:.2f}, "
              f"--json reply {reply / 1048576:.2f} MiB")
        print(f"  python walk           seconds  {summary(out['walk'])}")
        print(f"  library list          seconds  {summary(out['text_s'])}")
        print(f"  library list --json   seconds  {summary(out['json_s'])}")
        print(f"  library list / walk            {summary(out['text'])}")
        print(f"  library list --json / walk     {summary(out['json'])}")
        print(f"  host peak while listing / reply      {summary(out['host'])}")
        print(f"  client peak / reply (text)           {summary(out['client_text'])}")
        print(f"  client peak / reply (--json)         {summary(out['client_json'])}")
    if len(sizes) > 1:
        first, last = sizes[0], sizes[-1]
        ours = statistics.median(results[last]["text_s"]) / statistics.median(results[first]["text_s"])
        walk = statistics.median(results[last]["walk"]) / statistics.median(results[first]["walk"])
        print(f"growth {first} -> {last}: library list {ours:.2f}x, python walk {walk:.2f}x, "
              f"ratio {ours / walk:.2f}")


if __name__ == "__main__":
    main()
