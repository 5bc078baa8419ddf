"""`summarize` end to end: the built binary in a real git clone, against the
fake Azure DevOps service and the fake Azure CLI."""

import json
import os
import subprocess
import unittest

from zelktest import ServiceTestCase

REPO_API = "/fabrikam/Fiber%20Project/_apis/git/repositories/web"


class SummarizeTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.git("commit", "-q", "--allow-empty", "-m", "first")
        self.git("update-ref", "refs/remotes/origin/main", "main")
        self.git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main")
        self.git("checkout", "-q", "-b", "feature")
        with open(os.path.join(self.repo, "a.txt"), "w") as f:
            f.write("hello\n")
        self.git("add", "a.txt")
        self.git("commit", "-q", "-m", "Add a")
        self.fake.route("GET", REPO_API + "/pullrequests", json={"value": []})

    def git(self, *args):
        env = {**self.env, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@x",
               "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@x"}
        return subprocess.run(["git", *args], cwd=self.repo, env=env, check=True,
                              capture_output=True, text=True).stdout

    def test_current_branch_with_linked_work_items(self):
        self.git("config", "branch.feature.zelk-workitems", "12")
        self.fake.route("POST", "/fabrikam/_apis/wit/workitemsbatch", json={"value": [
            {"id": 12, "fields": {"System.Title": "Make it work", "System.WorkItemType": "Task",
                                  "System.State": "Active", "System.TeamProject": "Fiber Project",
                                  "System.Description": "<p>Why</p>"}}]})
        code, out, err = self.zelk("summarize", "--json", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        summary = json.loads(out)
        self.assertEqual(list(summary), ["branch", "base", "baseSource", "workItems", "commits", "diffStat"])
        self.assertEqual((summary["branch"], summary["base"], summary["baseSource"]),
                         ("feature", "origin/main", "origin-head"))
        self.assertEqual(summary["workItems"][0]["body"], [{"label": "Description", "text": "Why"}])
        self.assertEqual([c["subject"] for c in summary["commits"]], ["Add a"])
        self.assertIn("a.txt | 1 +", summary["diffStat"])

        code, out, _ = self.zelk("summarize", cwd=self.repo)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Branch: feature\ncompared against origin/main\n\n"
                                       "#12 [Task/Active] Make it work\nDescription:\nWhy\n\nCommits (1)\n"), out)

    def test_fetch_sends_the_token_to_git_only_through_its_environment(self):
        # The fake service speaks no git: the fetch fails, but its request shows what git sent.
        self.env["GIT_SSL_CAINFO"] = self.fake.ca_file
        self.fake.not_found("GET", "/fabrikam/Fiber%20Project/_git/web/info/refs")
        code, out, err = self.zelk("summarize", "elsewhere", cwd=self.repo)
        self.assertEqual((code, out), (2, ""))
        self.assertTrue(err.startswith('Error: No branch named "elsewhere" locally or on origin.\n'
                                       "  git fetch said: "), err)
        fetches = [r for r in self.fake.requests() if "/_git/web/info/refs" in r["path"]]
        self.assertTrue(fetches, self.fake.requests())
        headers = {k.lower(): v for k, v in fetches[0]["headers"]}
        self.assertTrue(headers["authorization"].startswith("Bearer "))
        token = headers["authorization"][len("Bearer "):]
        self.assertNotIn(token, err)


if __name__ == "__main__":
    unittest.main()
