"""Every wait of the daemon and of its clients has an end: a stopped daemon,
a hung az, named pipes where the daemon keeps its files, a socket removed
under a running call, resource limits inherited from one command, a relative
HOME, a removed current folder and a home folder that belongs to another user.
Every daemon a test starts is killed by pid in its clean-up."""

import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from test_daemon import STAMP, DaemonTestCase, threads_of
from test_pr import REPO_API, pr_json
from zelktest import ZELK_BIN, alive, daemon_pids, kill_daemons, read_answers, wait_gone

SLOW = "/fabrikam/_apis/slow"


def stop_hints(pid):
    return (f"Error: The zelk daemon (pid {pid}) does not answer.\n"
            "  Stop it: zelk daemon stop\n  Or skip it: ZELK_NO_DAEMON=1\n")


class WaitTestCase(DaemonTestCase):
    def start(self, env=None):
        code, out, err = self.zelk("daemon", "start", "--json", env=env)
        self.assertEqual((code, err), (0, ""))
        return json.loads(out)

    def stop_for_the_test(self, pid):
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGCONT))

    def timed(self, *args, **kw):
        started = time.monotonic()
        outcome = self.zelk(*args, **kw)
        return outcome, time.monotonic() - started

    def in_background(self, *args, **kw):
        """Starts `self.timed(*args, **kw)` on a thread; the returned function
        waits for it and gives its outcome and seconds."""
        outcome = {}
        thread = threading.Thread(target=lambda: outcome.__setitem__("timed", self.timed(*args, **kw)))
        thread.start()

        def finished():
            thread.join()
            return outcome["timed"]
        return finished

    def timed_api(self):
        return self.timed("api", "/_apis/connectionData", "--org", "fabrikam", "--jq", ".authenticatedUser.id")

    def wait_for_request(self, path, method=None, timeout=10):
        deadline = time.monotonic() + timeout
        while not self.fake.requests(path=path, method=method):
            self.assertLess(time.monotonic(), deadline, f"no request to {path}")
            time.sleep(0.01)


class StoppedDaemonTest(WaitTestCase):
    """A daemon stopped (SIGSTOP) after the handshake."""

    def test_a_call_under_way_ends_after_the_call_limit(self):
        self.fake.route("GET", SLOW, json={"late": True}, delay=30)
        daemon = self.start()
        # The limit on a call the daemon has taken up is shortened for the test.
        api = self.in_background(
            "api", "/_apis/slow", "--org", "fabrikam", env={"ZELK_CALL_LIMIT_MS": "3000"}, timeout=60)
        self.wait_for_request(SLOW)
        self.stop_for_the_test(daemon["pid"])
        (code, out, err), seconds = api()
        self.assertEqual((code, out, err), (3, "", stop_hints(daemon["pid"])))
        self.assertLess(seconds, 12)

    def test_a_creation_cut_off_says_it_may_have_happened(self):
        path = "/fabrikam/Fiber%20Project/_apis/wit/workitems/$Bug"
        self.fake.route("POST", path, json={"id": 501}, delay=30)
        daemon = self.start()
        bug = self.in_background(
            "bug", "Crash", "--area", "A", "--iteration", "I", cwd=self.repo,
            env={"ZELK_CALL_LIMIT_MS": "3000"}, timeout=60)
        self.wait_for_request(path)
        self.stop_for_the_test(daemon["pid"])
        (code, out, err), seconds = bug()
        self.assertEqual((code, out), (3, ""))
        self.assertEqual(err.splitlines()[0], f"Error: The zelk daemon (pid {daemon['pid']}) does not answer.")
        self.assertIn("  It may have been done all the same: look before you try again.", err.splitlines())
        self.assertLess(seconds, 12)

    def test_rpc_requests_sent_after_the_stop_end_and_later_ones_fail_at_once(self):
        daemon = self.start()
        proc = subprocess.Popen([ZELK_BIN, "rpc"], env=self.env, cwd=self.repo, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stdin.close)
        killer = threading.Timer(60, proc.kill)
        killer.start()
        self.addCleanup(killer.cancel)

        def ask(ids):
            started = time.monotonic()
            proc.stdin.write(b"".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "api", "params": {
                "path": "/_apis/connectionData", "org": "fabrikam"}}).encode() + b"\n" for i in ids))
            proc.stdin.flush()
            return read_answers(self, proc.stdout, len(ids)), time.monotonic() - started

        answers, _ = ask([1])
        self.assertEqual(answers[1]["result"], {"authenticatedUser": {"id": "u"}})
        self.stop_for_the_test(daemon["pid"])
        answers, seconds = ask([2, 3, 4])
        for answer in answers.values():
            self.assertEqual(answer["error"]["message"], f"The zelk daemon (pid {daemon['pid']}) does not answer.")
        self.assertLess(seconds, 12)
        # The server does not wait on the silent daemon again.
        answers, seconds = ask([5])
        self.assertEqual(answers[5]["error"]["message"], f"The zelk daemon (pid {daemon['pid']}) does not answer.")
        self.assertLess(seconds, 2)

    def test_pr_create_with_an_image_names_the_pull_request(self):
        self.fake.route("GET", REPO_API, json={"defaultBranch": "refs/heads/main"})
        self.fake.route("POST", REPO_API + "/pullrequests", status=201, json=pr_json(31), delay=0.5)
        self.fake.route("POST", path_re=REPO_API + "/pullRequests/31/attachments/.*", status=201,
                        json={"url": "https://files.example/shot.png"}, delay=30)
        git_env = {**self.env, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_AUTHOR_NAME": "T",
                   "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "T",
                   "GIT_COMMITTER_EMAIL": "t@example.com"}
        subprocess.run(["git", "commit", "-q", "--allow-empty", "-m", "c"], cwd=self.repo, env=git_env, check=True)
        subprocess.run(["git", "checkout", "-q", "-b", "feature"], cwd=self.repo, env=git_env, check=True)
        with open(os.path.join(self.repo, "shot.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(16 << 20))
        daemon = self.start()
        pr = self.in_background(
            "pr", "create", "--title", "t", "--body", "![s](shot.png)", cwd=self.repo,
            env={"ZELK_CALL_LIMIT_MS": "3000"}, timeout=60)
        self.wait_for_request(REPO_API + "/pullrequests", method="POST")
        time.sleep(1.5)  # the upload is on its way to the daemon or through it
        self.stop_for_the_test(daemon["pid"])
        (code, out, err), seconds = pr()
        self.assertEqual((code, out), (3, ""), err)
        self.assertIn(f"The zelk daemon (pid {daemon['pid']}) does not answer.", err)
        self.assertIn("PR #31", err)
        self.assertLess(seconds, 15)


class HungAzTest(WaitTestCase):
    def test_a_hung_az_ends_and_holds_up_no_request_whose_token_is_cached(self):
        env = {"ZELK_AZ_LIMIT_MS": "3000"}
        self.fake.route("GET", "/fabrikam/_apis/refused", status=401, json={"message": "no"})
        self.start(env=env)
        self.assertEqual(self.api(), (0, "u\n", ""))  # the token is cached
        self.az.configure(signed_in=[""], account="ada@example.com", default_tenant="tenant-1", delay_seconds=60)
        # The refused token sends this request to az, which hangs.
        refused = self.in_background(
            "api", "/_apis/refused", "--org", "fabrikam", timeout=60)
        deadline = time.monotonic() + 10
        while len(self.az.calls()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        # Requests whose token is cached go on meanwhile.
        for args in (["api", "/_apis/connectionData", "--org", "fabrikam"], ["auth", "status", "--json"]):
            (code, out, err), seconds = self.timed(*args, timeout=60)
            self.assertEqual((code, err), (0, ""), args)
            self.assertLess(seconds, 2, args)
        (code, out, err), seconds = refused()
        self.assertEqual((code, out), (3, ""))
        self.assertEqual(err, "Error: az did not finish within 3 seconds.\n"
                              "  Check that `az account get-access-token` works in a terminal.\n")
        self.assertLess(seconds, 12)

    def test_the_in_process_backend_has_the_same_limit(self):
        self.az.configure(signed_in=[""], delay_seconds=60)
        (code, out, err), seconds = self.timed("api", "/_apis/connectionData", "--org", "fabrikam",
                                               env={"ZELK_NO_DAEMON": "1", "ZELK_AZ_LIMIT_MS": "1000"})
        self.assertEqual((code, err.splitlines()[0]), (3, "Error: az did not finish within 1 seconds."))
        self.assertLess(seconds, 10)


class PipesAtTheDaemonsPathsTest(WaitTestCase):
    def test_a_pipe_at_the_log_path(self):
        log = os.path.join(self.env["ZELK_HOME"], "daemon.log")
        os.makedirs(self.env["ZELK_HOME"], mode=0o700)
        os.mkfifo(log)
        for step in ("first", "after a stop"):
            with self.subTest(step):
                (code, out, err), seconds = self.timed_api()
                self.assertEqual((code, out, err), (0, "u\n", ""))
                self.assertLess(seconds, 4)
                self.assertEqual(self.status()["log"], log)
                self.assertEqual(self.zelk("daemon", "stop", timeout=10), (0, "Stopped.\n", ""))

    def test_a_log_replaced_by_a_pipe_while_the_daemon_runs(self):
        self.assertEqual(self.api(), (0, "u\n", ""))
        log = os.path.join(self.env["ZELK_HOME"], "daemon.log")
        os.unlink(log)
        os.mkfifo(log)
        (code, out, err), seconds = self.timed_api()
        self.assertEqual((code, out, err), (0, "u\n", ""))
        self.assertLess(seconds, 4)

    def test_a_pipe_at_the_lock_path(self):
        socket_path = self.start()["socket"]
        self.zelk("daemon", "stop")
        lock = socket_path + ".lock"
        os.unlink(lock)
        os.mkfifo(lock)
        (code, out, err), seconds = self.timed("api", "/_apis/connectionData", "--org", "fabrikam")
        self.assertEqual((code, out), (3, ""))
        self.assertEqual(err, f"Error: Could not start the zelk daemon: The lock file {lock} is not a regular file.\n"
                              f"  Remove it: rm {lock}\n  Or skip it: ZELK_NO_DAEMON=1\n")
        self.assertLess(seconds, 4)
        self.assertEqual(self.zelk("daemon", "stop", timeout=10), (0, "Not running.\n", ""))
        (code, out, err), seconds = self.timed("daemon", "status", timeout=10)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Not running"), out)


class SocketLossTest(WaitTestCase):
    def test_a_daemon_that_lost_its_socket_finishes_its_calls_then_exits(self):
        path = "/fabrikam/Fiber%20Project/_apis/wit/workitems/$Bug"
        self.fake.route("POST", path, json={"id": 501, "rev": 1, "fields": {
            "System.Title": "Crash", "System.WorkItemType": "Bug", "System.State": "New"}}, delay=3)
        daemon = self.start()
        bug = self.in_background(
            "bug", "Crash", "--area", "A", "--iteration", "I", cwd=self.repo, timeout=60)
        self.wait_for_request(path)
        os.unlink(daemon["socket"])
        (code, out, err), _ = bug()
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("Created Bug #501"), out)
        self.assertEqual(len(self.fake.requests(path=path)), 1)
        self.assertTrue(wait_gone(daemon["pid"]))
        self.assertIn(f"stopping: its socket {daemon['socket']} was removed or replaced",
                      [line[21:] for line in self.log_lines()])


def limits_of(pid):
    """{name: (soft, hard)} from /proc/PID/limits, values as text."""
    out = {}
    with open(f"/proc/{pid}/limits") as f:
        for line in f.readlines()[1:]:
            parts = re.split(r"\s{2,}", line.strip())
            out[parts[0]] = (parts[1], parts[2])
    return out


class ResourceLimitsTest(WaitTestCase):
    CASES = [("nofile", "Max open files", "12"), ("as", "Max address space", str(1500 << 20)),
             ("nproc", "Max processes", "50"), ("data", "Max data size", str(1500 << 20))]

    def test_the_daemon_raises_soft_limits_to_the_hard_ones(self):
        for option, name, low in self.CASES:
            with self.subTest(option):
                kill_daemons(self.env["ZELK_HOME"])
                hard = limits_of(os.getpid())[name][1]
                done = subprocess.run(["prlimit", f"--{option}={low}:", ZELK_BIN, "daemon", "start", "--json"],
                                      env=self.env, cwd=self.tmp, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                pid = json.loads(done.stdout)["pid"]
                self.assertEqual(limits_of(pid)[name], (hard, hard))
                self.assertEqual(self.api(), (0, "u\n", ""))

    def test_a_lowered_hard_limit_is_logged_and_named_when_a_request_fails_for_it(self):
        done = subprocess.run(["prlimit", "--nofile=12", ZELK_BIN, "daemon", "start", "--json"],
                              env=self.env, cwd=self.tmp, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("resource limit kept low: open files 12", [line[21:] for line in self.log_lines()])
        code, out, err = self.api()
        self.assertEqual((code, out), (3, ""))
        self.assertIn("  The zelk daemon has run out of open files; restart it: zelk daemon stop", err.splitlines())
        self.assertEqual(self.status()["pid"], json.loads(done.stdout)["pid"])


class EnvironmentTest(WaitTestCase):
    def test_the_daemon_gets_home_made_absolute(self):
        self.env["HOME"] = "home"
        self.assertEqual(self.api(), (0, "u\n", ""))
        [pid] = daemon_pids(self.env["ZELK_HOME"])
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        self.assertEqual(environ[b"HOME"], os.fsencode(os.path.join(self.tmp, "home")))

    def test_a_removed_current_folder_is_named(self):
        gone = os.path.join(self.tmp, "gone")
        for name, args, stdin in (
                ("command", ["pr", "list"], None),
                ("rpc", ["rpc"], json.dumps({"jsonrpc": "2.0", "id": 1, "method": "pr.list", "params": {}}) + "\n")):
            with self.subTest(name):
                os.makedirs(gone)
                done = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" && shift && exec "$@"', "sh", gone,
                                       ZELK_BIN, *args], env=self.env, input=(stdin or "").encode(),
                                      capture_output=True, timeout=30)
                if stdin is None:
                    self.assertEqual((done.returncode, done.stderr.decode().splitlines()[0]),
                                     (1, "Error: The current folder no longer exists."))
                else:
                    answer = json.loads(done.stdout)
                    self.assertEqual(answer["error"]["message"], "The current folder no longer exists.")

    def test_a_home_folder_of_another_user_is_named(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a folder away")
        del self.env["ZELK_HOME"]
        home = os.path.join(self.home, ".local", "state", "zelk")
        self.addCleanup(kill_daemons, home)
        os.makedirs(home, mode=0o700)
        for folder in (os.path.join(self.home, ".local"), os.path.join(self.home, ".local", "state"), home):
            os.chown(folder, 65534, 65534)
        code, out, err = self.api()
        self.assertEqual((code, out), (3, ""))
        self.assertEqual(err, f"Error: Could not start the zelk daemon: The home folder {home} belongs to another "
                              f"user (uid 65534).\n  Remove it as that user or as root: sudo rm -r {home}\n"
                              "  Or skip it: ZELK_NO_DAEMON=1\n")


class UnreadRepliesTest(WaitTestCase):
    def test_a_client_that_never_reads_its_replies_is_cut_off(self):
        daemon = self.start(env={"ZELK_DAEMON_STALL_MS": "1000"})
        client = socket.socket(socket.AF_UNIX)
        self.addCleanup(client.close)
        client.connect(daemon["socket"])
        client.settimeout(5)
        try:
            # Each reply repeats the long method name.
            client.sendall(b"".join(b'{"id":%d,"method":"%s"}\n' % (i, b"x" * 8000) for i in range(1, 3001)))
        except (socket.timeout, BrokenPipeError, ConnectionResetError):
            pass  # the daemon stopped reading (it has calls enough in flight), or cut the client off
        # Without the client closing anything, its calls end and their threads go.
        deadline = time.monotonic() + 10
        while threads_of(daemon["pid"]) > 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(threads_of(daemon["pid"]), 3)
        self.assertEqual(self.status()["pid"], daemon["pid"])


if __name__ == "__main__":
    unittest.main()
