#!/usr/bin/env python3
"""The standalone install as a person runs it, beside a copy with the same durability, in one run.

Ours is the real program, twice: `kestrom install review <bundle> --into <dir> --name <folder>
--state <state>` and then `kestrom install apply <review> --state <state>`. The reference is
`cp -r <bundle> <folder>` followed by an fsync of every file and folder it made, of the folder
itself and of the folder holding it: each byte and each name durable, as an install leaves them.
The skill is 16 MiB in 256 files (SKILL.md and random files in 8 folders).

Each round installs into a new folder name and runs ours and the reference back to back,
alternating which goes first, so both see the same load; the figure of a round is ours /
reference, and the script prints the min / median / max of those ratios over the rounds, with
the load average at the end. Two cases:

  new bundle      one byte of SKILL.md differs each round, so the engine stores the bundle too
  stored bundle   the same bundle each round: the engine finds it stored and proves it

and a third beside another reference: `kestrom install review` alone of the stored bundle over
the installed copy, beside `sha256sum` of the source's files and the destination's (the review
reads both and proves the stored files).

Usage: bench/install_command.py <kestrom binary> [--rounds N]
Run it on two cores with `taskset -c 0,1 bench/install_command.py ...`.
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILES = 256
TOTAL_BYTES = 16 * 1024 * 1024


def skill_md(size, description):
    text = f"---\nname: bench\ndescription: {description}\n---\n".encode()
    return text + b"x" * (size - len(text))


def write_skill(folder):
    rng = random.Random(1)
    size = TOTAL_BYTES // FILES
    os.makedirs(folder)
    with open(os.path.join(folder, "SKILL.md"), "wb") as f:
        f.write(skill_md(size, "round 0"))
    for i in range(1, FILES):
        sub = os.path.join(folder, f"part{i % 8}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"file{i}.bin"), "wb") as f:
            f.write(rng.randbytes(size))


def fsync_path(path, flags):
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def copy_and_flush(source, target):
    subprocess.run(["cp", "-r", source, target], check=True)
    for top, dirs, names in os.walk(target):
        for name in names:
            fsync_path(os.path.join(top, name), os.O_RDONLY)
        for name in dirs:
            fsync_path(os.path.join(top, name), os.O_RDONLY | os.O_DIRECTORY)
    fsync_path(target, os.O_RDONLY | os.O_DIRECTORY)
    fsync_path(os.path.dirname(target), os.O_RDONLY | os.O_DIRECTORY)


def install(kestrom, source, into, name, state):
    review = subprocess.run(
        [kestrom, "--json", "install", "review", source, "--into", into, "--name", name,
         "--state", state],
        check=True, capture_output=True)
    review_id = json.loads(review.stdout)["result"]["reviewId"]
    subprocess.run([kestrom, "install", "apply", review_id, "--state", state], check=True,
                   stdout=subprocess.DEVNULL)


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def case(kestrom, base, label, new_bundle, rounds):
    source = os.path.join(base, "src", "bench")
    into = os.path.join(base, "skills")
    state = os.path.join(base, "state")
    copies = os.path.join(base, "copies")
    os.makedirs(into, exist_ok=True)
    os.makedirs(copies, exist_ok=True)
    # One untimed install first: the state folder and the stored bundle exist from then on.
    slug = label.split()[0]
    install(kestrom, source, into, f"{slug}-warm", state)
    ratios = []
    references = []
    for n in range(rounds):
        if new_bundle:
            with open(os.path.join(source, "SKILL.md"), "wb") as f:
                f.write(skill_md(TOTAL_BYTES // FILES, f"{label} round {n}"))
        name = f"{slug}-{n}"
        target = os.path.join(copies, name)
        ours = lambda: install(kestrom, source, into, name, state)
        reference = lambda: copy_and_flush(source, target)
        if n % 2 == 0:
            ref, mine = timed(reference), timed(ours)
        else:
            mine, ref = timed(ours), timed(reference)
        ratios.append(mine / ref)
        references.append(ref)
        shutil.rmtree(target)
        shutil.rmtree(os.path.join(into, name))
    load = os.getloadavg()[0]
    print(f"install review + apply, {label}, / cp -r + fsync: "
          f"{min(ratios):.2f} / {statistics.median(ratios):.2f} / {max(ratios):.2f} "
          f"(reference median {statistics.median(references) * 1000:.1f} ms, load {load:.2f})")


def files_below(folder):
    found = []
    for top, dirs, names in os.walk(folder):
        dirs.sort()
        found.extend(os.path.join(top, n) for n in sorted(names))
    return found


def review_case(kestrom, base, rounds):
    source = os.path.join(base, "src", "bench")
    into = os.path.join(base, "skills")
    state = os.path.join(base, "state")
    install(kestrom, source, into, "installed", state)
    reference_argv = ["sha256sum", *files_below(source), *files_below(os.path.join(into, "installed"))]
    ours_argv = [kestrom, "install", "review", source, "--into", into, "--name", "installed",
                 "--state", state]
    ratios = []
    for n in range(rounds):
        ours = lambda: subprocess.run(ours_argv, check=True, stdout=subprocess.DEVNULL)
        reference = lambda: subprocess.run(reference_argv, check=True, stdout=subprocess.DEVNULL)
        if n % 2 == 0:
            ref, mine = timed(reference), timed(ours)
        else:
            mine, ref = timed(ours), timed(reference)
        ratios.append(mine / ref)
    load = os.getloadavg()[0]
    print(f"install review, stored bundle over its installed copy, / sha256sum of both: "
          f"{min(ratios):.2f} / {statistics.median(ratios):.2f} / {max(ratios):.2f} "
          f"(load {load:.2f})")


def main():
    args = sys.argv[1:]
    rounds = 15
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i : i + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    kestrom = os.path.abspath(args[0])
    base = tempfile.mkdtemp(prefix="kestrom-bench-install-command-")
    try:
        os.environ["LOCALAPPDATA"] = os.path.join(base, "local")
        os.environ["HOME"] = base
        write_skill(os.path.join(base, "src", "bench"))
        case(kestrom, base, "new bundle", True, rounds)
        case(kestrom, base, "stored bundle", False, rounds)
        review_case(kestrom, base, rounds)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
