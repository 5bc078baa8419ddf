"""Shared helpers for the end-to-end tests: run the built zelk binary in an
isolated environment."""

import os
import subprocess
import tempfile
import unittest

ZELK_BIN = os.environ.get("ZELK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "zelk")


class ZelkTestCase(unittest.TestCase):
    """Each test gets its own HOME, ZELK_HOME and XDG_RUNTIME_DIR."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="zelk-e2e-")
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

    def tearDown(self):
        self._tmp.cleanup()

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
