"""`instructions` end to end: the built binary writing into a temporary home
folder and a real git repository."""

import glob
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from zelktest import ZELK_BIN, ZelkTestCase


def can_trace():
    """Whether strace is here and may trace a child (it injects the delays below)."""
    return shutil.which("strace") is not None and subprocess.run(
        ["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


def can_mount():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", "/mnt"],
        capture_output=True).returncode == 0


class InstructionsTest(ZelkTestCase):
    def test_user_files_then_unchanged(self):
        config = os.path.join(self.tmp, "config")
        os.makedirs(os.path.join(config, "VSCodium", "User"))
        env = {"XDG_CONFIG_HOME": config}
        rules = os.path.join(self.home, ".codeium", "windsurf", "memories", "global_rules.md")
        prompt = os.path.join(config, "VSCodium", "User", "prompts", "zelk.instructions.md")
        os.makedirs(os.path.dirname(rules))
        with open(rules, "w") as f:
            f.write("Be brief.\n")

        code, out, err = self.zelk("instructions", env=env)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, f"✓ wrote {rules}\n✓ wrote {prompt}\nRe-run after upgrading zelk.\n")
        with open(rules) as f:
            text = f.read()
        self.assertTrue(text.startswith("Be brief.\n\n<!-- zelk:start -->\n"))
        self.assertTrue(text.endswith("<!-- zelk:end -->\n"))
        with open(prompt) as f:
            self.assertTrue(f.read().startswith("---\napplyTo: '**'\n---\n<!-- zelk:start -->"))

        code, out, _ = self.zelk("instructions", "--json", env=env)
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(out), {"files": [{"file": rules, "changed": False},
                                                     {"file": prompt, "changed": False}]})

    def test_in_repo(self):
        repo = os.path.join(self.tmp, "repo")
        os.makedirs(os.path.join(repo, "sub"))
        subprocess.run(["git", "init", "-q", repo], env=self.env, check=True)
        code, out, _ = self.zelk("instructions", "--in-repo", cwd=os.path.join(repo, "sub"))
        self.assertEqual(code, 0)
        top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=repo, env=self.env,
                             capture_output=True, text=True).stdout.strip()
        self.assertEqual(out.splitlines()[:2], [f"✓ wrote {top}/AGENTS.md",
                                                f"✓ wrote {top}/.github/copilot-instructions.md"])
        self.assertFalse(os.path.exists(os.path.join(repo, "sub", "AGENTS.md")))

        code, out, err = self.zelk("instructions", "--in-repo")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "Error: --in-repo needs to run inside a git repo.\n")

    def test_file_over_the_size_limit_is_refused_and_nothing_written(self):
        limit = 4 << 20
        for size, refused in ((limit, False), (limit + 1, True)):
            with self.subTest(size=size):
                repo = os.path.realpath(os.path.join(self.tmp, f"repo-{size}"))
                subprocess.run(["git", "init", "-q", repo], env=self.env, check=True)
                big = os.path.join(repo, ".github", "copilot-instructions.md")
                os.makedirs(os.path.dirname(big))
                with open(big, "wb") as f:
                    f.write(b"x" * size)
                code, out, err = self.zelk("instructions", "--in-repo", cwd=repo)
                if not refused:
                    self.assertEqual((code, err), (0, ""))
                    self.assertGreater(os.path.getsize(big), size)
                    continue
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, f"Error: Could not update {big}: it is larger than the limit of 4 MiB.\n")
                self.assertEqual(os.path.getsize(big), size)
                self.assertEqual(sorted(os.listdir(repo)), [".git", ".github"])
                self.assertEqual(os.listdir(os.path.dirname(big)), ["copilot-instructions.md"])



class InRepoRaceTest(ZelkTestCase):
    """What happens in the clone while zelk writes: the first rename (or
    fsync) zelk makes is held back for a second (strace), and once the first
    file's new copy exists, the test changes a target the way a checkout or an
    editor would, or stops zelk."""

    def setUp(self):
        super().setUp()
        if not can_trace():
            self.skipTest("strace cannot trace here")
        self.repo = os.path.join(self.tmp, "repo")
        subprocess.run(["git", "init", "-q", self.repo], env=self.env, check=True)
        self.repo = os.path.realpath(self.repo)
        self.github = os.path.join(self.repo, ".github")
        os.makedirs(self.github)
        self.copilot = os.path.join(self.github, "copilot-instructions.md")
        with open(self.copilot, "w") as f:
            f.write("mine\n")

    def run_with_change(self, change, held="rename,renameat,renameat2"):
        traced = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={held}",
             "-e", f"inject={held}:delay_enter=1000000:when=1",
             ZELK_BIN, "instructions", "--in-repo"],
            cwd=self.repo, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while not (copies := glob.glob(os.path.join(self.repo, ".AGENTS.md.*"))) and traced.poll() is None:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.005)
        change(copies)
        out, err = traced.communicate(timeout=30)
        return traced.returncode, out, err

    def test_folder_swapped_for_a_link_out_of_the_clone(self):
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "copilot-instructions.md"), "w") as f:
            f.write("not the clone's\n")

        def checkout(_):
            shutil.rmtree(self.github)
            os.symlink(outside, self.github)

        code, out, err = self.run_with_change(checkout)
        self.assertEqual((code, out), (4, ""))
        self.assertEqual(err, f"Error: Could not write {self.copilot}: {self.github} is a symbolic link\n"
                              f"  Written: {self.repo}/AGENTS.md\n"
                              f"  Not written: {self.copilot}\n")
        self.assertEqual(os.listdir(outside), ["copilot-instructions.md"])
        with open(os.path.join(outside, "copilot-instructions.md")) as f:
            self.assertEqual(f.read(), "not the clone's\n")

    def test_file_saved_meanwhile_is_kept(self):
        def save(_):
            with open(self.copilot, "a") as f:
                f.write("saved by the editor\n")

        code, out, err = self.run_with_change(save)
        self.assertEqual((code, out), (4, ""))
        self.assertEqual(err, f"Error: Could not write {self.copilot}: it changed after zelk read it\n"
                              f"  Written: {self.repo}/AGENTS.md\n"
                              f"  Not written: {self.copilot}\n"
                              "  Run this again to update it.\n")
        with open(self.copilot) as f:
            self.assertEqual(f.read(), "mine\nsaved by the editor\n")
        self.assertEqual(sorted(os.listdir(self.github)), ["copilot-instructions.md"])


    def test_file_saved_while_its_copy_is_flushed_is_kept(self):
        agents = os.path.join(self.repo, "AGENTS.md")

        def save(_):
            with open(agents, "w") as f:
                f.write("saved by the editor\n")

        code, out, err = self.run_with_change(save, held="fsync")
        self.assertEqual((code, out), (4, ""))
        self.assertEqual(err, f"Error: Could not write {agents}: it changed after zelk read it\n"
                              f"  Not written: {agents}, {self.copilot}\n"
                              "  Run this again to update it.\n")
        with open(agents) as f:
            self.assertEqual(f.read(), "saved by the editor\n")
        self.assertEqual(sorted(os.listdir(self.repo)), [".git", ".github", "AGENTS.md"])

    def test_no_copy_left_when_stopped(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                def stop(copies):
                    # The copy's name holds the pid of the zelk that made it.
                    os.kill(int(os.path.basename(copies[0]).split("-")[1]), sig)

                try:
                    code, out, _ = self.run_with_change(stop, held="fsync")
                    self.assertEqual((code, out), (-sig, ""))
                    self.assertEqual(sorted(os.listdir(self.repo)), [".git", ".github"])
                    self.assertEqual(os.listdir(self.github), ["copilot-instructions.md"])
                finally:
                    for left in glob.glob(os.path.join(self.repo, ".AGENTS.md.*")):
                        os.remove(left)


class MountTestCase(ZelkTestCase):
    def repo_to_mount_in(self):
        """A fresh clone with a .github folder; the test is skipped where no
        private mount namespace can be made."""
        if not can_mount():
            self.skipTest("no private mount namespace here")
        repo = os.path.join(self.tmp, "repo")
        subprocess.run(["git", "init", "-q", repo], env=self.env, check=True)
        repo = os.path.realpath(repo)
        os.makedirs(os.path.join(repo, ".github"))
        return repo


class InRepoFullDiskTest(MountTestCase):
    def test_a_failure_names_what_was_written_and_what_not(self):
        repo = self.repo_to_mount_in()
        # .github on a file system of one page, already full.
        done = subprocess.run(
            ["unshare", "-m", "sh", "-c",
             'mount -t tmpfs -o size=4k tmpfs .github && head -c 4096 /dev/zero > .github/filler && exec "$@"',
             "sh", ZELK_BIN, "instructions", "--in-repo"],
            cwd=repo, env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout), (4, ""))
        self.assertEqual(done.stderr,
                         f"Error: Could not write {repo}/.github/copilot-instructions.md: No space left on device\n"
                         f"  Written: {repo}/AGENTS.md\n"
                         f"  Not written: {repo}/.github/copilot-instructions.md\n")
        with open(os.path.join(repo, "AGENTS.md")) as f:
            self.assertIn("<!-- zelk:start -->", f.read())


class ReadOnlyFolderTest(MountTestCase):
    """A folder zelk may not write in, the file's own or the one its missing
    folders are to be made in, is found while checking, before any file is
    written (a read-only mount holds for root too)."""

    def test_found_before_anything_is_written(self):
        repo = self.repo_to_mount_in()
        config = os.path.realpath(os.path.join(self.tmp, "config"))
        os.makedirs(config)
        rules = os.path.join(self.home, ".codeium", "windsurf", "memories", "global_rules.md")
        cases = [
            (["--in-repo"], os.path.join(repo, ".github"),
             os.path.join(repo, ".github", "copilot-instructions.md"), os.path.join(repo, "AGENTS.md")),
            ([], config, os.path.join(config, "Code", "User", "prompts", "zelk.instructions.md"), rules),
        ]
        for args, read_only, refused, first in cases:
            with self.subTest(args=args):
                done = subprocess.run(
                    ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o ro tmpfs "$0" && exec "$@"',
                     read_only, ZELK_BIN, "instructions", *args],
                    cwd=repo, env={**self.env, "XDG_CONFIG_HOME": config},
                    capture_output=True, text=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout), (4, ""))
                self.assertEqual(done.stderr, f"Error: Could not write {refused}: Read-only file system\n")
                self.assertFalse(os.path.exists(first))


if __name__ == "__main__":
    unittest.main()
