// The typed Azure DevOps operations: work items, pull requests and their review
// threads, builds and the signed-in account. Each sends its requests through
// request_json (or build_url and send_checked) on the calling thread, except
// fetch_work_items, which spreads batches over threads.
#pragma once

#include "ado/client.hpp"
#include "ado/records.hpp"
#include "error.hpp"
#include "json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// A branch name as a ref: kept when it begins with "refs/", else "refs/heads/" + name.
std::string branch_ref(std::string_view branch);

// ---- work items ----

// The 11 fields a batch request asks for (exactly those WorkItem reads).
extern const std::vector<std::string> kWorkItemFields;

// Ids per work item batch request.
inline constexpr std::size_t kWorkItemChunk = 200;

// One POST _apis/wit/workitemsbatch for at most 200 ids; the whole answer.
Result<JsonAnswer> fetch_work_item_batch(const Client& client, const std::vector<std::uint64_t>& ids);
// The work items of one batch answer ("value"): for each id asked for, the
// first element that has it, in the answer's order. Every other element is
// skipped before anything is made of it, so an answer of any length gives at
// most one record per id. What the records take counts, with the answer's own
// cost, against `budget`: past it the answer is refused (answer_too_large).
Result<std::vector<WorkItem>> work_items_of_batch(const JsonAnswer& answer, const std::vector<std::uint64_t>& ids,
                                                  std::string_view org_url,
                                                  std::size_t budget = kJsonMemoryBudget);
// The work items of the given ids (repeats allowed), in the order of their
// first appearance; ids without a work item are left out. Up to 200 ids go
// into one batch request; two or more batches are sent at once, at most
// kParallelLimit at a time. The earliest failing batch gives the error.
Result<std::vector<WorkItem>> fetch_work_items(const Client& client, const std::vector<std::uint64_t>& ids);
// The work items of a WIQL query (at most 1000), in the answer's order, each once.
Result<std::vector<WorkItem>> query_work_items(const Client& client, std::string_view wiql);
// One work item; not_found "Work item #{} was not found." when none comes back.
Result<WorkItem> get_work_item(const Client& client, std::uint64_t id);
// "[System.<field>] <op> '<value>'" with quotes doubled; none without a value.
std::optional<std::string> wiql_clause(std::string_view field, std::string_view op,
                                       const std::optional<std::string>& value);

// ---- pull requests and review threads ----

struct NewPullRequest {
  std::string project;  // unencoded names
  std::string repo;
  std::string source;  // branch name or full ref
  std::string target;
  std::string title;
  std::optional<std::string> description;
  bool draft = false;
  std::vector<std::uint64_t> work_items;
};

// A pull request read from an answer with pr_from_json (the project and
// repository given take the place of missing ones), for later requests about
// it: an answer without its id (a whole number above 0) or whose project or
// repository name comes out empty is an external error naming what it lacks,
// and so is one whose project or repository is named "." or "..", since
// requests made with it would go to the wrong address.
Result<PullRequest> pr_from_answer(const Json& answer, std::string_view org_url, std::string_view project,
                                   std::string_view repo);

// "{project}/_apis/git/repositories/{repo}/pullRequests/{id}/{tail}", names
// encoded; a name "." or ".." is refused (encode_path_segment).
Result<std::string> pr_api_path(const PullRequest& pr, std::string_view tail);

// The repository's default branch without "refs/heads/"; none when not given.
Result<std::optional<std::string>> default_branch(const Client& client, std::string_view project,
                                                  std::string_view repo);
// The first active pull request from the branch, if any.
Result<std::optional<PullRequest>> active_pr_for_branch(const Client& client, std::string_view project,
                                                        std::string_view repo, std::string_view branch);
inline Result<std::optional<PullRequest>> active_prs_for_branch(const Client& client, std::string_view project,
                                                                std::string_view repo, std::string_view branch) {
  return active_pr_for_branch(client, project, repo, branch);
}
Result<PullRequest> create_pr(const Client& client, const NewPullRequest& request);
Result<PullRequest> update_pr(const Client& client, const PullRequest& pr, const std::optional<std::string>& title,
                              const std::optional<std::string>& description);
// The work items linked to the pull request, in the answer's order, each once.
Result<std::vector<WorkItem>> pr_work_items(const Client& client, const PullRequest& pr);
// Live threads: not deleted, with at least one non-system, non-blank comment.
Result<std::vector<ReviewThread>> list_threads(const Client& client, const PullRequest& pr);
// One thread; not_found "Thread #{} was not found on PR #{}." when it does not exist.
Result<ReviewThread> get_thread(const Client& client, const PullRequest& pr, std::uint64_t thread_id);
// Starts a general (unanchored) active thread with one comment.
Result<ReviewThread> post_thread(const Client& client, const PullRequest& pr, std::string_view text);
Status set_thread_status(const Client& client, const PullRequest& pr, std::uint64_t thread_id,
                         std::string_view status);
// Replies under the thread's last comment (1 when it has none).
Status reply_to_thread(const Client& client, const PullRequest& pr, std::uint64_t thread_id,
                       std::string_view text);
// Rewrites the signed-in user's newest comment in the thread; its id.
Result<std::uint64_t> amend_comment(const Client& client, const PullRequest& pr, std::uint64_t thread_id,
                                    std::string_view text);
// Attaches a file to the pull request under `name` and gives its address, or
// none when the service does not say. The bytes are lent to the request and
// come back afterwards. A file of that name already attached is not sent
// again: its address is taken from the attachment list.
Result<std::optional<std::string>> upload_pr_attachment(const Client& client, const PullRequest& pr,
                                                        const std::string& name, std::string& bytes);

// ---- builds and identity ----

// The account name of the signed-in user, or none when the service does not say.
Result<std::optional<std::string>> signed_in_user(const Client& client);
// One run; not_found "Pipeline run #{} was not found." for a 404.
Result<PipelineRun> get_run(const Client& client, std::string_view project, std::uint64_t run_id);
// Up to `wanted` runs of the branch (and repository, when given), newest queued first.
Result<std::vector<PipelineRun>> runs_for_branch(const Client& client, std::string_view project,
                                                 const std::optional<std::string>& repo, std::string_view branch,
                                                 std::size_t wanted);
// One build log as plain text, unchanged; an absent log id is 0.
Result<std::string> fetch_build_log(const Client& client, std::string_view project, std::uint64_t run_id,
                                    std::optional<std::uint64_t> log_id);

}  // namespace zelk
