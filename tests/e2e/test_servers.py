"""The agent servers as processes under pressure: clients that never read,
standard streams left non-blocking by a parent, and limits on threads and
memory. One request that meets a limit fails alone; the server goes on."""

import json
import os
import resource
import shutil
import subprocess
import threading
import time
import unittest

from test_wi import BATCH, WorkItemTestCase, work_item
from zelktest import ZELK_BIN, ZelkTestCase, read_answers

COUNT = 3000


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("Threads:")))


def requests(method, count=COUNT):
    return b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"%s"}\n' % (i, method.encode()) for i in range(count))


class ServerStreamsTest(ZelkTestCase):
    def start(self, command, stdin=subprocess.PIPE, stdout=subprocess.PIPE):
        proc = subprocess.Popen([ZELK_BIN, command], stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL,
                                env=self.env, cwd=self.tmp)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        for stream in (proc.stdin, proc.stdout):
            if stream:
                self.addCleanup(stream.close)
        return proc

    def answer_ids(self, out):
        lines = out.split(b"\n")
        self.assertEqual(lines[-1], b"", "the output ends with a whole line")
        return sorted(json.loads(line)["id"] for line in lines[:-1])

    def test_a_client_that_reads_nothing_holds_few_threads(self):
        for command, method in (("rpc", "rpc.methods"), ("mcp", "tools/list")):
            with self.subTest(command=command):
                proc = self.start(command)

                def send():
                    proc.stdin.write(requests(method))
                    proc.stdin.close()

                writer = threading.Thread(target=send)
                writer.start()
                # The answers fill the pipe at once; later requests wait for it.
                most = 0
                for _ in range(20):
                    time.sleep(0.05)
                    most = max(most, threads_of(proc.pid))
                self.assertLess(most, 80)
                self.assertTrue(writer.is_alive(), "the server stopped reading its input")
                out = proc.stdout.read()
                writer.join()
                self.assertEqual(self.answer_ids(out), list(range(COUNT)))
                self.assertEqual(proc.wait(timeout=30), 0)

    def test_non_blocking_standard_streams_are_waited_on(self):
        in_read, in_write = os.pipe()
        out_read, out_write = os.pipe()
        os.set_blocking(in_read, False)
        os.set_blocking(out_write, False)
        proc = self.start("rpc", stdin=in_read, stdout=out_write)
        os.close(in_read)
        os.close(out_write)
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "no input yet is not the end of input")

        def send():
            with open(in_write, "wb") as stream:
                stream.write(requests("rpc.methods"))

        writer = threading.Thread(target=send)
        writer.start()
        time.sleep(0.5)  # the answers fill the pipe meanwhile
        with open(out_read, "rb") as stream:
            out = stream.read()
        writer.join()
        self.assertEqual(self.answer_ids(out), list(range(COUNT)))
        self.assertEqual(proc.wait(timeout=30), 0)


    def test_a_line_over_the_limit_is_refused_with_its_size(self):
        limit = 64 << 20
        for command, method in (("rpc", "rpc.methods"), ("mcp", "tools/list")):
            with self.subTest(command=command):
                proc = self.start(command)
                head = b'{"jsonrpc":"2.0","id":"long","method":"%s","pad":"' % method.encode()
                fits = b'{"jsonrpc":"2.0","id":1,"method":"%s","pad":"' % method.encode()
                over = head + b"x" * (limit - len(head)) + b'"}'
                whole = fits + b"x" * (limit - len(fits) - 2) + b'"}'

                def send():
                    proc.stdin.write(over + b"\n" + whole + b"\n")
                    proc.stdin.write(b'{"jsonrpc":"2.0","id":2,"method":"%s"}\n' % method.encode())
                    proc.stdin.close()

                writer = threading.Thread(target=send)
                writer.start()
                answers = read_answers(self, proc.stdout, 3)
                writer.join()
                self.assertEqual(len(whole), limit)
                self.assertEqual(answers[None]["error"], {
                    "code": -32000, "message": f"The request line is {len(over)} bytes, over the limit of 64 MiB.",
                    "data": {"kind": "user", "exitCode": 1, "hints": []}})
                self.assertIn("result", answers[1])
                self.assertIn("result", answers[2])
                self.assertEqual(proc.wait(timeout=30), 0)

    def test_a_line_over_the_limit_is_held_no_further_than_the_limit(self):
        ask = b'{"jsonrpc":"2.0","id":%d,"method":"%s"}\n'
        for command, method in (("rpc", "rpc.methods"), ("mcp", "tools/list")):
            with self.subTest(command=command):
                proc = self.start(command)
                proc.stdin.write(ask % (1, method.encode()))
                proc.stdin.flush()
                self.assertIn("result", read_answers(self, proc.stdout, 1)[1])
                # Room for what the server has, the limit and a little more.
                limit = vm_size(proc.pid) + (64 << 20) + (16 << 20)
                resource.prlimit(proc.pid, resource.RLIMIT_AS, (limit, limit))
                over = b'{"jsonrpc":"2.0","id":"long","pad":"' + b"x" * (96 << 20) + b'"}'

                def send():
                    proc.stdin.write(over + b"\n" + ask % (2, method.encode()))
                    proc.stdin.close()

                writer = threading.Thread(target=send)
                writer.start()
                answers = read_answers(self, proc.stdout, 2)
                writer.join()
                self.assertEqual(answers[None]["error"]["message"],
                                 f"The request line is {len(over)} bytes, over the limit of 64 MiB.")
                self.assertIn("result", answers[2])
                self.assertEqual(proc.wait(timeout=30), 0)


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("VmSize:"))) * 1024


class ServerLimitsTest(WorkItemTestCase):
    """`zelk rpc` against the fake service, with a limit on its threads or its
    memory set while it runs."""

    def start(self, prefix=(), **options):
        proc = subprocess.Popen([*prefix, ZELK_BIN, "rpc"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=None, env=self.env, cwd=self.repo, **options)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stdin.close)
        return proc

    def ask(self, proc, *calls):
        """Sends the calls (method, params) at once; returns the answers by id.
        A call (None, None) stands for a line the caller has written."""
        for i, (method, params) in enumerate(calls):
            if method is None:  # a line written by the caller
                continue
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": method,
                                         "params": {**params, "cwd": self.repo}}).encode() + b"\n")
        proc.stdin.flush()
        return read_answers(self, proc.stdout, len(calls))

    def finish(self, proc):
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)

    @unittest.skipUnless(os.geteuid() == 0, "runs the server as a user of its own")
    def test_a_fan_out_without_threads_runs_its_pieces_one_by_one(self):
        ids = list(range(1, 1800))
        self.serve_items(*(work_item(i, f"Item {i}") for i in ids))
        self.git("checkout", "-q", "-b", "feature/many")
        # The server runs as a user of its own, so that a limit on that user's
        # threads holds for it (root is never held to one).
        uid = 20000 + os.getpid() % 20000
        ca = os.path.join(self.tmp, "ca.crt")
        shutil.copy(self.env["SSL_CERT_FILE"], ca)
        self.env["SSL_CERT_FILE"] = ca
        subprocess.run(["chown", "-R", f"{uid}:{uid}", self.tmp], check=True)
        # Four threads and processes: the server's main thread, the thread
        # that closes idle connections, a request's thread, and one git or
        # one thread of the request's own.
        proc = self.start(["prlimit", "--nproc=4"], user=uid, group=uid, extra_groups=[])
        self.assertIn("result", self.ask(proc, ("link", {"ids": [1]}))[0])
        answers = self.ask(proc, ("link", {"ids": ids}))
        self.assertEqual([item["id"] for item in answers[0]["result"]["workItems"]], ids)
        stored = subprocess.run(["git", "-c", "safe.directory=*", "config", "branch.feature/many.zelk-workitems"],
                                cwd=self.repo, env=self.env, capture_output=True, check=True).stdout.decode()
        self.assertEqual(stored, ",".join(map(str, ids)) + "\n")
        self.assertEqual(len(self.fake.requests(path=BATCH)), 1 + 9)
        self.assertIn("result", self.ask(proc, ("link", {"ids": [1]}))[0])
        self.finish(proc)

    def test_a_request_out_of_memory_fails_alone(self):
        self.fake.route("GET", "/fabrikam/_apis/fine", json={"fine": True})
        self.fake.route("GET", "/fabrikam/_apis/slow", json={"slow": True}, delay=1)
        # A string of 5 MiB of control characters: 30 MiB on the wire, and as
        # much again for the command's text, with every one escaped.
        self.fake.route("GET", "/fabrikam/_apis/huge", body='"' + "\\u0001" * (5 << 20) + '"')
        api = lambda path: ("api", {"path": path, "org": "fabrikam"})
        proc = self.start()
        self.assertEqual(self.ask(proc, api("/_apis/fine"))[0]["result"], {"fine": True})
        # Room for the slow request's thread and the answer, not for its text too.
        limit = vm_size(proc.pid) + (72 << 20)
        resource.prlimit(proc.pid, resource.RLIMIT_AS, (limit, limit))
        answers = self.ask(proc, api("/_apis/slow"), api("/_apis/huge"))
        self.assertEqual(answers[0]["result"], {"slow": True})
        self.assertEqual(answers[1]["error"]["message"], "zelk ran out of memory for this request.")
        self.assertEqual(answers[1]["error"]["data"]["kind"], "unexpected")
        self.assertEqual(self.ask(proc, api("/_apis/fine"))[0]["result"], {"fine": True})
        # A line within the limit but too long to hold is answered as no
        # one's; the next is read.
        proc.stdin.write(b'{"id":"long","pad":"' + b"x" * (60 << 20) + b'"}\n')
        answers = self.ask(proc, (None, None), api("/_apis/fine"))
        self.assertEqual(answers[None]["error"]["message"], "zelk ran out of memory for this request.")
        self.assertEqual(answers[1]["result"], {"fine": True})
        self.finish(proc)


if __name__ == "__main__":
    unittest.main()
