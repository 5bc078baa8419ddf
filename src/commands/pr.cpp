// The `pr` command group: selects the subcommand's body.
#include "commands/pr.hpp"

#include "commands/misc.hpp"
#include "commands/pr_internal.hpp"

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

Result<CommandOutput> pr_command(const cli::PrCommand& args, const AppContext&) {
  return not_built_yet(cli::command_path(cli::TopCommand{args}));
}

}  // namespace zelk
