// link, unlink and list: the work items linked to branches, kept in git configuration.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> link_command(const cli::Link& args, const AppContext& ctx);
Result<CommandOutput> unlink_command(const cli::Unlink& args, const AppContext& ctx);
Result<CommandOutput> list_command(const cli::List& args, const AppContext& ctx);

}  // namespace zelk
