"""`pipeline list`, `pipeline watch` and `pipeline log` end to end: the built
binary against the fake Azure DevOps service, the fake Azure CLI and a real
git clone on branch feature/x."""

import json
import subprocess
import unittest

from zelktest import ServiceTestCase

BUILDS = "/fabrikam/Fiber%20Project/_apis/build/builds"
WEB = "https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId="


def build(build_id, status, result=None, queued="2026-12-01T10:00:00.5Z", branch="refs/heads/feature/x"):
    out = {"id": build_id, "buildNumber": f"20261201.{build_id}", "status": status,
           "definition": {"id": 3, "name": "CI"}, "sourceBranch": branch,
           "repository": {"id": "r", "name": "web", "type": "TfsGit"}}
    if result is not None:
        out["result"] = result
    if queued is not None:
        out["queueTime"] = queued
    return out


class PipelineTestCase(ServiceTestCase):
    def setUp(self):
        super().setUp()
        git_env = {**self.env, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_AUTHOR_NAME": "T",
                   "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "T",
                   "GIT_COMMITTER_EMAIL": "t@example.com"}
        for args in (["commit", "-q", "--allow-empty", "-m", "first"], ["checkout", "-q", "-b", "feature/x"]):
            subprocess.run(["git", *args], cwd=self.repo, env=git_env, check=True)

    def branch_runs(self, *builds):
        self.fake.route("GET", BUILDS, query={"branchName": "refs/heads/feature/x"},
                        json={"count": len(builds), "value": list(builds)})


class PipelineListTest(PipelineTestCase):
    def test_table_and_json(self):
        self.branch_runs(build(12, "inProgress"), build(11, "completed", "failed", queued=None))
        code, out, err = self.zelk("pipeline", "list", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines()[1:5], [
            "│ Run │ Pipeline │ Result     │ Queued               │",
            "├─────┼──────────┼────────────┼──────────────────────┤",
            "│ 12  │ CI       │ inProgress │ 2026-12-01T10:00:00Z │",
            "│ 11  │ CI       │ failed     │ ?                    │",
        ])
        code, out, _ = self.zelk("pipeline", "list", "--json", cwd=self.repo)
        result = json.loads(out)
        self.assertEqual(result["branch"], "feature/x")
        self.assertEqual(result["runs"][1], {
            "id": 11, "name": "CI", "status": "completed", "result": "failed", "queuedAt": None,
            "sourceBranch": "refs/heads/feature/x", "url": WEB + "11"})
        request = self.requests()[0]
        self.assertEqual(request["query"], {"branchName": "refs/heads/feature/x", "$top": "40",
                                            "queryOrder": "queueTimeDescending", "api-version": "7.1"})

    def test_no_runs_and_no_branch(self):
        self.fake.route("GET", BUILDS, json={"count": 0, "value": []})
        code, out, _ = self.zelk("pipeline", "list", "--branch", "release", cwd=self.repo)
        self.assertEqual((code, out), (0, 'No runs for "release".\n'))
        code, out, err = self.zelk("pipeline", "list", "--org", "fabrikam", "--project", "Fiber Project")
        self.assertEqual((code, out, err), (1, "", "Error: Not on a branch — pass --branch.\n"))


class PipelineWatchTest(PipelineTestCase):
    def test_finished_runs(self):
        self.fake.route("GET", BUILDS + "/42", json=build(42, "completed", "succeeded"))
        self.fake.route("GET", BUILDS + "/43", json=build(43, "completed", "failed"))
        code, out, err = self.zelk("pipeline", "watch", "42", "--branch", "nowhere", cwd=self.repo)
        self.assertEqual((code, out), (0, "Finished: succeeded\n"))
        self.assertEqual(err, f"Watching #42 CI — {WEB}42\n  succeeded\n")
        code, out, _ = self.zelk("pipeline", "watch", "42", "--jq", ".result", cwd=self.repo)
        self.assertEqual((code, out), (0, "succeeded\n"))
        code, out, err = self.zelk("pipeline", "watch", "#43", cwd=self.repo)
        self.assertEqual((code, out), (4, ""))
        self.assertEqual(err, f"Watching #43 CI — {WEB}43\n  failed\nError: Run #43 finished: failed.\n")

    def test_resolution_failures(self):
        self.branch_runs()
        code, _, err = self.zelk("pipeline", "watch", cwd=self.repo)
        self.assertEqual((code, err), (2, 'Error: No pipeline runs for branch "feature/x".\n'))
        code, _, err = self.zelk("pipeline", "watch", "abc", cwd=self.repo)
        self.assertEqual((code, err), (1, 'Error: "abc" isn\'t a run id.\n'))


class PipelineLogTest(PipelineTestCase):
    def test_failed_task_log(self):
        self.branch_runs(build(7, "completed", "failed"))
        self.fake.route("GET", BUILDS + "/7/timeline", json={"records": [
            {"name": "Compile", "result": "failed", "startTime": "2026-12-01T10:01:00Z", "log": {"id": 4},
             "issues": [{"type": "error", "message": "CS1002: ; expected"}]},
            {"name": "Test", "result": "failed", "startTime": "2026-12-01T10:02:00Z", "log": {"id": 5}},
        ]})
        self.fake.route("GET", BUILDS + "/7/logs/4", body="step 1\nstep 2\n", headers={"content-type": "text/plain"})
        code, out, err = self.zelk("pipeline", "log", cwd=self.repo)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "Errors\n  CS1002: ; expected\n\nCompile\nstep 1\nstep 2\n\n\n"
                              "1 more failed: Test (--all, or --task <name>)\n" + WEB + "7\n")
        code, out, _ = self.zelk("pipeline", "log", "--json", cwd=self.repo)
        result = json.loads(out)
        self.assertEqual(list(result), ["run", "errors", "failedTasks", "logs"])
        self.assertEqual(result["failedTasks"], ["Compile", "Test"])
        self.assertEqual(result["logs"], [{"task": "Compile", "text": "step 1\nstep 2\n"}])
        code, _, err = self.zelk("pipeline", "log", "--task", "deploy", cwd=self.repo)
        self.assertEqual((code, err), (2, 'Error: No failed task "deploy" in run #7.\n  Failed: Compile, Test\n'))
        log_request = self.fake.requests(path=BUILDS + "/7/logs/4")[0]
        self.assertEqual(log_request["query"], {"api-version": "7.1"})


if __name__ == "__main__":
    unittest.main()
