#!/usr/bin/env python3
"""Speed of `kestrom pull` beside curl and sha256sum doing the same transfer, in one run.

    bench/pull_vs_curl.py [build-dir] [--rounds N]

Serves 200 skills of about 100 KiB each (20 MiB in all) from the fake hosted service on
127.0.0.1, then in each round:
  - `kestrom pull` into a fresh home (manifest, every bundle manifest and file, verification,
    install, state file);
  - the reference: one curl process fetching the same answers (the pull manifest, every bundle
    manifest and every file answer) into a folder, then `sha256sum -c` over all of them.
Prints min / median / max seconds of each and the ratio pull / reference per round. When strace
is on the PATH, one more pull runs under it and the counts of its flushes (fsync, fdatasync,
syncfs) and of its writes of the state file (renames onto `.kestrom-pull-state.json`) are printed.
"""
import base64
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SKILLS = 200
FILE_BYTES = 50 * 1024  # two such files and a SKILL.md per skill: about 100 KiB


def post(address, path, body):
    request = urllib.request.Request(address + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as answer:
        return json.loads(answer.read())


def get(address, path, token):
    request = urllib.request.Request(address + "/api/native/v1" + path,
                                     headers={"X-Kestrom-Protocol": "1",
                                              "Authorization": "Bearer " + token})
    with urllib.request.urlopen(request) as answer:
        return answer.read()


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rounds = 5
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
    build = os.path.abspath(args[0] if args else "build/release")
    kestrom = os.path.join(build, "cli/kestrom")
    fake = os.path.join(build, "tests/fake_service/kestrom-fake-service")
    work = tempfile.mkdtemp(prefix="kestrom-bench-pull-")
    service = subprocess.Popen([fake, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        address = service.stdout.readline().strip()
        token = post(address, "/__fake/pull/tokens", {"owner": "bench"})["token"]
        total = 0
        for i in range(SKILLS):
            files = [("SKILL.md", f"---\nname: skill-{i}\ndescription: bench\n---\nBody {i}\n"
                      .encode())]
            for name in ("references/a.md", "scripts/b.sh"):
                files.append((name, os.urandom(FILE_BYTES)))
            total += sum(len(b) for _, b in files)
            post(address, "/__fake/pull/skills", {
                "owner": "bench", "displayName": f"Skill {i}",
                "files": [{"path": p, "dataBase64": base64.b64encode(b).decode(),
                           "executable": p.endswith(".sh")} for p, b in files]})

        # The reference's list of URLs: the same answers the pull asks for.
        manifest = json.loads(get(address, "/pull/manifest", token))
        urls = ["/pull/manifest"]
        for item in manifest["personal"]:
            base = f"/pull/skills/{item['skillId']}/revisions/{item['revisionId']}"
            view = json.loads(get(address, base + "/manifest", token))
            urls.append(base + "/manifest")
            urls += [f"{base}/files/{n}" for n in range(len(view["manifest"]["files"]))]
        config = os.path.join(work, "curl.config")
        sums = os.path.join(work, "sums")
        with open(config, "w") as out, open(sums, "w") as listing:
            # One connection per request, as the pull's client makes them to a plain-http base.
            out.write('header = "Connection: close"\n')
            out.write('header = "X-Kestrom-Protocol: 1"\n')
            out.write(f'header = "Authorization: Bearer {token}"\n')
            for n, path in enumerate(urls):
                out.write(f'url = "{address}/api/native/v1{path}"\noutput = "answer-{n}.json"\n')
                digest = hashlib.sha256(get(address, path, token)).hexdigest()
                listing.write(f"{digest}  answer-{n}.json\n")

        env = {"HOME": work, "PATH": "/usr/bin:/bin", "KESTROM_PULL_TOKEN": token,
               "KESTROM_ALLOW_LOOPBACK_ISSUER": "1"}
        pulls, references, ratios = [], [], []
        for r in range(rounds):
            home = os.path.join(work, f"home-{r}")
            os.makedirs(home)
            started = time.perf_counter()
            subprocess.run([kestrom, "pull", "--issuer", address, "--agents", "none",
                            "--library-home", home], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            pulled = time.perf_counter() - started

            into = os.path.join(work, f"curl-{r}")
            os.makedirs(into)
            started = time.perf_counter()
            subprocess.run(["curl", "-sf", "--noproxy", "*", "-K", config], cwd=into, check=True)
            subprocess.run(["sha256sum", "--quiet", "-c", sums], cwd=into, check=True)
            reference = time.perf_counter() - started
            pulls.append(pulled)
            references.append(reference)
            ratios.append(pulled / reference)
            print(f"round {r + 1}: pull {pulled:.3f} s, curl + sha256sum {reference:.3f} s, "
                  f"ratio {pulled / reference:.2f}", flush=True)
            shutil.rmtree(home)
            shutil.rmtree(into)

        strace = shutil.which("strace")
        if strace:
            home = os.path.join(work, "home-traced")
            os.makedirs(home)
            trace = os.path.join(work, "trace")
            subprocess.run([strace, "-f", "-qq", "-o", trace, "-e",
                            "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2",
                            kestrom, "pull", "--issuer", address, "--agents", "none",
                            "--library-home", home], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            flushes = {"fsync": 0, "fdatasync": 0, "syncfs": 0}
            state_writes = 0
            with open(trace) as calls:
                for call in calls:
                    for name in flushes:
                        if f" {name}(" in call:
                            flushes[name] += 1
                    if "rename" in call and ".kestrom-pull-state.json" in call:
                        state_writes += 1
            print("traced pull: " + ", ".join(f"{n} {c}" for n, c in flushes.items()) +
                  f", state file written {state_writes} times")

        def line(name, values, unit):
            return (f"{name}: min {min(values):.3f}{unit} median {statistics.median(values):.3f}"
                    f"{unit} max {max(values):.3f}{unit}")
        print(f"{SKILLS} skills, {total / 1048576:.1f} MiB, {len(urls)} requests, {rounds} rounds")
        print(line("kestrom pull", pulls, " s"))
        print(line("curl + sha256sum", references, " s"))
        print(line("ratio pull / reference", ratios, ""))
    finally:
        service.terminate()
        service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
