/*
 * Works out which Azure DevOps organization, project, repository and branch a command targets.
 * resolve_repo_context uses git through ctx to test for a work tree and read the origin remote
 * (via remote_repo_parts). pick_setting then chooses the organization and the project, each from
 * the link hint, the context's options, an environment variable and lastly the remote. The branch
 * is read last; the error helpers turn a missing target into a user error, or into the
 * removed-folder error when the command's folder is gone.
 */
#include "ado/repo.hpp"

#include "ado/git.hpp"
#include "platform/system.hpp"
#include "urls.hpp"

namespace zelk {

namespace {

// Strips one trailing ".git", so "web.git" becomes "web"; any other name comes back unchanged.
std::string without_git_suffix(std::string repo) {
  if (repo.ends_with(".git")) repo.resize(repo.size() - 4);
  return repo;
}

}  // namespace

std::optional<std::string> pick_setting(const AppContext& ctx, const std::optional<std::string>& first,
                                        const std::optional<std::string>& second, const std::string& env_name,
                                        const std::optional<std::string>& fallback) {
  if (first) return first;
  if (second) return second;
  if (auto value = env_get(ctx.env, env_name)) return value;
  return fallback;
}

Result<std::optional<RemoteParts>> remote_repo_parts(const AppContext& ctx, bool inside_work_tree) {
  const std::optional<RemoteParts> none;
  if (!inside_work_tree) return none;
  auto remote = ZELK_TRY(git_stdout(ctx, {"remote", "get-url", "origin"}));
  if (!remote) return none;
  auto url = parse_remote(*remote);
  if (!url) return none;
  auto parts = ado_url_parts(*url);
  if (!parts) return none;
  const auto& seg = parts->segments;

  // For the SSH host, the first two path segments are taken as the project and the repository.
  if (ascii_lower(url->host) == kSshHost) {
    if (seg.size() < 2) return none;
    return RemoteParts{parts->org, seg[0], without_git_suffix(seg[1])};
  }
  // Otherwise the project is every segment before the first "_git", joined with '/', and the
  // repository is the segment after it. For example, ["a","b","_git","web.git"] gives project
  // "a/b" and repository "web". No "_git", "_git" first or "_git" last gives none.
  std::size_t at = 0;
  while (at < seg.size() && seg[at] != "_git") ++at;
  if (at == seg.size() || at == 0 || at + 1 == seg.size()) return none;
  std::string project;
  for (std::size_t i = 0; i < at; ++i) {
    if (i > 0) project += '/';
    project += seg[i];
  }
  return RemoteParts{parts->org, project, without_git_suffix(seg[at + 1])};
}

Result<RepoContext> resolve_repo_context(const AppContext& ctx, const RepoHint& hint) {
  const bool inside = ZELK_TRY(inside_work_tree(ctx));

  auto remote = ZELK_TRY(remote_repo_parts(ctx, inside));
  std::optional<std::string> remote_org, remote_project;
  if (remote) {
    remote_org = remote->org;
    remote_project = remote->project;
  }

  auto org = pick_setting(ctx, hint.org, ctx.org, "ZELK_ORG", remote_org);
  auto project = pick_setting(ctx, hint.project, ctx.project, "ZELK_PROJECT", remote_project);
  if (!org || !project)
    return std::unexpected(unknown_target_error(
        ctx, "Could not tell which Azure DevOps organization and project this is about.",
        "Run it inside a repo cloned from Azure Repos, or pass --org and --project (or set ZELK_ORG and "
        "ZELK_PROJECT)."));

  RepoContext result;
  result.folder_removed = current_folder_removed(ctx);
  result.org = *org;
  result.org_url = "https://" + std::string(kServiceHost) + "/" + *org;
  result.project = *project;
  if (hint.repo) {
    result.repo = hint.repo;
  } else if (ctx.repo) {
    result.repo = ctx.repo;
  } else if (remote && remote->org == *org && remote->project == *project) {
    result.repo = remote->repo;
  }

  if (inside) {
    // On a detached HEAD rev-parse prints "HEAD", which leaves the branch unset.
    auto branch = ZELK_TRY(git_stdout(ctx, {"rev-parse", "--abbrev-ref", "HEAD"}));
    if (branch && *branch != "HEAD") {
      result.branch = *branch;
    } else if (!branch) {
      // A branch without commits yet: HEAD names it, though it points nowhere.
      auto unborn = ZELK_TRY(git_stdout(ctx, {"symbolic-ref", "--short", "-q", "HEAD"}));
      if (unborn) result.branch = *unborn;
    }
  }
  return result;
}

Error needs_clone_error(const RepoContext& repo, Error error) {
  if (!repo.folder_removed) return error;
  return removed_folder_error(std::move(error.hints));
}

Error unknown_target_error(const AppContext& ctx, std::string message, std::string hint) {
  if (current_folder_removed(ctx)) return removed_folder_error({std::move(hint)});
  return make_error(ErrorKind::user, std::move(message), {std::move(hint)});
}

AppContext finish_request_context(RequestContextParts parts) {
  AppContext ctx;
  ctx.cwd = parts.cwd ? std::move(*parts.cwd) : std::filesystem::path(platform::current_dir().value_or(""));
  ctx.git = run_git;
  ctx.org = std::move(parts.org);
  ctx.project = std::move(parts.project);
  ctx.repo = std::move(parts.repo);
  ctx.env = std::move(parts.env);
  ctx.backend = std::move(parts.backend);
  ctx.pick = pick_one(parts.prompt);
  ctx.read_stdin = std::move(parts.read_stdin);
  ctx.open_url = open_in_browser;
  ctx.color = parts.color;
  // A request context only ever prints JSON, whatever its parts hold.
  ctx.json_only = true;
  return ctx;
}

}  // namespace zelk
