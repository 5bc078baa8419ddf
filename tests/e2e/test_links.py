"""The branch link store end to end: the built binary, the fake Azure DevOps
service and a real git clone on branch "feature", with values of the link key
in several places, a git that is slow to write, and a command killed mid-write."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from zelktest import ZELK_BIN, ServiceTestCase, alive, wait_gone

REPO_API = "/fabrikam/Fiber%20Project/_apis/git/repositories/web"
BATCH = "/fabrikam/_apis/wit/workitemsbatch"
KEY = "branch.feature.zelk-workitems"


def work_items(*ids):
    return {"count": len(ids), "value": [
        {"id": i, "fields": {"System.Title": f"Item {i}", "System.WorkItemType": "Task",
                             "System.State": "Active"}} for i in ids]}


def can_mount():
    """Whether this process may make a private mount namespace (root, no sandbox in the way)."""
    if shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", "/mnt"],
                          capture_output=True).returncode == 0


def wait_for(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} did not appear")
        time.sleep(0.01)


class LinksTestCase(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.git_env = {**self.env, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_AUTHOR_NAME": "T",
                        "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "T",
                        "GIT_COMMITTER_EMAIL": "t@example.com"}
        self.env["GIT_CONFIG_GLOBAL"] = os.devnull
        self.git("commit", "-q", "--allow-empty", "-m", "first")
        self.git("checkout", "-q", "-b", "feature")

    def git(self, *args):
        return subprocess.run(["git", *args], cwd=self.repo, env=self.git_env, check=True,
                              capture_output=True, text=True).stdout

    def values(self):
        return subprocess.run(["git", "config", "--get-all", KEY], cwd=self.repo, env=self.git_env,
                              capture_output=True, text=True).stdout.split()

    def batch_ids(self):
        return json.loads(self.fake.requests(path=BATCH)[-1]["body"])["ids"]


class OneReaderTest(LinksTestCase):
    """Every command reads the same links, whatever the number and place of the
    values: status, pr create and summarize see what link and unlink see."""

    def include_after(self):
        self.git("config", KEY, "3")
        included = os.path.join(self.tmp, "links.inc")
        with open(included, "w") as f:
            f.write('[branch "feature"]\n\tzelk-workitems = 5\n')
        self.git("config", "include.path", included)

    def worktree_value(self):
        self.git("config", "extensions.worktreeConfig", "true")
        self.git("config", KEY, "3")
        self.git("config", "--worktree", KEY, "5")

    def two_local_values(self):
        self.git("config", KEY, "3")
        self.git("config", "--add", KEY, "5")

    def seen_by_every_reader(self):
        seen = {}
        code, out, err = self.zelk("status", "--json", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        seen["status"] = [w["id"] for w in json.loads(out)["workItems"]]
        code, out, err = self.zelk("summarize", "--base", "main", "--json", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        seen["summarize"] = self.batch_ids()
        code, _, err = self.zelk("pr", "create", "--title", "T", "--target", "main", "--json", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        create = [r for r in self.fake.requests(path=REPO_API + "/pullrequests") if r["method"] == "POST"][-1]
        seen["pr create"] = [int(ref["id"]) for ref in json.loads(create["body"])["workItemRefs"]]
        code, _, err = self.zelk("unlink", "99", cwd=self.repo)
        self.assertEqual(code, 2)
        seen["unlink"] = err.splitlines()[1]
        return seen

    def test_every_command_reads_every_value(self):
        for setup in (self.include_after, self.worktree_value, self.two_local_values):
            with self.subTest(setup.__name__):
                self.fake.reset()
                self.fake.route("GET", REPO_API + "/pullrequests", json={"count": 0, "value": []})
                self.fake.route("GET", "/fabrikam/Fiber%20Project/_apis/build/builds", json={"count": 0, "value": []})
                self.fake.route("POST", REPO_API + "/pullrequests", status=201, json={
                    "repository": {"name": "web", "project": {"name": "Fiber Project"}}, "pullRequestId": 31,
                    "status": "active", "isDraft": False, "title": "T", "sourceRefName": "refs/heads/feature",
                    "targetRefName": "refs/heads/main"})
                self.fake.route("POST", BATCH, json=work_items(3, 5, 8))
                setup()
                self.assertEqual(self.seen_by_every_reader(),
                                 {"status": [3, 5], "summarize": [3, 5], "pr create": [3, 5],
                                  "unlink": "  Linked: #3, #5"})
                code, out, err = self.zelk("link", "8", "--json", cwd=self.repo)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual([w["id"] for w in json.loads(out)["workItems"]], [3, 5, 8])
                self.assertEqual(self.seen_by_every_reader(),
                                 {"status": [3, 5, 8], "summarize": [3, 5, 8], "pr create": [3, 5, 8],
                                  "unlink": "  Linked: #3, #5, #8"})
                for args in (["config", "--unset-all", KEY], ["config", "--unset-all", "include.path"],
                             ["config", "--unset-all", "extensions.worktreeConfig"]):
                    subprocess.run(["git", *args], cwd=self.repo, env=self.git_env)
                worktree_file = os.path.join(self.repo, ".git", "config.worktree")
                if os.path.exists(worktree_file):
                    os.remove(worktree_file)


class FailedReadTest(LinksTestCase):
    """A read of the links that fails, or a git too old to read them, is no
    "nothing linked": every command that uses the links stops, nothing is
    written and no pull request is opened."""

    def fake_git(self, name, script):
        """A git first on PATH that runs the sh `script` first, then the real git."""
        bin_dir = os.path.join(self.tmp, name)
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "git"), "w") as f:
            f.write(f'#!/bin/sh\n{script}\nexec "{shutil.which("git")}" "$@"\n')
        os.chmod(os.path.join(bin_dir, "git"), 0o755)
        return {"PATH": bin_dir + ":" + self.env["PATH"]}

    def test_every_command_that_reads_the_links_stops(self):
        self.git("config", KEY, "1,5")
        broken = self.fake_git("broken-bin", 'case "$*" in *--show-scope*) '
                                             'echo "fatal: bad config line 3 in file .git/config" >&2; exit 128;; esac')
        old = self.fake_git("old-bin", 'case "$*" in\n'
                                       '  *--show-scope*) echo "error: unknown option \\`show-scope\'" >&2; exit 129;;\n'
                                       '  version) echo "git version 2.25.1"; exit 0;;\n'
                                       'esac')
        too_old = ("Error: zelk needs git 2.31 or later; this git is 2.25.1.\n"
                   "  Install a newer git, or put one first on PATH.\n")
        commands = [["status"], ["summarize", "--base", "main"], ["pr", "create", "--title", "T", "--target", "main"],
                    ["list"], ["link", "9"], ["unlink", "1"]]
        lock = os.path.join(self.repo, ".git", "zelk-links.lock")
        # git's complaint follows on the error's one line, after an escaped line break.
        for env, code, error in ((old, 3, too_old),
                                 (broken, 4, "Error: git config -z --show-scope --show-origin {} failed:\\n"
                                             "fatal: bad config line 3 in file .git/config\n")):
            for args in commands:
                with self.subTest(git=os.path.basename(env["PATH"].split(":")[0]), command=args[0]):
                    query = ("--get-regexp ^branch\\..*\\.zelk-workitems$" if args == ["list"]
                             else f"--get-all {KEY}")
                    self.fake.reset()
                    if args[0] == "summarize":  # looks for the branch's pull request first
                        self.fake.route("GET", REPO_API + "/pullrequests", json={"count": 0, "value": []})
                    got = self.zelk(*args, cwd=self.repo, env=env)
                    self.assertEqual(got, (code, "", error.format(query)))
                    self.assertEqual([r for r in self.requests() if r["method"] != "GET"], [])
                    self.assertEqual(self.values(), ["1,5"])
                    if env is old:  # refused before the lock is made
                        self.assertFalse(os.path.exists(lock))

    def test_a_lock_kept_by_a_git_names_it(self):
        """A git left running by a killed link keeps the lock: the next link
        waits for it, then names that process."""
        self.fake.route("POST", BATCH, json=work_items(1, 5, 6))
        self.git("config", KEY, "1")
        fifo = os.path.join(self.tmp, "go")
        os.mkfifo(fifo)
        pid_file = os.path.join(self.tmp, "git.pid")
        env = self.fake_git("stuck-bin", f"""if [ "$1" = config ] && [ "$2" = {KEY} ] && [ ! -e "{pid_file}" ]; then
  echo $$ > "{pid_file}.new" && mv "{pid_file}.new" "{pid_file}"
  read go < "{fifo}"
fi""")

        def release():
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, b"go\n")
            os.close(fd)

        first = subprocess.Popen([ZELK_BIN, "link", "5"], cwd=self.repo, env={**self.env, **env},
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(pid_file)
        finally:
            first.send_signal(signal.SIGKILL)
            first.wait()
        with open(pid_file) as f:
            stuck = int(f.read())
        self.addCleanup(lambda: alive(stuck) and os.kill(stuck, signal.SIGKILL))
        code, out, err = self.zelk("link", "6", cwd=self.repo, env=env)
        lock = os.path.join(self.repo, ".git", "zelk-links.lock")
        self.assertEqual((code, out), (4, ""))
        self.assertEqual(err, f"Error: Could not lock {lock}: Resource temporarily unavailable\n"
                              f"  Process {stuck} (git) holds it, maybe a git started by an earlier zelk; "
                              "try again once it has ended.\n")
        release()
        self.assertTrue(wait_gone(stuck, timeout=10))
        self.assertEqual(self.values(), ["1,5"])


class WriteTest(LinksTestCase):
    def slow_git(self):
        """A git first on PATH that, once a file named `slow` exists, takes it away
        and writes the configuration two seconds late, marking start and end."""
        bin_dir = os.path.join(self.tmp, "slow-bin")
        os.makedirs(bin_dir)
        self.slow = os.path.join(self.tmp, "slow")
        with open(os.path.join(bin_dir, "git"), "w") as f:
            f.write(f"""#!/bin/sh
if [ "$1" = config ] && [ "$2" != -z ] && rm "{self.slow}" 2>/dev/null; then
  touch "{self.slow}.started"
  sleep 2
  "{shutil.which('git')}" "$@"
  status=$?
  touch "{self.slow}.done"
  exit $status
fi
exec "{shutil.which('git')}" "$@"
""")
        os.chmod(os.path.join(bin_dir, "git"), 0o755)
        return {"PATH": bin_dir + ":" + self.env["PATH"]}

    def test_a_killed_link_undoes_no_later_link(self):
        self.fake.route("POST", BATCH, json=work_items(1, 5, 6))
        self.git("config", KEY, "1")
        env = {**self.env, **self.slow_git()}
        open(self.slow, "w").close()
        first = subprocess.Popen([ZELK_BIN, "link", "5"], cwd=self.repo, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(self.slow + ".started")
        finally:
            first.send_signal(signal.SIGKILL)
            first.wait()
        code, out, err = self.zelk("link", "6", "--json", env=env, cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        wait_for(self.slow + ".done")
        # The killed command's git wrote first; the later link kept its change.
        self.assertEqual([w["id"] for w in json.loads(out)["workItems"]], [1, 5, 6])
        self.assertEqual(self.values(), ["1,5,6"])

    def test_a_write_that_does_not_land_is_no_success(self):
        self.fake.route("POST", BATCH, json=work_items(3, 8))
        self.git("config", KEY, "3")
        bin_dir = os.path.join(self.tmp, "deaf-bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "git"), "w") as f:
            f.write(f'#!/bin/sh\n[ "$1" = config ] && [ "$2" != -z ] && exit 0\nexec "{shutil.which("git")}" "$@"\n')
        os.chmod(os.path.join(bin_dir, "git"), 0o755)
        code, out, err = self.zelk("link", "8", cwd=self.repo, env={"PATH": bin_dir + ":" + self.env["PATH"]})
        self.assertEqual((code, out), (4, ""))
        self.assertEqual(err, f'Error: Could not link #8 to "feature": after writing, git config {KEY} does not hold '
                              'it.\n  git reads "3" from .git/config (local configuration).\n')

    def test_too_many_links_for_one_git_argument(self):
        ids = ",".join(str(1000000 + i) for i in range(20000))
        with open(os.path.join(self.repo, ".git", "config"), "a") as f:
            f.write(f'[branch "feature"]\n\tzelk-workitems = {ids}\n')
        code, out, err = self.zelk("link", "8", cwd=self.repo)
        self.assertEqual((code, out), (1, ""))
        limit = os.sysconf("SC_PAGE_SIZE") * 32 - 1
        self.assertEqual(err, f'Error: "feature" has as many links as zelk can store: 20001 ids take {len(ids) + 2} '
                              f'bytes, over the {limit} bytes that one git argument may hold.\n'
                              '  Unlink some with `zelk unlink <id>...` first.\n')
        self.assertEqual(self.values(), [ids])
        self.assertEqual(self.requests(), [])

    def test_a_lock_that_cannot_be_made_names_its_cause(self):
        self.fake.route("POST", BATCH, json=work_items(8))
        lock = os.path.join(self.repo, ".git", "zelk-links.lock")
        os.mkdir(lock)
        code, out, err = self.zelk("link", "8", cwd=self.repo)
        self.assertEqual((code, out), (4, ""))
        self.assertEqual(err, f"Error: Could not lock {lock}: Is a directory\n")
        os.rmdir(lock)
        if not can_mount():
            self.skipTest("no private mount namespace here")
        git_dir = os.path.join(self.repo, ".git")
        done = subprocess.run(
            ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"',
             "sh", git_dir, ZELK_BIN, "link", "8"],
            cwd=self.repo, env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout), (4, ""))
        self.assertEqual(done.stderr, f"Error: Could not lock {lock}: Read-only file system\n")


if __name__ == "__main__":
    unittest.main()
