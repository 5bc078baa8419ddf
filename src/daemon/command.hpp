// The daemon command: run, start, stop and status. It belongs to the command
// layer; the rest of this folder never includes it.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> daemon_command(const cli::DaemonCommand& args, const AppContext& ctx);

}  // namespace zelk
