/*
 * Starts git as a child process and reads its results for the rest of zelk. run_git finds git on
 * PATH, spawns it with credential prompts disabled and captures both outputs. run_git_in routes
 * each call through the context's runner, but refuses first when the current folder is gone.
 * git_stdout, run_git_checked and read_git_config build on run_git_in and differ in how a failed
 * git is reported: as none, as an external error, or as none only for config's "nothing found".
 * read_git_config runs check_git_version after a failure so that an old git is blamed by name.
 */
#include "ado/git.hpp"

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "url/url.hpp"
#include "urls.hpp"

#include <charconv>
#include <fmt/format.h>
#include <utility>

namespace zelk {

Result<GitOutput> run_git(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const EnvPairs& env) {
  // Looking git up first keeps "not installed" apart from other start
  // failures: a missing working directory also reports ENOENT.
  auto program = platform::find_on_path("git", platform::process_path());
  if (!program) return fail(ErrorKind::prereq, "git is not installed or not on PATH.");

  platform::SpawnOptions options;
  options.program = *program;
  options.args.reserve(args.size() + 1);
  // The first argument is the conventional program name; options.program holds the path actually
  // run.
  options.args.push_back("git");
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = cwd;
  // Standard input is null, so a credential prompt could get no answer; these two pairs tell git
  // and its credential manager not to ask. The caller's pairs are appended after them.
  options.env_overrides = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}};
  options.env_overrides.insert(options.env_overrides.end(), env.begin(), env.end());
  options.stdin_mode = platform::StreamMode::Null;
  options.stdout_mode = platform::StreamMode::Capture;
  options.stderr_mode = platform::StreamMode::Capture;

  auto ran = platform::spawn_and_wait(options);
  if (!ran) {
    // The working folder is the usual culprit: say so rather than blame git.
    std::error_code error;
    // Checked only after the spawn failed. An empty cwd means the program's own folder and is not
    // examined. The error_code overloads keep a filesystem error from throwing.
    if (!cwd.empty() && !std::filesystem::is_directory(cwd, error)) {
      if (std::filesystem::exists(cwd, error))
        return fail(ErrorKind::external, fmt::format("{} is not a folder.", cwd.string()));
      return fail(ErrorKind::external, fmt::format("The folder {} does not exist.", cwd.string()));
    }
    return fail(ErrorKind::external, fmt::format("Could not run git: {}", ran.error().message));
  }
  const platform::SpawnResult& result = *ran;
  // A git ended by a signal gets exit code -1. It can therefore never pass as exit 0, nor match
  // read_git_config's exit-code-1 test.
  return GitOutput{url::utf8_lossy(result.stdout_bytes), url::utf8_lossy(result.stderr_bytes),
                   result.signal == 0 && result.exit_code == 0, result.signal == 0 ? result.exit_code : -1,
                   result.signal};
}

EnvPairs git_auth_env(std::string_view host, std::string_view token) {
  return {
      {"GIT_CONFIG_COUNT", "2"},
      {"GIT_CONFIG_KEY_0", "credential.helper"},
      {"GIT_CONFIG_VALUE_0", ""},
      {"GIT_CONFIG_KEY_1", fmt::format("http.https://{}/.extraheader", host)},
      {"GIT_CONFIG_VALUE_1", fmt::format("Authorization: Bearer {}", token)},
  };
}

bool current_folder_removed(const AppContext& ctx) {
  // A context that names its own folder is never treated as removed here; only the program's own
  // folder is checked.
  if (!ctx.cwd.empty()) return false;
  auto here = platform::current_dir();
  // Only a failure that says the folder is missing counts. Any other failure of current_dir
  // returns false and lets git run.
  return !here && here.error().missing();
}

Error removed_folder_error(std::vector<std::string> hints) {
  // The fixed hint comes first, then the caller's hints in their order.
  std::vector<std::string> all{"Change to a folder that exists."};
  all.reserve(hints.size() + 1);
  for (auto& hint : hints) all.push_back(std::move(hint));
  return make_error(ErrorKind::user, "The current folder no longer exists.", std::move(all));
}

Result<GitOutput> run_git_in(const AppContext& ctx, const std::vector<std::string>& args, const EnvPairs& env) {
  // git would only fail there, and name the folder less plainly.
  if (current_folder_removed(ctx)) return std::unexpected(removed_folder_error());
  // A context built without a runner gets the one every context is meant to hold.
  if (!ctx.git) return run_git(args, ctx.cwd, env);
  return ctx.git(args, ctx.cwd, env);
}

Result<bool> inside_work_tree(const AppContext& ctx) {
  // Answers false instead of removed_folder_error, which git_stdout would return.
  if (current_folder_removed(ctx)) return false;
  auto answer = ZELK_TRY(git_stdout(ctx, {"rev-parse", "--is-inside-work-tree"}));
  // git prints "true" inside a work tree. A failed git, empty output or any other text, such as
  // "false", gives false.
  return answer == std::optional<std::string>("true");
}

namespace {

// "2.25.1" of "git version 2.25.1 (Apple Git-1)", with its major and minor numbers.
struct GitVersion {
  std::string text;
  int major = 0;
  int minor = 0;
};

// From "git version 2.25.1 (Apple Git-1)": text is "2.25.1", from_chars reads major 2 and stops at
// '.', then minor 25 stops at the next '.'. Output such as "git version 2" with no dot gives none.
std::optional<GitVersion> parse_git_version(std::string_view output) {
  constexpr std::string_view prefix = "git version ";
  if (!output.starts_with(prefix)) return std::nullopt;
  output.remove_prefix(prefix.size());
  GitVersion version;
  version.text = std::string(output.substr(0, output.find_first_of(" \t\r\n")));
  const char* at = version.text.data();
  const char* end = at + version.text.size();
  auto [after_major, major_error] = std::from_chars(at, end, version.major);
  if (major_error != std::errc() || after_major == end || *after_major != '.') return std::nullopt;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, version.minor);
  if (minor_error != std::errc()) return std::nullopt;
  return version;
}

}  // namespace

Status check_git_version(const AppContext& ctx) {
  auto out = ZELK_TRY(run_git_in(ctx, {"version"}));
  // If git version itself fails, nothing is claimed about the version.
  if (!out.success) return {};
  auto version = parse_git_version(out.stdout_text);
  // A version that cannot be parsed is not refused. The pairs compare major first, then minor:
  // (2,25) < (2,31) is refused, while (3,0) passes.
  if (!version || std::pair(version->major, version->minor) >= std::pair(kOldestGitMajor, kOldestGitMinor))
    return {};
  return fail(ErrorKind::prereq,
              fmt::format("zelk needs git {}.{} or later; this git is {}.", kOldestGitMajor, kOldestGitMinor,
                          version->text),
              {"Install a newer git, or put one first on PATH."});
}

Result<std::optional<std::string>> read_git_config(const AppContext& ctx, const std::vector<std::string>& args) {
  auto out = ZELK_TRY(run_git_in(ctx, args));
  if (out.success) return std::optional<std::string>(std::move(out.stdout_text));
  const std::string_view complaint = trim_white_space(out.stderr_text);
  // git config exits 1 and prints nothing when the key is absent. Any output on either stream
  // marks some other failure.
  if (out.exit_code == 1 && out.stdout_text.empty() && complaint.empty()) return std::optional<std::string>();
  // Options this git does not know fail too: an old git is named as such.
  ZELK_TRY(check_git_version(ctx));
  // Standard error is preferred, then the signal, then the exit code, so the message is never
  // empty.
  const std::string detail = !complaint.empty() ? std::string(complaint)
                             : out.signal != 0  ? fmt::format("ended by signal {}", out.signal)
                                                : fmt::format("exit code {}", out.exit_code);
  return fail(ErrorKind::external, fmt::format("git {} failed:\n{}", fmt::join(args, " "), detail));
}

Result<std::optional<std::string>> git_stdout(const AppContext& ctx, const std::vector<std::string>& args) {
  auto out = ZELK_TRY(run_git_in(ctx, args));
  // Only trailing white space is cut; leading white space is kept.
  std::string text(trim_end_white_space(out.stdout_text));
  if (!out.success || text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

Result<std::string> run_git_checked(const AppContext& ctx, const std::vector<std::string>& args) {
  auto out = ZELK_TRY(run_git_in(ctx, args));
  if (!out.success)
    return fail(ErrorKind::external,
                fmt::format("git {} failed:\n{}", fmt::join(args, " "), trim_white_space(out.stderr_text)));
  return std::string(trim_end_white_space(out.stdout_text));
}

Result<std::optional<std::string>> origin_head_branch(const AppContext& ctx) {
  auto out = git_stdout(ctx, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  // A runner error, or none, passes through unchanged.
  if (!out || !*out) return out;
  std::string& name = **out;
  // "origin/main" becomes "main"; 7 is the length of "origin/".
  if (name.starts_with("origin/")) name.erase(0, 7);
  return out;
}

Status remember_team(const AppContext& ctx, const std::string& team) {
  // A failed git becomes run_git_checked's external error; git's output is discarded.
  ZELK_TRY(run_git_checked(ctx, {"config", "zelk.team", team}));
  return {};
}

Result<std::string> git_with_paths(const std::vector<std::string>& paths, const AppContext& ctx,
                                   const std::vector<std::string>& args, bool use_paths) {
  std::vector<std::string> full = args;
  // The "--" keeps git from reading a path that has the same name as a revision as that revision.
  if (use_paths && !paths.empty()) {
    full.push_back("--");
    full.insert(full.end(), paths.begin(), paths.end());
  }
  auto out = ZELK_TRY(git_stdout(ctx, full));
  // A failed git and empty output both give "".
  return out.value_or(std::string());
}

std::vector<std::pair<std::string, std::string>> split_tab_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    // "\r" is stripped only when a "\n" ended the line, so a last line with no newline keeps a
    // trailing "\r". For example, "a\tb\r\nc\td" gives ("a","b") and ("c","d").
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto tab = line.find('\t');
    // Later tabs stay in the value: "a\tb\tc" gives ("a","b\tc").
    if (tab != std::string_view::npos) out.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    start = next;
  }
  return out;
}

}  // namespace zelk
