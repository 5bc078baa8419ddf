#!/usr/bin/python3
"""A fake Azure DevOps service for tests.

It is an HTTP proxy on 127.0.0.1 that accepts CONNECT to dev.azure.com:443 and
to <name>.visualstudio.com:443, terminates TLS with a certificate issued by a
throw-away test CA, and answers keep-alive HTTP/1.1 from scripted routes,
recording every request. The program under test reaches it only through
HTTPS_PROXY and SSL_CERT_FILE. The same proxy is also offered over TLS
(`tls_proxy_url`, an https:// proxy address; its certificate names 127.0.0.1).

In a Python test:

    with FakeAdo() as fake:
        fake.route("GET", "/org/_apis/projects", json={"value": []})
        env = {**os.environ, **fake.env()}
        ... run the program with env ...
        [req] = fake.requests()
        req["headers_lower"]["authorization"]

As a process (for tests in other languages, and for benchmarks):

    /usr/bin/python3 fakeado.py --dir DIR [--latency S] [--connect-latency S]
                                [--exit-on-stdin-eof]

prints one JSON line {"port", "proxy", "tls_proxy", "ca", "config", "log", "pid"} once it
listens. It reads DIR/routes.json before answering each request (write it
whole, e.g. to a temporary name and rename) and appends every request as one
JSON line to DIR/requests.jsonl; a request's "route" is the index of the route
that answered it in routes.json (null when none did: an unrouted request).
Besides requests ("kind": "request") the log holds each CONNECT ("connect")
and the end of each tunnel it served, whichever side closed it ("closed",
with its "conn").

routes.json: {"routes": [ROUTE, ...], "latency": S, "connect_latency": S,
"proxy_auth": "user:password"}; every key is optional. A ROUTE:

    method, path        matched exactly (path without the query)
    path_re             instead of path: a regular expression for the whole path
    query               {name: value}: these decoded query values must match
    times               answer only this many requests, then fall through; the
                        route counts as asked for once it has answered one (too
                        few requests leave the route scripted after it unasked)
    optional            the test may end without this route asked for
    status              default 200
    headers             [[name, value], ...] or {name: value}
    body | json | body_b64   text, a JSON value (content-type application/json
                        unless headers give one) or base64 bytes
    gzip                compress the body when the request accepts gzip
    chunked             send the body chunked instead of with content-length
    delay               seconds before the answer
    gather              hold the answers until this many requests of the route
                        are waiting at once (at most 10 seconds): proof of
                        requests in flight together
    body_delay          seconds between the first and second half of the body
    truncate            announce the whole body, send half, close
    close               answer with "connection: close" and close
    drop                answer as if keeping the connection, then close it
    raw_b64             base64 bytes sent as they are in place of the whole answer
                        (status line, head and body), then the connection closes

Every route is meant to be asked for, and every request to be scripted:
stopping a FakeAdo (or leaving its `with` block without an exception) and
`reset()` raise AssertionError naming each route that never answered since the
routes were set, unless it is `optional`, and each request that no route
answered. `stop(verify=False)` skips the check (a test that already failed).
As a process it checks nothing itself: its caller does, from the "route" of
each logged request.

A request no route matches gets 404 {"message": "no route"} and fails the test
as above; a test that wants that 404 scripts it with `not_found(method, path)`
(or a route with "status": 404). Every answer waits
`latency` seconds first (a stand-in for the network's round trip); an accepted
CONNECT waits `connect_latency` first (a stand-in for the TCP and TLS set-up).
"""

import argparse
import atexit
import base64
import gzip as gzip_module
import json
import os
import re
import select
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SERVICE_HOST = "dev.azure.com"
LEGACY_HOST = re.compile(r"^[a-z0-9]([a-z0-9-]*[a-z0-9])?\.visualstudio\.com$", re.IGNORECASE)
MAX_LINE = 65536 + 2

REASONS = {
    200: "OK", 201: "Created", 202: "Accepted", 203: "Non-Authoritative Information",
    204: "No Content", 301: "Moved Permanently", 302: "Found", 304: "Not Modified",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 407: "Proxy Authentication Required", 409: "Conflict",
    412: "Precondition Failed", 429: "Too Many Requests", 500: "Internal Server Error",
    502: "Bad Gateway", 503: "Service Unavailable",
}


# --------------------------------------------------------------------------
# Certificates


def make_certs(directory):
    """A test CA and a server certificate for the service hosts, made with the
    openssl command line in `directory` (reused when already there)."""
    os.makedirs(directory, exist_ok=True)
    paths = {name: os.path.join(directory, name)
             for name in ("ca.crt", "ca.key", "server.crt", "server.key")}
    if all(os.path.exists(p) for p in paths.values()):
        return paths

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt.tmp", "-days", "3",
            "-subj", "/CN=zelk test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key.tmp", "-out", "server.csr",
            "-subj", "/CN=" + SERVICE_HOST)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName=DNS:{SERVICE_HOST},DNS:*.visualstudio.com,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt.tmp", "-CAkey", "ca.key",
            "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
            "-extfile", "server.ext", "-out", "server.crt.tmp")
    os.replace(os.path.join(directory, "server.key.tmp"), paths["server.key"])
    os.replace(os.path.join(directory, "server.crt.tmp"), paths["server.crt"])
    os.replace(os.path.join(directory, "ca.crt.tmp"), paths["ca.crt"])
    return paths


_certs_lock = threading.Lock()
_certs_dir = None


def test_certs():
    """The certificates of this test run: made once per process in a temporary
    folder that is removed at exit."""
    global _certs_dir
    with _certs_lock:
        if _certs_dir is None:
            _certs_dir = tempfile.mkdtemp(prefix="zelk-fake-certs-")
            atexit.register(shutil.rmtree, _certs_dir, True)
        return make_certs(_certs_dir)


# --------------------------------------------------------------------------
# Routes


def _header_pairs(headers):
    if headers is None:
        return []
    if isinstance(headers, dict):
        return [[str(k), str(v)] for k, v in headers.items()]
    return [[str(k), str(v)] for k, v in headers]


class Route:
    def __init__(self, spec):
        self.method = spec.get("method", "GET").upper()
        self.path = spec.get("path")
        self.path_re = re.compile(spec["path_re"]) if spec.get("path_re") else None
        self.query = spec.get("query") or {}
        self.times = spec.get("times")
        self.status = int(spec.get("status", 200))
        self.headers = _header_pairs(spec.get("headers"))
        if "json" in spec:
            self.body = json.dumps(spec["json"]).encode()
            if not any(k.lower() == "content-type" for k, _ in self.headers):
                self.headers.append(["content-type", "application/json; charset=utf-8"])
        elif "body_b64" in spec:
            self.body = base64.b64decode(spec["body_b64"])
        else:
            body = spec.get("body", "")
            self.body = body if isinstance(body, bytes) else str(body).encode()
        self.gzip = bool(spec.get("gzip"))
        self.chunked = bool(spec.get("chunked"))
        self.delay = float(spec.get("delay", 0))
        self.body_delay = float(spec.get("body_delay", 0))
        self.truncate = bool(spec.get("truncate"))
        self.close = bool(spec.get("close"))
        self.drop = bool(spec.get("drop"))
        self.raw = base64.b64decode(spec["raw_b64"]) if "raw_b64" in spec else None
        self.gather = int(spec.get("gather", 0))
        self.optional = bool(spec.get("optional"))
        self._arrived = 0
        self._gathered = threading.Condition()

    def wait_for_company(self):
        """With `gather`, blocks until that many requests have arrived."""
        if not self.gather:
            return
        with self._gathered:
            self._arrived += 1
            self._gathered.notify_all()
            self._gathered.wait_for(lambda: self._arrived >= self.gather, timeout=10)

    def describe(self):
        """"METHOD path", with the query values the route asks for."""
        where = self.path_re.pattern if self.path_re is not None else (self.path or "(any path)")
        if self.query:
            where += "?" + urllib.parse.urlencode({k: str(v) for k, v in self.query.items()})
        return f"{self.method} {where}"

    def matches(self, method, path, query):
        if self.method != method:
            return False
        if self.path_re is not None:
            if not self.path_re.fullmatch(path):
                return False
        elif self.path is not None and self.path != path:
            return False
        return all(query.get(k) == str(v) for k, v in self.query.items())


NOT_FOUND_SPEC = {"status": 404, "json": {"message": "no route"}}
NOT_FOUND = Route(NOT_FOUND_SPEC)


def _accepts_gzip(headers_lower):
    for part in headers_lower.get("accept-encoding", "").split(","):
        token, _, params = part.strip().partition(";")
        if token.strip().lower() in ("gzip", "*"):
            return params.replace(" ", "") not in ("q=0", "q=0.0", "q=0.00", "q=0.000")
    return False


# --------------------------------------------------------------------------
# The service


class _Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False
    request_queue_size = 128


class FakeAdo:
    """The fake service. Routes and settings come from `config_path` (re-read
    before every request) when given, else from the methods below."""

    def __init__(self, latency=0.0, connect_latency=0.0, proxy_auth=None,
                 config_path=None, log_path=None, certs=None, port=0):
        self._lock = threading.Lock()
        self._config = {"routes": [], "latency": latency, "connect_latency": connect_latency,
                        "proxy_auth": proxy_auth}
        self._defaults = dict(self._config)
        self._config_path = config_path
        self._config_text = None
        self._routes = []
        self._uses = []
        self._unrouted = []  # "METHOD target" of each request no route answered
        self._log_path = log_path
        self._records = []
        self._next_conn = 0
        self.certs = certs or test_certs()
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(self.certs["server.crt"], self.certs["server.key"])
        self._server = _Server(("127.0.0.1", port), self._handler_class())
        self.port = self._server.server_address[1]
        self._tls_front = _Server(("127.0.0.1", 0), self._tls_front_class())
        self.tls_port = self._tls_front.server_address[1]
        self._thread = None
        self._tls_thread = None

    # -- life --------------------------------------------------------------

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        self._tls_thread = threading.Thread(target=self._tls_front.serve_forever,
                                            kwargs={"poll_interval": 0.05}, daemon=True)
        self._tls_thread.start()
        return self

    def stop(self, verify=True):
        """Stops serving; then, with `verify`, fails on routes never asked for."""
        for server in (self._server, self._tls_front):
            server.shutdown()
            server.server_close()
        if verify:
            self.verify()

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, *_):
        self.stop(verify=exc_type is None)

    # -- what tests use ----------------------------------------------------

    @property
    def proxy_url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def tls_proxy_url(self):
        """The same proxy reached over TLS: https://127.0.0.1:PORT."""
        return f"https://127.0.0.1:{self.tls_port}"

    @property
    def ca_file(self):
        return self.certs["ca.crt"]

    def env(self):
        """The variables that send the program to this fake."""
        return {"HTTPS_PROXY": self.proxy_url, "SSL_CERT_FILE": self.ca_file}

    def route(self, method, path=None, **spec):
        """Adds a route (see the module's description for the keys)."""
        spec = dict(spec, method=method)
        if path is not None:
            spec["path"] = path
        with self._lock:
            self._config["routes"].append(spec)
            self._routes.append(Route(spec))
            self._uses.append(0)

    def not_found(self, method, path=None, **spec):
        """Adds a route giving the 404 an unrouted request gets: for a test
        whose program must ask for something that is not there."""
        self.route(method, path, **dict(NOT_FOUND_SPEC, **spec))

    def configure(self, **settings):
        """Changes latency, connect_latency or proxy_auth."""
        with self._lock:
            self._config.update(settings)

    def reset(self):
        """Forgets the routes, the settings given since and the recorded
        requests; fails (after forgetting) if a route was never asked for or a
        request reached no route."""
        with self._lock:
            unused, unrouted = self._unused(), self._unrouted
            self._config = dict(self._defaults, routes=[])
            self._routes, self._uses, self._records, self._unrouted = [], [], [], []
        _fail_on_unscripted(unused, unrouted)

    def unused_routes(self):
        """"METHOD path" of each route, not optional, that has answered no request."""
        with self._lock:
            return self._unused()

    def unrouted_requests(self):
        """"METHOD target" of each request that no route answered."""
        with self._lock:
            return list(self._unrouted)

    def verify(self):
        """Raises AssertionError naming the routes never asked for and the
        requests no route answered."""
        with self._lock:
            unused, unrouted = self._unused(), list(self._unrouted)
        _fail_on_unscripted(unused, unrouted)

    def records(self):
        with self._lock:
            return list(self._records)

    def requests(self, path=None, method=None):
        """The recorded HTTP requests (not the CONNECTs), optionally only those
        for one path or method."""
        return [r for r in self.records() if r["kind"] == "request"
                and (path is None or r["path"] == path)
                and (method is None or r["method"] == method)]

    def connects(self):
        return [r for r in self.records() if r["kind"] == "connect"]

    # -- workings ----------------------------------------------------------

    def _settings(self):
        """The current routes, with their use counts, and settings."""
        with self._lock:
            if self._config_path is not None:
                try:
                    with open(self._config_path, encoding="utf-8") as f:
                        text = f.read()
                except FileNotFoundError:
                    text = "{}"
                if text != self._config_text:
                    try:
                        loaded = json.loads(text) if text.strip() else {}
                        routes = [Route(r) for r in loaded.get("routes", [])]
                    except (ValueError, KeyError, TypeError, re.error) as e:
                        print(f"fakeado: bad config: {e}", file=sys.stderr)
                    else:
                        self._config = dict(self._defaults, **loaded)
                        self._routes, self._uses = routes, [0] * len(routes)
                        self._config_text = text
            return dict(self._config)

    def _unused(self):
        return [route.describe() for route, uses in zip(self._routes, self._uses)
                if uses == 0 and not route.optional]

    def _pick(self, method, target, path, query):
        """The route that answers, and its index (None when no route does)."""
        with self._lock:
            for i, route in enumerate(self._routes):
                if route.times is not None and self._uses[i] >= route.times:
                    continue
                if route.matches(method, path, query):
                    self._uses[i] += 1
                    return route, i
            self._unrouted.append(f"{method} {target}")
        return NOT_FOUND, None

    def _new_conn(self):
        with self._lock:
            self._next_conn += 1
            return self._next_conn

    def _record(self, record):
        with self._lock:
            self._records.append(record)
            if self._log_path is not None:
                with open(self._log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(record) + "\n")

    def _handler_class(self):
        fake = self

        class Handler(socketserver.StreamRequestHandler):
            disable_nagle_algorithm = True
            rbufsize = 0  # nothing past the CONNECT head may be read before TLS starts

            def handle(self):
                try:
                    fake._serve_connection(self.connection, self.rfile)
                except (OSError, ssl.SSLError, ValueError):
                    pass

        return Handler

    def _tls_front_class(self):
        fake = self

        class Front(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    fake._relay_tls(self.request)
                except (OSError, ssl.SSLError, ValueError):
                    pass

        return Front

    def _relay_tls(self, sock):
        """Ends TLS from the client and passes the bytes on to the plain proxy, both ways."""
        tls = self._tls.wrap_socket(sock, server_side=True)
        with socket.create_connection(("127.0.0.1", self.port)) as inner:
            inner.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            peers = {tls: inner, inner: tls}
            while True:
                ready = [tls] if tls.pending() else select.select(list(peers), [], [])[0]
                for side in ready:
                    data = side.recv(65536)
                    if not data:
                        return
                    peers[side].sendall(data)

    def _serve_connection(self, sock, rfile):
        conn = self._new_conn()
        head = _read_head(rfile)
        if head is None:
            return
        method, target, headers = head
        settings = self._settings()
        record = {"kind": "connect", "conn": conn, "method": method, "target": target,
                  "headers": headers, "headers_lower": _lower(headers), "accepted": False}

        def refuse(status, extra=""):
            self._record(record)
            sock.sendall(f"HTTP/1.1 {status} {REASONS.get(status, 'Error')}\r\n{extra}"
                         "content-length: 0\r\nconnection: close\r\n\r\n".encode())

        if method != "CONNECT":
            return refuse(405)
        host, _, port = target.rpartition(":")
        auth = settings.get("proxy_auth")
        if auth:
            wanted = "Basic " + base64.b64encode(auth.encode()).decode()
            if record["headers_lower"].get("proxy-authorization") != wanted:
                return refuse(407, 'proxy-authenticate: Basic realm="fake"\r\n')
        if port != "443" or not (host.lower() == SERVICE_HOST or LEGACY_HOST.match(host)):
            return refuse(403)
        record["accepted"] = True
        self._record(record)
        if settings.get("connect_latency"):
            time.sleep(float(settings["connect_latency"]))
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        tls = self._tls.wrap_socket(sock, server_side=True)
        try:
            self._serve_http(tls, conn, target)
        finally:
            try:
                tls.close()
            except OSError:
                pass
            self._record({"kind": "closed", "conn": conn})

    def _serve_http(self, tls, conn, tunnel):
        rfile = tls.makefile("rb")
        while True:
            head = _read_head(rfile)
            if head is None:
                return
            method, target, headers = head
            lower = _lower(headers)
            if lower.get("expect", "").lower() == "100-continue":
                tls.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = _read_body(rfile, lower)
            split = urllib.parse.urlsplit(target)
            pairs = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
            query = dict(pairs)
            settings = self._settings()
            route, index = self._pick(method, target, split.path, query)
            self._record({
                "kind": "request", "conn": conn, "tunnel": tunnel, "method": method,
                "target": target, "path": split.path, "query": query,
                "query_pairs": [list(p) for p in pairs], "headers": headers,
                "headers_lower": lower, "body": body.decode("utf-8", "replace"),
                "body_b64": base64.b64encode(body).decode(), "route": index,
            })
            keep = self._answer(tls, route, lower, settings)
            if not keep or lower.get("connection", "").lower() == "close":
                return

    def _answer(self, tls, route, request_headers, settings):
        """Writes one answer; whether the connection stays open."""
        route.wait_for_company()
        wait = float(settings.get("latency") or 0) + route.delay
        if wait:
            time.sleep(wait)
        if route.raw is not None:
            tls.sendall(route.raw)
            return False
        headers = list(route.headers)
        body = route.body
        if route.gzip and _accepts_gzip(request_headers):
            body = gzip_module.compress(body)
            headers.append(["content-encoding", "gzip"])
        if route.chunked:
            headers.append(["transfer-encoding", "chunked"])
        else:
            headers.append(["content-length", str(len(body))])
        if route.close or route.truncate:
            headers.append(["connection", "close"])
        head = f"HTTP/1.1 {route.status} {REASONS.get(route.status, 'Status')}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"

        half = len(body) // 2
        parts = [body[:half], body[half:]] if body else []
        if route.chunked:
            parts = [b"%x\r\n%s\r\n" % (len(p), p) for p in parts if p] + [b"0\r\n\r\n"]
        if route.truncate:
            tls.sendall(head.encode() + (parts[0] if parts else b""))
            return False
        if route.body_delay and parts:
            tls.sendall(head.encode() + parts[0])
            time.sleep(route.body_delay)
            tls.sendall(b"".join(parts[1:]))
        else:
            tls.sendall(head.encode() + b"".join(parts))
        return not (route.close or route.drop)


def _fail_on_unscripted(unused, unrouted):
    troubles = []
    if unused:
        troubles.append("routes never asked for: " + "; ".join(unused))
    if unrouted:
        troubles.append("requests no route answered (each got a 404): " + "; ".join(unrouted))
    if troubles:
        raise AssertionError("\n".join(troubles))


def _lower(headers):
    lower = {}
    for name, value in headers:
        lower.setdefault(name.lower(), value)
    return lower


def _read_head(rfile):
    """Request line and headers; None at the end of the stream."""
    line = rfile.readline(MAX_LINE)
    while line in (b"\r\n", b"\n"):
        line = rfile.readline(MAX_LINE)
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3:
        raise ValueError("bad request line")
    headers = []
    while True:
        line = rfile.readline(MAX_LINE)
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers.append([name, value.strip()])
    return parts[0], parts[1], headers


def _read_body(rfile, lower):
    if "chunked" in lower.get("transfer-encoding", "").lower():
        body = b""
        while True:
            size = int(rfile.readline(MAX_LINE).split(b";")[0].strip(), 16)
            if size == 0:
                while rfile.readline(MAX_LINE) not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += rfile.read(size)
            rfile.readline(MAX_LINE)
    length = int(lower.get("content-length", "0") or 0)
    return rfile.read(length) if length else b""


# --------------------------------------------------------------------------
# As a process


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fake Azure DevOps service for tests.")
    parser.add_argument("--dir", required=True, help="folder for routes.json, requests.jsonl and certs")
    parser.add_argument("--cert-dir", help="folder holding (or to hold) the test CA; default DIR/certs")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--latency", type=float, default=0.0, help="seconds before every answer")
    parser.add_argument("--connect-latency", type=float, default=0.0,
                        help="seconds before accepting each tunnel")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input ends (the parent has gone)")
    args = parser.parse_args(argv)

    os.makedirs(args.dir, exist_ok=True)
    certs = make_certs(args.cert_dir or os.path.join(args.dir, "certs"))
    config = os.path.join(args.dir, "routes.json")
    log = os.path.join(args.dir, "requests.jsonl")
    fake = FakeAdo(latency=args.latency, connect_latency=args.connect_latency,
                   config_path=config, log_path=log, certs=certs, port=args.port).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(json.dumps({"port": fake.port, "proxy": fake.proxy_url, "tls_proxy": fake.tls_proxy_url, "ca": fake.ca_file,
                      "config": config, "log": log, "pid": os.getpid()}), flush=True)
    try:
        if args.exit_on_stdin_eof:
            while sys.stdin.buffer.read(4096):
                pass
        else:
            threading.Event().wait()
    except KeyboardInterrupt:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
