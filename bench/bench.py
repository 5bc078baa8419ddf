#!/usr/bin/python3
"""Times whole zelk commands against the fake Azure DevOps service, next to a
plain curl of the same request through the same proxy and certificate, in one
run. The fake adds a round-trip delay to every answer and a set-up delay to
every new connection, standing in for the network.

    make build && /usr/bin/python3 bench/bench.py [--delay-ms 20] [--runs 30]

Not a test: it prints medians and ratios; nothing is asserted.
"""

import argparse
import json
import os
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from fakeado import FakeAdo  # noqa: E402

TOKEN = "bench.token.value"
# A stand-in Azure CLI that answers at once, so that the figures show zelk's
# own cost and not the CLI's start-up.
FAST_AZ = """#!/bin/sh
printf '{"accessToken": "%s", "expires_on": 4102444800, "tenant": "bench-tenant"}\\n' "{token}"
""".replace("{token}", TOKEN)


def median_ms(command, env, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append((time.perf_counter() - start) * 1000)
        if done.returncode != 0:
            sys.exit(f"bench: {' '.join(command)} failed: {done.stderr.decode().strip()}")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, default=20.0, help="added delay each way (default 20)")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--zelk", default=os.path.join(ROOT, "build", "zelk"))
    args = parser.parse_args()
    if not os.path.exists(args.zelk):
        sys.exit("bench: build zelk first (make build)")
    curl = shutil.which("curl")
    if curl is None:
        sys.exit("bench: curl is not installed")

    one_way = args.delay_ms / 1000
    # An answer costs one round trip; a new connection two more (TCP and TLS).
    with tempfile.TemporaryDirectory(prefix="zelk-bench-") as tmp, \
            FakeAdo(latency=2 * one_way, connect_latency=4 * one_way) as fake:
        fake.route("GET", "/bench/_apis/projects", json={"count": 1, "value": [{"id": "p", "name": "Bench"}]})
        az_dir = os.path.join(tmp, "bin")
        os.makedirs(az_dir)
        with open(os.path.join(az_dir, "az"), "w") as f:
            f.write(FAST_AZ)
        os.chmod(os.path.join(az_dir, "az"), 0o755)
        env = {
            "PATH": az_dir + ":/usr/bin:/bin",
            "HOME": tmp,
            "ZELK_HOME": os.path.join(tmp, "zelk"),
            "ZELK_NO_DAEMON": "1",
            **fake.env(),
        }
        url = "https://dev.azure.com/bench/_apis/projects?api-version=7.1"
        zelk_api = [args.zelk, "api", url]
        curl_get = [curl, "-sS", "--fail", "--http1.1", "--proxy", fake.proxy_url, "--cacert", fake.ca_file,
                    "-H", "Authorization: Bearer " + TOKEN, "-H", "Accept: application/json",
                    "-H", "X-TFS-FedAuthRedirect: Suppress", "-A", "zelk/0.3.0", "--compressed", url]

        # The same command through a warm daemon: started once, and its token
        # and connection made by a first request, before timing.
        daemon_env = {k: v for k, v in env.items() if k != "ZELK_NO_DAEMON"}
        daemon_env["XDG_RUNTIME_DIR"] = os.path.join(tmp, "run")
        started = subprocess.run([args.zelk, "daemon", "start", "--json"], env=daemon_env,
                                 capture_output=True, timeout=30)
        if started.returncode != 0:
            sys.exit(f"bench: the daemon did not start: {started.stderr.decode().strip()}")
        daemon_pid = json.loads(started.stdout)["pid"]
        try:
            # Warm the page cache (and the daemon) before measuring.
            median_ms(zelk_api, env, 2)
            median_ms(zelk_api, daemon_env, 2)
            median_ms(curl_get, env, 2)
            version = median_ms([args.zelk, "--version"], env, args.runs)
            zelk_ms = median_ms(zelk_api, env, args.runs)
            daemon_ms = median_ms(zelk_api, daemon_env, args.runs)
            jq_ms = median_ms(zelk_api + ["--jq", "."], daemon_env, args.runs)
            curl_ms = median_ms(curl_get, env, args.runs)
        finally:
            subprocess.run([args.zelk, "daemon", "stop"], env=daemon_env, capture_output=True, timeout=30)
            try:
                os.kill(daemon_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    print(f"delay each way: {args.delay_ms:g} ms, runs: {args.runs}")
    print(f"zelk --version            {version:8.1f} ms")
    print(f"zelk api (one GET)        {zelk_ms:8.1f} ms   (in-process)")
    print(f"zelk api with the daemon  {daemon_ms:8.1f} ms")
    print(f"  the same with --jq .    {jq_ms:8.1f} ms")
    print(f"curl (same GET)           {curl_ms:8.1f} ms")
    print(f"ratio zelk/curl           {zelk_ms / curl_ms:8.2f}   (in-process)")
    print(f"ratio zelk daemon/curl    {daemon_ms / curl_ms:8.2f}")


if __name__ == "__main__":
    main()
