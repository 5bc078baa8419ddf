// The daemon command: run, start, stop and status.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> daemon_command(const cli::DaemonCommand& args, const AppContext& ctx);

}  // namespace zelk
