"""Completion scripts loaded into real shells (bash, zsh, fish), which call
the built binary back through `zelk __complete`."""

import json
import os
import shutil
import subprocess
import time
import unittest

from zelktest import ZELK_BIN, ZelkTestCase

PR_SUBCOMMANDS = ["create", "list", "view", "edit", "comment", "thread", "reply", "amend", "resolve"]


class CompletionTestCase(ZelkTestCase):
    def setUp(self):
        super().setUp()
        # The scripts call `zelk` by name: put the built binary first on PATH.
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.abspath(ZELK_BIN), os.path.join(bin_dir, "zelk"))
        self.env["PATH"] = bin_dir + ":" + self.env["PATH"]
        self.env["ZELK_NO_DAEMON"] = "1"

    def shell(self, *argv):
        done = subprocess.run(list(argv), env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        self.assertEqual(done.stderr.decode(), "")
        self.assertEqual(done.returncode, 0)
        return done.stdout.decode()


class CompletionCommandTest(CompletionTestCase):
    def test_scripts_and_errors(self):
        code, out, err = self.zelk("completion", "bash")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, '_zelk() { COMPREPLY=($(zelk __complete -- "${COMP_WORDS[@]:1:COMP_CWORD}")); }\n'
                              "complete -F _zelk zelk\n")
        code, out, _ = self.zelk("completion", "powershell", "--json")
        self.assertEqual(code, 0)
        script = json.loads(out)
        self.assertTrue(script.startswith("Register-ArgumentCompleter -Native -CommandName zelk"))
        self.assertTrue(script.endswith("}\n"))
        for shell in ("Bash", "pwsh"):
            code, out, err = self.zelk("completion", shell)
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(err, f'Error: No completion for "{shell}".\n  Supported: bash, zsh, fish, powershell\n')

    def test_complete_command(self):
        code, out, _ = self.zelk("__complete", "--", "")
        self.assertEqual(code, 0)
        lines = out.splitlines()
        self.assertEqual((len(lines), lines[0], lines[-1]), (17, "status", "completion"))
        self.assertEqual(self.zelk("__complete")[1], out)
        self.assertEqual(self.zelk("__complete", "--new-word", "--", "pr")[1], "\n".join(PR_SUBCOMMANDS) + "\n")
        self.assertEqual(self.zelk("__complete", "--", "--org", "myorg", "wi", "")[1], "")
        self.assertEqual(json.loads(self.zelk("__complete", "--json", "--", "wi", "view", "--f")[1]), ["--full"])


@unittest.skipUnless(shutil.which("bash"), "bash is not installed")
class BashCompletionTest(CompletionTestCase):
    def complete(self, *words):
        # COMP_WORDS/COMP_CWORD as bash's programmable completion sets them,
        # the last word being the one under the cursor.
        words_text = " ".join("'" + w + "'" for w in ("zelk",) + words)
        script = ('source <(zelk completion bash)\n'
                  f"COMP_WORDS=({words_text}); COMP_CWORD={len(words)}\n"
                  'complete -p zelk >&2\n'
                  'spec=($(complete -p zelk)); "${spec[2]}"\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], env=self.env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(done.stderr.decode(), "complete -F _zelk zelk\n")
        return [line for line in done.stdout.decode().splitlines() if line]

    def test_candidates(self):
        self.assertEqual(self.complete("pr", ""), PR_SUBCOMMANDS)
        self.assertEqual(self.complete("pr", "re"), ["reply", "resolve"])
        self.assertEqual(self.complete("wi", "view", "--f"), ["--full"])
        self.assertEqual(self.complete("pr", "list", "--state", "a"), ["active", "abandoned", "all"])
        self.assertEqual(self.complete("nosuch", ""), [])
        self.assertEqual(len(self.complete("")), 17)


@unittest.skipUnless(shutil.which("zsh"), "zsh is not installed")
class ZshCompletionTest(CompletionTestCase):
    def complete(self, *words):
        # Outside the line editor, compadd and compdef are stand-ins that print
        # what they are given; `words` and CURRENT are set as compsys sets them.
        words_text = " ".join("'" + w + "'" for w in ("zelk",) + words)
        script = ("compdef() { print -r -- \"compdef $*\" >&2 }\n"
                  "compadd() { print -rl -- \"$@\" }\n"
                  "source <(zelk completion zsh)\n"
                  f"words=({words_text}); CURRENT={len(words) + 1}\n"
                  "_zelk\n")
        done = subprocess.run(["zsh", "-f", "-c", script], env=self.env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(done.stderr.decode(), "compdef _zelk zelk\n")
        lines = done.stdout.decode().splitlines()
        self.assertEqual(lines[:1], ["--"])
        return lines[1:]

    def test_candidates(self):
        self.assertEqual(self.complete("pr", ""), PR_SUBCOMMANDS)
        self.assertEqual(self.complete("wi", "v"), ["view"])
        self.assertEqual(self.complete("wi", "view", "--f"), ["--full"])
        self.assertEqual(self.complete("pr", "list", "--state", "c"), ["completed"])
        self.assertEqual(self.complete("--org", "x", "wi", ""), [])

    def test_autoloaded_from_fpath(self):
        # As an autoloaded completion function the file itself is _zelk's body:
        # the script sees itself on the function stack and completes at once.
        fpath = os.path.join(self.tmp, "fpath")
        os.makedirs(fpath)
        with open(os.path.join(fpath, "_zelk"), "w") as f:
            f.write(self.zelk("completion", "zsh")[1])
        script = (f"fpath=({fpath} $fpath)\n"
                  "compadd() { print -rl -- \"$@\" }\n"
                  "autoload -Uz _zelk\n"
                  "words=(zelk pr ''); CURRENT=3\n"
                  "_zelk\n")
        self.assertEqual(self.shell("zsh", "-f", "-c", script).splitlines(), ["--"] + PR_SUBCOMMANDS)


@unittest.skipUnless(shutil.which("fish"), "fish is not installed")
class FishCompletionTest(CompletionTestCase):
    def complete(self, line):
        script = f"zelk completion fish | source; complete -C {json.dumps(line)}"
        return [c.split("\t")[0] for c in self.shell("fish", "--no-config", "-c", script).splitlines()]

    def test_candidates(self):
        # fish sorts what it shows; the candidates themselves come from zelk.
        self.assertEqual(self.complete("zelk pr "), sorted(PR_SUBCOMMANDS))
        self.assertEqual(self.complete("zelk wi view --f"), ["--full"])
        self.assertEqual(self.complete("zelk pr list --state a"), ["abandoned", "active", "all"])
        self.assertEqual(self.complete("zelk nosuch "), [])
        self.assertEqual(len(self.complete("zelk ")), 17)


@unittest.skipUnless(shutil.which("zsh") and shutil.which("tmux"), "zsh or tmux is not installed")
class ZshLineEditorTest(CompletionTestCase):
    """The script in zsh's own completion system: an interactive zsh under a
    private tmux server, Tab pressed for real."""

    def setUp(self):
        super().setUp()
        zdot = os.path.join(self.tmp, "zdot")
        os.makedirs(zdot)
        with open(os.path.join(zdot, ".zshrc"), "w") as f:
            f.write("autoload -Uz compinit && compinit -u -d %s/.zcompdump\n" % zdot
                    + "source <(zelk completion zsh)\nPS1='> '\n")
        self.socket = os.path.join(self.tmp, "tmux.sock")
        env = {**self.env, "ZDOTDIR": zdot, "TERM": "xterm"}
        env_args = [f"{k}={v}" for k, v in env.items()]
        self.tmux("new-session", "-d", "-x", "120", "-y", "20", "env", "-i", *env_args, "zsh", "-i")
        self.addCleanup(self.tmux, "kill-server")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, capture_output=True,
                              text=True, timeout=30).stdout

    def screen_after(self, keys, wanted):
        self.tmux("send-keys", "C-u", keys, "Tab")
        deadline = time.monotonic() + 20
        screen = ""
        while time.monotonic() < deadline:
            screen = self.tmux("capture-pane", "-p")
            if wanted in screen or "modifier" in screen:
                break
            time.sleep(0.1)
        return screen

    def test_tab(self):
        screen = self.screen_after("zelk pr ", "resolve")
        self.assertNotIn("unrecognized modifier", screen)
        for name in ("amend", "comment", "create", "edit", "list", "reply", "resolve", "thread", "view"):
            self.assertIn(name, screen)
        # A single candidate is written into the line.
        self.assertIn("> zelk wi view", self.screen_after("zelk wi vi", "> zelk wi view"))


if __name__ == "__main__":
    unittest.main()
