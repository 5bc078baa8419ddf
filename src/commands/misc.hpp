// The command dispatcher and the smaller commands.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

// Runs exactly one top-level command; never prints its result. Keeps no state:
// the agent servers call it from many threads at once. `rpc` and `mcp` are not
// run here (dispatch_command in run.hpp starts them).
Result<CommandOutput> run_command(const cli::TopCommand& command, const AppContext& ctx);

// `api`: any Azure DevOps REST call, signed in.
Result<CommandOutput> api_command(const cli::Api& args, const AppContext& ctx);

// `auth status`: who the Azure CLI is signed in as, and whether this repo's
// organization accepts it (exit code 3 when not).
Result<CommandOutput> auth_status_command(const AppContext& ctx);

}  // namespace zelk
