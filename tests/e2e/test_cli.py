"""The command line as a user meets it: version, help and errors."""

import unittest

from zelktest import ZelkTestCase


class CommandLineTest(ZelkTestCase):
    def test_version(self):
        for flag in ("--version", "-V"):
            self.assertEqual(self.zelk(flag), (0, "zelk 0.3.0\n", ""))

    def test_help_on_stdout_and_bare_program_on_stderr(self):
        code, out, err = self.zelk("--help")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("Usage: zelk [OPTIONS] <COMMAND>", out)
        self.assertIn("\nEverywhere:\n", out)
        self.assertTrue(all(len(line) <= 100 for line in out.splitlines()))

        code, out2, err = self.zelk()
        self.assertEqual((code, out2), (1, ""))
        self.assertEqual(err, out)

    def test_errors_with_usage_and_tip(self):
        code, out, err = self.zelk("stauts")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("error: unrecognized subcommand 'stauts'\n"), err)
        self.assertIn("tip: a similar subcommand exists: 'status'", err)
        self.assertIn("Usage: zelk [OPTIONS] <COMMAND>", err)
        self.assertTrue(err.endswith("For more information, try '--help'.\n"), err)

        code, _, err = self.zelk("status", "--jsn")
        self.assertEqual(code, 1)
        self.assertIn("error: unexpected argument '--jsn' found", err)
        self.assertIn("tip: a similar argument exists: '--json'", err)
        self.assertNotIn("\x1b", err)


if __name__ == "__main__":
    unittest.main()
