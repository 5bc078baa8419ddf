#include "commands/completion.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> completion_command(const cli::Completion&, const AppContext&) {
  return not_built_yet({"completion"});
}

Result<CommandOutput> complete_command(const cli::Complete&, const AppContext&) {
  return not_built_yet({"__complete"});
}

}  // namespace zelk
