// status: the branch you are on: its pull request, work items, latest runs and open threads.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> status_command(const cli::Status& args, const AppContext& ctx);

}  // namespace zelk
