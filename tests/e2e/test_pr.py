"""The pull request commands end to end: the built binary against the fake
Azure DevOps service, the fake Azure CLI and a real git clone."""

import base64
import json
import os
import subprocess
import time
import unittest

from zelktest import ZELK_BIN, ServiceTestCase, daemon_pids

ORG = "/fabrikam"
REPO_API = "/fabrikam/Fiber%20Project/_apis/git/repositories/web"
WEB = "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web/pullrequest/"


def pr_json(pr_id, title="Add the thing", draft=False, source="feature"):
    return {"repository": {"name": "web", "project": {"name": "Fiber Project"}},
            "pullRequestId": pr_id, "status": "active", "isDraft": draft,
            "createdBy": {"displayName": "Ada Lovelace"}, "title": title,
            "description": "Why", "sourceRefName": "refs/heads/" + source,
            "targetRefName": "refs/heads/main"}


def thread_json(thread_id, status, comments, context=None):
    return {"id": thread_id, "status": status, "threadContext": context, "isDeleted": False,
            "comments": [{"id": i + 1, "author": {"displayName": who, "id": "id-" + who},
                          "content": text, "commentType": "text"}
                         for i, (who, text) in enumerate(comments)]}


class PrTestCase(ServiceTestCase):
    """A clone on branch "feature" with one commit."""

    def setUp(self):
        super().setUp()
        self.git("commit", "-q", "--allow-empty", "-m", "Teach the parser colours")
        self.git("checkout", "-q", "-b", "feature")

    def git(self, *args):
        git_env = {**self.env, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_AUTHOR_NAME": "T",
                   "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "T",
                   "GIT_COMMITTER_EMAIL": "t@example.com"}
        subprocess.run(["git", *args], cwd=self.repo, env=git_env, check=True)

    def run_pr(self, *args, stdin=None):
        return self.zelk("pr", *args, cwd=self.repo, stdin=stdin)


class PrCreateTest(PrTestCase):
    def test_create_links_items_uploads_images_and_asks_for_the_target(self):
        self.git("config", "branch.feature.zelk-workitems", "12,7")
        with open(os.path.join(self.repo, "shot.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\nbytes")
        self.fake.route("GET", REPO_API, json={"defaultBranch": "refs/heads/develop"})
        self.fake.route("POST", REPO_API + "/pullrequests", status=201, json=pr_json(31, "Teach the parser colours"))
        self.fake.route("PATCH", REPO_API + "/pullrequests/31", json=pr_json(31, "Teach the parser colours"))
        self.fake.route("POST", path_re=REPO_API + "/pullRequests/31/attachments/shot-[0-9a-f]{8}\\.png",
                        status=201, json={"url": "https://files.example/shot.png"})

        code, out, err = self.run_pr("create", "--body", "Screens: ![s](shot.png)")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "Created PR #31 — Teach the parser colours\n  " + WEB + "31\n")

        default, create, upload, patch = self.requests()
        self.assertEqual((default["method"], default["path"]), ("GET", REPO_API))
        body = json.loads(create["body"])
        self.assertEqual(list(body), ["sourceRefName", "targetRefName", "title", "isDraft", "workItemRefs",
                                      "completionOptions", "description"])
        self.assertEqual(body["targetRefName"], "refs/heads/develop")
        self.assertEqual(body["workItemRefs"], [{"id": "12"}, {"id": "7"}])
        self.assertEqual(body["description"], "Screens: ![s](shot.png)")
        self.assertEqual(base64.b64decode(upload["body_b64"]), b"\x89PNG\r\n\x1a\nbytes")
        self.assertEqual(upload["headers_lower"]["content-type"], "application/octet-stream")
        self.assertEqual(upload["query"], {"api-version": "7.1-preview.1"})
        self.assertEqual(json.loads(patch["body"]),
                         {"description": "Screens: ![s](https://files.example/shot.png)"})

    def test_existing_pull_request_is_named(self):
        self.fake.route("POST", REPO_API + "/pullrequests", status=409,
                        json={"message": "TF401179: An active pull request for the source and target branch "
                                         "already exists."})
        self.fake.route("GET", REPO_API + "/pullrequests", json={"value": [pr_json(30, "Older")]})
        code, out, err = self.run_pr("create", "--target", "main", "--json")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, 'Error: "feature" already has an active pull request: #30 Older\n  ' + WEB + "30\n")

    def test_refusals(self):
        code, _, err = self.run_pr("create", "--title", "-", "--body", "-")
        self.assertEqual((code, err), (1, "Error: Only one of --title and --body can read stdin.\n"))
        code, _, err = self.run_pr("create", "--work-items", "12", "x")
        self.assertEqual((code, err), (1, "Error: Not work item ids: 12 x\n"))
        self.assertEqual(self.requests(), [])


def peak_kib(pid):
    """The process's peak resident size so far (VmHWM), in KiB; None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class UploadMemoryTest(PrTestCase):
    """An upload of a large image holds it about once in every process it passes
    through: the command's own (in-process or as the daemon's client) and the
    daemon's. Each peak is compared with the same command's peak for a tiny image."""

    SIZE = 24 << 20

    def setUp(self):
        super().setUp()
        self.fake.route("GET", REPO_API, json={"defaultBranch": "refs/heads/main"})
        self.fake.route("POST", REPO_API + "/pullrequests", status=201, json=pr_json(31))
        # The edit after the upload waits a little, so the command is seen after its peak.
        self.fake.route("PATCH", REPO_API + "/pullrequests/31", json=pr_json(31), delay=0.3)
        self.fake.route("POST", path_re=REPO_API + "/pullRequests/31/attachments/shot-[0-9a-f]{8}\\.png",
                        status=201, json={"url": "https://files.example/shot.png"})

    def create_with_image(self, size, links=("shot.png",)):
        """Runs `pr create` with an image of `size` bytes, linked once for each
        of `links`; the command's peak in KiB."""
        with open(os.path.join(self.repo, "shot.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(size - 8))
        body = " ".join(f"![s]({link})" for link in links)
        child = subprocess.Popen([ZELK_BIN, "pr", "create", "--title", "t", "--body", body],
                                 env=self.env, cwd=self.repo, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        peak = 0
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            peak = max(peak, peak_kib(child.pid) or 0)
            time.sleep(0.01)
        out, err = child.communicate(timeout=30)
        self.assertEqual((child.returncode, err), (0, b""), out)
        return peak

    def test_peak_memory_stays_near_the_image_size(self):
        # One whole copy of the image, with room to spare; a second one is too many.
        limit_kib = self.SIZE * 3 // 2 // 1024
        for through_daemon in (False, True):
            with self.subTest(through_daemon=through_daemon):
                if through_daemon:
                    self.env.pop("ZELK_NO_DAEMON", None)

                def daemon():
                    return peak_kib(daemon_pids(self.env["ZELK_HOME"])[0]) if through_daemon else 0

                small = self.create_with_image(1000)
                daemon_small = daemon()
                large = self.create_with_image(self.SIZE)
                daemon_large = daemon()
                upload = self.fake.requests(method="POST")[-1]
                self.assertEqual(len(base64.b64decode(upload["body_b64"])), self.SIZE)
                extra = {"command": large - small, "daemon": daemon_large - daemon_small}
                self.assertEqual({k: v for k, v in extra.items() if v > limit_kib}, {},
                                 f"KiB over a tiny image's peak; at most {limit_kib}")

    def test_a_file_linked_several_times_is_held_once(self):
        # Four links, three spellings of the one file: four uploads of one copy.
        links = ("shot.png", "./shot.png", "shot.png", "../clone/shot.png")
        self.assertEqual(os.path.basename(self.repo), "clone")
        limit_kib = self.SIZE * 3 // 2 // 1024
        small = self.create_with_image(1000, links)
        before = len(self.fake.requests(method="POST"))
        large = self.create_with_image(self.SIZE, links)
        uploads = self.fake.requests(method="POST")[before:]
        self.assertEqual([len(base64.b64decode(u["body_b64"])) for u in uploads if "/attachments/" in u["path"]],
                         [self.SIZE] * 4)
        self.assertLessEqual(large - small, limit_kib, "KiB over a tiny image's peak")


class PrViewTest(PrTestCase):
    def route_view(self):
        self.fake.route("GET", ORG + "/_apis/git/pullrequests/42", json=pr_json(42))
        self.fake.route("GET", REPO_API + "/pullRequests/42/workitems", json={"value": []})
        self.fake.route("GET", REPO_API + "/pullRequests/42/threads", json={"value": [
            thread_json(1, "active", [("Grace", "Why this?")],
                        {"filePath": "/src/a.cpp", "rightFileStart": {"line": 9}})]})

    def test_view_text_json_and_web(self):
        self.route_view()
        code, out, err = self.run_pr("view", WEB + "42")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            "#42 Add the thing", "active · opened by Ada Lovelace · feature -> main", WEB + "42", "",
            "Work Items", "  (none linked)", "", "Threads (1 open, 0 resolved)", "",
            "#1  open  /src/a.cpp:9  Grace", "  Why this?"])

        code, out, _ = self.run_pr("view", "42", "--jq", ".threads[0].location")
        self.assertEqual((code, json.loads(out)), (0, {"file": "/src/a.cpp", "line": 9}))

        opened = os.path.join(self.tmp, "opened")
        bindir = os.path.join(self.tmp, "opener")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "' + opened + '"\n')
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        code, out, _ = self.zelk("pr", "view", "42", "--web", "--json", cwd=self.repo,
                                 env={"PATH": bindir + ":" + self.env["PATH"]})
        self.assertEqual((code, out), (0, ""))
        with open(opened) as f:
            self.assertEqual(f.read(), WEB + "42\n")

    def test_view_errors(self):
        code, _, err = self.run_pr("view", "4 2")
        self.assertEqual((code, err), (1, 'Error: "4 2" isn\'t a pull request id or link.\n'))
        self.fake.not_found("GET", ORG + "/_apis/git/pullrequests/77")
        code, _, err = self.run_pr("view", "77")
        self.assertEqual((code, err), (2, "Error: Pull request #77 was not found.\n"))
        self.fake.route("GET", REPO_API + "/pullrequests", json={"value": []})
        code, _, err = self.run_pr("view")
        self.assertEqual((code, err), (2, 'Error: No active pull request for branch "feature".\n'))

    def test_edit_title_from_stdin(self):
        self.fake.route("GET", ORG + "/_apis/git/pullrequests/42", json=pr_json(42))
        self.fake.route("PATCH", REPO_API + "/pullrequests/42", json=pr_json(42, "Better title"))
        code, out, err = self.run_pr("edit", "42", "--title", "-", stdin="Better title\n")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "Updated PR #42 — Better title\n  " + WEB + "42\n")
        patch = self.requests()[-1]
        self.assertEqual(json.loads(patch["body"]), {"title": "Better title"})


class PrThreadCommandsTest(PrTestCase):
    def setUp(self):
        super().setUp()
        self.fake.route("GET", ORG + "/_apis/git/pullrequests/42", json=pr_json(42))

    def test_comment_reply_and_resolve(self):
        threads = REPO_API + "/pullRequests/42/threads"
        self.fake.route("POST", threads, json=thread_json(5, "active", [("Ada", "Please look")]))
        self.fake.route("GET", threads + "/5", json=thread_json(5, "active", [("Ada", "Please look"),
                                                                             ("Grace", "Done")]))
        self.fake.route("POST", threads + "/5/comments", json={"id": 3})
        self.fake.route("PATCH", threads + "/5", json={})

        code, out, err = self.run_pr("comment", "#42", stdin="Please look")
        self.assertEqual((code, out, err), (0, "Posted thread #5 on PR #42.\n", ""))
        code, out, _ = self.run_pr("reply", "42", "5", "Thanks", "--resolve", "--json")
        self.assertEqual((code, json.loads(out)), (0, {"prId": 42, "threadId": 5, "status": "fixed"}))
        code, out, _ = self.run_pr("resolve", "42", "#5", "wontfix")
        self.assertEqual((code, out), (0, "Set thread #5 on PR #42 to wontFix.\n"))

        posted = [r for r in self.requests() if r["method"] != "GET"]
        self.assertEqual([(r["method"], r["path"]) for r in posted], [
            ("POST", threads), ("POST", threads + "/5/comments"), ("PATCH", threads + "/5"),
            ("PATCH", threads + "/5")])
        self.assertEqual(json.loads(posted[0]["body"])["comments"][0]["content"], "Please look")
        self.assertEqual(json.loads(posted[1]["body"]),
                         {"content": "Thanks", "commentType": "text", "parentCommentId": 2})
        self.assertEqual(json.loads(posted[3]["body"]), {"status": "wontFix"})

    def test_thread_and_failures(self):
        threads = REPO_API + "/pullRequests/42/threads"
        self.fake.route("GET", threads + "/5", json=thread_json(5, "fixed", [("Ada", "one\ntwo")]))
        code, out, _ = self.run_pr("thread", "42", "5")
        self.assertEqual((code, out), (0, "Thread #5 on PR #42 · fixed\n(general comment)\n\nAda\n  one\n  two\n"))
        self.fake.not_found("GET", threads + "/6")
        code, _, err = self.run_pr("thread", "42", "6")
        self.assertEqual((code, err), (2, "Error: Thread #6 was not found on PR #42.\n"))
        before = len(self.requests())
        code, _, err = self.run_pr("resolve", "42", "5", "later")
        self.assertEqual((code, err), (1, 'Error: Unknown thread status "later".\n'
                                          "  Use one of: resolved, active, wontfix, closed, pending.\n"))
        code, _, err = self.run_pr("comment", "42")
        self.assertEqual(code, 1)
        self.assertEqual(len([r for r in self.requests() if r["method"] != "GET"]), 0)
        self.assertEqual(len(self.requests()), before + 1)


class PrListTest(PrTestCase):
    def test_list(self):
        self.fake.route("GET", ORG + "/_apis/connectionData", json={"authenticatedUser": {"id": "me"}})
        self.fake.route("GET", "/fabrikam/Fiber%20Project/_apis/git/pullrequests",
                        query={"searchCriteria.creatorId": "me", "searchCriteria.status": "active"},
                        json={"value": [pr_json(42)]})
        self.fake.route("GET", "/fabrikam/Fiber%20Project/_apis/build/builds",
                        query={"branchName": "refs/pull/42/merge"},
                        json={"value": [{"id": 9, "status": "completed", "result": "succeeded",
                                         "sourceBranch": "refs/pull/42/merge", "repository": {"name": "web"}}]})
        self.fake.route("GET", "/fabrikam/Fiber%20Project/_apis/build/builds", json={"value": []})
        self.fake.route("GET", REPO_API + "/pullRequests/42/threads",
                        json={"value": [thread_json(1, "active", [("Grace", "?")])]})
        code, out, err = self.run_pr("list")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("│ #42 │ Add the thing │ web  │ feature -> main │ active │ succeeded │ 1            │", out)
        code, out, _ = self.run_pr("list", "--json")
        [item] = json.loads(out)
        self.assertEqual((item["check"]["id"], item["openThreads"]), (9, 1))


if __name__ == "__main__":
    unittest.main()
