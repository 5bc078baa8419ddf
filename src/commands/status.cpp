#include "commands/status.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> status_command(const cli::Status&, const AppContext&) {
  return not_built_yet({"status"});
}

}  // namespace zelk
