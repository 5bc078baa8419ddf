#include "daemon/command.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> daemon_command(const cli::DaemonCommand& args, const AppContext&) {
  return not_built_yet(cli::command_path(cli::TopCommand{args}));
}

}  // namespace zelk
