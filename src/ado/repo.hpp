// Which Azure DevOps organization, project, repository and branch a command is
// about: from a link given to the command, the options (or a server request's
// parameters), ZELK_ORG / ZELK_PROJECT, and the clone's `origin` remote.
#pragma once

#include "app.hpp"
#include "error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

// What a command already knows from a link it was given (all none for a bare id).
struct RepoHint {
  std::optional<std::string> org;
  std::optional<std::string> project;
  std::optional<std::string> repo;
};

// What the `origin` remote names.
struct RemoteParts {
  std::string org;
  std::string project;
  std::string repo;
  bool operator==(const RemoteParts&) const = default;
};

struct RepoContext {
  std::string org;
  std::string org_url;  // "https://" kServiceHost "/" org, org inserted unchanged
  std::string project;
  std::optional<std::string> repo;
  std::optional<std::string> branch;  // none outside a work tree and on a detached HEAD
  // The command's folder was removed: git could not look for a clone there,
  // so no remote, repository or branch came from one.
  bool folder_removed = false;
  bool operator==(const RepoContext&) const = default;
};

// The input of finish_request_context, filled per request by the agent servers.
struct RequestContextParts {
  std::optional<std::string> org;
  std::optional<std::string> project;
  std::optional<std::string> repo;
  std::optional<std::filesystem::path> cwd;
  EnvMap env;
  SharedBackend backend;
  StdinReader read_stdin;
  bool prompt = false;
  bool color = false;
};

// Works out the context. Runs git at most three times, in this order: the
// work-tree test (inside_work_tree: none in a removed folder), the remote and
// the branch (inside a work tree; the branch only once organization and
// project are known). Errors: the runner's error unchanged (git missing), or
// "user" "Could not tell which Azure DevOps organization and project this is
// about." with its hint (see unknown_target_error).
Result<RepoContext> resolve_repo_context(const AppContext& ctx, const RepoHint& hint);

// The error of a command that needs what only a clone tells (the current
// branch, the repository) and found none in `repo`: `error` itself, or, when
// the command's folder was removed, removed_folder_error with error's hints
// after its own.
Error needs_clone_error(const RepoContext& repo, Error error);

// The "user" error of a command that could not tell which organization (and
// project) it is about, with `message` and `hint`. A command run from a folder
// that has since been removed (current_folder_removed) saw no clone only
// because git could not look there, so the error says that instead:
// removed_folder_error with the hint `hint`.
Error unknown_target_error(const AppContext& ctx, std::string message, std::string hint);

// The first present value of: first, second, ctx.env[env_name], fallback. An
// empty value is present and wins.
std::optional<std::string> pick_setting(const AppContext& ctx, const std::optional<std::string>& first,
                                        const std::optional<std::string>& second, const std::string& env_name,
                                        const std::optional<std::string>& fallback);

// What `origin` names, or none (not in a work tree — then git is not run —, no
// such remote, or not an Azure Repos URL). Only the runner's error is an Error.
Result<std::optional<RemoteParts>> remote_repo_parts(const AppContext& ctx, bool inside_work_tree);

// The AppContext of one agent-server request: git is run_git, the picker is
// pick_one(prompt), the opener open_in_browser; a missing cwd is the program's
// current folder (empty when it cannot be read); only JSON is printed. Never fails.
AppContext finish_request_context(RequestContextParts parts);

}  // namespace zelk
