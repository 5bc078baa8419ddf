/*
 * Covers how a pull request argument becomes a fetched pull request and a client to reach it.
 * parse_pr_link reads a web link into organization, project, repository and id, and resolve_pr
 * takes a bare id, a link, or nothing for the current branch. The PrEnvTest fixture supplies a
 * scratch clone, routed fake HTTP answers, and logs of sent requests and git calls, so each test
 * checks both the result and what went out. Bad text fails before git runs, a link needs no clone,
 * and a malformed answer stops commands before any write.
 */
#include "commands/dispatch.hpp"
#include "commands/pr.hpp"

#include "pr_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::kRepoApi;
using testing::pr_answer;
using testing::pr_web;
using Args = std::vector<std::string>;

using testing::kById;

// Only gives these tests their own fixture name over PrEnvTest.
class PrResolveTest : public testing::PrEnvTest {};

// These forms are accepted: spaces around the link, a trailing overview segment, a query and
// fragment, a project of two segments, and a percent-encoded space. Also accepted are the host
// form that names the organization (lowered, with DefaultCollection skipped) and an encoded '#'
// before the id. These are refused: other casings of pullRequest or _GIT, no project, no id, id 0,
// a non-number, a commit path, another host and a bare number.
TEST(PrLinkTest, Forms) {
  struct Case {
    std::string text;
    std::optional<PrLink> want;
  };
  const Case cases[] = {
      {"https://dev.azure.com/org/Proj/_git/repo/pullrequest/42", PrLink{"org", "Proj", "repo", 42}},
      {" https://dev.azure.com/org/Proj/_git/repo/pullrequest/42/overview ", PrLink{"org", "Proj", "repo", 42}},
      {"https://dev.azure.com/org/Proj/_git/repo/pullrequest/42?_a=files#x", PrLink{"org", "Proj", "repo", 42}},
      {"https://dev.azure.com/org/A/B/_git/r/pullrequest/7", PrLink{"org", "A/B", "r", 7}},
      {"https://dev.azure.com/org/My%20Proj/_git/r/pullrequest/7", PrLink{"org", "My Proj", "r", 7}},
      {"https://ORG.visualstudio.com/DefaultCollection/P/_git/r/pullrequest/9", PrLink{"org", "P", "r", 9}},
      {"https://dev.azure.com/org/P/_git/r/pullrequest/%2342", PrLink{"org", "P", "r", 42}},
      {"https://dev.azure.com/org/P/_git/r/pullRequest/7", std::nullopt},
      {"https://dev.azure.com/org/_git/r/pullrequest/7", std::nullopt},
      {"https://dev.azure.com/org/P/_GIT/r/pullrequest/7", std::nullopt},
      {"https://dev.azure.com/org/P/_git/r/pullrequest", std::nullopt},
      {"https://dev.azure.com/org/P/_git/r/pullrequest/0", std::nullopt},
      {"https://dev.azure.com/org/P/_git/r/pullrequest/x", std::nullopt},
      {"https://dev.azure.com/org/P/_git/r/commit/7", std::nullopt},
      {"https://example.com/org/P/_git/r/pullrequest/7", std::nullopt},
      {"42", std::nullopt},
  };
  // Streaming the text into the failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(parse_pr_link(c.text), c.want) << c.text;
}

// Each text fails both the id rule and the link rule. The error quotes it exactly as given, and
// the empty logs show the refusal comes before git or the network.
TEST_F(PrResolveTest, NeitherIdNorLinkFailsBeforeGit) {
  auto dir = clone();
  for (std::string text : {"0", "+5", "-3", "42a", "#", "4 2", "", "https://dev.azure.com/org/P/_git/r/pullRequest/7"}) {
    auto got = resolve_pr(context(dir), text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), make_error(ErrorKind::user, "\"" + text + "\" isn't a pull request id or link."));
  }
  EXPECT_TRUE(git_calls().empty());
  EXPECT_TRUE(sent().empty());
}

// A bare id is looked up organization-wide at kById, so project and repo come from the answer
// rather than the clone. Plain, '#'-prefixed and padded spellings resolve alike, each with one
// bodiless GET, three in all.
TEST_F(PrResolveTest, ByIdAcrossTheOrganization) {
  auto dir = clone();
  route("GET", kById, pr_answer(42));
  for (std::string text : {"42", "#42", "  42 "}) {
    auto got = resolve_pr(context(dir), text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->pr.id, 42u);
    EXPECT_EQ(got->pr.project, "Fiber Project");
    EXPECT_EQ(got->pr.repo, "web");
    EXPECT_EQ(got->pr.url, pr_web(42));
    EXPECT_EQ(got->client.org_url, "https://dev.azure.com/fabrikam");
    EXPECT_EQ(got->client.backend, backend_);
  }
  for (const auto& request : sent()) {
    EXPECT_EQ(request.url, kById + "?api-version=7.1");
    EXPECT_EQ(request.method, HttpMethod::GET);
    EXPECT_EQ(request.body, std::nullopt);
  }
  EXPECT_EQ(sent().size(), 3u);
}

// The lookup follows the link's organization, so the client's org_url comes from the link rather
// than from the clone's remote.
TEST_F(PrResolveTest, LinkWinsOverTheCloneAndNeedsNoClone) {
  route("GET", "https://dev.azure.com/contoso/_apis/git/pullrequests/9", pr_answer(9, "Elsewhere", false, "x", "Other", "api"));
  const std::string link = "https://dev.azure.com/contoso/Other/_git/api/pullrequest/9";
  // From a clone of another organization, and from a folder outside any clone.
  for (const auto& dir : {clone(), make_dir("outside")}) {
    auto got = resolve_pr(context(dir), link);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->client.org_url, "https://dev.azure.com/contoso");
    EXPECT_EQ(got->pr.url, "https://dev.azure.com/contoso/Other/_git/api/pullrequest/9");
  }
  // One lookup per directory, two directories.
  EXPECT_EQ(sent().size(), 2u);
}

// A 404 becomes not_found with its own wording and drops the service's message. Any other status
// becomes external, quoting status, method, path and the service's message. With no clone to infer
// from, an id alone cannot be resolved.
TEST_F(PrResolveTest, NotFoundAndOtherFailures) {
  auto dir = clone();
  route("GET", kById, Json{{"message", "TF401180: The requested pull request was not found."}}, 404);
  auto got = resolve_pr(context(dir), "42");
  EXPECT_EQ(got.error(), make_error(ErrorKind::not_found, "Pull request #42 was not found."));

  route("GET", kById, Json{{"message", "busy"}}, 503);
  got = resolve_pr(context(dir), "42");
  EXPECT_EQ(got.error().kind, ErrorKind::external);
  EXPECT_EQ(got.error().message, "Azure DevOps returned 503 for GET /fabrikam/_apis/git/pullrequests/42: busy");

  auto outside = resolve_pr(context(make_dir("nowhere")), "42");
  EXPECT_EQ(outside.error().message, "Could not tell which Azure DevOps organization and project this is about.");
}

// A pull request answer without what later requests are addressed by (its
// id, its project's and repository's names) is an error naming what is
// missing, and no command goes on to write with it.
TEST_F(PrResolveTest, AnAnswerWithoutWhatLaterRequestsNeedIsAnError) {
  auto dir = clone("feature/x");
  // Drops top-level keys from a good answer for id 42, so each case differs from a valid answer
  // only by what is missing.
  auto without = [](std::initializer_list<std::string> pointers) {
    Json answer = pr_answer(42);
    for (const auto& pointer : pointers) answer.erase(pointer);
    return answer;
  };
  Json no_project = pr_answer(42);
  no_project["repository"].erase("project");
  Json empty_names = pr_answer(42, "t", false, "feature", "", "");
  Json zero_id = pr_answer(0);
  // An id sent as a JSON string counts as missing, just as id 0 does.
  Json text_id = pr_answer(42);
  text_id["pullRequestId"] = "42";
  const std::string lacks = "Azure DevOps answered with a pull request that lacks ";
  // Missing parts are listed in the order id, project, repository. An array in place of an object
  // lacks all three.
  const std::pair<Json, std::string> cases[] = {
      {without({"repository"}), lacks + "its project name and its repository name."},
      {no_project, lacks + "its project name."},
      {empty_names, lacks + "its project name and its repository name."},
      {without({"pullRequestId"}), lacks + "its id."},
      {zero_id, lacks + "its id."},
      {text_id, lacks + "its id."},
      {Json::array(), lacks + "its id, its project name and its repository name."},
  };
  for (const auto& [answer, message] : cases) {
    route("GET", kById, answer);
    auto got = resolve_pr(context(dir), "42");
    ASSERT_FALSE(got) << answer.dump();
    EXPECT_EQ(got.error(), make_error(ErrorKind::external, message)) << answer.dump();
  }
  // Remembered so the two commands below can be shown to add only their own lookups.
  const std::size_t lookups = sent().size();
  auto ctx = context(dir);
  // The last routed answer, the array, is still in place, so comment and edit both fail while
  // resolving. That adds two more GETs and no POST or PATCH.
  auto commented = run_command(cli::PrCommand{cli::pr::Comment{.pr = "42", .text = "x"}}, ctx);
  EXPECT_EQ(commented.error().message, lacks + "its id, its project name and its repository name.");
  auto edited = run_command(cli::PrCommand{cli::pr::Edit{.id_or_url = "42", .title = "y"}}, ctx);
  EXPECT_FALSE(edited);
  ASSERT_EQ(sent().size(), lookups + 2);
  for (const auto& request : sent()) EXPECT_EQ(request.method, HttpMethod::GET);

  // Names that a path would take for "." or ".." are refused the same way.
  for (const auto& [project, repo, named] :
       {std::tuple{"..", "web", "project is named \"..\""}, {"Fiber Project", ".", "repository is named \".\""}}) {
    route("GET", kById, pr_answer(42, "t", false, "feature", project, repo));
    const std::string message = std::string("Azure DevOps answered with a pull request whose ") + named + ".";
    EXPECT_EQ(resolve_pr(context(dir), "42").error(), make_error(ErrorKind::external, message));
    EXPECT_EQ(run_command(cli::PrCommand{cli::pr::Comment{.pr = "42", .text = "x"}}, ctx).error().message, message);
    EXPECT_FALSE(run_command(cli::PrCommand{cli::pr::Edit{.id_or_url = "42", .title = "y"}}, ctx));
  }
  for (const auto& request : sent()) EXPECT_EQ(request.method, HttpMethod::GET);

  // The current branch's pull request takes the names asked for, but needs its id.
  route("GET", kRepoApi + "/pullrequests", Json{{"value", Json::array({without({"pullRequestId", "repository"})})}});
  EXPECT_EQ(resolve_pr(context(dir), std::nullopt).error().message, lacks + "its id.");
}

// Without text, resolve_pr searches the clone's repository for active pull requests from
// refs/heads/ plus the branch, percent-encoded in the query. The first match wins, and no match
// gives not_found.
TEST_F(PrResolveTest, CurrentBranch) {
  auto dir = clone("feature/x");
  Json answer{{"value", Json::array({pr_answer(5, "First"), pr_answer(6, "Second")})}};
  route("GET", kRepoApi + "/pullrequests", answer);
  auto got = resolve_pr(context(dir), std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->pr.id, 5u);
  EXPECT_EQ(got->pr.title, "First");
  EXPECT_EQ(sent().at(0).url, kRepoApi +
                                  "/pullrequests?searchCriteria.sourceRefName=refs%2Fheads%2Ffeature%2Fx"
                                  "&searchCriteria.status=active&api-version=7.1");

  route("GET", kRepoApi + "/pullrequests", Json{{"value", Json::array()}});
  got = resolve_pr(context(dir), std::nullopt);
  EXPECT_EQ(got.error(), make_error(ErrorKind::not_found, "No active pull request for branch \"feature/x\"."));
  EXPECT_EQ(got.error(), no_active_pr_error("feature/x"));
}

// A detached HEAD leaves no branch to search by, so this is a user error.
TEST_F(PrResolveTest, CurrentBranchNeedsRepoThenBranch) {
  const Error needs_repo = make_error(ErrorKind::user, "`zelk pr` needs a repo.",
                                      {"Run it inside a repo cloned from Azure Repos, or pass --repo."});
  auto dir = clone();
  git(dir, {"checkout", "-q", "--detach"});
  auto got = resolve_pr(context(dir), std::nullopt);
  EXPECT_EQ(got.error(), make_error(ErrorKind::user, "Not on a branch (detached HEAD?)."));

  // Detached and without a repository: the repository comes first.
  auto ctx = context(dir);
  // With org and project set but no repo, the missing repo is reported ahead of the detached HEAD,
  // and nothing is sent.
  ctx.org = "other";
  ctx.project = "P";
  got = resolve_pr(ctx, std::nullopt);
  EXPECT_EQ(got.error(), needs_repo);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace zelk
