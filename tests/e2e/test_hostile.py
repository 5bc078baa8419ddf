"""Hostile answers end to end: answers nested far deeper than any reader
allows, or holding a NUL byte, end with the error of an answer that is not
JSON and never kill the process; the servers and the daemon go on answering."""

import json
import os
import socket
import threading
import unittest

from zelktest import ServiceTestCase

DEPTH = 100_000
DEEP = "[" * DEPTH + "]" * DEPTH
DEEP_OBJECT = '{"a":' * DEPTH + "1" + "}" * DEPTH
NUL = '{"a":1}\x00garbage'
NOT_JSON = "Error: Azure DevOps answered {} {} with something that isn't JSON.\n"


class HostileAnswerTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.fake.route("GET", "/fabrikam/_apis/deep", body=DEEP)
        self.fake.route("GET", "/fabrikam/_apis/nul", body=NUL)
        # A work item whose one field holds the deep array.
        item = ('{"count":1,"value":[{"id":7,"rev":1,"fields":{"System.Title":"t","System.State":"New",'
                '"System.WorkItemType":"Bug","System.AssignedTo":' + DEEP + '}}]}')
        self.fake.route("POST", "/fabrikam/_apis/wit/workitemsbatch", body=item)

    def test_unreadable_answers(self):
        """`api` shows an answer it cannot read as JSON as text (a JSON string
        with --json and --jq); the typed commands fail as for any answer that is
        not JSON."""
        self.fake.route("GET", "/fabrikam/_apis/deepobject", body=DEEP_OBJECT)
        batch_error = NOT_JSON.format("POST", "_apis/wit/workitemsbatch")
        cases = [
            (["api", "/_apis/deep"], 0, DEEP + "\n", ""),
            (["api", "/_apis/deep", "--jq", "."], 0, DEEP + "\n", ""),
            (["api", "/_apis/deep", "--json"], 0, json.dumps(DEEP) + "\n", ""),
            (["api", "/_apis/deepobject", "--jq", "length"], 0, str(len(DEEP_OBJECT)) + "\n", ""),
            (["api", "/_apis/nul", "--json"], 0, json.dumps(NUL) + "\n", ""),
            (["api", "/_apis/nul", "--jq", "length"], 0, str(len(NUL)) + "\n", ""),
            (["wi", "view", "7"], 4, "", batch_error),
            (["wi", "view", "7", "--json"], 4, "", batch_error),
            (["wi", "view", "7", "--jq", "."], 4, "", batch_error),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.zelk(*args, "--org", "fabrikam", cwd=self.repo), (code, out, err))

    def test_servers_answer_the_request_after_a_hostile_answer(self):
        self.fake.route("GET", "/fabrikam/_apis/fine", json={"a": 1})
        answers = self.serve("rpc", [
            {"jsonrpc": "2.0", "id": 1, "method": "api", "params": {"path": "/_apis/deep", "org": "fabrikam"}},
            {"jsonrpc": "2.0", "id": 2, "method": "api", "params": {"path": "/_apis/nul", "org": "fabrikam"}},
            {"jsonrpc": "2.0", "id": 3, "method": "wi.view", "params": {"idOrUrl": "7", "org": "fabrikam"}},
            {"jsonrpc": "2.0", "id": 4, "method": "api", "params": {"path": "/_apis/fine", "org": "fabrikam"}},
        ])
        self.assertEqual(answers[1]["result"], DEEP)
        self.assertEqual(answers[2]["result"], NUL)
        self.assertEqual(answers[3]["error"]["message"],
                         "Azure DevOps answered POST _apis/wit/workitemsbatch with something that isn't JSON.")
        self.assertEqual(answers[3]["error"]["data"]["kind"], "external")
        self.assertEqual(answers[4]["result"], {"a": 1})

        call = {"name": "view", "arguments": {"id": "7", "org": "fabrikam"}}
        answers = self.serve("mcp", [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": call},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
             "params": {"name": "azure_devops_api", "arguments": {"path": "/_apis/fine", "org": "fabrikam"}}},
        ])
        self.assertTrue(answers[2]["result"]["isError"])
        self.assertIn("with something that isn't JSON.", answers[2]["result"]["content"][0]["text"])
        self.assertEqual(json.loads(answers[3]["result"]["content"][0]["text"]), {"a": 1})
        self.assertFalse(answers[3]["result"].get("isError", False))


if __name__ == "__main__":
    unittest.main()


def exchange(path, data):
    """Writes `data` on a new connection to the daemon's socket, ends the
    writing side and returns every line read until the daemon closes it."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(path)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    return received.decode().splitlines()


class HostileDaemonLineTest(ServiceTestCase):
    use_daemon = True

    def start_daemon(self):
        code, out, err = self.zelk("daemon", "start", "--json")
        self.assertEqual((code, err), (0, ""))
        return json.loads(out)

    def test_unreadable_lines_end_only_their_connection(self):
        started = self.start_daemon()
        unknown = b'{"id":1,"method":"no.such"}\n'
        answer = '{"id":1,"error":{"kind":"user","message":"Unknown method no.such","hints":[]}}'
        bad_lines = [
            b'{"id":2,"method":"ado.request","params":' + DEEP.encode() + b"}",
            b'{"id":2,"method":"daemon.status"}\x00garbage',
            b'\xef\xbb\xbf{"id":2,"method":"daemon.status"}',
            b'{"id":2,"method":"daemon.status","id":3}',
        ]
        for bad in bad_lines:
            with self.subTest(line=bad[:60]):
                lines = exchange(started["socket"], unknown + bad + b'\n{"id":3,"method":"daemon.status"}\n')
                self.assertEqual(lines, [answer])
                # The daemon goes on serving other connections.
                [status] = exchange(started["socket"], b'{"id":4,"method":"daemon.status"}\n')
                self.assertEqual(json.loads(status)["result"]["pid"], started["pid"])
        # Unknown keys may repeat, and so may keys inside "params".
        [reply] = exchange(started["socket"], b'{"id":6,"x":1,"x":2,"method":"auth.token","params":{"org":1,"org":""}}\n')
        self.assertIsInstance(json.loads(reply)["result"], str)

    def test_an_unreadable_reply_loses_the_connection(self):
        started = self.start_daemon()
        self.assertEqual(self.zelk("daemon", "stop")[0], 0)
        path = started["socket"]
        if os.path.exists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen()
        status = {**started, "pid": os.getpid()}

        def scripted():
            connection, _ = listener.accept()
            with connection, connection.makefile("rb") as lines:
                first = json.loads(lines.readline())
                connection.sendall(json.dumps({"id": first["id"], "result": status}).encode() + b"\n")
                second = json.loads(lines.readline())
                self.assertEqual(second["method"], "auth.status")
                connection.sendall(b'{"id":%d,"result":' % second["id"] + DEEP.encode() + b"}\n")
                lines.readline()

        thread = threading.Thread(target=scripted)
        thread.start()
        code, out, err = self.zelk("auth", "status")
        thread.join(20)
        self.assertEqual((code, out, err), (3, "", "Error: Lost the connection to the zelk daemon.\n  Check: zelk daemon status\n"))
