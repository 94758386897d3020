#!/usr/bin/env python3
"""How long a host takes from its start to listening, with no engine selected, for one or more
`kestrom` binaries in one run (interleaved), beside `true` started the same way.

Each round starts `kestrom serve --temporary` on a profile of an empty home and polls the
runtime folder every millisecond until the socket accepts a connection; the figure is that time,
then the host is stopped. Min / median / max over the rounds, in milliseconds.

Usage: bench/host_start.py <kestrom binary> [<kestrom binary> ...] [--rounds R]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_list import ISSUER, stop_host  # noqa: E402


def listening_after(kestrom, env, run):
    start = time.perf_counter()
    child = subprocess.Popen([kestrom, "serve", "--temporary", "--issuer", ISSUER], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + 10
    while time.perf_counter() < deadline:
        for name in os.listdir(os.path.join(run, "kestrom")) if os.path.isdir(
                os.path.join(run, "kestrom")) else []:
            if not name.endswith(".sock"):
                continue
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(os.path.join(run, "kestrom", name))
                return time.perf_counter() - start, child
            except OSError:
                pass
            finally:
                s.close()
        time.sleep(0.001)
    sys.exit(f"{kestrom}: no host listened within 10 s")


def main():
    args = sys.argv[1:]
    rounds = 10
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i : i + 2]
    if not args:
        sys.exit(__doc__)
    binaries = [os.path.abspath(a) for a in args]
    home = tempfile.mkdtemp(prefix="kestrom-bench-start-")
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700)
    env = dict(os.environ, HOME=home, LOCALAPPDATA=os.path.join(home, "local"),
               XDG_RUNTIME_DIR=run)
    profile = os.path.join(home, "local", "kestrom", "default")
    figures = {b: [] for b in binaries}
    try:
        subprocess.run([binaries[0], "library", "list", "--issuer", ISSUER], env=env,
                       stdout=subprocess.DEVNULL, check=True)
        stop_host(binaries[0], env, profile)
        for _ in range(rounds):
            for b in binaries:
                seconds, child = listening_after(b, env, run)
                figures[b].append(seconds * 1000)
                stop_host(b, env, profile)
                child.wait()
        print(f"{rounds} rounds, load {os.getloadavg()[0]:.2f}")
        for b, v in figures.items():
            print(f"{b}: start to listening ms min {min(v):.1f}  median "
                  f"{statistics.median(v):.1f}  max {max(v):.1f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
