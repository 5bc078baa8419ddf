#include "commands/pipeline.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> pipeline_command(const cli::PipelineCommand& args, const AppContext&) {
  return not_built_yet(cli::command_path(cli::TopCommand{args}));
}

}  // namespace zelk
