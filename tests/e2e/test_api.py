"""`api` and `auth status` end to end: the built binary against the fake
Azure DevOps service, the fake Azure CLI and a real git clone."""

import base64
import json
import os
import signal
import subprocess
import time
import unittest

from zelktest import ZELK_BIN, ServiceTestCase, alive, wait_gone


class ApiTest(ServiceTestCase):
    def test_three_url_forms(self):
        self.fake.route("GET", "/fabrikam/Fiber%20Project/_apis/projects", json={"count": 1, "value": [{"id": "p"}]})
        self.fake.route("GET", "/fabrikam/_apis/connectionData", json={"authenticatedUser": {"id": "u"}})
        self.fake.route("GET", "/fabrikam/_apis/raw", body="plain words  \n",
                        headers={"content-type": "text/plain"})

        code, out, err = self.zelk("api", "_apis/projects", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, json.dumps({"count": 1, "value": [{"id": "p"}]}, indent=2) + "\n")

        code, out, _ = self.zelk("api", "/_apis/connectionData", "--jq", ".authenticatedUser.id", cwd=self.repo)
        self.assertEqual((code, out), (0, "u\n"))

        code, out, _ = self.zelk("api", "https://dev.azure.com/fabrikam/_apis/raw", "--json")
        self.assertEqual((code, out), (0, json.dumps("plain words  \n") + "\n"))
        code, out, _ = self.zelk("api", "https://dev.azure.com/fabrikam/_apis/raw")
        self.assertEqual(out, "plain words\n")

        first, second, third, _ = self.requests()
        self.assertEqual(first["query"], {"api-version": "7.1"})
        self.assertEqual(second["path"], "/fabrikam/_apis/connectionData")
        self.assertEqual(second["query"], {"api-version": "7.1"})
        self.assertEqual(third["query"], {})
        headers = first["headers_lower"]
        self.assertTrue(headers["authorization"].startswith("Bearer "))
        self.assertEqual(headers["user-agent"], "zelk/0.3.0")
        self.assertEqual(headers["accept"], "application/json")
        self.assertEqual(headers["x-tfs-fedauthredirect"], "Suppress")
        self.assertNotIn("content-type", headers)
        self.assertEqual(first["method"], "GET")

    def test_existing_api_version_is_kept(self):
        self.fake.route("GET", "/fabrikam/_apis/connectionData", json={})
        self.zelk("api", "/_apis/connectionData?api-version=7.1-preview", "--org", "fabrikam")
        [request] = self.requests()
        self.assertEqual(request["target"], "/fabrikam/_apis/connectionData?api-version=7.1-preview")

    def test_bodies(self):
        self.fake.route("POST", "/fabrikam/Fiber%20Project/_apis/wit/wiql", json={"workItems": []})
        self.fake.route("PATCH", "/fabrikam/Fiber%20Project/_apis/thing", status=204, body="")
        with open(os.path.join(self.repo, "query.json"), "w") as f:
            f.write('{"query": "SELECT [System.Id] FROM WorkItems"}')

        code, _, err = self.zelk("api", "-X", "post", "_apis/wit/wiql", "--body", "-", cwd=self.repo,
                                 stdin='{"query": "from stdin"}\n')
        self.assertEqual((code, err), (0, ""))
        code, _, _ = self.zelk("api", "_apis/wit/wiql", "-X", "POST", "-f", "@query.json", cwd=self.repo)
        self.assertEqual(code, 0)
        code, out, _ = self.zelk("api", "_apis/thing", "-X", "Patch", "--body", "[]",
                                 "--content-type", "application/json-patch+json", cwd=self.repo)
        self.assertEqual((code, out), (0, "null\n"))

        from_stdin, from_file, patch = self.requests()
        self.assertEqual(from_stdin["body"], '{"query": "from stdin"}')
        self.assertEqual(from_stdin["headers_lower"]["content-type"], "application/json")
        self.assertEqual(from_file["body"], '{"query": "SELECT [System.Id] FROM WorkItems"}')
        self.assertEqual(patch["headers_lower"]["content-type"], "application/json-patch+json")

        code, _, err = self.zelk("api", "_apis/x", "-X", "POST", "--body", "@missing.json", cwd=self.repo)
        self.assertEqual(code, 1)
        self.assertEqual(err, "Error: Could not read missing.json: No such file or directory\n")

    def test_body_file_is_read_bounded(self):
        """A body file is any file but a folder, of at most 100 MiB, opened once:
        a device without end is cut off at the limit, a named pipe that no
        process opens to write fails after 5 seconds, and nothing is sent."""
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        big = os.path.join(self.tmp, "big.json")
        with open(big, "wb") as f:
            f.truncate((100 << 20) + 1)
        os.mkdir(os.path.join(self.tmp, "folder"))
        cases = [
            ("/dev/zero", "Could not read /dev/zero: it is larger than the limit of 100 MiB"),
            (fifo, f"Could not read {fifo}: no process writes to it"),
            ("folder", "Could not read folder: Is a directory"),
            (big, f"Could not read {big}: it is larger than the limit of 100 MiB"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                start = time.monotonic()
                code, _, err = self.zelk("api", "/_apis/x", "--org", "fabrikam", "-X", "POST", "-f", "@" + path,
                                         timeout=15)
                took = time.monotonic() - start
                self.assertEqual((code, err), (1, f"Error: {message}\n"))
                if path == fifo:
                    self.assertTrue(5 <= took < 9, took)
        self.assertEqual(len(self.requests()), 0)

    def test_a_pipe_is_read_as_a_body(self):
        self.fake.route("POST", "/fabrikam/_apis/x", json={})
        zelk = f"'{ZELK_BIN}' api /_apis/x --org fabrikam -X POST"
        for script, body in ((zelk + """ -f @<(printf '{"a":1}')""", '{"a":1}'),
                             ("""printf '{"b":2}' | """ + zelk + " -f @/dev/stdin", '{"b":2}'),
                             ("printf '' | " + zelk + " -f @/dev/stdin", "")):
            with self.subTest(script=script):
                done = subprocess.run(["bash", "-c", script], env=self.env, cwd=self.tmp, capture_output=True,
                                       timeout=10)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(self.requests()[-1]["body"], body)

        # A named pipe whose writer comes a moment after zelk started: zelk waits for it.
        late = os.path.join(self.tmp, "late")
        os.mkfifo(late)
        proc = subprocess.Popen([ZELK_BIN, "api", "/_apis/x", "--org", "fabrikam", "-X", "POST", "-f", "@" + late],
                                env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(0.3)
        subprocess.run(["sh", "-c", 'printf %s "$2" > "$1"', "sh", late, '{"late":1}'], timeout=10, check=True)
        out, err = proc.communicate(timeout=10)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(self.requests()[-1]["body"], '{"late":1}')

        # A named pipe whose writer sends only after zelk has opened it: zelk waits for the end.
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        keep = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, keep)
        writer = os.open(fifo, os.O_WRONLY)
        proc = subprocess.Popen([ZELK_BIN, "api", "/_apis/x", "--org", "fabrikam", "-X", "POST", "-f", "@" + fifo],
                                env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(0.3)
        os.write(writer, b'{"c":')
        time.sleep(0.1)
        os.write(writer, b'3}')
        os.close(writer)
        out, err = proc.communicate(timeout=10)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(self.requests()[-1]["body"], '{"c":3}')
        self.assertEqual(len(self.requests()), 5)

    def test_refusals_before_any_request(self):
        code, _, err = self.zelk("api", "https://example.com/_apis/x")
        self.assertNotEqual(code, 0)
        self.assertTrue(err.startswith("Error: "), err)
        code, _, err = self.zelk("api", "-X", "HEAD", "_apis/x", cwd=self.repo)
        self.assertEqual((code, err), (1, "Error: Unknown method HEAD.\n"))
        code, _, err = self.zelk("api", "/_apis/connectionData")
        self.assertEqual(code, 1)
        self.assertIn("Could not tell which Azure DevOps organization this is about.", err)
        self.assertEqual(self.az.calls(), [])
        self.assertEqual(self.requests(), [])

    def test_organization_that_is_not_one_path_segment_sends_nothing(self):
        """An organization of dots, slashes, a query or escapes would move the
        requests to another address: refused, from the option, the environment
        and a server request alike."""
        def refusal(org):
            return f'"https://dev.azure.com/{org}" isn\'t an organization URL.'

        for org in ("..", ".", "a/b", "a?b", "a#b", "%2e", "a%2Fb"):
            with self.subTest(org=org):
                code, out, err = self.zelk("api", "/_apis/projects", "--org", org)
                self.assertEqual((code, out, err), (1, "", f"Error: {refusal(org)}\n"))
        code, _, err = self.zelk("api", "/_apis/projects", env={"ZELK_ORG": ".."})
        self.assertEqual((code, err), (1, f"Error: {refusal('..')}\n"))
        code, _, err = self.zelk("wi", "view", "1", "--project", "P", env={"ZELK_ORG": ".."})
        self.assertEqual((code, err), (1, f"Error: {refusal('..')}\n"))
        request = {"jsonrpc": "2.0", "id": 1, "method": "api", "params": {"path": "/_apis/projects", "org": ".."}}
        code, out, _ = self.zelk("rpc", stdin=json.dumps(request) + "\n")
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(out)["error"]["message"], refusal(".."))
        self.assertEqual(self.requests(), [])
        self.assertEqual(self.az.calls(), [])

    def test_typed_paths_resolve_as_addresses_do(self):
        """A segment of dots in a typed path is a step, written or
        percent-encoded: the command line, the rpc method and the MCP tool all
        reach the address that the full URL names."""
        self.fake.route("GET", "/fabrikam/projects", json={"count": 0})
        typed = ("/_apis/%2E%2E/projects", "/_apis/%2e%2e/projects", "/_apis/../projects")
        for path in typed + ("https://dev.azure.com/fabrikam/_apis/%2E%2E/projects",):
            with self.subTest(path=path):
                code, out, err = self.zelk("api", path, "--org", "fabrikam", "--jq", ".count")
                self.assertEqual((code, out, err), (0, "0\n", ""))
        answers = self.serve("rpc", [{"jsonrpc": "2.0", "id": 1, "method": "api",
                                      "params": {"path": typed[0], "org": "fabrikam"}}], cwd=self.tmp)
        self.assertEqual(answers[1]["result"], {"count": 0})
        answers = self.serve("mcp", [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "t", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "azure_devops_api", "arguments": {"path": typed[1], "org": "fabrikam"}}}],
            cwd=self.tmp)
        self.assertEqual(answers[2]["result"]["content"][0]["text"], '{"count":0}')
        self.assertEqual([r["path"] for r in self.requests()], ["/fabrikam/projects"] * 6)

    def test_names_of_dots_are_refused_by_name_before_any_request(self):
        """A project or repository named "." or ".." would be a step out of
        the address it is written into: refused, naming what was given, from
        an option, the environment and the remote alike."""
        git_env = {**self.env, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_AUTHOR_NAME": "T",
                   "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "T",
                   "GIT_COMMITTER_EMAIL": "t@example.com"}
        subprocess.run(["git", "commit", "-q", "--allow-empty", "-m", "x"], cwd=self.repo, env=git_env, check=True)

        def refusal(what, name):
            return f'Error: The {what} "{name}" can\'t be written into an address.\n'

        cases = [
            (["api", "_apis/projects", "--project", ".."], {}, refusal("project", "..")),
            (["api", "_apis/projects", "--project", "."], {}, refusal("project", ".")),
            (["pipeline", "list", "--project", ".."], {}, refusal("project", "..")),
            (["pr", "list", "--project", "."], {}, refusal("project", ".")),
            (["api", "_apis/projects"], {"ZELK_PROJECT": ".."}, refusal("project", "..")),
            (["pr", "view", "--repo", ".."], {}, refusal("repository", "..")),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                code, out, err = self.zelk(*args, env=env, cwd=self.repo)
                self.assertEqual((code, out, err), (1, "", message))
        # A remote's repository "...git" is named "..".
        subprocess.run(["git", "remote", "set-url", "origin",
                        "https://dev.azure.com/fabrikam/Fiber%20Project/_git/...git"],
                       cwd=self.repo, env=git_env, check=True)
        code, out, err = self.zelk("pr", "view", cwd=self.repo)
        self.assertEqual((code, out, err), (1, "", refusal("repository", "..")))
        self.assertEqual(self.requests(), [])

    def test_not_found_and_error_statuses(self):
        self.fake.route("GET", "/fabrikam/_apis/gone", status=404, json={"message": "No such thing."})
        code, out, err = self.zelk("api", "/_apis/gone", "--org", "fabrikam")
        self.assertEqual((code, out), (2, ""))
        self.assertIn("No such thing.", err)

    def test_outside_bytes_pass_to_a_file_and_are_made_safe_on_a_terminal(self):
        # Window title, clipboard, hyperlink, clear screen, C1 CSI, bare CR, CRLF, NUL, bidi override.
        hostile = ("log \x1b]0;title\x07 \x1b]52;c;cHduZWQ=\x07 \x1b]8;;https://x\x07link\x1b]8;;\x07"
                   " \x1b[2J \u009b2J bare\rCR crlf\r\n nul\x00 \u202eexe\n").encode()
        deep = b"[" * 200 + b"]" * 200
        self.fake.route("GET", "/fabrikam/_apis/log", body_b64=base64.b64encode(hostile).decode(),
                        headers={"content-type": "text/plain"})
        self.fake.route("GET", "/fabrikam/_apis/deep", body_b64=base64.b64encode(deep).decode())
        self.fake.route("GET", "/fabrikam/_apis/json", json={"s": "a\x7fb\u0085c\u202ed\u2028"})
        org = ["--org", "fabrikam"]

        # To a file or a pipe the answer is written as it came.
        done = subprocess.run([ZELK_BIN, "api", "/_apis/log", *org], env=self.env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual((done.returncode, done.stdout), (0, hostile))
        code, out, _ = self.zelk("api", "/_apis/json", *org)
        self.assertEqual((code, json.loads(out)), (0, {"s": "a\x7fb\u0085c\u202ed\u2028"}))
        self.assertIn("\u202e", out)

        # On a terminal it takes the safe form of all human output; --json stays as it is.
        cases = [
            ("/_apis/log", [], "log \\u001b]0;title\\u0007 \\u001b]52;c;cHduZWQ=\\u0007 \\u001b]8;;https://x\\u0007link"
             "\\u001b]8;;\\u0007 \\u001b[2J \\u009b2J bare\\rCR crlf\r\n nul\\u0000 \\u202eexe\n"),
            ("/_apis/deep", [], deep.decode() + "\n"),
            ("/_apis/json", [], '{\n  "s": "a\\u007fb\\u0085c\\u202ed\\u2028"\n}\n'),
        ]
        for path, extra, shown in cases:
            with self.subTest(path=path):
                code, out, err = self.zelk_on_terminal("api", path, *org, *extra)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.decode(), shown)
        code, out, _ = self.zelk_on_terminal("api", "/_apis/log", *org, "--json")
        self.assertEqual(json.loads(out), hostile.decode())


class RemovedFolderTest(ServiceTestCase):
    def zelk_in_removed_folder(self, *args, stdin=b""):
        """Runs zelk from a folder removed before it starts; returns (exit code, stdout, stderr)."""
        gone = os.path.join(self.tmp, "gone")
        os.makedirs(gone)
        done = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" && shift && exec "$@"', "sh", gone,
                               ZELK_BIN, *args], env=self.env, input=stdin, capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_options_serve_where_git_cannot_look(self):
        """git cannot run in a removed folder: that means outside any clone, and
        the options are used. Only a command that lacks them says the folder is gone."""
        self.fake.route("GET", "/acme/_apis/projects", json={"count": 1, "value": [{"name": "Fabrikam"}]})
        item = {"id": 42, "rev": 1, "fields": {"System.Title": "Checkout is slow", "System.WorkItemType": "Bug",
                                                "System.State": "Active", "System.TeamProject": "Fabrikam"}}
        self.fake.route("POST", "/acme/_apis/wit/workitemsbatch", json={"count": 1, "value": [item]})
        self.fake.route("POST", "/acme/_apis/wit/wiql", json={"workItems": []})
        self.fake.route("GET", "/acme/_apis/connectionData", json={"authenticatedUser": {"id": "u"}})

        code, out, err = self.zelk_in_removed_folder("api", "/_apis/projects", "--org", "acme", "--jq",
                                                     ".value[0].name")
        self.assertEqual((code, out, err), (0, "Fabrikam\n", ""))
        code, out, err = self.zelk_in_removed_folder("wi", "view", "42", "--org", "acme", "--project", "Fabrikam",
                                                     "--json")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out)["title"], "Checkout is slow")
        request = {"jsonrpc": "2.0", "id": 1, "method": "api",
                   "params": {"path": "/_apis/connectionData", "org": "acme"}}
        code, out, err = self.zelk_in_removed_folder("rpc", stdin=(json.dumps(request) + "\n").encode())
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out)["result"], {"authenticatedUser": {"id": "u"}})

        gone = "Error: The current folder no longer exists.\n  Change to a folder that exists.\n"
        for args, hint in ((["api", "/_apis/projects"], "or pass --org (or set ZELK_ORG)."),
                           (["wi", "view", "42", "--org", "acme"], "or pass --org and --project (or set ZELK_ORG "
                                                                   "and ZELK_PROJECT).")):
            with self.subTest(args=args):
                code, out, err = self.zelk_in_removed_folder(*args)
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, gone + "  Run it inside a repo cloned from Azure Repos, " + hint + "\n")
        self.assertEqual(len(self.requests()), 4)

    def test_commands_that_need_the_clone_name_the_removed_folder(self):
        """The branch, the links and the repo's top come only from the clone: with
        organization and project given, the folder is still named, and nothing is sent."""
        where = ["--org", "acme", "--project", "Fabrikam"]
        gone = "Error: The current folder no longer exists.\n  Change to a folder that exists.\n"
        for args, hints in ((["list", *where], ""),
                            (["link", "5", *where], ""),
                            (["unlink", "5", *where], ""),
                            (["status", *where], "  Run it inside a repo cloned from Azure Repos, or pass --repo.\n"),
                            (["pr", "create", *where, "--repo", "web"], ""),
                            (["summarize", *where], ""),
                            (["pipeline", "list", *where], ""),
                            (["instructions", "--in-repo"], "")):
            with self.subTest(args=args):
                self.assertEqual(self.zelk_in_removed_folder(*args), (1, "", gone + hints))
        lines = [{"jsonrpc": "2.0", "id": 1, "method": "link", "params": {"ids": ["5"], "org": "acme",
                                                                          "project": "Fabrikam"}},
                 {"jsonrpc": "2.0", "id": 2, "method": "list", "params": {"org": "acme", "project": "Fabrikam"}}]
        code, out, err = self.zelk_in_removed_folder(
            "rpc", stdin="".join(json.dumps(line) + "\n" for line in lines).encode())
        self.assertEqual((code, err), (0, ""))
        answers = sorted((json.loads(line) for line in out.splitlines()), key=lambda answer: answer["id"])
        self.assertEqual([(a["error"]["message"], a["error"]["data"]["kind"]) for a in answers],
                         [("The current folder no longer exists.", "user")] * 2)
        self.assertEqual(self.requests(), [])


class RemovedFolderThroughDaemonTest(RemovedFolderTest):
    use_daemon = True


class AuthStatusTest(ServiceTestCase):
    def test_signed_in_outside_a_repo(self):
        code, out, err = self.zelk("auth", "status")
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "Signed in as ada@example.com (tenant tenant-1)")
        self.assertTrue(lines[1].startswith("  Token from az, held by this command until "), lines[1])
        self.assertEqual(len(lines), 2)
        code, out, _ = self.zelk("auth", "status", "--json")
        result = json.loads(out)
        self.assertEqual(list(result), ["signedIn", "account", "tenant", "expiresAt", "error", "via", "org"])
        self.assertEqual((result["via"], result["org"]), ("in-process", None))

    def test_signed_in_and_the_organization_answers(self):
        self.fake.route("GET", "/fabrikam/_apis/connectionData",
                        json={"authenticatedUser": {"providerDisplayName": "Ada Lovelace"}})
        code, out, _ = self.zelk("auth", "status", cwd=self.repo)
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines()[2], "  https://dev.azure.com/fabrikam: ok as Ada Lovelace")
        [request] = self.requests()
        self.assertEqual(request["query"], {"api-version": "7.1-preview"})

    def test_organization_refuses_the_sign_in(self):
        self.fake.route("GET", "/fabrikam/_apis/connectionData", status=401, body="")
        code, out, _ = self.zelk("auth", "status", "--json", cwd=self.repo)
        self.assertEqual(code, 3)
        org = json.loads(out)["org"]
        self.assertEqual((org["url"], org["ok"]), ("https://dev.azure.com/fabrikam", False))
        code, out, _ = self.zelk("auth", "status", cwd=self.repo)
        self.assertIn("  https://dev.azure.com/fabrikam: failed — ", out)

    def test_signed_out(self):
        self.az.configure(signed_in=[])
        code, out, err = self.zelk("auth", "status", cwd=self.repo)
        self.assertEqual((code, err), (3, ""))
        self.assertTrue(out.startswith("Not signed in. "), out)
        self.assertTrue(out.endswith("\n  Run: az login — or any zelk command, which runs it for you.\n"), out)
        self.assertEqual(self.requests(), [])


def children(pid):
    """Pids of the processes whose parent is this one."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[-1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


class JqWorkerTest(ServiceTestCase):
    def test_worker_ends_with_the_process(self):
        """A filter that never ends does not outlive zelk when zelk alone is
        ended by pid, as a script's time-out does."""
        self.fake.route("GET", "/fabrikam/_apis/fine", json={"a": 1})
        for attempt, sig in enumerate((signal.SIGTERM, signal.SIGKILL), start=1):
            with self.subTest(signal=sig.name):
                proc = subprocess.Popen([ZELK_BIN, "api", "/_apis/fine", "--org", "fabrikam",
                                         "--jq", "last(range(1e18))"], env=self.env, cwd=self.repo,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                self.addCleanup(proc.wait)
                # Once the answer is in, the filter's process is its only child.
                deadline = time.monotonic() + 10
                while len(self.requests()) < attempt and time.monotonic() < deadline:
                    time.sleep(0.02)
                workers = []
                while not workers and time.monotonic() < deadline:
                    workers = children(proc.pid)
                    time.sleep(0.02)
                self.assertTrue(workers, "no filter process started")
                for worker in workers:
                    self.addCleanup(lambda w=worker: alive(w) and os.kill(w, signal.SIGKILL))
                proc.send_signal(sig)
                proc.wait(timeout=10)
                for worker in workers:
                    self.assertTrue(wait_gone(worker), f"the filter process {worker} outlived zelk")


if __name__ == "__main__":
    unittest.main()
