#!/usr/bin/env python3
"""One skill switched for one agent (`kestrom library agent disable|enable <agent> <skill>`, a host
running) at two library sizes, beside a python edit of the same agent file, in one run.

Homes of 60 and 2,000 skills by default, or the two sizes given with --sizes (made as
bench/library_list.py makes them). Codex: the reference
reads ~/.codex/config.toml, flips the skill's `enabled` line (adding its entry the first time) and
replaces the file atomically and durably (temporary sibling, fsync, rename, fsync of the folder).
Each round times one disable and one enable of each size, interleaved with the reference; the
figures are min / median / max over the rounds of ours / reference, and the larger / smaller
ratio of ours.

Usage: bench/one_switch.py <kestrom binary> [--rounds R] [--agent codex] [--sizes 500,8000]
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_list import ISSUER, make_home, stop_host, summary  # noqa: E402

EDIT = r"""
import os, sys
path, skill, enabled = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    text = open(path).read()
except FileNotFoundError:
    text = ""
entry = f'[[skills.config]]\npath = "{skill}"\nenabled = '
at = text.find(entry)
if at < 0:
    text += ("\n" if text else "") + entry + enabled + "\n"
else:
    end = text.index("\n", at + len(entry))
    text = text[: at + len(entry)] + enabled + text[end:]
folder = os.path.dirname(path)
tmp = os.path.join(folder, ".edit-tmp")
with open(tmp, "w") as f:
    f.write(text)
    f.flush()
    os.fsync(f.fileno())
os.rename(tmp, path)
d = os.open(folder, os.O_RDONLY)
os.fsync(d)
os.close(d)
"""


def timed(argv, env):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.decode()}")
    return time.perf_counter() - start


def main():
    args = sys.argv[1:]
    rounds, agent, sizes = 7, "codex", (60, 2000)
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i : i + 2]
    if "--agent" in args:
        i = args.index("--agent")
        agent = args[i + 1]
        del args[i : i + 2]
    if "--sizes" in args:
        i = args.index("--sizes")
        sizes = tuple(sorted(int(n) for n in args[i + 1].split(",")))
        del args[i : i + 2]
    if len(args) != 1 or len(sizes) != 2:
        sys.exit(__doc__)
    kestrom = os.path.abspath(args[0])
    homes = {}
    for size in sizes:
        home, _ = make_home(size)
        os.makedirs(os.path.join(home, ".codex"), exist_ok=True)
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        env = dict(os.environ, HOME=home, LOCALAPPDATA=os.path.join(home, "local"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"))
        timed([kestrom, "library", "list", "--issuer", ISSUER], env)
        homes[size] = (home, env)
    ours = {size: [] for size in sizes}
    ratios = {size: [] for size in sizes}
    try:
        for _ in range(rounds):
            for size, (home, env) in homes.items():
                for verb, value in (("disable", "false"), ("enable", "true")):
                    a = timed([kestrom, "library", "agent", verb, agent, "skill-0000"], env)
                    b = timed([sys.executable, "-c", EDIT, os.path.join(home, ".codex/ref.toml"),
                               os.path.join(home, ".agents/skills/skill-0000/SKILL.md"), value],
                              env)
                    ours[size].append(a)
                    ratios[size].append(a / b)
        print(f"{agent}, {rounds} rounds, load {os.getloadavg()[0]:.2f}")
        for size in sizes:
            print(f"{size:5d} skills: switch seconds {summary(ours[size])}; "
                  f"switch / python edit {summary(ratios[size])}")
        small, large = sizes
        growth = [b / a for a, b in zip(ours[small], ours[large])]
        print(f"switch at {large} / at {small}: {summary(growth)}")
    finally:
        for home, env in homes.values():
            stop_host(kestrom, env, os.path.join(home, "local", "kestrom", "default"))
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
