// instructions: teaches coding agents to use zelk.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> instructions_command(const cli::Instructions& args, const AppContext& ctx);

}  // namespace zelk
