// The pipeline commands: list, log and watch.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> pipeline_command(const cli::PipelineCommand& args, const AppContext& ctx);

}  // namespace zelk
