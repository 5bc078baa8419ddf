// summarize: a branch or pull request against its base.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> summarize_command(const cli::Summarize& args, const AppContext& ctx);

}  // namespace zelk
