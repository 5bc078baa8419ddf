// The `pr` command group: view, edit, create and list, and the selection of
// the subcommand's body.
#include "commands/pr.hpp"

#include "ado/operations.hpp"
#include "commands/misc.hpp"
#include "commands/pr_internal.hpp"
#include "images.hpp"
#include "text.hpp"

#include <fmt/format.h>

namespace zelk {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> text_or_stdin(const AppContext& ctx, const std::optional<std::string>& text,
                                  const std::string& label) {
  if (text && *text != "-") return *text;
  return ctx.read_stdin(label);
}

Result<std::string> upload_pr_images(const std::filesystem::path& cwd, const Client& client, const PullRequest& pr,
                                     std::string text) {
  auto found = find_image_links(std::move(text), cwd);
  if (!found) return std::unexpected(std::move(found.error()));
  return upload_images(std::move(*found), client, pr);
}

namespace {

// A text option that reads standard input when given as exactly "-".
Result<std::optional<std::string>> option_or_stdin(const AppContext& ctx, const std::optional<std::string>& text,
                                                   const std::string& label) {
  if (!text || *text != "-") return text;
  auto read = ctx.read_stdin(label);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<std::string>(std::move(*read));
}

bool both_read_stdin(const std::optional<std::string>& title, const std::optional<std::string>& body) {
  return title == "-" && body == "-";
}

Error both_stdin_error() { return make_error(ErrorKind::user, "Only one of --title and --body can read stdin."); }

// "<Word> PR #<id> — <title>\n  <url>", the word green, the id bold, the address dim.
std::string pr_done_text(bool color, std::string_view word, const PullRequest& pr, std::string_view draft = "") {
  return fmt::format("{} PR {}{} — {}\n{}", green(color, word), styled(color, "1", fmt::format("#{}", pr.id)), draft,
                     pr.title, dim(color, "  " + pr.url));
}

Result<CommandOutput> pr_view(const cli::pr::View& args, const AppContext& ctx) {
  auto resolved = resolve_pr(ctx, args.id_or_url);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto view = fetch_pr_view(resolved->pr, resolved->client);
  if (!view) return std::unexpected(std::move(view.error()));
  CommandOutput out;
  out.text = print_pr_view(*view, ctx.color, args.full);
  out.json = pr_view_to_json(*view);
  if (args.web) out.url = view->pr.url;
  return out;
}

Result<CommandOutput> pr_edit(const cli::pr::Edit& args, const AppContext& ctx) {
  if (!args.title && !args.body)
    return fail(ErrorKind::user, "Nothing to change.", {"Pass --title, --body, or both."});
  if (both_read_stdin(args.title, args.body)) return std::unexpected(both_stdin_error());
  auto resolved = resolve_pr(ctx, args.id_or_url);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  auto title = option_or_stdin(ctx, args.title, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto body = option_or_stdin(ctx, args.body, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  if (*body) {
    auto rewritten = upload_pr_images(ctx.cwd, resolved->client, resolved->pr, std::move(**body));
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    **body = std::move(*rewritten);
  }

  auto updated = update_pr(resolved->client, resolved->pr, *title, *body);
  if (!updated) return std::unexpected(std::move(updated.error()));
  CommandOutput out;
  out.text = pr_done_text(ctx.color, "Updated", *updated);
  out.json = pr_to_json(*updated);
  return out;
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

Result<CommandOutput> pr_command(const cli::PrCommand& args, const AppContext& ctx) {
  return std::visit(
      Overloaded{
          [&](const cli::pr::View& view) { return pr_view(view, ctx); },
          [&](const cli::pr::Edit& edit) { return pr_edit(edit, ctx); },
          [&](const auto&) -> Result<CommandOutput> { return not_built_yet(cli::command_path(cli::TopCommand{args})); },
      },
      args);
}

}  // namespace zelk
