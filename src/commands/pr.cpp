// The `pr` command group: view, edit, create and list, and the selection of
// the subcommand's body.
#include "commands/pr.hpp"

#include "ado/git.hpp"
#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/link.hpp"
#include "commands/pr_internal.hpp"
#include "images.hpp"
#include "overloaded.hpp"
#include "text.hpp"
#include "urls.hpp"

#include <fmt/format.h>

namespace zelk {

// Finds the image links in the text relative to cwd and returns the text as rewritten by
// upload_images for this pull request; either step failing fails the whole.
Result<std::string> upload_pr_images(const std::filesystem::path& cwd, const Client& client, const PullRequest& pr,
                                     std::string text) {
  return upload_images(ZELK_TRY(find_image_links(std::move(text), cwd)), client, pr);
}

// Lists every given text, not only those that failed to parse, joined by single spaces.
Error not_work_item_ids_error(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) joined += (joined.empty() ? "" : " ") + text;
  return make_error(ErrorKind::user, "Not work item ids: " + joined);
}

Error no_target_branch_error() {
  return make_error(ErrorKind::user, "Could not tell which branch to merge into.", {"Pass --target <branch>."});
}

namespace {

// A text option that reads standard input when given as exactly "-".
Result<std::optional<std::string>> option_or_stdin(const AppContext& ctx, const std::optional<std::string>& text,
                                                   const std::string& label) {
  // An absent option, or any value but exactly "-", is passed through unchanged.
  if (!text || *text != "-") return text;
  return std::optional<std::string>(ZELK_TRY(ctx.read_stdin(label)));
}

// True only when both options are present and both are exactly "-".
bool both_read_stdin(const std::optional<std::string>& title, const std::optional<std::string>& body) {
  return title == "-" && body == "-";
}

Error both_stdin_error() { return make_error(ErrorKind::user, "Only one of --title and --body can read stdin."); }

// "<Word> PR #<id> — <title>\n  <url>", the word green, the id bold, the address dim.
std::string pr_done_text(bool color, std::string_view word, const PullRequest& pr, std::string_view draft = "") {
  // The draft text goes right after the id, e.g. "Created PR #12 [draft] — Fix login" with the
  // address on the next line.
  return fmt::format("{} PR {}{} — {}\n{}", green(color, word), styled(color, "1", fmt::format("#{}", pr.id)), draft,
                     safe_line(pr.title), dim(color, "  " + safe_line(pr.url)));
}

Result<CommandOutput> pr_view(const cli::pr::View& args, const AppContext& ctx) {
  auto resolved = ZELK_TRY(resolve_pr(ctx, args.id_or_url));
  auto view = ZELK_TRY(fetch_pr_view(resolved.pr, resolved.client));
  CommandOutput out;
  out.text = print_pr_view(view, ctx.color, args.full);
  out.json = pr_view_to_json(view);
  // With --web the pull request's address is put into the output's url.
  if (args.web) out.url = view.pr.url;
  return out;
}

Result<CommandOutput> pr_edit(const cli::pr::Edit& args, const AppContext& ctx) {
  // Both checks come before the pull request is resolved, so a call that cannot succeed makes no
  // request.
  if (!args.title && !args.body)
    return fail(ErrorKind::user, "Nothing to change.", {"Pass --title, --body, or both."});
  if (both_read_stdin(args.title, args.body)) return std::unexpected(both_stdin_error());
  auto resolved = ZELK_TRY(resolve_pr(ctx, args.id_or_url));

  // Standard input is read only after the pull request resolved, the title before the body.
  auto title = ZELK_TRY(option_or_stdin(ctx, args.title, "title"));
  auto body = ZELK_TRY(option_or_stdin(ctx, args.body, "body"));
  // Only a new body has its image links uploaded and rewritten; the title is sent as given.
  if (body) *body = ZELK_TRY(upload_pr_images(ctx.cwd, resolved.client, resolved.pr, std::move(*body)));

  auto updated = ZELK_TRY(update_pr(resolved.client, resolved.pr, title, body));
  CommandOutput out;
  out.text = pr_done_text(ctx.color, "Updated", updated);
  out.json = pr_to_json(updated);
  return out;
}

// The branch to merge into: --target, else the clone's origin/HEAD, else the
// repository's default branch.
Result<std::string> target_branch(const AppContext& ctx, const Client& client, const RepoContext& repo,
                                  const std::optional<std::string>& given) {
  if (given) return *given;
  // When the clone gives no origin/HEAD branch, the repository's default branch is asked next; a
  // failing call fails the command instead.
  auto head = ZELK_TRY(origin_head_branch(ctx));
  if (head) return std::move(*head);
  auto fallback = ZELK_TRY(default_branch(client, repo.project, *repo.repo));
  if (fallback) return std::move(*fallback);
  return std::unexpected(no_target_branch_error());
}

// After a refused creation: the branch's existing pull request, when the
// service refused because there is one.
Error creation_error(const Client& client, const RepoContext& repo, Error error) {
  // Only errors whose message contains TF401179 are looked into; any other is returned untouched.
  if (error.message.find("TF401179") == std::string::npos) return error;
  auto existing = active_prs_for_branch(client, repo.project, *repo.repo, *repo.branch);
  // A failed lookup replaces the original error with its own.
  if (!existing) return std::move(existing.error());
  // With no active pull request found, the original refusal is kept.
  if (!*existing) return error;
  const PullRequest& pr = **existing;
  // The message names the branch and the existing pull request, and its address becomes the hint.
  return make_error(ErrorKind::user,
                    fmt::format("\"{}\" already has an active pull request: #{} {}", *repo.branch, pr.id, pr.title),
                    {pr.url});
}

Result<CommandOutput> pr_create(const cli::pr::Create& args, const AppContext& ctx) {
  if (both_read_stdin(args.title, args.body)) return std::unexpected(both_stdin_error());
  auto repo = ZELK_TRY(branch_context(ctx, "pr create"));
  const std::string& branch = *repo.branch;
  Client client = new_client(repo.org_url, ctx.backend);

  std::string title;
  // Title order: the --title text, standard input for "-", else the last commit's subject, else
  // the branch name when git gives no subject.
  if (!args.title) {
    auto subject = ZELK_TRY(git_stdout(ctx, {"log", "-1", "--format=%s"}));
    title = subject.value_or(branch);
  } else if (*args.title == "-") {
    title = ZELK_TRY(ctx.read_stdin("title"));
  } else {
    title = *args.title;
  }

  auto body = ZELK_TRY(option_or_stdin(ctx, args.body, "body"));
  ImageText images;
  // Image links are checked before creating, so a bad link fails with nothing created; the upload
  // waits until after, since upload_images takes the created pull request.
  if (body) images = ZELK_TRY(find_image_links(*body, ctx.cwd));

  WorkItemIds ids;
  // Given ids replace the branch's linked ones; one unparsable text fails with all given texts
  // listed.
  if (!args.work_items.empty()) {
    for (const auto& text : args.work_items) {
      auto id = parse_id(text);
      if (!id) return std::unexpected(not_work_item_ids_error(args.work_items));
      ids.push_back(*id);
    }
  } else {
    ids = ZELK_TRY(read_branch_links(ctx, branch));
  }

  auto target = ZELK_TRY(target_branch(ctx, client, repo, args.target));

  NewPullRequest request;
  request.project = repo.project;
  request.repo = *repo.repo;
  request.source = branch;
  request.target = std::move(target);
  request.title = std::move(title);
  request.description = body;
  request.draft = args.draft;
  request.work_items = std::move(ids);
  // Not passed through ZELK_TRY, so a refusal can be turned into a message about the existing pull
  // request.
  auto created = create_pr(client, request);
  if (!created) return std::unexpected(creation_error(client, repo, std::move(created.error())));
  PullRequest pr = std::move(*created);

  // A second update puts the uploaded images into the description; if it fails, the pull request
  // still exists and created_anyway adds its name and address to the error.
  if (!images.images.empty()) {
    const std::string what = fmt::format("PR #{}", pr.id);
    auto rewritten = upload_images(std::move(images), client, pr);
    if (!rewritten) return std::unexpected(created_anyway(std::move(rewritten.error()), what, pr.url));
    auto updated = update_pr(client, pr, std::nullopt, std::move(*rewritten));
    if (!updated) return std::unexpected(created_anyway(std::move(updated.error()), what, pr.url));
    pr = std::move(*updated);
  }

  CommandOutput out;
  // The draft mark comes from the created pull request, not from --draft.
  out.text = pr_done_text(ctx.color, "Created", pr, pr.is_draft ? " [draft]" : "");
  out.json = pr_to_json(pr);
  out.created = fmt::format("PR #{}", pr.id);
  if (args.web) out.url = pr.url;
  return out;
}

}  // namespace

Result<CommandOutput> pr_command(const cli::PrCommand& args, const AppContext& ctx) {
  // std::visit needs a body for each subcommand alternative, so a new one fails to compile until
  // it is added here.
  return std::visit(
      Overloaded{
          [&](const cli::pr::Create& create) { return pr_create(create, ctx); },
          [&](const cli::pr::List& list) { return pr_list(list, ctx); },
          [&](const cli::pr::View& view) { return pr_view(view, ctx); },
          [&](const cli::pr::Edit& edit) { return pr_edit(edit, ctx); },
          [&](const cli::pr::Comment& comment) { return pr_comment(comment, ctx); },
          [&](const cli::pr::ThreadArgs& thread) { return pr_thread(thread, ctx); },
          [&](const cli::pr::Reply& reply) { return pr_reply(reply, ctx); },
          [&](const cli::pr::Amend& amend) { return pr_amend(amend, ctx); },
          [&](const cli::pr::Resolve& resolve) { return pr_resolve(resolve, ctx); },
      },
      args);
}

}  // namespace zelk
