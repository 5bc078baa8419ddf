// `api`: any Azure DevOps REST call, signed in.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> api_command(const cli::Api& args, const AppContext& ctx);

}  // namespace zelk
