// Finding the pull request a command is about: by id, by link, or as the
// current branch's active pull request.
#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/pr.hpp"
#include "commands/pr_internal.hpp"
#include "urls.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelk {

// Turns a command's pull request argument into the pull request and a client for its organization.
// parse_pr_link reads a link down to org, project, repository and id around the "_git" segment.
// resolve_pr accepts such a link, a bare id, or nothing; with nothing, current_branch_pr looks up
// the current branch's active pull request. A link and an id are both fetched by id across the
// organization; the link only steers which repository context is resolved.
std::optional<PrLink> parse_pr_link(std::string_view text) {
  auto url = parse_remote(text);
  if (!url) return std::nullopt;
  auto parts = ado_url_parts(*url);
  if (!parts) return std::nullopt;
  const auto& segments = parts->segments;
  auto git = std::find(segments.begin(), segments.end(), "_git");
  if (git == segments.end() || git == segments.begin()) return std::nullopt;
  const auto at = static_cast<std::size_t>(git - segments.begin());
  // After the project segments there must be _git, repo, "pullrequest" and the id: for
  // a/b/_git/r/pullrequest/7, at is 2, the project is "a/b", the repo "r" and the id 7.
  if (segments.size() < at + 4 || segments[at + 2] != "pullrequest") return std::nullopt;
  auto id = parse_id(segments[at + 3]);
  if (!id) return std::nullopt;
  PrLink link;
  link.org = parts->org;
  for (std::size_t i = 0; i < at; ++i) link.project += (i ? "/" : "") + segments[i];
  link.repo = segments[at + 1];
  link.id = *id;
  return link;
}

Error no_active_pr_error(std::string_view branch) {
  return make_error(ErrorKind::not_found, fmt::format("No active pull request for branch \"{}\".", branch));
}

namespace {

Result<ResolvedPr> current_branch_pr(const AppContext& ctx) {
  auto repo = ZELK_TRY(branch_context(ctx, "pr"));
  Client client = new_client(repo.org_url, ctx.backend);
  auto found = ZELK_TRY(active_prs_for_branch(client, repo.project, *repo.repo, *repo.branch));
  // A successful read with no match becomes the not_found error naming the branch.
  if (!found) return std::unexpected(no_active_pr_error(*repo.branch));
  return ResolvedPr{std::move(*found), std::move(client)};
}

}  // namespace

Result<ResolvedPr> resolve_pr(const AppContext& ctx, const std::optional<std::string>& text) {
  if (!text) return current_branch_pr(ctx);

  RepoHint hint;
  std::uint64_t id = 0;
  if (auto link = parse_pr_link(*text)) {
    hint = RepoHint{std::move(link->org), std::move(link->project), std::move(link->repo)};
    id = link->id;
  } else if (auto plain = parse_id(*text)) {
    id = *plain;
  } else {
    return fail(ErrorKind::user, fmt::format("\"{}\" isn't a pull request id or link.", *text));
  }

  auto repo = ZELK_TRY(resolve_repo_context(ctx, hint));
  Client client = new_client(repo.org_url, ctx.backend);
  // By id across the organization: the answer names its own project and repository.
  auto answer = request_json(client, HttpMethod::GET, fmt::format("_apis/git/pullrequests/{}", id));
  // Only a not_found answer is reworded with the id; other failures pass through unchanged.
  if (!answer && answer.error().kind == ErrorKind::not_found)
    return fail(ErrorKind::not_found, fmt::format("Pull request #{} was not found.", id));
  auto found = ZELK_TRY(std::move(answer));
  auto pr = ZELK_TRY(pr_from_answer(found, client.org_url, "", ""));
  return ResolvedPr{std::move(pr), std::move(client)};
}

}  // namespace zelk
