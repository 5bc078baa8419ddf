#include "rpc.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> rpc_command(const cli::Rpc&, const AppContext&) {
  return not_built_yet({"rpc"});
}

}  // namespace zelk
