#include "commands/instructions.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> instructions_command(const cli::Instructions&, const AppContext&) {
  return not_built_yet({"instructions"});
}

}  // namespace zelk
