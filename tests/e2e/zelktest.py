"""Shared helpers for the end-to-end tests: run the built zelk binary in an
isolated environment."""

import json
import os
import pty
import signal
import subprocess
import tempfile
import time
import tty
import unittest

from fake_az import FakeAz
from fakeado import FakeAdo

ZELK_BIN = os.environ.get("ZELK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "zelk")


def daemon_pids(zelk_home):
    """Pids of the `zelk daemon run` processes whose ZELK_HOME is this one."""
    pids = []
    marker = b"ZELK_HOME=" + os.fsencode(zelk_home)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read().split(b"\0")[1:3] != [b"daemon", b"run"]:
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def read_answers(test, stdout, count):
    """Reads `count` JSON-RPC answers from a server's output; returns them by id."""
    answers = {}
    for _ in range(count):
        line = stdout.readline()
        test.assertTrue(line, "the server ended")
        answer = json.loads(line)
        answers[answer["id"]] = answer
    return answers


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pid, timeout=5.0):
    deadline = time.monotonic() + timeout
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return not alive(pid)


def kill_daemons(zelk_home):
    """Kills, by pid, every daemon started for this home folder."""
    for pid in daemon_pids(zelk_home):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_gone(pid)


class ZelkTestCase(unittest.TestCase):
    """Each test gets its own HOME, ZELK_HOME and XDG_RUNTIME_DIR; any daemon
    started for that ZELK_HOME is killed when the test ends, pass or fail."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="zelk-e2e-")
        # Cleanups run last registered first: the folder goes only after every
        # cleanup a test adds (a tmux server on a socket in it, say) has run.
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "ZELK_HOME": os.path.join(self.tmp, "zelk-home"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
            "GIT_CONFIG_NOSYSTEM": "1",
            "LANG": "C.UTF-8",
        }
        self.addCleanup(kill_daemons, self.env["ZELK_HOME"])

    def zelk(self, *args, env=None, cwd=None, stdin=None, timeout=30):
        """Runs zelk; returns (exit code, stdout text, stderr text)."""
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        done = subprocess.run(
            [ZELK_BIN, *args], env=full_env, cwd=cwd or self.tmp,
            input=stdin.encode() if isinstance(stdin, str) else stdin,
            stdin=None if stdin is not None else subprocess.DEVNULL,
            capture_output=True, timeout=timeout)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def zelk_on_terminal(self, *args, env=None, cwd=None, timeout=30):
        """Runs zelk with standard output on a pseudo-terminal in raw mode (bytes
        arrive as written); returns (exit code, stdout bytes, stderr text)."""
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        master, slave = pty.openpty()
        tty.setraw(slave)
        try:
            proc = subprocess.Popen([ZELK_BIN, *args], env=full_env, cwd=cwd or self.tmp,
                                    stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
        finally:
            os.close(slave)
        out = b""
        try:
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the last writer has gone
                    break
                if not chunk:
                    break
                out += chunk
            err = proc.stderr.read()
            proc.wait(timeout=timeout)
        finally:
            proc.stderr.close()
            os.close(master)
        return proc.returncode, out, err.decode()


class ServiceTestCase(ZelkTestCase):
    """Adds the fake Azure DevOps service, a signed-in fake az first on PATH and
    a clone whose origin is an Azure Repos URL. Requests go out from the
    command's own process unless use_daemon is set."""

    use_daemon = False

    def setUp(self):
        super().setUp()
        self.fake = FakeAdo().start()
        self._troubles_at_start = self._troubles()
        # After the test, every scripted route must have been asked for; a test
        # that has already failed or been skipped is not blamed for that too.
        self.addCleanup(lambda: self.fake.stop(verify=self._troubles() == self._troubles_at_start))
        self.az = FakeAz(self.tmp)
        self.az.configure(signed_in=[""], account="ada@example.com", default_tenant="tenant-1")
        self.env.update(self.fake.env())
        self.env["PATH"] = self.az.bin + ":" + self.env["PATH"]
        if not self.use_daemon:
            self.env["ZELK_NO_DAEMON"] = "1"
        self.env["ZELK_NO_INPUT"] = "1"
        self.repo = os.path.join(self.tmp, "clone")
        os.makedirs(self.repo)
        git_env = {**self.env, "GIT_CONFIG_GLOBAL": os.devnull}
        for args in (["init", "-q", "-b", "main"],
                     ["remote", "add", "origin", "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web"]):
            subprocess.run(["git", *args], cwd=self.repo, env=git_env, check=True)

    def requests(self):
        return [r for r in self.fake.requests() if r.get("kind") != "connect"]

    def serve(self, command, lines, cwd=None):
        """Runs `zelk rpc` or `zelk mcp` on the given request lines (in the
        clone unless `cwd` is given); returns the responses by id."""
        stdin = "".join(json.dumps(line) + "\n" for line in lines)
        code, out, err = self.zelk(command, cwd=cwd or self.repo, stdin=stdin, timeout=60)
        self.assertEqual(code, 0, err)
        return {r["id"]: r for r in map(json.loads, out.splitlines())}

    def run(self, result=None):
        self._result = result
        return super().run(result)

    def _troubles(self):
        """How many failures, errors and skips the result holds so far."""
        result = getattr(self, "_result", None)
        if result is None:
            return 0
        return len(result.failures) + len(result.errors) + len(result.skipped)
