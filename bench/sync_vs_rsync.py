#!/usr/bin/env python3
"""Two computers syncing a large library through the real binaries, beside `rsync -a` + `sync`.

    taskset -c 2,3 bench/sync_vs_rsync.py [build-dir ...] [--skills 200,1000] [--rounds N]
        [--service-cpus 4] [--first-upload-only [--against other-build-dir]]
        [--first-receive-only] [--through-sync-add]

Each size is set up once for each build, one after the other, and then the idle and one-edit
rounds of every build and size take turns, each round in the other order, so a change is measured
beside its baseline, and each size beside the others, under the same load; --service-cpus pins
the fake service.

For each library size, on a fresh fake hosted service (127.0.0.1) with one account and two
signed-in homes A and B (each its own `kestrom serve`, started by the first command):
  - A's library: each skill a SKILL.md and 10 files, 264 KB on average, the same bytes on every
    run (prose, so the sensitive-content scan finds nothing);
  - enroll: `sync enroll` + `apply` of every skill on A (timed apart: one command pair a skill);
  - first upload: A's `kestrom sync once`, and how many it took until nothing is left to send;
  - first receive: B's `kestrom sync once`, and how many it took until every skill is placed;
  - the reference of both: `rsync -a` of A's skills into an empty folder, then `sync`;
  - idle: A's `sync once` with nothing changed, paired round by round with `rsync -a --dry-run`
    of the same tree onto its up-to-date copy;
  - one edit: one file of one skill changed on A, A's `sync once` then B's until the new bytes
    are in B's copy (seconds; compared between the sizes).
  - wire bytes, as the service's front counts them (heads and bodies): what the first upload
    sent and the first receive took, each as a ratio to the tree's bytes, and what one edit
    sent and took, as a ratio to the edited file's bytes.
Prints each figure as a ratio to its reference measured in the same round (min / median / max
over the rounds), and the edit's growth from the smallest size to the largest.

--first-receive-only measures the first receive alone: one library uploaded once, then in each
round a fresh home of each build in turn (signed in before the upload) receives it whole; the
disk is written back (sync, untimed) before the receive and before its reference.

--first-upload-only measures the enroll and the first upload alone, each round on a fresh service
and fresh homes; with --against, the other build's first upload is measured in the same rounds,
the two builds taking turns, so that both ratios meet the same load. --service-cpus pins the fake
service to those processors, away from the computers being measured.

--through-sync-add (with --first-upload-only) enrolls as a person does: `kestrom sync add` in a
terminal, choosing the first 100 skills it offers (as many as one run takes) and starting their
sync, run after run until every skill syncs; the enroll and the first upload are then timed as
one, since each run ends with the sync of what it added.
"""
import argparse
import json
import os
import pty
import random
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

FILES_PER_SKILL = 10  # besides SKILL.md
MEAN_SKILL_BYTES = 264 * 1000
PASSPHRASE = "correct horse battery"
WORDS = (
    "the a skill file script folder reference agent model tool output input check step run value "
    "table row column page section note example use when each not only read write make keep "
    "format text data test build open close start end first last next before after always never"
).split()


def post(address, path, body):
    request = urllib.request.Request(address + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as answer:
        return json.loads(answer.read())


class Home:
    """One computer: its own home, profile and runtime folders, so its host is its own."""

    def __init__(self, kestrom, root, address):
        self.kestrom, self.root, self.address = kestrom, root, address
        for sub in ("appdata", "run"):
            os.makedirs(os.path.join(root, sub), mode=0o700)
        self.env = {"HOME": root, "LOCALAPPDATA": os.path.join(root, "appdata"),
                    "XDG_RUNTIME_DIR": os.path.join(root, "run"), "PATH": "/usr/bin:/bin",
                    "TERM": "xterm", "KESTROM_ALLOW_LOOPBACK_ISSUER": "1"}
        self.skills = os.path.join(root, ".agents", "skills")

    def run(self, *args, check=True, pass_fds=(), stdin=None):
        done = subprocess.run([self.kestrom, *args], env=self.env, capture_output=True, text=True,
                              pass_fds=pass_fds, stdin=stdin)
        if check and done.returncode != 0:
            raise RuntimeError(f"kestrom {' '.join(args)}: {done.returncode}\n{done.stdout}"
                               f"{done.stderr}")
        return done

    def sign_in(self, account_id):
        self.run("auth", "vault", "passphrase", "--issuer", self.address)
        # A host that served the profile before the vault was chosen may answer once more from
        # the store it had: the unlock is tried again after a moment.
        for attempt in range(10):
            read, write = os.pipe()
            os.write(write, (PASSPHRASE + "\n").encode())
            os.close(write)
            unlocked = self.run("auth", "unlock", "--passphrase-fd", str(read), pass_fds=(read,),
                                check=attempt == 9)
            os.close(read)
            if unlocked.returncode == 0:
                break
            time.sleep(0.5)
        # The device-code sign-in wants a terminal.
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(self.kestrom, [self.kestrom, "auth", "login", "--device-code",
                                     "--device-name", os.path.basename(self.root), "--issuer",
                                     self.address], self.env)
        screen, approved = b"", False
        while True:
            ready, _, _ = select.select([fd], [], [], 30)
            if not ready:
                raise RuntimeError("sign-in stalled:\n" + screen.decode(errors="replace"))
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
            code = re.search(rb"enter the code ([A-Z0-9-]+)", screen)
            if code and not approved:
                post(self.address, "/__fake/sign-in/device-approvals",
                     {"userCode": code.group(1).decode(), "accountId": account_id})
                approved = True
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError("sign-in failed:\n" + screen.decode(errors="replace"))

    def sync_status(self):
        return json.loads(self.run("sync", "status", "--json").stdout)["result"]["sync"]

    def left_to_send(self):
        return [op for op in self.sync_status().get("pending", []) if op.get("kind") != "ack"]


def library_write(folder, skills, seed=7):
    """The library: `skills` skill folders of a SKILL.md and 10 files; its size in bytes."""
    rng = random.Random(seed)
    prose = []
    length = 0
    while length < 4 * 1024 * 1024:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 14))).capitalize() + ".\n"
        prose.append(line)
        length += len(line)
    pool = "".join(prose).encode()
    total = 0
    for s in range(skills):
        name = f"skill-{s:04d}"
        top = os.path.join(folder, name)
        os.makedirs(os.path.join(top, "references"))
        os.makedirs(os.path.join(top, "scripts"))
        skill_md = (f"---\nname: {name}\ndescription: Bench skill {s} of {skills}.\n---\n"
                    f"Read the references before each step.\n").encode()
        with open(os.path.join(top, "SKILL.md"), "wb") as out:
            out.write(skill_md)
        total += len(skill_md)
        # Sizes around the mean: from a third of a file's share to twice it and a half.
        share = MEAN_SKILL_BYTES // FILES_PER_SKILL
        for f in range(FILES_PER_SKILL):
            size = rng.randint(share // 3, share * 5 // 3)
            at = rng.randrange(0, len(pool) - size)
            script = f % 4 == 3
            path = os.path.join(top, "scripts" if script else "references",
                                f"part-{f}.{'sh' if script else 'md'}")
            with open(path, "wb") as out:
                if script:
                    out.write(b"#!/bin/sh\n")
                out.write(pool[at:at + size])
            if script:
                os.chmod(path, 0o755)
            total += os.path.getsize(path)
    return total


def wire_bytes(address):
    """Bytes the service's front has received and sent so far."""
    with urllib.request.urlopen(address + "/__fake/wire-bytes") as answer:
        counted = json.loads(answer.read())
    return counted["received"], counted["sent"]


def hosts_of_home_stop(root):
    """Ends the hosts that the runs started for this home (found by the HOME they were given):
    with its vault unlocked a host would otherwise stay a quarter of an hour."""
    mark = f"HOME={root}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if mark not in environ.read().split(b"\0"):
                    continue
            os.kill(int(entry), 15)
        except (OSError, ProcessLookupError):
            pass


def rsync_synced(source, destination, dry_run=False):
    """Seconds of `rsync -a` (then `sync`, unless a dry run) of source into destination."""
    started = time.perf_counter()
    command = ["rsync", "-a"] + (["--dry-run"] if dry_run else []) + [source + "/", destination]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    if not dry_run:
        subprocess.run(["sync"], check=True)
    return time.perf_counter() - started


def timed_sync_once_until(home, done, limit=200):
    """Seconds of `sync once` runs on `home` until `done()`, and how many it took."""
    started = time.perf_counter()
    runs = 0
    while True:
        runs += 1
        home.run("sync", "once", check=False)
        if done() or runs == limit:
            return time.perf_counter() - started, runs


def placed_count(home, skills):
    return sum(os.path.isfile(os.path.join(home.skills, f"skill-{s:04d}", "SKILL.md"))
               for s in range(skills))


def service_start(fake, service_cpus):
    """The fake service on its own processors (when given), and the address it listens at."""
    pin = (lambda: os.sched_setaffinity(0, service_cpus)) if service_cpus else None
    service = subprocess.Popen([fake, "--port", "0"], stdout=subprocess.PIPE, text=True,
                               preexec_fn=pin)
    return service, service.stdout.readline().strip()


def enrolled_home(kestrom, work, address, account_id, skills, name="a"):
    """A signed-in home whose library of `skills` skills is enrolled; the enroll's seconds."""
    a = Home(kestrom, os.path.join(work, name), address)
    a.sign_in(account_id)
    os.makedirs(a.skills)
    size = library_write(a.skills, skills)
    started = time.perf_counter()
    for s in range(skills):
        review = json.loads(a.run("sync", "enroll", a.skills, f"skill-{s:04d}", "--json").stdout)
        a.run("apply", review["result"]["reviewToken"])
    return a, size, time.perf_counter() - started


SYNC_ADD_CHOICES = 100  # the most skills one `sync add` takes


def sync_add_run(home, count):
    """One `kestrom sync add` in a terminal: the first `count` skills it offers chosen, their
    sync started; what it printed."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(home.kestrom, [home.kestrom, "sync", "add", "--plain"], home.env)
    screen, printed, step = b"", b"", "choose"
    while True:
        ready, _, _ = select.select([fd], [], [], 300)
        if not ready:
            raise RuntimeError("sync add stalled:\n" + screen[-3000:].decode(errors="replace"))
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        screen += chunk
        printed += chunk
        tail = screen[-400:]
        # The choice: numbers toggle rows, then an empty answer takes them; then the first
        # option of the summary starts the sync; no skill here has findings to confirm.
        if step == "choose" and b"Select:" in tail:
            os.write(fd, (" ".join(str(i) for i in range(1, count + 1)) + "\n").encode())
            step, screen = "take", b""
        elif step == "take" and b"Select:" in tail:
            os.write(fd, b"\n")
            step, screen = "start", b""
        elif step == "start" and b"Choose a number" in tail:
            os.write(fd, b"1\n")
            step, screen = "syncing", b""
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("sync add failed:\n" + printed[-3000:].decode(errors="replace"))
    return printed


def enrolled_and_sent_through_sync_add(home, skills):
    """`sync add` runs until every skill syncs, then `sync once` until nothing is left to send;
    the seconds of it all and the runs of each."""
    started = time.perf_counter()
    adds = 0
    while adds * SYNC_ADD_CHOICES < skills:
        printed = sync_add_run(home, min(SYNC_ADD_CHOICES, skills - adds * SYNC_ADD_CHOICES))
        adds += 1
        if b"skills are syncing on this computer" not in printed:
            raise RuntimeError("sync add added nothing:\n" + printed[-3000:].decode("replace"))
    _, runs = timed_sync_once_until(home, lambda: not home.left_to_send())
    return time.perf_counter() - started, adds, runs


def first_upload_round(kestrom, fake, work, skills, service_cpus, through_sync_add=False):
    """One round of the first upload alone: enroll, upload, rsync of the same tree."""
    service, address = service_start(fake, service_cpus)
    try:
        account = post(address, "/__fake/accounts", {"displayName": "Ann", "deviceName": "seed"})
        if through_sync_add:
            a = Home(kestrom, os.path.join(work, "a"), address)
            a.sign_in(account["accountId"])
            os.makedirs(a.skills)
            size = library_write(a.skills, skills)
            wire_before = wire_bytes(address)
            upload, adds, runs = enrolled_and_sent_through_sync_add(a, skills)
            wire = sum(wire_bytes(address)) - sum(wire_before)
            reference = rsync_synced(a.skills, os.path.join(work, "upload-copy"))
            return {"upload": upload, "runs": runs, "adds": adds, "reference": reference,
                    "enroll": 0.0, "wire": wire / size}
        a, size, enroll = enrolled_home(kestrom, work, address, account["accountId"], skills)
        wire_before = wire_bytes(address)
        upload, runs = timed_sync_once_until(a, lambda: not a.left_to_send())
        wire = sum(wire_bytes(address)) - sum(wire_before)
        reference = rsync_synced(a.skills, os.path.join(work, "upload-copy"))
        return {"upload": upload, "runs": runs, "reference": reference, "enroll": enroll,
                "wire": wire / size}
    finally:
        hosts_of_home_stop(os.path.join(work, "a"))
        service.terminate()
        service.wait()


def first_uploads_compared(builds, skills, rounds, service_cpus, through_sync_add=False):
    """The first upload of each build in turn, `rounds` times; its ratios to rsync per build."""
    figures = {build: [] for build in builds}
    for r in range(rounds):
        # Each round changes which build goes first, so neither always meets the same moment.
        order = builds if r % 2 == 0 else list(reversed(builds))
        for build in order:
            work = tempfile.mkdtemp(prefix=f"kestrom-bench-upload-{skills}-")
            try:
                figures[build].append(first_upload_round(
                    os.path.join(build, "cli/kestrom"),
                    os.path.join(build, "tests/fake_service/kestrom-fake-service"), work, skills,
                    service_cpus, through_sync_add))
            finally:
                shutil.rmtree(work, ignore_errors=True)
    for build in builds:
        rows = figures[build]
        print(f"{skills} skills, {build}:")
        if through_sync_add:
            print(f"  enroll through `sync add` and first upload / rsync -a + sync: "
                  f"{spread([f['upload'] / f['reference'] for f in rows], 'x')} "
                  f"({spread([f['upload'] for f in rows], ' s')}; rsync "
                  f"{spread([f['reference'] for f in rows], ' s')}; `sync add` runs "
                  f"{sorted({f['adds'] for f in rows})}, then `sync once` runs "
                  f"{sorted({f['runs'] for f in rows})}); wire bytes "
                  f"{spread([f['wire'] for f in rows], 'x')} the tree", flush=True)
            continue
        print(first_run_against_rsync("upload", rows))
        print(f"  enroll {spread([f['enroll'] for f in rows], ' s')}; wire bytes "
              f"{spread([f['wire'] for f in rows], 'x')} the tree", flush=True)


def first_run_against_rsync(kind, rows):
    """The line of a first upload or receive (`kind`, its rows' key) of one build: its ratio to
    rsync round by round, its and rsync's seconds and its `sync once` runs."""
    return (f"  first {kind} / rsync -a + sync: "
            f"{spread([f[kind] / f['reference'] for f in rows], 'x')} "
            f"({kind} {spread([f[kind] for f in rows], ' s')}; rsync "
            f"{spread([f['reference'] for f in rows], ' s')}; `sync once` runs "
            f"{sorted({f['runs'] for f in rows})})")


def first_receives_compared(builds, skills, rounds, service_cpus):
    """One library uploaded once by the first build; then, `rounds` times, a fresh home B of each
    build in turn takes its first receive of it; its ratios to rsync per build."""
    figures = {build: [] for build in builds}
    work = tempfile.mkdtemp(prefix=f"kestrom-bench-receive-{skills}-")
    service, address = service_start(
        os.path.join(builds[0], "tests/fake_service/kestrom-fake-service"), service_cpus)
    try:
        account = post(address, "/__fake/accounts", {"displayName": "Ann", "deviceName": "seed"})
        a, _, _ = enrolled_home(os.path.join(builds[0], "cli/kestrom"), work, address,
                                account["accountId"], skills)
        # Every B signs in before the upload: a host signed in after it receives on its own.
        homes = {}
        for r in range(rounds):
            for i, build in enumerate(builds):
                homes[(r, build)] = Home(os.path.join(build, "cli/kestrom"),
                                         os.path.join(work, f"b-{r}-{i}"), address)
                homes[(r, build)].sign_in(account["accountId"])
        timed_sync_once_until(a, lambda: not a.left_to_send())
        hosts_of_home_stop(os.path.join(work, "a"))
        for r in range(rounds):
            # Each round changes which build goes first, so neither always meets the same moment.
            order = builds if r % 2 == 0 else list(reversed(builds))
            for build in order:
                b = homes[(r, build)]
                home = b.root
                if placed_count(b, skills):
                    sys.exit(f"{home} received before its run")
                # Each timed side starts on a written-back disk: else the first flush of the
                # receive (always the side after the last round's removals and the seeding)
                # writes back what those left unwritten, and the reference, which follows a
                # receive that flushed everything, never does.
                os.sync()
                try:
                    receive, runs = timed_sync_once_until(
                        b, lambda: placed_count(b, skills) == skills)
                finally:
                    hosts_of_home_stop(home)
                os.sync()
                reference = rsync_synced(a.skills, os.path.join(work, "receive-copy"))
                shutil.rmtree(home, ignore_errors=True)
                shutil.rmtree(os.path.join(work, "receive-copy"), ignore_errors=True)
                figures[build].append({"receive": receive, "runs": runs, "reference": reference})
    finally:
        hosts_of_home_stop(os.path.join(work, "a"))
        service.terminate()
        service.wait()
        shutil.rmtree(work, ignore_errors=True)
    for build in builds:
        rows = figures[build]
        print(f"{skills} skills, {build}:")
        print(first_run_against_rsync("receive", rows), flush=True)


class ComputerPair:
    """One build's two computers A and B on a fresh fake service, after the first upload and the
    first receive of a library of `skills` skills; its idle and one-edit rounds are taken one at a
    time, so that the rounds of several builds can take turns."""

    def __init__(self, kestrom, fake, work, skills, service_cpus=None):
        self.work, self.skills = work, skills
        self.service, self.address = service_start(fake, service_cpus)
        try:
            self._setup(kestrom)
        except BaseException:
            self.stop()
            raise

    def _setup(self, kestrom):
        work, skills, address = self.work, self.skills, self.address
        account = post(address, "/__fake/accounts", {"displayName": "Ann", "deviceName": "seed"})
        self.a, size, enroll = enrolled_home(kestrom, work, address, account["accountId"], skills)
        a = self.a
        self.b = b = Home(kestrom, os.path.join(work, "b"), address)
        b.sign_in(account["accountId"])

        wire_before = wire_bytes(address)
        upload, upload_runs = timed_sync_once_until(a, lambda: not a.left_to_send())
        wire_uploaded = wire_bytes(address)
        upload_reference = rsync_synced(a.skills, os.path.join(work, "upload-copy"))
        receive, receive_runs = timed_sync_once_until(b, lambda: placed_count(b, skills) == skills)
        wire_received = wire_bytes(address)
        receive_reference = rsync_synced(a.skills, os.path.join(work, "receive-copy"))
        self.result = {"skills": skills, "bytes": size, "enroll": enroll, "upload": upload,
                       "upload_runs": upload_runs, "upload_reference": upload_reference,
                       "receive": receive, "receive_runs": receive_runs,
                       "receive_reference": receive_reference, "idle_ratios": [],
                       "idle_times": [], "edits": [], "edit_wire": [],
                       "upload_wire": sum(wire_uploaded) - sum(wire_before),
                       "receive_wire": sum(wire_received) - sum(wire_uploaded)}

    def idle_round(self):
        started = time.perf_counter()
        self.a.run("sync", "once")
        idle = time.perf_counter() - started
        reference = rsync_synced(self.a.skills, os.path.join(self.work, "upload-copy"),
                                 dry_run=True)
        self.result["idle_times"].append(idle)
        self.result["idle_ratios"].append(idle / reference)

    def edit_round(self, r):
        a, b, address = self.a, self.b, self.address
        target = os.path.join(a.skills, f"skill-{(r * 37) % self.skills:04d}", "references",
                              "part-0.md")
        text = f"Edited in round {r}.\n".encode()
        with open(target, "ab") as out:
            out.write(text)
        with open(target, "rb") as edited:
            wanted = edited.read()
        placed = os.path.join(b.skills, os.path.relpath(target, a.skills))
        before = sum(wire_bytes(address))
        started = time.perf_counter()
        a.run("sync", "once")
        for _ in range(20):
            b.run("sync", "once")
            with open(placed, "rb") as copy:
                if copy.read() == wanted:
                    break
        self.result["edits"].append(time.perf_counter() - started)
        self.result["edit_wire"].append((sum(wire_bytes(address)) - before) / len(wanted))

    def finish(self):
        self.result["placed"] = placed_count(self.b, self.skills)
        return self.result

    def stop(self):
        for home in ("a", "b"):
            hosts_of_home_stop(os.path.join(self.work, home))
        self.service.terminate()
        self.service.wait()


def sizes_compared(builds, sizes, rounds, service_cpus):
    """Each build's pair of each size set up in turn, then all their idle rounds and then all
    their one-edit rounds taking turns, each round in the other order, so that the sizes and the
    builds meet the same load (the disk's flush time drifts over minutes, and an edit is mostly
    flushes); each (build, size)'s figures."""
    pairs, works = {}, []
    try:
        for skills in sizes:
            for build in builds:
                folder = os.path.abspath(build)
                work = tempfile.mkdtemp(prefix=f"kestrom-bench-sync-{skills}-")
                works.append(work)
                pairs[build, skills] = ComputerPair(
                    os.path.join(folder, "cli/kestrom"),
                    os.path.join(folder, "tests/fake_service/kestrom-fake-service"), work,
                    skills, service_cpus)
        order = list(pairs)
        # The idle rounds first, as each pair stands after its first receive, then the edits.
        for r in range(rounds):
            for key in order if r % 2 == 0 else list(reversed(order)):
                pairs[key].idle_round()
        for r in range(rounds):
            for key in order if r % 2 == 0 else list(reversed(order)):
                pairs[key].edit_round(r)
        return {key: pair.finish() for key, pair in pairs.items()}
    finally:
        for pair in pairs.values():
            pair.stop()
        for work in works:
            shutil.rmtree(work, ignore_errors=True)


def spread(values, unit=""):
    return (f"min {min(values):.3f}{unit} median {statistics.median(values):.3f}{unit} "
            f"max {max(values):.3f}{unit}")


def result_print(r):
    skills = r["skills"]
    print(f"{skills} skills, {r['bytes'] / 1e6:.1f} MB; B placed {r['placed']}", flush=True)
    print(f"  enroll (sync enroll + apply a skill): {r['enroll']:.2f} s, "
          f"{r['enroll'] / r['upload_reference']:.2f}x rsync")
    print(f"  first upload: {r['upload']:.2f} s in {r['upload_runs']} `sync once`, "
          f"{r['upload'] / r['upload_reference']:.2f}x rsync -a + sync "
          f"({r['upload_reference']:.3f} s); with the enroll "
          f"{(r['enroll'] + r['upload']) / r['upload_reference']:.2f}x")
    print(f"  first receive: {r['receive']:.2f} s in {r['receive_runs']} `sync once`, "
          f"{r['receive'] / r['receive_reference']:.2f}x rsync -a + sync "
          f"({r['receive_reference']:.3f} s)")
    print(f"  idle sync once / rsync -a --dry-run: {spread(r['idle_ratios'])} "
          f"(sync once {spread(r['idle_times'], ' s')})")
    print(f"  one edit, A's sync once to placed on B: {spread(r['edits'], ' s')}")
    print(f"  wire bytes: first upload {r['upload_wire'] / r['bytes']:.2f}x the tree, first "
          f"receive {r['receive_wire'] / r['bytes']:.2f}x the tree; one edit (both "
          f"computers) {spread(r['edit_wire'], 'x')} the edited file", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="*", default=["build/release"])
    parser.add_argument("--skills", default="200,1000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--service-cpus", default="",
                        help="processors for the fake service, such as 4 or 4,5")
    parser.add_argument("--first-upload-only", action="store_true")
    parser.add_argument("--first-receive-only", action="store_true")
    parser.add_argument("--against", help="another build whose first upload takes turns")
    parser.add_argument("--through-sync-add", action="store_true",
                        help="with --first-upload-only: enroll through `sync add` runs")
    args = parser.parse_args()
    service_cpus = {int(c) for c in args.service_cpus.split(",") if c}
    if args.against:
        args.builds.append(args.against)
    if args.first_receive_only and shutil.which("rsync") is None:
        sys.exit("rsync is not installed (scripts/install-deps installs it)")
    compared = (first_uploads_compared if args.first_upload_only else
                first_receives_compared if args.first_receive_only else None)
    if compared:
        builds = [os.path.abspath(b) for b in args.builds]
        load_before = os.getloadavg()
        for skills in [int(n) for n in args.skills.split(",")]:
            if args.through_sync_add and compared is first_uploads_compared:
                compared(builds, skills, args.rounds, service_cpus, through_sync_add=True)
            else:
                compared(builds, skills, args.rounds, service_cpus)
        print(f"cpus {os.sched_getaffinity(0)}, service {service_cpus or 'unpinned'}; load "
              f"average {load_before[0]:.2f} before, {os.getloadavg()[0]:.2f} after")
        return
    if shutil.which("rsync") is None:
        sys.exit("rsync is not installed (scripts/install-deps installs it)")
    results = {build: [] for build in args.builds}
    load_before = os.getloadavg()
    sizes = [int(n) for n in args.skills.split(",")]
    figures = sizes_compared(args.builds, sizes, args.rounds, service_cpus)
    for skills in sizes:
        for build in args.builds:
            results[build].append(figures[build, skills])
            print(f"[{build}]")
            result_print(figures[build, skills])
    for build in args.builds:
        if len(results[build]) < 2:
            continue
        first, last = results[build][0], results[build][-1]
        growth = statistics.median(last["edits"]) / statistics.median(first["edits"])
        idle = (statistics.median(last["idle_ratios"]) /
                statistics.median(first["idle_ratios"]))
        print(f"[{build}] from {first['skills']} to {last['skills']} skills: one edit "
              f"{growth:.2f}x, idle ratio {idle:.2f}x")
    load_after = os.getloadavg()
    print(f"cpus {os.sched_getaffinity(0)}; load average {load_before[0]:.2f} before, "
          f"{load_after[0]:.2f} after")


if __name__ == "__main__":
    main()
