"""The daemon under pressure from its clients and its answers: its memory
follows the bytes that actually arrive, connections that stall or send too
much are closed, and running out of memory costs a call or a connection,
never the daemon. The limits are set on the running daemon (prlimit on its
address space); every daemon a test starts is killed by pid in its clean-up."""

import json
import os
import resource
import socket
import time
import unittest

from test_daemon import DaemonTestCase, threads_of
from zelktest import alive

MiB = 1 << 20
# The most bytes a line may carry after it, and the longest line.
MAX_ATTACHED = 512 * MiB
MAX_LINE = MiB


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("VmSize:"))) * 1024


class DaemonLimitsTest(DaemonTestCase):
    def start(self, env=None):
        code, out, err = self.zelk("daemon", "start", "--json", env=env)
        self.assertEqual((code, err), (0, ""))
        return json.loads(out)

    def limit(self, daemon, headroom):
        """Lets the daemon's address space grow by `headroom` bytes at most."""
        limit = vm_size(daemon["pid"]) + headroom
        resource.prlimit(daemon["pid"], resource.RLIMIT_AS, (limit, limit))

    def connect(self, daemon, timeout=10):
        client = socket.socket(socket.AF_UNIX)
        self.addCleanup(client.close)
        client.settimeout(timeout)
        client.connect(daemon["socket"])
        return client

    def assert_serving(self, daemon):
        self.assertTrue(alive(daemon["pid"]))
        client = self.connect(daemon)
        client.sendall(b'{"id":1,"method":"daemon.status"}\n')
        with client.makefile("rb") as lines:
            self.assertEqual(json.loads(lines.readline())["result"]["pid"], daemon["pid"])

    def assert_closed(self, client, timeout=10):
        """The daemon closes the connection without a reply."""
        client.settimeout(timeout)
        try:
            self.assertEqual(client.recv(65536), b"")
        except ConnectionResetError:
            pass

    def test_an_answer_body_costs_the_daemon_about_one_copy(self):
        # Each control byte of a text answer took six in the reply line.
        size = 24 * MiB
        self.fake.route("GET", "/fabrikam/_apis/controls", body=b"\x01" * size,
                        headers={"content-type": "text/plain"})
        daemon = self.start()
        self.limit(daemon, 280 * MiB)
        code, out, err = self.zelk("api", "/_apis/controls", "--org", "fabrikam", "--jq", "length", timeout=60)
        self.assertEqual((code, out, err), (0, f"{size}\n", ""))
        self.assert_serving(daemon)

    def test_announced_bytes_cost_nothing_until_they_arrive(self):
        daemon = self.start()
        # Room for the connections' threads (each reserves its stack and a
        # malloc arena), not for what they announce.
        self.limit(daemon, 2048 * MiB)
        head = b'{"id":1,"method":"ado.request","params":{"method":"POST","url":"https://dev.azure.com/o/x"}'
        stalled = []
        for _ in range(20):
            client = self.connect(daemon)
            client.sendall(head + b',"attached":%d}\nsome bytes' % MAX_ATTACHED)
            stalled.append(client)
        self.assert_serving(daemon)
        # One byte more than any client of this build sends is refused at once.
        over = self.connect(daemon)
        over.sendall(head + b',"attached":%d}\n' % (MAX_ATTACHED + 1))
        self.assert_closed(over)
        self.assert_serving(daemon)

    def test_a_line_longer_than_the_limit_ends_its_connection(self):
        daemon = self.start()
        self.limit(daemon, 128 * MiB)
        client = self.connect(daemon)
        chunk = b"x" * MiB
        sent = 0
        with self.assertRaises(OSError):
            while sent < 512 * MiB:
                client.sendall(chunk)
                sent += len(chunk)
        self.assertLess(sent, 16 * MAX_LINE)
        self.assert_serving(daemon)

    def test_running_out_of_memory_while_reading_ends_only_that_connection(self):
        daemon = self.start()
        self.limit(daemon, 96 * MiB)
        size = 400 * MiB
        client = self.connect(daemon, timeout=60)
        client.sendall(b'{"id":1,"method":"ado.request","params":{"method":"POST",'
                       b'"url":"https://dev.azure.com/fabrikam/_apis/x"},"attached":%d}\n' % size)
        chunk = b"b" * (8 * MiB)
        try:
            for _ in range(size // len(chunk)):
                client.sendall(chunk)
        except OSError:
            pass  # the daemon may close the connection before all has arrived
        self.assert_closed(client)
        self.assert_serving(daemon)
        self.assertEqual(self.status()["requests"], 0)

    def test_a_connection_that_stalls_inside_a_call_is_closed(self):
        daemon = self.start(env={"ZELK_DAEMON_STALL_MS": "300"})
        head = b'{"id":1,"method":"ado.request","params":{"method":"POST","url":"https://dev.azure.com/o/x"}'
        idle = self.connect(daemon)
        between = self.connect(daemon)
        between.sendall(b'{"id":1,"method":"daemon.status"}\n')
        halves = []
        for i in range(40):
            client = self.connect(daemon)
            client.sendall(b'{"id":1,"method":"daem' if i % 2 else head + b',"attached":100}\nten bytes.')
            halves.append(client)
        started = time.monotonic()
        for client in halves:
            self.assert_closed(client)
        self.assertLess(time.monotonic() - started, 8)
        deadline = time.monotonic() + 5
        while threads_of(daemon["pid"]) > 5 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(threads_of(daemon["pid"]), 5)
        # Between whole calls a connection may wait as long as it likes.
        time.sleep(1)
        for client, ids in ((idle, [2]), (between, [1, 2])):
            client.sendall(b'{"id":2,"method":"daemon.status"}\n')
            with client.makefile("rb") as lines:
                self.assertEqual([json.loads(lines.readline())["id"] for _ in ids], ids)


if __name__ == "__main__":
    unittest.main()
