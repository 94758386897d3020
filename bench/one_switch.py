#!/usr/bin/env python3
"""One skill switched for one agent (`kestrom library agent disable|enable <agent> <skill>`, a host
running) at several library sizes, beside a python edit of the same agent file, in one run.

Homes of 60 and 2,000 skills by default, or the sizes given with --sizes (made as
bench/library_list.py makes them); the agents given with --agents (codex by default). The
reference reads the agent's file, edits the skill's entry and replaces the file atomically and
durably (temporary sibling, fsync, rename, fsync of the folder):
- codex: ~/.codex/config.toml, the skill's `enabled` line (its entry added the first time);
- claude: ~/.claude/settings.json, `skillOverrides` of the skill's name, and the skill's link in
  ~/.claude/skills made or taken away (the folder fsynced once more);
- pi: ~/.pi/agent/settings.json, its `skills` entry of the skill's SKILL.md, "+" or "-".
Each round times one disable and one enable of each size, interleaved with the reference; the
figures are min / median / max over the rounds of ours / reference, and the growth of ours from
the smallest size to each larger one.

Usage: bench/one_switch.py <kestrom binary> [--rounds R] [--agents codex,claude,pi]
       [--sizes 60,2000,8000]
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_list import ISSUER, make_home, stop_host, summary  # noqa: E402

REPLACE = r"""
import json, os, sys
def replace(path, text):
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    tmp = os.path.join(folder, ".edit-tmp")
    with open(tmp, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    fsync_folder(folder)
def fsync_folder(folder):
    d = os.open(folder, os.O_RDONLY)
    os.fsync(d)
    os.close(d)
def read(path, empty):
    try:
        return open(path).read()
    except FileNotFoundError:
        return empty
"""

EDITS = {
    "codex": REPLACE + r"""
path, skill, enabled = sys.argv[1], sys.argv[2], sys.argv[3] == "on"
text = read(path, "")
entry = f'[[skills.config]]\npath = "{skill}"\nenabled = '
value = "true" if enabled else "false"
at = text.find(entry)
if at < 0:
    text += ("\n" if text else "") + entry + value + "\n"
else:
    end = text.index("\n", at + len(entry))
    text = text[: at + len(entry)] + value + text[end:]
replace(path, text)
""",
    "claude": REPLACE + r"""
path, skill, enabled = sys.argv[1], sys.argv[2], sys.argv[3] == "on"
settings = json.loads(read(path, "{}"))
name = os.path.basename(os.path.dirname(skill))
settings.setdefault("skillOverrides", {})[name] = "on" if enabled else "off"
replace(path, json.dumps(settings, indent=2, sort_keys=True) + "\n")
links = os.path.join(os.path.dirname(path), "ref-skills")
os.makedirs(links, exist_ok=True)
link = os.path.join(links, name)
if enabled and not os.path.lexists(link):
    os.symlink(os.path.dirname(skill), link)
elif not enabled and os.path.lexists(link):
    os.unlink(link)
fsync_folder(links)
""",
    "pi": REPLACE + r"""
path, skill, enabled = sys.argv[1], sys.argv[2], sys.argv[3] == "on"
settings = json.loads(read(path, "{}"))
entries = [e for e in settings.get("skills", []) if e[1:] != skill]
entries.append(("+" if enabled else "-") + skill)
settings["skills"] = entries
replace(path, json.dumps(settings, indent=2) + "\n")
""",
}

# The reference's own file beside the agent's, so the two never edit each other's.
REFERENCE_FILE = {
    "codex": ".codex/ref.toml",
    "claude": ".claude/ref-settings.json",
    "pi": ".pi/agent/ref-settings.json",
}


def timed(argv, env):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.decode()}")
    return time.perf_counter() - start


def option(args, flag, default):
    if flag not in args:
        return default
    i = args.index(flag)
    value = args[i + 1]
    del args[i : i + 2]
    return value


def main():
    args = sys.argv[1:]
    rounds = int(option(args, "--rounds", "7"))
    agents = option(args, "--agents", option(args, "--agent", "codex")).split(",")
    sizes = tuple(sorted(int(n) for n in option(args, "--sizes", "60,2000").split(",")))
    if len(args) != 1 or len(sizes) < 2 or any(agent not in EDITS for agent in agents):
        sys.exit(__doc__)
    kestrom = os.path.abspath(args[0])
    homes = {}
    for size in sizes:
        home, _ = make_home(size)
        for folder in (".codex", ".claude", ".pi/agent"):
            os.makedirs(os.path.join(home, folder), exist_ok=True)
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        env = dict(os.environ, HOME=home, LOCALAPPDATA=os.path.join(home, "local"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"))
        timed([kestrom, "library", "list", "--issuer", ISSUER], env)
        homes[size] = (home, env)
    try:
        for agent in agents:
            ours = {size: [] for size in sizes}
            ratios = {size: [] for size in sizes}
            for _ in range(rounds):
                for size, (home, env) in homes.items():
                    for verb, value in (("disable", "off"), ("enable", "on")):
                        a = timed([kestrom, "library", "agent", verb, agent, "skill-0000"], env)
                        b = timed([sys.executable, "-c", EDITS[agent],
                                   os.path.join(home, REFERENCE_FILE[agent]),
                                   os.path.join(home, ".agents/skills/skill-0000/SKILL.md"),
                                   value], env)
                        ours[size].append(a)
                        ratios[size].append(a / b)
            print(f"{agent}, {rounds} rounds, load {os.getloadavg()[0]:.2f}")
            for size in sizes:
                print(f"{size:5d} skills: switch ms {summary([t * 1000 for t in ours[size]])}; "
                      f"switch / python edit {summary(ratios[size])}")
            small = sizes[0]
            for large in sizes[1:]:
                growth = [b / a for a, b in zip(ours[small], ours[large])]
                print(f"switch at {large} / at {small}: {summary(growth)}")
    finally:
        for home, env in homes.values():
            stop_host(kestrom, env, os.path.join(home, "local", "kestrom", "default"))
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
