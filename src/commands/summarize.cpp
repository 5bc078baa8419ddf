#include "commands/summarize.hpp"

#include "commands/common.hpp"

#include "ado/client.hpp"
#include "ado/git.hpp"
#include "ado/operations.hpp"
#include "ado/records.hpp"
#include "ado/repo.hpp"
#include "commands/link.hpp"
#include "commands/pr.hpp"
#include "text.hpp"
#include "urls.hpp"

#include <fmt/format.h>

namespace zelk {

namespace {

struct CommitLine {
  std::string sha;
  std::string subject;
};

struct Uncommitted {
  std::string stat;
  std::vector<std::string> untracked;
  std::optional<std::string> diff;
};

struct BranchSummary {
  std::string branch;
  std::string base;
  std::string base_source;
  std::vector<WorkItem> work_items;
  std::vector<CommitLine> commits;
  std::string diff_stat;
  std::optional<std::string> diff;
  std::optional<std::string> log;
  std::optional<Uncommitted> uncommitted;
};

std::string bold(bool color, std::string_view text) { return styled(color, "1", text); }

// git reads a word that begins with "-" as an option, so a branch name of that
// form (never a real branch) could turn a revision or refspec into one.
Status check_ref_name(const std::string& name) {
  if (name.starts_with("-")) return fail(ErrorKind::user, fmt::format("\"{}\" is not a branch name.", name));
  return {};
}

// A branch fetched by name goes into the refspec "<branch>:refs/remotes/origin/<branch>":
// it must be a name git takes for a branch, as it is, and hold nothing a
// refspec reads specially ("*" matches every ref, a leading "+" forces the
// update, ":" and a leading "^" change what is fetched).
Status check_fetchable(const AppContext& ctx, const std::string& branch) {
  bool plain = !branch.empty() && !branch.starts_with('+') && !branch.starts_with('^') &&
               branch.find_first_of("*:") == std::string::npos;
  if (plain) {
    auto checked = ZELK_TRY(run_git_in(ctx, {"check-ref-format", "--branch", branch}));
    std::string_view printed = checked.stdout_text;
    while (printed.ends_with('\n') || printed.ends_with('\r')) printed.remove_suffix(1);
    plain = checked.success && printed == branch;
  }
  if (!plain) return fail(ErrorKind::user, fmt::format("\"{}\" is not a branch name.", branch));
  return {};
}

Result<bool> ref_exists(const AppContext& ctx, const std::string& ref) {
  auto out = ZELK_TRY(git_stdout(ctx, {"rev-parse", "--verify", "--quiet", ref}));
  return out.has_value();
}

// The revision for the branch: the local branch, else its remote-tracking ref,
// else the branch fetched from origin into that ref. The access token goes to
// git through its configuration environment, never on its command line.
Result<std::string> head_ref(const AppContext& ctx, const RepoContext& repo, const std::string& branch) {
  auto local = ZELK_TRY(ref_exists(ctx, "refs/heads/" + branch));
  if (local) return branch;
  auto remote = ZELK_TRY(ref_exists(ctx, "refs/remotes/origin/" + branch));
  if (remote) return "origin/" + branch;

  ZELK_TRY(check_fetchable(ctx, branch));
  EnvPairs env;
  auto url = ZELK_TRY(git_stdout(ctx, {"remote", "get-url", "origin"}));
  if (url) {
    if (auto host = api_host(*url)) {
      auto token = ZELK_TRY(ctx.backend->token(repo.org));
      env = git_auth_env(*host, token);
    }
  }
  auto fetched =
      ZELK_TRY(run_git_in(ctx, {"fetch", "origin", fmt::format("{}:refs/remotes/origin/{}", branch, branch)}, env));
  if (fetched.success) return "origin/" + branch;

  std::vector<std::string> hints;
  std::string_view said = trim_white_space(fetched.stderr_text);
  said = said.substr(0, said.find('\n'));
  if (!said.empty() && said.back() == '\r') said.remove_suffix(1);
  if (!said.empty()) hints.push_back(fmt::format("git fetch said: {}", said));
  return fail(ErrorKind::not_found, fmt::format("No branch named \"{}\" locally or on origin.", branch),
              std::move(hints));
}

Json summary_to_json(const BranchSummary& s) {
  Json out = Json::object();
  out["branch"] = s.branch;
  out["base"] = s.base;
  out["baseSource"] = s.base_source;
  Json items = Json::array();
  for (const WorkItem& item : s.work_items) items.push_back(work_item_to_json(item));
  out["workItems"] = std::move(items);
  Json commits = Json::array();
  for (const CommitLine& c : s.commits) commits.push_back(Json{{"sha", c.sha}, {"subject", c.subject}});
  out["commits"] = std::move(commits);
  out["diffStat"] = s.diff_stat;
  if (s.diff) out["diff"] = *s.diff;
  if (s.log) out["log"] = *s.log;
  if (s.uncommitted) {
    Json u = Json::object();
    u["stat"] = s.uncommitted->stat;
    u["untracked"] = s.uncommitted->untracked;
    if (s.uncommitted->diff) u["diff"] = *s.uncommitted->diff;
    out["uncommitted"] = std::move(u);
  }
  return out;
}

std::string print_summary(const BranchSummary& s, bool color, bool full) {
  std::vector<std::string> lines;
  lines.push_back(bold(color, "Branch: " + safe_line(s.branch)));
  lines.push_back(dim(color, "compared against " + safe_line(s.base)));
  lines.emplace_back();
  if (s.work_items.empty()) lines.push_back(dim(color, "(no linked work items — see `zelk link`)"));
  for (const WorkItem& item : s.work_items) {
    lines.push_back(bold(color, safe_line(fmt::format("#{} [{}/{}] {}", item.id, item.type.value_or("?"),
                                                      item.state.value_or("?"), item.title.value_or("?")))));
    for (const TextSection& section : item.body) {
      lines.push_back(dim(color, section.label + ":"));
      if (full) {
        lines.push_back(safe_text(section.text));
        continue;
      }
      TruncatedText cut = truncate_chars(section.text, 500);
      lines.push_back(safe_text(cut.text));
      if (cut.truncated) lines.push_back(dim(color, "  … --full for the rest"));
    }
    lines.emplace_back();
  }
  lines.push_back(bold(color, fmt::format("Commits ({})", s.commits.size())));
  if (full) {
    if (s.log && !s.log->empty()) lines.push_back(safe_text(*s.log));
  } else if (s.commits.empty()) {
    lines.push_back(dim(color, "  (none)"));
  } else {
    for (const CommitLine& c : s.commits)
      lines.push_back("  " + dim(color, safe_line(c.sha.substr(0, 7))) + " " + safe_line(c.subject));
  }
  lines.emplace_back();
  lines.push_back(bold(color, "Diff"));
  const std::string& diff = s.diff ? *s.diff : s.diff_stat;
  lines.push_back(diff.empty() ? dim(color, "  (no changes)") : safe_text(diff));
  if (s.uncommitted) {
    lines.emplace_back();
    lines.push_back(bold(color, "Uncommitted") + dim(color, " — in the working tree, not in the diff above"));
    lines.push_back(safe_text(s.uncommitted->diff ? *s.uncommitted->diff : s.uncommitted->stat));
    for (const std::string& file : s.uncommitted->untracked)
      lines.push_back("  " + green(color, "?") + " " + safe_line(file));
  }
  return join_lines(lines);
}

// The branch a summary is about, the context it was found in, and its pull
// request: the one TARGET names, else the branch's active one.
struct SummaryTarget {
  RepoContext repo;
  Client client;
  std::string branch;
  std::optional<PullRequest> pr;
};

Result<SummaryTarget> summary_target(const cli::Summarize& args, const AppContext& ctx) {
  std::optional<PullRequest> pr;
  if (args.target && (looks_like_link(*args.target) || parse_id(*args.target))) {
    auto resolved = ZELK_TRY(resolve_pr(ctx, *args.target));
    pr = std::move(resolved.pr);
  }
  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  if (pr && repo.repo && ascii_lower(*repo.repo) != ascii_lower(pr->repo))
    return fail(ErrorKind::user,
                fmt::format("PR #{} is in the repo \"{}\", not \"{}\".", pr->id, pr->repo, *repo.repo),
                {fmt::format("Run this in a clone of \"{}\".", pr->repo)});

  std::string branch;
  if (pr) branch = pr->source_branch;
  else if (args.target) branch = *args.target;
  else if (repo.branch) branch = *repo.branch;
  else
    return std::unexpected(
        needs_clone_error(repo, make_error(ErrorKind::user, "Not on a branch — pass a branch, PR id or PR link.")));
  ZELK_TRY(check_ref_name(branch));

  Client client = new_client(repo.org_url, ctx.backend);
  if (!pr && repo.repo) pr = ZELK_TRY(active_prs_for_branch(client, repo.project, *repo.repo, branch));
  return SummaryTarget{std::move(repo), std::move(client), std::move(branch), std::move(pr)};
}

// The branch compared against and where that choice came from: --base, else
// the pull request's target, else the branch origin's HEAD names, else the
// repository's default branch.
struct SummaryBase {
  std::string name;
  std::string source;
};

Result<SummaryBase> summary_base(const cli::Summarize& args, const AppContext& ctx, const SummaryTarget& target) {
  SummaryBase base;
  if (args.base) {
    base = {*args.base, "flag"};
  } else if (target.pr) {
    base = {target.pr->target_branch, "pr-target"};
  } else {
    auto head = ZELK_TRY(origin_head_branch(ctx));
    if (head) {
      base = {*head, "origin-head"};
    } else if (target.repo.repo) {
      auto found = ZELK_TRY(default_branch(target.client, target.repo.project, *target.repo.repo));
      if (found) base = {*found, "repo-default"};
    }
    if (base.source.empty())
      return fail(ErrorKind::user, fmt::format("Could not tell what to compare \"{}\" against.", target.branch),
                  {"Pass --base <branch>."});
  }
  ZELK_TRY(check_ref_name(base.name));
  return base;
}

// The pull request's work items, else those linked to the branch.
Result<std::vector<WorkItem>> summary_work_items(const AppContext& ctx, const SummaryTarget& target) {
  if (target.pr) return pr_work_items(target.client, *target.pr);
  auto ids = ZELK_TRY(read_branch_links(ctx, target.branch));
  return fetch_work_items(target.client, ids);
}

// The commits `head` adds over the summary's base and the diff stat since they
// diverged; the diff too with --full or --files, the whole log with --full.
Status read_branch_changes(const cli::Summarize& args, const AppContext& ctx, const std::string& head,
                           BranchSummary& summary) {
  const std::vector<std::string>& paths = args.files;
  const std::string two_dots = summary.base + ".." + head;
  const std::string three_dots = summary.base + "..." + head;
  auto log = ZELK_TRY(git_with_paths(paths, ctx, {"log", "--format=%H%x09%s", two_dots}, false));
  for (auto& [sha, subject] : split_tab_lines(log)) summary.commits.push_back({std::move(sha), std::move(subject)});
  summary.diff_stat = ZELK_TRY(git_with_paths(paths, ctx, {"diff", "--stat", three_dots}, true));
  if (args.full || !paths.empty()) summary.diff = ZELK_TRY(git_with_paths(paths, ctx, {"diff", three_dots}, true));
  if (args.full) summary.log = ZELK_TRY(git_with_paths(paths, ctx, {"log", two_dots}, false));
  return {};
}

// What the working tree holds beyond HEAD: none when nothing is changed or
// untracked; its diff too with --full or --files.
Result<std::optional<Uncommitted>> read_uncommitted(const cli::Summarize& args, const AppContext& ctx) {
  const std::vector<std::string>& paths = args.files;
  auto work_stat = ZELK_TRY(git_with_paths(paths, ctx, {"diff", "--stat", "HEAD"}, true));
  // "--" keeps a path that begins with "-" from being read as an option.
  std::vector<std::string> ls = {"ls-files", "--others", "--exclude-standard", "--"};
  ls.insert(ls.end(), paths.begin(), paths.end());
  auto untracked = ZELK_TRY(git_stdout(ctx, ls));
  if (work_stat.empty() && !untracked) return std::nullopt;
  Uncommitted record;
  record.stat = std::move(work_stat);
  if (untracked) record.untracked = text_lines(*untracked);
  if (args.full || !paths.empty()) {
    auto diff = ZELK_TRY(git_with_paths(paths, ctx, {"diff", "HEAD"}, true));
    if (!diff.empty()) record.diff = std::move(diff);
  }
  return record;
}

Result<BranchSummary> fetch_branch_summary(const cli::Summarize& args, const AppContext& ctx) {
  auto target = ZELK_TRY(summary_target(args, ctx));
  auto base = ZELK_TRY(summary_base(args, ctx, target));
  BranchSummary summary;
  summary.branch = target.branch;
  summary.base_source = std::move(base.source);

  auto head = ZELK_TRY(head_ref(ctx, target.repo, target.branch));
  auto base_remote = ZELK_TRY(ref_exists(ctx, "origin/" + base.name));
  summary.base = base_remote ? "origin/" + base.name : base.name;

  summary.work_items = ZELK_TRY(summary_work_items(ctx, target));

  ZELK_TRY(read_branch_changes(args, ctx, head, summary));
  // Only the current branch's working tree belongs to the summary.
  if (target.repo.branch && *target.repo.branch == target.branch)
    summary.uncommitted = ZELK_TRY(read_uncommitted(args, ctx));
  return summary;
}

}  // namespace

Result<CommandOutput> summarize_command(const cli::Summarize& args, const AppContext& ctx) {
  auto summary = ZELK_TRY(fetch_branch_summary(args, ctx));
  CommandOutput out;
  out.text = print_summary(summary, ctx.color, args.full);
  out.json = summary_to_json(summary);
  return out;
}

}  // namespace zelk
