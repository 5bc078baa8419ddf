// The JSON-RPC server on standard input and output.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> rpc_command(const cli::Rpc& args, const AppContext& ctx);

}  // namespace zelk
