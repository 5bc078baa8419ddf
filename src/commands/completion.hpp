// Shell completion scripts and the candidates they ask for.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> completion_command(const cli::Completion& args, const AppContext& ctx);
Result<CommandOutput> complete_command(const cli::Complete& args, const AppContext& ctx);

}  // namespace zelk
