// Running git: the one routine that starts it (`run_git`, the GitRunner of every
// AppContext) and the helpers through which everything else runs it.
#pragma once

#include "app.hpp"
#include "error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

// Runs git (found on the process PATH) with `args`, in `cwd` (for the child
// only; an empty cwd leaves the program's own), with the process environment
// plus GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=never and then `env` (later pairs
// win). No standard input; both outputs captured whole and read as UTF-8 with
// invalid sequences replaced. A non-zero exit is a normal result (success false).
// Errors: "prereq" "git is not installed or not on PATH." when no git is on
// PATH; "external" "Could not run git: {}" when it cannot be started.
// Safe to call from several threads at once.
Result<GitOutput> run_git(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const EnvPairs& env);

// The environment that makes git send `token` as a bearer Authorization header
// to https://`host`/ only and ask no credential helper. Pass it as the runner's
// extra environment: the token never appears on git's command line.
EnvPairs git_auth_env(std::string_view host, std::string_view token);

// The oldest git zelk supports: the branch links are read with
// `git config --show-scope` (git 2.26) and locked in the folder that
// `git rev-parse --path-format=absolute` names (git 2.31).
inline constexpr int kOldestGitMajor = 2;
inline constexpr int kOldestGitMinor = 31;

// Runs `git version`: a "prereq" error naming this git's version and the
// oldest supported one when it is older; nothing when it is new enough or
// its version cannot be told.
Status check_git_version(const AppContext& ctx);

// Runs a `git config` that reads (--get-all, --get-regexp): its standard
// output whole, or none when git found nothing (exit code 1 and no output at
// all). Any other failure, a git ended by a signal included, is an "external"
// error "git {args} failed:\n{standard error, else how it ended}", or the
// error of check_git_version when this git is too old.
Result<std::optional<std::string>> read_git_config(const AppContext& ctx, const std::vector<std::string>& args);

// Whether git, run for `ctx`, has no folder to look in: the context names
// none, so git would run in the program's current folder, and that folder has
// been removed since the program started.
bool current_folder_removed(const AppContext& ctx);

// "user" "The current folder no longer exists.", with the hint "Change to a
// folder that exists." and then `hints`.
Error removed_folder_error(std::vector<std::string> hints = {});

// The helpers below run the context's GitRunner in ctx.cwd; an Error from the
// runner (git missing, cannot start) is always returned unchanged. Where the
// current folder was removed (current_folder_removed) they run no git and
// return removed_folder_error: nothing of a clone can be read there.

// The context's GitRunner (run_git when it has none) with `args` and `env`.
Result<GitOutput> run_git_in(const AppContext& ctx, const std::vector<std::string>& args, const EnvPairs& env = {});
// Whether ctx.cwd is inside a git work tree. A removed current folder is in
// none and no git is run: options and variables may still name what a clone
// would have.
Result<bool> inside_work_tree(const AppContext& ctx);

// git's standard output without trailing white space; none when git failed or printed only white space.
Result<std::optional<std::string>> git_stdout(const AppContext& ctx, const std::vector<std::string>& args);
// Like git_stdout, but a failed git is an "external" error "git {args} failed:\n{trimmed stderr}";
// success with no output gives the empty text.
Result<std::string> run_git_checked(const AppContext& ctx, const std::vector<std::string>& args);
// The default branch of `origin` ("main"), from refs/remotes/origin/HEAD; none when not set.
Result<std::optional<std::string>> origin_head_branch(const AppContext& ctx);
// Stores the team for new work items as git config "zelk.team".
Status remember_team(const AppContext& ctx, const std::string& team);
// git_stdout of `args`, followed by "--" and `paths` when use_paths and paths is not empty;
// none becomes the empty text.
Result<std::string> git_with_paths(const std::vector<std::string>& paths, const AppContext& ctx,
                                   const std::vector<std::string>& args, bool use_paths);
// Each line ("\n" or "\r\n") split at its first tab; lines without a tab are skipped.
std::vector<std::pair<std::string, std::string>> split_tab_lines(std::string_view text);

}  // namespace zelk
