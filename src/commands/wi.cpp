#include "commands/wi.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> view_command(const cli::ViewAny&, const AppContext&) {
  return not_built_yet({"view"});
}

Result<CommandOutput> wi_command(const cli::WiCommand& args, const AppContext&) {
  return not_built_yet(cli::command_path(cli::TopCommand{args}));
}

Result<CommandOutput> bug_command(const cli::Bug&, const AppContext&) {
  return not_built_yet({"bug"});
}

}  // namespace zelk
