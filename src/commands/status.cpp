#include "commands/status.hpp"

#include "commands/common.hpp"

#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/link.hpp"
#include "commands/pr.hpp"
#include "par.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelk {

namespace {

constexpr std::size_t STATUS_RUNS = 3;

// The merge ref's runs first, then the branch's, each run once, at most three.
std::vector<PipelineRun> merge_runs(std::vector<PipelineRun> merge_ref_runs, std::vector<PipelineRun> branch_runs) {
  std::vector<PipelineRun> kept;
  for (auto* list : {&merge_ref_runs, &branch_runs}) {
    for (PipelineRun& run : *list) {
      if (kept.size() >= STATUS_RUNS) return kept;
      if (std::ranges::find(kept, run.id, &PipelineRun::id) == kept.end()) kept.push_back(std::move(run));
    }
  }
  return kept;
}

std::vector<std::string> pr_lines(bool color, const PullRequest& pr) {
  return {styled(color, "1", "Pull Request"),
          fmt::format("  #{} {}{}", pr.id, safe_line(pr.title), pr.is_draft ? dim(color, " [draft]") : std::string()),
          dim(color, "  " + safe_line(fmt::format("{} · {} · into {}", pr.status, pr.author, pr.target_branch))),
          dim(color, "  " + safe_line(pr.url))};
}

std::string runs_table(bool color, const std::vector<PipelineRun>& runs) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(runs.size());
  for (const PipelineRun& run : runs) {
    rows.push_back({safe_line(run.name), status_colour(color, safe_line(run.result.value_or(run.status))),
                    safe_line(run.queued_at.value_or("?")), dim(color, safe_line(run.url))});
  }
  return render_table({"Pipeline", "Result", "Queued", "URL"}, rows);
}

}  // namespace

Result<CommandOutput> status_command(const cli::Status& args, const AppContext& ctx) {
  auto context = branch_context(ctx, "status");
  if (!context) return std::unexpected(std::move(context.error()));
  const std::string& branch = *context->branch;
  const std::string& project = context->project;
  const std::string& repo = *context->repo;

  auto linked = read_branch_links(ctx, branch);
  if (!linked) return std::unexpected(std::move(linked.error()));
  const Client client = new_client(context->org_url, ctx.backend);

  auto [branch_runs, found_pr] =
      join([&] { return runs_for_branch(client, project, repo, branch, STATUS_RUNS); },
           [&] { return active_prs_for_branch(client, project, repo, branch); });
  if (!found_pr) return std::unexpected(std::move(found_pr.error()));
  if (!branch_runs) return std::unexpected(std::move(branch_runs.error()));
  const std::optional<PullRequest>& pr = *found_pr;

  std::vector<WorkItemRef> rows;
  std::vector<PipelineRun> merge_ref_runs;
  std::vector<ThreadSummary> summaries;
  if (pr) {
    const std::string merge_ref = fmt::format("refs/pull/{}/merge", pr->id);
    auto [runs_and_threads, items] = join(
        [&] {
          return join([&] { return runs_for_branch(client, project, repo, merge_ref, STATUS_RUNS); },
                      [&] { return list_threads(client, *pr); });
        },
        [&] { return pr_work_items(client, *pr); });
    auto& [ref_runs, threads] = runs_and_threads;
    if (!ref_runs) return std::unexpected(std::move(ref_runs.error()));
    if (!items) return std::unexpected(std::move(items.error()));
    if (!threads) return std::unexpected(std::move(threads.error()));
    rows = work_item_refs(*items);
    merge_ref_runs = std::move(*ref_runs);
    summaries = summarize_threads(std::move(*threads));
  } else {
    auto items = fetch_work_items(client, *linked);
    if (!items) return std::unexpected(std::move(items.error()));
    rows = collect_linked_items(*linked, *items);
  }
  const std::vector<PipelineRun> runs = merge_runs(std::move(merge_ref_runs), std::move(*branch_runs));

  const bool color = ctx.color;
  std::vector<std::string> lines{styled(color, "1", "Branch: " + safe_line(branch)), ""};
  if (pr) {
    std::ranges::move(pr_lines(color, *pr), std::back_inserter(lines));
  } else {
    lines.push_back(dim(color, "No active pull request."));
  }
  lines.emplace_back();
  lines.push_back(styled(color, "1", "Work Items"));
  lines.push_back(rows.empty() ? dim(color, "  (none — see `zelk link`)") : work_item_table(rows));
  lines.emplace_back();
  lines.push_back(styled(color, "1", "Pipeline Runs"));
  lines.push_back(runs.empty() ? dim(color, "  (none)") : runs_table(color, runs));
  if (pr) {
    lines.emplace_back();
    std::ranges::move(print_threads(color, pr->id, summaries, false), std::back_inserter(lines));
  }

  Json json = Json::object();
  json["branch"] = branch;
  json["pr"] = pr ? pr_to_json(*pr) : Json(nullptr);
  Json items = Json::array();
  for (const WorkItemRef& row : rows) items.push_back(work_item_ref_to_json(row));
  json["workItems"] = std::move(items);
  Json run_list = Json::array();
  for (const PipelineRun& run : runs) run_list.push_back(pipeline_run_to_json(run));
  json["runs"] = std::move(run_list);
  thread_summaries_to_json(summaries, json);

  CommandOutput out;
  if (args.web) {
    if (!pr) return std::unexpected(no_active_pr_error(branch));
    out.url = pr->url;
  }
  out.text = fmt::format("{}", fmt::join(lines, "\n"));
  out.json = std::move(json);
  return out;
}

}  // namespace zelk
