// The MCP server on standard input and output.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> mcp_command(const cli::Mcp& args, const AppContext& ctx);

}  // namespace zelk
