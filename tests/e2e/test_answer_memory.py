"""Answers that would take more memory than they are worth: a small gzip
answer that inflates to a JSON text of tiny pieces is refused with an error
naming its size before anything is built, and a command that runs out of
memory under an address-space limit ends with an error of its own, never by
an abort."""

import base64
import gzip
import subprocess
import unittest

from zelktest import ZELK_BIN, ServiceTestCase

MIB = 1 << 20


def tiny_pieces(inflated_bytes, wrap=lambda text: text):
    """gzip bytes of a JSON array of empty objects about this long."""
    count = inflated_bytes // 3
    text = wrap("[" + ",".join(["{}"] * count) + "]")
    return base64.b64encode(gzip.compress(text.encode(), 9)).decode(), len(text)


class AnswerMemoryTest(ServiceTestCase):
    def route_gzip(self, method, path, body_b64):
        self.fake.route(method, path, body_b64=body_b64,
                        headers=[["content-type", "application/json"], ["content-encoding", "gzip"]])

    def zelk_limited(self, limit, *args):
        """Runs zelk in the clone under an address-space limit, which also
        keeps what the command may take well within the machine."""
        done = subprocess.run(["prlimit", f"--as={limit}", "--", ZELK_BIN, *args], env=self.env, cwd=self.repo,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_an_answer_past_the_budget_is_refused_with_its_size(self):
        body, size = tiny_pieces(48 * MIB)
        self.route_gzip("GET", "/fabrikam/_apis/big", body)
        for extra in ([], ["--jq", "length"], ["--json"]):
            with self.subTest(extra=extra):
                code, out, err = self.zelk_limited(3 << 30, "api", "/_apis/big", "--org", "fabrikam", *extra)
                self.assertEqual((code, out), (4, ""), err)
                self.assertTrue(err.startswith(f"Error: Azure DevOps' answer of {size} bytes is too large to read: "
                                               "it would take about "), err)
                self.assertTrue(err.endswith(" MiB of memory, and zelk reads at most 1024 MiB per answer.\n"), err)

    def test_running_out_of_memory_is_the_commands_error(self):
        # Below the budget, but more than the limit lets the process have.
        body, _ = tiny_pieces(24 * MIB)
        self.route_gzip("GET", "/fabrikam/_apis/big", body)
        wrapped, _ = tiny_pieces(24 * MIB, lambda text: '{"value":' + text + "}")
        self.route_gzip("POST", "/fabrikam/_apis/wit/workitemsbatch", wrapped)
        # Enough ids for two batches fetched side by side.
        self.fake.route("POST", "/fabrikam/_apis/wit/wiql",
                        json={"workItems": [{"id": i} for i in range(1, 301)]})
        out_of_memory = "Error: zelk ran out of memory for this request.\n"
        for args in (["api", "/_apis/big", "--org", "fabrikam", "--jq", "length"],
                     ["wi", "search"]):
            with self.subTest(args=args):
                self.assertEqual(self.zelk_limited(400 * MIB, *args), (5, "", out_of_memory))


if __name__ == "__main__":
    unittest.main()
