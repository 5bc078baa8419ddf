"""`status` end to end: the built binary against the fake Azure DevOps service,
the fake Azure CLI and a real git clone on branch feature/x."""

import json
import subprocess
import unittest

from zelktest import ServiceTestCase

PROJECT = "/fabrikam/Fiber%20Project"
REPO_API = PROJECT + "/_apis/git/repositories/web"
PR_URL = "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web/pullrequest/17"


def build(build_id, result, branch):
    return {"id": build_id, "status": "completed", "result": result, "definition": {"name": "CI"},
            "sourceBranch": branch, "queueTime": "2026-12-01T10:00:00.25Z", "repository": {"name": "web"}}


def work_item(item_id, title):
    return {"id": item_id, "fields": {"System.Title": title, "System.WorkItemType": "Task",
                                      "System.State": "Active"}}


class StatusTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.git_env = {**self.env, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_AUTHOR_NAME": "T",
                        "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "T",
                        "GIT_COMMITTER_EMAIL": "t@example.com"}
        for args in (["commit", "-q", "--allow-empty", "-m", "first"], ["checkout", "-q", "-b", "feature/x"],
                     ["config", "branch.feature/x.zelk-workitems", "12,7"]):
            subprocess.run(["git", *args], cwd=self.repo, env=self.git_env, check=True)

    def runs(self, branch, *builds):
        self.fake.route("GET", PROJECT + "/_apis/build/builds", query={"branchName": branch},
                        json={"count": len(builds), "value": list(builds)})

    def test_branch_without_pull_request(self):
        self.fake.route("GET", REPO_API + "/pullrequests", json={"count": 0, "value": []})
        self.runs("refs/heads/feature/x", build(31, "succeeded", "refs/heads/feature/x"))
        self.fake.route("POST", "/fabrikam/_apis/wit/workitemsbatch",
                        json={"count": 1, "value": [work_item(12, "Login")]})
        code, out, err = self.zelk("status", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[:5], ["Branch: feature/x", "", "No active pull request.", "", "Work Items"])
        self.assertIn("│ #12 │ Task │ Login │ Active │", lines)
        self.assertIn("│ #7  │ ?    │ ?     │ ?      │", lines)
        self.assertNotIn("Threads", out)

        code, out, _ = self.zelk("status", "--json", cwd=self.repo)
        result = json.loads(out)
        self.assertEqual(list(result), ["branch", "pr", "workItems", "runs", "threads"])
        self.assertEqual((result["pr"], result["threads"]), (None, []))
        self.assertEqual([r["id"] for r in result["runs"]], [31])
        self.assertEqual(result["runs"][0]["queuedAt"], "2026-12-01T10:00:00Z")
        batch = self.fake.requests(path="/fabrikam/_apis/wit/workitemsbatch")[0]
        self.assertEqual(json.loads(batch["body"])["ids"], [12, 7])

        code, out, err = self.zelk("status", "--web", cwd=self.repo)
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, 'Error: No active pull request for branch "feature/x".\n')

    def test_branch_with_pull_request(self):
        self.fake.route("GET", REPO_API + "/pullrequests", json={"count": 1, "value": [{
            "pullRequestId": 17, "title": "Faster start", "status": "active", "isDraft": False,
            "createdBy": {"displayName": "Ada"}, "sourceRefName": "refs/heads/feature/x",
            "targetRefName": "refs/heads/main", "repository": {"name": "web", "project": {"name": "Fiber Project"}}}]})
        self.runs("refs/heads/feature/x", build(31, "succeeded", "refs/heads/feature/x"))
        self.runs("refs/pull/17/merge", build(30, "failed", "refs/pull/17/merge"))
        self.fake.route("GET", REPO_API + "/pullRequests/17/workitems", json={"value": [{"id": "5"}]})
        self.fake.route("GET", REPO_API + "/pullRequests/17/threads", json={"value": [
            {"id": 3, "status": "active", "comments": [
                {"id": 1, "author": {"displayName": "Bo"}, "content": "Why?", "commentType": "text"}]}]})
        self.fake.route("POST", "/fabrikam/_apis/wit/workitemsbatch",
                        json={"count": 1, "value": [work_item(5, "Start fast")]})
        code, out, err = self.zelk("status", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[2:6], ["Pull Request", "  #17 Faster start", "  active · Ada · into main",
                                      "  " + PR_URL])
        self.assertIn("│ #5 │ Task │ Start fast │ Active │", lines)
        self.assertEqual(lines[-4:], ["Threads (1 open, 0 resolved)", "", "#3  open  (general)  Bo", "  Why?"])
        code, out, _ = self.zelk("status", "--jq", "[.pr.id, [.runs[].id], [.workItems[].id], .threads[0].id]",
                                 cwd=self.repo)
        self.assertEqual(json.loads(out), [17, [30, 31], [5], 3])
        # The branch's own links are not fetched once there is a pull request.
        for request in self.fake.requests(path="/fabrikam/_apis/wit/workitemsbatch"):
            self.assertEqual(json.loads(request["body"])["ids"], [5])

    def test_detached_head(self):
        subprocess.run(["git", "checkout", "-q", "--detach"], cwd=self.repo, env=self.git_env, check=True)
        code, out, err = self.zelk("status", cwd=self.repo)
        self.assertEqual((code, out, err), (1, "", "Error: Not on a branch (detached HEAD?).\n"))
        self.assertEqual(self.requests(), [])


if __name__ == "__main__":
    unittest.main()
