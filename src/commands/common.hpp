// Helpers that every command body shares: lines of text, texts read from
// standard input, and the repository context of a command about the current branch.
#pragma once

#include "ado/repo.hpp"
#include "app.hpp"
#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The lines of a text: split at "\n", a "\r" before it dropped, no line after
// a final "\n"; the empty text has none.
std::vector<std::string> text_lines(std::string_view text);

// The lines joined by "\n", without a final line end.
std::string join_lines(const std::vector<std::string>& lines);

// The given text, or standard input (through the context's reader, with the
// label) when the text is missing or exactly "-".
Result<std::string> text_or_stdin(const AppContext& ctx, const std::optional<std::string>& text,
                                  const std::string& label);

// "user" "Not on a branch (detached HEAD?).", no hints.
Error not_on_a_branch_error();

// The context of a command about the current branch: with a repository (else
// "`zelk {command}` needs a repo.") and a branch (else not_on_a_branch_error);
// both through needs_clone_error, which names a removed folder instead.
Result<RepoContext> branch_context(const AppContext& ctx, std::string_view command);

}  // namespace zelk
