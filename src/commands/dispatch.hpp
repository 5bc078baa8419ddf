// The command dispatcher: one top-level command to the function that runs it.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

// Runs exactly one top-level command; never prints its result. Keeps no state:
// the agent servers call it from many threads at once. `rpc` and `mcp` are not
// run here (dispatch_command in run.hpp starts them).
Result<CommandOutput> run_command(const cli::TopCommand& command, const AppContext& ctx);

}  // namespace zelk
