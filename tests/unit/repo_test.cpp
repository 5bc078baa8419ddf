/*
 * Checks how a repo context (organization, organization URL, project, repo, branch) is resolved
 * from a link hint, the context's options, its own environment map and the git origin remote, and
 * which git commands that takes. RepoContextTest gives every AppContext it builds one shared
 * RecordingRunner as its git runner, so a test can assert both the result and the exact order of
 * git argument lists run so far. Repositories and plain folders come from the GitEnvTest helpers.
 * The last tests cover the order of sources in pick_setting and the AppContext that
 * finish_request_context assembles, whose git runner really runs git.
 */
#include "ado/repo.hpp"

#include "ado/client.hpp"
#include "fake_backend.hpp"
#include "git_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::RecordingRunner;

// The work-tree test, the origin lookup and the branch lookup, in the order resolve_repo_context
// runs them; tests compare calls() against these.
const Args kWorkTree = {"rev-parse", "--is-inside-work-tree"};
const Args kRemote = {"remote", "get-url", "origin"};
const Args kBranch = {"rev-parse", "--abbrev-ref", "HEAD"};
// Message of the user error returned when no organization can be settled; kNoContextHint is the
// one hint that goes with it.
const std::string kNoContext = "Could not tell which Azure DevOps organization and project this is about.";
const std::string kNoContextHint =
    "Run it inside a repo cloned from Azure Repos, or pass --org and --project (or set ZELK_ORG and ZELK_PROJECT).";

class RepoContextTest : public testing::GitEnvTest {
 protected:
  // Sets only cwd and the recording git runner, leaving org, project, repo and env empty so each
  // test fills in just what it checks. Every context shares recorder_, so calls accumulate across
  // all contexts made in one test.
  AppContext context(const fs::path& cwd) {
    AppContext ctx;
    ctx.cwd = cwd;
    ctx.git = recorder_.runner();
    return ctx;
  }
  fs::path repo_with_origin(const std::string& name, const std::string& origin) {
    auto dir = make_repo(name);
    git(dir, {"remote", "add", "origin", origin});
    return dir;
  }
  // Every git argument list run through any context of this test so far, oldest first.
  const std::vector<Args>& calls() const { return *recorder_.calls; }

  RecordingRunner recorder_;
};

// A single trailing .git is stripped case-sensitively, path after the repo is ignored, a
// visualstudio.com host gives the lowercased organization and a DefaultCollection segment is
// skipped, the SSH host matches in any case, segments are percent-decoded and a project may span
// segments. Remotes that are not Azure Repos, or lack a project or repo, give nullopt as a success
// rather than an error.
TEST_F(RepoContextTest, EveryRemoteForm) {
  struct Case {
    std::string origin;
    std::optional<RemoteParts> want;
  };
  const Case cases[] = {
      {"https://ORG@dev.azure.com/ORG/PROJECT/_git/REPO", RemoteParts{"ORG", "PROJECT", "REPO"}},
      {"https://dev.azure.com/Org/My%20Project/_git/My%20Repo", RemoteParts{"Org", "My Project", "My Repo"}},
      {"git@ssh.dev.azure.com:v3/ORG/PROJECT/REPO", RemoteParts{"ORG", "PROJECT", "REPO"}},
      {"ssh://git@ssh.dev.azure.com/v3/ORG/PROJECT/REPO.git", RemoteParts{"ORG", "PROJECT", "REPO"}},
      {"git@SSH.DEV.AZURE.COM:v3/ORG/PROJECT/REPO/extra", RemoteParts{"ORG", "PROJECT", "REPO"}},
      {"https://ORG.visualstudio.com/DefaultCollection/PROJECT/_git/REPO", RemoteParts{"org", "PROJECT", "REPO"}},
      {"https://ORG.visualstudio.com/PROJECT/_git/REPO.git", RemoteParts{"org", "PROJECT", "REPO"}},
      {"https://dev.azure.com/ORG/A/B/_git/R", RemoteParts{"ORG", "A/B", "R"}},
      {"https://dev.azure.com/ORG/P/_git/R.GIT", RemoteParts{"ORG", "P", "R.GIT"}},
      {"https://dev.azure.com/ORG/P/_git/R.git.git", RemoteParts{"ORG", "P", "R.git"}},
      {"https://dev.azure.com/ORG/P/_git/R/pullrequest/5", RemoteParts{"ORG", "P", "R"}},
      {"https://ORG.visualstudio.com/_git/REPO", std::nullopt},
      {"https://dev.azure.com/ORG/_git/R", std::nullopt},
      {"https://dev.azure.com/ORG/P/_git", std::nullopt},
      {"https://dev.azure.com/ORG/P/_GIT/R", std::nullopt},
      {"git@ssh.dev.azure.com:v3/ORG/PROJECT", std::nullopt},
      {"https://github.com/o/r.git", std::nullopt},
      {"/srv/git/project.git", std::nullopt},
      {"../sibling", std::nullopt},
  };
  auto dir = make_repo("repo");
  // The origin exists once with a placeholder, so each case only needs set-url.
  git(dir, {"remote", "add", "origin", "x"});
  for (const auto& c : cases) {
    git(dir, {"remote", "set-url", "origin", c.origin});
    auto ctx = context(dir);
    // With true the remote is read straight away; with false nothing runs (see
    // RemoteIsNotReadOutsideAWorkTree).
    auto got = remote_repo_parts(ctx, true);
    ASSERT_TRUE(got) << c.origin;
    EXPECT_EQ(*got, c.want) << c.origin;
  }
}

// The user part of the URL is dropped, the organization URL is built on dev.azure.com, a branch
// name with a slash comes back whole, and exactly three git runs happen, in order.
TEST_F(RepoContextTest, FromTheRemoteWithThreeGitRunsInOrder) {
  auto dir = repo_with_origin("repo", "https://Org@dev.azure.com/Org/Proj/_git/Repo");
  git(dir, {"checkout", "-q", "-b", "feature/x"});
  auto ctx = context(dir);
  auto got = resolve_repo_context(ctx, {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (RepoContext{"Org", "https://dev.azure.com/Org", "Proj", "Repo", "feature/x"}));
  EXPECT_EQ(calls(), (std::vector<Args>{kWorkTree, kRemote, kBranch}));
}

// Order per field: link hint, then option, then the context's env map, then the remote. The
// remote's repo survives only when the chosen organization and project equal the remote's exactly,
// so a difference in case alone drops it. An empty string counts as present and wins. The repo
// comes from the hint, --repo or the remote; no variable names it.
TEST_F(RepoContextTest, Precedence) {
  auto dir = repo_with_origin("repo", "https://dev.azure.com/RemoteOrg/RemoteProj/_git/RemoteRepo");
  struct Case {
    std::string name;
    RepoHint hint;
    std::optional<std::string> org, project, repo;  // options
    std::map<std::string, std::string> env;
    std::string want_org, want_project;
    std::optional<std::string> want_repo;
  };
  const std::vector<Case> cases = {
      {"remote only", {}, {}, {}, {}, {}, "RemoteOrg", "RemoteProj", "RemoteRepo"},
      {"environment beats the remote; another org drops the remote's repo",
       {}, {}, {}, {}, {{"ZELK_ORG", "EnvOrg"}}, "EnvOrg", "RemoteProj", std::nullopt},
      {"environment naming the remote's own values keeps its repo",
       {}, {}, {}, {}, {{"ZELK_ORG", "RemoteOrg"}, {"ZELK_PROJECT", "RemoteProj"}}, "RemoteOrg", "RemoteProj",
       "RemoteRepo"},
      {"option beats the environment",
       {}, "OptOrg", "OptProj", {}, {{"ZELK_ORG", "EnvOrg"}, {"ZELK_PROJECT", "EnvProj"}}, "OptOrg", "OptProj",
       std::nullopt},
      {"option differing only in case does not keep the remote's repo",
       {}, "remoteorg", {}, {}, {}, "remoteorg", "RemoteProj", std::nullopt},
      {"link beats option, environment and remote",
       {"LinkOrg", "LinkProj", std::nullopt}, "OptOrg", "OptProj", {}, {{"ZELK_ORG", "EnvOrg"}}, "LinkOrg",
       "LinkProj", std::nullopt},
      {"empty environment value is present", {}, {}, {}, {}, {{"ZELK_ORG", ""}}, "", "RemoteProj", std::nullopt},
      {"empty option beats the environment", {}, "", {}, {}, {{"ZELK_ORG", "EnvOrg"}}, "", "RemoteProj",
       std::nullopt},
      {"empty link value beats everything", {"", "", std::nullopt}, "OptOrg", {}, {}, {}, "", "", std::nullopt},
      {"project alone from the environment", {}, {}, {}, {}, {{"ZELK_PROJECT", "Other"}}, "RemoteOrg", "Other",
       std::nullopt},
      {"--repo beats the remote", {}, {}, {}, "OptRepo", {}, "RemoteOrg", "RemoteProj", "OptRepo"},
      {"empty --repo is present", {}, {}, {}, "", {}, "RemoteOrg", "RemoteProj", ""},
      {"link repo beats --repo", {std::nullopt, std::nullopt, "LinkRepo"}, {}, {}, "OptRepo", {}, "RemoteOrg",
       "RemoteProj", "LinkRepo"},
      {"no environment variable names a repo", {}, "X", "Y", {}, {{"ZELK_REPO", "EnvRepo"}}, "X", "Y",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto ctx = context(dir);
    ctx.org = c.org;
    ctx.project = c.project;
    ctx.repo = c.repo;
    ctx.env = EnvMap(c.env.begin(), c.env.end());
    auto got = resolve_repo_context(ctx, c.hint);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->org, c.want_org) << c.name;
    // The organization URL is dev.azure.com plus the organization as chosen, so an empty
    // organization gives the bare host URL.
    EXPECT_EQ(got->org_url, "https://dev.azure.com/" + c.want_org) << c.name;
    EXPECT_EQ(got->project, c.want_project) << c.name;
    EXPECT_EQ(got->repo, c.want_repo) << c.name;
    EXPECT_EQ(got->branch, std::optional<std::string>("main")) << c.name;
  }
}

// Values in the real process environment are not seen; only ctx.env counts, so a plain folder with
// no options still fails.
TEST_F(RepoContextTest, ProcessEnvironmentIsNotConsulted) {
  auto dir = make_dir("plain");
  env_.set("ZELK_ORG", "ProcOrg");
  env_.set("ZELK_PROJECT", "ProcProj");
  auto ctx = context(dir);  // its map holds neither
  auto got = resolve_repo_context(ctx, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNoContext);
}

// The organization goes into the URL without percent-encoding, space included.
TEST_F(RepoContextTest, OrgUrlKeepsTheOrganizationAsWritten) {
  auto ctx = context(make_dir("plain"));
  ctx.org = "My Org";
  ctx.project = "P";
  EXPECT_EQ(resolve_repo_context(ctx, {})->org_url, "https://dev.azure.com/My Org");
}

TEST_F(RepoContextTest, RemoteOrganizationDecodedToMoreThanOneSegmentAddressesNothing) {
  // The remote's segments are read percent-decoded, so its organization may
  // come back as text that is no single path segment; no request is built for it.
  struct Case {
    std::string origin, org;
  };
  const Case cases[] = {
      {"https://dev.azure.com/a%2Fb/P/_git/R", "a/b"},
      {"https://dev.azure.com/%252e%252e/P/_git/R", "%2e%2e"},
      {"git@ssh.dev.azure.com:v3/a%3Fb/P/R", "a?b"},
  };
  auto dir = make_repo("repo");
  git(dir, {"remote", "add", "origin", "x"});
  for (const auto& c : cases) {
    git(dir, {"remote", "set-url", "origin", c.origin});
    auto got = resolve_repo_context(context(dir), {});
    ASSERT_TRUE(got) << c.origin;
    EXPECT_EQ(got->org, c.org) << c.origin;
    // build_url fails before any request is made, refusing the organization URL itself, so the
    // decoded text never addresses anything.
    auto url = build_url(new_client(got->org_url, std::make_shared<testing::FakeBackend>()), "_apis/projects");
    ASSERT_FALSE(url) << c.origin << " gave " << *url;
    EXPECT_EQ(url.error().message, "\"" + got->org_url + "\" isn't an organization URL.") << c.origin;
  }
}

TEST_F(RepoContextTest, DetachedHeadAndBranchNamedHead) {
  auto dir = repo_with_origin("repo", "git@ssh.dev.azure.com:v3/O/P/R");
  // When detached, git prints HEAD for --abbrev-ref, so branch becomes nullopt while the repo
  // still comes from the remote.
  git(dir, {"checkout", "-q", "--detach"});
  auto ctx = context(dir);
  auto detached = resolve_repo_context(ctx, {});
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, std::nullopt);
  EXPECT_EQ(detached->repo, std::optional<std::string>("R"));

  // A branch that is really named head must not be taken for the detached case.
  git(dir, {"checkout", "-q", "-b", "head"});
  auto named = resolve_repo_context(ctx, {});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->branch, std::optional<std::string>("head"));
}

TEST_F(RepoContextTest, UnbornBranch) {
  auto dir = make_repo("repo", /*unborn=*/true);
  git(dir, {"remote", "add", "origin", "https://dev.azure.com/O/P/_git/R"});
  auto ctx = context(dir);
  auto got = resolve_repo_context(ctx, {});
  ASSERT_TRUE(got) << got.error().message;
  // HEAD still names the branch that has no commits yet.
  EXPECT_EQ(*got, (RepoContext{"O", "https://dev.azure.com/O", "P", "R", "main"}));
  // On an unborn branch rev-parse --abbrev-ref HEAD fails, so a fourth run asks symbolic-ref for
  // the name.
  EXPECT_EQ(calls(), (std::vector<Args>{kWorkTree, kRemote, kBranch, {"symbolic-ref", "--short", "-q", "HEAD"}}));
}

// Outside a work tree only the work-tree test runs: no remote, no branch (nullopt), and the repo
// can still come from the hint. With no org either, the user error and its hint follow after a
// second work-tree test.
TEST_F(RepoContextTest, OutsideAnyRepository) {
  auto dir = make_dir("plain");
  auto ctx = context(dir);
  ctx.org = "O";
  ctx.project = "P";
  auto got = resolve_repo_context(ctx, {std::nullopt, std::nullopt, "LinkRepo"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (RepoContext{"O", "https://dev.azure.com/O", "P", "LinkRepo", std::nullopt}));
  EXPECT_EQ(calls(), (std::vector<Args>{kWorkTree}));

  auto bare = context(dir);
  auto missing = resolve_repo_context(bare, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), make_error(ErrorKind::user, kNoContext, {kNoContextHint}));
  EXPECT_EQ(calls().size(), 2u);  // one more work-tree test, nothing else
}

TEST_F(RepoContextTest, InsideTheGitFolderCountsAsOutside) {
  auto dir = repo_with_origin("repo", "https://dev.azure.com/O/P/_git/R");
  // Inside .git, git reports no work tree, so resolution treats it like a plain folder and stops
  // after one run.
  auto ctx = context(dir / ".git");
  auto got = resolve_repo_context(ctx, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNoContext);
  EXPECT_EQ(calls(), (std::vector<Args>{kWorkTree}));
}

TEST_F(RepoContextTest, MissingOrForeignRemoteIsNoError) {
  auto none = make_repo("none");
  auto foreign = repo_with_origin("foreign", "https://github.com/o/r.git");
  // A repo with no origin and one whose origin is not Azure Repos both resolve as if there were no
  // remote: without org the result is kNoContext, and with org and project from env the repo stays
  // nullopt while the branch is still read.
  for (const auto& dir : {none, foreign}) {
    auto ctx = context(dir);
    auto failed = resolve_repo_context(ctx, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, kNoContext);

    ctx.env = {{"ZELK_ORG", "O"}, {"ZELK_PROJECT", "P"}};
    auto got = resolve_repo_context(ctx, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (RepoContext{"O", "https://dev.azure.com/O", "P", std::nullopt, "main"}));
  }
  // Failing without organization: the branch is never asked for.
  EXPECT_EQ(calls(), (std::vector<Args>{kWorkTree, kRemote, kWorkTree, kRemote, kBranch,
                                        kWorkTree, kRemote, kWorkTree, kRemote, kBranch}));
}

// False says there is no work tree, so git is not run and the answer is an empty success.
TEST_F(RepoContextTest, RemoteIsNotReadOutsideAWorkTree) {
  auto ctx = context(make_dir("plain"));
  auto got = remote_repo_parts(ctx, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(calls().empty());
}

// PATH is changed in the process environment, which is where git is looked up, unlike ctx.env.
// Even with every field given, resolution runs git and fails on its first run with the prereq
// error; remote_repo_parts(true) tries only the remote lookup.
TEST_F(RepoContextTest, WithoutGitOnPathEveryHelperFails) {
  auto dir = repo_with_origin("repo", "https://dev.azure.com/O/P/_git/R");
  env_.set("PATH", make_dir("empty-bin").string());
  const Error want = make_error(ErrorKind::prereq, "git is not installed or not on PATH.");
  auto ctx = context(dir);
  ctx.org = "O";
  ctx.project = "P";
  ctx.env = {{"ZELK_ORG", "O"}};
  EXPECT_EQ(resolve_repo_context(ctx, {"O", "P", "R"}).error(), want);
  EXPECT_EQ(remote_repo_parts(ctx, true).error(), want);
  EXPECT_EQ(calls(), (std::vector<Args>{kWorkTree, kRemote}));
}

// Sources are tried in argument order: two optional values, the env map variable named by the
// third, then the fallback. An empty string is present and ends the search; with nothing present
// and no fallback the result is nullopt.
TEST(PickSettingTest, FirstPresentValueWins) {
  AppContext ctx;
  ctx.env = {{"V", "env"}, {"EMPTY", ""}};
  using O = std::optional<std::string>;
  EXPECT_EQ(pick_setting(ctx, "a", "b", "V", "f"), O("a"));
  EXPECT_EQ(pick_setting(ctx, std::nullopt, "b", "V", "f"), O("b"));
  EXPECT_EQ(pick_setting(ctx, std::nullopt, std::nullopt, "V", "f"), O("env"));
  EXPECT_EQ(pick_setting(ctx, std::nullopt, std::nullopt, "EMPTY", "f"), O(""));
  EXPECT_EQ(pick_setting(ctx, std::nullopt, std::nullopt, "UNSET", "f"), O("f"));
  EXPECT_EQ(pick_setting(ctx, std::nullopt, std::nullopt, "UNSET", std::nullopt), std::nullopt);
  EXPECT_EQ(pick_setting(ctx, "", "b", "V", "f"), O(""));
}

using RequestContextTest = testing::GitEnvTest;

// finish_request_context copies the parts into an AppContext, sets pick, open_url and read_stdin,
// and falls back to the current folder when no cwd is given. Its git runner is real, so resolution
// reads this repo's origin: ReqOrg beats the remote and the project comes from parts.env.
TEST_F(RequestContextTest, FieldsAndAWorkingGitRunner) {
  auto dir = make_repo("repo");
  git(dir, {"remote", "add", "origin", "https://dev.azure.com/O/P/_git/R"});
  RequestContextParts parts;
  parts.org = "ReqOrg";
  parts.repo = "";
  parts.cwd = dir;
  parts.env = {{"ZELK_PROJECT", "EnvProj"}};
  parts.read_stdin = read_stdin_refused;
  parts.color = true;
  AppContext ctx = finish_request_context(std::move(parts));
  EXPECT_EQ(ctx.cwd, dir);
  EXPECT_EQ(ctx.org, std::optional<std::string>("ReqOrg"));
  EXPECT_EQ(ctx.project, std::nullopt);
  EXPECT_EQ(ctx.repo, std::optional<std::string>(""));
  EXPECT_TRUE(ctx.color);
  EXPECT_TRUE(ctx.pick && ctx.open_url && ctx.read_stdin);
  // With prompting off the picker refuses instead of asking.
  auto picked = ctx.pick("Which?", {"a", "b"}, "hint");
  EXPECT_FALSE(picked);

  auto got = resolve_repo_context(ctx, {});
  ASSERT_TRUE(got) << got.error().message;
  // The remote's repo is not used: the explicit empty repo is present, and the organization
  // differs anyway.
  EXPECT_EQ(*got, (RepoContext{"ReqOrg", "https://dev.azure.com/ReqOrg", "EnvProj", "", "main"}));

  RequestContextParts without_cwd;
  EXPECT_EQ(finish_request_context(std::move(without_cwd)).cwd, fs::current_path());
}

}  // namespace
}  // namespace zelk
