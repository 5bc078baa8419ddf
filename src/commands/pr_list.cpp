// pr list: the signed-in user's pull requests with their checks and open threads.
#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/pr.hpp"
#include "commands/pr_internal.hpp"
#include "par.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace zelk {

namespace {

// Lists the signed-in user's pull requests in the resolved project as a table and as JSON, each
// with its newest pipeline run and its count of open review threads. pr_list finds the signed-in
// user's id, reads up to kListLimit pull requests that user created, and hands them to
// fetch_pr_checks. fetch_pr_checks runs runs_for_pr over them in groups of kCheckGroup and returns
// the checks in the same order as the pull requests, so row i pairs prs[i] with checks[i].
constexpr std::size_t kCheckGroup = 8;
// Sent as $top. A page of exactly this size may mean more exist, so the table then ends with
// limit_note.
constexpr std::size_t kListLimit = 100;

}  // namespace

// Three reads run side by side through nested joins: threads paired with source-branch runs,
// beside the merge-ref runs, each run read asking for one run. An empty pr.repo is passed as
// nullopt rather than as an empty name.
Result<PrCheck> runs_for_pr(const Client& client, const PullRequest& pr) {
  const std::optional<std::string> repo = pr.repo.empty() ? std::nullopt : std::optional<std::string>(pr.repo);
  auto [rest, merge] = join(
      [&] {
        return join([&] { return list_threads(client, pr); },
                    [&] { return runs_for_branch(client, pr.project, repo, pr.source_branch, 1); });
      },
      [&] { return runs_for_branch(client, pr.project, repo, fmt::format("refs/pull/{}/merge", pr.id), 1); });
  auto& [threads, source] = rest;
  // Unwrapped in the order merge, source, threads, so when several reads fail the merge-ref
  // failure is the one returned.
  auto merge_runs = ZELK_TRY(std::move(merge));
  auto source_runs = ZELK_TRY(std::move(source));
  auto found = ZELK_TRY(std::move(threads));
  PrCheck check;
  // The merge ref's newest run is preferred. The source branch's run is shown only when the merge
  // ref has none, and run stays empty when neither has one.
  if (!merge_runs.empty()) check.run = std::move(merge_runs.front());
  else if (!source_runs.empty()) check.run = std::move(source_runs.front());
  // Counts threads whose unresolved flag is set: flags true, false, true give open_threads 2.
  check.open_threads = static_cast<std::uint64_t>(
      std::count_if(found.begin(), found.end(), [](const ReviewThread& t) { return t.unresolved; }));
  return check;
}

Result<std::vector<PrCheck>> fetch_pr_checks(const Client& client, const std::vector<PullRequest>& prs) {
  std::vector<PrCheck> checks;
  checks.reserve(prs.size());
  // For 19 pull requests the groups start at 0, 8 and 16, and the last holds min(8, 3) = 3.
  for (std::size_t at = 0; at < prs.size(); at += kCheckGroup) {
    std::span<const PullRequest> group(prs.data() + at, std::min(kCheckGroup, prs.size() - at));
    // Results are taken in list order and ZELK_TRY returns on the first failure. Later groups are
    // then never started, and the checks already gathered are dropped.
    for (auto& check : parallel_map(group, [&](const PullRequest& pr) { return runs_for_pr(client, pr); })) {
      checks.push_back(ZELK_TRY(std::move(check)));
    }
  }
  return checks;
}

Result<CommandOutput> pr_list(const cli::pr::List& args, const AppContext& ctx) {
  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  // With --web only the organization's pull request page URL is returned; no client is created.
  if (args.web) {
    CommandOutput out;
    out.url = repo.org_url + "/_pulls";
    return out;
  }
  Client client = new_client(repo.org_url, ctx.backend);
  // The project name is encoded before it becomes a path segment, and a failure to encode ends the
  // command.
  const std::string list_path = ZELK_TRY(encode_path_segment("project", repo.project)) + "/_apis/git/pullrequests";

  auto who = ZELK_TRY(request_json(client, HttpMethod::GET, "_apis/connectionData", {{"api-version", "7.1-preview"}}));
  const Json& user_id = json_member(json_member(who, "authenticatedUser"), "id");
  // The list query filters by this creator id, so anything but a string id fails as external.
  if (!user_id.is_string()) return fail(ErrorKind::external, "Azure DevOps didn't say who is signed in.");

  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, list_path,
                                      {{"searchCriteria.creatorId", user_id.get<std::string>()},
                                       {"searchCriteria.status", args.state},
                                       {"$top", std::to_string(kListLimit)}}));
  std::vector<PullRequest> prs;
  // A missing or non-array value gives an empty list, which leads to the "no pull requests"
  // message below.
  if (const Json& value = json_member(answer, "value"); value.is_array()) {
    for (const Json& pr : value) prs.push_back(pr_from_json(pr, repo.org_url, repo.project, ""));
  }

  auto checks = ZELK_TRY(fetch_pr_checks(client, prs));

  const bool color = ctx.color;
  CommandOutput out;
  Json items = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < prs.size(); ++i) {
    const PullRequest& pr = prs[i];
    const PrCheck& check = checks[i];
    // Draft overrides the status word in the State column.
    std::string state = pr.is_draft ? dim(color, "draft") : safe_line(pr.status);
    std::string run = dim(color, "none");
    // A run's result wins over its status; a run without a result shows its status.
    if (check.run) run = status_colour(color, safe_line(check.run->result.value_or(check.run->status)));
    std::string open = std::to_string(check.open_threads);
    // Nonzero counts are styled with code 33, a zero is dimmed.
    open = check.open_threads > 0 ? styled(color, "33", open) : dim(color, open);
    rows.push_back({fmt::format("#{}", pr.id), safe_line(pr.title), safe_line(pr.repo),
                    safe_line(fmt::format("{} -> {}", pr.source_branch, pr.target_branch)), std::move(state),
                    std::move(run), std::move(open)});

    Json item = Json::object();
    pr_to_json(pr, item);
    item["check"] = check.run ? pipeline_run_to_json(*check.run) : Json(nullptr);
    item["openThreads"] = check.open_threads;
    items.push_back(std::move(item));
  }

  if (prs.empty()) {
    // With "all" the state word is left out ("You have no pull requests in P."); with "active" it
    // reads "You have no active pull requests in P.".
    const std::string state = args.state == "all" ? "" : args.state + " ";
    out.text = dim(color, safe_line(fmt::format("You have no {}pull requests in {}.", state, repo.project)));
  } else {
    out.text = render_table({"ID", "Title", "Repo", "Branch", "State", "Check", "Open threads"}, rows);
    if (prs.size() == kListLimit) out.text += limit_note(color);
  }
  out.json = std::move(items);
  return out;
}

}  // namespace zelk
