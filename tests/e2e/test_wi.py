"""Work item and branch link commands end to end: the built binary against the
fake Azure DevOps service, the fake Azure CLI and a real git clone."""

import json
import os
import subprocess
import unittest

from zelktest import ZELK_BIN, ServiceTestCase

BATCH = "/fabrikam/_apis/wit/workitemsbatch"
WIQL = "/fabrikam/_apis/wit/wiql"


def work_item(id, title, type="Task", state="Active", **fields):
    all_fields = {"System.Title": title, "System.WorkItemType": type, "System.State": state,
                  "System.TeamProject": "Fiber Project", **fields}
    return {"id": id, "rev": 3, "fields": all_fields,
            "url": f"https://dev.azure.com/fabrikam/_apis/wit/workItems/{id}"}


class WorkItemTestCase(ServiceTestCase):
    """The service test set-up (fake service, fake az, a clone of
    fabrikam/Fiber Project/web) with one commit on main."""

    def setUp(self):
        super().setUp()
        self.env["GIT_CONFIG_GLOBAL"] = os.devnull
        self.env.update({"GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.com",
                         "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.com"})
        self.git("commit", "-q", "--allow-empty", "-m", "first")

    def git(self, *args):
        done = subprocess.run(["git", *args], cwd=self.repo, env=self.env, check=True, capture_output=True)
        return done.stdout.decode()

    def config(self, key):
        done = subprocess.run(["git", "config", "--get", key], cwd=self.repo, env=self.env, capture_output=True)
        return done.stdout.decode().strip() if done.returncode == 0 else None

    def serve_items(self, *items):
        self.fake.route("POST", BATCH, json={"count": len(items), "value": list(items)})

    def run_json(self, *args, **kwargs):
        code, out, err = self.zelk(*args, "--json", cwd=self.repo, **kwargs)
        self.assertEqual((code, err), (0, ""))
        return json.loads(out)


class LinkTest(WorkItemTestCase):
    def test_link_list_unlink(self):
        self.serve_items(work_item(12, "Login fails", "Bug"), work_item(30, "Faster pages"))
        self.git("checkout", "-q", "-b", "feature/login")

        result = self.run_json("link", "#12", "30", "12")
        self.assertEqual(result, {"branch": "feature/login", "workItems": [
            {"id": 12, "title": "Login fails", "type": "Bug", "state": "Active"},
            {"id": 30, "title": "Faster pages", "type": "Task", "state": "Active"}]})
        self.assertEqual(self.config("branch.feature/login.zelk-workitems"), "12,30")
        [batch] = self.fake.requests(path=BATCH)
        self.assertEqual(json.loads(batch["body"])["ids"], [12, 30])

        code, out, err = self.zelk("link", "99", cwd=self.repo)
        self.assertEqual((code, out, err), (2, "", "Error: Not found: #99\n"))
        code, _, err = self.zelk("link", "5", "abc", cwd=self.repo)
        self.assertEqual((code, err), (1, "Error: Not work item ids: 5 abc\n"))

        code, out, _ = self.zelk("list", cwd=self.repo)
        self.assertEqual(code, 0)
        self.assertIn("│ feature/login │ #12       │ Login fails │ +1 │", out)
        listed = self.run_json("list")
        self.assertEqual([b["branch"] for b in listed["branches"]], ["feature/login"])
        self.assertIsNotNone(listed["branches"][0]["lastCommit"])

        code, out, _ = self.zelk("unlink", "12", cwd=self.repo)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Removed: #12\nBranch: feature/login\n"), out)
        self.assertEqual(self.config("branch.feature/login.zelk-workitems"), "30")
        removed = self.run_json("unlink", "--all")
        self.assertEqual(removed, {"branch": "feature/login", "workItems": [], "removed": [30]})
        self.assertIsNone(self.config("branch.feature/login.zelk-workitems"))

        code, _, err = self.zelk("unlink", "--all", cwd=self.repo)
        self.assertEqual((code, err), (2, 'Error: None of those are linked to "feature/login".\n  Linked: nothing\n'))


class LinkConcurrencyTest(WorkItemTestCase):
    """Links made at the same moment are all kept: by separate processes, and
    by requests that one `zelk rpc` server runs at once."""

    IDS = list(range(101, 109))

    def setUp(self):
        super().setUp()
        self.serve_items(*(work_item(i, f"Item {i}") for i in self.IDS))
        self.git("checkout", "-q", "-b", "feature/many")

    def stored(self):
        value = self.config("branch.feature/many.zelk-workitems") or ""
        return sorted(int(x) for x in value.split(",") if x)

    def test_processes(self):
        env = {**self.env}
        procs = [subprocess.Popen([ZELK_BIN, "link", str(i)], cwd=self.repo, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                 for i in self.IDS]
        results = [(p.wait(timeout=60), p.stderr.read().decode()) for p in procs]
        for p in procs:
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(results, [(0, "")] * len(self.IDS))
        self.assertEqual(self.stored(), self.IDS)

    def test_rpc_requests(self):
        server = subprocess.Popen([ZELK_BIN, "rpc"], cwd=self.repo, env=self.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines = "".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "link",
                                    "params": {"ids": [str(i)], "cwd": self.repo}}) + "\n" for i in self.IDS)
        out, err = server.communicate(lines.encode(), timeout=60)
        answers = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(sorted(a["id"] for a in answers), self.IDS, err.decode())
        for answer in answers:
            self.assertIn("result", answer, answer)
        self.assertEqual(self.stored(), self.IDS)


class SearchTest(WorkItemTestCase):
    def test_search_query_and_results(self):
        self.fake.route("POST", WIQL, json={"queryType": "flat", "workItems": [{"id": 8, "url": "x"}, {"id": 3}]})
        self.serve_items(work_item(3, "Login page", "User Story"), work_item(8, "Login fails", "Bug"))
        code, out, err = self.zelk("wi", "search", "login", "--assignee", "@Me", "--tag", "it's",
                                   "--jq", ".items[].id", cwd=self.repo)
        self.assertEqual((code, out, err), (0, "8\n3\n", ""))
        [wiql] = self.fake.requests(path=WIQL)
        self.assertEqual(wiql["query"], {"$top": "1000", "api-version": "7.1"})
        self.assertEqual(json.loads(wiql["body"]), {"query":
            "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = 'Fiber Project' AND "
            "[System.Title] CONTAINS 'login' AND [System.Tags] CONTAINS 'it''s' AND [System.AssignedTo] = @Me "
            "ORDER BY [System.ChangedDate] DESC"})


class CreateTest(WorkItemTestCase):
    def test_bug_from_stdin(self):
        path = "/fabrikam/Fiber%20Project/_apis/wit/workitems/$Bug"
        self.fake.route("POST", path, json=work_item(501, "Crash on save", "Bug", "New", **{
            "System.AreaPath": "Fiber Project\\App", "System.IterationPath": "Fiber Project\\Sprint 4"}))
        code, out, err = self.zelk("bug", "-", "--area", "Fiber Project\\App", "--iteration",
                                   "Fiber Project\\Sprint 4", "--body", "It <crashes>", cwd=self.repo,
                                   stdin="Crash on save\r\n\n")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "Created Bug #501 Crash on save\n"
                              "  https://dev.azure.com/fabrikam/Fiber%20Project/_workitems/edit/501\n"
                              "  Fiber Project\\App · Fiber Project\\Sprint 4\n")
        [create] = self.fake.requests(path=path)
        self.assertEqual(create["headers_lower"]["content-type"], "application/json-patch+json")
        self.assertEqual(json.loads(create["body"]), [
            {"op": "add", "path": "/fields/System.Title", "value": "Crash on save"},
            {"op": "add", "path": "/fields/System.AreaPath", "value": "Fiber Project\\App"},
            {"op": "add", "path": "/fields/System.IterationPath", "value": "Fiber Project\\Sprint 4"},
            {"op": "add", "path": "/fields/Microsoft.VSTS.TCM.ReproSteps", "value": "It &lt;crashes&gt;"}])

    def test_a_browser_that_cannot_open_gets_the_error_alone(self):
        bindir = os.path.join(self.tmp, "opener")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\necho 'no display' >&2\nexit 3\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        self.fake.route("POST", "/fabrikam/Fiber%20Project/_apis/wit/workitems/$Bug",
                        json=work_item(501, "Crash", "Bug", "New"))
        self.serve_items(work_item(42, "Checkout is slow"))
        self.fake.route("POST", WIQL, json={"workItems": []})
        url = "https://dev.azure.com/fabrikam/Fiber%20Project/_workitems/edit/"
        cases = [
            (["bug", "Crash", "--area", "A", "--iteration", "I", "--web"],
             "Error: Could not open the browser: no display\n  Created Bug #501 anyway: " + url + "501\n"),
            (["wi", "view", "42", "--web"], "Error: Could not open the browser: no display\n"),
        ]
        for args, err_text in cases:
            with self.subTest(args=args):
                code, out, err = self.zelk(*args, cwd=self.repo, env={"PATH": bindir + ":" + self.env["PATH"]})
                self.assertEqual((code, out, err), (4, "", err_text))

    def test_several_teams_without_a_terminal(self):
        self.fake.route("GET", "/fabrikam/_apis/projects/Fiber%20Project/teams",
                        json={"count": 2, "value": [{"name": "Web"}, {"name": "Mobile"}]})
        code, out, err = self.zelk("wi", "create", "Title", cwd=self.repo)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, 'Error: Which team in "Fiber Project"?\n  Pass --team <name>.\n'
                              "  Available: Web, Mobile\n  (No terminal, so zelk cannot ask.)\n")
        self.assertIsNone(self.config("zelk.team"))


class ViewTest(WorkItemTestCase):
    def test_view_falls_back_to_a_pull_request(self):
        self.serve_items()
        self.fake.route("GET", "/fabrikam/_apis/git/pullrequests/42", json={
            "pullRequestId": 42, "title": "Faster checkout", "status": "active", "isDraft": False,
            "createdBy": {"displayName": "Ada"}, "sourceRefName": "refs/heads/speed",
            "targetRefName": "refs/heads/main",
            "repository": {"name": "web", "project": {"name": "Fiber Project"}}})
        api = "/fabrikam/Fiber%20Project/_apis/git/repositories/web/pullRequests/42/"
        self.fake.route("GET", api + "threads", json={"count": 0, "value": []})
        self.fake.route("GET", api + "workitems", json={"count": 0, "value": []})

        result = self.run_json("view", "42")
        self.assertEqual(list(result)[:3], ["kind", "id", "title"])
        self.assertEqual((result["kind"], result["id"]), ("pull-request", 42))

        self.fake.not_found("GET", "/fabrikam/_apis/git/pullrequests/43")
        code, out, err = self.zelk("view", "43", cwd=self.repo)
        self.assertEqual((code, out, err), (2, "", "Error: 43 is neither a work item nor a pull request.\n"))
        code, _, err = self.zelk("wi", "view", "abc", cwd=self.repo)
        self.assertEqual((code, err), (1, 'Error: "abc" isn\'t a work item id or link.\n'))

    def test_wi_view_with_children(self):
        parent = work_item(7, "Shop speed", "Epic")
        item = work_item(42, "Checkout is slow", "User Story", **{"System.Parent": 7})
        self.serve_items(item, parent, work_item(50, "Cache prices"))
        self.fake.route("POST", WIQL, json={"workItems": [{"id": 50}]})
        result = self.run_json("wi", "view", "42")
        self.assertEqual(result["parent"], {"id": 7, "title": "Shop speed", "type": "Epic", "state": "Active"})
        self.assertEqual([c["id"] for c in result["children"]], [50])
        [wiql] = self.fake.requests(path=WIQL)
        self.assertEqual(json.loads(wiql["body"]),
                         {"query": "SELECT [System.Id] FROM WorkItems WHERE [System.Parent] = 42"})


if __name__ == "__main__":
    unittest.main()
