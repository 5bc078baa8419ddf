"""The daemon end to end: commands start it on first use and send their
requests through it; `daemon start`, `status`, `stop` and `run`; its log; a
daemon of another build is replaced; a sign-in asked for by the daemon runs in
the command. Every daemon a test starts is killed by pid in its clean-up."""

import json
import os
import pty
import pwd
import re
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

from zelktest import ZELK_BIN, ServiceTestCase, alive, daemon_pids, kill_daemons, wait_gone


class DaemonTestCase(ServiceTestCase):
    """The fake service and fake az, with the daemon in use."""

    use_daemon = True

    def setUp(self):
        super().setUp()
        # For the tests that make a call; many only start, stop or watch the daemon.
        self.fake.route("GET", "/fabrikam/_apis/connectionData", json={"authenticatedUser": {"id": "u"}},
                        optional=True)

    def status(self):
        code, out, err = self.zelk("daemon", "status", "--json")
        self.assertEqual((code, err), (0, ""))
        return json.loads(out)

    def log_lines(self):
        with open(os.path.join(self.env["ZELK_HOME"], "daemon.log"), encoding="utf-8") as f:
            return f.read().splitlines()

    def api(self, **kw):
        return self.zelk("api", "/_apis/connectionData", "--org", "fabrikam", "--jq", ".authenticatedUser.id", **kw)


class FirstUseTest(DaemonTestCase):
    def test_commands_start_and_share_one_daemon(self):
        self.assertEqual(self.api(), (0, "u\n", ""))
        first = self.status()
        self.assertTrue(alive(first["pid"]))
        self.assertEqual(daemon_pids(self.env["ZELK_HOME"]), [first["pid"]])
        self.assertEqual(first["requests"], 1)

        self.assertEqual(self.api(), (0, "u\n", ""))
        code, out, _ = self.zelk("auth", "status", "--json")
        self.assertEqual((code, json.loads(out)["via"]), (0, "daemon"))
        second = self.status()
        self.assertEqual(second["pid"], first["pid"])
        self.assertEqual(second["requests"], 2)
        # The daemon keeps the token: the Azure CLI ran once for all three commands.
        self.assertEqual(self.az.tokens_made(), 1)
        self.assertEqual(len([r for r in self.fake.requests() if r.get("kind") != "connect"]), 2)

    def test_log_lines_and_permissions(self):
        self.api()
        self.fake.route("GET", "/fabrikam/_apis/gone", status=404, json={"message": "No such thing."})
        self.zelk("api", "/_apis/gone", "--org", "fabrikam")
        code, _, err = self.zelk("api", "https://example.com/_apis/x")
        self.assertEqual(code, 1)
        self.assertIn("zelk only sends requests to Azure DevOps, not https://example.com.", err)
        socket = self.status()["socket"]
        self.zelk("daemon", "stop")

        stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
        lines = self.log_lines()
        self.assertEqual(len(lines), 5, lines)
        self.assertRegex(lines[0], "^" + stamp + r"zelk daemon 0\.3\.0\+\d+ listening on " + re.escape(socket) + "$")
        self.assertRegex(lines[1], "^" + stamp + r"GET /fabrikam/_apis/connectionData 200 \d+ms$")
        self.assertRegex(lines[2], "^" + stamp + r"GET /fabrikam/_apis/gone 404 \d+ms$")
        self.assertRegex(lines[3], "^" + stamp + re.escape(
            "GET /_apis/x failed: zelk only sends requests to Azure DevOps, not https://example.com."))
        self.assertRegex(lines[4], "^" + stamp + "stopping$")

        log = os.path.join(self.env["ZELK_HOME"], "daemon.log")
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.env["ZELK_HOME"]).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(socket)).st_mode), 0o700)
        self.assertTrue(socket.startswith(os.path.join(self.env["XDG_RUNTIME_DIR"], "zelk", "zelk-")))
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("Bearer", text)
        self.assertNotIn("fakesignature", text)

    def test_relative_home_reaches_the_same_daemon_from_another_folder(self):
        os.makedirs(os.path.join(self.tmp, "a", "b"))
        self.env["ZELK_HOME"] = os.path.join(self.tmp, "rel-home")
        self.addCleanup(kill_daemons, self.env["ZELK_HOME"])
        self.assertEqual(self.api(env={"ZELK_HOME": "rel-home"}), (0, "u\n", ""))
        code, out, _ = self.zelk("daemon", "status", "--json", env={"ZELK_HOME": "../../rel-home"},
                                 cwd=os.path.join(self.tmp, "a", "b"))
        self.assertEqual(json.loads(out)["log"], os.path.join(self.tmp, "rel-home", "daemon.log"))
        self.assertEqual(json.loads(out)["requests"], 1)

    def test_killed_daemon_leaves_a_stale_socket_that_the_next_start_replaces(self):
        self.api()
        old = self.status()
        os.kill(old["pid"], signal.SIGKILL)
        self.assertTrue(wait_gone(old["pid"]))
        self.assertTrue(os.path.exists(old["socket"]))
        self.assertEqual(self.status(), {"running": False, "log": old["log"]})
        self.assertEqual(self.api(), (0, "u\n", ""))
        new = self.status()
        self.assertNotEqual(new["pid"], old["pid"])
        self.assertEqual(new["requests"], 1)

    def test_not_signed_in_without_prompting(self):
        self.az.configure(signed_in=[])
        code, out, err = self.api()
        self.assertEqual((code, out), (3, ""))
        self.assertIn("az login", err)
        self.assertNotIn(["login", "--output", "none"], self.az.calls())

    def test_sign_in_runs_in_the_command_when_prompting_is_allowed(self):
        self.az.configure(signed_in=[])
        del self.env["ZELK_NO_INPUT"]
        primary, secondary = pty.openpty()
        self.addCleanup(os.close, primary)
        try:
            done = subprocess.run([ZELK_BIN, "api", "/_apis/connectionData", "--org", "fabrikam", "--jq",
                                   ".authenticatedUser.id"], env=self.env, cwd=self.tmp, stdin=secondary,
                                  capture_output=True, timeout=30)
        finally:
            os.close(secondary)
        code, out, err = done.returncode, done.stdout.decode(), done.stderr.decode()
        self.assertEqual((code, out), (0, "u\n"), err)
        self.assertIn("Not signed in to Azure — running az login…", err)
        logins = [entry for entry in self.az.log() if entry["args"][:1] == ["login"]]
        self.assertEqual(logins, [{"args": ["login", "--output", "none"], "stdin": "tty"}])
        # The daemon itself never signs in: only the command's az ran interactively.
        self.assertEqual(len(logins), 1)


class DaemonCommandTest(DaemonTestCase):
    def test_status_start_stop(self):
        home = self.env["ZELK_HOME"]
        log = os.path.join(home, "daemon.log")
        code, out, err = self.zelk("daemon", "status")
        self.assertEqual((code, out, err), (0, f"Not running — the next command starts it.\n  Log: {log}\n", ""))
        self.assertEqual(self.status(), {"running": False, "log": log})
        self.assertEqual(self.zelk("daemon", "stop"), (0, "Not running.\n", ""))
        code, out, _ = self.zelk("daemon", "stop", "--json")
        self.assertEqual((code, json.loads(out)), (0, {"stopped": False}))

        # ZELK_NO_DAEMON does not keep the daemon command from its work.
        code, out, err = self.zelk("daemon", "start", env={"ZELK_NO_DAEMON": "1"})
        self.assertEqual((code, err), (0, ""))
        pid = int(re.fullmatch(r"Running \(pid (\d+)\)\n", out).group(1))
        self.assertEqual(daemon_pids(home), [pid])
        code, out, _ = self.zelk("daemon", "start", "--json")
        again = json.loads(out)
        self.assertEqual(list(again), ["pid", "build", "startedAt", "requests", "socket", "log"])
        self.assertEqual((again["pid"], again["requests"]), (pid, 0))

        code, out, _ = self.zelk("daemon", "status")
        lines = out.splitlines()
        self.assertRegex(lines[0], rf"^Running — pid {pid}, since \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ, 0 requests$")
        self.assertEqual(lines[1:], [f"  Build:  {again['build']}", f"  Socket: {again['socket']}",
                                     f"  Log:    {log}"])

        code, out, _ = self.zelk("daemon", "stop", "--json")
        self.assertEqual((code, json.loads(out)), (0, {"stopped": True}))
        self.assertTrue(wait_gone(pid))
        self.assertEqual(self.log_lines()[-1][21:], "stopping")

    def test_paths_and_answers_are_shown_as_text(self):
        # Folders whose names hold terminal controls: the text shows them as
        # escapes, the JSON as they are.
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "r\x1b[31m\nx")
        self.env["ZELK_HOME"] = os.path.join(self.tmp, "h\x1b]0;t\x07")
        self.addCleanup(kill_daemons, self.env["ZELK_HOME"])
        log = os.path.join(self.env["ZELK_HOME"], "daemon.log")

        def shown(text):
            return text.replace("\x1b", "\\u001b").replace("\n", "\\n").replace("\x07", "\\u0007")

        code, out, err = self.zelk("daemon", "status")
        self.assertEqual((code, out, err), (0, f"Not running — the next command starts it.\n  Log: {shown(log)}\n", ""))
        self.assertEqual(self.status(), {"running": False, "log": log})
        code, out, err = self.zelk("daemon", "start", "--json")
        self.assertEqual((code, err), (0, ""))
        started = json.loads(out)
        self.assertTrue(started["socket"].startswith(self.env["XDG_RUNTIME_DIR"] + "/zelk/"))
        self.assertEqual((started["log"], self.status()["socket"]), (log, started["socket"]))
        code, out, _ = self.zelk("daemon", "status")
        self.assertEqual(out.splitlines()[2:], [f"  Socket: {shown(started['socket'])}", f"  Log:    {shown(log)}"])

    def test_run_while_one_listens(self):
        self.zelk("daemon", "start")
        pid = self.status()["pid"]
        code, out, err = self.zelk("daemon", "run", timeout=10)
        self.assertEqual((code, out, err), (3, "", "Error: Another zelk daemon is already running.\n"))
        self.assertEqual(self.status()["pid"], pid)

    def test_run_in_the_foreground_and_a_home_below_a_file(self):
        proc = subprocess.Popen([ZELK_BIN, "daemon", "run"], env=self.env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stderr.close)
        deadline = time.monotonic() + 5
        while self.status().get("pid") != proc.pid and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.status()["pid"], proc.pid)
        self.assertEqual(self.zelk("daemon", "stop"), (0, "Stopped.\n", ""))
        self.assertEqual(proc.wait(10), 0)
        # Standard error is not a terminal here, so the log lines go to the file only.
        self.assertEqual(proc.stderr.read(), b"")
        self.assertEqual(len(self.log_lines()), 2)

        with open(os.path.join(self.tmp, "a-file"), "w"):
            pass
        code, _, err = self.zelk("daemon", "run", env={"ZELK_HOME": os.path.join(self.tmp, "a-file", "home")})
        self.assertEqual((code, err), (5, "Error: Not a directory\n"))

    def test_run_at_a_terminal_echoes_the_log(self):
        primary, secondary = pty.openpty()
        self.addCleanup(os.close, primary)
        proc = subprocess.Popen([ZELK_BIN, "daemon", "run"], env=self.env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=secondary)
        os.close(secondary)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(proc.wait, 10)
        seen = b""
        stopped = False
        deadline = time.monotonic() + 10
        while b"stopping" not in seen and time.monotonic() < deadline:
            if b"listening on" in seen and not stopped:
                self.assertEqual(self.zelk("daemon", "stop"), (0, "Stopped.\n", ""))
                stopped = True
            ready, _, _ = select.select([primary], [], [], 0.2)
            if ready:
                try:
                    seen += os.read(primary, 4096)
                except OSError:
                    break
        self.assertEqual(proc.wait(10), 0)
        lines = [line for line in seen.decode().splitlines() if line]
        self.assertEqual([line[21:] for line in lines][1:], ["stopping"])
        self.assertEqual([line[21:] for line in self.log_lines()], [line[21:] for line in lines])

    def test_daemon_of_another_build_is_replaced(self):
        # A copy of the program whose file is later replaced by a newer build.
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        program = os.path.join(bindir, "zelk")
        shutil.copy2(ZELK_BIN, program)
        os.utime(program, (1_700_000_000, 1_700_000_000))
        code, out, _ = self.zelk_with(program, "daemon", "start", "--json")
        old = json.loads(out)
        self.assertEqual(old["build"], "0.3.0+1700000000")

        newer = program + ".new"
        shutil.copy2(ZELK_BIN, newer)
        os.utime(newer, (1_800_000_000, 1_800_000_000))
        os.replace(newer, program)
        # The running daemon still reports the build it runs.
        self.assertEqual(self.status()["build"], "0.3.0+1700000000")

        code, out, err = self.zelk_with(program, "api", "/_apis/connectionData", "--org", "fabrikam")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(wait_gone(old["pid"]))
        new = self.status()
        self.assertNotEqual(new["pid"], old["pid"])
        self.assertEqual((new["build"], new["requests"]), ("0.3.0+1800000000", 1))

        # `daemon stop` stops a daemon of any build.
        self.assertEqual(self.zelk("daemon", "stop"), (0, "Stopped.\n", ""))
        self.assertTrue(wait_gone(new["pid"]))

    def zelk_with(self, program, *args):
        done = subprocess.run([program, *args], env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode(), done.stderr.decode()


STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("Threads:")))


class WedgedStatesTest(DaemonTestCase):
    """States a real machine reaches: none may leave the user stuck."""

    def start(self):
        code, out, err = self.zelk("daemon", "start", "--json")
        self.assertEqual((code, err), (0, ""))
        return json.loads(out)

    def test_a_relative_home_reaches_one_daemon(self):
        # Neither ZELK_HOME nor XDG_STATE_HOME: the home comes from a relative HOME.
        del self.env["ZELK_HOME"]
        self.env["HOME"] = "home"
        home = os.path.join(self.tmp, "home", ".local", "state", "zelk")
        self.addCleanup(kill_daemons, home)
        self.addCleanup(kill_daemons, os.path.join("home", ".local", "state", "zelk"))
        started = time.monotonic()
        self.assertEqual(self.api(), (0, "u\n", ""))
        self.assertLess(time.monotonic() - started, 4)
        status = self.status()
        self.assertEqual(status["log"], os.path.join(home, "daemon.log"))
        self.assertEqual(daemon_pids(home), [status["pid"]])
        # The same HOME named from another folder is the same daemon.
        os.makedirs(os.path.join(self.tmp, "a"))
        code, out, _ = self.zelk("daemon", "status", "--json", env={"HOME": "../home"}, cwd=os.path.join(self.tmp, "a"))
        self.assertEqual((code, json.loads(out)["pid"], json.loads(out)["requests"]), (0, status["pid"], 1))

    def test_a_daemon_cut_off_from_its_socket_or_lock_ends_and_is_replaced(self):
        def remove(path):
            os.unlink(path)

        def replace_with_another_socket(path):
            os.unlink(path)
            other = socket.socket(socket.AF_UNIX)
            self.addCleanup(other.close)
            other.bind(path)

        cases = [("socket", "", remove, "stopping: its socket {} was removed or replaced"),
                 ("socket", "", replace_with_another_socket, "stopping: its socket {} was removed or replaced"),
                 ("lock", ".lock", remove, "stopping: its lock file {} was removed or replaced")]
        for what, suffix, damage, last_line in cases:
            with self.subTest(what=what, damage=damage.__name__):
                old = self.start()
                damage(old["socket"] + suffix)
                # The next command gets a daemon at once (the old one goes
                # within a second or two and lets the new one have the lock).
                started = time.monotonic()
                self.assertEqual(self.api(), (0, "u\n", ""))
                self.assertLess(time.monotonic() - started, 8)
                self.assertTrue(wait_gone(old["pid"]))
                self.assertEqual(self.api(), (0, "u\n", ""))
                new = self.status()
                self.assertNotEqual(new["pid"], old["pid"])
                self.assertIn(last_line.format(old["socket"] + suffix), [line[21:] for line in self.log_lines()])
                self.zelk("daemon", "stop")

    def test_daemon_run_takes_over_from_a_daemon_whose_socket_was_removed(self):
        old = self.start()
        os.unlink(old["socket"])
        proc = subprocess.Popen([ZELK_BIN, "daemon", "run"], env=self.env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 8
        while self.status().get("pid") != proc.pid and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        self.assertEqual(self.status().get("pid"), proc.pid, proc.poll() is not None and proc.stderr.read())
        self.assertTrue(wait_gone(old["pid"]))

    def test_a_stopped_daemon_is_reported_and_can_be_stopped(self):
        old = self.start()
        os.kill(old["pid"], signal.SIGSTOP)
        self.addCleanup(lambda: alive(old["pid"]) and os.kill(old["pid"], signal.SIGCONT))
        # Both give up after a few seconds, at the same time.
        started = time.monotonic()
        runs = {}
        threads = [threading.Thread(target=lambda k=k, a=a: runs.__setitem__(k, self.zelk(*a, timeout=20)))
                   for k, a in (("status", ["daemon", "status"]), ("json", ["daemon", "status", "--json"]),
                                ("api", ["api", "/_apis/connectionData", "--org", "fabrikam"]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertLess(time.monotonic() - started, 9)
        log = os.path.join(self.env["ZELK_HOME"], "daemon.log")
        self.assertEqual(runs["status"], (0, f"Not answering — pid {old['pid']} takes connections but does not "
                                             f"answer; `zelk daemon stop` ends it.\n  Log: {log}\n", ""))
        self.assertEqual(json.loads(runs["json"][1]), {"running": False, "pid": old["pid"], "log": log})
        self.assertEqual(list(json.loads(runs["json"][1])), ["running", "log", "pid"])
        self.assertEqual(runs["api"], (3, "", f"Error: The zelk daemon (pid {old['pid']}) does not answer.\n"
                                              "  Stop it: zelk daemon stop\n  Or skip it: ZELK_NO_DAEMON=1\n"))

        code, out, err = self.zelk("daemon", "stop", timeout=20)
        self.assertEqual((code, out, err), (0, f"Stopped. It did not answer, so pid {old['pid']} was ended.\n", ""))
        self.assertTrue(wait_gone(old["pid"]))
        self.assertEqual(self.api(), (0, "u\n", ""))

    def test_a_client_that_never_reads_its_replies_holds_few_threads(self):
        daemon = self.start()
        client = socket.socket(socket.AF_UNIX)
        self.addCleanup(client.close)
        client.connect(daemon["socket"])
        client.settimeout(5)
        calls = b"".join(b'{"id":%d,"method":"daemon.status"}\n' % i for i in range(1, 3001))
        try:
            client.sendall(calls)
        except socket.timeout:
            pass  # the daemon stopped reading: that is the point
        time.sleep(1)
        self.assertLess(threads_of(daemon["pid"]), 100)
        # Other clients are served all the same.
        self.assertEqual(self.status()["pid"], daemon["pid"])
        client.close()
        deadline = time.monotonic() + 5
        while threads_of(daemon["pid"]) > 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(threads_of(daemon["pid"]), 3)

    def test_a_call_without_a_thread_is_answered_with_an_error(self):
        daemon = self.start()
        with open(f"/proc/{daemon['pid']}/status") as f:
            size_kb = int(next(line.split()[1] for line in f if line.startswith("VmSize:")))
        # Address space for a thread or two more: later calls find none.
        limit = (size_kb + 24 * 1024) * 1024
        resource.prlimit(daemon["pid"], resource.RLIMIT_AS, (limit, limit))
        client = socket.socket(socket.AF_UNIX)
        self.addCleanup(client.close)
        client.connect(daemon["socket"])
        client.settimeout(10)
        client.sendall(b"".join(b'{"id":%d,"method":"daemon.status"}\n' % i for i in range(1, 41)))
        replies = []
        with client.makefile("rb") as lines:
            for _ in range(40):
                line = lines.readline()
                if not line:
                    break
                replies.append(json.loads(line))
        self.assertEqual(sorted(r["id"] for r in replies), list(range(1, 41)))
        refused = [r["error"] for r in replies if "error" in r]
        self.assertTrue(refused)
        self.assertEqual(refused[0]["kind"], "unexpected")
        self.assertTrue(refused[0]["message"].startswith("The zelk daemon could not start a thread for this call: "),
                        refused[0])
        self.assertTrue(alive(daemon["pid"]))

    def rpc(self, requests, timeout=30):
        """Runs `zelk rpc` with the requests; each response with the seconds it took."""
        proc = subprocess.Popen([ZELK_BIN, "rpc"], env=self.env, cwd=self.repo, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        started = time.monotonic()
        proc.stdin.write(b"".join(json.dumps(r).encode() + b"\n" for r in requests))
        proc.stdin.close()
        answers = []
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            for line in proc.stdout:
                answers.append((json.loads(line), time.monotonic() - started))
        finally:
            timer.cancel()
            proc.stdout.close()
            proc.wait()
        return answers

    def test_rpc_answers_at_once_after_a_failed_start(self):
        old = self.start()
        os.kill(old["pid"], signal.SIGSTOP)
        self.addCleanup(lambda: alive(old["pid"]) and os.kill(old["pid"], signal.SIGCONT))
        requests = [{"jsonrpc": "2.0", "id": i, "method": "api",
                     "params": {"path": "/_apis/connectionData", "org": "fabrikam"}} for i in range(4)]
        answers = self.rpc(requests)
        self.assertEqual(sorted(a["id"] for a, _ in answers), [0, 1, 2, 3])
        for answer, seconds in answers:
            self.assertEqual(answer["error"]["message"], f"The zelk daemon (pid {old['pid']}) does not answer.")
            self.assertLess(seconds, 9)


class ExplainedFailuresTest(DaemonTestCase):
    """Failures say their cause, in the error and in the daemon's log."""

    def socket_folder(self):
        return os.path.join(self.env["XDG_RUNTIME_DIR"], "zelk")

    def test_the_socket_folders_faults_are_named(self):
        folder = self.socket_folder()
        long_run = os.path.join(self.tmp, "r" * 90)

        def open_to_others():
            os.makedirs(folder, mode=0o700)
            os.chmod(folder, 0o755)
            return (f"The socket folder {folder} is open to other users.", [f"Make it private: chmod 700 {folder}"])

        def owned_by_another_user():
            os.makedirs(folder, mode=0o700)
            os.chown(folder, 4242, 4242)
            return (f"The socket folder {folder} belongs to another user (uid 4242).",
                    [f"Remove it as that user or as root: sudo rm -r {folder}"])

        def path_too_long():
            self.env["XDG_RUNTIME_DIR"] = long_run
            path = self.paths_socket()
            return (f"The socket path {path} is {len(path)} bytes long; at most 107 fit.",
                    ["Set XDG_RUNTIME_DIR to a shorter folder"])

        cases = [open_to_others, path_too_long]
        if os.geteuid() == 0:
            cases.append(owned_by_another_user)
        for case in cases:
            with self.subTest(case.__name__):
                saved = dict(self.env)
                try:
                    cause, hints = case()
                    started = time.monotonic()
                    code, out, err = self.api()
                    self.assertLess(time.monotonic() - started, 4)
                    self.assertEqual((code, out), (3, ""))
                    self.assertEqual(err.splitlines(), [f"Error: Could not start the zelk daemon: {cause}"] +
                                     [f"  {hint}" for hint in hints] + ["  Or skip it: ZELK_NO_DAEMON=1"])
                    self.assertRegex(self.log_lines()[-1], "^" + STAMP + re.escape("could not start: " + cause) + "$")
                    # `daemon run` says the same.
                    code, out, err = self.zelk("daemon", "run", timeout=10)
                    self.assertEqual((code, err.splitlines()[0]), (3, "Error: " + cause))
                finally:
                    self.env = saved
                    shutil.rmtree(folder, ignore_errors=True)
                    shutil.rmtree(self.env["ZELK_HOME"], ignore_errors=True)

    def paths_socket(self):
        """The daemon's socket path for this environment (no USER: the account's name)."""
        user = re.sub(r"[^A-Za-z0-9._-]", "_", pwd.getpwuid(os.geteuid()).pw_name)
        return os.path.join(self.env["XDG_RUNTIME_DIR"], "zelk", f"zelk-{user}-{fnv48(self.env['ZELK_HOME'])}.sock")

    def test_rpc_tries_a_failed_start_again_only_after_a_few_seconds(self):
        folder = self.socket_folder()
        os.makedirs(folder, mode=0o700)
        os.chmod(folder, 0o755)
        requests = [{"jsonrpc": "2.0", "id": i, "method": "api",
                     "params": {"path": "/_apis/connectionData", "org": "fabrikam"}} for i in range(4)]
        proc = subprocess.Popen([ZELK_BIN, "rpc"], env=self.env, cwd=self.repo, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stdin.close)

        def ask(batch):
            proc.stdin.write(b"".join(json.dumps(r).encode() + b"\n" for r in batch))
            proc.stdin.flush()
            return [json.loads(proc.stdout.readline()) for _ in batch]

        answers = ask(requests)
        for answer in answers:
            self.assertTrue(answer["error"]["message"].startswith("Could not start the zelk daemon: The socket folder"),
                            answer)
        # One start was tried for all four.
        self.assertEqual(len([line for line in self.log_lines() if "could not start:" in line]), 1)
        os.chmod(folder, 0o700)
        [answer] = ask(requests[:1])
        self.assertIn("error", answer)  # still the remembered failure
        time.sleep(5)
        [answer] = ask(requests[:1])
        self.assertEqual(answer.get("result"), {"authenticatedUser": {"id": "u"}}, answer)

    def test_a_cwd_that_does_not_exist_is_named(self):
        missing = os.path.join(self.tmp, "no-such-folder")
        proc = subprocess.run([ZELK_BIN, "rpc"], env=self.env, cwd=self.repo, capture_output=True, timeout=30,
                              input=json.dumps({"jsonrpc": "2.0", "id": 1, "method": "status",
                                                "params": {"cwd": missing}}).encode() + b"\n")
        answer = json.loads(proc.stdout)
        self.assertEqual(answer["error"]["message"], f"The folder {missing} does not exist.")
        self.assertEqual(answer["error"]["data"]["kind"], "external")
        self.assertEqual(answer["error"]["data"]["exitCode"], 4)

    def test_one_log_entry_is_one_line(self):
        self.az.configure(signed_in=[""], token_exit_code=1,
                          token_stderr="ERROR: first line\n2026-01-01T00:00:00Z GET /fake 200 1ms\r\nlast")
        code, _, err = self.api()
        self.assertEqual(code, 3, err)
        self.zelk("daemon", "stop")
        lines = self.log_lines()
        for line in lines:
            self.assertRegex(line, "^" + STAMP)
        self.assertIn("first line\\n2026-01-01T00:00:00Z GET /fake 200 1ms\\r\\nlast", lines[1])
        self.assertEqual(len(lines), 3, lines)

    def test_the_daemon_shows_as_zelk(self):
        code, out, _ = self.zelk("daemon", "start", "--json")
        pid = json.loads(out)["pid"]
        with open(f"/proc/{pid}/comm") as f:
            self.assertEqual(f.read(), "zelk\n")
        found = subprocess.run(["pgrep", "-x", "zelk"], capture_output=True, text=True).stdout.split()
        self.assertIn(str(pid), found)


def fnv48(text):
    value = 0xcbf29ce484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001b3) % 2 ** 64
    return f"{value & 0xffffffffffff:012x}"


if __name__ == "__main__":
    unittest.main()
