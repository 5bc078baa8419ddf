"""`instructions` end to end: the built binary writing into a temporary home
folder and a real git repository."""

import json
import os
import subprocess
import unittest

from zelktest import ZelkTestCase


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


if __name__ == "__main__":
    unittest.main()
