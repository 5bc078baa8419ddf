// The pull request commands.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> pr_command(const cli::PrCommand& args, const AppContext& ctx);

}  // namespace zelk
