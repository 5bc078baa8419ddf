/*
 * Exercises `pr create` end to end through pr_command, using a real git clone and a fake backend
 * that records every request. Each test routes answers by method and URL, runs the command, and
 * then checks the exact requests sent and the text, JSON, URL or error returned. The tests also
 * pin the order of work. Refusals come before any request. The target branch is looked up from the
 * service only when the clone cannot name it. An existing pull request is looked up only after a
 * matching refusal. Local images are uploaded after creation and then patched into the
 * description.
 */
#include "commands/pr.hpp"

#include "images.hpp"
#include "pr_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::kRepoApi;
using testing::pr_answer;
using testing::pr_web;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Requests to this endpoint carry a query string. Matching the prefix plus "?" therefore selects
// calls to the collection itself rather than longer paths under it.
const std::string kCreate = kRepoApi + "/pullrequests";
const std::string kNeedsRepoHint = "Run it inside a repo cloned from Azure Repos, or pass --repo.";

class PrCreateTest : public testing::PrEnvTest {
 protected:
  // Each call builds a fresh context, so color can differ between runs. The context still shares
  // the fixture's stdin text and label log, so set_stdin affects every later call.
  Result<CommandOutput> create(cli::pr::Create args, const fs::path& dir, bool color = false) {
    auto ctx = context(dir);
    ctx.color = color;
    return pr_command(args, ctx);
  }
  // A clone whose origin/HEAD names main, so no REST call is needed for the target.
  fs::path ready_clone() {
    // Without this ref, create has to GET the repository to learn its default branch (see
    // TargetFromTheServiceWhenTheCloneDoesNotSay).
    auto dir = clone();
    git(dir, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    return dir;
  }
  // Returns the first matching POST, so tests that create more than once read later bodies through
  // sent().back(). Parsing dereferences the body, which every create POST carries.
  std::optional<Json> created_body() const {
    for (auto& r : sent())
      if (r.method == HttpMethod::POST && r.url.starts_with(kCreate + "?")) return Json::parse(*r.body);
    return std::nullopt;
  }
};

TEST_F(PrCreateTest, DefaultsAndTheExactRequest) {
  auto dir = ready_clone();
  // Work items come from this per-branch git setting when none are passed; "7,8" becomes two refs
  // with string ids.
  git(dir, {"config", "branch.feature.zelk-workitems", "7,8"});
  route("POST", kCreate, pr_answer(50, "first"), 201);
  auto out = create({}, dir);
  ASSERT_TRUE(out) << out.error().message;
  auto requests = sent();
  // Exactly one request is sent, because origin/HEAD supplies the target and no GET for the
  // default branch is needed.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, kCreate + "?api-version=7.1");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The comparison is on the raw text, so key order is part of the contract. When there is no
  // body, the description key is left out entirely.
  EXPECT_EQ(requests[0].body,
            R"({"sourceRefName":"refs/heads/feature","targetRefName":"refs/heads/main","title":"first",)"
            R"("isDraft":false,"workItemRefs":[{"id":"7"},{"id":"8"}],"completionOptions":{"transitionWorkItems":true}})");
  EXPECT_EQ(out->text, "Created PR #50 — first\n  " + pr_web(50));
  EXPECT_EQ(out->json, pr_to_json(pr_from_json(pr_answer(50, "first"), testing::kOrgUrl, "", "")));
  // The URL is set only with --web, which asks for the page to be opened.
  EXPECT_EQ(out->url, std::nullopt);
  EXPECT_EQ(out->exit_code, 0);
}

TEST_F(PrCreateTest, GivenValuesDraftAndWeb) {
  auto dir = ready_clone();
  // Explicit work items replace this configured one: the body lists 12 and 13 but not 7.
  git(dir, {"config", "branch.feature.zelk-workitems", "7"});
  route("POST", kCreate, pr_answer(51, "Title", true), 201);
  // The leading "#" in "#13" is stripped to give id "13". The image here is a remote URL, so
  // nothing is uploaded and only one request goes out.
  auto out = create({.title = "Title", .body = "Body ![x](https://x/y.png)", .target = "release/1", .draft = true,
                     .work_items = {"12", "#13"}, .web = true},
                    dir, true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(dump_json(*created_body()),
            R"j({"sourceRefName":"refs/heads/feature","targetRefName":"refs/heads/release/1","title":"Title",)j"
            R"j("isDraft":true,"workItemRefs":[{"id":"12"},{"id":"13"}],"completionOptions":{"transitionWorkItems":true},)j"
            R"j("description":"Body ![x](https://x/y.png)"})j");
  // With color on, "Created" is green, the number bold and the URL dim, and a draft gets a
  // "[draft]" tag.
  EXPECT_EQ(out->text, "\x1b[32mCreated\x1b[0m PR \x1b[1m#51\x1b[0m [draft] — Title\n\x1b[2m  " + pr_web(51) + "\x1b[0m");
  EXPECT_EQ(out->url, pr_web(51));
  EXPECT_EQ(out->created, "PR #51");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(PrCreateTest, TitleFallsBackToTheBranchName) {
  route("POST", kCreate, pr_answer(52), 201);
  auto dir = ready_clone();
  // An empty commit message leaves no subject to use, so the title falls back to the branch name,
  // "feature".
  git(dir, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  ASSERT_TRUE(create({}, dir));
  EXPECT_EQ((*created_body())["title"], "feature");

  // A branch without commits is still a branch: its name is the title.
  auto unborn = make_repo("unborn", true);
  git(unborn, {"remote", "add", "origin", testing::kOrigin});
  git(unborn, {"checkout", "-q", "-b", "fresh"});
  // sent().back() is this run's POST, because created_body would return the first run's.
  ASSERT_TRUE(create({.target = "main"}, unborn));
  const Json fresh = Json::parse(*sent().back().body);
  EXPECT_EQ(fresh["title"], "fresh");
  EXPECT_EQ(fresh["sourceRefName"], "refs/heads/fresh");
}

TEST_F(PrCreateTest, TitleAndBodyFromStdin) {
  auto dir = ready_clone();
  route("POST", kCreate, pr_answer(53), 201);
  // Whichever of title or body is "-" is read from this text. The reader logs the label it was
  // asked for.
  set_stdin("from stdin");
  ASSERT_TRUE(create({.title = "-", .body = "typed"}, dir));
  EXPECT_EQ((*created_body())["title"], "from stdin");
  ASSERT_TRUE(create({.title = "typed", .body = "-"}, dir));
  EXPECT_EQ(Json::parse(*sent().back().body)["description"], "from stdin");
  // One read per run, in call order, proves each run asked for stdin only for the flag set to "-".
  EXPECT_EQ(*stdin_labels_, (Lines{"title", "body"}));

  auto out = create({.title = "-", .body = "-"}, dir);
  // Both flags on stdin are refused. Once stdin holds nothing, the reader's own error comes back
  // as the command's error.
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Only one of --title and --body can read stdin."));
  set_stdin(std::nullopt);
  out = create({.body = "-"}, dir);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "No body on stdin."));
  // Only the two successful runs reached the backend.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(PrCreateTest, RefusalsBeforeAnyRequest) {
  auto dir = ready_clone();
  auto calls_before = git_calls().size();
  auto out = create({.title = "-", .body = "-"}, dir);
  // This refusal happens before even one git command runs.
  EXPECT_EQ(git_calls().size(), calls_before);

  out = create({.work_items = {"12", "x", "#"}}, dir);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Not work item ids: 12 x #"));
  // The message is the one not_work_item_ids_error builds from the list as given. A bare "#" is
  // not accepted as an id.
  EXPECT_EQ(out.error(), not_work_item_ids_error({"12", "x", "#"}));

  out = create({.body = "![a](missing.png)"}, dir);
  // Local image paths are read before anything is sent, and the system's error text is kept.
  EXPECT_EQ(out.error().message, "Could not read the image \"missing.png\": No such file or directory");

  auto ctx = context(dir);
  // An org that does not match the clone's origin keeps that origin from being taken as the repo.
  ctx.org = "other";
  ctx.project = "P";
  EXPECT_EQ(pr_command(cli::pr::Create{}, ctx).error(),
            make_error(ErrorKind::user, "`zelk pr create` needs a repo.", {kNeedsRepoHint}));

  git(dir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(create({}, dir).error(), make_error(ErrorKind::user, "Not on a branch (detached HEAD?)."));
  // None of the refusals above sent a request.
  EXPECT_TRUE(sent().empty());
}

TEST_F(PrCreateTest, TargetFromTheServiceWhenTheCloneDoesNotSay) {
  auto dir = clone();
  // clone() sets no origin/HEAD, so the repository's defaultBranch decides the target.
  route("GET", kRepoApi, Json{{"defaultBranch", "refs/heads/trunk"}});
  route("POST", kCreate, pr_answer(54), 201);
  ASSERT_TRUE(create({.title = "t"}, dir));
  EXPECT_EQ(sent_lines(), (Lines{"GET " + kRepoApi + "?api-version=7.1", "POST " + kCreate + "?api-version=7.1"}));
  EXPECT_EQ((*created_body())["targetRefName"], "refs/heads/trunk");

  route("GET", kRepoApi, Json{{"name", "web"}});
  // With defaultBranch missing, the run stops after the GET and before the POST, which makes three
  // requests in total.
  EXPECT_EQ(create({.title = "t"}, dir).error(), no_target_branch_error());
  EXPECT_EQ(no_target_branch_error(),
            make_error(ErrorKind::user, "Could not tell which branch to merge into.", {"Pass --target <branch>."}));
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(PrCreateTest, AnExistingPullRequestIsNamed) {
  auto dir = ready_clone();
  const Json refused{{"message", "TF401179: An active pull request for the source and target branch already exists."}};
  // A 409 carrying this message makes create search for an active pull request from the same
  // source branch. The first one found is named in the error, with its web link as a hint.
  route("POST", kCreate, refused, 409);
  route("GET", kCreate, Json{{"value", Json::array({pr_answer(40, "Older work")})}});
  auto out = create({}, dir);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "\"feature\" already has an active pull request: #40 Older work",
                                    {pr_web(40)}));
  route("GET", kCreate, Json{{"value", Json::array({pr_answer(41, "Older\nError: fake")})}});
  // The found title goes into the message unchanged, newline included.
  EXPECT_EQ(create({}, dir).error().message, "\"feature\" already has an active pull request: #41 Older\nError: fake");
  EXPECT_EQ(sent().back().url, kCreate +
                                   "?searchCriteria.sourceRefName=refs%2Fheads%2Ffeature"
                                   "&searchCriteria.status=active&api-version=7.1");

  // None found: the creation's own error.
  route("GET", kCreate, Json{{"value", Json::array()}});
  out = create({}, dir);
  // When the search finds nothing, the service's own refusal is returned as an external error.
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  EXPECT_NE(out.error().message.find("TF401179"), std::string::npos);

  // Another refusal is not looked into.
  route("POST", kCreate, Json{{"message", "TF401398: The pull request cannot be activated."}}, 400);
  const auto before = sent().size();
  out = create({}, dir);
  EXPECT_NE(out.error().message.find("TF401398"), std::string::npos);
  // A refusal with any other message gets no follow-up search: only the POST is added.
  EXPECT_EQ(sent().size(), before + 1);
}

TEST_F(PrCreateTest, LocalImagesAreUploadedAfterCreation) {
  auto dir = ready_clone();
  testing::write_file(dir / "shot.png", "GIF89aPIXELS");
  // The attachment name is built from the file name and a hash of the file's content.
  const std::string name = upload_name("shot.png", content_hash("GIF89aPIXELS"));
  const std::string pr_api = kRepoApi + "/pullRequests/55/";
  route("POST", kCreate, pr_answer(55, "first"), 201);
  route("POST", pr_api + "attachments/" + name, Json{{"url", "https://files/shot"}}, 201);
  route("PATCH", kRepoApi + "/pullrequests/55", pr_answer(55, "first after"));
  auto out = create({.body = "See ![s](shot.png)"}, dir);
  ASSERT_TRUE(out) << out.error().message;
  auto requests = sent();
  // The order is: create with the description as typed, upload the image, then PATCH the
  // description with the returned URL. The output reflects the PATCH answer.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(*requests[0].body)["description"], "See ![s](shot.png)");
  EXPECT_EQ(requests[1].url, pr_api + "attachments/" + name + "?api-version=7.1-preview.1");
  EXPECT_EQ(requests[2].body, R"j({"description":"See ![s](https://files/shot)"})j");
  EXPECT_EQ(out->json.value()["title"], "first after");

  // A failed upload leaves the pull request as created.
  route("POST", pr_api + "attachments/" + name, Json{{"message", "Too big."}}, 413);
  out = create({.body = "See ![s](shot.png)"}, dir);
  EXPECT_NE(out.error().message.find("Too big."), std::string::npos);
  // A failed upload sends no PATCH. The error still ends with a hint naming the pull request that
  // was created.
  EXPECT_NE(sent().back().method, HttpMethod::PATCH);
  // The error names the pull request that now exists.
  const std::string created = "Created PR #55 anyway: " + pr_web(55);
  ASSERT_FALSE(out.error().hints.empty());
  EXPECT_EQ(out.error().hints.back(), created);

  // So does a failed edit after the upload.
  route("POST", pr_api + "attachments/" + name, Json{{"url", "https://files/shot"}}, 201);
  route("PATCH", kRepoApi + "/pullrequests/55", Json{{"message", "Conflict."}}, 409);
  out = create({.body = "See ![s](shot.png)"}, dir);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("Conflict."), std::string::npos);
  ASSERT_FALSE(out.error().hints.empty());
  EXPECT_EQ(out.error().hints.back(), created);
}

}  // namespace
}  // namespace zelk
