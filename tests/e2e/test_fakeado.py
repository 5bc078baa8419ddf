"""The fake Azure DevOps service behaves as the end-to-end tests rely on."""

import base64
import gzip
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from fakeado import FakeAdo

HERE = os.path.dirname(os.path.abspath(__file__))


def connect(port, ca_file, host="dev.azure.com", proxy_auth=None):
    """An HTTPS connection through the fake's proxy, checked against the test CA."""
    context = ssl.create_default_context(cafile=ca_file)
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
    headers = {}
    if proxy_auth:
        headers["Proxy-Authorization"] = "Basic " + base64.b64encode(proxy_auth.encode()).decode()
    conn.set_tunnel(host, 443, headers=headers)
    return conn


def fetch(conn, method, target, body=None, headers=None):
    conn.request(method, target, body=body, headers=headers or {})
    answer = conn.getresponse()
    return answer.status, dict((k.lower(), v) for k, v in answer.getheaders()), answer.read()


class FakeAdoTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeAdo().start()
        self.addCleanup(self.fake.stop)

    def connect(self, host="dev.azure.com", proxy_auth=None, ca_file=""):
        conn = connect(self.fake.port, self.fake.ca_file if ca_file == "" else ca_file, host, proxy_auth)
        self.addCleanup(conn.close)
        return conn

    def test_routes_keep_alive_and_recording(self):
        self.fake.route("GET", "/org/_apis/projects", json={"count": 0}, query={"api-version": "7.1"})
        self.fake.route("POST", "/org/_apis/wit", status=201, body="made", times=1)
        self.fake.route("POST", "/org/_apis/wit", status=409, body="again")
        conn = self.connect()

        status, headers, body = fetch(conn, "GET", "/org/_apis/projects?api-version=7.1&q=a%20b")
        self.assertEqual((status, json.loads(body)), (200, {"count": 0}))
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(fetch(conn, "GET", "/org/_apis/projects")[0], 404)  # query not matched
        self.assertEqual(fetch(conn, "POST", "/org/_apis/wit", body=b"\x00\xff")[:3:2], (201, b"made"))
        self.assertEqual(fetch(conn, "POST", "/org/_apis/wit", body=b"x")[0], 409)

        reqs = self.fake.requests()
        self.assertEqual(len(reqs), 4)
        self.assertEqual({r["conn"] for r in reqs}, {1})  # one kept-alive connection
        self.assertEqual(reqs[0]["query"], {"api-version": "7.1", "q": "a b"})
        self.assertEqual(reqs[0]["tunnel"], "dev.azure.com:443")
        self.assertEqual(base64.b64decode(reqs[2]["body_b64"]), b"\x00\xff")
        self.assertEqual(len(self.fake.requests(path="/org/_apis/wit", method="POST")), 2)
        self.assertEqual([c["accepted"] for c in self.fake.connects()], [True])
        # The request the query kept from its route fails the test.
        with self.assertRaisesRegex(AssertionError,
                                    r"^requests no route answered \(each got a 404\): GET /org/_apis/projects$"):
            self.fake.reset()

    def test_gzip_only_when_accepted_and_chunked_bodies(self):
        self.fake.route("GET", "/org/z", body="squeezed " * 50, gzip=True, chunked=True)
        conn = self.connect()
        _, headers, body = fetch(conn, "GET", "/org/z", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(headers["content-encoding"], "gzip")
        self.assertEqual(headers["transfer-encoding"], "chunked")
        self.assertEqual(gzip.decompress(body), b"squeezed " * 50)
        _, headers, body = fetch(conn, "GET", "/org/z")
        self.assertNotIn("content-encoding", headers)
        self.assertEqual(body, b"squeezed " * 50)

    def test_gather_holds_answers_until_requests_meet(self):
        self.fake.route("GET", "/org/g", body="met", gather=2)
        results = []
        first = threading.Thread(target=lambda: results.append(fetch(self.connect(), "GET", "/org/g")[2]))
        first.start()
        first.join(0.3)
        self.assertTrue(first.is_alive())  # still held
        results.append(fetch(self.connect(), "GET", "/org/g")[2])
        first.join(10)
        self.assertEqual(results, [b"met", b"met"])

    def test_tunnels_only_to_the_service(self):
        self.fake.not_found("GET", "/")
        self.assertEqual(fetch(self.connect("myorg.visualstudio.com"),
                               "GET", "/")[0], 404)
        for host in ("example.com", "visualstudio.com.evil.net", "dev.azure.com.evil.net"):
            with self.assertRaises(OSError, msg=host) as caught:
                fetch(self.connect(host), "GET", "/")
            self.assertIn("403", str(caught.exception))
        self.assertEqual([c["accepted"] for c in self.fake.connects()], [True, False, False, False])

    def test_proxy_credentials(self):
        self.fake.configure(proxy_auth="user:pw")
        with self.assertRaises(OSError) as caught:
            fetch(self.connect(proxy_auth="user:nope"), "GET", "/")
        self.assertIn("407", str(caught.exception))
        conn = self.connect(proxy_auth="user:pw")
        self.fake.route("GET", "/", body="through")
        self.assertEqual(fetch(conn, "GET", "/")[2], b"through")

    def test_certificate_is_refused_without_the_test_ca(self):
        conn = self.connect(ca_file=None)  # the system's store only
        with self.assertRaises(ssl.SSLCertVerificationError):
            fetch(conn, "GET", "/")


class UnscriptedTest(unittest.TestCase):
    """Every scripted route must be asked for, and every request must reach a
    route, before the fake stops or resets."""

    def ask(self, fake, *requests):
        conn = connect(fake.port, fake.ca_file)
        try:
            return [fetch(conn, method, target)[0] for method, target in requests]
        finally:
            conn.close()

    def test_stopping_names_each_route_never_asked_for_and_each_unrouted_request(self):
        cases = [
            # (routes, requests, routes named unused, requests named unrouted)
            ([dict(method="GET", path="/org/a")], [("GET", "/org/a")], [], []),
            ([dict(method="GET", path="/org/a"), dict(method="POST", path="/org/b")],
             [("GET", "/org/a")], ["POST /org/b"], []),
            # Asked for with the wrong query: the route did not answer.
            ([dict(method="GET", path="/org/q", query={"top": 5})], [("GET", "/org/q?top=6")],
             ["GET /org/q?top=5"], ["GET /org/q?top=6"]),
            ([dict(method="GET", path_re="/org/items/[0-9]+")], [("GET", "/org/items/x")],
             ["GET /org/items/[0-9]+"], ["GET /org/items/x"]),
            ([], [("DELETE", "/org/x"), ("GET", "/org/y?a=1")], [], ["DELETE /org/x", "GET /org/y?a=1"]),
            # A route shadowed by an earlier one that answers the same requests.
            ([dict(method="GET", path="/org/a"), dict(method="GET", path="/org/a", body="never")],
             [("GET", "/org/a"), ("GET", "/org/a")], ["GET /org/a"], []),
            # `times` caps the answers; one answer is enough to count as asked for.
            ([dict(method="GET", path="/org/t", times=3, status=503), dict(method="GET", path="/org/t")],
             [("GET", "/org/t")], ["GET /org/t"], []),
            ([dict(method="GET", path="/org/t", times=3, status=503), dict(method="GET", path="/org/t")],
             [("GET", "/org/t")] * 4, [], []),
            ([dict(method="GET", path="/org/t", times=1)], [("GET", "/org/t")] * 2, [], ["GET /org/t"]),
            ([dict(method="GET", path="/org/o", optional=True), dict(method="PUT", path="/org/p")],
             [], ["PUT /org/p"], []),
        ]
        for routes, requests, unused, unrouted in cases:
            with self.subTest(routes=routes, requests=requests):
                fake = FakeAdo().start()
                for route in routes:
                    fake.route(**route)
                self.ask(fake, *requests)
                self.assertEqual(fake.unused_routes(), unused)
                self.assertEqual(fake.unrouted_requests(), unrouted)
                troubles = ((["routes never asked for: " + "; ".join(unused)] if unused else [])
                            + (["requests no route answered (each got a 404): " + "; ".join(unrouted)]
                               if unrouted else []))
                if troubles:
                    with self.assertRaises(AssertionError) as caught:
                        fake.stop()
                    self.assertEqual(str(caught.exception), "\n".join(troubles))
                else:
                    fake.stop()

    def test_a_wanted_404_is_scripted(self):
        with FakeAdo() as fake:
            fake.not_found("GET", "/org/gone")
            conn = connect(fake.port, fake.ca_file)
            self.addCleanup(conn.close)
            status, _, body = fetch(conn, "GET", "/org/gone")
            self.assertEqual((status, json.loads(body)), (404, {"message": "no route"}))
            self.assertEqual(fake.unrouted_requests(), [])

    def test_leaving_the_block(self):
        with self.assertRaisesRegex(AssertionError, "never asked for: GET /org/a$"):
            with FakeAdo() as fake:
                fake.route("GET", "/org/a")
        # An exception already on its way out is the one that surfaces.
        with self.assertRaisesRegex(KeyError, "the test's own"):
            with FakeAdo() as fake:
                fake.route("GET", "/org/a")
                raise KeyError("the test's own")
        fake = FakeAdo().start()
        fake.route("GET", "/org/a")
        fake.stop(verify=False)

    def test_reset_checks_the_routes_since_the_last_reset(self):
        with FakeAdo() as fake:
            fake.route("GET", "/org/a")
            fake.route("GET", "/org/b")
            self.ask(fake, ("GET", "/org/a"))
            with self.assertRaisesRegex(AssertionError, "never asked for: GET /org/b$"):
                fake.reset()
            self.assertEqual(fake.unused_routes(), [])  # forgotten all the same
            fake.route("GET", "/org/b")
            self.ask(fake, ("GET", "/org/b"), ("GET", "/org/c"))
            with self.assertRaisesRegex(AssertionError, r"^requests no route answered \(each got a 404\): GET /org/c$"):
                fake.reset()
            self.assertEqual(fake.unrouted_requests(), [])
            fake.route("GET", "/org/b")
            self.ask(fake, ("GET", "/org/b"))
            fake.reset()

    def test_service_tests_are_checked_unless_already_failed_or_skipped(self):
        from zelktest import ServiceTestCase

        class Inner(ServiceTestCase):
            def test_asks(self):
                self.fake.route("GET", "/org/a")
                self.fake.route("GET", "/org/b")
                conn = connect(self.fake.port, self.fake.ca_file)
                self.addCleanup(conn.close)
                fetch(conn, "GET", "/org/a")

            def test_strays(self):
                conn = connect(self.fake.port, self.fake.ca_file)
                self.addCleanup(conn.close)
                fetch(conn, "GET", "/org/stray?x=1")

            def test_fails(self):
                self.fake.route("GET", "/org/a")
                self.fail("its own failure")

            def test_skips(self):
                self.fake.route("GET", "/org/a")
                self.skipTest("not here")

            def test_fails_in_a_subtest(self):
                self.fake.route("GET", "/org/a")
                with self.subTest("one"):
                    self.fail("its own failure")

        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(Inner).run(result)
        troubles = {test.id().rsplit(".", 1)[-1]: trace for test, trace in result.failures + result.errors}
        self.assertEqual(sorted(troubles),
                         ["test_asks", "test_fails", "test_fails_in_a_subtest [one]", "test_strays"])
        self.assertIn("AssertionError: routes never asked for: GET /org/b\n", troubles.pop("test_asks") + "\n")
        self.assertIn("AssertionError: requests no route answered (each got a 404): GET /org/stray?x=1\n",
                      troubles.pop("test_strays") + "\n")
        for name, trace in troubles.items():
            self.assertIn("its own failure", trace, name)
            self.assertNotIn("never asked for", trace, name)
        self.assertEqual([test.id().rsplit(".", 1)[-1] for test, _ in result.skipped], ["test_skips"])


class FakeAdoProcessTest(unittest.TestCase):
    def test_scripted_by_files(self):
        with tempfile.TemporaryDirectory() as folder:
            proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fakeado.py"), "--dir", folder,
                                     "--exit-on-stdin-eof"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                ready = json.loads(proc.stdout.readline())
                with open(ready["config"] + ".tmp", "w") as f:
                    json.dump({"routes": [{"method": "GET", "path": "/b"},
                                          {"method": "GET", "path": "/a", "body": "from file"}]}, f)
                os.replace(ready["config"] + ".tmp", ready["config"])
                conn = connect(ready["port"], ready["ca"])
                self.addCleanup(conn.close)
                self.assertEqual(fetch(conn, "GET", "/a?x=1")[2], b"from file")
                self.assertEqual(fetch(conn, "GET", "/c")[0], 404)
                with open(ready["log"]) as f:
                    records = [json.loads(line) for line in f]
                self.assertEqual([r["kind"] for r in records], ["connect", "request", "request"])
                self.assertEqual(records[1]["query"], {"x": "1"})
                # Which route answered each request, by its place in routes.json.
                self.assertEqual([r["route"] for r in records[1:]], [1, None])
            finally:
                proc.stdin.close()
                self.assertEqual(proc.wait(timeout=10), 0)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
