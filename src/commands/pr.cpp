#include "commands/pr.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> pr_command(const cli::PrCommand& args, const AppContext&) {
  return not_built_yet(cli::command_path(cli::TopCommand{args}));
}

}  // namespace zelk
