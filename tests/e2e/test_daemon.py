"""The daemon end to end: commands start it on first use and send their
requests through it; `daemon start`, `status`, `stop` and `run`; its log; a
daemon of another build is replaced; a sign-in asked for by the daemon runs in
the command. Every daemon a test starts is killed by pid in its clean-up."""

import json
import os
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import time
import unittest

from zelktest import ZELK_BIN, ServiceTestCase, alive, daemon_pids, kill_daemons, wait_gone


class DaemonTestCase(ServiceTestCase):
    """The fake service and fake az, with the daemon in use."""

    use_daemon = True

    def setUp(self):
        super().setUp()
        self.fake.route("GET", "/fabrikam/_apis/connectionData", json={"authenticatedUser": {"id": "u"}})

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


if __name__ == "__main__":
    unittest.main()
