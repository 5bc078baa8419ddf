"""Answers that would take more memory than they are worth: a small gzip
answer that inflates to a JSON text of tiny pieces is refused with an error
naming its size before anything is built, and a command that runs out of
memory under an address-space limit ends with an error of its own, never by
an abort. What a command builds from a large answer or input stays within a
few times its size: a batch answer gives records only for the ids asked for,
`pipeline log` makes only what it prints, and standard input is read up to
the body limit."""

import base64
import gzip
import json
import resource
import subprocess
import unittest

from test_servers import vm_size
from zelktest import ZELK_BIN, ServiceTestCase

MIB = 1 << 20
OUT_OF_MEMORY = "Error: zelk ran out of memory for this request.\n"
# The address space `pipeline log` of a 16 MiB log of control bytes may take:
# it needs about 210 MiB; making both its text and its JSON needs over 400.
LOG_LIMIT = 320 * MIB
BUILDS = "/fabrikam/Fiber%20Project/_apis/build/builds"


def tiny_pieces(inflated_bytes, wrap=lambda text: text):
    """gzip bytes of a JSON array of empty objects about this long."""
    count = inflated_bytes // 3
    text = wrap("[" + ",".join(["{}"] * count) + "]")
    return base64.b64encode(gzip.compress(text.encode(), 9)).decode(), len(text)


def padded(size, text="{}"):
    """gzip bytes of a JSON text padded with blanks to this many bytes."""
    return base64.b64encode(gzip.compress(text.encode() + b" " * (size - len(text)), 9)).decode()


class MemoryTestCase(ServiceTestCase):
    def route_gzip(self, method, path, body_b64):
        self.fake.route(method, path, body_b64=body_b64,
                        headers=[["content-type", "application/json"], ["content-encoding", "gzip"]])

    def zelk_limited(self, limit, *args):
        """Runs zelk in the clone under an address-space limit, which also
        keeps what the command may take well within the machine."""
        done = subprocess.run(["prlimit", f"--as={limit}", "--", ZELK_BIN, *args], env=self.env, cwd=self.repo,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return done.returncode, done.stdout.decode(), done.stderr.decode()


class AnswerMemoryTest(MemoryTestCase):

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
        for args in (["api", "/_apis/big", "--org", "fabrikam", "--jq", "length"],
                     ["wi", "search"]):
            with self.subTest(args=args):
                self.assertEqual(self.zelk_limited(400 * MIB, *args), (5, "", OUT_OF_MEMORY))

    def test_running_out_of_memory_while_an_answer_is_read_is_the_commands_error(self):
        # Answers within the body limit that the address space cannot hold
        # while they arrive: one alone, and the batches read side by side.
        self.route_gzip("GET", "/fabrikam/_apis/huge", padded(300 * MIB))
        self.route_gzip("POST", "/fabrikam/_apis/wit/workitemsbatch", padded(200 * MIB, '{"value":[]}'))
        self.fake.route("POST", "/fabrikam/_apis/wit/wiql",
                        json={"workItems": [{"id": i} for i in range(1, 301)]})
        for args in (["api", "/_apis/huge", "--org", "fabrikam"], ["wi", "search"]):
            with self.subTest(args=args):
                self.assertEqual(self.zelk_limited(400 * MIB, *args), (5, "", OUT_OF_MEMORY))

    def test_a_batch_answer_gives_records_only_for_the_ids_asked_for(self):
        # Two million elements nobody asked for, well within the budget as
        # JSON; a record made of each would take gigabytes.
        wrapped, _ = tiny_pieces(6 * MIB, lambda text: '{"value":' + text + "}")
        self.route_gzip("POST", "/fabrikam/_apis/wit/workitemsbatch", wrapped)
        self.assertEqual(self.zelk_limited(400 * MIB, "wi", "view", "42"),
                         (2, "", "Error: Work item #42 was not found.\n"))

    def test_pipeline_log_makes_only_what_it_prints(self):
        # Each control byte is shown as six bytes, in the text and in the JSON.
        count = 4 * MIB
        log = "\x01\x02\x03\x1b" * count
        self.fake.route("GET", BUILDS + "/7", json={"id": 7, "status": "completed", "result": "failed"})
        self.fake.route("GET", BUILDS + "/7/timeline",
                        json={"records": [{"name": "Build", "result": "failed", "log": {"id": 4}}]})
        self.fake.route("GET", BUILDS + "/7/logs/4", body_b64=base64.b64encode(gzip.compress(log.encode(), 9)).decode(),
                        headers=[["content-type", "text/plain"], ["content-encoding", "gzip"]])
        shown = "\\u0001\\u0002\\u0003\\u001b" * count
        url = "https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId=7"
        for extra in ([], ["--json"]):
            with self.subTest(extra=extra):
                code, out, err = self.zelk_limited(LOG_LIMIT, "pipeline", "log", "7", *extra)
                self.assertEqual((code, err), (0, ""))
                if extra:
                    self.assertIn('"text": "' + shown + '"', out)
                else:
                    self.assertEqual(out, "Build\n" + shown + "\n\n" + url + "\n")

    def test_standard_input_is_read_up_to_the_body_limit(self):
        with open("/dev/zero", "rb") as zeros:
            done = subprocess.run(["prlimit", f"--as={1 << 30}", "--", ZELK_BIN, "api", "/_apis/x", "--org",
                                   "fabrikam", "-X", "POST", "--body", "-"], env=self.env, cwd=self.repo,
                                  stdin=zeros, capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                         (1, b"", "Error: Could not read the body: it is larger than the limit of 100 MiB\n"))


class DaemonAnswerMemoryTest(MemoryTestCase):
    """Running out of memory while an answer is read, through the daemon: the
    process that ran out names itself."""

    use_daemon = True

    def setUp(self):
        super().setUp()
        self.route_gzip("GET", "/fabrikam/_apis/huge", padded(300 * MIB))
        code, out, err = self.zelk("daemon", "start", "--json")
        self.assertEqual((code, err), (0, ""))
        self.daemon = json.loads(out)

    def test_the_daemon_running_out_is_the_daemons_error(self):
        self.fake.route("GET", "/fabrikam/_apis/fine", json={"fine": True})
        limit = vm_size(self.daemon["pid"]) + 200 * MIB
        resource.prlimit(self.daemon["pid"], resource.RLIMIT_AS, (limit, limit))
        self.assertEqual(self.zelk("api", "/_apis/huge", "--org", "fabrikam", timeout=120),
                         (5, "", "Error: The zelk daemon ran out of memory for this call.\n"
                                 "  The zelk daemon has run out of memory; restart it: zelk daemon stop\n"))
        self.assertEqual(self.zelk("api", "/_apis/fine", "--org", "fabrikam", "--jq", ".fine"), (0, "true\n", ""))

    def test_the_command_running_out_is_the_commands_error(self):
        self.assertEqual(self.zelk_limited(200 * MIB, "api", "/_apis/huge", "--org", "fabrikam"),
                         (5, "", OUT_OF_MEMORY))


if __name__ == "__main__":
    unittest.main()
