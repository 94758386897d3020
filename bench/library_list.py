#!/usr/bin/env python3
"""`kestrom library list` of a large library beside `ls -lR` of the same folders, in one run.

A temporary home gets N skills (default 2000), spread over ~/.agents/skills, ~/.claude/skills and
~/.codex/skills, each a SKILL.md, a script and a nested reference file. Two figures, each from
process start to exit, as ratios to `ls -lR` of the three folders measured in the same rounds
(interleaved, so both see the same load), min / median / max over the rounds:

  warm   a background host is already running for the profile
  cold   no host runs: the command starts the temporary host itself (and it is stopped after)

Usage: bench/library_list.py <kestrom binary> [--skills N] [--rounds R]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ISSUER = "https://example.test"


def make_home(count):
    home = tempfile.mkdtemp(prefix="kestrom-bench-list-")
    folders = [os.path.join(home, f) for f in (".agents/skills", ".claude/skills", ".codex/skills")]
    for i in range(count):
        skill = os.path.join(folders[i % 3], f"skill-{i:04d}")
        os.makedirs(os.path.join(skill, "scripts"))
        os.makedirs(os.path.join(skill, "reference", "deep"))
        with open(os.path.join(skill, "SKILL.md"), "w") as f:
            f.write(f"---\nname: skill-{i:04d}\ndescription: Does task {i}.\n---\n\n# Task {i}\n")
        with open(os.path.join(skill, "scripts", "run.sh"), "w") as f:
            f.write("#!/bin/sh\necho run\n")
        os.chmod(os.path.join(skill, "scripts", "run.sh"), 0o755)
        with open(os.path.join(skill, "reference", "deep", "notes.md"), "w") as f:
            f.write(f"Notes for {i}.\n")
    return home, folders


def once(argv, env):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.decode()}")
    return elapsed


def stop_host(kestrom, env, profile):
    subprocess.run([kestrom, "rpc", "service.stop"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    # The next cold start must not find the stopping host still holding its lock.
    import fcntl
    lock = os.path.join(profile, "host.lock")
    for _ in range(500):
        try:
            with open(lock, "a") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(f, fcntl.LOCK_UN)
            return
        except OSError:
            time.sleep(0.01)


def summary(values):
    return f"min {min(values):.2f}  median {statistics.median(values):.2f}  max {max(values):.2f}"


def main():
    args = sys.argv[1:]
    count, rounds = 2000, 10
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
    env = dict(os.environ, HOME=home, LOCALAPPDATA=os.path.join(home, "local"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"))
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    profile = os.path.join(home, "local", "kestrom", "default")
    listing = [kestrom, "library", "list"]
    reference = ["ls", "-lR"] + folders
    try:
        once(listing + ["--issuer", ISSUER], env)  # the profile, and the first scan
        warm, cold, ls_times, warm_s, cold_s = [], [], [], [], []
        for _ in range(rounds):
            ls_a = once(reference, env)
            w = once(listing, env)
            ls_b = once(reference, env)
            stop_host(kestrom, env, profile)
            c = once(listing, env)
            ls_c = once(reference, env)
            ls = statistics.median([ls_a, ls_b, ls_c])
            ls_times.append(ls)
            warm_s.append(w)
            cold_s.append(c)
            warm.append(w / ls)
            cold.append(c / ls)
        print(f"{count} skills, {rounds} rounds")
        print(f"ls -lR                          seconds  {summary(ls_times)}")
        print(f"library list, host running      seconds  {summary(warm_s)}")
        print(f"library list, host started      seconds  {summary(cold_s)}")
        print(f"library list, host running / ls -lR   {summary(warm)}")
        print(f"library list, host started / ls -lR   {summary(cold)}")
    finally:
        stop_host(kestrom, env, profile)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
