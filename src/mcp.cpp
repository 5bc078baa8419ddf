#include "mcp.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> mcp_command(const cli::Mcp&, const AppContext&) {
  return not_built_yet({"mcp"});
}

}  // namespace zelk
