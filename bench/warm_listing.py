#!/usr/bin/env python3
"""Warm `kestrom library list` (text and --json, a host running) beside the python front-matter
walk of the same folders, in one run, with the memory each side holds for the reply.

Homes of N skills (default 2,000, made as bench/library_list.py makes them). Each round times the
walk, the text listing, the walk, the `--json` listing, interleaved so both see the same load;
the figures are min / median / max over the rounds of ours / the walk's median of that round.
Memory: the host's peak resident set while it lists (its peak is reset through clear_refs before
each listing, the figure is the peak minus the resident set before it, once the host has had no
client long enough to give back what the last listing freed) and the client's peak
resident set less that of `kestrom --version`, each as a ratio to the bytes of the `--json` reply,
for the text and the `--json` listing apart. Beside the seconds, the CPU time of each side:
the walk's, and the listing's client and host together (the host's from the clock ticks of
/proc/<pid>/stat, its ended threads included, over the round's listings of a form), which other
work on the machine sways less than the clock.

With several sizes every home is made and every host started before the first round, and each
round lists every size in turn (each beside its own walk), so that the growth from the first size
to the last is taken round by round under one load: the listing's growth over the walk's in the
same round, min / median / max over the rounds, for each binary.

With `--behind edit` each listing follows a change made behind the host's back: one skill's
SKILL.md rewritten (the watcher's incremental case); with `--behind add`, a new skill folder
(which a full rescan reads); with `--behind restart`, the host is stopped and started again
(untimed), so that each listing is the first of a host over the profile it left.

With `--reference <binary>` (main's build, say) the same rounds also list a second home of the
same skills through that binary, the two taking turns within each round, and the figures of
both are printed with ours over the reference's, round by round.

With `--repeat K` each round times each listing K times, each beside a walk of its own, and
takes the median of the K (and of the round's walks): a round's figures then stand on more than
one run each, which the growth, a ratio of four timings, needs on a loaded machine. The memory
figures are those of the first of the K.

Usage: bench/warm_listing.py <kestrom binary> [--reference <binary>] [--skills N[,N...]]
                             [--rounds R] [--repeat K] [--behind edit|add|restart]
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


# A little over the second of no clients after which the host gives back freed memory.
HOST_IDLE_RETURN_SECONDS = 1.3


def timed(argv, env):
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({child.returncode}): {child.stderr.read().decode()}")
    timed.cpu = usage.ru_utime + usage.ru_stime
    return elapsed, usage.ru_maxrss * 1024


# The small launcher of the measured binary's build (set by main), which starts every side's
# commands: a reference build from before it was added has none of its own.
LAUNCHER = None


def peak_rss(argv, env):
    # Through the launcher: a child forked from this script would count this script's resident
    # set as its own (bench/peak_rss.cpp).
    done = subprocess.run([LAUNCHER] + argv, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    lines = done.stderr.splitlines()
    if done.returncode != 0 or not lines or not lines[-1].startswith("peak_rss "):
        sys.exit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr}")
    return int(lines[-1].split()[1])


def host_cpu(pid):
    # The time the host has run, in seconds, its threads that have ended included: a listing is
    # answered on its connection's thread, which ends with the connection, so the run times of
    # the threads still there (/proc/<pid>/task/*/schedstat) never held it. The process's clock
    # ticks are 10 ms, a few warm listings' worth at 2,000 skills: a round takes the host's time
    # over all its K listings of a form, divided by K.
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def host_pid(home):
    # The one started last: a host that was leaving as a request came may still be seen.
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"serve" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/stat") as f:
                found.append((int(f.read().rsplit(")", 1)[1].split()[19]), int(pid)))
        except OSError:
            continue
    if not found:
        sys.exit("no host runs for the bench home")
    return max(found)[1]


def status_bytes(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


class Side:
    """One binary with its own home and host."""

    def __init__(self, kestrom, count, behind=None):
        self.kestrom = kestrom
        self.behind = behind
        self.changes = 0
        self.restarts = 0
        self.home, self.folders = make_home(count)
        self.env = dict(os.environ, HOME=self.home, LOCALAPPDATA=os.path.join(self.home, "local"),
                        XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
        os.makedirs(os.path.join(self.home, "run"), mode=0o700)
        self.listing = [kestrom, "library", "list"]
        self.walk = [sys.executable, "-c", WALK] + self.folders
        self.out = {"text": [], "json": [], "walk": [], "text_s": [], "json_s": [],
                    "host_text": [], "host_json": [], "client_text": [], "client_json": [],
                    "walk_cpu": [], "text_cpu": [], "json_cpu": []}

    def start(self):
        timed(self.listing + ["--issuer", ISSUER], self.env)
        self.reply = len(subprocess.run(self.listing + ["--json"], env=self.env,
                                        capture_output=True, check=True).stdout)
        self.pid = host_pid(self.home)

    def keep_warm(self):
        # A host that the command line started leaves after 30 s without a request, and a round
        # of the other sides can last longer: every host is asked something untimed before each
        # side's round, and one that has left all the same is started and warmed again.
        # The request starts a host when none runs (or the one there was leaving), and with
        # --behind restart each listing follows a new host anyway.
        subprocess.run([self.kestrom, "rpc", "status.snapshot"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        pid = host_pid(self.home)
        if pid == self.pid or self.behind == "restart":
            self.pid = pid
            return
        self.restarts += 1
        for form in ([], ["--json"]):
            timed(self.listing + form, self.env)
        self.pid = host_pid(self.home)

    def idle_measure(self):
        # What the program holds before any listing (its code and libraries): not the reply's.
        self.idle = min(peak_rss([self.kestrom, "--version"], self.env) for _ in range(3))

    def round(self, repeat=1):
        out = self.out
        walks, walk_cpus = [], []
        for form in ("text", "json"):
            listing = self.listing + (["--json"] if form == "json" else [])
            times, cpus = [], []
            host_time = 0.0
            for i in range(repeat):
                walks.append(timed(self.walk, self.env)[0])
                walk_cpus.append(timed.cpu)
                if i == 0:
                    # The host gives back what its connections freed once it has had no client
                    # for a second: the memory figure is the listing's beyond an idle host's, not
                    # beyond what the last listing left held.
                    time.sleep(HOST_IDLE_RETURN_SECONDS)
                with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                    f.write("5")
                self.change_behind()
                before = status_bytes(self.pid, "VmRSS")
                host_before = host_cpu(self.pid)
                seconds, _ = timed(listing, self.env)
                times.append(seconds)
                cpus.append(timed.cpu)
                host_time += host_cpu(self.pid) - host_before
                if i == 0:
                    out[f"host_{form}"].append(
                        (status_bytes(self.pid, "VmHWM") - before) / self.reply)
                    # The client's peak from one more listing, untimed, of the same reply.
                    client = peak_rss(listing, self.env)
                    out[f"client_{form}"].append((client - self.idle) / self.reply)
            out[f"{form}_s"].append(statistics.median(times))
            out[f"{form}_cpu"].append(statistics.median(cpus) + host_time / repeat)
        walks.append(timed(self.walk, self.env)[0])
        walk_cpus.append(timed.cpu)
        out["walk_cpu"].append(statistics.median(walk_cpus))
        w = statistics.median(walks)
        out["walk"].append(w)
        out["text"].append(out["text_s"][-1] / w)
        out["json"].append(out["json_s"][-1] / w)

    def change_behind(self):
        if self.behind is None:
            return
        self.changes += 1
        if self.behind == "restart":
            stop_host(self.kestrom, self.env, os.path.join(self.home, "local", "kestrom", "default"))
            # A request that needs no listing starts the host, which then waits for one.
            subprocess.run([self.kestrom, "rpc", "status.snapshot"], env=self.env, check=True,
                           stdout=subprocess.DEVNULL)
            self.pid = host_pid(self.home)
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
            return
        if self.behind == "edit":
            skill = os.path.join(self.folders[0], "skill-0000")
        else:
            skill = os.path.join(self.folders[0], f"added-{self.changes:04d}")
            os.makedirs(skill)
        with open(os.path.join(skill, "SKILL.md"), "w") as f:
            f.write(f"---\nname: {os.path.basename(skill)}\n"
                    f"description: Changed {self.changes} times.\n---\n")

    def stop(self):
        stop_host(self.kestrom, self.env, os.path.join(self.home, "local", "kestrom", "default"))
        shutil.rmtree(self.home, ignore_errors=True)


def measure(kestroms, sizes, rounds, behind, repeat):
    """Every home made and every host started up front; each round lists every size through
    every binary, the sizes in order and the binaries taking turns, so that the figures of one
    round, and the growth between its sizes, are taken under the same load."""
    sides = {}
    try:
        for count in sizes:
            for kestrom in kestroms:
                sides[(count, kestrom)] = Side(kestrom, count, behind)
                sides[(count, kestrom)].start()
        for side in sides.values():
            side.idle_measure()
        for r in range(rounds):
            # Each round the other binary goes first, so neither always lists after the other.
            for kestrom in kestroms if r % 2 == 0 else kestroms[::-1]:
                for count in sizes:
                    # Every host is asked before each side's round, so that none waits
                    # longer than one side's round.
                    for side in sides.values():
                        side.keep_warm()
                    sides[(count, kestrom)].round(repeat)
        restarted = sum(side.restarts for side in sides.values())
        if restarted:
            print(f"hosts that had left and were started again before a round: {restarted}")
        return {key: (side.reply, side.out) for key, side in sides.items()}
    finally:
        for side in sides.values():
            side.stop()


def report(label, count, rounds, reply, out):
    print(f"{label}{count} skills, {rounds} rounds, load {os.getloadavg()[0]:.2f}, "
          f"--json reply {reply / 1048576:.2f} MiB")
    print(f"  python walk           seconds  {summary(out['walk'])}")
    print(f"  library list          seconds  {summary(out['text_s'])}")
    print(f"  library list --json   seconds  {summary(out['json_s'])}")
    print(f"  python walk           CPU s    {summary(out['walk_cpu'])}")
    print(f"  library list          CPU s    {summary(out['text_cpu'])}  (client and host)")
    print(f"  library list --json   CPU s    {summary(out['json_cpu'])}  (client and host)")
    print(f"  library list / walk            {summary(out['text'])}")
    print(f"  library list --json / walk     {summary(out['json'])}")
    print(f"  host peak while listing / reply (text)    {summary(out['host_text'])}")
    print(f"  host peak while listing / reply (--json)  {summary(out['host_json'])}")
    print(f"  client peak / reply (text)           {summary(out['client_text'])}")
    print(f"  client peak / reply (--json)         {summary(out['client_json'])}")


def ours_over_reference(ours, reference):
    print("ours / reference, round by round")
    for key, name in (("text", "library list / walk"), ("json", "library list --json / walk"),
                      ("text_cpu", "library list CPU s"), ("json_cpu", "library list --json CPU s"),
                      ("host_text", "host peak while listing / reply (text)"),
                      ("host_json", "host peak while listing / reply (--json)"),
                      ("client_text", "client peak / reply (text)"),
                      ("client_json", "client peak / reply (--json)")):
        ratios = [a / b for a, b in zip(ours[key], reference[key]) if b > 0]
        print(f"  {name:36s} {summary(ratios) if ratios else 'no figure (the reference is 0)'}")


def main():
    args = sys.argv[1:]
    if "-h" in args or "--help" in args:
        print(__doc__)
        return
    sizes, rounds, reference = [2000], 7, None
    if "--skills" in args:
        i = args.index("--skills")
        sizes = [int(n) for n in args[i + 1].split(",")]
        del args[i : i + 2]
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i : i + 2]
    repeat = 1
    if "--repeat" in args:
        i = args.index("--repeat")
        repeat = int(args[i + 1])
        del args[i : i + 2]
    behind = None
    if "--behind" in args:
        i = args.index("--behind")
        behind = args[i + 1]
        if behind not in ("edit", "add", "restart"):
            sys.exit(__doc__)
        del args[i : i + 2]
    if "--reference" in args:
        i = args.index("--reference")
        reference = os.path.abspath(args[i + 1])
        del args[i : i + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    kestrom = os.path.abspath(args[0])
    global LAUNCHER
    LAUNCHER = os.path.join(os.path.dirname(os.path.dirname(kestrom)), "bench", "peak_rss")
    if not os.access(LAUNCHER, os.X_OK):
        sys.exit(f"{LAUNCHER} is missing: build the benchmarks of {kestrom}'s build")
    kestroms = [kestrom] + ([reference] if reference else [])
    measured = measure(kestroms, sizes, rounds, behind, repeat)
    label = f"after a change behind the host's back ({behind}): " if behind else ""
    for count in sizes:
        report(label, count, rounds, *measured[(count, kestrom)])
        if reference:
            report("reference: " + label, count, rounds, *measured[(count, reference)])
            ours_over_reference(measured[(count, kestrom)][1], measured[(count, reference)][1])
    if len(sizes) > 1:
        growth(sizes[0], sizes[-1], kestroms, measured)


def growth(first, last, kestroms, measured):
    """The growth from the first size to the last, round by round: each round's listing at the
    last size over the same round's at the first, divided by the walk's growth in that round."""
    per_binary = []
    for kestrom, label in zip(kestroms, ["", "reference: "]):
        small, large = measured[(first, kestrom)][1], measured[(last, kestrom)][1]
        walk = [b / a for a, b in zip(small["walk"], large["walk"])]
        print(f"{label}growth {first} -> {last}, round by round: python walk {summary(walk)}")
        walk_cpu = [b / a for a, b in zip(small["walk_cpu"], large["walk_cpu"])]
        ratios = {}
        for key, walk_growth, name in (
                ("text_s", walk, "library list"), ("json_s", walk, "library list --json"),
                ("text_cpu", walk_cpu, "library list CPU"),
                ("json_cpu", walk_cpu, "library list --json CPU")):
            grown = [b / a for a, b in zip(small[key], large[key])]
            ratios[key] = [g / w for g, w in zip(grown, walk_growth)]
            print(f"  {name:24s} grows {summary(grown)}")
            print(f"  {name:24s} growth / walk's growth  {summary(ratios[key])}")
        per_binary.append(ratios)
    if len(per_binary) == 2:
        print("ours / reference, growth / walk's growth round by round")
        for key, name in (("text_s", "library list"), ("json_s", "library list --json"),
                          ("text_cpu", "library list CPU"),
                          ("json_cpu", "library list --json CPU")):
            ours = [a / b for a, b in zip(per_binary[0][key], per_binary[1][key])]
            print(f"  {name:24s} {summary(ours)}")


if __name__ == "__main__":
    main()
