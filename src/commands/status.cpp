/*
 * Implements the status command: the current branch, its active pull request, its linked work
 * items, its recent pipeline runs and, with a pull request, its review threads.
 * fetch_status_report gathers all of it into a StatusReport, and print_status and
 * status_report_to_json render that one report as text and as JSON. Branch runs and the active
 * pull request are read together. With a pull request, read_pr_details then reads its merge-ref
 * runs, work items and threads; without one, the work items come from the branch's own links.
 * merge_runs finally combines merge-ref and branch runs.
 */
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

// Caps each runs_for_branch read as well as the combined list.
constexpr std::size_t kStatusRuns = 3;

// The merge ref's runs first, then the branch's, each run once, at most three.
std::vector<PipelineRun> merge_runs(std::vector<PipelineRun> merge_ref_runs, std::vector<PipelineRun> branch_runs) {
  std::vector<PipelineRun> kept;
  for (auto* list : {&merge_ref_runs, &branch_runs}) {
    for (PipelineRun& run : *list) {
      // The cap is checked before each run, so merge-ref lists of 2 and branch lists of 3 distinct
      // runs keep both merge-ref runs and the first branch run.
      if (kept.size() >= kStatusRuns) return kept;
      // A run whose id is already kept is skipped, so the copy from the merge-ref list wins.
      if (std::ranges::find(kept, run.id, &PipelineRun::id) == kept.end()) kept.push_back(std::move(run));
    }
  }
  return kept;
}

// What `status` learned about the branch; its text and its JSON are both made from this.
struct StatusReport {
  std::string branch;
  // Set only when the branch has an active pull request; it decides which sections print and
  // whether --web has anything to open.
  std::optional<PullRequest> pr;
  // From the pull request's links when there is one, else from the branch's own links.
  std::vector<WorkItemRef> work_items;
  // Already combined by merge_runs.
  std::vector<PipelineRun> runs;
  // Empty without a pull request.
  std::vector<ThreadSummary> threads;
};

// Reads the pull request's work items and threads into the report, and its
// merge ref's runs, all at once. A failure of the runs wins over one of the
// work items, which wins over one of the threads.
Result<std::vector<PipelineRun>> read_pr_details(const Client& client, const RepoContext& context,
                                                 const PullRequest& pr, StatusReport& report) {
  const std::string merge_ref = fmt::format("refs/pull/{}/merge", pr.id);
  auto [runs_and_threads, items] = join(
      [&] {
        return join([&] { return runs_for_branch(client, context.project, *context.repo, merge_ref, kStatusRuns); },
                    [&] { return list_threads(client, pr); });
      },
      [&] { return pr_work_items(client, pr); });
  auto& [ref_runs, threads] = runs_and_threads;
  auto runs = ZELK_TRY(std::move(ref_runs));
  auto linked = ZELK_TRY(std::move(items));
  auto found = ZELK_TRY(std::move(threads));
  report.work_items = work_item_refs(linked);
  report.threads = summarize_threads(std::move(found));
  return runs;
}

Result<StatusReport> fetch_status_report(const AppContext& ctx) {
  auto context = ZELK_TRY(branch_context(ctx, "status"));
  StatusReport report;
  report.branch = *context.branch;
  const std::string& project = context.project;
  const std::string& repo = *context.repo;

  // The branch's links are read up front, and a failure here ends the command even when a pull
  // request would be found.
  auto linked = ZELK_TRY(read_branch_links(ctx, report.branch));
  const Client client = new_client(context.org_url, ctx.backend);

  auto [branch_runs, found_pr] =
      join([&] { return runs_for_branch(client, project, repo, report.branch, kStatusRuns); },
           [&] { return active_prs_for_branch(client, project, repo, report.branch); });
  // The pull request read is unwrapped before the branch runs, so its failure wins.
  report.pr = ZELK_TRY(std::move(found_pr));
  auto runs = ZELK_TRY(std::move(branch_runs));

  std::vector<PipelineRun> merge_ref_runs;
  if (report.pr) {
    merge_ref_runs = ZELK_TRY(read_pr_details(client, context, *report.pr, report));
  } else {
    auto items = ZELK_TRY(fetch_work_items(client, linked));
    report.work_items = collect_linked_items(linked, items);
  }
  // Without a pull request merge_ref_runs stays empty and only the branch runs are kept.
  report.runs = merge_runs(std::move(merge_ref_runs), std::move(runs));
  return report;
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

std::string print_status(const StatusReport& report, bool color) {
  // The report opens with the branch line and an empty line.
  std::vector<std::string> lines{styled(color, "1", "Branch: " + safe_line(report.branch)), ""};
  if (report.pr) {
    std::ranges::move(pr_lines(color, *report.pr), std::back_inserter(lines));
  } else {
    lines.push_back(dim(color, "No active pull request."));
  }
  lines.emplace_back();
  lines.push_back(styled(color, "1", "Work Items"));
  // Without work items a dimmed placeholder replaces the table.
  lines.push_back(report.work_items.empty() ? dim(color, "  (none — see `zelk link`)")
                                            : work_item_table(report.work_items));
  lines.emplace_back();
  lines.push_back(styled(color, "1", "Pipeline Runs"));
  lines.push_back(report.runs.empty() ? dim(color, "  (none)") : runs_table(color, report.runs));
  // Threads print only with a pull request, and always cut, since full is false here.
  if (report.pr) {
    lines.emplace_back();
    std::ranges::move(print_threads(color, report.pr->id, report.threads, false), std::back_inserter(lines));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Json status_report_to_json(const StatusReport& report) {
  Json json = Json::object();
  json["branch"] = report.branch;
  // pr is null without a pull request, and the threads are then written from an empty list.
  json["pr"] = report.pr ? pr_to_json(*report.pr) : Json(nullptr);
  Json items = Json::array();
  for (const WorkItemRef& row : report.work_items) items.push_back(work_item_ref_to_json(row));
  json["workItems"] = std::move(items);
  Json runs = Json::array();
  for (const PipelineRun& run : report.runs) runs.push_back(pipeline_run_to_json(run));
  json["runs"] = std::move(runs);
  thread_summaries_to_json(report.threads, json);
  return json;
}

}  // namespace

Result<CommandOutput> status_command(const cli::Status& args, const AppContext& ctx) {
  auto report = ZELK_TRY(fetch_status_report(ctx));
  CommandOutput out;
  if (args.web) {
    // --web needs a pull request. The whole report is fetched first, so read failures come before
    // this error.
    if (!report.pr) return std::unexpected(no_active_pr_error(report.branch));
    out.url = report.pr->url;
  }
  out.text = print_status(report, ctx.color);
  out.json = status_report_to_json(report);
  return out;
}

}  // namespace zelk
