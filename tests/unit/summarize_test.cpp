/*
 * Tests for the summarize command, run through run_command against a real git clone, with the
 * hosting service's HTTP calls answered by routes that each test sets up. The fixture builds a
 * "feature" branch one commit ahead of origin/main, and each test calls summarize or run_command
 * and checks both the printed text and the JSON. The tests cover where the compared base comes
 * from, how a pull request target is resolved and checked against the clone's repository, when a
 * branch is fetched from origin and which names may reach the refspec, and how sections are
 * shortened, made whole by --full and limited by --files.
 */
#include "commands/summarize.hpp"

#include "commands/dispatch.hpp"
#include "pr_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::kOrgUrl;
using testing::kRepoApi;
using testing::pr_answer;
using testing::write_file;
namespace fs = std::filesystem;

using testing::kBatch;
// URL of the current branch's pull request lookup; SetUp answers it with an empty list, and tests
// that need a pull request route it again with their own answer.
const std::string kActivePrs = kRepoApi + "/pullrequests";

using testing::work_item_json;

// Fixture holding one clone per test; helpers add commits, run the command with a chosen colour
// setting and environment, and check whether any git fetch was issued.
class SummarizeTest : public testing::PrEnvTest {
 protected:
  // A clone on "feature" one commit ahead of origin/main (origin/HEAD set),
  // with the branch's pull request lookup answered with none: a standing
  // answer that tests naming a pull request never reach.
  void SetUp() override {
    PrEnvTest::SetUp();
    repo_ = clone("feature");
    // Points origin/main at the local main, so the diff base exists without any fetch and
    // "feature" counts exactly the commits made after this.
    git(repo_, {"update-ref", "refs/remotes/origin/main", "main"});
    // With origin/HEAD set, the base is found as "origin-head"; WhereTheBaseComesFrom deletes this
    // ref to reach the other sources.
    git(repo_, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    commit("a.txt", "hello\n", "Add a");
    // May stay unused because a pull request target resolves its branch without asking for the
    // branch's pull request.
    route("GET", kActivePrs, Json{{"value", Json::array()}}).may_stay_unused();
  }

  // Returns the full new commit id, trimmed, so tests can build the expected seven-character short
  // form.
  std::string commit(const std::string& file, const std::string& text, const std::string& message) {
    write_file(repo_ / file, text);
    git(repo_, {"add", file});
    git(repo_, {"commit", "-q", "-m", message});
    return trimmed(git(repo_, {"rev-parse", "HEAD"}));
  }
  // Strips only trailing newlines and spaces, because the command's text ends without the newline
  // git prints, so git's own output can be compared directly.
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // Builds a fresh context on every call, so a change to env_map_ between calls takes effect on
  // the next run.
  Result<CommandOutput> summarize(cli::Summarize args, bool color = false) {
    AppContext ctx = context(repo_);
    ctx.color = color;
    ctx.env = env_map_;
    return run_command(args, ctx);
  }
  // True if any recorded git call began with "fetch"; a summary of a branch that exists locally
  // should never fetch.
  bool fetched() const {
    for (const auto& call : git_calls())
      if (!call.empty() && call[0] == "fetch") return true;
    return false;
  }

  fs::path repo_;
  // Empty by default; WhereTheBaseComesFrom fills it to give the organization and project without
  // an Azure remote.
  EnvMap env_map_;
};

TEST_F(SummarizeTest, CurrentBranchWithLinkedItemsAndWorkingTree) {
  // Links items 12 and 99, but the batch answer holds only 12, so the output is expected to list
  // one item.
  git(repo_, {"config", "branch.feature.zelk-workitems", "12,99"});
  route("POST", kBatch, Json{{"value", {work_item_json(12, "Make it work")}}});
  // Taken before the working tree is edited, since those edits are never committed and HEAD stays
  // the same.
  std::string sha = trimmed(git(repo_, {"rev-parse", "HEAD"}));
  write_file(repo_ / "a.txt", "hello\nagain\n");
  write_file(repo_ / "new.txt", "untracked\n");

  auto out = summarize({});
  ASSERT_TRUE(out) << out.error().message;
  // The expected stat comes from git itself with the three-dot form (changes since the merge
  // base), so git's stat layout is never hard-coded.
  const std::string stat = trimmed(git(repo_, {"diff", "--stat", "origin/main...feature"}));
  const std::string work_stat = trimmed(git(repo_, {"diff", "--stat", "HEAD"}));
  EXPECT_EQ(out->text, "Branch: feature\ncompared against origin/main\n\n"
                       "#12 [Task/Active] Make it work\n\n"
                       "Commits (1)\n  " + sha.substr(0, 7) + " Add a\n\nDiff\n" + stat + "\n\n"
                       "Uncommitted — in the working tree, not in the diff above\n" + work_stat + "\n  ? new.txt");
  const Json& json = *out->json;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order of keys is checked as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "base", "baseSource", "workItems", "commits", "diffStat",
                                            "uncommitted"}));
  EXPECT_EQ(json["baseSource"], "origin-head");
  EXPECT_EQ(json["workItems"].size(), 1u);
  EXPECT_EQ(json["workItems"][0]["id"], 12);
  EXPECT_EQ(json["commits"], Json::parse(R"([{"sha":")" + sha + R"(","subject":"Add a"}])"));
  EXPECT_EQ(json["uncommitted"], (Json{{"stat", work_stat}, {"untracked", {"new.txt"}}}));
  // "feature" is a local branch, so nothing had to be fetched.
  EXPECT_FALSE(fetched());

  // With colour: bold headings, dim notes, a green mark for untracked files.
  out = summarize({}, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->text.starts_with("\x1b[1mBranch: feature\x1b[0m\n\x1b[2mcompared against origin/main\x1b[0m\n"));
  EXPECT_TRUE(out->text.ends_with("\x1b[1mUncommitted\x1b[0m\x1b[2m — in the working tree, not in the diff above\x1b[0m\n" +
                                  work_stat + "\n  \x1b[32m?\x1b[0m new.txt"));

  // Another branch than the current one never shows the working tree.
  git(repo_, {"branch", "other", "feature"});
  // "other" sits on the same commit as "feature" but has no linked items in its config, so the
  // note appears right before the commit list.
  out = summarize({.target = "other"});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->json->contains("uncommitted"));
  EXPECT_EQ(out->text.find("Uncommitted"), std::string::npos);
  EXPECT_NE(out->text.find("(no linked work items — see `zelk link`)\nCommits (1)"), std::string::npos);
}

TEST_F(SummarizeTest, PullRequestByIdOrLink) {
  route("GET", kOrgUrl + "/_apis/git/pullrequests/7", pr_answer(7, "Add a", false, "feature"));
  route("GET", kRepoApi + "/pullRequests/7/workitems", Json{{"value", {{{"id", "31"}}}}});
  route("POST", kBatch, Json{{"value", {work_item_json(31, "The ticket")}}});
  // Checking out main shows that a pull request target is summarized by its source branch, not the
  // checked-out one.
  git(repo_, {"checkout", "-q", "main"});

  // The same pull request given as a bare id, as "#7" and as its web link.
  for (const std::string& target : std::vector<std::string>{"7", "#7", testing::pr_web(7)}) {
    auto out = summarize({.target = target});
    ASSERT_TRUE(out) << target << ": " << out.error().message;
    EXPECT_EQ(out->json->at("branch"), "feature");
    EXPECT_EQ(out->json->at("base"), "origin/main");
    EXPECT_EQ(out->json->at("baseSource"), "pr-target");
    EXPECT_EQ(out->json->at("workItems")[0]["id"], 31);
    EXPECT_EQ(out->json->at("commits").size(), 1u);
  }
  // A pull request of another repository is refused.
  route("GET", kOrgUrl + "/_apis/git/pullrequests/8", pr_answer(8, "x", false, "feature", "Fiber Project", "api"));
  // Pull request 8 belongs to repository "api" while the clone is "web", so the command refuses it
  // with a hint.
  auto out = summarize({.target = "8"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "PR #8 is in the repo \"api\", not \"web\".",
                                    {"Run this in a clone of \"api\"."}));
  route("GET", kOrgUrl + "/_apis/git/pullrequests/10", pr_answer(10, "x", false, "feature", "Fiber Project", "a\nb"));
  // The repository name is placed in the message exactly as received, newline included.
  EXPECT_EQ(summarize({.target = "10"}).error().message, "PR #10 is in the repo \"a\nb\", not \"web\".");
  // Same name in another case passes.
  route("GET", kOrgUrl + "/_apis/git/pullrequests/9", pr_answer(9, "x", false, "feature", "Fiber Project", "WEB"));
  // The case-insensitive match passes, and the work items are then requested under the pull
  // request's own project and repository, with the space in the project name percent-encoded.
  route("GET", kOrgUrl + "/Fiber%20Project/_apis/git/repositories/WEB/pullRequests/9/workitems",
        Json{{"value", Json::array()}});
  out = summarize({.target = "9"});
  EXPECT_TRUE(out) << out.error().message;
}

TEST_F(SummarizeTest, WhereTheBaseComesFrom) {
  // --base wins over the branch's pull request, whose work items are still shown.
  Json pr = pr_answer(9, "x", false, "feature");
  // The pull request targets "release", so the base reported for it differs from the --base given
  // below.
  pr["targetRefName"] = "refs/heads/release";
  route("GET", kActivePrs, Json{{"value", {pr}}});
  route("GET", kRepoApi + "/pullRequests/9/workitems", Json{{"value", {{{"id", 5}}}}});
  route("POST", kBatch, Json{{"value", {work_item_json(5, "From the PR")}}});
  // "main" given by flag is compared as origin/main, yet the work items still come from the
  // branch's pull request.
  auto out = summarize({.base = "main"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->json->at("baseSource"), "flag");
  EXPECT_EQ(out->json->at("base"), "origin/main");
  EXPECT_EQ(out->json->at("workItems")[0]["title"], "From the PR");
  // Without the flag the pull request's target decides the base.
  EXPECT_EQ(summarize({})->json->at("baseSource"), "pr-target");

  // Without origin/HEAD and without a pull request: the repository's default
  // branch, here only local, so compared by its bare name.
  route("GET", kActivePrs, Json{{"value", Json::array()}});
  route("GET", kRepoApi, Json{{"defaultBranch", "refs/heads/develop"}});
  // Removing origin/HEAD and answering the pull request lookup with none leaves the repository's
  // default branch as the only source.
  git(repo_, {"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  // "develop" exists only locally, so it is compared by its bare name rather than as
  // origin/develop.
  git(repo_, {"branch", "develop", "main"});
  out = summarize({});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->json->at("baseSource"), "repo-default");
  EXPECT_EQ(out->json->at("base"), "develop");
  EXPECT_TRUE(out->text.starts_with("Branch: feature\ncompared against develop\n"));

  // No repository either (organization and project from the environment, a
  // remote that is not Azure Repos): nothing to compare against.
  git(repo_, {"remote", "set-url", "origin", "https://example.com/some.git"});
  // The organization and project come from the environment, but with a non-Azure remote no
  // repository is known, so there is no default branch to fall back on.
  env_map_ = {{"ZELK_ORG", "fabrikam"}, {"ZELK_PROJECT", "Fiber Project"}};
  out = summarize({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Could not tell what to compare \"feature\" against.",
                                    {"Pass --base <branch>."}));

  // Detached HEAD without a target.
  git(repo_, {"checkout", "-q", "--detach"});
  // Even with --base given, a detached HEAD and no target leaves no branch to summarize.
  out = summarize({.base = "main"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Not on a branch — pass a branch, PR id or PR link."));
}

TEST_F(SummarizeTest, BranchOnlyOnOriginIsFetchedOnceWithTheTokenInTheEnvironment) {
  // The "server": a bare repository holding a branch the clone has never seen.
  fs::path upstream = make_dir("upstream.git");
  git(upstream, {"init", "-q", "--bare"});
  git(repo_, {"push", "-q", upstream.string(), "feature:remote-only"});
  git(repo_, {"push", "-q", upstream.string(), "main:main"});

  // git fetch runs for real, from the bare repository instead of the Azure URL.
  auto fetches = std::make_shared<std::vector<std::pair<std::vector<std::string>, EnvPairs>>>();
  AppContext ctx = context(repo_);
  GitRunner inner = ctx.git;
  // Wraps the fixture's git runner: every command except fetch passes through unchanged, while
  // each fetch is recorded with its environment and then run for real with the remote argument
  // swapped for the bare repository.
  ctx.git = [inner, fetches, upstream](const std::vector<std::string>& args, const fs::path& cwd,
                                       const EnvPairs& env) -> Result<GitOutput> {
    if (args.empty() || args[0] != "fetch") return inner(args, cwd, env);
    fetches->push_back({args, env});
    std::vector<std::string> local = args;
    local[1] = upstream.string();
    return run_git(local, cwd, {});
  };

  auto out = run_command(cli::Summarize{.target = "remote-only"}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(fetches->size(), 1u);
  EXPECT_EQ(fetches->at(0).first,
            (std::vector<std::string>{"fetch", "origin", "remote-only:refs/remotes/origin/remote-only"}));
  // The credentials go through the environment given to git, not the command line.
  EXPECT_EQ(fetches->at(0).second, git_auth_env("dev.azure.com", "token"));
  EXPECT_EQ(out->json->at("commits").size(), 1u);
  EXPECT_EQ(out->json->at("commits")[0]["subject"], "Add a");

  // Fetched before: compared as origin/<branch> without fetching again.
  out = run_command(cli::Summarize{.target = "remote-only"}, ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(fetches->size(), 1u);
  EXPECT_NE(out->text.find("Commits (1)"), std::string::npos);

  // Nowhere at all: git's own words as the hint.
  out = run_command(cli::Summarize{.target = "nowhere"}, ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "No branch named \"nowhere\" locally or on origin.",
                                    {"git fetch said: fatal: couldn't find remote ref nowhere"}));

  // A "branch" that git would read as an option never reaches git fetch.
  for (const cli::Summarize& args : {cli::Summarize{.target = "--upload-pack=touch /tmp/x"},
                                     cli::Summarize{.target = "remote-only", .base = "--output=/tmp/x"}}) {
    out = run_command(args, ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::user);
    EXPECT_TRUE(out.error().message.ends_with("is not a branch name.")) << out.error().message;
  }
  EXPECT_EQ(fetches->size(), 2u);
}

// A branch to fetch is used in the refspec only when git takes it for a
// branch name and it holds nothing a refspec reads specially, whether it was
// typed or came as a pull request's source branch.
TEST_F(SummarizeTest, OnlyPlainBranchNamesAreFetched) {
  fs::path upstream = make_dir("upstream.git");
  git(upstream, {"init", "-q", "--bare"});
  git(repo_, {"push", "-q", upstream.string(), "feature:remote-only", "feature:refs/tags/v1"});
  auto fetches = std::make_shared<std::vector<std::vector<std::string>>>();
  AppContext ctx = context(repo_);
  GitRunner inner = ctx.git;
  ctx.git = [inner, fetches, upstream](const std::vector<std::string>& args, const fs::path& cwd,
                                       const EnvPairs& env) -> Result<GitOutput> {
    if (args.empty() || args[0] != "fetch") return inner(args, cwd, env);
    fetches->push_back(args);
    std::vector<std::string> local = args;
    local[1] = upstream.string();
    return run_git(local, cwd, {});
  };
  // Each name holds something a refspec or git's branch-name rules treat specially: globs, a
  // leading "+" or "^", a colon, "..", a ".lock" ending, "@{", a space, "~", a trailing slash, or
  // nothing at all.
  for (std::string name : {"*", "+remote-only", "remote*", "remote-only:x", "^remote-only", "a..b", "x.lock",
                           "@{-1}", "a b", "a~1", "x/", ""}) {
    auto out = run_command(cli::Summarize{.target = name, .base = "main"}, ctx);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), make_error(ErrorKind::user, "\"" + name + "\" is not a branch name.")) << name;
  }
  // A pull request whose source branch is "*" is checked the same way as a typed name.
  route("GET", testing::kById, pr_answer(42, "t", false, "*"));
  auto out = run_command(cli::Summarize{.target = "42"}, ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "\"*\" is not a branch name."));
  EXPECT_TRUE(fetches->empty());
  EXPECT_FALSE(git(repo_, {"for-each-ref", "refs/tags", "refs/remotes/origin/remote-only"}).size() > 0);

  // A plain name yields exactly one fetch, with the refspec built from that name alone.
  ASSERT_TRUE(run_command(cli::Summarize{.target = "remote-only", .base = "main"}, ctx));
  EXPECT_EQ(*fetches, (std::vector<std::vector<std::string>>{
                          {"fetch", "origin", "remote-only:refs/remotes/origin/remote-only"}}));
}

TEST_F(SummarizeTest, SectionsFullAndFiles) {
  // 500 characters are shown whole, while 501 characters are cut to the first 500, followed by an
  // ellipsis and a hint to use --full.
  const std::string exact(500, 'x');
  const std::string longer = std::string(500, 'y') + "z";
  git(repo_, {"config", "branch.feature.zelk-workitems", "3"});
  route("POST", kBatch,
        Json{{"value", {work_item_json(3, "Long", "Task", "Active", {{"System.Description", exact},
                                              {"Microsoft.VSTS.Common.AcceptanceCriteria", longer}})}}});
  // A second commit, so the branch is two ahead.
  commit("b.txt", "bee\n", "Add b");

  auto out = summarize({});
  ASSERT_TRUE(out);
  EXPECT_NE(out->text.find("#3 [Task/Active] Long\nDescription:\n" + exact + "\nAcceptance Criteria:\n" +
                           std::string(500, 'y') + "…\n  … --full for the rest\n\nCommits (2)\n"),
            std::string::npos)
      << out->text;

  // --full: every section whole, the whole log, the whole diff.
  out = summarize({.full = true});
  ASSERT_TRUE(out);
  const std::string log = trimmed(git(repo_, {"log", "origin/main..feature"}));
  const std::string diff = trimmed(git(repo_, {"diff", "origin/main...feature"}));
  EXPECT_NE(out->text.find("Acceptance Criteria:\n" + longer + "\n\nCommits (2)\n" + log + "\n\nDiff\n" + diff),
            std::string::npos)
      << out->text;
  EXPECT_EQ(out->json->at("log"), log);
  EXPECT_EQ(out->json->at("diff"), diff);

  // --files limits the diffs and the working tree, never the commits.
  write_file(repo_ / "a.txt", "changed\n");
  write_file(repo_ / "b.txt", "changed\n");
  write_file(repo_ / "c.txt", "untracked\n");
  // With files named, the diff for those paths is included without --full, while the full log
  // still needs --full; c.txt is untracked and appears only in the untracked list.
  out = summarize({.files = {"a.txt", "c.txt"}});
  ASSERT_TRUE(out);
  const Json& json = *out->json;
  EXPECT_EQ(json["commits"].size(), 2u);
  EXPECT_EQ(json["diffStat"], trimmed(git(repo_, {"diff", "--stat", "origin/main...feature", "--", "a.txt", "c.txt"})));
  EXPECT_EQ(json["diff"], trimmed(git(repo_, {"diff", "origin/main...feature", "--", "a.txt", "c.txt"})));
  EXPECT_FALSE(json.contains("log"));
  EXPECT_EQ(json["uncommitted"]["stat"], trimmed(git(repo_, {"diff", "--stat", "HEAD", "--", "a.txt", "c.txt"})));
  EXPECT_EQ(json["uncommitted"]["untracked"], Json::array({"c.txt"}));
  // The working-tree diff holds only a.txt, because git diff leaves out the untracked c.txt.
  EXPECT_EQ(json["uncommitted"]["diff"], trimmed(git(repo_, {"diff", "HEAD", "--", "a.txt"})));
  EXPECT_EQ(json["diffStat"].get<std::string>().find("b.txt"), std::string::npos);

  // Only untracked files: an empty stat line, then the files.
  git(repo_, {"checkout", "-q", "--", "a.txt", "b.txt"});
  out = summarize({});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->text.ends_with("Uncommitted — in the working tree, not in the diff above\n\n  ? c.txt"))
      << out->text;
  EXPECT_EQ(out->json->at("uncommitted"), (Json{{"stat", ""}, {"untracked", {"c.txt"}}}));
}

TEST_F(SummarizeTest, NothingToShow) {
  // "empty" starts at main, so it has no commits and no changes relative to the base.
  git(repo_, {"checkout", "-q", "-b", "empty", "main"});
  auto out = summarize({});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "Branch: empty\ncompared against origin/main\n\n(no linked work items — see `zelk link`)\n"
                       "Commits (0)\n  (none)\n\nDiff\n  (no changes)");
  EXPECT_EQ(out->json->at("commits"), Json::array());
  EXPECT_EQ(out->json->at("diffStat"), "");
}

}  // namespace
}  // namespace zelk
