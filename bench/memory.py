#!/usr/bin/python3
"""Peak memory of zelk per byte of body, against the fake Azure DevOps service.

    make build && /usr/bin/python3 bench/memory.py [--mib 32] [--case NAME-PREFIX]

For each case the same command runs twice, with a tiny body and with a large
one, and the difference of the two peaks (resident set, the kernel's own
accounting) is divided by the large body's size: the bytes held per byte of
body. Through the daemon, the daemon's own peak (VmHWM) is measured the same
way, before and after the request. Not a test: nothing is asserted.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from fakeado import FakeAdo  # noqa: E402

FAST_AZ = """#!/bin/sh
printf '{"accessToken": "bench.token", "expires_on": 4102444800, "tenant": "bench-tenant"}\\n'
"""
ORG = "/bench"
REPO = "https://dev.azure.com/bench/Bench/_git/web"
REPO_API = "/bench/Bench/_apis/git/repositories/web"


# A child's peak counts the memory of the process it was forked from, so the
# command is started by a small interpreter of its own, not by this process
# (which holds the fake service's large answers).
PEAK_OF = """
import os, sys
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ,
                     file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def run_peak_kib(command, env, cwd):
    """Runs a command to its end; its peak resident size in KiB."""
    done = subprocess.run(["/usr/bin/python3", "-S", "-c", PEAK_OF, *command], env=env, cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    code, peak = done.stdout.split()
    if int(code) != 0:
        sys.exit(f"bench: {' '.join(command)} failed ({int(code)}): {done.stderr.decode().strip()}")
    return int(peak)


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def json_body(size):
    """A JSON array of small work-item-like objects, about `size` bytes."""
    item = '{"id":1234567,"rev":3,"fields":{"System.Title":"Fix the colour of the button"}}'
    count = max(1, size // (len(item) + 1))
    return "[" + ",".join([item] * count) + "]"


def empty_objects_body(size):
    """`[{},{},…]`: the answer whose parsed form is largest for its size."""
    return "[" + ",".join(["{}"] * max(1, size // 3)) + "]"


def control_body(size):
    """Text made of control bytes, which a JSON string would escape into six bytes each."""
    return "\x01\x02\x03\x1b" * (size // 4)


def batch_body(size):
    """A work item batch answer: `{}` elements nobody asked for, then work item 42."""
    item = '{"id":42,"fields":{"System.Title":"t","System.WorkItemType":"Task"}}'
    return '{"value":[' + "{}," * max(0, (size - len(item) - 12) // 3) + item + "]}"


class Bench:
    def __init__(self, zelk, tmp, fake):
        self.zelk, self.tmp, self.fake = zelk, tmp, fake
        bindir = os.path.join(tmp, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "az"), "w") as f:
            f.write(FAST_AZ)
        os.chmod(os.path.join(bindir, "az"), 0o755)
        self.env = {"PATH": bindir + ":/usr/bin:/bin", "HOME": tmp, "ZELK_HOME": os.path.join(tmp, "zelk"),
                    "XDG_RUNTIME_DIR": os.path.join(tmp, "run"), "GIT_CONFIG_NOSYSTEM": "1",
                    "LANG": "C.UTF-8", **fake.env()}
        self.repo = os.path.join(tmp, "clone")
        os.makedirs(self.repo)
        git_env = {**self.env, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_AUTHOR_NAME": "B",
                   "GIT_AUTHOR_EMAIL": "b@example.com", "GIT_COMMITTER_NAME": "B",
                   "GIT_COMMITTER_EMAIL": "b@example.com"}
        for args in (["init", "-q", "-b", "main"], ["remote", "add", "origin", REPO],
                     ["commit", "-q", "--allow-empty", "-m", "start"], ["checkout", "-q", "-b", "feature"]):
            subprocess.run(["git", *args], cwd=self.repo, env=git_env, check=True)

    def env_for(self, daemon):
        env = dict(self.env)
        if not daemon:
            env["ZELK_NO_DAEMON"] = "1"
        return env

    def start_daemon(self):
        done = subprocess.run([self.zelk, "daemon", "start", "--json"], env=self.env, capture_output=True,
                              timeout=30)
        if done.returncode != 0:
            sys.exit(f"bench: the daemon did not start: {done.stderr.decode().strip()}")
        return json.loads(done.stdout)["pid"]

    def stop_daemon(self, pid):
        subprocess.run([self.zelk, "daemon", "stop"], env=self.env, capture_output=True, timeout=30)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def per_byte(self, command, size, prepare, daemon):
        """(command's bytes per body byte, daemon's bytes per body byte or None)."""
        results = []
        pid = self.start_daemon() if daemon else None
        try:
            for body_size in (1000, size):
                prepare(body_size)
                before = vm_hwm_kib(pid) if pid else 0
                own = run_peak_kib(command, self.env_for(daemon), self.repo)
                after = vm_hwm_kib(pid) if pid else 0
                results.append((own, after - before if pid else 0, after))
        finally:
            if pid:
                self.stop_daemon(pid)
        (small, _, _), (large, daemon_growth, _) = results
        own = (large - small) * 1024 / size
        return own, (daemon_growth * 1024 / size if daemon else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=32, help="size of the large body (default 32 MiB)")
    parser.add_argument("--zelk", default=os.path.join(ROOT, "build", "zelk"))
    parser.add_argument("--case", action="append", help="run only the cases whose name starts with this")
    args = parser.parse_args()
    if not os.path.exists(args.zelk):
        sys.exit("bench: build zelk first (make build)")
    size = args.mib << 20
    url = "https://dev.azure.com/bench/_apis/big?api-version=7.1"

    with tempfile.TemporaryDirectory(prefix="zelk-bench-") as tmp, FakeAdo() as fake:
        bench = Bench(args.zelk, tmp, fake)

        pr = {"pullRequestId": 31, "title": "t", "status": "active", "sourceRefName": "refs/heads/feature",
              "targetRefName": "refs/heads/main", "createdBy": {"displayName": "B"},
              "repository": {"id": "r", "name": "web", "project": {"id": "p", "name": "Bench"}}}

        def routes():
            # The same routes for every case; the api cases ask for none of them.
            fake.reset()
            fake.route("GET", REPO_API, json={"defaultBranch": "refs/heads/main"}, optional=True)
            fake.route("POST", REPO_API + "/pullrequests", status=201, json=pr, optional=True)
            fake.route("PATCH", REPO_API + "/pullrequests/31", json=pr, optional=True)
            fake.route("POST", path_re=REPO_API + "/pullRequests/31/attachments/shot-[0-9a-f]{8}\\.png",
                       status=201, json={"url": "https://files.example/shot.png"}, optional=True)

        def answer(make, content_type):
            def prepare(n):
                routes()
                fake.route("GET", "/bench/_apis/big", body=make(n), headers={"content-type": content_type})
            return prepare

        def image(n):
            routes()
            with open(os.path.join(bench.repo, "shot.png"), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(n - 8))

        def batch(n):
            routes()
            fake.route("POST", "/bench/_apis/wit/workitemsbatch", body=batch_body(n),
                       headers={"content-type": "application/json"})
            fake.route("POST", "/bench/_apis/wit/wiql", json={"workItems": []})

        builds = "/bench/Bench/_apis/build/builds/7"

        def failed_log(n):
            routes()
            fake.route("GET", builds, json={"id": 7, "status": "completed", "result": "failed"})
            fake.route("GET", builds + "/timeline",
                       json={"records": [{"name": "Build", "result": "failed", "log": {"id": 4}}]})
            fake.route("GET", builds + "/logs/4", body=control_body(n), headers={"content-type": "text/plain"})

        api = [args.zelk, "api", url]
        upload = [args.zelk, "pr", "create", "--title", "t", "--body", "![s](shot.png)"]
        cases = [
            ("api, JSON answer", api, answer(json_body, "application/json"), size),
            ("api --jq length, JSON answer", api + ["--jq", "length"], answer(json_body, "application/json"), size),
            ("api, [{},{},…] answer", api, answer(empty_objects_body, "application/json"), size),
            ("api, text of control bytes", api, answer(control_body, "text/plain"), size),
            # Images over 25 MiB are not uploaded.
            ("pr create, one 24 MiB image", upload, image, min(size, 24 << 20)),
            # At most 8 MiB: an earlier build made a record of every element.
            ("wi view, batch answer of {}", [args.zelk, "wi", "view", "42"], batch, min(size, 8 << 20)),
            ("pipeline log, log of control bytes", [args.zelk, "pipeline", "log", "7"], failed_log, size),
        ]
        print(f"large body: {args.mib} MiB; figures are bytes held per byte of body (peak over a 1 kB body)")
        print(f"{'command':34} {'in-process':>11} {'with daemon: command':>21} {'daemon':>8}")
        for name, command, prepare, n in cases:
            if args.case and not any(name.startswith(prefix) for prefix in args.case):
                continue
            own, _ = bench.per_byte(command, n, prepare, daemon=False)
            client, daemon = bench.per_byte(command, n, prepare, daemon=True)
            print(f"{name:34} {own:11.2f} {client:21.2f} {daemon:8.2f}")
            time.sleep(0.1)


if __name__ == "__main__":
    main()
