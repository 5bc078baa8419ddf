// Work item commands: view, wi view, wi search, wi create and bug.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> view_command(const cli::ViewAny& args, const AppContext& ctx);
Result<CommandOutput> wi_command(const cli::WiCommand& args, const AppContext& ctx);
Result<CommandOutput> bug_command(const cli::Bug& args, const AppContext& ctx);

}  // namespace zelk
