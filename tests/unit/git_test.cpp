/*
 * Tests the git helpers two ways. ScriptedGit swaps the context's git runner for a queue of canned
 * outputs and records each argument list and environment, so helpers such as git_stdout,
 * check_git_version and origin_head_branch are checked for the exact command they send and how
 * they read what comes back. The GitEnvTest cases run real git, or sh scripts standing in for it,
 * in isolated temporary repositories. They check run_git's folder handling, what reaches the
 * child's environment and arguments, how start failures are reported, and runs in parallel.
 */
#include "ado/git.hpp"

#include "git_env.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <thread>

namespace zelk {
namespace {

using testing::GitEnvTest;
using testing::read_file;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A context whose runner answers from a script of outputs and records the arguments.
struct ScriptedGit {
  explicit ScriptedGit(std::vector<Result<GitOutput>> scripted) : answers(std::move(scripted)) {}
  // Outputs handed out front first, one per call; the runner removes each as it is used.
  std::vector<Result<GitOutput>> answers;
  std::vector<Args> calls;
  std::vector<EnvPairs> envs;
  AppContext context() {
    AppContext ctx;
    ctx.cwd = "/some/where";
    // The lambda captures `this`, so the ScriptedGit must outlive every context made from it; each
    // call also checks that the helper ran git in the context's folder.
    ctx.git = [this](const Args& args, const fs::path& cwd, const EnvPairs& env) -> Result<GitOutput> {
      EXPECT_EQ(cwd, fs::path("/some/where"));
      calls.push_back(args);
      envs.push_back(env);
      // Once the script runs dry, every further call succeeds with empty output rather than
      // failing.
      if (answers.empty()) return GitOutput{"", "", true};
      auto answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    };
    return ctx;
  }
};

// Shorthands for a successful call with this standard output and a failed call with this standard
// error.
GitOutput ok(std::string out) { return GitOutput{std::move(out), "", true}; }
GitOutput failed(std::string err) { return GitOutput{"", std::move(err), false}; }

TEST(GitHelpersTest, GitStdoutTrimsTheEndOnly) {
  // Trailing whitespace, "\r\n" included, is cut while leading spaces stay (" x " gives " x");
  // output that is all whitespace or empty gives nullopt, and so does a failed git, even one that
  // printed something.
  const std::pair<GitOutput, std::optional<std::string>> cases[] = {
      {ok("true\r\n"), "true"},
      {ok(" x "), " x"},
      {ok("a\nb\n\n"), "a\nb"},
      {ok(" \n\t"), std::nullopt},
      {ok(""), std::nullopt},
      {GitOutput{"printed anyway\n", "fatal", false}, std::nullopt},
  };
  for (const auto& [answer, want] : cases) {
    ScriptedGit git{{answer}};
    auto ctx = git.context();
    auto got = git_stdout(ctx, {"rev-parse", "HEAD"});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << answer.stdout_text;
    EXPECT_EQ(git.calls, (std::vector<Args>{{"rev-parse", "HEAD"}}));
    // git_stdout adds no environment of its own, so the one recorded env is empty.
    EXPECT_EQ(git.envs, (std::vector<EnvPairs>{{}}));
  }
}

// A git older than the oldest that zelk supports is named; one whose version
// cannot be told is let be.
TEST(GitHelpersTest, CheckGitVersion) {
  // The cut-off is 2.31, compared number by number: 2.3.10 is older because 3 < 31. Suffixes past
  // the numbers (".windows.1", "(Apple ...)") are ignored and left out of the message, a two-part
  // "3.0" passes, and text that yields no version passes too.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"git version 2.31.0\n", std::nullopt},
      {"git version 2.45.1.windows.1\n", std::nullopt},
      {"git version 2.37.1 (Apple Git-137.1)\n", std::nullopt},
      {"git version 3.0\n", std::nullopt},
      {"git version 2.30.9\n", "2.30.9"},
      {"git version 2.3.10\n", "2.3.10"},
      {"git version 1.99.0\n", "1.99.0"},
      {"git version 2.25.1 (Apple Git-1)\n", "2.25.1"},
      {"something else\n", std::nullopt},
      {"git version two\n", std::nullopt},
  };
  for (const auto& [text, old] : cases) {
    ScriptedGit git{{ok(text)}};
    auto ctx = git.context();
    auto checked = check_git_version(ctx);
    if (old)
      EXPECT_EQ(checked.error(), make_error(ErrorKind::prereq,
                                            "zelk needs git 2.31 or later; this git is " + *old + ".",
                                            {"Install a newer git, or put one first on PATH."}))
          << text;
    else
      EXPECT_TRUE(checked) << text;
    EXPECT_EQ(git.calls, (std::vector<Args>{{"version"}}));
  }
  // A failing `git version` also counts as a version that cannot be told, so the check passes.
  ScriptedGit failing{{failed("fatal: no")}};
  auto ctx = failing.context();
  EXPECT_TRUE(check_git_version(ctx));
}

TEST(GitHelpersTest, RunGitCheckedReportsStandardError) {
  ScriptedGit git{{failed("  oops\n")}};
  auto ctx = git.context();
  auto got = run_git_checked(ctx, {"config", "--unset", "k"});
  ASSERT_FALSE(got);
  // The message is the command with its arguments, then standard error trimmed at both ends ("
  // oops\n" becomes "oops").
  EXPECT_EQ(got.error(), make_error(ErrorKind::external, "git config --unset k failed:\noops"));

  ScriptedGit quiet{{ok("")}};
  auto ctx2 = quiet.context();
  // Unlike git_stdout, a success with empty output gives an empty string, not nullopt.
  EXPECT_EQ(run_git_checked(ctx2, {"config", "a", "b"}).value(), "");
}

TEST(GitHelpersTest, OriginHeadBranch) {
  // Only a leading "origin/" is stripped, once, so "origin/release/1.0" keeps its inner slash and
  // bare "origin/" gives ""; another remote's name stays whole, and a missing origin/HEAD gives
  // nullopt rather than an error.
  const std::pair<GitOutput, std::optional<std::string>> cases[] = {
      {ok("origin/main\n"), "main"},
      {ok("upstream/main\n"), "upstream/main"},
      {ok("origin/"), ""},
      {ok("origin/release/1.0"), "release/1.0"},
      {failed("fatal: ref refs/remotes/origin/HEAD is not a symbolic ref"), std::nullopt},
  };
  for (const auto& [answer, want] : cases) {
    ScriptedGit git{{answer}};
    auto ctx = git.context();
    EXPECT_EQ(origin_head_branch(ctx).value(), want);
    EXPECT_EQ(git.calls, (std::vector<Args>{{"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}}));
  }
}

TEST(GitHelpersTest, GitWithPaths) {
  // Four scripted answers taken in order: paths go after "--" only when the flag is true and the
  // list is not empty, and a failing git gives "" instead of an error.
  ScriptedGit git{{ok("x\n"), ok("y"), ok(""), failed("bad")}};
  auto ctx = git.context();
  EXPECT_EQ(git_with_paths({"a", "b"}, ctx, {"diff", "HEAD"}, true).value(), "x");
  EXPECT_EQ(git_with_paths({"a", "b"}, ctx, {"diff", "HEAD"}, false).value(), "y");
  EXPECT_EQ(git_with_paths({}, ctx, {"diff", "HEAD"}, true).value(), "");
  EXPECT_EQ(git_with_paths({"a"}, ctx, {"diff"}, true).value(), "");  // git failed
  EXPECT_EQ(git.calls, (std::vector<Args>{{"diff", "HEAD", "--", "a", "b"},
                                          {"diff", "HEAD"},
                                          {"diff", "HEAD"},
                                          {"diff", "--", "a"}}));
}

TEST(GitHelpersTest, RememberTeamPassesTheNameAsOneArgument) {
  ScriptedGit git{{ok("ignored"), failed("error: could not lock config file\n")}};
  auto ctx = git.context();
  // The name travels as a single argument, so the shell characters reach git as plain text; a
  // successful config's output is ignored.
  EXPECT_TRUE(remember_team(ctx, "My Team; rm -rf"));
  auto second = remember_team(ctx, "T");
  ASSERT_FALSE(second);
  // The failure message is built as run_git_checked builds it, with standard error's trailing
  // newline trimmed.
  EXPECT_EQ(second.error().message, "git config zelk.team T failed:\nerror: could not lock config file");
  EXPECT_EQ(git.calls, (std::vector<Args>{{"config", "zelk.team", "My Team; rm -rf"}, {"config", "zelk.team", "T"}}));
}

TEST(GitHelpersTest, SplitTabLines) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Only the first tab splits, so "x\ty" stays whole; a line with no tab is dropped, and "\r\n"
  // ends a line without leaving its "\r".
  EXPECT_EQ(split_tab_lines("abc\tfix: one\r\nno tab here\ndef\tx\ty"), (Pairs{{"abc", "fix: one"}, {"def", "x\ty"}}));
  EXPECT_EQ(split_tab_lines(""), Pairs{});
  // An empty line is skipped, but a line starting with a tab keeps its empty key.
  EXPECT_EQ(split_tab_lines("a\tb\n\n\tc\n"), (Pairs{{"a", "b"}, {"", "c"}}));
  EXPECT_EQ(split_tab_lines("a\tb\r"), (Pairs{{"a", "b\r"}}));  // only "\r\n" ends a line with its "\r"
}

TEST(GitHelpersTest, AuthEnvironment) {
  EXPECT_EQ(git_auth_env("dev.azure.com", "tok"), (EnvPairs{
                                                      {"GIT_CONFIG_COUNT", "2"},
                                                      {"GIT_CONFIG_KEY_0", "credential.helper"},
                                                      {"GIT_CONFIG_VALUE_0", ""},
                                                      {"GIT_CONFIG_KEY_1", "http.https://dev.azure.com/.extraheader"},
                                                      {"GIT_CONFIG_VALUE_1", "Authorization: Bearer tok"},
                                                  }));
  // An empty token still yields all five pairs; the header simply ends after "Bearer ".
  auto empty = git_auth_env("org.visualstudio.com", "");
  ASSERT_EQ(empty.size(), 5u);
  EXPECT_EQ(empty[4].second, "Authorization: Bearer ");
}

// Real git ------------------------------------------------------------------

using RunGitTest = GitEnvTest;

TEST_F(RunGitTest, RunsInTheGivenFolderOnly) {
  auto repo = make_repo("repo");
  auto plain = make_dir("plain");
  auto before = fs::current_path();

  auto inside = run_git({"rev-parse", "--is-inside-work-tree"}, repo, {});
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->success);
  EXPECT_EQ(inside->stdout_text, "true\n");

  auto outside = run_git({"rev-parse", "--is-inside-work-tree"}, plain, {});
  ASSERT_TRUE(outside);  // a failing git is a result, not an error
  EXPECT_FALSE(outside->success);
  EXPECT_NE(outside->stderr_text.find("not a git repository"), std::string::npos);

  // Run from inside .git, rev-parse still succeeds, and the test's own folder stays unchanged
  // because only the child's folder is set.
  auto top = run_git({"rev-parse", "--show-toplevel"}, repo / ".git", {});
  ASSERT_TRUE(top);
  EXPECT_EQ(fs::current_path(), before);  // the program's own folder never changes
}

TEST_F(RunGitTest, AFolderThatIsNotThereIsNamed) {
  auto plain = make_dir("plain");
  auto file = plain / "file";
  std::ofstream(file) << "x";
  struct Case {
    fs::path cwd;
    std::string message;
  };
  // Both a missing folder and a path to a plain file are refused before git starts, each with its
  // own message and kind external.
  for (const auto& c : {Case{plain / "missing", "The folder " + (plain / "missing").string() + " does not exist."},
                        Case{file, file.string() + " is not a folder."}}) {
    auto ran = run_git({"status"}, c.cwd, {});
    ASSERT_FALSE(ran) << c.cwd;
    EXPECT_EQ(ran.error(), make_error(ErrorKind::external, c.message));
  }
}

TEST_F(RunGitTest, AuthEnvironmentReachesGitAndNotItsArguments) {
  auto repo = make_repo("repo");
  const std::string token = "eyJ0eXAiOiJKV1QiLCJzZWNyZXQiOnRydWV9.secret-token";
  auto env = git_auth_env("dev.azure.com", token);

  // Real git reads the header and the emptied credential helper from its environment.
  auto header = run_git({"config", "--get", "http.https://dev.azure.com/.extraheader"}, repo, env);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->stdout_text, "Authorization: Bearer " + token + "\n");
  // An empty credential.helper prints as one blank line, which shows git saw the value from the
  // environment.
  auto helper = run_git({"config", "--get-all", "credential.helper"}, repo, env);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->stdout_text, "\n");

  // A stand-in git shows exactly what a started git receives.
  auto bin = make_program_dir("bin", "git",
                              "#!/bin/sh\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ZELK_TEST_OUT/args\"\n"
                              "env > \"$ZELK_TEST_OUT/env\"\n"
                              "pwd > \"$ZELK_TEST_OUT/cwd\"\n"
                              "cat > \"$ZELK_TEST_OUT/stdin\"\n"
                              "printf 'out\\377put'; printf 'err' >&2; exit 3\n");
  auto out_dir = make_dir("out");
  env_.set("ZELK_TEST_OUT", out_dir.string());
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  // Set to 1 in the test process so the check below shows run_git forcing it to 0 in the child.
  env_.set("GIT_TERMINAL_PROMPT", "1");

  // Appended after the auth pairs; the child sees auto and never sees the never value that would
  // otherwise apply.
  env.emplace_back("GCM_INTERACTIVE", "auto");  // later pairs win over the fixed ones
  auto got = run_git({"fetch", "origin", "a b"}, repo, env);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->success);
  // The lone byte 0xFF comes back as U+FFFD in UTF-8, and exit 3 is still a result with success
  // false.
  EXPECT_EQ(got->stdout_text, "out\xEF\xBF\xBDput");
  EXPECT_EQ(got->stderr_text, "err");

  // "a b" stays one argument, and the token appears only in the environment, never among the
  // arguments.
  EXPECT_EQ(read_file(out_dir / "args"), "fetch\norigin\na b\n");
  EXPECT_EQ(read_file(out_dir / "args").find("secret"), std::string::npos);
  EXPECT_EQ(read_file(out_dir / "cwd"), repo.string() + "\n");
  // Empty because the child's standard input gives end of file at once.
  EXPECT_EQ(read_file(out_dir / "stdin"), "");
  std::string child_env = read_file(out_dir / "env");
  EXPECT_NE(child_env.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(child_env.find("GCM_INTERACTIVE=auto\n"), std::string::npos);
  EXPECT_EQ(child_env.find("GCM_INTERACTIVE=never\n"), std::string::npos);
  EXPECT_NE(child_env.find("GIT_CONFIG_VALUE_1=Authorization: Bearer " + token + "\n"), std::string::npos);
  EXPECT_NE(child_env.find("HOME=" + home_.string() + "\n"), std::string::npos);  // the process environment is inherited
}

TEST_F(RunGitTest, RememberTeamAndOriginHeadWithRealGit) {
  auto upstream = make_repo("upstream");
  auto clone = root_.path() / "clone";
  // The clone points origin/HEAD at upstream's main; `set-head -d` below removes it, and
  // origin_head_branch then gives nullopt.
  git(root_.path(), {"clone", "-q", upstream.string(), clone.string()});
  AppContext ctx;
  ctx.cwd = clone;
  ctx.git = run_git;
  EXPECT_EQ(origin_head_branch(ctx).value(), std::optional<std::string>("main"));
  ASSERT_TRUE(remember_team(ctx, "Team A"));
  EXPECT_EQ(git(clone, {"config", "zelk.team"}), "Team A\n");

  git(clone, {"remote", "set-head", "origin", "-d"});
  EXPECT_EQ(origin_head_branch(ctx).value(), std::nullopt);
}

TEST_F(RunGitTest, WithoutGitOnPathEveryHelperFailsWithThePrerequisiteError) {
  auto repo = make_repo("repo");
  auto empty_bin = make_dir("empty-bin");
  // PATH holds only an empty folder, so git cannot be found at all.
  env_.set("PATH", empty_bin.string());
  const Error want = make_error(ErrorKind::prereq, "git is not installed or not on PATH.");

  AppContext ctx;
  ctx.cwd = repo;
  ctx.git = run_git;
  EXPECT_EQ(run_git({"status"}, repo, {}).error(), want);
  EXPECT_EQ(git_stdout(ctx, {"status"}).error(), want);
  EXPECT_EQ(run_git_checked(ctx, {"status"}).error(), want);
  // Even helpers that turn a failing git into a value, such as origin_head_branch and
  // git_with_paths, pass this error through unchanged.
  EXPECT_EQ(origin_head_branch(ctx).error(), want);
  EXPECT_EQ(remember_team(ctx, "t").error(), want);
  EXPECT_EQ(git_with_paths({"a"}, ctx, {"diff"}, true).error(), want);
}

TEST_F(RunGitTest, OtherStartFailuresAreNotCalledMissingGit) {
  // git is on PATH, but the folder to run it in does not exist: that is what is said.
  auto got = run_git({"status"}, root_.path() / "no-such-folder", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::external);
  EXPECT_TRUE(got.error().message.ends_with("no-such-folder does not exist.")) << got.error().message;

  // A git on PATH that cannot be executed.
  auto bin = make_dir("bin");
  testing::write_file(bin / "git", "#!/bin/sh\n");
  // Read and write bits without execute, so the file is found on PATH but cannot be started.
  fs::permissions(bin / "git", fs::perms::owner_read | fs::perms::owner_write);
  env_.set("PATH", bin.string());
  auto denied = run_git({"status"}, root_.path(), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ErrorKind::external);
}

using GitConcurrencyTest = GitEnvTest;

// Each run gets its own folder and its own output, whatever runs beside it.
TEST_F(GitConcurrencyTest, ParallelRunsStayApart) {
  constexpr int kRepos = 4, kRounds = 5;
  std::vector<fs::path> repos;
  for (int i = 0; i < kRepos; ++i) {
    repos.push_back(make_repo("repo" + std::to_string(i)));
    git(repos.back(), {"config", "zelk.team", "team" + std::to_string(i)});
  }
  // Each thread writes only its own slots, i * kRounds + r, so no two threads touch one element;
  // an error message stored there shows up as a mismatch.
  std::vector<std::string> seen(kRepos * kRounds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRepos; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        auto out = run_git({"config", "zelk.team"}, repos[static_cast<std::size_t>(i)], {});
        seen[static_cast<std::size_t>(i * kRounds + r)] = out ? out->stdout_text : out.error().message;
      }
    });
  }
  // All threads are joined before `seen` is read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRepos; ++i)
    for (int r = 0; r < kRounds; ++r)
      EXPECT_EQ(seen[static_cast<std::size_t>(i * kRounds + r)], "team" + std::to_string(i) + "\n");
}

}  // namespace
}  // namespace zelk
