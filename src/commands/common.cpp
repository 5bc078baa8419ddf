/*
 * Helpers shared by the command bodies: splitting and joining text by lines, taking a text
 * argument or standard input, and finding the repository context a branch command needs, whose
 * failures pass through needs_clone_error.
 */
#include "commands/common.hpp"

#include <fmt/format.h>

namespace zelk {

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" is dropped from the last piece too, even when no "\n" follows it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // A text ending in "\n" leaves nothing after the final removal, so the loop adds no empty
    // line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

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

Error not_on_a_branch_error() { return make_error(ErrorKind::user, "Not on a branch (detached HEAD?)."); }

Result<RepoContext> branch_context(const AppContext& ctx, std::string_view command) {
  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  // The repository is checked before the branch, so outside any repo the error is the needs-a-repo
  // one, not the detached-HEAD one.
  if (!repo.repo)
    return std::unexpected(needs_clone_error(
        repo, make_error(ErrorKind::user, fmt::format("`zelk {}` needs a repo.", command),
                         {"Run it inside a repo cloned from Azure Repos, or pass --repo."})));
  if (!repo.branch) return std::unexpected(needs_clone_error(repo, not_on_a_branch_error()));
  return repo;
}

}  // namespace zelk
