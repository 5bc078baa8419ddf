// The pull request view: the pull request, its linked work items and its threads.
#include "ado/operations.hpp"
#include "commands/pr.hpp"
#include "commands/pr_internal.hpp"
#include "par.hpp"
#include "text.hpp"

#include <fmt/format.h>

namespace zelk {

// Assembles and renders the pull request view. fetch_pr_view reads threads and linked work items
// side by side, unwraps the work items first so their failure is the one reported, and keeps the
// threads as summaries. print_pr_view lays out the title line, the status line, the URL, the Work
// Items block and the thread listing. pr_view_to_json writes the pull request's keys, then
// workItems and the thread summaries, into one object.
Result<PrView> fetch_pr_view(const PullRequest& pr, const Client& client) {
  auto [threads, items] =
      join([&] { return list_threads(client, pr); }, [&] { return pr_work_items(client, pr); });
  auto linked = ZELK_TRY(std::move(items));
  auto found = ZELK_TRY(std::move(threads));
  return PrView{pr, work_item_refs(linked), summarize_threads(std::move(found))};
}

std::string print_pr_view(const PrView& view, bool color, bool full) {
  const PullRequest& pr = view.pr;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} {}{}", styled(color, "1", fmt::format("#{}", pr.id)), safe_line(pr.title),
                              pr.is_draft ? dim(color, " [draft]") : ""));
  lines.push_back(dim(color, safe_line(fmt::format("{} · opened by {} · {} -> {}", pr.status, pr.author,
                                                   pr.source_branch, pr.target_branch))));
  lines.push_back(dim(color, safe_line(pr.url)));
  lines.emplace_back();
  lines.push_back(styled(color, "1", "Work Items"));
  // Without linked items a dimmed placeholder line stands in for the table.
  lines.push_back(view.work_items.empty() ? dim(color, "  (none linked)") : work_item_table(view.work_items));
  lines.emplace_back();
  for (auto& line : print_threads(color, pr.id, view.threads, full)) lines.push_back(std::move(line));
  return join_lines(lines);
}

Json pr_view_to_json(const PrView& view) {
  Json out = Json::object();
  pr_to_json(view.pr, out);
  Json items = Json::array();
  for (const auto& ref : view.work_items) items.push_back(work_item_ref_to_json(ref));
  out["workItems"] = std::move(items);
  // thread_summaries_to_json writes into out itself instead of returning a value.
  thread_summaries_to_json(view.threads, out);
  return out;
}

}  // namespace zelk
