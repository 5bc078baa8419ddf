// The command dispatcher and the smaller commands.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

// Runs exactly one top-level command; never prints its result.
Result<CommandOutput> run_command(const cli::TopCommand& command, const AppContext& ctx);

}  // namespace zelk
