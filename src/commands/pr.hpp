// The pull request commands, and the pieces other commands share with them:
// finding the pull request a command is about, the review thread summaries and
// the pull request view.
#pragma once

#include "ado/client.hpp"
#include "ado/records.hpp"
#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

Result<CommandOutput> pr_command(const cli::PrCommand& args, const AppContext& ctx);

// ---- which pull request --------------------------------------------------------

// What a pull-request link names.
struct PrLink {
  std::string org;
  std::string project;  // the segments before "_git", joined with "/"
  std::string repo;
  std::uint64_t id = 0;
  bool operator==(const PrLink&) const = default;
};

// ".../ORG/PROJECT/_git/REPO/pullrequest/ID[/...][?...]" on an Azure DevOps
// host; "_git" must not be the first segment and "pullrequest" is matched
// exactly. None for anything else.
std::optional<PrLink> parse_pr_link(std::string_view text);

// A pull request and the client through which a command goes on with it.
struct ResolvedPr {
  PullRequest pr;
  Client client;
};

// The pull request a command argument names: an id ("42", "#42"), a
// pull-request link, or, without text, the active pull request of the current
// branch. A text that is neither id nor link fails ("user") before git runs;
// an id that the organization does not know is "Pull request #{} was not found.".
Result<ResolvedPr> resolve_pr(const AppContext& ctx, const std::optional<std::string>& text);

// not_found "No active pull request for branch \"{branch}\"."
Error no_active_pr_error(std::string_view branch);

// ---- review thread summaries ---------------------------------------------------

// One summary per thread, open (unresolved) threads first, each group in the
// order given.
std::vector<ThreadSummary> summarize_threads(std::vector<ReviewThread> threads);

// The "Threads (N open, M resolved)" listing: the heading, then per thread an
// empty line, the thread line, its last comment (cut to 600 characters unless
// `full`) and a note line when something was left out. Lines without line ends.
std::vector<std::string> print_threads(bool color, std::uint64_t pr_id, const std::vector<ThreadSummary>& summaries,
                                       bool full);

// ---- the pull request view -----------------------------------------------------

// The pull request with its linked work items and its live threads (summaries,
// open first). Reads both at once; a failed work-item read wins over a failed
// thread read.
Result<PrView> fetch_pr_view(const PullRequest& pr, const Client& client);

// The text of `pr view` (and of `view` for a pull request), without a final line end.
std::string print_pr_view(const PrView& view, bool color, bool full);
// The JSON of the same view: the pull request's keys, then "workItems" and "threads".
Json pr_view_to_json(const PrView& view);

// ---- pr create ------------------------------------------------------------------

// user "Not work item ids: {the texts joined by blanks}"
Error not_work_item_ids_error(const std::vector<std::string>& texts);
// user "Could not tell which branch to merge into." with the hint "Pass --target <branch>."
Error no_target_branch_error();

// ---- pr list --------------------------------------------------------------------

// What `pr list` shows of a pull request beside the pull request itself.
struct PrCheck {
  std::optional<PipelineRun> run;  // the newest run of its merge branch, else of its source branch
  std::uint64_t open_threads = 0;  // live threads still active or pending
};

// The check of one pull request: three reads at once (runs of
// "refs/pull/{id}/merge", runs of the source branch, the threads). Failures in
// that order of priority.
Result<PrCheck> runs_for_pr(const Client& client, const PullRequest& pr);

// runs_for_pr for every pull request, in groups of 8 run side by side; the
// results in list order, or the first failure in list order (later groups are
// not started).
Result<std::vector<PrCheck>> fetch_pr_checks(const Client& client, const std::vector<PullRequest>& prs);

// ---- review thread commands -----------------------------------------------------

// The status value sent for a status word (any letter case): resolved and
// fixed -> "fixed", active, wontfix -> "wontFix", closed, pending. Any other
// word: user "Unknown thread status \"{word}\"." with the list as hint.
Result<std::string> thread_status(std::string_view word);

// ", now {status}" when there is a status, else the fallback.
std::string now_suffix(const std::optional<std::string>& status, std::string_view fallback);

// ---- images in Markdown texts ---------------------------------------------------

// The text with its local images (relative to `cwd`) uploaded to the pull
// request and their links rewritten to the uploads.
Result<std::string> upload_pr_images(const std::filesystem::path& cwd, const Client& client, const PullRequest& pr,
                                     std::string text);

}  // namespace zelk
